"""devlamb: one fused LAMB step, against a float64 reference of its three
phases (moments and norms, trust-ratio coefficient, scaled update)."""
import math

import numpy as np
import pytest
import torch

import devlamb
from hip_pending_error import HipRuntime
from module_surface import assert_functions
from tolerances import TOLERANCES

# (rtol, atol) of a stored result against the float64 reference.
TOLERANCE = TOLERANCES["devlamb"]


def f32(x):
    return float(np.float32(x))


def lamb_reference(p, m, v, g, lr, beta1, beta2, max_coeff, min_coeff, eps, grad_scale, step,
                   mode, bias_correction, decay):
    """Returns (p, m, v, coefficient) after one step, in float64."""
    p, m, v, g = (t.double() for t in (p, m, v, g))
    beta1, beta2, eps, decay, lr = map(f32, (beta1, beta2, eps, decay, lr))
    sg = g / f32(grad_scale)
    m = beta1 * m + f32(1 - beta1) * sg
    v = beta2 * v + f32(1 - beta2) * sg * sg
    denominator = (v + eps).sqrt() if mode == 0 else v.sqrt() + eps
    update = m / denominator + decay * p
    w, u = p.norm().item(), update.norm().item()
    coeff = 1.0 if w == 0 or u == 0 else max(min(w / u, f32(max_coeff)), f32(min_coeff))
    step_size = lr
    if bias_correction == 1:
        step_size = math.sqrt(f32(1 - beta2**step)) * lr / f32(1 - beta1**step)
    return p - step_size * coeff * update, m, v, coeff


ARGS = dict(lr=1e-2, beta1=0.9, beta2=0.999, max_coeff=10.0, min_coeff=0.01, eps=1e-6,
            grad_scale=1.0, step=2, mode=0, bias_correction=1, decay=0.0)


def lamb(p, p_copy, m, v, g, **overrides):
    a = dict(ARGS, **overrides)
    return devlamb.lamb(p, p_copy, m, v, g, a["lr"], a["beta1"], a["beta2"], a["max_coeff"],
                        a["min_coeff"], a["eps"], a["grad_scale"], a["step"], a["mode"],
                        a["bias_correction"], a["decay"])


def random_state(n, dtype=torch.float32, grad_dtype=None, seed=0, grad_scale=1.0):
    gen = torch.Generator().manual_seed(seed)
    p = torch.randn(n, generator=gen).to(dtype)
    m = (torch.randn(n, generator=gen) * 0.1).to(dtype)
    v = (torch.rand(n, generator=gen) * 0.01).to(dtype)
    g = (torch.randn(n, generator=gen) * grad_scale).to(grad_dtype or dtype)
    return p, m, v, g


def expect_step(p, m, v, g, coeff, before, **overrides):
    settings = dict(ARGS, **overrides)
    ref_p, ref_m, ref_v, ref_coeff = lamb_reference(*before, **settings)
    rtol, atol = TOLERANCE[p.dtype]
    assert coeff.shape == (1,) and coeff.dtype == p.dtype
    assert coeff.item() == pytest.approx(ref_coeff, rel=1e-5)
    for got, want in zip((p, m, v), (ref_p, ref_m, ref_v)):
        torch.testing.assert_close(got.double(), want, rtol=rtol, atol=atol)
    assert torch.equal(g, before[3]), "the gradient is never written"


SETTINGS = {
    "inner-eps": dict(),
    "outer-eps-decay": dict(mode=3, decay=0.01),
    "no-bias-correction-scaled": dict(bias_correction=0, grad_scale=1024.0),
    "bias-correction-2": dict(bias_correction=2, mode=1, step=7, decay=0.1, grad_scale=8.0),
}
# Every setting on two blocks; the sizes where the grid reaches its 512 blocks
# (three elements per thread, then more) on some of them.
STEP_CASES = [(1000, name) for name in SETTINGS] + [
    (1, "outer-eps-decay"), (5000, "bias-correction-2"),
    (512 * 512 * 3, "inner-eps"), (512 * 512 * 3 + 1001, "outer-eps-decay")]


