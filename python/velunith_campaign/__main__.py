"""``python -m velunith_campaign`` is the ``velunith`` command."""

import sys

from .cli import main

sys.exit(main())
