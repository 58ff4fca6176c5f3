"""The inference operators hand their tensors' memory to kernels and GEMMs as
it lies, so a negated view (contiguous and of the right element type, but
over memory that holds the negation of the values PyTorch shows, also after
.contiguous()) is refused before anything is read or written: served, it
would give the result for the base tensor's values and report success. A
resolved view is served as any other tensor, and a negated view of an
operand that no kernel reads is taken as before."""
import re

import pytest
import torch

import inferlayer
from inferlayer_reference import (WORKSPACE_BYTES, assert_close, gelu, uniform,
                                  workspace)  # noqa: F401  (fixture)
from module_surface import registered_names

MESSAGE = "{} must not be a negated or conjugated view (resolve_neg(), resolve_conj())"
F32, F16, I8 = torch.float32, torch.float16, torch.int8
EPS = 1e-5
NO_ALIBI = torch.zeros(1)


def negated_view(t):
    """A view showing t's values over memory that holds -t."""
    view = torch._neg_view(-t)
    assert view.is_neg() and view.is_contiguous() and torch.equal(view, t)
    return view


def v(*sizes, dtype=F32, seed=0):
    return uniform(*sizes, seed=seed + sum(sizes)).to(dtype)


def int8_weight(out, hidden):
    generator = torch.Generator().manual_seed(out + hidden)
    return torch.randint(-128, 128, (out, hidden), generator=generator, dtype=I8)


def scales(count=1):
    return uniform(count, low=0.001, high=0.004, seed=count)


# Each builder gives the arguments of one call in order, as (name, value);
# the name of a tensor is the one its refusal gives.

def softmax(d, alibi=False):
    return [("attn_scores", v(1, 2, 3, 4, dtype=d)), ("attn_mask", v(1, 4, dtype=d, seed=1)),
            ("alibi", v(1, 2, 4, dtype=d, seed=2) if alibi else NO_ALIBI), (None, False),
            (None, False), (None, False), (None, 0), (None, False), (None, 1.0), (None, 0),
            (None, 1)]


def softmax_context(d, alibi=False):
    return [("query_key_value", v(1, 3, 48, dtype=d)), ("attn_mask", v(1, 3, dtype=d, seed=1)),
            (None, 0), (None, False), (None, False), (None, 2), (None, 1.0), (None, True),
            (None, False), (None, 1), (None, False), (None, 0), (None, 1),
            ("alibi", v(1, 2, 3, dtype=d, seed=2) if alibi else NO_ALIBI)]


def softmax_context_int8():
    return [("query", v(1, 2, 16, dtype=F16)), ("prev_key", v(1, 2, 8, 3, dtype=F16, seed=1)),
            ("new_key", torch.zeros(1)), ("attn_mask", v(1, 3, dtype=F16, seed=2)),
            ("prev_value", v(1, 3, 16, dtype=F16, seed=3)), ("new_value", torch.zeros(1)),
            (None, 2), (None, 1.0), (None, False), (None, True), (None, False), (None, 1),
            (None, False)]


def bias_op(d):
    return [("input", v(1, 2, 16, dtype=d)), ("bias", v(16, dtype=d, seed=1))]


def bias_residual(d):
    return [("input", v(1, 2, 16, dtype=d)), ("residual", v(1, 2, 16, dtype=d, seed=1)),
            ("bias", v(16, dtype=d, seed=2))]


def layer_norm(d):
    # The refusal calls betta by the role it plays, beta.
    return [("input_cont", v(1, 2, 16, dtype=d)), ("gamma", v(16, dtype=d, seed=1)),
            ("beta", v(16, dtype=d, seed=2)), (None, EPS)]


def qkv_gemm(d, q_int8=False, add_bias=True):
    hidden, out = (64, 64) if q_int8 else (16, 48)
    weight = int8_weight(out, hidden) if q_int8 else v(hidden, out, dtype=d, seed=1)
    return [("input", v(1, 2, hidden, dtype=d)), ("weight", weight),
            ("q_scale", scales() if q_int8 else torch.zeros(1)), ("bias", v(out, dtype=d, seed=2)),
            ("gamma", v(hidden, dtype=d, seed=3)), ("beta", v(hidden, dtype=d, seed=4)),
            (None, EPS), (None, add_bias), (None, 1), (None, q_int8)]


