"""hostadagrad: Adagrad steps on host tensors, against PyTorch and exact fp32 references."""
import itertools
import re

import numpy as np
import pytest
import torch

import hostadagrad
from host_optimizer_reference import adagrad_step, fma, vector_span
from host_optimizer_fixtures import (MISALIGNED_COPY, check_copy_to_an_odd_half, fresh_optimizers,
                                     guarded)
from module_surface import assert_functions

_ids = itertools.count(2000)


def adagrad_config(lr=1e-2, eps=1e-10, weight_decay=0.0):
    return (lr, eps, weight_decay, False)


@pytest.fixture
def make_adagrad():
    with fresh_optimizers(hostadagrad.create_adagrad, hostadagrad.destroy_adagrad, _ids,
                          adagrad_config) as make:
        yield make


def random_state(n, seed=0, dtype=torch.float32):
    gen = torch.Generator().manual_seed(seed)
    params = torch.randn(n, generator=gen).to(dtype)
    grads = torch.randn(n, generator=gen).to(dtype)
    exp_avg_sq = torch.rand(n, generator=gen)
    return params, grads, exp_avg_sq


# ---- against PyTorch and the definition --------------------------------------------------------

@pytest.mark.parametrize("n", [1, 7, 13, 64, 100, 1000])
def test_matches_torch_adagrad(make_adagrad, n):
    lr, eps = 0.05, 1e-10
    optimizer_id = make_adagrad(lr, eps)
    params, grads, _ = random_state(n)
    exp_avg_sq = torch.zeros(n)
    theirs = torch.nn.Parameter(params.clone())
    reference = torch.optim.Adagrad([theirs], lr=lr, eps=eps)
    for step in range(1, 6):
        g = grads * (1.0 + 0.3 * step)
        theirs.grad = g.clone()
        reference.step()
        hostadagrad.adagrad_update(optimizer_id, step, lr, eps, 0.0, params, g.clone(), exp_avg_sq)
    torch.testing.assert_close(params, theirs.detach(), rtol=1e-5, atol=1e-6)
    torch.testing.assert_close(exp_avg_sq, reference.state[theirs]["sum"], rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize("n", [0, 7, 13, 70, 100])
@pytest.mark.parametrize("weight_decay", [0.0, 0.3, -0.3])
def test_formulas_exactly(make_adagrad, n, weight_decay):
    """Vector groups keep their gradients; float-mode tail elements receive the applied update."""
    lr, eps = 0.05, 1e-6
    optimizer_id = make_adagrad()
    tensors = random_state(n, seed=n)
    p, g, v = (x.numpy().copy() for x in tensors)
    want_p, want_v, update = adagrad_step(lr, eps, weight_decay, p, g, v)
    hostadagrad.adagrad_update(optimizer_id, 1, lr, eps, weight_decay, *tensors)
    k = vector_span(n)
    np.testing.assert_array_equal(tensors[0].numpy(), want_p)
    np.testing.assert_array_equal(tensors[2].numpy(), want_v)
    np.testing.assert_array_equal(tensors[1].numpy()[:k], g[:k])
    np.testing.assert_array_equal(tensors[1].numpy()[k:], update[k:])


def test_decay_enters_the_accumulator_only(make_adagrad):
    optimizer_id = make_adagrad()
    tensors = [torch.full((9,), value) for value in (2.0, 1.0, 0.0)]
    hostadagrad.adagrad_update(optimizer_id, 1, 0.25, 0.0, 0.5, *tensors)
    params, _, exp_avg_sq = tensors
    assert torch.all(exp_avg_sq == 4.0)
    assert torch.all(params == 1.875)


# Without a positive decay the parameters take no part in the accumulator:
# an infinite or NaN parameter (in a vector group and in the tail) leaves
# v + g * g there, where a decay of p * 0 would have made it NaN.
@pytest.mark.parametrize("weight_decay", [0.0, -0.0, -0.3])
def test_accumulator_ignores_parameters_without_positive_decay(make_adagrad, weight_decay):
    optimizer_id = make_adagrad()
    params, grads, exp_avg_sq = random_state(13, seed=4)
    for k in (1, 6, 9, 12):
        params[k] = (float("inf"), float("-inf"), float("nan"), float("inf"))[k % 4]
    p, g, v = (x.numpy().copy() for x in (params, grads, exp_avg_sq))
    hostadagrad.adagrad_update(optimizer_id, 1, 0.05, 1e-6, weight_decay, params, grads, exp_avg_sq)
    np.testing.assert_array_equal(exp_avg_sq.numpy(), fma(g, g, v))
    assert np.isfinite(exp_avg_sq.numpy()).all()
    finite = np.isfinite(p)
    want_p = adagrad_step(0.05, 1e-6, 0.0, np.where(finite, p, np.float32(0)), g, v)[0]
    np.testing.assert_array_equal(params.numpy(), np.where(finite, want_p, p))


def test_repeated_steps_accumulate(make_adagrad):
    optimizer_id = make_adagrad()
    lr, n = 0.1, 24
    params, grads, exp_avg_sq = torch.zeros(n), torch.full((n,), 0.5), torch.zeros(n)
    for step in range(1, 10):
        before = params.clone()
        hostadagrad.adagrad_update(optimizer_id, step, lr, 0.0, 0.0, params, grads.clone(), exp_avg_sq)
        torch.testing.assert_close(exp_avg_sq, torch.full((n,), 0.25 * step))
        torch.testing.assert_close(before - params, torch.full((n,), lr / step ** 0.5))


# ---- half mode and device copy ----------------------------------------------------------------

@pytest.mark.parametrize("n", [0, 7, 13, 64, 100])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_copy_step(make_adagrad, n, dtype):
    lr, eps, wd = 0.05, 1e-6, 0.1
    optimizer_id = make_adagrad()
    params, grads, exp_avg_sq = random_state(n, seed=n, dtype=dtype)
    p, g, v = (x.float().numpy() for x in (params, grads, exp_avg_sq))
    want_p, want_v, update = adagrad_step(lr, eps, wd, p, g, v)
    store, gpu = guarded(torch.empty(n, dtype=torch.float16), fill=3.0)

    hostadagrad.adagrad_update_copy(optimizer_id, 1, lr, eps, wd, params, grads, exp_avg_sq, gpu)
    if dtype == torch.float16:
        want_p = want_p.astype(np.float16).astype(np.float32)
        update = g  # half mode leaves the gradients alone
    k = vector_span(n)
    np.testing.assert_array_equal(params.float().numpy(), want_p)
    np.testing.assert_array_equal(exp_avg_sq.numpy(), want_v)
    np.testing.assert_array_equal(grads.float().numpy(), np.concatenate([g[:k], update[k:]]))
    np.testing.assert_array_equal(gpu.numpy(), params.numpy().astype(np.float16))
    assert torch.all(store[n:] == 3.0)


def test_plain_update_refuses_half_params(make_adagrad):
    optimizer_id = make_adagrad()
    params, grads, exp_avg_sq = random_state(8, dtype=torch.float16)
    before = [params.clone(), grads.clone()]
    with pytest.raises(TypeError, match="^params must hold Float values, got Half$"):
        hostadagrad.adagrad_update(optimizer_id, 1, 0.1, 1e-8, 0.0, params, grads, exp_avg_sq.float())
    assert torch.equal(params, before[0]) and torch.equal(grads, before[1])


BAD_CALLS = {
    # name: (tensor index to replace, replacement, exception, message)
    "strided params": (0, torch.zeros(32)[::2], ValueError, "params must be contiguous"),
    "strided exp_avg_sq": (2, torch.zeros(32)[::2], ValueError, "exp_avg_sq must be contiguous"),
    "short grads": (1, torch.zeros(15), ValueError, "grads holds 15 elements, 16 are needed"),
    "short exp_avg_sq": (2, torch.zeros(3), ValueError, "exp_avg_sq holds 3 elements, 16 are needed"),
    "fp16 exp_avg_sq": (2, torch.zeros(16, dtype=torch.float16), TypeError,
                        "exp_avg_sq must hold Float values, got Half"),
    "grads of other type": (1, torch.zeros(16, dtype=torch.float16), TypeError,
                            "grads must hold Float values, got Half"),
    "double params": (0, torch.zeros(16, dtype=torch.float64), TypeError,
                      "params must hold Float or Half values, got Double"),
    "meta exp_avg_sq": (2, torch.zeros(16, device="meta"), ValueError,
                        "exp_avg_sq must be a host (CPU) tensor"),
    "short gpu_params": (3, torch.zeros(15, dtype=torch.float16), ValueError,
                         "gpu_params holds 15 elements, 16 are needed"),
    "fp32 gpu_params": (3, torch.zeros(16), TypeError, "gpu_params must hold Half values, got Float"),
    "meta gpu_params": (3, torch.zeros(16, dtype=torch.float16, device="meta"), ValueError,
                        "gpu_params must be a CUDA tensor"),
}


@pytest.mark.parametrize("name", BAD_CALLS)
def test_contract_violations_are_refused_before_writing(make_adagrad, name):
    index, replacement, error, message = BAD_CALLS[name]
    optimizer_id = make_adagrad()
    tensors = list(random_state(16)) + [torch.zeros(16, dtype=torch.float16)]
    tensors[index] = replacement
    dense = [t for t in tensors if t.device.type == "cpu"]
    before = [t.clone() for t in dense]
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        hostadagrad.adagrad_update_copy(optimizer_id, 1, 0.1, 1e-8, 0.0, *tensors)
    for old, new in zip(before, dense):
        assert torch.equal(old, new)


@pytest.mark.parametrize("dtype", MISALIGNED_COPY)
def test_gpu_params_at_an_odd_half(make_adagrad, dtype):
    optimizer_id = make_adagrad()
    check_copy_to_an_odd_half(lambda *t: hostadagrad.adagrad_update_copy(optimizer_id, 1, 0.1, 1e-8, 0.0, *t), random_state(16, dtype=dtype))


# ---- module surface ---------------------------------------------------------------------------

def test_unknown_and_destroyed_ids(make_adagrad):
    tensors = random_state(8)
    assert hostadagrad.destroy_adagrad(987654) == 0
    with pytest.raises(KeyError, match="no Adagrad optimizer is registered under id 987654"):
        hostadagrad.adagrad_update(987654, 1, 0.1, 1e-8, 0.0, *tensors)
    optimizer_id = make_adagrad()
    assert hostadagrad.adagrad_update(optimizer_id, 1, 0.1, 1e-8, 0.0, *tensors) == 0
    hostadagrad.destroy_adagrad(optimizer_id)
    with pytest.raises(KeyError):
        hostadagrad.adagrad_update_copy(optimizer_id, 1, 0.1, 1e-8, 0.0, *tensors,
                                        torch.empty(8, dtype=torch.half))


def test_creation_lines(capfd):
    assert hostadagrad.create_adagrad(5, 0.01, 1e-10, 0.25, True) == 0
    assert hostadagrad.create_adagrad(5, 0.02, 1e-10, 0.0, False) == 0  # replaces, silently
    hostadagrad.destroy_adagrad(5)
    assert capfd.readouterr().out == (
        "Adagrad Optimizer #5 is created with AVX2 arithmetic capability.\n"
        "Config: alpha=0.010000, weight_decay=0.250000\n")


T = "at::Tensor"
STEP = ["int", "int"] + ["float"] * 3
FUNCTIONS = [
    ("adagrad_update", STEP + [T] * 3, "int", "Torvex CPU Adagrad update (C++)"),
    ("adagrad_update_copy", STEP + [T] * 4, "int", "Torvex CPU Adagrad update and param copy (C++)"),
    ("create_adagrad", ["int"] + ["float"] * 3 + ["bool"], "int", "Torvex CPU Adagrad (C++)"),
    ("destroy_adagrad", ["int"], "int", "Torvex CPU Adagrad destroy (C++)"),
]


def test_functions_in_order_with_their_signatures_and_docstrings():
    assert_functions(hostadagrad, FUNCTIONS)
