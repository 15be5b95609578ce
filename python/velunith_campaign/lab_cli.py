"""The ``velunith lab`` command: the daily curve of a campaign's density at an
underground lab, with the signal rate above a threshold."""

import argparse
import os

LAB_EPILOG = """\
Reads the ring tallies of RESULT at the depth of the lab (which must be one
of the run's depths) and follows the lab's angle Theta to the Earth's
velocity through the halo over HOURS from DATE (UTC): Theta = 0 faces the
direction the Earth moves towards (Cygnus). Prints one line per time: the
time, Theta, the density n/n0 with its standard error and, with --target,
the rate of nuclear recoils above --threshold-keV in events per kg per day
with its error (local density 0.3 GeV/cm^3 unless --rho). --lab takes a known name or a
custom lab as LATITUDE,LONGITUDE,DEPTH_KM (degrees north, degrees east, km;
write --lab=-33.9,18.4,1.0 when it starts with a minus sign).

examples:
  velunith lab results/heavy.h5 --lab "Gran Sasso" --date 2026-03-01 --out gs.png
  velunith lab results/heavy.h5 --lab SNOLAB --date 2026-06-01T06:00 --hours 48 \\
      --target Xe --threshold-keV 1
  velunith lab results/heavy.h5 --lab 45.0,7.0,1.4 --date 2026-12-01"""


