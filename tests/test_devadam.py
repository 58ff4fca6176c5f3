"""devadam: one Adam step over lists of GPU tensors, against float64 references
written from the update rule and against torch.optim.Adam / AdamW."""
import numpy as np
import pytest
import torch

import devadam
from hip_pending_error import HipRuntime
from module_surface import assert_functions
from tolerances import TOLERANCES

CHUNK = 2048

TOLERANCE = TOLERANCES["devadam"]


def f32(x):
    return float(np.float32(x))


def adam_reference(g, p, m, v, lr, beta1, beta2, eps, step, mode, bias_correction, weight_decay):
    """One step from the definition, in float64; scalars as the float32 values the kernel gets."""
    g, p, m, v = (t.double() for t in (g, p, m, v))
    lr, beta1, beta2, eps, weight_decay = map(f32, (lr, beta1, beta2, eps, weight_decay))
    bc1 = bc2 = 1.0
    if bias_correction == 1:
        bc1, bc2 = f32(1 - beta1**step), f32(1 - beta2**step)
    if mode == 0:
        g = g + weight_decay * p
    m = beta1 * m + f32(1 - beta1) * g
    v = beta2 * v + f32(1 - beta2) * g * g
    update = (m / bc1) / ((v / bc2).sqrt() + eps)
    if mode != 0:
        update = update + weight_decay * p
    return p - lr * update, m, v


def random_group(n, dtype, gen):
    g = torch.randn(n, generator=gen)
    p = torch.randn(n, generator=gen)
    m = torch.randn(n, generator=gen) * 0.1
    v = torch.rand(n, generator=gen) * 0.01
    return [t.to(dtype) for t in (g, p, m, v)]


def random_lists(sizes, dtype, seed=0):
    gen = torch.Generator().manual_seed(seed)
    groups = [random_group(n, dtype, gen) for n in sizes]
    return [[group[l] for group in groups] for l in range(4)]


def noop():
    return torch.zeros(1, dtype=torch.int32)


def adam(lists, chunk=CHUNK, lr=1e-3, beta1=0.9, beta2=0.999, eps=1e-8, step=3, mode=1,
         bias_correction=1, weight_decay=0.0, flag=None):
    devadam.multi_tensor_adam(chunk, noop() if flag is None else flag, lists, lr, beta1, beta2,
                              eps, step, mode, bias_correction, weight_decay)


def expect_reference(before, after, settings):
    """Each group of `after` is one step from the same group of `before`."""
    dtype = after[0][0].dtype
    rtol, atol = TOLERANCE[dtype]
    for j in range(len(before[0])):
        g, p, m, v = (before[l][j] for l in range(4))
        ref_p, ref_m, ref_v = adam_reference(g, p, m, v, **settings)
        assert torch.equal(after[0][j], g), "gradients are never written"
        for got, want in zip((after[1][j], after[2][j], after[3][j]), (ref_p, ref_m, ref_v)):
            torch.testing.assert_close(got.double(), want, rtol=rtol, atol=atol)


def clone(lists):
    return [[t.clone() for t in list_] for list_ in lists]


SETTINGS = dict(lr=1e-3, beta1=0.9, beta2=0.999, eps=1e-8, step=3)


