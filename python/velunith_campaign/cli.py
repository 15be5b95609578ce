"""The ``velunith`` command: run a campaign into an HDF5 file, plot a file."""

import argparse
import contextlib
import os
import sys
import warnings

from .cli_common import (
    ClosedStream,
    Interrupted,
    StreamClosed,
    default_out,
    interrupted_status,
    one_line,
    prepare_out,
    same_file,
    say,
    threads_arg,
    write_failed,
    written_note,
)
from .version import __version__

DESCRIPTION = """\
Campaigns of dark-matter particles through the Earth.

  velunith run CONFIG      simulate the campaign described by a TOML file into
                           one HDF5 result file (tallies of the flux at each
                           depth, configuration, version, seed; raw events
                           on request)
  velunith run CONFIG --out FILE --resume   (or: velunith run --resume FILE)
                           continue an interrupted run into FILE
  velunith run CONFIG --out FILE --restart
                           discard an interrupted run's journal (or replace
                           an earlier result) and run anew
  velunith plot FILE       draw the speed distribution at each depth against
                           the free halo, the attenuation factor and its
                           dependence on the angle to the wind, as a PNG
  velunith lab FILE --lab NAME --date DATE
                           the density, and the signal rate, at an
                           underground lab over a sidereal day
  velunith scan CONFIG --out FILE
                           a campaign for every mass and cross-section of a
                           grid, the signal an experiment expects at each,
                           and the ceiling and floor of its excluded region
                           ('velunith plot FILE' draws them)

Run 'velunith run --help' or 'velunith plot --help' for the options. Errors
end with a one-line message and exit status 1 (2 for bad command lines);
--debug shows the traceback instead."""


def _run_epilog():
    from .config import describe_schema

    return describe_schema() + "\n" + _RUN_EPILOG_REST


_RUN_EPILOG_REST = """\
CONFIG may also be a result file (.h5): its stored configuration is run
again, which reproduces it bit for bit.

The configuration is checked completely before any work. The particle index
range is cut into chunks of run.chunk_size particles; the result does not
depend on how (bit-identical for any chunking, thread count or backend).
Every complete chunk is committed to a journal .FILE.journal beside FILE
(an SQLite database, one checksummed transaction per chunk); FILE is
written once at the end, verified, and the journal removed. Ctrl-C stops
the run after the chunk under way (exit status 130) and leaves no FILE; the
journal keeps the complete chunks, and --resume continues from them to the
same result as an uninterrupted run (a second Ctrl-C stops at once). A
Ctrl-C while FILE is being written lets it finish first: exit status 0,
and a line says FILE is complete. A new
run refuses to start over a journal or an existing FILE: give --resume to
continue, or --restart to start anew (an earlier FILE is replaced only by
the new result). Resuming checks the journal's checksums, configuration
and library version, and refuses what differs.

examples:
  velunith run examples/campaign.toml --out results/campaign.h5
  velunith run examples/campaign.toml --particles 1000000 --workers 16
  velunith run examples/campaign.toml --scheduler tcp://head-node:8786"""

PLOT_EPILOG = """\
Left panel: density per unit speed at each depth relative to the free-halo
density, from the tallies of the crossings weighted by |v_initial| / |v . n|
(1-sigma bands), with the free halo's Earth-frame speed distribution (halo
source) or the injection speed. Middle panel: the attenuation factor n / n0
against depth. Right panel: n / n0 in each ring of Theta, the angle between
the point of the depth sphere and the Earth's velocity through the halo.

A scan file (velunith scan) gives two panels instead: the excluded region on
the (m, sigma) plane between the floor (without the Earth) and the ceiling
with its 1-sigma band, every grid point marked by its decision; and the
expected count against sigma for each mass, with the count without the
Earth and the exclusion count.

examples:
  velunith plot results/campaign.h5 --out results/campaign.png
  velunith plot results/scan.h5 --out results/scan.png"""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(2, "%s: error: %s\n" % (self.prog, message))