class TestStep:
    @pytest.mark.parametrize("n, name", STEP_CASES)
    def test_float_matches_reference(self, n, name):
        settings = SETTINGS[name]
        p, m, v, g = random_state(n, grad_scale=settings.get("grad_scale", 1.0))
        before = [t.clone() for t in (p, m, v, g)]
        coeff = lamb(p, torch.empty(0), m, v, g, **settings)
        expect_step(p, m, v, g, coeff, before, **settings)

    @pytest.mark.parametrize("name", ["inner-eps", "outer-eps-decay"])
    def test_double_matches_reference(self, name):
        settings = SETTINGS[name]
        p, m, v, g = random_state(5000, dtype=torch.float64)
        before = [t.clone() for t in (p, m, v, g)]
        coeff = lamb(p, torch.empty(0), m, v, g, **settings)
        expect_step(p, m, v, g, coeff, before, **settings)

    def test_double_parameters_pass_through_single_precision(self):
        p = torch.full((10,), 1 + 2**-40, dtype=torch.float64)
        zeros = [torch.zeros(10, dtype=torch.float64) for _ in range(3)]
        lamb(p, torch.empty(0), *zeros, eps=1e-6, decay=0.0)
        assert torch.equal(p, torch.ones(10, dtype=torch.float64))

    @pytest.mark.parametrize("mode, denominator", [(0, 1e-3), (1, 1e-6)])
    def test_epsilon_inside_or_outside_the_root(self, mode, denominator):
        # Zero gradient and second moment: the update is beta1 x m / denominator everywhere.
        n = 64
        p, m, v, g = torch.ones(n), torch.ones(n), torch.zeros(n), torch.zeros(n)
        coeff = lamb(p, torch.empty(0), m, v, g, mode=mode, bias_correction=0, min_coeff=0.0,
                     max_coeff=1e9, lr=1e-3, eps=1e-6)
        update = f32(0.9) / denominator
        assert coeff.item() == pytest.approx(1 / update, rel=1e-5)
        torch.testing.assert_close(p, torch.full((n,), 1 - f32(1e-3) * coeff.item() * update),
                                   rtol=1e-6, atol=1e-6)


def uniform_update_state(n, scale):
    """p = scale everywhere; gradient 1 with zero moments, so every update is the same."""
    return torch.full((n,), scale), torch.zeros(n), torch.zeros(n), torch.ones(n)


class TestCoefficient:
    # With beta1 0.9, beta2 0.999 and eps 1e-6 the first update is 0.1 / sqrt(0.001 + 1e-6).
    UPDATE = 0.1 / math.sqrt(0.001 + 1e-6)

    @pytest.mark.parametrize("name, p_scale, expected", [
        ("ratio 50 is limited to max_coeff", 50 * UPDATE, 10.0),
        ("ratio 0.001 is raised to min_coeff", 0.001 * UPDATE, 0.01),
        ("ratio 2 is kept", 2 * UPDATE, 2.0),
        ("zero parameters give 1", 0.0, 1.0),
    ])
    def test_trust_ratio(self, name, p_scale, expected):
        p, m, v, g = uniform_update_state(1000, p_scale)
        before = [t.clone() for t in (p, m, v, g)]
        coeff = lamb(p, torch.empty(0), m, v, g)
        assert coeff.item() == pytest.approx(expected, rel=1e-5), name
        expect_step(p, m, v, g, coeff, before)

    # Infinite parameters with decay make both norms infinite, a NaN parameter
    # makes the parameter norm NaN: either way the ratio is NaN.
    @pytest.mark.parametrize("name, p, decay", [
        ("infinite norms", torch.full((1000,), math.inf), 0.1),
        ("a NaN parameter", torch.cat([torch.ones(999), torch.tensor([math.nan])]), 0.0),
    ])
    def test_nan_ratio_gives_max_coeff(self, name, p, decay):
        _, m, v, g = uniform_update_state(1000, 1.0)
        assert lamb(p.clone(), torch.empty(0), m, v, g, decay=decay).item() == 10.0, name

    def test_zero_update_gives_1(self):
        p, m, v, g = torch.randn(1000), torch.zeros(1000), torch.zeros(1000), torch.zeros(1000)
        assert lamb(p, torch.empty(0), m, v, g, decay=0.0).item() == 1.0

    def test_empty_parameters_give_1(self):
        empty = [torch.empty(0) for _ in range(5)]
        assert lamb(*empty).tolist() == [1.0]


