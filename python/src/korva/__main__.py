"""``python -m korva``: the analysis run of :mod:`korva.cli`."""

import sys

from .cli import main

sys.exit(main())
