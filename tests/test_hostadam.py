"""hostadam: Adam and AdamW steps on host tensors, against PyTorch and exact fp32 references."""
import itertools
import re

import numpy as np
import pytest
import torch

import hostadam
from host_optimizer_reference import AdamReference, adam_step, fma, vector_span
from host_optimizer_fixtures import (MISALIGNED_COPY, check_copy_to_an_odd_half, fresh_optimizers,
                                     guarded)
from module_surface import assert_functions

_ids = itertools.count(1000)


def adam_config(lr=1e-3, betas=(0.9, 0.999), eps=1e-8, weight_decay=0.0, adamw=False):
    return (lr, betas[0], betas[1], eps, weight_decay, adamw, False)


@pytest.fixture
def make_adam():
    with fresh_optimizers(hostadam.create_adam, hostadam.destroy_adam, _ids, adam_config) as make:
        yield make


def random_state(n, seed=0, dtype=torch.float32):
    gen = torch.Generator().manual_seed(seed)
    params = torch.randn(n, generator=gen).to(dtype)
    grads = torch.randn(n, generator=gen).to(dtype)
    exp_avg = torch.randn(n, generator=gen) * 0.1
    exp_avg_sq = torch.rand(n, generator=gen) * 0.01
    return params, grads, exp_avg, exp_avg_sq


def step_args(step, lr=1e-3, betas=(0.9, 0.999), eps=1e-8, weight_decay=0.0, bias_correction=True):
    return (step, lr, betas[0], betas[1], eps, weight_decay, bias_correction)


# ---- against PyTorch's optimizers ----------------------------------------------------------

@pytest.mark.parametrize("n", [1, 7, 64, 100, 1000])
@pytest.mark.parametrize("adamw, weight_decay", [(False, 0.0), (False, 0.1), (True, 0.01), (True, 0.0)])
def test_matches_torch_adam(make_adam, n, adamw, weight_decay):
    lr, betas, eps = 1e-2, (0.8, 0.99), 1e-6
    optimizer_id = make_adam(lr, betas, eps, weight_decay, adamw)
    params, grads, _, _ = random_state(n)
    exp_avg, exp_avg_sq = torch.zeros(n), torch.zeros(n)

    theirs = torch.nn.Parameter(params.clone())
    torch_class = torch.optim.AdamW if adamw else torch.optim.Adam
    reference = torch_class([theirs], lr=lr, betas=betas, eps=eps, weight_decay=weight_decay)
    for step in range(1, 6):
        g = grads * (1.0 + 0.3 * step)
        theirs.grad = g.clone()
        reference.step()
        hostadam.adam_update(optimizer_id, *step_args(step, lr, betas, eps, weight_decay),
                             params, g.clone(), exp_avg, exp_avg_sq)
    state = reference.state[theirs]
    torch.testing.assert_close(params, theirs.detach(), rtol=1e-5, atol=1e-6)
    torch.testing.assert_close(exp_avg, state["exp_avg"], rtol=1e-5, atol=1e-7)
    torch.testing.assert_close(exp_avg_sq, state["exp_avg_sq"], rtol=1e-5, atol=1e-8)


# ---- exact vector and tail formulas ---------------------------------------------------------

def differing_elements(c, count, seed):
    """Inputs on which the vector and the tail formulas disagree in the last bit."""
    rng = np.random.default_rng(seed)
    pool = [rng.standard_normal(4096).astype(np.float32) for _ in range(2)]
    pool += [(rng.standard_normal(4096) * 0.1).astype(np.float32),
             (rng.random(4096) * 0.01).astype(np.float32)]
    vector = AdamReference.vector(c, *pool)
    tail = AdamReference.tail(c, *pool)
    differ = np.flatnonzero(np.any([a != b for a, b in zip(vector, tail)], axis=0))
    assert len(differ) >= count
    return [x[differ[:count]] for x in pool]


