"""Campaigns of velunith simulations: a configuration file in, one
self-describing HDF5 result file and a plot out.

    from velunith_campaign import load_config, run_campaign, write_result
    result = run_campaign(load_config("examples/campaign.toml"))
    write_result("results/campaign.h5", result)

The command line is ``velunith run CONFIG`` and ``velunith plot FILE``.
"""

__version__ = "0.1.0"

from .config import Config, ConfigError, load_config  # noqa: E402
from .io import read_result, write_result  # noqa: E402
from .result import CampaignResult  # noqa: E402
from .runner import run_campaign, run_chunk  # noqa: E402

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
