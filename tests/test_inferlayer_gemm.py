"""Projection operators in fp32 and fp16, with their int8 weight switch:
QKV with layer norm, MLP with residual layer norm and activation, vector
matmul, linear layer, the fused GEMM-GELU-GEMM block and the einsum; and the
workspace views that later calls overwrite."""
import numpy as np
import pytest
import torch

import inferlayer
from inferlayer_reference import (DTYPES, assert_close, dequantize_rows, function, gelu, layer_norm,
                                  uniform, workspace)  # noqa: F401  (fixture)

EPS = 1e-5
NO_SCALE = torch.zeros(1)


def np64(t):
    return t.double().numpy()


def int8_weight(out, hidden, groups, seed=7):
    generator = torch.Generator().manual_seed(seed)
    weight = torch.randint(-128, 128, (out, hidden), generator=generator, dtype=torch.int8)
    scales = uniform(groups, low=0.002, high=0.02, seed=seed)
    return weight, scales, dequantize_rows(weight, scales, groups)


def layer_norm_operands(hidden, dtype, seed=1):
    return (uniform(hidden, low=0.5, high=1.5, seed=seed).to(dtype),
            uniform(hidden, low=-0.2, high=0.2, seed=seed + 1).to(dtype))


@pytest.mark.parametrize("precision", DTYPES)
@pytest.mark.parametrize("add_bias", [False, True])
@pytest.mark.parametrize("q_int8", [False, True])
def test_qkv_gemm_normalises_then_projects(precision, add_bias, q_int8):
    dtype = DTYPES[precision]
    batch, tokens, hidden, out = 2, 3, 64, 192
    x = uniform(batch, tokens, hidden, seed=2).to(dtype)
    gamma, beta = layer_norm_operands(hidden, dtype)
    bias = uniform(out, seed=3).to(dtype)
    if q_int8:
        weight, scales, w = int8_weight(out, hidden, 3)
        w = w.T
    else:
        weight, scales = uniform(hidden, out, low=-0.2, high=0.2, seed=4).to(dtype), NO_SCALE
        w = np64(weight)
    output, normed = function("qkv_gemm", precision)(x, weight, scales, bias, gamma, beta, EPS,
                                                       add_bias, 2, q_int8)
    expected_norm = layer_norm(np64(x), np64(gamma), np64(beta), EPS)
    assert output.shape == (batch, tokens, out) and normed.shape == x.shape
    assert_close(normed, expected_norm)
    assert_close(output, np64(normed) @ w + (np64(bias) if add_bias else 0))


ACTIVATIONS = {0: lambda x: x, 1: gelu, 2: lambda x: np.maximum(x, 0), 7: lambda x: x}


@pytest.mark.parametrize("precision", DTYPES)
@pytest.mark.parametrize("activation", ACTIVATIONS)
@pytest.mark.parametrize("mlp_after_attn", [False, True])
@pytest.mark.parametrize("q_int8", [False, True])
def test_mlp_gemm_applies_residual_norm_projection_and_activation(precision, activation,
                                                                   mlp_after_attn, q_int8):
    dtype = DTYPES[precision]
    batch, tokens, hidden, out = 1, 4, 64, 128
    x = uniform(batch, tokens, hidden, seed=5).to(dtype)
    residual = uniform(batch, tokens, hidden, seed=6).to(dtype)
    input_bias = uniform(hidden, seed=7).to(dtype)
    gamma, beta = layer_norm_operands(hidden, dtype, seed=8)
    bias = uniform(out, seed=9).to(dtype)
    if q_int8:
        weight, scales, w = int8_weight(out, hidden, 2)
        w = w.T
    else:
        weight, scales = uniform(hidden, out, low=-0.2, high=0.2, seed=10).to(dtype), NO_SCALE
        w = np64(weight)
    output, normed = function("mlp_gemm", precision)(x, residual, input_bias, weight, bias, gamma,
                                                       beta, EPS, True, mlp_after_attn, scales, q_int8,
                                                       activation)
    vals = np64(x) + np64(residual) + np64(input_bias) if mlp_after_attn else np64(residual)
    assert_close(normed, layer_norm(vals, np64(gamma), np64(beta), EPS))
    product = np64(normed) @ w
    if activation in (1, 2):
        product = ACTIVATIONS[activation](product + np64(bias))
    assert output.shape == (batch, tokens, out)
    assert_close(output, product)


@pytest.mark.parametrize("precision", DTYPES)
@pytest.mark.parametrize("async_op", [False, True])
@pytest.mark.parametrize("q_int8", [False, True])
def test_vector_matmul_returns_a_new_product(precision, async_op, q_int8):
    dtype = DTYPES[precision]
    x = uniform(2, 6, 64, seed=11).to(dtype).transpose(0, 1)
    if q_int8:
        weight, scales, w = int8_weight(64, 64, 1)
        w = w.T
    else:
        weight, scales = uniform(64, 24, low=-0.2, high=0.2, seed=12).to(dtype), NO_SCALE
        w = np64(weight)
    result = function("vector_matmul", precision)(x, weight, async_op, scales, q_int8)
    workspace_start = inferlayer.linear_layer_fp32(torch.zeros(1, 1, 8), torch.zeros(8, 8),
                                                   torch.zeros(8), 1).data_ptr()
    assert result.data_ptr() != workspace_start
    assert_close(result, np64(x) @ w)