@pytest.mark.parametrize("adamw, weight_decay, bias_correction",
                         [(False, 0.0, True), (False, 0.05, True), (True, 0.01, True),
                          (True, 0.01, False), (False, -0.5, True)])
def test_vector_and_tail_formulas_exactly(make_adam, adamw, weight_decay, bias_correction):
    n, lr, betas, eps = 70, 1e-3, (0.9, 0.999), 1e-8
    ref = AdamReference(*betas)
    ref_probe = AdamReference(*betas)
    ref_probe.increment_step(1, *betas)
    c = ref_probe.constants(lr, eps, weight_decay, bias_correction, adamw)
    # Every element is one on which the two formulas differ, so each must
    # follow the formula of the stage that covers it.
    p, g, m, v = differing_elements(c, n, seed=1)
    expected = adam_step(ref, 1, lr, *betas, eps, weight_decay, bias_correction, adamw, p, g, m, v)

    # Created with other constants: the step's lr, eps and weight decay rule.
    optimizer_id = make_adam(0.5, (0.5, 0.5), 0.25, 0.75 - weight_decay, adamw)
    tensors = [torch.from_numpy(x.copy()) for x in (p, g, m, v)]
    hostadam.adam_update(optimizer_id, *step_args(1, lr, betas, eps, weight_decay, bias_correction),
                         *tensors)
    for got, want in zip((tensors[0], tensors[2], tensors[3]), expected):
        np.testing.assert_array_equal(got.numpy(), want)
    np.testing.assert_array_equal(tensors[1].numpy(), g)


def test_adamw_scales_parameter_before_update(make_adam):
    """With zero gradient and moments the step is the decay alone: fma(p, -lr * wd, p)."""
    optimizer_id = make_adam(1e-3, weight_decay=0.01, adamw=True)
    p = torch.linspace(-3, 3, 77)
    before = p.numpy().copy()
    zeros = [torch.zeros(77) for _ in range(3)]
    hostadam.adam_update(optimizer_id, *step_args(1, 1e-3, weight_decay=0.01), p, *zeros)
    np.testing.assert_array_equal(p.numpy(), fma(before, np.float32(-1e-3) * np.float32(0.01), before))


# ---- step powers ------------------------------------------------------------------------------

def run_sequence(optimizer_id, calls, n=16, seed=3):
    """Runs calls of (step, betas) on fresh zero parameters; returns each step's parameters."""
    p = torch.zeros(n)
    _, g, m, v = random_state(n, seed)
    results = []
    for step, betas in calls:
        hostadam.adam_update(optimizer_id, *step_args(step, lr=1.0, betas=betas), p, g.clone(), m, v)
        results.append(p.numpy().copy())
        p.zero_()
    return results


def reference_sequence(ref, calls, n=16, seed=3):
    _, g, m, v = (x.numpy().copy() for x in random_state(n, seed))
    results = []
    for step, betas in calls:
        p = np.zeros(n, np.float32)
        p, m, v = adam_step(ref, step, 1.0, *betas, 1e-8, 0.0, True, False, p, g, m, v)
        results.append(p)
    return results


class AlwaysPow(AdamReference):
    def increment_step(self, step, beta1, beta2):
        self.step = step - 2  # never consecutive
        super().increment_step(step, beta1, beta2)


BETAS = (0.83, 0.971)
STEP_SEQUENCES = {
    "consecutive": [(1, BETAS), (2, BETAS), (3, BETAS), (4, BETAS), (5, BETAS), (6, BETAS)],
    "jump": [(1, BETAS), (2, BETAS), (3, BETAS), (5, BETAS), (6, BETAS), (7, BETAS)],
    "restart": [(4, BETAS), (5, BETAS), (1, BETAS), (2, BETAS), (3, BETAS)],
    "betas changed": [(1, BETAS), (2, BETAS), (3, (0.7, 0.95)), (4, (0.7, 0.95)), (5, BETAS)],
}


