"""Campaigns of velunith simulations: a configuration file in, one
self-describing HDF5 result file and a plot out.

    from velunith_campaign import load_config, run_campaign, write_result
    result = run_campaign(load_config("examples/campaign.toml"))
    write_result("results/campaign.h5", result)

The command line is ``velunith run CONFIG`` and ``velunith plot FILE``.

The names below and the package's modules are imported when first used, so
that importing the package (as ``velunith --version`` does) loads neither
the extension nor NumPy.
"""

import importlib

from .version import __version__

#: The package's names and the module each comes from.
_EXPORTS = {
    "Config": "config",
    "ConfigError": "config",
    "load_config": "config",
    "CampaignResult": "result",
    "run_campaign": "runner",
    "run_chunk": "runner",
    "read_result": "io",
    "write_result": "io",
}

__all__ = [
    "Config",
    "ConfigError",
    "load_config",
    "CampaignResult",
    "run_campaign",
    "run_chunk",
    "read_result",
    "write_result",
    "__version__",
]


def __getattr__(name):
    """A name of the package (from its module) or one of its modules,
    imported on first use; AttributeError for anything else."""
    if name in _EXPORTS:
        value = getattr(importlib.import_module("." + _EXPORTS[name], __name__), name)
        globals()[name] = value
        return value
    try:
        return importlib.import_module("." + name, __name__)
    except ModuleNotFoundError as e:
        if e.name != __name__ + "." + name:
            raise
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS))