def _positive(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a number, got %r" % text) from None
    if not v > 0 or v != v or v == float("inf"):
        raise argparse.ArgumentTypeError("expected a finite number > 0, got %r" % text)
    return v


def _non_negative(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a number, got %r" % text) from None
    if not v >= 0 or v == float("inf"):
        raise argparse.ArgumentTypeError("expected a finite number >= 0, got %r" % text)
    return v


#: Longest span of a daily curve (hours): ten years, past which the wind's
#: direction and the ephemeris's validity, not the curve, set the answer.
MAX_HOURS = 24 * 3653.0
#: Most times of a curve (each one an ephemeris evaluation and a row).
MAX_STEPS = 100000


def _hours(text):
    v = _positive(text)
    if v > MAX_HOURS:
        raise argparse.ArgumentTypeError(
            "expected at most %g hours (ten years), got %r" % (MAX_HOURS, text)
        )
    return v


def _steps(text):
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected an integer, got %r" % text) from None
    if v < 2 or v > MAX_STEPS:
        raise argparse.ArgumentTypeError(
            "expected an integer from 2 to %d, got %d" % (MAX_STEPS, v)
        )
    return v


#: The command's line in the help of ``velunith``.
HELP = "daily curve of a result at an underground lab"


def add_parser(subparsers, parents=()):
    """Adds the ``lab`` subcommand to the argparse `subparsers` (with the
    parent parsers `parents`, e.g. one holding --debug); returns its parser."""
    p = subparsers.add_parser(
        "lab",
        parents=list(parents),
        help=HELP,
        description="Density, its daily modulation and the signal rate at an underground\n"
        "lab over a span of time, from the ring tallies of a result file.",
        epilog=LAB_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("file", metavar="RESULT", help="result file written by 'velunith run'")
    from .lab import LABS

    p.add_argument(
        "--lab",
        required=True,
        metavar="NAME",
        help="lab name (%s) or LATITUDE,LONGITUDE,DEPTH_KM" % ", ".join(LABS),
    )
    p.add_argument(
        "--date",
        required=True,
        metavar="UTC",
        help="start, ISO 8601 in UTC (2026-03-01 or 2026-03-01T06:00:00)",
    )
    p.add_argument(
        "--hours", type=_hours, default=24.0, metavar="H", help="span in hours (default 24)"
    )
    p.add_argument(
        "--steps",
        type=_steps,
        default=None,
        metavar="N",
        help="number of times, both ends included (default: one every half hour, at least 2)",
    )
    p.add_argument("--quiet", action="store_true", help="no warnings")
    p.add_argument(
        "--target",
        metavar="SYMBOL",
        help="target nucleus for the rate column (Xe, Ar, Ge, Si, Ca, W, O, Na, I)",
    )
    p.add_argument(
        "--threshold-keV",
        dest="threshold_keV",
        type=_non_negative,
        default=None,
        metavar="E",
        help="recoil-energy threshold in keV (default 1; needs --target)",
    )
    p.add_argument(
        "--rho",
        type=_non_negative,
        default=None,
        metavar="GEV_CM3",
        help="local dark-matter density of the free halo in GeV/cm^3 (default 0.3)",
    )
    p.add_argument(
        "--depth-tol-km",
        dest="depth_tol_km",
        type=_non_negative,
        default=None,
        metavar="KM",
        help="how far the lab's depth may be from the run's nearest depth (default 0.01 km)",
    )
    p.add_argument(
        "--ring",
        action="store_true",
        help="take the ring containing Theta instead of interpolating between ring centres",
    )
    p.add_argument("--out", metavar="PNG", help="draw the daily curve into this PNG file")
    p.set_defaults(handler=cmd_lab)
    return p


def parse_lab(text):
    """A Lab from a known name or from LATITUDE,LONGITUDE,DEPTH_KM."""
    from .lab import Lab, get_lab

    parts = text.split(",")
    if len(parts) == 3:
        try:
            lat, lon, depth = (float(x) for x in parts)
        except ValueError:
            pass
        else:
            return Lab("custom (%s)" % text.strip(), lat, lon, depth)
    return get_lab(text)


def format_table(curve, threshold_keV=None):
    """The lines of the table of a daily_curve dict."""
    rate = "rate_above" in curve
    head = "%-19s  %7s  %9s  %9s  %9s" % ("time (UTC)", "hours", "Theta/deg", "n/n0", "error")
    if rate:
        head += "  %s" % ("rate > %g keV [1/(kg day)]  error" % threshold_keV)
    lines = [head]
    for i in range(len(curve["hours"])):
        line = "%-19s  %7.3f  %9.3f  %9.5f  %9.5f" % (
            curve["time_utc"][i],
            curve["hours"][i],
            curve["theta_deg"][i],
            curve["n_over_n0"][i],
            curve["error"][i],
        )
        if rate:
            line += "  %-26.6g  %.3g" % (curve["rate_above"][i], curve["rate_error"][i])
        lines.append(line)
    return lines


def cmd_lab(args, stdout, stderr):
    """Runs ``velunith lab`` for the parsed `args`; returns 0. Errors (bad
    lab, date, target, a depth not in the run, a result without ring
    tallies) are raised as ValueError, file problems as OSError."""
    from . import lab as labmod
    from .io import read_result

    if args.threshold_keV is not None and args.target is None:
        raise ValueError("--threshold-keV needs --target")
    lab = parse_lab(args.lab)
    if args.target is not None:
        labmod.get_target(args.target)
    labmod.as_time(args.date)
    if args.out:
        from .store import check_output

        check_output(args.out, inputs=[args.file])  # not the result, a device or a FIFO
        _check_out(args.out)
    result = read_result(args.file)
    steps = args.steps
    if steps is None:
        # One every half hour, fewer over long spans.
        steps = min(MAX_STEPS, max(2, int(round(args.hours * 2)) + 1))
    threshold = None
    if args.target is not None:
        threshold = 1.0 if args.threshold_keV is None else args.threshold_keV
    rho = labmod.RHO_GEV_CM3 if args.rho is None else args.rho
    tol = labmod.DEPTH_TOL_KM if args.depth_tol_km is None else args.depth_tol_km
    curve = labmod.daily_curve(
        result,
        lab,
        args.date,
        hours=args.hours,
        steps=steps,
        interpolate=not args.ring,
        depth_tol_km=tol,
        target=args.target,
        threshold_keV=threshold,
        rho_GeV_cm3=rho,
    )
    k = labmod.depth_index(result, lab, tol)
    print(
        "lab %s: latitude %.4g deg, longitude %.4g deg, %g km deep (run depth %g km); "
        "m = %g GeV, sigma0 = %g cm^2 (%s)"
        % (
            lab.name,
            lab.latitude_deg,
            lab.longitude_deg,
            lab.depth_km,
            result.config.run.depths_km[k],
            result.config.particle.mass_GeV,
            result.config.particle.sigma_cm2,
            result.config.particle.model,
        ),
        file=stdout,
    )
    for line in format_table(curve, threshold):
        print(line, file=stdout)
    if args.out:
        title = "%s, from %s UTC: m = %g GeV, sigma0 = %g cm^2" % (
            lab.name,
            curve["time_utc"][0],
            result.config.particle.mass_GeV,
            result.config.particle.sigma_cm2,
        )
        from .plot import plot_daily_curve

        plot_daily_curve(curve, args.out, title)
        print("wrote %s" % args.out, file=stdout)
    return 0


def _check_out(path):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    if os.path.isdir(path):
        raise IsADirectoryError("%s is a folder" % path)
