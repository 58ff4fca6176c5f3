"""The optimizers write their parameters, moments and copies element by
element: a call whose written tensors share memory with another of its
tensors is refused before anything is written, and tensors that lie side by
side in one store (without sharing elements) are stepped as separate ones."""
import itertools
import re

import numpy as np
import pytest
import torch

import devadam
import devlamb
import hostadagrad
import hostadam
from test_devlamb import ARGS as LAMB_ARGS
from test_devlamb import TOLERANCE as LAMB_TOLERANCE
from test_devlamb import lamb_reference

N = 24  # three vector groups of 8 and no tail: the host tail runs on 13 below
_ids = itertools.count(7000)


def values(n, seed):
    gen = torch.Generator().manual_seed(seed)
    return torch.rand(n, generator=gen) + 0.5


def store_of(*sizes_and_types):
    """One float store cut into views of the given (count, dtype), side by side."""
    total = sum(n * torch.empty(0, dtype=t).element_size() for n, t in sizes_and_types)
    store = torch.rand(total // 4 + 1)
    views, offset = [], 0
    raw = store.view(torch.uint8)
    for n, t in sizes_and_types:
        size = n * torch.empty(0, dtype=t).element_size()
        views.append(raw[offset:offset + size].view(t))
        offset += size
    return store, views


def bits(t):
    """t's bytes: a half view of float memory may hold NaN patterns."""
    return t.contiguous().view(torch.uint8)


def assert_refused(call, tensors, message):
    before = [bits(t).clone() for t in tensors]
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call()
    for old, new in zip(before, tensors):
        assert torch.equal(old, bits(new))


# ---- hostadam and hostadagrad ----------------------------------------------------------------

def adam_state(n):
    return [values(n, 1), values(n, 2), values(n, 3) * 0.1, values(n, 4) * 0.01]


def adagrad_state(n):
    return [values(n, 1), values(n, 2), values(n, 3)]


def alias(index, source, start=0):
    """Replaces tensor `index` by a view of tensor `source` from element `start`."""
    def make(tensors):
        n = len(tensors[source])
        store = torch.cat([tensors[source], torch.zeros(start)])
        tensors[source] = store[:n]
        tensors[index] = store[start:start + n]
        return tensors
    return make


def copy_inside(index):
    """gpu_params made of the halves of tensor `index`'s memory."""
    def make(tensors):
        tensors.append(tensors[index].view(torch.float16)[:len(tensors[index])])
        return tensors
    return make


HOST_NAMES = {"adam": ["params", "grads", "exp_avg", "exp_avg_sq", "gpu_params"],
              "adagrad": ["params", "grads", "exp_avg_sq", "gpu_params"]}

# (optimizer, make tensors, later name, earlier name)
HOST_SHARING = {
    "adam: params is grads": ("adam", alias(1, 0), 1, 0),
    "adam: grads start 8 into params": ("adam", alias(1, 0, 8), 1, 0),
    "adam: exp_avg is params": ("adam", alias(2, 0), 2, 0),
    "adam: exp_avg_sq is exp_avg": ("adam", alias(3, 2), 3, 2),
    "adam: exp_avg_sq start 1 into grads": ("adam", alias(3, 1, 1), 3, 1),
    "adam: gpu_params inside exp_avg": ("adam", copy_inside(2), 4, 2),
    "adagrad: params is grads": ("adagrad", alias(1, 0), 1, 0),
    "adagrad: exp_avg_sq is params": ("adagrad", alias(2, 0), 2, 0),
    "adagrad: gpu_params inside params": ("adagrad", copy_inside(0), 3, 0),
}


def host_step(kind, optimizer_id, tensors):
    if kind == "adam":
        args = (1, 1e-2, 0.9, 0.999, 1e-8, 0.0, True)
        fn = hostadam.adam_update_copy if len(tensors) == 5 else hostadam.adam_update
    else:
        args = (1, 1e-2, 1e-8, 0.0)
        fn = hostadagrad.adagrad_update_copy if len(tensors) == 4 else hostadagrad.adagrad_update
    return fn(optimizer_id, *args, *tensors)


@pytest.fixture
def optimizer():
    created = []

    def make(kind):
        optimizer_id = next(_ids)
        if kind == "adam":
            hostadam.create_adam(optimizer_id, 1e-2, 0.9, 0.999, 1e-8, 0.0, False, False)
        else:
            hostadagrad.create_adagrad(optimizer_id, 1e-2, 1e-8, 0.0, False)
        created.append((kind, optimizer_id))
        return optimizer_id

    yield make
    for kind, optimizer_id in created:
        (hostadam.destroy_adam if kind == "adam" else hostadagrad.destroy_adagrad)(optimizer_id)


@pytest.mark.parametrize("n", [N, 13])
@pytest.mark.parametrize("case", HOST_SHARING)
def test_host_step_refuses_shared_memory(optimizer, case, n):
    kind, make, later, earlier = HOST_SHARING[case]
    tensors = make(adam_state(n) if kind == "adam" else adagrad_state(n))
    names = HOST_NAMES[kind]
    optimizer_id = optimizer(kind)
    assert_refused(lambda: host_step(kind, optimizer_id, tensors), tensors,
                   f"{names[later]} must not share memory with {names[earlier]}")


def adam_reference(p, g, m, v, lr=1e-2, b1=0.9, b2=0.999, eps=1e-8, step=1):
    p, g, m, v = (t.double().numpy() for t in (p, g, m, v))
    m = b1 * m + (1 - b1) * g
    v = b2 * v + (1 - b2) * g * g
    return p - lr / (1 - b1**step) * m / (np.sqrt(v) / np.sqrt(1 - b2**step) + eps), m, v


@pytest.mark.parametrize("n", [N, 13])
def test_host_arrays_side_by_side_in_one_store(optimizer, n):
    """Only the first n = params.size(0) elements of each array count: a params
    of [n, 2] whose second half is the gradient is stepped correctly."""
    store = torch.cat([values(n, 1), values(n, 2)])
    params = store.view(n, 2)  # its first n elements are the parameters
    grads = store[n:]
    state = [torch.zeros(n), torch.zeros(n)]
    before = (store[:n].clone(), grads.clone())
    host_step("adam", optimizer("adam"), [params, grads, *state])
    want = adam_reference(before[0], before[1], torch.zeros(n), torch.zeros(n))
    np.testing.assert_allclose(store[:n].numpy(), want[0], rtol=1e-6)
    assert torch.equal(grads, before[1])


# ---- devadam ---------------------------------------------------------------------------------

def adam_lists(sizes):
    return [[values(n, 10 * l + j) * (0.01 if l == 3 else 1.0) for j, n in enumerate(sizes)]
            for l in range(4)]


def share(target, source):
    """Makes tensor target = (list, index) the very tensor at source."""
    def make(lists):
        lists[target[0]][target[1]] = lists[source[0]][source[1]]
        return lists
    return make


def shifted(target, source, start):
    def make(lists):
        src = lists[source[0]][source[1]]
        store = torch.cat([src, torch.zeros(start)])
        lists[source[0]][source[1]] = store[:len(src)]
        lists[target[0]][target[1]] = store[start:start + len(src)]
        return lists
    return make


# (make lists, (list, index) named first, (list, index) it shares memory with)
DEVADAM_SHARING = {
    "m is v": (share((3, 0), (2, 0)), (3, 0), (2, 0)),
    "p is g": (share((1, 0), (0, 0)), (1, 0), (0, 0)),
    "one parameter in two groups": (share((1, 1), (1, 0)), (1, 1), (1, 0)),
    "v starts 5 into p of another group": (shifted((3, 1), (1, 0), 5), (3, 1), (1, 0)),
    "m is v in groups of one element": (lambda lists: share((3, 1), (2, 1))(adam_lists([N, 1])),
                                        (3, 1), (2, 1)),
    "p is g in groups of one element": (lambda lists: share((1, 0), (0, 0))(adam_lists([1, 1])),
                                        (1, 0), (0, 0)),
}


def run_devadam(lists):
    devadam.multi_tensor_adam(2048, torch.zeros(1, dtype=torch.int32), lists, 1e-3, 0.9, 0.999,
                              1e-8, 3, 1, 1, 0.0)


@pytest.mark.parametrize("case", DEVADAM_SHARING)
def test_devadam_refuses_shared_memory(case):
    make, named, other = DEVADAM_SHARING[case]
    lists = make(adam_lists([N, N]))
    tensors = list({id(t): t for lst in lists for t in lst}.values())
    assert_refused(lambda: run_devadam(lists), tensors,
                   f"tensor {named[1]} of list {named[0]} must not share memory with "
                   f"tensor {other[1]} of list {other[0]}")


def test_devadam_shares_gradients_and_stores():
    """Gradients are only read: two groups may step with one gradient tensor;
    tensors side by side in one store are separate tensors."""
    lists = adam_lists([N, N])
    lists[0][1] = lists[0][0]
    _, (p0, p1) = store_of((N, torch.float32), (N, torch.float32))
    p0.copy_(lists[1][0]), p1.copy_(lists[1][1])
    lists[1] = [p0, p1]
    before = [[t.clone() for t in lst] for lst in lists]
    run_devadam(lists)
    for j in range(2):
        g, p, m, v = (before[l][j] for l in range(4))
        want = adam_reference(p, g, m, v, lr=1e-3, step=3)
        for got, ref in zip((lists[1][j], lists[2][j], lists[3][j]), want):
            np.testing.assert_allclose(got.double().numpy(), ref, rtol=2e-5, atol=1e-7)


# ---- devlamb ---------------------------------------------------------------------------------

def lamb_state(n, grad_dtype=torch.float32):
    return [values(n, 1), torch.empty(n, dtype=torch.float16) if grad_dtype == torch.half
            else torch.empty(0), torch.zeros(n), torch.zeros(n), values(n, 2).to(grad_dtype)]


LAMB_NAMES = ["p", "p_copy", "m", "v", "g"]

# (gradient type, make tensors, later, earlier)
LAMB_SHARING = {
    "v is m": (torch.float32, lambda t: t[:3] + [t[2], t[4]], 3, 2),
    "m is p": (torch.float32, lambda t: t[:2] + [t[0], t[3], t[4]], 2, 0),
    "g is p": (torch.float32, lambda t: t[:4] + [t[0]], 4, 0),
    "p_copy inside p": (torch.half, lambda t: [t[0], t[0].view(torch.half)[:N]] + t[2:], 1, 0),
    "p_copy inside v": (torch.half, lambda t: [t[0], t[3].view(torch.half)[:N]] + t[2:], 1, 3),
}


def run_lamb(p, p_copy, m, v, g):
    return devlamb.lamb(p, p_copy, m, v, g, 1e-2, 0.9, 0.999, 10.0, 0.01, 1e-6, 1.0, 1, 0, 1,
                        0.0)


@pytest.mark.parametrize("case", LAMB_SHARING)
def test_lamb_refuses_shared_memory(case):
    grad_dtype, make, later, earlier = LAMB_SHARING[case]
    tensors = make(lamb_state(N, grad_dtype))
    assert_refused(lambda: run_lamb(*tensors), tensors,
                   f"{LAMB_NAMES[later]} must not share memory with {LAMB_NAMES[earlier]}")


def test_lamb_copy_beside_p_in_one_store():
    """With half gradients a copy right after p in one store receives the new
    p; with float gradients the copy is not written, so it may even lie in p."""
    _, (p, p_copy) = store_of((N, torch.float32), (N, torch.float16))
    p.copy_(values(N, 1))
    g = values(N, 2).half()
    before = (p.clone(), torch.zeros(N), torch.zeros(N), g.clone())
    run_lamb(p, p_copy, torch.zeros(N), torch.zeros(N), g)
    want = lamb_reference(*before, **dict(LAMB_ARGS, step=1))[0]
    rtol, atol = LAMB_TOLERANCE[torch.float32]
    torch.testing.assert_close(p.double(), want, rtol=rtol, atol=atol)
    assert torch.equal(p_copy, p.half())
    # float gradients: p_copy is checked but not written, so it may alias p
    before = (p.clone(), torch.zeros(N), torch.zeros(N), values(N, 2))
    run_lamb(p, p.view(torch.half)[:N], torch.zeros(N), torch.zeros(N), values(N, 2))
    want = lamb_reference(*before, **dict(LAMB_ARGS, step=1))[0]
    torch.testing.assert_close(p.double(), want, rtol=rtol, atol=atol)


@pytest.mark.parametrize("inside, start", [(0, 0), (0, 5), (3, 7)], ids=["p-start", "p+5", "v+7"])
def test_lamb_unwritten_copy_may_lie_anywhere(inside, start):
    """With float gradients nothing is written to the copy: it may start
    anywhere inside p or v."""
    p, _, m, v, g = lamb_state(N)
    store = [p, None, m, v][inside]
    p_copy = store.view(torch.half)[start:start + N]
    before = (p.clone(), m.clone(), v.clone(), g.clone())
    run_lamb(p, p_copy, m, v, g)
    want = lamb_reference(*before, **dict(LAMB_ARGS, step=1))
    rtol, atol = LAMB_TOLERANCE[torch.float32]
    for got, ref in zip((p, m, v), want):
        torch.testing.assert_close(got.double(), ref, rtol=rtol, atol=atol)
