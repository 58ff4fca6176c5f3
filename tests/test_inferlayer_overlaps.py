"""Operands that share memory with what a call writes. An in-place operator
whose operands partly overlap the tensor it updates would let one row's
store change what another row has yet to read: such calls are refused
before anything is written, while an operand that is the very tensor being
updated is served element by element. An operator whose activation,
weight, bias, mask or alibi lies in a workspace region it writes reads them
before they are overwritten. A first workspace whose byte count passes 2^64
is refused instead of wrapping to a small buffer."""
import numpy as np
import pytest
import torch

import inferlayer
from fresh_interpreter import run_fresh
from inferlayer_reference import (assert_close, dequantize_rows, gelu, layer_norm, masked_softmax,
                                  uniform, workspace)  # noqa: F401

ROWS, H = 8, 16
N = ROWS * H


def np64(t):
    return t.double().numpy()


def shifted_pair(shift):
    """Two [1, ROWS, H] float views of one buffer, the second `shift` values
    behind the first (0: the very same tensor)."""
    buffer = uniform(N + shift, seed=3)
    return buffer, buffer[shift:shift + N].view(1, ROWS, H), buffer[:N].view(1, ROWS, H)


def call_residual_add(written, read):
    inferlayer.residual_add(written, read, uniform(1, ROWS, H, seed=4), uniform(H, seed=5),
                            uniform(H, seed=6), 1, True, False, False)


def call_residual_add_attention(written, read):
    inferlayer.residual_add(written, uniform(1, ROWS, H, seed=4), read, uniform(H, seed=5),
                            uniform(H, seed=6), 2, False, True, False)


def call_moe(written, read):
    inferlayer.moe_res_matmul(read, uniform(2 * H, seed=7), written)


def call_bias_residual(written, read):
    inferlayer.bias_residual_fp32(written, read, uniform(H, seed=8))


