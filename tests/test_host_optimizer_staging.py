"""Host optimizers whose pinned staging buffers could not be allocated: plain
steps still update, copy steps are refused before anything is written.

Each case runs in a child whose address space is too small for a 512 MiB
staging buffer, so the allocations fail there and not in the test process."""
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import json, resource, sys
sys.path[:0] = [sys.argv[1]]
import torch
import hostadam, hostadagrad

def address_space():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))

MODULES = {
    "adam": (hostadam.create_adam, (1e-2, 0.9, 0.999, 1e-8, 0.0, False, False),
             hostadam.adam_update, hostadam.adam_update_copy, (1, 1e-2, 0.9, 0.999, 1e-8, 0.0, True), 2),
    "adagrad": (hostadagrad.create_adagrad, (1e-2, 1e-8, 0.0, False),
                hostadagrad.adagrad_update, hostadagrad.adagrad_update_copy, (1, 1e-2, 1e-8, 0.0), 1),
}
create, config, plain, copy, args, states = MODULES[sys.argv[2]]

def tensors(n=100):
    gen = torch.Generator().manual_seed(7)
    return [torch.randn(n, generator=gen), torch.randn(n, generator=gen)] + [
        torch.rand(n, generator=gen) for _ in range(states)]

# The first optimizer builds the module's context and the OpenMP team while memory is plentiful.
create(1, *config)
expected = tensors()
plain(1, *args, *expected)
create(1, *config)  # a fresh optimizer again, for the step below

resource.setrlimit(resource.RLIMIT_AS, (address_space() + (256 << 20), resource.RLIM_INFINITY))
results = {"create": create(2, *config)}
got = tensors()
results["plain"] = plain(2, *args, *got)
results["plain_matches"] = all(torch.equal(a, b) for a, b in zip(got, expected))
before = [t.clone() for t in got]
gpu = torch.full((100,), 3.0, dtype=torch.float16)
try:
    copy(2, *args, *got, gpu)
    results["copy"] = "returned"
except Exception as e:
    results["copy"] = f"{type(e).__name__}: {e}"
results["copy_wrote"] = not (all(torch.equal(a, b) for a, b in zip(got, before)) and bool(torch.all(gpu == 3.0)))
print(json.dumps(results))
"""


@pytest.mark.parametrize("optimizer", ["adam", "adagrad"])
def test_without_staging_buffers(optimizer):
    from conftest import MODULE_DIR

    child = subprocess.run([sys.executable, "-c", CHILD, MODULE_DIR, optimizer], cwd=HERE,
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    results = json.loads(child.stdout.strip().splitlines()[-1])
    assert results == {
        "create": 0,
        "plain": 0,
        "plain_matches": True,
        "copy": "ValueError: the optimizer has no pinned staging buffers for a device copy",
        "copy_wrote": False,
    }
