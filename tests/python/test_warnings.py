"""Warnings reach the terminal as one line each, and not at all with
--quiet."""

import io
import warnings

from velunith_campaign import cli


class ErfaWarning(UserWarning):
    """Stands in for astropy's warning of dates outside 1900-2100."""


def _warn_and_succeed(args, stdout, stderr):
    warnings.warn("a warning\nover two lines", UserWarning, stacklevel=2)
    warnings.warn(
        'ERFA function "dtf2d" yielded 1 of "dubious year (Note 6)"', ErfaWarning, stacklevel=2
    )
    return 0


def test_warnings_are_one_line_each_and_quiet_silences_them(monkeypatch, tmp_path):
    monkeypatch.setattr(cli, "cmd_run", _warn_and_succeed)
    for quiet in (False, True):
        out, err = io.StringIO(), io.StringIO()
        argv = ["run", "c.toml", "--out", str(tmp_path / "r.h5")] + (["--quiet"] if quiet else [])
        assert cli.main(argv, stdout=out, stderr=err) == 0
        lines = err.getvalue().splitlines()
        if quiet:
            assert lines == []
            continue
        assert lines[0] == "velunith: warning: a warning over two lines"
        assert lines[1].startswith("velunith: warning: a date outside 1900-2100")
        assert "dubious year" in lines[1] and len(lines) == 2