def call_rotary(written, read):
    inferlayer.apply_rotary_pos_emb(read, written, H // 2, 3, 2, False, True)


def call_bias_add_with_row(written, _):
    inferlayer.bias_add_fp32(written, written[0, 0])


def call_residual_add_with_bias_row(written, _):
    inferlayer.residual_add(written, uniform(1, ROWS, H, seed=4), uniform(1, ROWS, H, seed=9),
                            written[0, 1], uniform(H, seed=6), 1, True, False, False)


def call_moe_with_coef_rows(written, _):
    inferlayer.moe_res_matmul(uniform(1, ROWS, H, seed=10), written.reshape(-1)[:2 * H], written)


PARTIAL_OVERLAPS = {
    "residual_add output over input": (call_residual_add, 4),
    "residual_add output over attention_output": (call_residual_add_attention, 4),
    "moe_res_matmul output over moe_res": (call_moe, 8),
    "bias_residual input over residual": (call_bias_residual, 4),
    "apply_rotary_pos_emb key over query": (call_rotary, H // 2),
    "bias_add with the input's first row as bias": (call_bias_add_with_row, 4),
    "residual_add with an output row as output_b": (call_residual_add_with_bias_row, 4),
    "moe_res_matmul with the output's first rows as coef": (call_moe_with_coef_rows, 4),
}


@pytest.mark.parametrize("case", PARTIAL_OVERLAPS)
def test_partly_overlapping_operands_are_refused_before_anything_is_written(case):
    call, shift = PARTIAL_OVERLAPS[case]
    buffer, written, read = shifted_pair(shift)
    before = buffer.clone()
    with pytest.raises(ValueError, match="must not share memory"):
        call(written, read)
    assert torch.equal(buffer, before)


def test_an_operand_that_is_the_updated_tensor_itself_is_served():
    """Exact aliasing reads every value before the same thread writes it."""
    x = uniform(1, ROWS, H, seed=11)
    ob = uniform(H, seed=12)
    expected = 2 * np64(x) + np64(ob)
    inferlayer.residual_add(x, x, uniform(1, ROWS, H, seed=13), ob, ob, 1, True, False, False)
    assert_close(x, expected)

    m = uniform(1, ROWS, H, seed=14)
    coef = uniform(2 * H, seed=15)
    expected = np64(m) * (np64(coef[:H]) + np64(coef[H:]))
    inferlayer.moe_res_matmul(m, coef, m)
    assert_close(m, expected)

    q = uniform(1, ROWS, H, seed=16)
    q_alone, k_alone = q.clone(), q.clone()
    inferlayer.apply_rotary_pos_emb(q_alone, k_alone, H // 2, 3, 2, False, True)
    inferlayer.apply_rotary_pos_emb(q, q, H // 2, 3, 2, False, True)
    assert torch.equal(q, q_alone)


def workspace_start(width):
    """A [width] view of the workspace's first values, where every GEMM
    operator writes its output."""
    return inferlayer.linear_layer_fp32(torch.zeros(1, 1, 4), torch.zeros(4, width),
                                        torch.zeros(width), 1).reshape(-1)


def linear_with_workspace_bias(x, w, b):
    bias = workspace_start(w.shape[1]).copy_(b)
    return inferlayer.linear_layer_fp32(x, w, bias, 1), np64(x) @ np64(w) + np64(b)


def linear_with_workspace_weight(x, w, b):
    weight = workspace_start(w.numel())[:w.numel()].view(w.shape).copy_(w)
    return inferlayer.linear_layer_fp32(x, weight, b, 1), np64(x) @ np64(w) + np64(b)


def qkv_with_workspace_bias(x, w, b):
    gamma, beta = uniform(H, seed=17), uniform(H, seed=18)
    bias = workspace_start(w.shape[1]).copy_(b)
    out, _ = inferlayer.qkv_gemm_fp32(x, w, torch.zeros(0), bias, gamma, beta, 1e-5, True, 1,
                                      False)
    return out, layer_norm(np64(x), np64(gamma), np64(beta), 1e-5) @ np64(w) + np64(b)


def qkv_with_gamma_in_the_normalised_input(x, w, b):
    """gamma over the first row of the normalised input, which lies behind
    room for 3 x hidden output values per row."""
    at = 3 * x.shape[0] * x.shape[1] * H
    gamma_values, beta = uniform(H, low=0.5, high=1.5, seed=26), uniform(H, seed=27)
    gamma = workspace_start(at + H)[at:].copy_(gamma_values)
    out, _ = inferlayer.qkv_gemm_fp32(x, w, torch.zeros(0), b, gamma, beta, 1e-5, True, 1, False)
    normed = layer_norm(np64(x), np64(gamma_values), np64(beta), 1e-5)
    return out, normed @ np64(w) + np64(b)


def in_the_workspace(values, at):
    """A view of the workspace from value `at` on holding `values`."""
    return workspace_start(at + values.numel())[at:].view(values.shape).copy_(values)


def under_the_normalised_input(x):
    """x, of 64 rows, placed in the workspace with its last 32 rows under the
    first 32 normalised rows: the layer norm writes normalised row r over
    input row r + 32, whose block runs well after block r."""
    return in_the_workspace(x, 3 * x.numel() - x.numel() // 2)


def qkv_with_the_input_over_the_normalised_input(_x, w, b):
    x = uniform(2, 32, H, seed=35)
    gamma, beta = uniform(H, low=0.5, high=1.5, seed=32), uniform(H, seed=33)
    out, _ = inferlayer.qkv_gemm_fp32(under_the_normalised_input(x), w, torch.zeros(0), b, gamma,
                                      beta, 1e-5, True, 1, False)
    return out, layer_norm(np64(x), np64(gamma), np64(beta), 1e-5) @ np64(w) + np64(b)


def int8_qkv(x, scale_values, place=lambda x, scales: (x, scales)):
    """The int8 qkv projection of x [batch, tokens, 64] over a weight
    [192, 64] in 3 groups of scale_values, with the input and the scales
    that `place` returns for them."""
    generator = torch.Generator().manual_seed(29)
    weight = torch.randint(-128, 128, (192, 64), generator=generator, dtype=torch.int8)
    b = uniform(192, seed=31)
    gamma, beta = torch.ones(64), torch.zeros(64)
    normed = layer_norm(np64(x), np64(gamma), np64(beta), 1e-5)
    expected = normed @ dequantize_rows(weight, scale_values, 3).T + np64(b)
    inputs, scales = place(x, scale_values)
    out, _ = inferlayer.qkv_gemm_fp32(inputs, weight, scales, b, gamma, beta, 1e-5, True, 1, True)
    return out, expected


def int8_qkv_with_scales_in_the_normalised_input(*_):
    """The scales over the first values of the normalised input, which the
    layer norm writes before the weight is expanded."""
    return int8_qkv(uniform(2, 3, 64, seed=28), uniform(3, low=0.002, high=0.02, seed=30),
                    lambda x, scales: (x, in_the_workspace(scales, 3 * 6 * 64)))


def int8_qkv_with_the_input_over_the_normalised_input(*_):
    return int8_qkv(uniform(2, 32, 64, seed=34), uniform(3, low=0.002, high=0.02, seed=30),
                    lambda x, scales: (under_the_normalised_input(x), scales))


def mlp_with_workspace_weight(x, w, b):
    gamma, beta = uniform(H, seed=19), uniform(H, seed=20)
    residual, input_bias = uniform(*x.shape, seed=21), uniform(H, seed=22)
    weight = workspace_start(w.numel())[:w.numel()].view(w.shape).copy_(w)
    out, _ = inferlayer.mlp_gemm_fp32(x, residual, input_bias, weight, b, gamma, beta, 1e-5, True,
                                      True, torch.zeros(0), False, 1)
    normed = layer_norm(np64(x) + np64(residual) + np64(input_bias), np64(gamma), np64(beta), 1e-5)
    return out, gelu(normed @ np64(w) + np64(b))


# A prompt of 16 tokens of hidden size 16 in 2 heads: the call writes its
# context at 4 x 256 values, temp_buf and the scores behind it (from 6 x 256
# on), the query at 8 x 256 and layer 0's keys and values from 2048 x 16 on,
# 128 slots of 8 values per head. The split writes the queries, then the
# keys, then the values of all tokens.
CONTEXT_SHAPE, CONTEXT_HEADS = (1, 16, 3 * 16), 2
CONTEXT_VALUES = 256
LAYER_0_KEYS = 2048 * 16


def prompt_attention(qkv, mask, alibi=None):
    """Causal attention of the prompt over its own keys, norm factor 1, with
    a mask of one row per batch row."""
    qkv = np64(qkv)
    batch, tokens, width = qkv.shape
    hidden = width // 3
    q, k, v = (qkv[..., i * hidden:(i + 1) * hidden]
               .reshape(batch, tokens, CONTEXT_HEADS, -1).transpose(0, 2, 1, 3) for i in range(3))
    p = masked_softmax(q @ k.transpose(0, 1, 3, 2), mask, mask_stride=1, triangular=True,
                       alibi=alibi)
    return (p @ v).transpose(0, 2, 1, 3).reshape(batch, tokens, hidden)


def context_with(qkv_at=None, mask_at=None, alibi_at=None):
    """softmax_context_fp32 over operands of which the one given a place
    lies in the workspace there, and its reference from private copies."""
    qkv = uniform(*CONTEXT_SHAPE, seed=40)
    mask = uniform(1, CONTEXT_SHAPE[1], low=-2, high=0, seed=41)
    alibi = uniform(1, CONTEXT_HEADS, CONTEXT_SHAPE[1], seed=42)
    expected = prompt_attention(qkv, mask, alibi)
    operands = [t if at is None else in_the_workspace(t, at)
                for t, at in [(qkv, qkv_at), (mask, mask_at), (alibi, alibi_at)]]
    out, _, _ = inferlayer.softmax_context_fp32(operands[0], operands[1], 0, False, False,
                                                CONTEXT_HEADS, 1.0, True, False, 1, False, 0, 1,
                                                operands[2])
    return out, expected


OPERANDS_IN_THE_WRITTEN_WORKSPACE = {
    "linear_layer bias": linear_with_workspace_bias,
    "linear_layer weight": linear_with_workspace_weight,
    "qkv_gemm bias": qkv_with_workspace_bias,
    "qkv_gemm gamma": qkv_with_gamma_in_the_normalised_input,
    "qkv_gemm input": qkv_with_the_input_over_the_normalised_input,
    "int8 qkv_gemm scales": int8_qkv_with_scales_in_the_normalised_input,
    "int8 qkv_gemm input": int8_qkv_with_the_input_over_the_normalised_input,
    "mlp_gemm weight": mlp_with_workspace_weight,
    # The last tokens' values under the query, or under head 0's keys.
    "softmax_context qkv over the query": lambda *_: context_with(qkv_at=6 * CONTEXT_VALUES),
    "softmax_context qkv over the keys":
        lambda *_: context_with(qkv_at=LAYER_0_KEYS + 16 * 8 - 3 * CONTEXT_VALUES),
    "softmax_context mask over the scores": lambda *_: context_with(mask_at=6 * CONTEXT_VALUES),
    "softmax_context alibi over the query": lambda *_: context_with(alibi_at=8 * CONTEXT_VALUES),
}


@pytest.mark.parametrize("case", OPERANDS_IN_THE_WRITTEN_WORKSPACE)
def test_operands_in_the_written_workspace_are_read_first(case):
    x = uniform(2, 3, H, seed=23)
    w = uniform(H, H, seed=24, low=-0.3, high=0.3)
    b = uniform(H, seed=25)
    result, expected = OPERANDS_IN_THE_WRITTEN_WORKSPACE[case](x, w, b)
    assert_close(result, expected)


@pytest.mark.parametrize("mlp_after_attn, preln", [(True, True), (False, False)])
@pytest.mark.parametrize("mp_size", [0, -2])
def test_residual_add_refuses_a_model_parallel_size_below_one(mlp_after_attn, preln, mp_size):
    output = uniform(1, 2, 8, seed=26)
    before = output.clone()
    with pytest.raises(ValueError, match="mp_size"):
        inferlayer.residual_add(output, uniform(1, 2, 8, seed=27), uniform(1, 2, 8, seed=28),
                                uniform(8, seed=29), uniform(8, seed=30), mp_size, mlp_after_attn,
                                True, preln)
    assert torch.equal(output, before)


def test_residual_add_without_the_scale_takes_any_model_parallel_size():
    output, inp, ob = uniform(1, 2, 8, seed=31), uniform(1, 2, 8, seed=32), uniform(8, seed=33)
    expected = np64(output) + np64(inp) + np64(ob)
    inferlayer.residual_add(output, inp, uniform(1, 2, 8, seed=34), ob, uniform(8, seed=35), 0,
                            True, False, False)
    assert_close(output, expected)


# (batch, hidden, num_layers) of a first fp16 call whose workspace,
# (2048 + 256 * num_layers) * batch * hidden * 2 bytes, passes 2^64 and
# would wrap to 31.7 MiB (linear_layer) or 227 MiB (qkv_gemm, whose layer
# norm takes at most 524288 values a row).
WRAPPING_SHAPES = {
    "linear_layer_fp16": (1, 8388894, 4294820861),
    "qkv_gemm_fp16": (32, 524054, 2148442532),
}


@pytest.mark.parametrize("operator", WRAPPING_SHAPES)
def test_a_first_workspace_past_2_to_the_64_bytes_is_refused(operator):
    batch, hidden, layers = WRAPPING_SHAPES[operator]
    out = run_fresh(f"""
        import torch, inferlayer
        B, H, L = {batch}, {hidden}, {layers}
        x = torch.zeros(B, 1, H, dtype=torch.float16)
        w = torch.zeros(H, 4, dtype=torch.float16)
        b = torch.zeros(4, dtype=torch.float16)
        g = torch.ones(H, dtype=torch.float16)
        try:
            if "{operator}" == "linear_layer_fp16":
                inferlayer.linear_layer_fp16(x, w, b, L)
            else:
                inferlayer.qkv_gemm_fp16(x, w, torch.zeros(0), b, g, g, 1e-5, True, L, False)
            print("accepted")
        except ValueError as e:
            print("refused", "2^64" in str(e))
        small = torch.zeros(1, 1, 8, dtype=torch.float16)
        try:
            inferlayer.mlp_gemm_fp16(small, small, small[0, 0], w[:8], b, g[:8], g[:8], 1e-5,
                                     True, True, torch.zeros(0), False, 1)
            print("workspace left behind")
        except RuntimeError as e:
            print("no workspace", "not allocated" in str(e))
        """)
    assert out.split("\n")[:2] == ["refused True", "no workspace True"]
