"""The optimizers read and write their tensors' memory as it lies, so a
negated view, whose memory holds the negation of the values PyTorch shows,
is refused before anything is written: stepping it would move the shown
values the wrong way and leave a result of the wrong sign."""
import re

import pytest
import torch

import devadam
from test_optimizer_shared_memory import (HOST_NAMES, LAMB_NAMES, N, adagrad_state, adam_lists,
                                          adam_state, host_step, lamb_state,
                                          optimizer, run_devadam, run_lamb)  # noqa: F401


def negated_view(t):
    """A view showing t's values over memory that holds -t."""
    view = torch._neg_view(-t)
    assert view.is_neg() and torch.equal(view, t)
    return view


def assert_refused(call, tensors, name):
    """call raises the refusal naming `name` and changes no tensor's values."""
    before = [t.resolve_neg().clone() for t in tensors]
    message = f"{name} must not be a negated or conjugated view (resolve_neg(), resolve_conj())"
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call()
    for old, t in zip(before, tensors):
        assert torch.equal(old, t.resolve_neg())


def host_copy_state(kind, n):
    state = adam_state(n) if kind == "adam" else adagrad_state(n)
    return state + [torch.zeros(n, dtype=torch.float16)]


@pytest.mark.parametrize("kind,index", [(kind, index) for kind in HOST_NAMES
                                        for index in range(len(HOST_NAMES[kind]))])
def test_host_steps_refuse_negated_views(optimizer, kind, index):
    tensors = host_copy_state(kind, N)
    tensors[index] = negated_view(tensors[index])
    optimizer_id = optimizer(kind)
    assert_refused(lambda: host_step(kind, optimizer_id, tensors), tensors,
                   HOST_NAMES[kind][index])


# (list, index) of devadam's gradient, parameter, first and second moment
# lists, in the first and in a later group.
DEVADAM_TENSORS = [(0, 0), (1, 0), (2, 1), (3, 1)]


@pytest.mark.parametrize("position", DEVADAM_TENSORS, ids=str)
def test_devadam_refuses_negated_views(position):
    lists = adam_lists([N, N])
    lists[position[0]][position[1]] = negated_view(lists[position[0]][position[1]])
    tensors = [t for lst in lists for t in lst]
    assert_refused(lambda: run_devadam(lists), tensors,
                   f"tensor {position[1]} of list {position[0]}")


@pytest.mark.parametrize("index", [0, 2, 3, 4], ids=[LAMB_NAMES[i] for i in (0, 2, 3, 4)])
def test_lamb_refuses_negated_views(index):
    tensors = lamb_state(N)
    tensors[index] = negated_view(tensors[index])
    assert_refused(lambda: run_lamb(*tensors), tensors, LAMB_NAMES[index])
