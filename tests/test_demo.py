"""The main job's demo: its short run passes end to end and leaves no files,
and its verdict fails on any disagreement or any stage that does not run."""
import os
import subprocess
import sys

import pytest

from test_swapio_support import direct_io_candidates, find_direct_io_dir

DEMO_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "demo")
sys.path.insert(0, DEMO_DIR)

import demo  # noqa: E402
import report  # noqa: E402
import stage_checkpoint  # noqa: E402
import stage_device  # noqa: E402
import stage_serve  # noqa: E402
import stage_train  # noqa: E402

STAGE_ROWS = ("train fp32", "train fp16", "checkpoint", "resume", "serve fp32", "serve int8",
              "devadam", "devlamb")


def demo_leftovers(directories):
    return {(d, name) for d in directories for name in os.listdir(d)
            if name.startswith("torvex-demo-")}


def test_short_run_agrees_everywhere_and_leaves_no_files(tmp_path):
    if find_direct_io_dir() is None:
        pytest.skip("no directory on a file system with O_DIRECT support; set TMPDIR to one")
    directories = direct_io_candidates() + [str(tmp_path)]
    before = demo_leftovers(directories)
    run = subprocess.run([sys.executable, "-B", os.path.join(DEMO_DIR, "demo.py"), "--short"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    assert run.stdout.rstrip().endswith("Every stage ran and every agreement holds.")
    table = run.stdout[run.stdout.index("stage "):]
    for row in STAGE_ROWS:
        assert any(line.startswith(row + " ") for line in table.splitlines()), row
    assert "FAILS" not in run.stdout
    assert demo_leftovers(directories) == before
    assert os.listdir(tmp_path) == []


class FakeTraining:
    class model:
        params = []


def adds(name, difference, result=None):
    def run(rep, *args, **kwargs):
        rep.check(name, "ran", "counterpart", difference, 1e-3, 1.0, 1.0)
        return result
    return run


def raises(*args, **kwargs):
    raise RuntimeError("stage broke")


# (case, train, checkpoint, serve, device, expected exit status)
VERDICTS = [
    ("every agreement holds", adds("train", 0.0, FakeTraining()), adds("checkpoint", 0.0),
     adds("serve", 1e-4), adds("device", 1e-3), 0),
    ("one difference beyond its tolerance", adds("train", 0.0, FakeTraining()),
     adds("checkpoint", 0.0), adds("serve", 2e-3), adds("device", 0.0), 1),
    ("a NaN difference", adds("train", 0.0, FakeTraining()), adds("checkpoint", float("nan")),
     adds("serve", 0.0), adds("device", 0.0), 1),
    ("a stage that raises", adds("train", 0.0, FakeTraining()), raises, adds("serve", 0.0),
     adds("device", 0.0), 1),
    ("training that raises, so nothing is served", raises, adds("checkpoint", 0.0),
     adds("serve", 0.0), adds("device", 0.0), 1),
    ("a stage that checks nothing", adds("train", 0.0, FakeTraining()), adds("checkpoint", 0.0),
     lambda *args: None, adds("device", 0.0), 1),
]


@pytest.mark.parametrize("case,train,checkpoint,serve,device,status", VERDICTS,
                         ids=[v[0] for v in VERDICTS])
def test_verdict(monkeypatch, capsys, case, train, checkpoint, serve, device, status):
    monkeypatch.setattr(demo, "create_fused_layers", lambda: None)
    for module, run in ((stage_train, train), (stage_checkpoint, checkpoint),
                        (stage_serve, serve), (stage_device, device)):
        monkeypatch.setattr(module, "run", run)
    assert demo.main(["--short"]) == status
    out = capsys.readouterr().out
    assert out.rstrip().endswith("Every stage ran and every agreement holds." if status == 0 else
                                 "FAILED: a stage did not run or an agreement does not hold.")
    if train is raises:
        assert any(line.startswith("checkpoint, resume, serve ")
                   and "did not run: there is no trained model" in line
                   for line in out.splitlines())
    if case == "a stage that checks nothing":
        assert "did not run: it checked nothing" in out


def test_a_report_without_checks_fails():
    assert not report.Report().ok
