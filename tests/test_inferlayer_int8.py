"""Int8 weight operators: weights [out, in] expanded with group scales, merged
scale layouts, bias, layer norm and GELU around the product."""
import numpy as np
import pytest
import torch

import inferlayer
from inferlayer_reference import (assert_close, dequantize_merged, gelu, layer_norm, uniform,
                                  workspace)  # noqa: F401  (fixture)

EPS = 1e-5


def np64(t):
    return t.double().numpy()


def int8_weight(out, hidden, scales_count, seed=7):
    generator = torch.Generator().manual_seed(seed)
    weight = torch.randint(-128, 128, (out, hidden), generator=generator, dtype=torch.int8)
    return weight, uniform(scales_count, low=0.001, high=0.004, seed=seed)


def as_half(values):
    return np.asarray(values).astype(np.float16).astype(np.float64)


@pytest.mark.parametrize("add_bias", [False, True])
@pytest.mark.parametrize("groups", [1, 4])
def test_qkv_gemm_int8_normalises_and_projects(add_bias, groups):
    batch, tokens, hidden = 2, 3, 64
    x = uniform(batch, tokens, hidden, seed=1).half()
    gamma = uniform(hidden, low=0.5, high=1.5, seed=2).half()
    beta = uniform(hidden, low=-0.1, high=0.1, seed=3).half()
    weight, scales = int8_weight(3 * hidden, hidden, groups)
    bias = uniform(3 * hidden, seed=4).half()
    result = inferlayer.qkv_gemm_int8(x, weight, bias, gamma, beta, EPS, scales, groups, add_bias)
    normed = as_half(layer_norm(np64(x), np64(gamma), np64(beta), EPS))
    expected = normed @ dequantize_merged(weight, scales, groups, 0).T
    assert result.shape == (batch, tokens, 3 * hidden) and result.dtype == torch.float16
    assert_close(result, expected + (np64(bias) if add_bias else 0))


@pytest.mark.parametrize("merge_count,groups", [(0, 1), (0, 8), (1, 1), (1, 2), (2, 4)])
def test_vector_matmul_int8_uses_the_merged_scale_layout(merge_count, groups):
    x = uniform(4, 2, 32, seed=5).half().transpose(0, 1)
    weight, scales = int8_weight(24, 32, groups << merge_count)
    result = inferlayer.vector_matmul_int8(x, weight, scales, groups, merge_count)
    assert result.shape == (2, 4, 24)
    assert_close(result, np64(x) @ dequantize_merged(weight, scales, groups, merge_count).T)


def test_linear_layer_int8_adds_its_bias():
    x = uniform(1, 5, 16, seed=6).half()
    weight, scales = int8_weight(40, 16, 2)
    bias = uniform(40, seed=8).half()
    result = inferlayer.linear_layer_int8(x, weight, bias, scales, 2)
    assert result.shape == (1, 5, 40)
    assert_close(result, np64(x) @ dequantize_merged(weight, scales, 2, 0).T + np64(bias))


@pytest.mark.parametrize("pre_layer_norm", [False, True])
def test_mlp_gemm_int8_norms_the_residual_sum_then_applies_gelu(pre_layer_norm):
    batch, tokens, hidden, out = 1, 3, 32, 64
    x = uniform(batch, tokens, hidden, seed=9).half()
    residual = uniform(batch, tokens, hidden, seed=10).half()
    input_bias = uniform(hidden, seed=11).half()
    gamma = uniform(hidden, low=0.5, high=1.5, seed=12).half()
    beta = uniform(hidden, low=-0.1, high=0.1, seed=13).half()
    weight, scales = int8_weight(out, hidden, 2)
    bias = uniform(out, seed=14).half()
    output, second = inferlayer.mlp_gemm_int8(x, residual, input_bias, weight, bias, gamma, beta,
                                              EPS, scales, 2, pre_layer_norm)
    total = np64(x) + np64(residual) + np64(input_bias)
    normed = as_half(layer_norm(total, np64(gamma), np64(beta), EPS))
    expected = gelu(normed @ dequantize_merged(weight, scales, 2, 0).T + np64(bias))
    assert output.shape == (batch, tokens, out)
    assert_close(output, expected)
    assert_close(second, total if pre_layer_norm else normed)