class TestMixedTypes:
    def test_half_gradients_write_the_half_copy(self):
        p, m, v, g = random_state(3000, grad_dtype=torch.float16, grad_scale=64.0)
        before = [t.clone() for t in (p, m, v, g)]
        p_copy = torch.full((3000,), 7.0, dtype=torch.float16)
        coeff = lamb(p, p_copy, m, v, g, grad_scale=64.0)
        expect_step(p, m, v, g, coeff, before, grad_scale=64.0)
        assert torch.equal(p_copy, p.half())

    def test_half_gradients_with_empty_copy(self):
        p, m, v, g = random_state(3000, grad_dtype=torch.float16)
        before = [t.clone() for t in (p, m, v, g)]
        coeff = lamb(p, torch.empty(0, dtype=torch.float16), m, v, g)
        expect_step(p, m, v, g, coeff, before)

    @pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
    def test_float_gradients_leave_the_copy_alone(self, dtype):
        p, m, v, g = random_state(100, dtype=dtype)
        p_copy = torch.full((100,), 7.0, dtype=torch.float16)
        lamb(p, p_copy, m, v, g)
        assert torch.equal(p_copy, torch.full((100,), 7.0, dtype=torch.float16))


def state(n=8, dtype=torch.float32):
    return dict(p=torch.ones(n, dtype=dtype), p_copy=torch.empty(0), m=torch.ones(n, dtype=dtype),
                v=torch.ones(n, dtype=dtype), g=torch.ones(n, dtype=dtype))


def assertion(line, condition, message, unit="csrc/lamb/fused_lamb_cuda"):
    return f'{condition} INTERNAL ASSERT FAILED at "{unit}":{line}, please report a bug to PyTorch. {message}'


def replaced(**tensors):
    return lambda: dict(state(), **tensors)