def qkv_gemm_int8():
    return [("input", v(1, 2, 16, dtype=F16)), ("weight", int8_weight(8, 16)),
            ("bias", v(8, dtype=F16, seed=1)), ("gamma", v(16, dtype=F16, seed=2)),
            ("beta", v(16, dtype=F16, seed=3)), (None, EPS), ("q_scale", scales()), (None, 1),
            (None, True)]


def mlp_gemm(d, after_attn=True, q_int8=False):
    hidden = 64 if q_int8 else 16
    weight = int8_weight(hidden, hidden) if q_int8 else v(hidden, hidden, dtype=d, seed=3)
    return [("input", v(1, 2, hidden, dtype=d)), ("residual", v(1, 2, hidden, dtype=d, seed=1)),
            ("input_bias", v(hidden, dtype=d, seed=2)), ("weight", weight),
            ("bias", v(hidden, dtype=d, seed=4)), ("gamma", v(hidden, dtype=d, seed=5)),
            ("beta", v(hidden, dtype=d, seed=6)), (None, EPS), (None, False), (None, after_attn),
            ("q_scale", scales() if q_int8 else torch.zeros(1)), (None, q_int8), (None, 1)]


def mlp_gemm_int8():
    return [("input", v(1, 2, 16, dtype=F16)), ("residual", v(1, 2, 16, dtype=F16, seed=1)),
            ("input_bias", v(16, dtype=F16, seed=2)), ("weight", int8_weight(8, 16)),
            ("bias", v(8, dtype=F16, seed=3)), ("gamma", v(16, dtype=F16, seed=4)),
            ("beta", v(16, dtype=F16, seed=5)), (None, EPS), ("q_scale", scales()), (None, 1),
            (None, True)]


def vector_matmul(d, q_int8=False, async_op=False):
    hidden, out = (64, 64) if q_int8 else (16, 8)
    weight = int8_weight(out, hidden) if q_int8 else v(hidden, out, dtype=d, seed=1)
    return [("input", v(1, 2, hidden, dtype=d)), ("weight", weight), (None, async_op),
            ("q_scale", scales() if q_int8 else torch.zeros(1)), (None, q_int8)]


def vector_matmul_int8():
    return [("input", v(1, 2, 16, dtype=F16)), ("weight", int8_weight(8, 16)),
            ("q_scale", scales()), (None, 1), (None, 0)]


def linear_layer(d):
    return [("input", v(1, 2, 16, dtype=d)), ("weight", v(16, 8, dtype=d, seed=1)),
            ("bias", v(8, dtype=d, seed=2)), (None, 1)]


def linear_layer_int8():
    return [("input", v(1, 2, 16, dtype=F16)), ("weight", int8_weight(8, 16)),
            ("bias", v(8, dtype=F16, seed=1)), ("q_scale", scales()), (None, 1)]


def fused_gemm_gelu(d):
    return [("input", v(1, 2, 16, dtype=d)), ("weight", v(16, 8, dtype=d, seed=1)),
            ("bias", v(8, dtype=d, seed=2)), ("weight_out", v(8, 4, dtype=d, seed=3)), (None, EPS),
            (None, False), (None, False)]


def residual_add(d, after_attn=True, preln=True):
    return [("output", v(1, 2, 16, dtype=d)), ("input", v(1, 2, 16, dtype=d, seed=1)),
            ("attention_output", v(1, 2, 16, dtype=d, seed=2)),
            ("output_b", v(16, dtype=d, seed=3)), ("attention_b", v(16, dtype=d, seed=4)),
            (None, 1), (None, after_attn), (None, True), (None, preln)]


def rotary(d, half=False, rotary_dim=4):
    return [("mixed_query", v(1, 2, 16, dtype=d)), ("key_layer", v(1, 2, 16, dtype=d, seed=1)),
            (None, rotary_dim), (None, 3), (None, 2), (None, half), (None, not half)]


def einsum(d):
    return [("Q", v(2, 3, 4, dtype=d)), ("W", v(2, 5, dtype=d, seed=1))]


def moe():
    return [("moe_res", v(1, 2, 8)), ("coef", v(16, seed=1)), ("output", v(1, 2, 8, seed=2))]


def precisions(name, builder, operands, **options):
    """Rows of `name`_fp32 and `name`_fp16, one per operand."""
    return [(f"{name}_{p}", lambda d=d: builder(d, **options), operand)
            for p, d in (("fp32", F32), ("fp16", F16)) for operand in operands]


