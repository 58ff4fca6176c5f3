"""What each stage hands back, the final table, and the verdict."""
import time
import traceback
from contextlib import contextmanager
from dataclasses import dataclass, field


@dataclass
class Check:
    """One agreement: `difference` must not exceed `tolerance`."""
    stage: str
    ran: str
    counterpart: str
    difference: float
    tolerance: float
    ours_s: float
    theirs_s: float

    @property
    def holds(self):
        # A NaN difference fails, as does anything beyond the tolerance.
        return self.difference <= self.tolerance


@dataclass
class Report:
    checks: list = field(default_factory=list)
    failures: list = field(default_factory=list)  # (stage, why it did not run)

    def check(self, *args, **kwargs):
        self.checks.append(Check(*args, **kwargs))

    def failed(self, stage, why):
        self.failures.append((stage, why))

    @property
    def ok(self):
        return not self.failures and bool(self.checks) and all(c.holds for c in self.checks)

    def table(self):
        header = ("stage", "what ran", "counterpart", "max difference (tolerance)",
                  "time ours / counterpart")
        rows = [(c.stage, c.ran, c.counterpart,
                 f"{c.difference:.2g} ({c.tolerance:.0e}){'' if c.holds else '  FAILS'}",
                 f"{c.ours_s:.2f} s / {c.theirs_s:.2f} s") for c in self.checks]
        rows += [(stage, "did not run: " + why, "", "FAILS", "") for stage, why in self.failures]
        widths = [max(len(r[k]) for r in [header] + rows) for k in range(len(header))]
        lines = ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip()
                 for row in [header] + rows]
        lines.insert(1, "  ".join("-" * w for w in widths))
        return "\n".join(lines)


@contextmanager
def stage(report, name):
    """Runs a stage's body; an exception is recorded as the stage not
    running, with its first line, and the demo goes on to the next stage.
    A body that checks nothing counts as not having run."""
    checks = len(report.checks)
    try:
        yield
    except Exception as error:  # noqa: BLE001  (any failure is reported, not raised)
        traceback.print_exc()
        report.failed(name, f"{type(error).__name__}: {error}".splitlines()[0])
        return
    if len(report.checks) == checks:
        report.failed(name, "it checked nothing")


class Stopwatch:
    """Sums the time spent inside `with watch:` blocks."""

    def __init__(self):
        self.seconds = 0.0

    def __enter__(self):
        self._start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.seconds += time.perf_counter() - self._start
        return False
