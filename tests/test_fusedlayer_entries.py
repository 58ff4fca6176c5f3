"""The forward and backward entries of fusedlayer and stochlayer: the
returned tensors and their storage sharing, the device and contiguity checks
and their order, and the refusal of calls that do not match the layer."""
import functools
import re

import pytest
import torch

from fused_layer_calls import FLAG_SETS, FORWARD_RESULTS, MODULES, Config, Layer, make_inputs
from fused_layer_reference import PARAMETER_NAMES, layer_forward_backward, make_parameters
from fused_layer_refused_calls import fresh_training_step
from tolerances import TOLERANCES

B, S, H, N, I = 2, 16, 64, 2, 256

FORWARD_ARGS = ("input", "input_mask") + PARAMETER_NAMES
BACKWARD_ARGS = ("grad_output",) + FORWARD_RESULTS + ("input", "input_mask") + PARAMETER_NAMES
# The backward entry's check order: add_res comes before soft_out, and the
# masks and statistics, which the pass also reads, come last.
BACKWARD_CHECKED = ("grad_output", "output", "inp_norm", "qkv_tf", "add_res", "soft_out",
                    "ctx_bufB", "attn_o_inp", "ff1_inp", "gelu_inp", "ff2_inp", "input",
                    "input_mask") + PARAMETER_NAMES + FORWARD_RESULTS[10:]


def check_message(name, condition, text):
    """The internal-assert text of a failed check of argument `name`."""
    shown = "g_output" if name == "grad_output" else name
    return re.compile(
        "^" + re.escape(f"{shown}{condition}INTERNAL ASSERT FAILED at ")
        + r'"csrc/transformer/tq_transformer_hip\.cpp":\d+'
        + re.escape(f", please report a bug to PyTorch. {shown} {text}") + "$")


NOT_CONTIGUOUS = (".is_contiguous()", "must be contiguous")
NOT_ON_GPU = (".type().is_cuda()", "must be a CUDA tensor")


def non_contiguous(t):
    """The same values in a tensor whose last dimension has stride 2."""
    wide = torch.zeros(*t.shape[:-1], 2 * t.shape[-1], dtype=t.dtype, device=t.device)
    wide[..., ::2] = t
    return wide[..., ::2]


def on_other_device(t):
    return torch.empty_like(t, device="meta")


@pytest.fixture(params=list(MODULES))
def module(request):
    return MODULES[request.param]


def forward_call(module, config=Config(), training=True, precision="fp32", batch=B, seq=S):
    layer = Layer(module, precision, config)
    generator = torch.Generator().manual_seed(1)
    x, mask = make_inputs(batch, seq, config.hidden, layer.dtype, generator)
    params = make_parameters(config.hidden, config.intermediate, generator, layer.dtype)
    return layer, [x, mask, *params]


def backward_args(layer, forward_args, results):
    grad_output = torch.randn(results[0].shape).to(layer.dtype)
    return [grad_output, *results, *forward_args]


def call_forward(layer, args, training=True):
    return layer.forward(args[0], args[1], args[2:], training)


def call_backward(layer, args):
    fn = getattr(layer.module, f"backward_{layer.precision}")
    return fn(layer.id, *args)


def entry_call(module, entry):
    """A valid call of `entry` ("forward" or "backward") on a new layer: the
    layer, the arguments, their names and the function that makes the call."""
    layer, args = forward_call(module)
    if entry == "forward":
        return layer, args, FORWARD_ARGS, call_forward
    args = backward_args(layer, args, call_forward(layer, args))
    return layer, args, BACKWARD_ARGS, call_backward


# ---- results ----

def expected_shapes(batch, seq):
    tokens = (batch, seq, H)
    return {"output": tokens, "inp_norm": tokens, "qkv_tf": (batch * seq, 3 * H),
            "soft_out": (batch * seq * N, seq), "ctx_bufB": (batch * seq * N, seq),
            "attn_o_inp": tokens, "add_res": tokens, "ff1_inp": tokens,
            "gelu_inp": (batch * seq, I), "ff2_inp": (batch * seq, I),
            "attn_prob_dropout_mask": (batch * seq * N, seq),
            "attn_output_dropout_mask": (batch * seq, H),
            "layer_output_dropout_mask": (batch * seq, H),
            "attn_layer_norm_var": (batch * seq,), "attn_layer_norm_mean": (batch * seq,),
            "layer_norm_var": (batch * seq,), "layer_norm_mean": (batch * seq,)}


