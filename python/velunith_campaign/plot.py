"""PNGs of a campaign: the speed distribution at each depth against the free
halo, and the density relative to the free halo, n / n0, against depth; and
of a lab's daily curve (velunith_campaign.lab.daily_curve)."""

import numpy as np

from . import analysis
from .result import CampaignResult


def plot_result(result: CampaignResult, out, bins=None, dpi=110):
    """Draws `result` into the PNG file `out` (written through a temporary
    file renamed on success). Left: density per unit speed at each depth
    relative to the free-halo density (weighted, with 1-sigma bands), with
    the free halo's Earth-frame distribution (halo source) or the injection
    speed (fixed-energy sources). Right: the density relative to the free
    halo, n / n0, with its 1-sigma error against depth. Third panel: n / n0 in each ring of
    Theta at each depth. `bins`: speed bins from the raw events (default:
    the tally's); the title then says how many particles kept them. An
    empty speed panel says why. Raises ImportError without matplotlib, OSError when `out`
    cannot be written."""
    import matplotlib

    matplotlib.use("Agg", force=True)
    from matplotlib.figure import Figure

    cfg = result.config
    depths = cfg.run.depths_km
    vtop = analysis.max_source_speed_km_s(result)
    fig = Figure(figsize=(15, 4.4))
    ax, ax2, ax3 = fig.subplots(1, 3, gridspec_kw={"width_ratios": [1.6, 1, 1]})
    colors = matplotlib.colormaps["viridis"](np.linspace(0.0, 0.85, max(len(depths), 1)))
    att = []
    # With `bins` the histograms come from the raw events, which only the
    # first particles keep: say how many.
    from_events = bins is not None or result.tally is None
    n_events = len(result.particles["status"]) if result.particles is not None else 0
    top = 0.0
    for k, depth in enumerate(depths):
        h = analysis.speed_histogram(
            result, k, bins=bins, v_range=(0.0, vtop) if bins is not None else None
        )
        a, e = analysis.attenuation(result, k)
        att.append((a, e))
        x = np.repeat(h.edges, 2)[1:-1]
        y = np.repeat(h.density, 2)
        dy = np.repeat(h.error, 2)
        if np.any(np.isfinite(y)):
            top = max(top, float(np.nanmax(y)))
        label = "%g km (n/n0 = %.3f)" % (depth, a)
        ax.plot(x, y, color=colors[k], lw=1.4, label=label)
        ax.fill_between(x, y - dy, y + dy, color=colors[k], alpha=0.25, lw=0)
    hist_top = top
    if cfg.source.kind == "halo":
        v = np.linspace(0.0, vtop, 400)
        s = cfg.source
        free = analysis.free_halo_speed_pdf(
            v, s.v_earth_km_s, s.vesc_km_s, s.v0_km_s, s.vmin_km_s, s.vmax_km_s
        )
        top = max(top, float(np.max(free)))
        ax.plot(v, free, "k--", lw=1.2, label="free halo (Earth frame)")
    else:
        ax.axvline(vtop, color="k", ls="--", lw=1.0, label="injection speed")
    ax.set_xlabel("speed [km/s]")
    ax.set_ylabel("density per unit speed / free-halo density [1/(km/s)]")
    ax.set_xlim(0.0, vtop * 1.02)
    if top > 0:
        # Slowed particles pile up at low speeds: a log scale shows both ends.
        ax.set_yscale("log")
        ax.set_ylim(top * 1e-4, top * 2.0)
    if not hist_top > 0:
        ax.text(
            0.5,
            0.5,
            "no crossings in the speed bins\n(0 to %.3g km/s: see tally.speed_max_km_s)"
            % (h.edges[-1] if len(depths) else vtop),
            transform=ax.transAxes,
            ha="center",
            va="center",
            fontsize=9,
        )
    ax.legend(fontsize=8, frameon=False)
    pc = cfg.particle
    title = "m = %g GeV, sigma0 = %g cm^2 (%s), %s Earth, %d particles" % (
        pc.mass_GeV,
        pc.sigma_cm2,
        pc.model,
        cfg.earth.model,
        result.n_particles,
    )
    if from_events:
        title += "\nspeed histograms from the raw events of the first %d of them" % n_events
        if result.tally is not None:
            title += " (n/n0 in the legend: all %d)" % result.n_particles
    ax.set_title(title, fontsize=9)

    a = np.array(att).reshape(-1, 2)
    ax2.errorbar(depths, a[:, 0], yerr=a[:, 1], fmt="o-", color="C3", ms=4, capsize=3)
    ax2.axhline(1.0, color="k", ls=":", lw=1.0)
    ax2.set_xlabel("depth [km]")
    ax2.set_ylabel("density at depth n / n0")
    if len(depths) > 1 and min(depths) > 0 and max(depths) / min(depths) > 30:
        ax2.set_xscale("log")
    ax2.set_title("density at depth relative to the free halo", fontsize=9)

    ring = analysis.ring_edges_deg(result)
    centres = 0.5 * (ring[1:] + ring[:-1])
    for k, depth in enumerate(depths):
        vals = np.array([analysis.attenuation(result, k, ring=g) for g in range(len(centres))])
        ax3.errorbar(
            centres,
            vals[:, 0],
            yerr=vals[:, 1],
            fmt="o-",
            ms=3,
            capsize=2,
            color=colors[k],
            label="%g km" % depth,
        )
    ax3.axhline(1.0, color="k", ls=":", lw=1.0)
    ax3.set_xlabel("Theta: angle to the Earth's velocity [deg]")
    ax3.set_ylabel("n / n0 in the ring")
    ax3.set_xlim(0, 180)
    ax3.legend(fontsize=8, frameon=False)
    ax3.set_title("rings of equal Theta (small: facing the wind)", fontsize=9)
    fig.tight_layout()

    from .io import write_png

    return write_png(fig, out, dpi)