@pytest.mark.parametrize("name", STEP_SEQUENCES)
def test_step_powers(make_adam, name):
    calls = STEP_SEQUENCES[name]
    got = run_sequence(make_adam(betas=BETAS), calls)
    want = reference_sequence(AdamReference(*BETAS), calls)
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("corrections", [(True, False, True), (False, True, False)])
def test_bias_correction_is_chosen_by_each_step(make_adam, corrections):
    """Each step applies or skips the bias corrections as it says, whatever earlier steps did."""
    lr, eps, n = 1e-2, 1e-8, 13
    optimizer_id = make_adam(lr, BETAS)
    ref = AdamReference(*BETAS)
    tensors = random_state(n, seed=4)
    p, g, m, v = (x.numpy().copy() for x in tensors)
    for step, bias_correction in enumerate(corrections, start=1):
        hostadam.adam_update(optimizer_id, *step_args(step, lr, BETAS, eps, 0.0, bias_correction),
                             *tensors)
        p, m, v = adam_step(ref, step, lr, *BETAS, eps, 0.0, bias_correction, False, p, g, m, v)
        for got, want in zip((tensors[0], tensors[2], tensors[3]), (p, m, v)):
            np.testing.assert_array_equal(got.numpy(), want)


def test_powers_by_multiplication_are_visible():
    """The step-power tests can tell multiplied powers from recomputed ones."""
    calls = STEP_SEQUENCES["consecutive"]
    multiplied = reference_sequence(AdamReference(*BETAS), calls)
    recomputed = reference_sequence(AlwaysPow(*BETAS), calls)
    assert any(np.any(a != b) for a, b in zip(multiplied, recomputed))


def test_replacement_starts_from_fresh_powers(make_adam):
    optimizer_id = make_adam(betas=BETAS)
    run_sequence(optimizer_id, STEP_SEQUENCES["consecutive"][:5])
    hostadam.create_adam(optimizer_id, 1e-3, *BETAS, 1e-8, 0.0, False, False)
    got = run_sequence(optimizer_id, [(6, BETAS)])
    want = reference_sequence(AdamReference(*BETAS), [(6, BETAS)])
    np.testing.assert_array_equal(got[0], want[0])
    kept = AdamReference(*BETAS)  # what the first optimizer would have done
    for step in range(1, 6):
        kept.increment_step(step, *BETAS)
    assert np.any(reference_sequence(kept, [(6, BETAS)])[0] != want[0])


# ---- stage cascade, half mode and untouched memory --------------------------------------------

# Offset 1 puts every array one element past its allocation's alignment: the
# vector stages must not need more than element alignment.
@pytest.mark.parametrize("n", [0, 7, 8, 13, 70, 100, 107, 200])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("offset", [0, 1])
def test_stage_cascade(make_adam, n, dtype, offset):
    lr, betas, eps, wd = 1e-2, (0.9, 0.999), 1e-8, 0.02
    optimizer_id = make_adam(lr, betas, eps, wd, True)
    params, grads, exp_avg, exp_avg_sq = random_state(n, seed=n, dtype=dtype)
    stores = [guarded(x, offset=offset) for x in (params, grads, exp_avg, exp_avg_sq)]
    host = [x.float().numpy() for x in (params, grads, exp_avg, exp_avg_sq)]
    ref = AdamReference(*betas)
    p, m, v = adam_step(ref, 1, lr, *betas, eps, wd, True, True, *host)

    hostadam.adam_update(optimizer_id, *step_args(1, lr, betas, eps, wd), *(s[1] for s in stores))
    assert stores[0][1].dtype == dtype and stores[2][1].dtype == torch.float32
    want_p = p.astype(np.float16).astype(np.float32) if dtype == torch.float16 else p
    np.testing.assert_array_equal(stores[0][1].float().numpy(), want_p)
    np.testing.assert_array_equal(stores[2][1].numpy(), m)
    np.testing.assert_array_equal(stores[3][1].numpy(), v)
    np.testing.assert_array_equal(stores[1][1].float().numpy(), host[1])
    for store, _ in stores:
        assert torch.all(store[:offset] == 7.0) and torch.all(store[offset + n:] == 7.0)


