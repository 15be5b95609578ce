"""Figures that tell the truth: every source kind plots; histograms from
the kept events say how many particles they come from; an empty panel says
why; the daily curve's rate has its band and names target and threshold."""

import copy
import io

import numpy as np
import pytest

pytest.importorskip("matplotlib")

from velunith_campaign import cli, plot, run_campaign, write_result  # noqa: E402
from velunith_campaign import io as vio  # noqa: E402

BASE = {
    "run": {
        "particles": 200,
        "seed": 4,
        "depths_km": [1.4, 300.0],
        "events": 50,
        "Tcut_GeV": 1e-12,
    },
    "particle": {"model": "constant", "mass_GeV": 1.0, "sigma_cm2": 1e-33},
    "earth": {"model": "homogeneous"},
    "source": {"kind": "halo", "v_earth_km_s": [0.0, 232.0, 0.0]},
    "tally": {"rings": 3},
}
SOURCES = {
    "halo": BASE["source"],
    "direction": {"kind": "direction", "T_GeV": 1e-6, "b_deg": 10.0, "l_deg": 20.0},
    "isotropic": {"kind": "isotropic", "T_GeV": 1e-6},
}


def _config(kind, **tally):
    d = copy.deepcopy(BASE)
    d["source"] = dict(SOURCES[kind])
    d["tally"].update(tally)
    return d


def _figure_of(monkeypatch, draw):
    figs = []
    monkeypatch.setattr(vio, "write_png", lambda fig, out, dpi: figs.append(fig) or out)
    draw()
    return figs[0]


def _texts(ax):
    return [ax.get_title()] + [t.get_text() for t in ax.texts]


@pytest.mark.parametrize("kind", sorted(SOURCES))
def test_velunith_plot_draws_every_source_kind(tmp_path, kind):
    h5 = tmp_path / ("%s.h5" % kind)
    write_result(h5, run_campaign(_config(kind), threads=2, progress=False))
    png = tmp_path / ("%s.png" % kind)
    err = io.StringIO()
    assert cli.main(["plot", str(h5), "--out", str(png)], stdout=io.StringIO(), stderr=err) == 0
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", err.getvalue()


def test_kept_events_histograms_and_empty_panels_say_so(monkeypatch, tmp_path):
    r = run_campaign(_config("halo"), threads=2, progress=False)
    fig = _figure_of(monkeypatch, lambda: plot.plot_result(r, tmp_path / "a.png", bins=20))
    title = fig.axes[0].get_title()
    assert "raw events of the first 50 of them" in title and "all 200" in title
    assert fig.axes[1].get_ylabel() == "density at depth n / n0"
    fig = _figure_of(monkeypatch, lambda: plot.plot_result(r, tmp_path / "b.png"))
    assert "raw events" not in fig.axes[0].get_title()
    # Speed bins far below every speed: nothing to draw, and the panel says why.
    tiny = run_campaign(_config("halo", speed_max_km_s=1e-6), threads=2, progress=False)
    fig = _figure_of(monkeypatch, lambda: plot.plot_result(tiny, tmp_path / "c.png"))
    assert any("no crossings in the speed bins" in t for t in _texts(fig.axes[0]))


def test_daily_curve_rate_has_its_band_and_names_target_and_threshold(monkeypatch, tmp_path):
    h = np.linspace(0.0, 24.0, 5)
    curve = {
        "hours": h,
        "time_utc": np.array(["2026-03-01T00:00:00"] * 5),
        "theta_deg": np.linspace(10, 100, 5),
        "n_over_n0": np.ones(5),
        "error": np.full(5, 0.1),
        "target": np.array("Xe"),
        "threshold_keV": np.array(2.0),
        "rate_above": np.full(5, 3.0),
        "rate_error": np.full(5, 1.5),
    }
    fig = _figure_of(monkeypatch, lambda: plot.plot_daily_curve(curve, tmp_path / "d.png"))
    rate_axis = fig.axes[-1]
    assert "Xe rate above 2 keV" in rate_axis.get_ylabel()
    assert len(rate_axis.collections) == 1  # the 1-sigma band
