"""The reader of recordings under its first name: `import zorv_recording`
gives the module zorv.recording itself (the same object, so its names,
private ones included, and any change made to them are shared).

The package is looked for beside this file first (the source tree's python/,
or share/zorv/python of an installed tree), then wherever Python finds it.
"""

import importlib
import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
if os.path.isfile(os.path.join(_here, "zorv", "recording.py")) and _here not in sys.path:
    sys.path.insert(0, _here)

sys.modules[__name__] = importlib.import_module("zorv.recording")