def test_only_first_dimension_is_stepped(make_adam):
    optimizer_id = make_adam()
    params, grads, exp_avg, exp_avg_sq = (x.reshape(4, 8) for x in random_state(32))
    before = params.clone()
    hostadam.adam_update(optimizer_id, *step_args(1), params, grads, exp_avg, exp_avg_sq)
    flat, original = params.reshape(-1), before.reshape(-1)
    assert torch.all(flat[:4] != original[:4])
    assert torch.equal(flat[4:], original[4:])


# ---- device copy ------------------------------------------------------------------------------

@pytest.mark.parametrize("n", [0, 7, 64, 70, 100, 1000])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_device_copy_equals_written_parameters(make_adam, n, dtype):
    optimizer_id = make_adam(1e-2)
    tensors = random_state(n, seed=5, dtype=dtype)
    store, gpu_params = guarded(torch.empty(n, dtype=torch.float16), fill=3.0)
    for step in (1, 2, 3):  # steps continue the buffer alternation of the previous one
        hostadam.adam_update_copy(optimizer_id, *step_args(step, 1e-2), *tensors, gpu_params)
        np.testing.assert_array_equal(gpu_params.numpy(), tensors[0].numpy().astype(np.float16))
    assert torch.all(store[n:] == 3.0)


def test_copy_step_updates_like_plain_step(make_adam):
    plain, copy = make_adam(), make_adam()
    a, b = random_state(100), random_state(100)
    hostadam.adam_update(plain, *step_args(1), *a)
    hostadam.adam_update_copy(copy, *step_args(1), *b, torch.empty(100, dtype=torch.float16))
    for x, y in zip(a, b):
        assert torch.equal(x, y)


# ---- refused calls ----------------------------------------------------------------------------

def test_unknown_id_is_refused():
    tensors = random_state(8)
    with pytest.raises(KeyError, match="no Adam optimizer is registered under id 987654"):
        hostadam.adam_update(987654, *step_args(1), *tensors)
    with pytest.raises(KeyError):
        hostadam.adam_update_copy(987654, *step_args(1), *tensors, torch.empty(8, dtype=torch.half))


def test_destroy(make_adam):
    assert hostadam.destroy_adam(987655) == 0
    optimizer_id = make_adam()
    assert hostadam.destroy_adam(optimizer_id) == 0
    with pytest.raises(KeyError):
        hostadam.adam_update(optimizer_id, *step_args(1), *random_state(8))


BAD_CALLS = {
    # name: (tensor index to replace, replacement, exception, message)
    "strided params": (0, torch.zeros(32)[::2], ValueError, "params must be contiguous"),
    "strided exp_avg_sq": (3, torch.zeros(32)[::2], ValueError, "exp_avg_sq must be contiguous"),
    "short grads": (1, torch.zeros(15), ValueError, "grads holds 15 elements, 16 are needed"),
    "short exp_avg": (2, torch.zeros(3), ValueError, "exp_avg holds 3 elements, 16 are needed"),
    "short exp_avg_sq": (3, torch.zeros(0), ValueError, "exp_avg_sq holds 0 elements, 16 are needed"),
    "grads of other type": (1, torch.zeros(16, dtype=torch.float64), TypeError,
                            "grads must hold Float values, got Double"),
    "fp16 state": (2, torch.zeros(16, dtype=torch.float16), TypeError,
                   "exp_avg must hold Float values, got Half"),
    "double params": (0, torch.zeros(16, dtype=torch.float64), TypeError,
                      "params must hold Float or Half values, got Double"),
    "zero-dimensional params": (0, torch.tensor(1.0), ValueError,
                                "params must have at least one dimension"),
    "params with no elements": (0, torch.zeros(16, 0), ValueError,
                                "params holds 0 elements, 16 are needed"),
    "sparse grads": (1, torch.zeros(16).to_sparse(), ValueError, "grads must be a dense tensor"),
    "meta grads": (1, torch.zeros(16, device="meta"), ValueError,
                   "grads must be a host (CPU) tensor"),
    "short gpu_params": (4, torch.zeros(15, dtype=torch.float16), ValueError,
                         "gpu_params holds 15 elements, 16 are needed"),
    "fp32 gpu_params": (4, torch.zeros(16), TypeError, "gpu_params must hold Half values, got Float"),
    "meta gpu_params": (4, torch.zeros(16, dtype=torch.float16, device="meta"), ValueError,
                        "gpu_params must be a CUDA tensor"),
}