class TestStep:
    @pytest.mark.parametrize("dtype", list(TOLERANCE))
    @pytest.mark.parametrize("mode", [0, 1])
    @pytest.mark.parametrize("bias_correction", [0, 1])
    @pytest.mark.parametrize("weight_decay", [0.0, 0.1])
    def test_matches_reference(self, dtype, mode, bias_correction, weight_decay):
        lists = random_lists([1, 700, 3000, 5], dtype)
        before = clone(lists)
        settings = dict(SETTINGS, mode=mode, bias_correction=bias_correction, weight_decay=weight_decay)
        adam(lists, **settings)
        expect_reference(before, lists, settings)

    @pytest.mark.parametrize("name, same, as_", [
        ("any non-zero mode is the decoupled mode", dict(mode=7), dict(mode=1)),
        ("bias correction only for exactly 1", dict(bias_correction=2), dict(bias_correction=0)),
        ("no bias correction, whatever the step", dict(bias_correction=0, step=9), dict(bias_correction=0, step=1)),
    ])
    def test_equivalent_arguments(self, name, same, as_):
        first, second = random_lists([300], torch.float32), random_lists([300], torch.float32)
        adam(first, weight_decay=0.1, **same)
        adam(second, weight_decay=0.1, **as_)
        for a, b in zip(first, second):
            assert torch.equal(a[0], b[0]), name

    @pytest.mark.parametrize("contents", [0, 1, 123456])
    def test_noop_flag_contents_have_no_effect(self, contents):
        reference, lists = random_lists([100], torch.float32), random_lists([100], torch.float32)
        adam(reference)
        adam(lists, flag=torch.full((1,), contents, dtype=torch.int32))
        assert all(torch.equal(a[0], b[0]) for a, b in zip(reference, lists))

    # (shape, memory format of each list): the tensors of a group hold their
    # elements in one order, the shape [3, 4, 1, 1] in both formats at once.
    @pytest.mark.parametrize("shape, formats", [
        ((2, 3, 4, 5), ["channels_last"] * 4),
        ((3, 4, 1, 1), ["channels_last", "contiguous_format", "channels_last", "contiguous_format"]),
    ])
    def test_tensors_in_one_memory_order(self, shape, formats):
        gen = torch.Generator().manual_seed(3)
        lists = [[t.reshape(shape).contiguous(memory_format=getattr(torch, f))]
                 for t, f in zip(random_group(int(np.prod(shape)), torch.float32, gen), formats)]
        before = clone(lists)
        adam(lists, mode=0, weight_decay=0.1)
        expect_reference(before, lists, dict(SETTINGS, mode=0, bias_correction=1, weight_decay=0.1))

    @pytest.mark.parametrize("optimizer, mode", [(torch.optim.Adam, 0), (torch.optim.AdamW, 1)])
    def test_matches_torch_optim(self, optimizer, mode):
        gen = torch.Generator().manual_seed(5)
        sizes = [3, 1000, 2500]
        params = [torch.randn(n, generator=gen) for n in sizes]
        torch_params = [torch.nn.Parameter(p.clone()) for p in params]
        opt = optimizer(torch_params, lr=1e-2, betas=(0.8, 0.99), eps=1e-6, weight_decay=0.05)
        m = [torch.zeros(n) for n in sizes]
        v = [torch.zeros(n) for n in sizes]
        for step in range(1, 4):
            grads = [torch.randn(n, generator=gen) for n in sizes]
            for tp, grad in zip(torch_params, grads):
                tp.grad = grad.clone()
            opt.step()
            devadam.multi_tensor_adam(512, noop(), [grads, params, m, v], 1e-2, 0.8, 0.99, 1e-6,
                                      step, mode, 1, 0.05)
        for j, tp in enumerate(torch_params):
            state = opt.state[tp]
            torch.testing.assert_close(params[j], tp.detach(), rtol=1e-5, atol=1e-6)
            torch.testing.assert_close(m[j], state["exp_avg"], rtol=1e-5, atol=1e-6)
            torch.testing.assert_close(v[j], state["exp_avg_sq"], rtol=1e-5, atol=1e-8)


# Tensor sizes and chunk sizes that cross the record's limits of 36 tensors and
# 320 blocks, chunks longer than one block step (4 x 512 elements), and empty tensors.
LAYOUTS = [
    ("many small tensors, then one over several chunks", [3] * 50 + [5000], 512),
    ("more blocks than one record holds", [700, 700, 1], 2),
    ("one chunk per element", [700], 1),
    ("chunks longer than a block step", [5000, 2049, 4096, 1], 4096),
    ("the 36th tensor spans two chunks", [8] * 35 + [16] + [8], 8),
    ("empty tensors among the others", [0, 7, 0, 0, 1030, 0], 1024),
    ("36 empty tensors, then one", [0] * 36 + [9], 4),
]


@pytest.mark.parametrize("name, sizes, chunk", LAYOUTS, ids=[c[0] for c in LAYOUTS])
def test_layouts_update_every_element_and_nothing_else(name, sizes, chunk):
    """The tensors are slices of one buffer per list with fenced gaps between them."""
    gap = 5
    total = sum(sizes) + gap * (len(sizes) + 1)
    gen = torch.Generator().manual_seed(11)
    buffers = random_group(total, torch.float32, gen)
    starts = np.cumsum([gap] + [n + gap for n in sizes[:-1]])
    fence = torch.ones(total, dtype=torch.bool)
    for start, n in zip(starts, sizes):
        fence[start:start + n] = False
    outside = [b[fence].clone() for b in buffers]
    lists = [[b[start:start + n] for start, n in zip(starts, sizes)] for b in buffers]
    before = clone(lists)
    adam(lists, chunk=chunk, mode=0, weight_decay=0.01)
    expect_reference(before, lists, dict(SETTINGS, mode=0, bias_correction=1, weight_decay=0.01))
    for b, kept in zip(buffers, outside):
        assert torch.equal(b[fence], kept)


