"""The ``velunith scan`` command: a grid of campaigns over mass and
cross-section, the signal an experiment expects at each point, and its
detection ceiling; ``velunith plot`` of a scan file."""

import argparse
import math
import os

SCAN_EPILOG_REST = """\
Every point (m, sigma) of the grid is a campaign with tallies of the same
particles (run.seed); the lab's depth is added to run.depths_km. The expected
count is exposure x the rate above threshold at the lab averaged over the
window (sampled at most half an hour apart), from the tallied speed
distribution at the lab's angle to the wind. A point stops early, by
chunks, once its count is at least scan.stop_sigma (5) standard errors from
experiment.exclusion_count (after 4 chunks and 25 useful crossings); points
near it run to full statistics; above a resolved ceiling, once two points
are confidently below the exclusion count, the larger cross-sections are
skipped. For each mass the ceiling is the largest
sigma whose count reaches the exclusion count: "resolved" (interpolated in
log sigma against log count between two resolved counts, with a 1-sigma
band), "lower_bound" (the next count is zero or not resolved: the ceiling
is at least the value given), "not_reached" or "beyond_grid". The floor is
the limit without the Earth (from the free halo's rate, linear in sigma).

The scan is written to a work file .FILE.part beside FILE, one point at a
time once it is complete, and renamed to FILE at the end. After Ctrl-C
(exit 130) or a killed run, the same command with --resume continues: the
complete points are not run again. A new scan into FILE refuses to replace
the work file of an interrupted one.

examples:
  velunith scan examples/scan.toml --out results/scan.h5
  velunith scan examples/scan.toml --out results/scan.h5 --resume
  velunith scan examples/scan.toml --out results/scan.h5 --scheduler tcp://head-node:8786
  velunith plot results/scan.h5 --out results/scan.png"""