@pytest.mark.parametrize("name", BAD_CALLS)
def test_contract_violations_are_refused_before_writing(make_adam, name):
    index, replacement, error, message = BAD_CALLS[name]
    optimizer_id = make_adam()
    tensors = list(random_state(16)) + [torch.zeros(16, dtype=torch.float16)]
    tensors[index] = replacement
    dense = [t for t in tensors if t.device.type == "cpu" and t.layout == torch.strided]
    before = [t.clone() for t in dense]
    exact = "^" + re.escape(message) + "$"
    with pytest.raises(error, match=exact):
        hostadam.adam_update_copy(optimizer_id, *step_args(1), *tensors)
    if index != 4:
        with pytest.raises(error, match=exact):
            hostadam.adam_update(optimizer_id, *step_args(1), *tensors[:4])
    for old, new in zip(before, dense):
        assert torch.equal(old, new)


@pytest.mark.parametrize("dtype", MISALIGNED_COPY)
def test_gpu_params_at_an_odd_half(make_adam, dtype):
    optimizer_id = make_adam()
    check_copy_to_an_odd_half(lambda *t: hostadam.adam_update_copy(optimizer_id, *step_args(1), *t), random_state(16, dtype=dtype))


# ---- module surface ---------------------------------------------------------------------------

def test_creation_lines(capfd):
    assert hostadam.create_adam(3, 0.001, 0.9, 0.999, 1e-8, 0.0, True, True) == 0
    assert hostadam.create_adam(4, 0.001, 0.9, 0.999, 1e-8, 0.0, False, False) == 0
    hostadam.destroy_adam(3)
    hostadam.destroy_adam(4)
    assert capfd.readouterr().out == (
        "Adam Optimizer #3 is created with AVX2 arithmetic capability.\n"
        "Config: alpha=0.001000, betas=(0.900000, 0.999000), weight_decay=0.000000, adam_w=1\n")


T = "at::Tensor"
STEP = ["int", "int"] + ["float"] * 5 + ["bool"]
FUNCTIONS = [
    ("adam_update", STEP + [T] * 4, "int", "Torvex CPU Adam update (C++)"),
    ("adam_update_copy", STEP + [T] * 5, "int", "Torvex CPU Adam update and param copy (C++)"),
    ("create_adam", ["int"] + ["float"] * 5 + ["bool", "bool"], "int", "Torvex CPU Adam (C++)"),
    ("destroy_adam", ["int"], "int", "Torvex CPU Adam destroy (C++)"),
]


def test_functions_in_order_with_their_signatures_and_docstrings():
    assert_functions(hostadam, FUNCTIONS)


def test_step_returns_zero_and_refuses_negative_step(make_adam):
    optimizer_id = make_adam()
    assert hostadam.adam_update(optimizer_id, *step_args(1), *random_state(8)) == 0
    with pytest.raises(TypeError):
        hostadam.adam_update(optimizer_id, *step_args(-1), *random_state(8))
