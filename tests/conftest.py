import sys
from pathlib import Path

# Tests import their helpers as `tools.fixtures...`, so the repository root
# must be importable whichever directory pytest was started from.
_ROOT = str(Path(__file__).resolve().parent.parent)
if _ROOT not in sys.path:
    sys.path.insert(0, _ROOT)