def add_parser(subparsers, parents=()):
    """Adds the ``scan`` subcommand to the argparse `subparsers` (with the
    parent parsers `parents`, e.g. one holding --debug); returns its parser."""
    from .cli import _threads
    from .scan import describe_scan_schema

    p = subparsers.add_parser(
        "scan",
        parents=list(parents),
        help="scan mass and cross-section: expected counts, ceiling and floor",
        description="Run a campaign for every point of a grid of masses and cross-sections,\n"
        "the signal an experiment at an underground lab expects at each, and the\n"
        "ceiling and floor of its excluded region, into one HDF5 file.",
        epilog=describe_scan_schema() + "\n\n" + SCAN_EPILOG_REST,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("config", metavar="CONFIG", help="scan TOML file")
    p.add_argument(
        "--out",
        metavar="FILE",
        help="scan file (default: CONFIG's name with .h5, in the current folder)",
    )
    p.add_argument(
        "--resume",
        action="store_true",
        help="continue the interrupted scan into FILE: its complete points are kept",
    )
    p.add_argument(
        "--workers",
        metavar="N",
        type=_threads,
        help="threads of the ensemble engine: locally (default run.threads; "
        "0 = all hardware threads) or per Dask task (default 1)",
    )
    p.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run the chunks on the Dask cluster of this scheduler (e.g. tcp://host:8786)",
    )
    p.add_argument("--quiet", action="store_true", help="no progress bar and no summary")
    p.set_defaults(handler=cmd_scan)
    return p


class ScanInterrupted(KeyboardInterrupt):
    """Ctrl-C during a scan, with what to do next (``hint``)."""

    def __init__(self, hint):
        super().__init__(hint)
        self.hint = hint


def cmd_scan(args, stdout, stderr):
    """Runs ``velunith scan`` for the parsed `args`; returns 0. Raises
    ConfigError for a bad configuration (before any work), ValueError for
    output paths or work files that cannot be used, ScanInterrupted on
    Ctrl-C."""
    from .cli import _default_out, _prepare_out, _same_file
    from .io import work_path
    from .scan import load_scan_config, run_scan

    out = args.out if args.out is not None else _default_out(args.config, ".h5")
    if not out:
        raise ValueError("scan: --out needs a file name")
    if _same_file(args.config, out):
        raise ValueError(
            "scan: the scan file %s is the input %s; choose another --out" % (out, args.config)
        )
    scan = load_scan_config(args.config)
    _prepare_out(out)
    try:
        result = run_scan(
            scan,
            threads=args.workers,
            scheduler=args.scheduler,
            progress=not args.quiet,
            stream=stderr,
            out=out,
            resume=args.resume,
        )
    except KeyboardInterrupt:
        part = work_path(out)
        if os.path.exists(part):
            hint = (
                "the complete points are kept in %s: continue with 'velunith scan %s --out %s "
                "--resume'" % (part, args.config, out)
            )
        else:
            hint = "no scan file written"
        raise ScanInterrupted(hint) from None
    if not args.quiet:
        for line in summary_lines(result, out):
            print(line, file=stdout)
    return 0


def _g(x, fmt="%.3g"):
    return fmt % x if x is not None and math.isfinite(x) else "-"


def summary_lines(result, out):
    """The lines ``velunith scan`` prints about a finished scan."""
    from .scan import resolution

    scan = result.config
    exp = scan.experiment
    pts = result.points
    M, S = scan.shape
    depth = scan.point(0, 0).run.depths_km[result.window.depth_index]
    lines = [
        "wrote %s: %d masses x %d cross-sections, %d points (%d stopped early), %d particles, "
        "%.1f s (%s)"
        % (
            out,
            M,
            S,
            M * S,
            int(pts["stopped"].sum()),
            int(pts["particles"].sum()),
            result.elapsed_s,
            result.backend,
        ),
        "  %s, %g km deep (run depth %g km); target %s; recoils %g keV to %s; %g kg day"
        % (
            exp.lab.name,
            exp.lab.depth_km,
            depth,
            exp.target_name,
            exp.threshold_keV,
            "%g keV" % exp.max_keV if exp.max_keV is not None else "the kinematic maximum",
            exp.exposure_kg_day,
        ),
        "  window %s .. %s UTC, %d time samples; excluded: expected count >= %g"
        % (exp.start_utc, exp.end_utc, result.window.samples, exp.exclusion_count),
    ]
    lim = result.limits
    below = resolution(scan, lim["free_count_per_cm2"], pts["particles"])
    for i, m in enumerate(scan.masses_GeV):
        st = str(lim["ceiling_status"][i])
        if st == "resolved":
            ceiling = "ceiling %s cm^2 (resolved; 1 sigma %s .. %s)" % (
                _g(lim["ceiling_cm2"][i]),
                _g(lim["ceiling_lo_cm2"][i]),
                _g(lim["ceiling_hi_cm2"][i]),
            )
        elif st == "lower_bound":
            ceiling = (
                "ceiling at least %s cm^2 (lower_bound: the next count is zero or not resolved; "
                "more particles per point, not a finer grid, move it)" % _g(lim["ceiling_cm2"][i])
            )
        elif st == "beyond_grid":
            ceiling = "ceiling beyond the grid (> %g cm^2, beyond_grid)" % scan.sigmas_cm2[-1]
        else:
            ceiling = "no ceiling: no cross-section of the grid is excluded (not_reached)"
        floor = (
            "floor %s cm^2" % _g(lim["floor_cm2"][i])
            if math.isfinite(lim["floor_cm2"][i])
            else "no floor (no recoil above threshold in the free halo)"
        )
        lines.append("  m = %g GeV: %s; %s" % (m, floor, ceiling))
    width = 22
    lines.append(
        "  %-12s" % "sigma [cm^2]"
        + "".join(("%*s" % (width, "m = %g GeV" % m)) for m in scan.masses_GeV)
    )
    for j, s in enumerate(scan.sigmas_cm2):
        cells = []
        for i in range(M):
            mark = "*" if pts["stopped"][i, j] else " "
            if pts["skipped"][i, j]:
                text = "skipped "
            elif pts["count"][i, j] == 0 and math.isfinite(below[i, j]):
                text = "< %s (0)%s" % (_g(below[i, j]), mark)
            else:
                text = "%s +- %s%s" % (_g(pts["count"][i, j]), _g(pts["error"][i, j], "%.2g"), mark)
            cells.append("%*s" % (width, text))
        lines.append("  %-12s" % ("%.3g" % s) + "".join(cells))
    lines.append(
        "  (expected counts +- standard errors; < R (0): a count of zero, below the "
        "resolution R = F(sigma)/N; *: stopped early; skipped: settled by the points below)"
    )
    return lines


def cmd_plot_scan(args, stdout, stderr):
    """``velunith plot`` of a scan file: the excluded region and the counts."""
    from .cli import _prepare_out, _same_file
    from .scan import plot_scan, read_scan

    if getattr(args, "bins", None) is not None:
        raise ValueError("plot: --bins is for campaign files, not scans")
    result = read_scan(args.file)
    out = args.out or os.path.splitext(args.file)[0] + ".png"
    if _same_file(args.file, out):
        raise ValueError(
            "plot: the image %s is the input %s; choose another --out" % (out, args.file)
        )
    _prepare_out(out)
    plot_scan(result, out)
    print("wrote %s" % out, file=stdout)
    return 0
