"""Inputs that cannot give a meaningful answer are refused before any work
and before any file, naming the key or the option."""

import copy
import io
import os

import pytest

import velunith
from velunith_campaign import ConfigError, cli, load_config

BASE = {
    "run": {"particles": 100, "seed": 1, "depths_km": [1.4]},
    "particle": {"model": "constant", "mass_GeV": 10.0, "sigma_cm2": 1e-34},
    "earth": {"model": "homogeneous"},
    "source": {"kind": "halo", "v_earth_km_s": [0.0, 232.0, 0.0]},
}
LO, HI = velunith.ENSEMBLE_MASS_RANGE_GEV


def changed(**sections):
    d = copy.deepcopy(BASE)
    for name, changes in sections.items():
        if name == "source_replace":
            d["source"] = changes
        else:
            d[name].update(changes)
    return d


CASES = [
    # the energy cut at or above every energy the source gives
    (changed(run={"Tcut_GeV": 1e-3}), "run.Tcut_GeV: expected below the source's largest"),
    (
        changed(run={"Tcut_GeV": 1e-6}, source_replace={"kind": "isotropic", "T_GeV": 1e-6}),
        "run.Tcut_GeV: expected below source.T_GeV (1e-06 GeV)",
    ),
    # masses outside the engine's range, from the library
    (changed(particle={"mass_GeV": LO / 10}), "particle.mass_GeV: expected a finite number in GeV"),
    (changed(particle={"mass_GeV": HI * 10}), "(the engine's range)"),
    # a particle that would scatter without end
    (
        changed(particle={"mass_GeV": 1e16, "sigma_cm2": 1e-10}),
        "run.max_scatterings: a particle needs about",
    ),
    (
        changed(particle={"mass_GeV": 1e16, "sigma_cm2": 1e-10}, run={"Tcut_GeV": 1e-3}),
        "raise run.max_scatterings to run it anyway",
    ),
    # tables and allocations beyond memory
    (
        changed(particle={"model": "helm", "table_points": 10**6}),
        "particle.table_points: 1000000 points for each of the Earth model's nuclei",
    ),
    (
        changed(run={"particles": 10**9, "chunk_size": 1}),
        "run.chunk_size: 1000000000 particles in chunks of 1 make 1000000000 chunks",
    ),
]


@pytest.mark.parametrize("config, message", CASES)
def test_bad_configurations_are_refused_naming_the_key_and_leave_no_file(tmp_path, config, message):
    with pytest.raises(ConfigError) as e:
        load_config(config)
    assert message in str(e.value)
    # The same through the command line: exit status 1, one line, no file.
    path = tmp_path / "bad.toml"
    path.write_text(_toml(config))
    out, err = io.StringIO(), io.StringIO()
    code = cli.main(["run", str(path), "--out", str(tmp_path / "r.h5")], stdout=out, stderr=err)
    assert code == 1 and message in err.getvalue()
    assert len(err.getvalue().strip().splitlines()) == 1
    assert os.listdir(tmp_path) == ["bad.toml"]


def _toml(d):
    lines = []
    for name, sec in d.items():
        lines.append("[%s]" % name)
        for k, v in sec.items():
            if isinstance(v, str):
                v = '"%s"' % v
            elif isinstance(v, list):
                v = "[%s]" % ", ".join(repr(float(x)) for x in v)
            else:
                v = repr(v)
            lines.append("%s = %s" % (k, v))
    return "\n".join(lines) + "\n"


def test_feasible_neighbours_of_the_refused_cases_are_accepted():
    # Just inside each limit: the checks refuse only what cannot be run.
    load_config(changed(run={"Tcut_GeV": 1e-5}))
    load_config(changed(particle={"mass_GeV": LO}))
    # m = 1e10 GeV slowing from 3.35e4 to 2e4 GeV: about 5e7 scatterings.
    heavy = changed(particle={"mass_GeV": 1e10, "sigma_cm2": 1e-10}, run={"Tcut_GeV": 2e4})
    with pytest.raises(ConfigError, match="needs about 4.9"):
        load_config(heavy)
    heavy["run"]["max_scatterings"] = 10**8
    load_config(heavy)
    load_config(changed(particle={"model": "helm", "table_points": 10**5}))
    load_config(changed(run={"particles": 10**6, "chunk_size": 1}))


@pytest.mark.parametrize(
    "option, value, message",
    [
        ("--hours", "1e9", "expected at most 87672 hours"),
        ("--hours", "nan", "expected a finite number > 0"),
        ("--steps", "1000000000", "expected an integer from 2 to 100000"),
        ("--steps", "1", "expected an integer from 2 to 100000"),
    ],
)
def test_lab_options_beyond_sensible_sizes_are_refused_naming_the_option(
    tmp_path, option, value, message
):
    (tmp_path / "r.h5").write_bytes(b"not read")
    out, err = io.StringIO(), io.StringIO()
    argv = ["lab", str(tmp_path / "r.h5"), "--lab", "SNOLAB", "--date", "2026-03-01"]
    argv += [option, value, "--out", str(tmp_path / "c.png")]
    code = cli.main(argv, stdout=out, stderr=err)
    assert code == 2
    assert option in err.getvalue() and message in err.getvalue()
    assert sorted(os.listdir(tmp_path)) == ["r.h5"]
