"""``python -m korrin``: the ``korrin`` shell command (see ``korrin.cli``)."""

import sys

from .cli import main

sys.exit(main())