def plot_daily_curve(curve, out, title: str = "", dpi: int = 110):
    """Draws a daily_curve dict into the PNG file `out` (through a temporary
    file renamed on success): n / n0 with its 1-sigma band against the hours
    from the start (with a target, the rate above threshold and its 1-sigma
    band, named by target and threshold), and Theta below. Raises
    ImportError without matplotlib,
    OSError when `out` cannot be written."""
    import matplotlib

    matplotlib.use("Agg", force=True)
    from matplotlib.figure import Figure

    h = np.asarray(curve["hours"])
    y = np.asarray(curve["n_over_n0"])
    dy = np.asarray(curve["error"])
    fig = Figure(figsize=(8, 5.5))
    ax, ax2 = fig.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [2, 1]})
    ax.plot(h, y, color="C0", lw=1.5)
    ax.fill_between(h, y - dy, y + dy, color="C0", alpha=0.25, lw=0)
    ax.set_ylabel("density at the lab n / n0")
    if title:
        ax.set_title(title, fontsize=9)
    if "rate_above" in curve:
        axr = ax.twinx()
        r = np.asarray(curve["rate_above"])
        dr = np.asarray(curve["rate_error"])
        axr.plot(h, r, color="C3", lw=1.0, ls="--")
        axr.fill_between(h, r - dr, r + dr, color="C3", alpha=0.15, lw=0)
        what = "rate"
        if "target" in curve:
            what = "%s rate above %g keV" % (curve["target"], float(curve["threshold_keV"]))
        axr.set_ylabel("%s [1/(kg day)], 1-sigma band" % what, color="C3")
    ax2.plot(h, np.asarray(curve["theta_deg"]), color="k", lw=1.2)
    ax2.set_ylabel("Theta [deg]")
    ax2.set_xlabel("hours from %s UTC" % curve["time_utc"][0] if "time_utc" in curve else "hours")
    fig.tight_layout()
    from .io import write_png

    return write_png(fig, out, dpi)
