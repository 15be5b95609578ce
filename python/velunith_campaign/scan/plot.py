"""The figure of a scan (see velunith_campaign.scan)."""

import numpy as np

from .counts import _resolved, resolution
from .file import ScanResult

# ---------------------------------------------------------------------------
# Figure
# ---------------------------------------------------------------------------


def plot_scan(result: ScanResult, out, dpi: int = 110):
    """Draws the scan into the PNG file `out` (through a temporary file
    renamed on success). Left: the (m, sigma) plane with the excluded region
    between the floor (without the Earth) and the ceiling (resolved ones
    with their 1-sigma band, lower bounds as upward triangles), and every
    grid point marked by its decision. Right: the expected count against
    sigma for each mass, with its errors, zero counts drawn at the
    resolution F(sigma)/N they are below, the free halo's count (dashed) and
    the exclusion count. Raises ImportError without matplotlib, OSError
    when `out` cannot be written."""
    import matplotlib

    matplotlib.use("Agg", force=True)
    from matplotlib.figure import Figure

    scan = result.config
    exp = scan.experiment
    C = exp.exclusion_count
    m = np.asarray(scan.masses_GeV)
    s = np.asarray(scan.sigmas_cm2)
    lim = result.limits
    n = result.points["count"]
    err = result.points["error"]
    fig = Figure(figsize=(13, 5))
    ax, ax2 = fig.subplots(1, 2)
    colors = matplotlib.colormaps["viridis"](np.linspace(0.0, 0.85, max(len(m), 1)))

    # The excluded region: floor (or the grid's bottom) up to the ceiling (or
    # the grid's top), over the masses where something is excluded.
    status = lim["ceiling_status"]
    top = np.where(status == "beyond_grid", s[-1], lim["ceiling_cm2"])
    bottom = np.where(np.isfinite(lim["floor_cm2"]), lim["floor_cm2"], np.nan)
    ok = lim["excluded"] & np.isfinite(top) & np.isfinite(bottom)
    if ok.any():
        ax.fill_between(
            m,
            np.where(ok, bottom, np.nan),
            np.where(ok, top, np.nan),
            color="C3",
            alpha=0.2,
            lw=0,
            label="excluded",
        )
    res = status == "resolved"
    if res.any():
        ax.plot(
            m,
            np.where(res, lim["ceiling_cm2"], np.nan),
            "C3-o",
            ms=4,
            lw=1.6,
            label="ceiling (with the Earth), resolved",
        )
        band = res & np.isfinite(lim["ceiling_lo_cm2"]) & np.isfinite(lim["ceiling_hi_cm2"])
        if band.any():
            ax.fill_between(
                m,
                np.where(band, lim["ceiling_lo_cm2"], np.nan),
                np.where(band, lim["ceiling_hi_cm2"], np.nan),
                color="C3",
                alpha=0.35,
                lw=0,
                label="ceiling, 1 sigma",
            )
    bound = status == "lower_bound"
    if bound.any():
        ax.plot(
            m[bound],
            lim["ceiling_cm2"][bound],
            "^",
            color="C3",
            ms=7,
            label="ceiling at least (next count below resolution)",
        )
    ff = np.isfinite(lim["floor_cm2"])
    if ff.any():
        ax.plot(m[ff], lim["floor_cm2"][ff], "k--", lw=1.4, label="floor (free halo)")
    mm, ss = np.meshgrid(m, s, indexing="ij")
    done = result.points["complete"]
    yes = done & (n >= C)
    # A count below C that is not resolved decides nothing.
    skipped = done & result.points["skipped"]
    vague = done & ~(n >= C) & ~_resolved(n, err) & ~skipped
    no = done & ~(n >= C) & ~vague & ~skipped
    ax.plot(mm[yes], ss[yes], "o", color="C3", ms=4, label="count >= %g" % C)
    ax.plot(mm[no], ss[no], "o", mfc="none", color="0.4", ms=4, label="count < %g" % C)
    if vague.any():
        ax.plot(mm[vague], ss[vague], "v", mfc="none", color="0.6", ms=4, label="below resolution")
    if skipped.any():
        ax.plot(mm[skipped], ss[skipped], "s", mfc="none", color="0.75", ms=3, label="skipped")
    stopped = done & result.points["stopped"] & ~skipped
    if stopped.any():
        ax.plot(mm[stopped], ss[stopped], "x", color="k", ms=3, label="stopped early")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("dark-matter mass m [GeV]")
    ax.set_ylabel("cross-section per nucleon sigma [cm^2]")
    floors = lim["floor_cm2"][np.isfinite(lim["floor_cm2"])]
    ax.set_ylim(min([s[0]] + list(floors)) / 3, s[-1] * 3)
    if len(m) > 1:
        ax.set_xlim(m[0] / 1.5, m[-1] * 1.5)
    ax.legend(fontsize=7, loc="lower left", framealpha=0.9)
    ax.set_title(
        "%s (%g km), %s, %g-%s keV, %g kg day"
        % (
            exp.lab.name,
            exp.lab.depth_km,
            exp.target_name,
            exp.threshold_keV,
            "%g" % exp.max_keV if exp.max_keV is not None else "max",
            exp.exposure_kg_day,
        ),
        fontsize=9,
    )

    # Zero counts are drawn (as v) at the resolution F(sigma)/N they are below.
    below = resolution(scan, lim["free_count_per_cm2"], result.points["particles"])
    zeros = done & ~(n > 0) & np.isfinite(below) & (below > 0)
    shown = list(n[np.isfinite(n) & (n > 0)]) + list(below[zeros]) + [C]
    low = min(shown) / 10
    for i in range(len(m)):
        row = done[i] & (n[i] > 0)
        ax2.errorbar(
            s[row],
            n[i][row],
            yerr=err[i][row],
            fmt="o-",
            ms=3,
            capsize=2,
            color=colors[i],
            label="%g GeV" % m[i],
        )
        if zeros[i].any():
            ax2.plot(
                s[zeros[i]],
                below[i][zeros[i]],
                "v",
                color=colors[i],
                ms=6,
                label="count 0, below F(sigma)/N" if i == 0 else None,
            )
        f = lim["free_count_per_cm2"][i]
        if f > 0:
            ax2.plot(s, f * s, "--", color=colors[i], lw=0.8)
    ax2.axhline(C, color="k", ls=":", lw=1.0)
    ax2.set_xscale("log")
    ax2.set_yscale("log")
    ax2.set_ylim(bottom=low / 3)
    ax2.set_xlabel("cross-section per nucleon sigma [cm^2]")
    ax2.set_ylabel("expected signal count")
    ax2.legend(fontsize=7, frameon=False)
    ax2.set_title(
        "expected count (dashed: without the Earth; dotted: %g;\n"
        "v: zero, below the resolution F(sigma)/N drawn)" % C,
        fontsize=9,
    )
    fig.tight_layout()
    from ..io import write_png

    return write_png(fig, out, dpi)