def tag(rows, label):
    return [(f"{function}[{label}]", builder, operand) for function, builder, operand in rows]


# (function, builder, operand made a negated view): at least one row per
# entry, and one per role that reaches the kernels or GEMMs another way
# (in-place data, read-only data, weights, biases, layer-norm parameters,
# masks, int8 weights and their scales, the pool stream).
REFUSED = [
    *precisions("softmax", softmax, ["attn_scores", "attn_mask", "alibi"], alibi=True),
    *precisions("softmax_context", softmax_context, ["query_key_value", "attn_mask", "alibi"],
                alibi=True),
    *[("softmax_context_int8", softmax_context_int8, operand)
      for operand in ["query", "prev_key", "attn_mask", "prev_value"]],
    *precisions("bias_gelu", bias_op, ["input", "bias"]),
    *precisions("bias_add", bias_op, ["input", "bias"]),
    *precisions("bias_relu", bias_op, ["input", "bias"]),
    *precisions("bias_residual", bias_residual, ["input", "residual", "bias"]),
    *precisions("layer_norm", layer_norm, ["input_cont", "gamma", "beta"]),
    *precisions("qkv_gemm", qkv_gemm, ["input", "weight", "bias", "gamma", "beta"]),
    *tag(precisions("qkv_gemm", qkv_gemm, ["input", "weight", "q_scale"], q_int8=True), "q_int8"),
    *[("qkv_gemm_int8", qkv_gemm_int8, operand)
      for operand in ["input", "weight", "bias", "gamma", "beta", "q_scale"]],
    *precisions("mlp_gemm", mlp_gemm,
                ["input", "residual", "input_bias", "weight", "bias", "gamma", "beta"]),
    *tag(precisions("mlp_gemm", mlp_gemm, ["residual"], after_attn=False), "residual alone"),
    *tag(precisions("mlp_gemm", mlp_gemm, ["weight", "q_scale"], q_int8=True), "q_int8"),
    *[("mlp_gemm_int8", mlp_gemm_int8, operand)
      for operand in ["input", "residual", "input_bias", "weight", "bias", "gamma", "beta",
                      "q_scale"]],
    *precisions("vector_matmul", vector_matmul, ["input", "weight"]),
    *tag(precisions("vector_matmul", vector_matmul, ["input"], async_op=True), "async"),
    *tag(precisions("vector_matmul", vector_matmul, ["input", "weight", "q_scale"], q_int8=True),
         "q_int8"),
    *[("vector_matmul_int8", vector_matmul_int8, operand)
      for operand in ["input", "weight", "q_scale"]],
    *precisions("linear_layer", linear_layer, ["input", "weight", "bias"]),
    *[("linear_layer_int8", linear_layer_int8, operand)
      for operand in ["input", "weight", "bias", "q_scale"]],
    *precisions("fused_gemm_gelu", fused_gemm_gelu, ["input", "weight", "bias", "weight_out"]),
    *[("residual_add", lambda: residual_add(F32), operand)
      for operand in ["output", "input", "attention_output", "output_b", "attention_b"]],
    *[("residual_add[parallel]", lambda: residual_add(F32, after_attn=False), operand)
      for operand in ["output", "input", "attention_output", "output_b", "attention_b"]],
    ("residual_add[fp16]", lambda: residual_add(F16), "output"),
    *[("apply_rotary_pos_emb[every two]", lambda: rotary(F32), operand)
      for operand in ["mixed_query", "key_layer"]],
    *[("apply_rotary_pos_emb[half, fp16]", lambda: rotary(F16, half=True), operand)
      for operand in ["mixed_query", "key_layer"]],
    *precisions("einsum_sec_sm_ecm", einsum, ["Q", "W"]),
    *[("moe_res_matmul", moe, operand) for operand in ["moe_res", "coef", "output"]],
]

def entry_of(function):
    return function.split("[")[0]


def test_every_entry_has_a_row():
    assert sorted({entry_of(f) for f, _, _ in REFUSED}) == sorted(registered_names(inferlayer))


def call(function, arguments):
    return getattr(inferlayer, entry_of(function))(*[value for _, value in arguments])


# The whole workspace as floats: the linear layer's output at offset 0 spans it.
WORKSPACE_VALUES = WORKSPACE_BYTES // 4
PROBE_WIDTH = 1024
assert WORKSPACE_VALUES % PROBE_WIDTH == 0