def _count(text):
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected an integer, got %r" % text) from None
    if v < 1:
        raise argparse.ArgumentTypeError("expected an integer >= 1, got %d" % v)
    return v


def _bins(text):
    from .config import MAX_BINS

    v = _count(text)
    if v > MAX_BINS:
        raise argparse.ArgumentTypeError("expected at most %d bins, got %d" % (MAX_BINS, v))
    return v


#: The commands of ``velunith``.
COMMANDS = ("run", "plot", "lab", "scan")

#: The line of each command in the help of ``velunith``.
RUN_HELP = "run a campaign into an HDF5 file"
PLOT_HELP = "plot a result or scan file into a PNG"


def command_of(argv):
    """The command `argv` runs (its first word that is not an option), ""
    when it names none of COMMANDS (``velunith --version``, ``--help``, a
    misspelt command)."""
    for word in argv:
        if not word.startswith("-"):
            return word if word in COMMANDS else ""
    return ""


def build_parser(only=None):
    """The parser of ``velunith``: every command when `only` is None; else
    the command `only` in full and the others by name and help line only
    (``""``: none in full), so that ``velunith --version`` and ``--help``
    import neither the extension nor the commands' modules."""
    debug = argparse.ArgumentParser(add_help=False)
    debug.add_argument(
        "--debug",
        action="store_true",
        default=argparse.SUPPRESS,
        help="show the full traceback on errors",
    )
    p = _Parser(
        prog="velunith",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("--version", action="version", version="velunith " + __version__)
    p.add_argument(
        "--debug", action="store_true", default=False, help="show the full traceback on errors"
    )
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    if only not in (None, "run"):
        sub.add_parser("run", help=RUN_HELP)
    else:
        _add_run_parser(sub, debug)
    if only not in (None, "plot"):
        sub.add_parser("plot", help=PLOT_HELP)
    else:
        _add_plot_parser(sub, debug)
    from . import lab_cli, scan_cli

    if only not in (None, "lab"):
        sub.add_parser("lab", help=lab_cli.HELP)
    else:
        lab_cli.add_parser(sub, parents=[debug])
    if only not in (None, "scan"):
        sub.add_parser("scan", help=scan_cli.HELP)
    else:
        scan_cli.add_parser(sub, parents=[debug])
    return p


def _add_run_parser(sub, debug):
    r = sub.add_parser(
        "run",
        parents=[debug],
        help=RUN_HELP,
        description="Run the campaign described by CONFIG and write one "
        "self-describing HDF5 result file.",
        epilog=_run_epilog(),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    r.add_argument(
        "config", metavar="CONFIG", nargs="?", help="campaign TOML file (or a result .h5 file)"
    )
    r.add_argument(
        "--resume",
        metavar="FILE",
        nargs="?",
        const=True,
        help="continue the interrupted run into --out (or into FILE, then without "
        "CONFIG) from its last complete chunk",
    )
    r.add_argument(
        "--restart",
        action="store_true",
        help="discard the journal of an interrupted run into --out, or replace an "
        "earlier result, and run anew",
    )
    r.add_argument(
        "--particles", metavar="N", type=_count, help="number of particles (replaces run.particles)"
    )
    r.add_argument("--seed", metavar="S", type=int, help="random seed (replaces run.seed)")
    r.add_argument(
        "--workers",
        metavar="N",
        type=threads_arg,
        help="threads of the ensemble engine: locally (default run.threads; "
        "0 = all hardware threads) or per Dask task (default 1)",
    )
    r.add_argument(
        "--out",
        metavar="FILE",
        help="result file (default: CONFIG's name with .h5, in the current "
        "folder); missing folders are created",
    )
    r.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run the chunks on the Dask cluster of this scheduler "
        "(e.g. tcp://host:8786) instead of local threads",
    )
    r.add_argument("--quiet", action="store_true", help="no progress bar and no summary")


def _add_plot_parser(sub, debug):
    q = sub.add_parser(
        "plot",
        parents=[debug],
        help=PLOT_HELP,
        description="Draw the speed distribution at each depth against the "
        "free halo, and the attenuation factor, into a PNG.",
        epilog=PLOT_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    q.add_argument(
        "file", metavar="FILE", help="result file of 'velunith run' or scan file of 'velunith scan'"
    )
    q.add_argument("--out", metavar="PNG", help="image file (default: FILE with .png)")
    q.add_argument(
        "--bins",
        metavar="N",
        type=_bins,
        default=None,
        help="number of speed bins, from the file's raw events (default: the bins of its tallies)",
    )


def _accept(result):
    """Refuses to write a result that lost more particles than its
    run.max_failed_fraction allows (failures.check_result), before anything
    is written."""
    from .failures import check_result

    check_result(result)


def cmd_run(args, stdout, stderr):
    from . import journal as jmod
    from .config import load_config
    from .executor import InterruptedAfterResult, StreamError
    from .io import read_config
    from .runner import run_campaign
    from .store import check_output

    resume = args.resume is not None
    if isinstance(args.resume, str):
        if not args.resume:
            raise ValueError("run: --resume needs a file name")
        if args.out is not None and not same_file(args.out, args.resume):
            raise ValueError("run: --resume FILE writes FILE; do not give another --out")
        out = args.resume
    elif args.config is None:
        raise ValueError("run: give a CONFIG, or --resume FILE")
    else:
        out = args.out if args.out is not None else default_out(args.config, ".h5")
        if args.config.endswith((".h5", ".hdf5")) and args.out is None:
            out = default_out(args.config, ".rerun.h5")
    if resume and args.restart:
        raise ValueError("run: give --resume or --restart, not both")
    if not out:
        raise ValueError("run: --out needs a file name")
    if args.config is not None and same_file(args.config, out):
        raise ValueError(
            "run: the result file %s is the input %s; choose another --out" % (out, args.config)
        )
    check_output(out, inputs=[args.config])
    if args.config is None:
        import json

        cfg = load_config(json.loads(jmod.stored_config(out)))
    elif args.config.endswith((".h5", ".hdf5")):
        cfg = read_config(args.config)
    else:
        cfg = load_config(args.config)
    changes = {}
    if args.particles is not None:
        changes["particles"] = args.particles
    if args.seed is not None:
        changes["seed"] = args.seed
    if changes:
        cfg = cfg.replace("run", **changes)
    prepare_out(out)
    hint = "velunith run --resume %s" % out
    try:
        result = run_campaign(
            cfg,
            threads=args.workers,
            scheduler=args.scheduler,
            progress=not args.quiet,
            stream=stderr,
            out=out,
            resume=resume,
            restart=args.restart,
            accept=_accept,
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
    try:
        _print_run_summary(args, result, cfg, out, stdout)
    except (OSError, ValueError) as e:
        raise StreamClosed(None, None, e) from None
    return 0


def _print_run_summary(args, result, cfg, out, stdout):
    from .failures import check_result

    failure_note = check_result(result)
    if not args.quiet:
        from .analysis import attenuation
        from .layers import overburden_text

        counts = result.status_counts()
        rate = result.n_particles / result.elapsed_s if result.elapsed_s > 0 else float("nan")
        crossings = int(result.tally.count[:, -1, 0].sum())
        print(
            "wrote %s: %d particles, seed %d, %d crossings, %.1f s (%.0f particles/s, %s)"
            % (
                out,
                result.n_particles,
                cfg.run.seed,
                crossings,
                result.elapsed_s,
                rate,
                result.backend,
            ),
            file=stdout,
        )
        print(
            "  status: " + ", ".join("%s %d" % (k, v) for k, v in counts.items() if k != "not_run"),
            file=stdout,
        )
        if failure_note:
            print("  " + failure_note, file=stdout)
        for k, d in enumerate(cfg.run.depths_km):
            a, e = attenuation(result, k)
            print("  depth %g km: attenuation n/n0 = %.4f +- %.4f" % (d, a, e), file=stdout)
            layers_line = overburden_text(cfg, d)
            if layers_line is not None:
                print("    " + layers_line, file=stdout)
        stdout.flush()


def cmd_plot(args, stdout, stderr):
    from .io import read_result
    from .plot import plot_result
    from .scan import is_scan_file
    from .store import check_output

    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise ImportError(
            "velunith plot needs matplotlib: pip install 'velunith[campaign]'"
        ) from None

    if is_scan_file(args.file):
        from .scan_cli import cmd_plot_scan

        return cmd_plot_scan(args, stdout, stderr)
    result = read_result(args.file)
    out = args.out or os.path.splitext(args.file)[0] + ".png"
    if same_file(args.file, out):
        raise ValueError(
            "plot: the image %s is the input %s; choose another --out" % (out, args.file)
        )
    check_output(out, inputs=[args.file])
    prepare_out(out)
    plot_result(result, out, bins=args.bins)
    print("wrote %s" % out, file=stdout)
    return 0


def main(argv=None, stdout=None, stderr=None):
    """Runs the command line `argv` (default sys.argv[1:]); returns the
    exit status: 0 on success, 1 on any error (one line on stderr), 2 for a
    bad command line, 130 after Ctrl-C with a journal to resume."""
    status = _main(argv, stdout, stderr)
    if stdout is None and sys.stdout is not None:
        try:
            sys.stdout.flush()
        except (OSError, ValueError):
            # The reader of a pipe is gone (e.g. '| head -1'). Point stdout
            # at nothing so that the interpreter's flush at exit does not
            # fail again.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
            status = status or 1
    return status


def _main(argv, stdout, stderr):
    stdout = (sys.stdout or ClosedStream()) if stdout is None else stdout
    stderr = (sys.stderr or ClosedStream()) if stderr is None else stderr
    parser = build_parser(command_of(sys.argv[1:] if argv is None else argv))
    try:
        # Help, usage and argument errors go to the given streams.
        with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
            args = parser.parse_args(argv)
    except SystemExit as e:
        return e.code if isinstance(e.code, int) else 2
    with warnings.catch_warnings():
        if getattr(args, "quiet", False):
            warnings.simplefilter("ignore")
        else:
            warnings.showwarning = _warning_printer(stderr)
        return _dispatch(args, stdout, stderr)


def _warning_printer(stream):
    """A warnings.showwarning that writes each warning as one line
    'velunith: warning: ...' (no source line)."""

    def show(message, category, filename, lineno, file=None, line=None):
        text = " ".join(str(message).split())
        if category.__name__ == "ErfaWarning":
            text = (
                "a date outside 1900-2100: the Earth's orientation and the leap seconds "
                "there are extrapolated (ERFA: %s)" % text
            )
        try:
            stream.write("velunith: warning: %s\n" % text)
            stream.flush()
        except (OSError, ValueError):
            pass  # a closed stream: the warning is lost, not the run

    return show


def _dispatch(args, stdout, stderr):
    try:
        if args.command == "run":
            return cmd_run(args, stdout, stderr)
        if args.command == "lab":
            from . import lab_cli

            return lab_cli.cmd_lab(args, stdout, stderr)
        if args.command == "scan":
            from . import scan_cli

            return scan_cli.cmd_scan(args, stdout, stderr)
        return cmd_plot(args, stdout, stderr)
    except (Interrupted, StreamClosed) as e:
        if args.debug:
            raise
        return interrupted_status(e, stderr)
    except KeyboardInterrupt:
        # Before a run's journal exists, or in a command without one: there
        # is nothing to resume, so not 130.
        if args.debug:
            raise
        say(stderr, "velunith: interrupted; no result written")
        return 1
    except Exception as e:  # every failure ends in one line unless --debug
        if args.debug:
            raise
        say(stderr, "velunith: error: %s" % one_line(e))
        return 1


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