@pytest.mark.parametrize("precision", DTYPES)
def test_linear_layer_adds_its_bias(precision):
    dtype = DTYPES[precision]
    x = uniform(3, 2, 32, seed=13).to(dtype)
    weight = uniform(32, 40, low=-0.3, high=0.3, seed=14).to(dtype)
    bias = uniform(40, seed=15).to(dtype)
    result = function("linear_layer", precision)(x, weight, bias, 1)
    assert result.shape == (3, 2, 40)
    assert_close(result, np64(x) @ np64(weight) + np64(bias))


@pytest.mark.parametrize("precision", DTYPES)
@pytest.mark.parametrize("epsilon,pre_layer_norm,async_op", [(1e-5, False, False), (0.3, True, True)])
def test_fused_gemm_gelu_ignores_its_flags(precision, epsilon, pre_layer_norm, async_op):
    dtype = DTYPES[precision]
    x = uniform(2, 3, 32, seed=16).to(dtype)
    weight = uniform(32, 64, low=-0.3, high=0.3, seed=17).to(dtype)
    bias = uniform(64, seed=18).to(dtype)
    weight_out = uniform(64, 16, low=-0.3, high=0.3, seed=19).to(dtype)
    result = function("fused_gemm_gelu", precision)(x, weight, bias, weight_out, epsilon,
                                                      pre_layer_norm, async_op)
    intermediate = gelu(np64(x) @ np64(weight) + np64(bias))
    if dtype == torch.float16:
        intermediate = intermediate.astype(np.float16).astype(np.float64)
    assert_close(result, intermediate @ np64(weight_out))


@pytest.mark.parametrize("precision", DTYPES)
@pytest.mark.parametrize("s,e,c,m", [(2, 3, 4, 5), (5, 1, 7, 3)])
def test_einsum_contracts_the_first_dimension(precision, s, e, c, m):
    dtype = DTYPES[precision]
    q = uniform(s, e, c, seed=20).to(dtype)
    w = uniform(s, m, seed=21).to(dtype)
    result = function("einsum_sec_sm_ecm", precision)(q, w)
    assert result.shape == (e, c, m)
    assert_close(result, np.einsum("sec,sm->ecm", np64(q), np64(w)))


def test_workspace_results_are_views_that_later_calls_overwrite():
    x = uniform(1, 2, 16, seed=22)
    gamma, beta = torch.ones(16), torch.zeros(16)
    output, normed = inferlayer.qkv_gemm_fp32(x, uniform(16, 48, seed=23), NO_SCALE, torch.zeros(48),
                                              gamma, beta, EPS, False, 1, False)
    first = output.clone()
    linear = inferlayer.linear_layer_fp32(x, torch.eye(16), torch.zeros(16), 1)
    assert linear.data_ptr() == output.data_ptr()
    assert torch.equal(output.flatten()[:32], x.flatten()) and not torch.equal(output, first)
    assert_close(normed, layer_norm(np64(x), np64(gamma), np64(beta), EPS))
    einsum = inferlayer.einsum_sec_sm_ecm_fp32(torch.ones(1, 1, 2), torch.ones(1, 3))
    assert einsum.data_ptr() == output.data_ptr()


def mlp_result(tokens, hidden, width):
    """An MLP projection's result: a view of the workspace's first values."""
    x = uniform(1, tokens, hidden, seed=24)
    weight = uniform(hidden, width, low=-0.1, high=0.1, seed=25)
    output, _ = inferlayer.mlp_gemm_fp32(x, x, torch.zeros(hidden), weight, torch.zeros(width),
                                         torch.ones(hidden), torch.zeros(hidden), EPS, True, False,
                                         NO_SCALE, False, 0)
    return output


def linear_over_mlp_result():
    inputs = mlp_result(16, 256, 1024)
    weight = uniform(1024, 64, low=-0.1, high=0.1, seed=26)
    bias = uniform(64, seed=27)
    expected = np64(inputs) @ np64(weight) + np64(bias)
    return inferlayer.linear_layer_fp32(inputs, weight, bias, 1), expected


def einsum_over_mlp_result():
    q = mlp_result(4, 64, 48).view(4, 6, 8)
    w = uniform(4, 5, seed=28)
    expected = np.einsum("sec,sm->ecm", np64(q), np64(w))
    return inferlayer.einsum_sec_sm_ecm_fp32(q, w), expected


def einsum_with_an_mlp_result_as_w():
    w = mlp_result(8, 32, 16).view(8, 16)
    q = uniform(8, 2, 4, seed=29)
    expected = np.einsum("sec,sm->ecm", np64(q), np64(w))
    return inferlayer.einsum_sec_sm_ecm_fp32(q, w), expected


@pytest.mark.parametrize("call", [linear_over_mlp_result, einsum_over_mlp_result,
                                  einsum_with_an_mlp_result_as_w], ids=lambda c: c.__name__)
def test_a_workspace_result_passed_back_in_is_read_before_it_is_overwritten(call):
    """The operators write their result where the operand lies."""
    result, expected = call()
    assert_close(result, expected)
