"""Runs a test body in a new interpreter that imports the modules from the
same directory as this process, for what only a fresh process shows (a
first creation's timing, a workspace not allocated yet)."""
import subprocess
import sys
import textwrap

from conftest import MODULE_DIR


def run_fresh(body):
    """Runs `body` (dedented) in a new interpreter; returns its standard output."""
    script = f"import sys\nsys.path.insert(0, {MODULE_DIR!r})\n" + textwrap.dedent(body)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=300, check=False)
    assert result.returncode == 0, result.stderr
    return result.stdout
