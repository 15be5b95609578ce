"""The transport the engine uses for a campaign's configuration."""

from .config import Config
from .layers import layer_model


def _velunith():
    import velunith

    return velunith


def transport_used(cfg: Config) -> str:
    """The transport the engine uses for the configuration: run.transport,
    or for "auto" the one velunith.resolve_transport picks for the particle's
    mass and the Earth model's nuclei ("monte-carlo" or "straight-line"),
    those of the added layers (a lead shield's) included."""
    vl = _velunith()
    if cfg.run.transport != "auto":
        return cfg.run.transport
    layers = layer_model(cfg)
    if layers is not None:
        return vl.resolve_transport("auto", cfg.particle.mass_GeV, layers.build_earth())
    kind = {"layered": vl.PREMEarth, "layered-delta": vl.PREMEarthDelta}
    earth = kind.get(cfg.earth.model, vl.HomoEarth)()
    return vl.resolve_transport("auto", cfg.particle.mass_GeV, earth)