class TestElementTypes:
    def test_double_moves_by_single_precision_steps(self):
        lists = random_lists([1000], torch.float64)
        adam(lists, mode=0, weight_decay=0.1)
        for t in lists[1:]:
            assert torch.equal(t[0].float().double(), t[0])

    @pytest.mark.parametrize("lr, stored_bits", [
        (-2**-8, 0x3F80),      # 1 + 2^-8, halfway: ties to the even 1
        (-3 * 2**-8, 0x3F82),  # 1 + 3 x 2^-8, halfway: ties to the even 1 + 2^-6
        (-2**-7, 0x3F81),      # 1 + 2^-7, exact
    ])
    def test_bfloat16_rounds_to_nearest_even(self, lr, stored_bits):
        # With zero gradient and moments the update is weight_decay x p = 1.
        lists = [[torch.zeros(1, dtype=torch.bfloat16)], [torch.ones(1, dtype=torch.bfloat16)],
                 [torch.zeros(1, dtype=torch.bfloat16)], [torch.zeros(1, dtype=torch.bfloat16)]]
        adam(lists, lr=lr, mode=1, bias_correction=0, weight_decay=1.0)
        assert lists[1][0].view(torch.int16).item() == stored_bits

    @pytest.mark.parametrize("lr", [
        -2**-11,       # 1 + 2^-11, halfway: ties to the even 1
        -3 * 2**-11,   # 1 + 3 x 2^-11, halfway: ties to the even 1 + 2^-9
        3 * 2**-12,    # 1 - 3 x 2^-12, halfway below 1: ties to the even 1 - 2^-10
        -2**-10,       # 1 + 2^-10, exact
    ])
    def test_half_rounds_to_nearest_even(self, lr):
        # With zero gradient and moments the update is weight_decay x p = 1.
        lists = [[torch.zeros(1, dtype=torch.float16)], [torch.ones(1, dtype=torch.float16)],
                 [torch.zeros(1, dtype=torch.float16)], [torch.zeros(1, dtype=torch.float16)]]
        adam(lists, lr=lr, mode=1, bias_correction=0, weight_decay=1.0)
        wanted = torch.tensor([1 - lr], dtype=torch.float32).half()
        assert lists[1][0].view(torch.int16).item() == wanted.view(torch.int16).item()

    def test_bfloat16_nan_stores_as_the_quiet_nan(self):
        p = torch.tensor([-0x3F, 0x7F81], dtype=torch.int16).view(torch.bfloat16)  # NaNs
        lists = [[torch.zeros(2, dtype=torch.bfloat16)], [p],
                 [torch.zeros(2, dtype=torch.bfloat16)], [torch.zeros(2, dtype=torch.bfloat16)]]
        adam(lists, mode=1, weight_decay=0.1)
        assert lists[1][0].view(torch.int16).tolist() == [0x7FC0, 0x7FC0]


def lists_of(*tensors_per_list):
    return [list(t) for t in tensors_per_list]


def four(n=4, dtype=torch.float32):
    return [[torch.ones(n, dtype=dtype)] for _ in range(4)]


def meta(n=4):
    return torch.ones(n, device="meta")


def in_formats(*formats):
    """One group of [2, 3, 4, 5] tensors, list l in memory format formats[l]."""
    return [[torch.arange(120.0).reshape(2, 3, 4, 5).contiguous(memory_format=getattr(torch, f))]
            for f in formats]