@pytest.mark.parametrize("precision", ["fp32", "fp16"])
def test_forward_returns_seventeen_tensors(module, precision):
    layer, args = forward_call(module, precision=precision, batch=3, seq=24)
    results = call_forward(layer, args)
    assert len(results) == 17
    for name, result in zip(FORWARD_RESULTS, results):
        assert tuple(result.shape) == expected_shapes(3, 24)[name], name
        assert result.is_contiguous(), name
        if name.endswith("mask"):
            assert result.dtype == torch.int8 and not result.requires_grad, name
        else:
            assert result.dtype == layer.dtype, name


# Pairs of results that are one tensor, by the flags that make them so.
SHARED = {("output", "inp_norm"): lambda c: c.normalize_invertible and not c.pre_layer_norm,
          ("inp_norm", "add_res"): lambda c: c.normalize_invertible,
          ("output", "add_res"): lambda c: c.normalize_invertible and not c.pre_layer_norm,
          ("gelu_inp", "ff2_inp"): lambda c: c.gelu_checkpoint,
          ("soft_out", "ctx_bufB"): lambda c: c.attn_dropout_checkpoint}


@pytest.mark.parametrize("pre", [True, False])
@pytest.mark.parametrize("flags", FLAG_SETS)
def test_results_share_storage_as_the_flags_say(module, pre, flags):
    config = Config(pre_layer_norm=pre, **FLAG_SETS[flags])
    layer, args = forward_call(module, config)
    results = dict(zip(FORWARD_RESULTS, call_forward(layer, args)))
    names = list(results)
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            shared = SHARED.get((a, b), lambda c: False)(config)
            assert (results[a] is results[b]) == shared, (a, b)
            if not shared:
                assert results[a].data_ptr() != results[b].data_ptr(), (a, b)


# ---- device and contiguity checks ----

@pytest.mark.parametrize("index", range(len(FORWARD_ARGS)))
@pytest.mark.parametrize("fault,make", [(NOT_CONTIGUOUS, non_contiguous),
                                        (NOT_ON_GPU, on_other_device)])
def test_forward_names_the_faulty_tensor(module, index, fault, make):
    layer, args = forward_call(module)
    args[index] = make(args[index])
    with pytest.raises(RuntimeError, match=check_message(FORWARD_ARGS[index], *fault)):
        call_forward(layer, args)


@pytest.mark.parametrize("entry", ["forward", "backward"])
def test_first_failing_check_is_reported(module, entry):
    """Device before contiguity for one tensor, and tensors in check order:
    every tensor breaks both checks, together with its successor."""
    layer, args, names, call = entry_call(module, entry)
    order = FORWARD_ARGS if entry == "forward" else BACKWARD_CHECKED
    for first, second in zip(order, order[1:]):
        broken = list(args)
        broken[names.index(first)] = non_contiguous(on_other_device(args[names.index(first)]))
        broken[names.index(second)] = non_contiguous(args[names.index(second)])
        with pytest.raises(RuntimeError, match=check_message(first, *NOT_ON_GPU)):
            call(layer, broken)
        if first == "grad_output":
            continue  # made contiguous before the checks
        broken[names.index(first)] = non_contiguous(args[names.index(first)])
        with pytest.raises(RuntimeError, match=check_message(first, *NOT_CONTIGUOUS)):
            call(layer, broken)


@pytest.mark.parametrize("name", BACKWARD_CHECKED[1:])
@pytest.mark.parametrize("fault,make", [(NOT_CONTIGUOUS, non_contiguous),
                                        (NOT_ON_GPU, on_other_device)])
