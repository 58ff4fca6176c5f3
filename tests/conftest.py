"""Makes the modules built in the build tree importable by the test suites."""
import os
import sys

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE_DIR = os.environ.get("TORVEX_MODULE_DIR", os.path.join(_ROOT, "build", "python"))
if MODULE_DIR not in sys.path:
    sys.path.insert(0, MODULE_DIR)