REFUSALS = [
    ("p not on a GPU", replaced(p=torch.ones(8, device="meta")),
     assertion(49, "p.type().is_cuda()", "p must be a CUDA tensor")),
    ("p not contiguous", replaced(p=torch.ones(16)[::2]),
     assertion(49, "p.is_contiguous()", "p must be contiguous")),
    ("p_copy not on a GPU", replaced(p_copy=torch.ones(8, device="meta")),
     assertion(50, "p_copy.type().is_cuda()", "p_copy must be a CUDA tensor")),
    ("p_copy not contiguous", replaced(p_copy=torch.ones(16)[::2]),
     assertion(50, "p_copy.is_contiguous()", "p_copy must be contiguous")),
    ("m not on a GPU", replaced(m=torch.ones(8, device="meta")),
     assertion(51, "m.type().is_cuda()", "m must be a CUDA tensor")),
    ("m not contiguous", replaced(m=torch.ones(16)[::2]),
     assertion(51, "m.is_contiguous()", "m must be contiguous")),
    ("v not on a GPU", replaced(v=torch.ones(8, device="meta")),
     assertion(52, "v.type().is_cuda()", "v must be a CUDA tensor")),
    ("v not contiguous", replaced(v=torch.ones(4, 4).t()),
     assertion(52, "v.is_contiguous()", "v must be contiguous")),
    ("g not on a GPU", replaced(g=torch.ones(8, device="meta")),
     assertion(53, "g.type().is_cuda()", "g must be a CUDA tensor")),
    ("g not contiguous", replaced(g=torch.ones(16)[::2]),
     assertion(53, "g.is_contiguous()", "g must be contiguous")),
    ("m too short", replaced(m=torch.ones(7)),
     assertion(55, "m.numel() == num_elem", "number of elements in m and p tensors should be equal")),
    ("v too long", replaced(v=torch.ones(9)),
     assertion(56, "v.numel() == num_elem", "number of elements in v and p tensors should be equal")),
    ("g too short", replaced(g=torch.ones(1)),
     assertion(57, "g.numel() == num_elem", "number of elements in g and p tensors should be equal")),
    ("p_copy of another size", replaced(p_copy=torch.ones(3, dtype=torch.float16)),
     assertion(60, "p_copy.numel() == num_elem || p_copy.numel() == 0",
               "number of elements in p_copy and p tensors should be equal, or p_copy should be empty")),
    ("half gradients with double parameters",
     lambda: dict(state(dtype=torch.float64), g=torch.ones(8, dtype=torch.float16)),
     assertion(373, "p.type().scalarType() == at::ScalarType::Float",
               "expected parameter to be of float type", unit="csrc/lamb/fused_lamb_hip_kernel")),
    ("integer gradients", replaced(g=torch.ones(8, dtype=torch.int32)),
     "\"lamb_cuda_kernel\" not implemented for 'Int'"),
    ("moments of another type", replaced(m=torch.ones(8, dtype=torch.float64)),
     None),  # PyTorch's own typed-access message
    ("half copy of another type", lambda: dict(state(), g=torch.ones(8, dtype=torch.float16),
                                               p_copy=torch.ones(8)), None),
]


@pytest.mark.parametrize("name, make_state, message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_leave_every_tensor_untouched(name, make_state, message):
    tensors = make_state()
    before = {k: t.clone() for k, t in tensors.items()}
    with pytest.raises(RuntimeError) as raised:
        lamb(**tensors)
    if message is None:
        assert "expected scalar type" in str(raised.value)
    else:
        assert str(raised.value) == message
    for k, t in tensors.items():
        assert t.device.type == "meta" or torch.equal(t, before[k]), k


# With bias correction, 1 - beta^step is 0 at step 0 and negative below it,
# which would turn every parameter non-finite; without it the step is unused.
@pytest.mark.parametrize("step", [0, -1, -1000])
def test_steps_below_1_with_bias_correction_are_refused(step):
    p, m, v, g = random_state(1000)
    before = [t.clone() for t in (p, m, v, g)]
    with pytest.raises(ValueError, match=f"^step must be at least 1 with bias correction, got {step}$"):
        lamb(p, torch.empty(0), m, v, g, step=step, bias_correction=1)
    assert all(torch.equal(t, b) for t, b in zip((p, m, v, g), before))


@pytest.mark.parametrize("step", [0, -1])
@pytest.mark.parametrize("bias_correction", [0, 2])
def test_any_step_without_bias_correction(step, bias_correction):
    p, m, v, g = random_state(1000)
    before = [t.clone() for t in (p, m, v, g)]
    coeff = lamb(p, torch.empty(0), m, v, g, step=step, bias_correction=bias_correction)
    expect_step(p, m, v, g, coeff, before, step=step, bias_correction=bias_correction)


def test_empty_copy_is_not_examined_for_its_device():
    tensors = dict(state(), p_copy=torch.empty(0, device="meta"))
    assert lamb(**tensors).shape == (1,)


def test_pending_launch_error_raises_hip_error():
    runtime = HipRuntime(devlamb)
    text = runtime.leave_pending_error()
    with pytest.raises(RuntimeError, match="^HIP error: " + text):
        lamb(**state())
    assert runtime.pending_error() == 0


def test_module_definition():
    assert_functions(devlamb, [
        ("lamb", ["at::Tensor"] * 5 + ["float"] * 7 + ["int"] * 3 + ["float"], "at::Tensor",
         "Adam optimized CUDA implementation with LAMB.")])