def test_backward_names_the_faulty_tensor(module, name, fault, make):
    layer, args = forward_call(module)
    args = backward_args(layer, args, call_forward(layer, args))
    args[BACKWARD_ARGS.index(name)] = make(args[BACKWARD_ARGS.index(name)])
    with pytest.raises(RuntimeError, match=check_message(name, *fault)):
        call_backward(layer, args)


def test_backward_takes_a_non_contiguous_output_gradient(module):
    layer, args = forward_call(module, Config(attn_ratio=0.1, hidden_ratio=0.1))
    args = backward_args(layer, args, call_forward(layer, args))
    expected = call_backward(layer, args)
    args[0] = non_contiguous(args[0])
    for got, want in zip(call_backward(layer, args), expected):
        assert torch.equal(got, want)


def test_output_gradient_on_another_device_is_named_g_output(module):
    layer, args = forward_call(module)
    args = backward_args(layer, args, call_forward(layer, args))
    args[0] = on_other_device(args[0])
    with pytest.raises(RuntimeError, match=check_message("grad_output", *NOT_ON_GPU)):
        call_backward(layer, args)


# ---- calls that do not match the layer ----

@pytest.mark.parametrize("entry", ["forward", "backward"])
def test_unknown_layer_and_other_precision_are_refused(module, entry):
    layer, args = forward_call(module)
    if entry == "backward":
        args = backward_args(layer, args, call_forward(layer, args))
    fp32 = getattr(module, f"{entry}_fp32")
    fp16 = getattr(module, f"{entry}_fp16")
    flags = (True, True, False, False, False) if entry == "forward" else ()
    with pytest.raises(ValueError, match=r"^no transformer layer with id 99999 has been created$"):
        fp32(99999, *args, *flags)
    with pytest.raises(ValueError, match=rf"^transformer layer {layer.id} was created with data "
                                         r"type \[float\], not \[half\]$"):
        fp16(layer.id, *args, *flags)


def resized(t, *shape):
    return torch.zeros(*shape, dtype=t.dtype)


def shifted(t):
    """The same values in a contiguous view that starts one element into
    its storage."""
    storage = torch.zeros(t.numel() + 1, dtype=t.dtype)
    storage[1:] = t.flatten()
    return storage[1:].view(t.shape)


FORWARD_MISMATCHES = {
    "hidden size": ("input", lambda t: resized(t, B, S, 2 * H),
                    r"^input must have shape \[batch, seq, 64\], not \[2, 16, 128\]$", ValueError),
    "flat input": ("input", lambda t: resized(t, B * S, H),
                   r"^input must have shape \[batch, seq, 64\], not \[32, 64\]$", ValueError),
    "input type": ("input", lambda t: t.double(),
                   r"^input must hold Float values, got Double$", TypeError),
    "mask size": ("input_mask", lambda t: resized(t, B, S - 1),
                  r"^input_mask must have 32 elements, not 30$", ValueError),
    "transposed weight": ("attn_qkvw", lambda t: t.t().contiguous(),
                          r"^attn_qkvw must have shape \[192, 64\], not \[64, 192\]$", ValueError),
    "bias size": ("inter_b", lambda t: t[:-4].contiguous(),
                  r"^inter_b must have shape \[256\], not \[252\]$", ValueError),
    "parameter type": ("norm_b", lambda t: t.half(),
                       r"^norm_b must hold Float values, got Half$", TypeError),
    "misaligned input": ("input", shifted,
                         r"^input must start at a 16-byte aligned address$", ValueError),
    "misaligned parameter": ("attn_ob", shifted,
                             r"^attn_ob must start at a 16-byte aligned address$", ValueError),
    # The softmax reads the mask in groups of four values.
    "misaligned mask": ("input_mask", shifted,
                        r"^input_mask must start at a 16-byte aligned address$", ValueError),
}


@pytest.mark.parametrize("case", FORWARD_MISMATCHES)
def test_forward_refuses_tensors_that_do_not_fit(module, case):
    name, change, message, error = FORWARD_MISMATCHES[case]
    layer, args = forward_call(module)
    args[FORWARD_ARGS.index(name)] = change(args[FORWARD_ARGS.index(name)])
    with pytest.raises(error, match=message):
        call_forward(layer, args)