REFUSALS = [
    ("three lists", lambda: four()[:3], CHUNK, RuntimeError, r"^tensor_lists\.size\(\) != depth$"),
    ("no lists", lambda: [], CHUNK, RuntimeError, r"^tensor_lists\.size\(\) != depth$"),
    ("empty first list", lambda: [[], [], [], []], CHUNK, RuntimeError,
     r"^tensor_lists\[0\]\.size\(\) is not > 0$"),
    ("first tensor not on a GPU", lambda: [[meta()]] + four()[1:], CHUNK, RuntimeError,
     r"^expected input to be on cuda$"),
    ("lists of unequal length", lambda: four()[:3] + [[torch.ones(4), torch.ones(4)]], CHUNK,
     RuntimeError, r"^Size mismatch among tensor lists$"),
    ("a tensor not contiguous", lambda: four()[:2] + [[torch.ones(8)[::2]], [torch.ones(4)]],
     CHUNK, RuntimeError, r"^A tensor was not contiguous\.$"),
    ("a tensor on another device", lambda: four()[:3] + [[meta()]], CHUNK, RuntimeError,
     r"^A tensor was not on the same device as the first tensor$"),
    ("element counts differ within a group", lambda: four()[:3] + [[torch.ones(5)]], CHUNK,
     RuntimeError, r"^Size mismatch$"),
    ("integer gradients", lambda: four(dtype=torch.int32), CHUNK, RuntimeError,
     r"^\"adam\" not implemented for 'Int'$"),
    ("integer gradients are named before the list checks", lambda: four(dtype=torch.int32)[:3], CHUNK,
     RuntimeError, r"^\"adam\" not implemented for 'Int'$"),
    ("element types differ", lambda: four()[:2] + [[torch.ones(4, dtype=torch.float64)], [torch.ones(4)]],
     CHUNK, TypeError, r"^tensor 0 of list 2 must hold Float values, got Double$"),
    ("a later group of another type",
     lambda: lists_of(*[[torch.ones(4, dtype=torch.half), torch.ones(3, dtype=torch.half if l != 1 else torch.bfloat16)]
                        for l in range(4)]),
     CHUNK, TypeError, r"^tensor 1 of list 1 must hold Half values, got BFloat16$"),
    ("a moment in another memory format",
     lambda: in_formats("contiguous_format", "contiguous_format", "channels_last", "contiguous_format"),
     CHUNK, ValueError, r"^tensor 0 of list 2 must have the memory format of tensor 0 of list 0$"),
    ("a channels-last gradient",
     lambda: in_formats("channels_last", "contiguous_format", "channels_last", "channels_last"), CHUNK,
     ValueError, r"^tensor 0 of list 1 must have the memory format of tensor 0 of list 0$"),
    ("a flat parameter of a channels-last gradient",
     lambda: in_formats("channels_last")[:1] + [[torch.ones(120)]] + in_formats("channels_last", "channels_last"),
     CHUNK, ValueError, r"^tensor 0 of list 1 must have the memory format of tensor 0 of list 0$"),
    ("chunk size 0", four, 0, ValueError, r"chunk_size must be at least 1, got 0"),
    ("negative chunk size", four, -5, ValueError, r"chunk_size must be at least 1, got -5"),
]


@pytest.mark.parametrize("name, make_lists, chunk, error, message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_leave_every_tensor_untouched(name, make_lists, chunk, error, message):
    lists = make_lists()
    before = clone(lists)
    with pytest.raises(error, match=message):
        adam(lists, chunk=chunk)
    for a, b in zip(lists, before):
        for x, y in zip(a, b):
            assert x.device.type == "meta" or torch.equal(x, y)


# With bias correction, 1 - beta^step is 0 at step 0 and negative below it,
# which would turn every parameter non-finite; without it the step is unused.
@pytest.mark.parametrize("step", [0, -1, -1000])
def test_steps_below_1_with_bias_correction_are_refused(step):
    lists = random_lists([10, 700], torch.float32)
    before = clone(lists)
    with pytest.raises(ValueError, match=f"^step must be at least 1 with bias correction, got {step}$"):
        adam(lists, step=step, bias_correction=1)
    assert all(torch.equal(x, y) for a, b in zip(lists, before) for x, y in zip(a, b))


@pytest.mark.parametrize("step", [0, -1])
@pytest.mark.parametrize("bias_correction", [0, 2])
def test_any_step_without_bias_correction(step, bias_correction):
    lists = random_lists([10, 700], torch.float32)
    before = clone(lists)
    settings = dict(SETTINGS, step=step, mode=1, bias_correction=bias_correction, weight_decay=0.1)
    adam(lists, **settings)
    expect_reference(before, lists, settings)


def test_noop_flag_must_hold_32_bit_integers():
    lists = four()
    with pytest.raises(RuntimeError, match="expected scalar type Int"):
        adam(lists, flag=torch.zeros(1))
    assert all(torch.equal(t[0], torch.ones(4)) for t in lists)


def test_pending_launch_error_raises_hip_error():
    runtime = HipRuntime(devadam)
    text = runtime.leave_pending_error()
    with pytest.raises(RuntimeError, match="^HIP error: " + text):
        adam(random_lists([10], torch.float32))
    assert runtime.pending_error() == 0


def test_module_definition():
    assert_functions(devadam, [
        ("multi_tensor_adam", ["int", "at::Tensor", "List[List[at::Tensor]]"] + ["float"] * 4
         + ["int"] * 3 + ["float"], "None",
         "Compute and apply gradient update to parameters for Adam optimizer")])
    assert devadam.multi_tensor_adam(CHUNK, noop(), random_lists([4], torch.float32), 1e-3, 0.9,
                                     0.999, 1e-8, 1, 1, 1, 0.0) is None