def whole_workspace():
    rows = WORKSPACE_VALUES // PROBE_WIDTH
    return inferlayer.linear_layer_fp32(torch.zeros(1, rows, 4), torch.zeros(4, PROBE_WIDTH),
                                        torch.zeros(PROBE_WIDTH), 1).reshape(-1)


def attention(tokens, keys):
    return inferlayer.softmax_context_fp32(v(1, tokens, 48, seed=9), torch.zeros(1, keys), 0, False,
                                           False, 2, 1.0, True, False, 1, False, 0, 1, NO_ALIBI)


@pytest.mark.parametrize("function,builder,operand", REFUSED,
                         ids=[f"{f}-{o}" for f, _, o in REFUSED])
def test_negated_views_are_refused_before_anything_is_written(function, builder, operand):
    arguments = builder()
    index = [name for name, _ in arguments].index(operand)
    arguments[index] = (operand, negated_view(arguments[index][1]))
    tensors = [value for _, value in arguments if isinstance(value, torch.Tensor)]
    before = [t.resolve_neg().clone() for t in tensors]
    attention(4, 4)  # a prompt of 4 tokens: the next step sees 5 keys
    probe = whole_workspace()
    probe.copy_(uniform(WORKSPACE_VALUES, seed=3))
    probed = probe.clone()

    with pytest.raises(ValueError, match="^" + re.escape(MESSAGE.format(operand)) + "$"):
        call(function, arguments)
    assert all(torch.equal(old, t.resolve_neg()) for old, t in zip(before, tensors))
    assert torch.equal(probe, probed), "the workspace was written"
    _, keys, _ = attention(1, 5)
    assert keys.shape[2] == 5, "the token counter moved"


def outcome(function, arguments):
    """What a call returns and leaves in its tensors, as the values PyTorch shows."""
    returned = call(function, arguments)
    returned = [] if returned is None else returned if isinstance(returned, list) else [returned]
    tensors = [value for _, value in arguments if isinstance(value, torch.Tensor)]
    return [t.resolve_neg().clone() for t in returned + tensors]


# Negated views of operands that this call's kernels do not read: taken as
# the plain tensor would be.
UNREAD = [
    ("qkv_gemm_fp32", lambda: qkv_gemm(F32, add_bias=False), "bias"),
    ("vector_matmul_fp32", lambda: vector_matmul(F32), "q_scale"),
    ("mlp_gemm_fp32", lambda: mlp_gemm(F32, after_attn=False), "input"),
    ("mlp_gemm_fp32", lambda: mlp_gemm(F32, after_attn=False), "input_bias"),
    ("softmax_context_int8", softmax_context_int8, "new_value"),
    ("residual_add", lambda: residual_add(F32, preln=False), "attention_output"),
    ("apply_rotary_pos_emb", lambda: rotary(F32, rotary_dim=0), "mixed_query"),
]


@pytest.mark.parametrize("function,builder,operand", UNREAD, ids=[f"{f}-{o}" for f, _, o in UNREAD])
def test_negated_views_that_no_kernel_reads_are_taken(function, builder, operand):
    plain = outcome(function, builder())
    arguments = builder()
    index = [name for name, _ in arguments].index(operand)
    arguments[index] = (operand, negated_view(arguments[index][1]))
    served = outcome(function, arguments)
    assert len(served) == len(plain)
    assert all(torch.equal(a, b) for a, b in zip(served, plain))


def np64(t):
    return t.double().numpy()


def test_a_resolved_negated_input_is_served_with_its_values():
    x, bias = v(1, 2, 16), v(16, seed=1)
    resolved = torch._neg_view(x).resolve_neg()
    assert not resolved.is_neg()
    result = inferlayer.bias_gelu_fp32(resolved, bias)
    assert_close(result, gelu(-np64(x) + np64(bias)))


def test_a_resolved_negated_weight_is_served_with_its_values():
    x, weight, bias = v(1, 2, 16, dtype=F16), v(16, 8, dtype=F16, seed=1), v(8, dtype=F16, seed=2)
    resolved = torch._neg_view(weight).resolve_neg()
    assert not resolved.is_neg()
    result = inferlayer.linear_layer_fp16(x, resolved, bias, 1)
    assert_close(result, np64(x) @ -np64(weight) + np64(bias))