BACKWARD_MISMATCHES = {
    "other batch": ("grad_output", lambda t: resized(t, B + 1, S, H),
                    r"^output must have shape \[3, 16, 64\], not \[2, 16, 64\]$", ValueError),
    "gradient type": ("grad_output", lambda t: t.half(),
                      r"^grad_output must hold Float values, got Half$", TypeError),
    "probabilities": ("soft_out", lambda t: t[:-1].contiguous(),
                      r"^soft_out must have shape \[64, 16\], not \[63, 16\]$", ValueError),
    "qkv": ("qkv_tf", lambda t: t.reshape(B * S * 3, H),
            r"^qkv_tf must have shape \[32, 192\], not \[96, 64\]$", ValueError),
    "mask size": ("attn_prob_dropout_mask", lambda t: t[:-1].contiguous(),
                  r"^attn_prob_dropout_mask must have 1024 elements, not 1008$", ValueError),
    "mask type": ("layer_output_dropout_mask", lambda t: t.float(),
                  r"^layer_output_dropout_mask must hold Char or Byte values, got Float$", TypeError),
    "statistics": ("layer_norm_mean", lambda t: t[:-1].contiguous(),
                   r"^layer_norm_mean must have 32 elements, not 31$", ValueError),
    "parameter": ("output_w", lambda t: t.t().contiguous(),
                  r"^output_w must have shape \[64, 256\], not \[256, 64\]$", ValueError),
    "misaligned mask": ("attn_output_dropout_mask", shifted,
                        r"^attn_output_dropout_mask must start at a 4-byte aligned address$", ValueError),
    "misaligned activation": ("ff1_inp", shifted,
                              r"^ff1_inp must start at a 16-byte aligned address$", ValueError),
}


@pytest.mark.parametrize("case", BACKWARD_MISMATCHES)
def test_backward_refuses_tensors_that_do_not_fit(module, case):
    name, change, message, error = BACKWARD_MISMATCHES[case]
    layer, args = forward_call(module)
    args = backward_args(layer, args, call_forward(layer, args))
    args[BACKWARD_ARGS.index(name)] = change(args[BACKWARD_ARGS.index(name)])
    with pytest.raises(error, match=message):
        call_backward(layer, args)


# Every tensor of a backward call that the pass reads besides the
# parameters, and every parameter of both entries, one row (or value) short:
# each is refused by its name before the pass could read past its end.
SAVED_FOR_BACKWARD = FORWARD_RESULTS + ("input",)


@pytest.mark.parametrize("name", SAVED_FOR_BACKWARD)
def test_backward_refuses_each_saved_tensor_one_row_short(module, name):
    layer, args = forward_call(module)
    args = backward_args(layer, args, call_forward(layer, args))
    index = BACKWARD_ARGS.index(name)
    args[index] = args[index][:-1].contiguous()
    with pytest.raises(ValueError,
                       match=rf"^{name} must have (shape \[[\d, ]+\]|\d+ elements), not "):
        call_backward(layer, args)


@pytest.mark.parametrize("entry", ["forward", "backward"])
@pytest.mark.parametrize("name", PARAMETER_NAMES)
def test_each_parameter_one_row_short_is_refused(module, entry, name):
    layer, args, names, call = entry_call(module, entry)
    index = names.index(name)
    expected = list(args[index].shape)
    args[index] = args[index][:-1].contiguous()
    shown = ", ".join(str(n) for n in expected)
    with pytest.raises(ValueError, match=rf"^{name} must have shape \[{shown}\], not "):
        call(layer, args)


def test_backward_accepts_byte_masks(module):
    layer, args = forward_call(module, Config(attn_ratio=0.1, hidden_ratio=0.1))
    args = backward_args(layer, args, call_forward(layer, args))
    expected = call_backward(layer, args)
    for name in FORWARD_RESULTS[10:13]:
        args[BACKWARD_ARGS.index(name)] = args[BACKWARD_ARGS.index(name)].to(torch.uint8)
    for got, want in zip(call_backward(layer, args), expected):
        assert torch.equal(got, want)


