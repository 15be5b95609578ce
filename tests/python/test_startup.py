"""``velunith --version`` and ``velunith --help`` start fast: they import
neither the extension nor NumPy, astropy, h5py, matplotlib, Dask or the
scan's machinery, which only the commands that need them load. Checked in a
fresh interpreter by the modules it holds afterwards, not by a timing."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

TOP = pathlib.Path(__file__).resolve().parents[2]
HEAVY = ("velunith", "_velunith", "numpy", "astropy", "h5py", "matplotlib", "dask", "distributed")

PROBE = """
import io, json, sys
from velunith_campaign.cli import main
out = io.StringIO()
status = main(sys.argv[1:], stdout=out, stderr=out)
loaded = sorted(m for m in sys.modules if m.split(".")[0] in %r
                or m == "velunith_campaign.scan" or m.startswith("velunith_campaign.scan."))
print(json.dumps({"status": status, "text": out.getvalue(), "loaded": loaded}))
""" % (HEAVY,)


def probe(*argv):
    env = dict(os.environ)
    # The package and the extension where this interpreter finds them.
    env["PYTHONPATH"] = os.pathsep.join([str(TOP / "python")] + [p for p in sys.path if p])
    done = subprocess.run(
        [sys.executable, "-c", PROBE, *argv],
        capture_output=True,
        text=True,
        env=env,
        check=True,
        timeout=120,
    )
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("argv", [["--version"], ["--help"], ["--debug", "--help"]])
def test_version_and_help_load_no_heavy_module(argv):
    r = probe(*argv)
    assert r["status"] == 0 and r["loaded"] == []
    if argv == ["--version"]:
        assert r["text"].startswith("velunith ")
    else:
        for command in ("run", "plot", "lab", "scan"):
            assert command in r["text"]


def test_a_command_still_gets_its_whole_parser():
    # The scan's help needs its schema: the scan package is loaded then.
    r = probe("scan", "--help")
    assert r["status"] == 0 and "velunith_campaign.scan" in r["loaded"]
    assert "[experiment]" in r["text"] and "--resume" in r["text"]
    # A command line that names no command is refused as before.
    r = probe("bogus")
    assert r["status"] == 2 and "invalid choice: 'bogus'" in r["text"]
