"""Every particle accounted for: slow Helm particles keep being transported
down to any energy cut, and a run that loses particles fails unless
run.max_failed_fraction accepts the loss (then it says so)."""

import copy
import io

import numpy as np
import pytest

from velunith_campaign import ConfigError, cli, load_config, run_campaign
from velunith_campaign.config import C_KM_S
from velunith_campaign.failures import RunFailed, check_failures, failed_count
from velunith_campaign.tally import edges

HELM = {
    "run": {"particles": 400, "seed": 5, "depths_km": [1.4], "chunk_size": 200},
    "particle": {"model": "helm", "mass_GeV": 10.0, "sigma_cm2": 3e-33, "table_points": 60},
    "earth": {"model": "homogeneous"},
    "source": {"kind": "halo", "v_earth_km_s": [0.0, 232.0, 0.0]},
}


def helm(run=None, particle=None):
    d = copy.deepcopy(HELM)
    d["run"].update(run or {})
    d["particle"].update(particle or {})
    return d


def run_cli(*argv):
    out, err = io.StringIO(), io.StringIO()
    code = cli.main(list(argv), stdout=out, stderr=err)
    return code, out.getvalue(), err.getvalue()


def test_slow_helm_particles_continue_below_the_tables_floor():
    # The tables' default floor (recoils of about 1e-12 GeV) lies far above
    # the recoils of a 10 GeV particle at T = 1e-14 GeV: below it the form
    # factor is 1. The low cut follows every particle further; until a
    # particle falls below the higher cut both runs are the same history,
    # so the speed bins above the higher cut's speed hold the same bits.
    T_hi = 1e-10
    low = run_campaign(helm(run={"Tcut_GeV": 1e-14}), threads=2, progress=False)
    high = run_campaign(helm(run={"Tcut_GeV": T_hi}), threads=2, progress=False)
    for r in (low, high):
        counts = r.status_counts()
        assert counts["library_error"] == 0 and counts["injection_failed"] == 0, r.error_message[:1]
    assert low.tally.scatterings > high.tally.scatterings
    assert low.status_counts()["left_earth"] > high.status_counts()["left_earth"]
    cfg = load_config(helm(run={"Tcut_GeV": T_hi}))
    v_cut = C_KM_S * np.sqrt(2 * T_hi / cfg.particle.mass_GeV)
    e = edges(cfg)["speed_km_s"]
    cols = high.tally.columns(cfg)["speed"]
    first = 1 + int(np.searchsorted(e, v_cut, side="right"))  # first bin wholly above v_cut
    fast = slice(cols.start + first, cols.stop)
    assert np.array_equal(low.tally.sum_w[..., fast, :], high.tally.sum_w[..., fast, :])
    assert np.array_equal(low.tally.count[..., fast], high.tally.count[..., fast])
    assert low.tally.count[..., fast].sum() > 0


# A bound of 3 scatterings stops most particles of this strongly
# interacting model: they fail with status max_scatterings.
FAILING = helm(run={"particles": 60, "chunk_size": 30, "max_scatterings": 3})


def test_a_mostly_failing_run_exits_non_zero_unless_the_fraction_is_allowed(tmp_path):
    config = tmp_path / "failing.toml"
    config.write_text(load_config(FAILING).to_toml())
    out = str(tmp_path / "failing.h5")
    code, stdout, err = run_cli("run", str(config), "--out", out, "--quiet")
    assert code == 1
    assert "particles failed" in err and "first: " in err and "run.max_failed_fraction" in err
    n_failed = int(err.split("error: ")[1].split(" of ")[0])
    assert n_failed > 30

    allowed = copy.deepcopy(FAILING)
    allowed["run"]["max_failed_fraction"] = 0.99
    config.write_text(load_config(allowed).to_toml())
    # The failed run's journal stays (a failure never discards work): the
    # run with the tolerance starts anew.
    code, stdout, err = run_cli("run", str(config), "--out", out, "--restart")
    assert code == 0, err
    assert "within run.max_failed_fraction = 0.99" in stdout
    assert "the estimates come from the %d particles" % (60 - n_failed) in stdout


def test_failure_policy():
    assert check_failures(0, 10, None, 0.0) is None
    assert "within" in check_failures(1, 10, "boom", 0.1)
    for n_failed, frac in ((1, 0.0), (2, 0.1), (10, 0.5)):
        with pytest.raises(RunFailed, match=r"%d of 10 particles failed.*first: boom" % n_failed):
            check_failures(n_failed, 10, "boom", frac)
    with pytest.raises(RunFailed, match="10 of 10"):  # every particle failed, whatever allowed
        check_failures(10, 10, "boom", 0.999)
    import velunith

    names = velunith.ENSEMBLE_STATUS
    failing = ("injection_failed", "library_error", "max_scatterings")
    counts = [7 if n in failing else 100 for n in names]
    assert failed_count(counts) == 7 * len(failing)


@pytest.mark.parametrize(
    "key, value",
    [
        ("max_failed_fraction", -0.1),
        ("max_failed_fraction", 1.0),
        ("max_failed_fraction", float("nan")),
        ("max_failed_fraction", "a"),
        ("max_scatterings", 0),
        ("max_scatterings", 10**13),
        ("max_scatterings", 2.5),
    ],
)
def test_bad_tolerances_are_refused_naming_the_key(key, value):
    with pytest.raises(ConfigError, match="run.%s" % key):
        load_config(helm(run={key: value}))