@pytest.mark.parametrize("flag", ["prelayernorm", *FLAG_SETS["all"]])
def test_forward_flags_must_match_the_creation(module, flag):
    layer, args = forward_call(module)
    flags = dict(zip(["prelayernorm", "attn_dropout_checkpoint", "normalize_invertible",
                      "gelu_checkpoint"], layer.flags()))
    flags[flag] = not flags[flag]
    with pytest.raises(ValueError, match=rf"^{flag} is {str(flags[flag]).lower()} but the layer "
                                         rf"was created with {str(not flags[flag]).lower()}$"):
        module.forward_fp32(layer.id, *args, True, *flags.values())


# (hidden, heads, batch, seq, message): sizes the kernels or the workspace's
# 32-bit offsets cannot serve.
SIZE_REFUSALS = {
    "odd sequence": (64, 2, 2, 18, r"^the sequence length 18 must be a positive multiple of 4$"),
    "unserved rows": (64, 2, 2, 8, r"^the sequence length 8 with 2 heads leaves attention rows "
                                   r"unserved: heads times sequence length must be a multiple "
                                   r"of 64$"),
    "hidden per head": (32, 16, 2, 16, r"^the layer's hidden size 32 must be a multiple of 32 "
                                       r"and of 4 times its 16 heads$"),
    "hidden tiles": (48, 1, 2, 16, r"^the layer's hidden size 48 must be a multiple of 32 "
                                   r"and of 4 times its 1 heads$"),
    "workspace": (64, 16, 1, 16384, r"^batch 1 and sequence length 16384 need a workspace of "
                                    r"more than 4294967295 elements$"),
}


# Heads whose attention transforms would need blocks of more than 1024
# threads: a float head of 1024 values (context transform blocks of 256 x 8),
# and a half row of 1056 groups, which splits over two blocks, in one head.
HEAD_LAYOUT_REFUSALS = {
    "float head of 1024 values": ("fp32", 1024, 1),
    "half row over two blocks, one head": ("fp16", 8448, 1),
}


@pytest.mark.parametrize("case", HEAD_LAYOUT_REFUSALS)
def test_heads_beyond_the_transforms_blocks_are_refused(module, case):
    precision, hidden, heads = HEAD_LAYOUT_REFUSALS[case]
    layer = Layer(module, precision, Config(hidden=hidden, heads=heads, intermediate=4))
    x, mask = make_inputs(1, 64, hidden, layer.dtype, torch.Generator().manual_seed(1), 0)
    # The sizes are refused before any parameter is looked at.
    params = [torch.zeros(1, dtype=layer.dtype) for _ in PARAMETER_NAMES]
    with pytest.raises(ValueError, match=rf"^the layer's {heads} heads of {hidden // heads} values "
                                         r"do not split into blocks of at most 1024 threads$"):
        call_forward(layer, [x, mask, *params])


# Half layers of hidden size 128 to 1031 pair their heads in the transforms.
@pytest.mark.parametrize("hidden,heads", [(128, 1), (384, 3)])
def test_odd_head_counts_of_two_row_half_layers_are_refused(module, hidden, heads):
    layer = Layer(module, "fp16", Config(hidden=hidden, heads=heads, intermediate=4))
    x, mask = make_inputs(1, 64, hidden, layer.dtype, torch.Generator().manual_seed(1), 0)
    params = [torch.zeros(1, dtype=layer.dtype) for _ in PARAMETER_NAMES]
    with pytest.raises(ValueError, match=rf"^the layer's {heads} heads must be even for a half "
                                         r"layer of hidden size 128 to 1031$"):
        call_forward(layer, [x, mask, *params])


