"""Makes the modules built in the build tree importable by the test suites,
and skips the tests whose premise the sanitizer build changes."""
import os
import sys

import pytest

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Absolute, and handed on so, because some suites start children in another
# working directory.
MODULE_DIR = os.path.abspath(
    os.environ.get("TORVEX_MODULE_DIR", os.path.join(_ROOT, "build", "python")))
os.environ["TORVEX_MODULE_DIR"] = MODULE_DIR
if MODULE_DIR not in sys.path:
    sys.path.insert(0, MODULE_DIR)

# Set by scripts/sanitizer_env.sh for runs against the sanitizer build.
SANITIZED = os.environ.get("TORVEX_SANITIZED") == "1"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "unsanitized(reason): skipped under the sanitizers, whose runtime changes "
                   "the test's premise (the reason says how)")
    config.addinivalue_line(
        "markers", "sanitized: checks the sanitizer build itself; runs only under scripts/test_asan.sh")


def pytest_runtest_setup(item):
    unsanitized = item.get_closest_marker("unsanitized")
    if SANITIZED and unsanitized is not None:
        pytest.skip(f"under the sanitizers: {unsanitized.args[0]}")
    if not SANITIZED and item.get_closest_marker("sanitized") is not None:
        pytest.skip("checks the sanitizer build: runs only under scripts/test_asan.sh")
