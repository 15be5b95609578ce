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

Every complete chunk of every point is committed to a journal .FILE.journal
beside FILE; FILE is written once at the end, verified, and the journal
removed. After Ctrl-C (exit 130) or a killed run, the same command with
--resume continues (or 'velunith scan --resume FILE'): the complete chunks
are not run again. As for 'velunith run', a new scan refuses to start over a
journal or an existing FILE: --resume continues, --restart starts anew.

examples:
  velunith scan examples/scan.toml --out results/scan.h5
  velunith scan examples/scan.toml --out results/scan.h5 --resume
  velunith scan examples/scan.toml --out results/scan.h5 --scheduler tcp://head-node:8786
  velunith plot results/scan.h5 --out results/scan.png"""


#: The command's line in the help of ``velunith``.
HELP = "scan mass and cross-section: expected counts, ceiling and floor"


def add_parser(subparsers, parents=()):
    """Adds the ``scan`` subcommand to the argparse `subparsers` (with the
    parent parsers `parents`, e.g. one holding --debug); returns its parser."""
    from .cli_common import threads_arg
    from .scan import describe_scan_schema

    p = subparsers.add_parser(
        "scan",
        parents=list(parents),
        help=HELP,
        description="Run a campaign for every point of a grid of masses and cross-sections,\n"
        "the signal an experiment at an underground lab expects at each, and the\n"
        "ceiling and floor of its excluded region, into one HDF5 file.",
        epilog=describe_scan_schema() + "\n\n" + SCAN_EPILOG_REST,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument(
        "config", metavar="CONFIG", nargs="?", help="scan TOML file (not needed with --resume FILE)"
    )
    p.add_argument(
        "--out",
        metavar="FILE",
        help="scan file (default: CONFIG's name with .h5, in the current folder)",
    )
    p.add_argument(
        "--resume",
        metavar="FILE",
        nargs="?",
        const=True,
        help="continue the interrupted scan into --out (or into FILE, then without "
        "CONFIG): its complete chunks are kept",
    )
    p.add_argument(
        "--restart",
        action="store_true",
        help="discard the journal of an interrupted scan into --out, or replace an "
        "earlier scan file, and run anew",
    )
    p.add_argument(
        "--workers",
        metavar="N",
        type=threads_arg,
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


def cmd_scan(args, stdout, stderr):
    """Runs ``velunith scan`` for the parsed `args`; returns 0. Raises
    ConfigError for a bad configuration (before any work), ValueError for
    output paths or journals that cannot be used, Interrupted on Ctrl-C,
    StreamClosed when the progress or summary stream fails."""
    import json

    from . import journal as jmod
    from .cli_common import (
        Interrupted,
        StreamClosed,
        default_out,
        prepare_out,
        same_file,
        say,
        write_failed,
        written_note,
    )
    from .executor import InterruptedAfterResult, StreamError
    from .scan import load_scan_config, run_scan
    from .store import check_output

    resume = args.resume is not None
    if isinstance(args.resume, str):
        if not args.resume:
            raise ValueError("scan: --resume needs a file name")
        if args.out is not None and not same_file(args.out, args.resume):
            raise ValueError("scan: --resume FILE writes FILE; do not give another --out")
        out = args.resume
    elif args.config is None:
        raise ValueError("scan: give a CONFIG, or --resume FILE")
    else:
        out = args.out if args.out is not None else default_out(args.config, ".h5")
    if resume and args.restart:
        raise ValueError("scan: give --resume or --restart, not both")
    if not out:
        raise ValueError("scan: --out needs a file name")
    if args.config is not None and same_file(args.config, out):
        raise ValueError(
            "scan: the scan file %s is the input %s; choose another --out" % (out, args.config)
        )
    check_output(out, inputs=[args.config])
    if args.config is None:
        scan = load_scan_config(json.loads(jmod.stored_config(out)))
        hint = "velunith scan --resume %s" % out
    else:
        scan = load_scan_config(args.config)
        hint = "velunith scan %s --out %s --resume" % (args.config, out)
    prepare_out(out)
    try:
        result = run_scan(
            scan,
            threads=args.workers,
            scheduler=args.scheduler,
            progress=not args.quiet,
            stream=stderr,
            out=out,
            resume=resume,
            restart=args.restart,
        )
    except InterruptedAfterResult:
        say(stderr, written_note(out))
        return 0
    except KeyboardInterrupt:
        raise Interrupted(out, hint, created=not resume) from None
    except StreamError as e:
        raise StreamClosed(out, hint, e) from None
    except OSError as e:
        raise write_failed(e, out, hint, created=not resume) from None
    if not args.quiet:
        try:
            for line in summary_lines(result, out):
                print(line, file=stdout)
            stdout.flush()
        except (OSError, ValueError) as e:
            raise StreamClosed(None, None, e) from None
    return 0


def _g(x, fmt="%.3g"):
    return fmt % x if x is not None and math.isfinite(x) else "-"


def summary_lines(result, out):
    """The lines ``velunith scan`` prints about a finished scan."""
    from .layers import overburden_text
    from .scan import halo_assumption, resolution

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
    layers_line = overburden_text(scan.point(0, 0), depth)
    if layers_line is not None:
        lines.append("  " + layers_line)
    lines.append("  " + halo_assumption(scan, result.window))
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
    failed = int(pts["n_errors"].sum())
    if failed:
        lines.append(
            "  %d of %d particles failed, within run.max_failed_fraction = %g of each point: "
            "the counts come from the particles whose histories ended"
            % (failed, int(pts["particles"].sum()), scan.point(0, 0).run.max_failed_fraction)
        )
    return lines


def cmd_plot_scan(args, stdout, stderr):
    """``velunith plot`` of a scan file: the excluded region and the counts."""
    from .cli_common import prepare_out, same_file
    from .scan import plot_scan, read_scan
    from .store import check_output

    if getattr(args, "bins", None) is not None:
        raise ValueError("plot: --bins is for campaign files, not scans")
    result = read_scan(args.file)
    out = args.out or os.path.splitext(args.file)[0] + ".png"
    if same_file(args.file, out):
        raise ValueError(
            "plot: the image %s is the input %s; choose another --out" % (out, args.file)
        )
    check_output(out, inputs=[args.file])
    prepare_out(out)
    plot_scan(result, out)
    print("wrote %s" % out, file=stdout)
    return 0