# The largest float head the context transform serves: 512 values, blocks of
# 128 x 8 threads.
def test_float_heads_of_512_values_run(module):
    config = Config(hidden=512, heads=1, intermediate=4)
    layer, args = forward_call(module, config, batch=1, seq=64)
    x, mask, *params = args
    expected, _ = layer_forward_backward(
        x, mask, params, torch.zeros_like(x), heads=1, pre_layer_norm=config.pre_layer_norm,
        eps=config.eps, scale=layer.scale, attn_ratio=0.0, hidden_ratio=0.0, masks=None)
    rtol, atol = TOLERANCES["fusedlayer"][torch.float32]
    error = (call_forward(layer, args, training=False)[0].double() - expected).abs().max().item()
    assert error <= max(atol, rtol * expected.abs().max().item())


@pytest.mark.parametrize("case", SIZE_REFUSALS)
def test_sizes_out_of_the_kernels_range_are_refused(module, case):
    hidden, heads, batch, seq, message = SIZE_REFUSALS[case]
    layer, args = forward_call(module, Config(hidden=hidden, heads=heads, intermediate=4 * hidden),
                               batch=batch, seq=seq)
    with pytest.raises(ValueError, match=message):
        call_forward(layer, args)
    if hidden == H:
        # The refused call left the layer as it was: it runs at other sizes.
        _, good = forward_call(module, layer.config, batch=1, seq=32)
        assert torch.isfinite(call_forward(layer, good)[0]).all()


# (precision, hidden, heads, batch, seq, message): sizes whose launches the
# platform would refuse, or whose attention probabilities an int cannot
# count; both entries refuse them before looking at any other tensor.
LAUNCH_LIMIT_REFUSALS = {
    "softmax grid rows": ("fp32", 64, 16, 65536, 4,
                          r"^the batch must hold at most 65535 sequences, not 65536$"),
    "context transform grid rows": ("fp32", 8192, 2048, 1, 256,
                                    r"^the layer's 2048 heads with sequence length 256 need 65536 "
                                    r"blocks of the context transform, more than 65535$"),
    "probabilities": ("fp16", 512, 64, 8, 2048,
                      r"^batch 8 and sequence length 2048 give 2147483648 attention "
                      r"probabilities, more than 2147483647$"),
}


@pytest.mark.parametrize("entry", ["forward", "backward"])
@pytest.mark.parametrize("case", LAUNCH_LIMIT_REFUSALS)
def test_sizes_beyond_the_launch_limits_are_refused(module, entry, case):
    precision, hidden, heads, batch, seq, message = LAUNCH_LIMIT_REFUSALS[case]
    layer = Layer(module, precision, Config(hidden=hidden, heads=heads, intermediate=4))
    tokens = torch.empty(batch, seq, hidden, dtype=layer.dtype)  # never touched
    other = torch.zeros(1, dtype=layer.dtype)
    if entry == "forward":
        args = [tokens, other] + [other] * len(PARAMETER_NAMES)
        with pytest.raises(ValueError, match=message):
            call_forward(layer, args)
    else:
        args = [tokens] + [other] * (len(BACKWARD_ARGS) - 1)
        with pytest.raises(ValueError, match=message):
            call_backward(layer, args)


# (precision, hidden, heads, batch, seq): the largest batch and the longest
# and shortest sequences that the kernels serve. The entries accept their
# sizes and go on to the tensors: a one-value mask is then what they refuse.
AT_THE_LIMITS = {
    "softmax grid rows": ("fp32", 64, 16, 65535, 4),
    "longest softmax row": ("fp32", 32, 1, 1, 32764),
    "shortest sequence": ("fp16", 128, 16, 1, 4),
}


@pytest.mark.parametrize("case", AT_THE_LIMITS)
def test_sizes_at_the_launch_limits_are_accepted(module, case):
    precision, hidden, heads, batch, seq = AT_THE_LIMITS[case]
    layer = Layer(module, precision, Config(hidden=hidden, heads=heads, intermediate=4))
    tokens = torch.empty(batch, seq, hidden, dtype=layer.dtype)  # never touched
    other = torch.zeros(1, dtype=layer.dtype)
    with pytest.raises(ValueError, match=rf"^input_mask must have {batch * seq} elements, not 1$"):
        call_forward(layer, [tokens, other] + [other] * len(PARAMETER_NAMES))


def softmax_rows_per_block(seq):
    """Rows of scores that one softmax block serves, from the launch table:
    128-thread blocks up to 256 scores per row (64 rows of one group of 4),
    256-thread blocks above, as many whole rows as fit, rounded down to a
    power of two."""
    groups = seq // 4
    threads = 128 if seq <= 256 else 256
    if groups == 1:
        return 64
    if groups >= threads:
        return 1
    return 1 << ((threads // groups).bit_length() - 1)


# (hidden, heads, sequence lengths): three heads over the short rows that
# blocks share, one head over the switch to 256-thread blocks.
SOFTMAX_ROW_SWEEPS = {"short rows": (96, 3, range(4, 132, 4)),
                      "block switch": (32, 1, range(244, 528, 4))}


@pytest.mark.parametrize("sweep", SOFTMAX_ROW_SWEEPS)
def test_softmax_rows_are_refused_exactly_when_a_block_would_miss_some(module, sweep):
    """The entry refuses a call exactly when heads times sequence length is
    not a multiple of the rows per softmax block; every call it accepts gets
    each probability row normalised."""
    hidden, heads, lengths = SOFTMAX_ROW_SWEEPS[sweep]
    config = Config(hidden=hidden, heads=heads, intermediate=32)
    layer = Layer(module, "fp32", config)
    generator = torch.Generator().manual_seed(1)
    params = make_parameters(config.hidden, config.intermediate, generator)
    for seq in lengths:
        args = [*make_inputs(1, seq, config.hidden, torch.float32, generator), *params]
        rows = softmax_rows_per_block(seq)
        if heads * seq % rows:
            with pytest.raises(ValueError, match=rf"multiple of {rows}$"):
                call_forward(layer, args, training=False)
            continue
        soft_out = call_forward(layer, args, training=False)[3]
        assert torch.allclose(soft_out.sum(-1), torch.ones(heads * seq), atol=1e-5), seq


def test_a_kernel_limit_error_reaches_python(module):
    """The softmax backward serves rows of up to 2048 scores: the backward
    entry raises its launcher's error, and the layer keeps working
    afterwards."""
    config = Config(hidden=32, heads=1, intermediate=128)
    layer, args = forward_call(module, config, batch=1, seq=2052)
    args = backward_args(layer, args, call_forward(layer, args))
    with pytest.raises(RuntimeError,
                       match=r"^Special sequence length found in softmax backward, "
                             r"seq_length: 2052$"):
        call_backward(layer, args)
    _, good = forward_call(module, config, batch=1, seq=32)
    good = backward_args(layer, good, call_forward(layer, good))
    assert all(torch.isfinite(g).all() for g in call_backward(layer, good))


# What the kernels' own limits raise, by refused call
# (fused_layer_refused_calls.REFUSED_CALLS): the launchers' errors.
KERNEL_LIMIT_ERRORS = {
    "softmax forward length": "Unsupport Seq_Length! Check the restriction of the max_threads "
                              "and max_thread_iterations!",
    "softmax backward length": "Special sequence length found in softmax backward, "
                               "seq_length: 2052",
    "layer norm hidden size, forward": "Unsupport hidden_dim.",
    "layer norm hidden size, backward": "Unsupport hidden_dim.",
}


@functools.lru_cache(maxsize=None)
def unrefused_training_step(name, precision):
    return fresh_training_step(name, precision)


@pytest.mark.parametrize("precision", ["fp32", "fp16"])
@pytest.mark.parametrize("refusal", KERNEL_LIMIT_ERRORS)
@pytest.mark.parametrize("name", MODULES)
def test_a_call_refused_for_a_kernel_limit_changes_nothing(name, refusal, precision):
    """A call beyond a kernel's limit is refused with the launcher's error
    before it changes the layer or the random offset: a training step with
    the refused call in the middle gives bit for bit the results of the same
    step in a process that never made it."""
    step = fresh_training_step(name, precision, refusal)
    assert step["raised"] == ["RuntimeError", KERNEL_LIMIT_ERRORS[refusal]]
    assert step["digests"] == unrefused_training_step(name, precision)["digests"]
