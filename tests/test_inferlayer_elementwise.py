"""Element-wise and row-wise operators: bias with GELU, ReLU or alone, the
residual-bias add, layer norm, the closing residual update, rotary position
embedding and the mixture-of-experts residual mix."""
import numpy as np
import pytest
import torch

import inferlayer
from inferlayer_reference import (DTYPES, assert_close, function, gelu, layer_norm, rotate, uniform,
                                  workspace)  # noqa: F401  (fixture)


def np64(t):
    return t.double().numpy()


BIAS_OPERATORS = {"bias_gelu": gelu, "bias_add": lambda x: x, "bias_relu": lambda x: np.maximum(x, 0)}


@pytest.mark.parametrize("precision", DTYPES)
@pytest.mark.parametrize("name", BIAS_OPERATORS)
@pytest.mark.parametrize("contiguous", [True, False])
@pytest.mark.parametrize("width", [16, 12, 3])
def test_bias_operators_update_the_contiguous_input(precision, name, contiguous, width):
    dtype = DTYPES[precision]
    base = uniform(3, 2, width, low=-3, high=3, seed=1).to(dtype)
    x = base if contiguous else base.transpose(0, 1)
    before = x.clone()
    bias = uniform(width, seed=2).to(dtype)
    result = function(name, precision)(x, bias)
    assert_close(result, BIAS_OPERATORS[name](np64(before) + np64(bias)))
    assert (result.data_ptr() == x.data_ptr()) == contiguous
    if not contiguous:
        assert torch.equal(x, before)


# Inputs within a block's worth of 2^31 - 1 values (4 GiB of halves each):
# rounding their count up to whole blocks passed an int, the grid asked for
# was refused, and no value took the bias. The first and last values are
# compared.
@pytest.mark.parametrize("rows,width", [(2**28 - 1, 8), (2**31 - 1, 1)])
def test_bias_add_reaches_the_last_of_2_to_the_31_values(rows, width):
    x = torch.zeros(1, rows, width, dtype=torch.float16)
    result = inferlayer.bias_add_fp16(x, torch.ones(width, dtype=torch.float16))
    assert result.data_ptr() == x.data_ptr()
    assert bool((x[0, :8] == 1).all()) and bool((x[0, -8:] == 1).all())


@pytest.mark.parametrize("precision", DTYPES)
def test_bias_residual_adds_residual_and_bias(precision):
    dtype = DTYPES[precision]
    x = uniform(2, 3, 8, seed=3).to(dtype)
    residual = uniform(2, 3, 8, seed=4).to(dtype).transpose(0, 1).contiguous().transpose(0, 1)
    bias = uniform(8, seed=5).to(dtype)
    expected = np64(x) + np64(residual) + np64(bias)
    result = function("bias_residual", precision)(x, residual, bias)
    assert result.data_ptr() == x.data_ptr()
    assert_close(result, expected)


@pytest.mark.parametrize("precision", DTYPES)
@pytest.mark.parametrize("hidden", [2, 64, 1030])
def test_layer_norm_returns_a_new_tensor(precision, hidden):
    dtype = DTYPES[precision]
    x = uniform(2, 3, hidden, low=-2, high=3, seed=6).to(dtype)
    before = x.clone()
    gamma = uniform(hidden, low=0.5, high=1.5, seed=7).to(dtype)
    beta = uniform(hidden, seed=8).to(dtype)
    result = function("layer_norm", precision)(x, gamma, beta, 1e-5)
    assert result.data_ptr() != x.data_ptr() and torch.equal(x, before)
    assert_close(result, layer_norm(np64(x), np64(gamma), np64(beta), 1e-5))


# The widest rows: 256 entries for each of 1024 threads, an entry being a
# float or a pair of halves.
@pytest.mark.parametrize("precision,hidden", [("fp32", 262144), ("fp16", 262146), ("fp16", 524288)])
def test_layer_norm_of_the_widest_rows(precision, hidden):
    dtype = DTYPES[precision]
    x = uniform(1, 2, hidden, low=-2, high=3, seed=36).to(dtype)
    gamma = uniform(hidden, low=0.5, high=1.5, seed=37).to(dtype)
    beta = uniform(hidden, seed=38).to(dtype)
    result = function("layer_norm", precision)(x, gamma, beta, 1e-5)
    assert_close(result, layer_norm(np64(x), np64(gamma), np64(beta), 1e-5))


# (mlp_after_attn, add_bias, preln, mp_size)
RESIDUAL_CASES = [(True, False, True, 1), (True, True, True, 2), (True, True, False, 2),
                  (False, True, False, 1), (False, False, True, 2), (False, True, True, 4)]


def residual_reference(output, x, attn, output_b, attention_b, mp_size, mlp_after_attn, add_bias,
                       preln):
    if mlp_after_attn:
        if preln:
            return output + (x + attn + output_b + attention_b) / mp_size
        return output + x + output_b
    return output + attn + (x + output_b + (attention_b if add_bias else 0)) / mp_size


@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES)
@pytest.mark.parametrize("mlp_after_attn,add_bias,preln,mp_size", RESIDUAL_CASES)
def test_residual_add_updates_the_output(dtype, mlp_after_attn, add_bias, preln, mp_size):
    shape = (2, 3, 16)
    output, x, attn = (uniform(*shape, seed=s).to(dtype) for s in (9, 10, 11))
    output_b, attention_b = (uniform(16, seed=s).to(dtype) for s in (12, 13))
    expected = residual_reference(*(np64(t) for t in (output, x, attn, output_b, attention_b)),
                                  mp_size, mlp_after_attn, add_bias, preln)
    attn_before = attn.clone()
    assert inferlayer.residual_add(output, x, attn, output_b, attention_b, mp_size, mlp_after_attn,
                                   add_bias, preln) is None
    assert_close(output, expected)
    assert torch.equal(attn, attn_before)


@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES)
@pytest.mark.parametrize("rotary_dim,offset", [(8, 0), (8, 5), (4, 3), (16, 2), (2, 7)])
def test_rotary_embedding_turns_the_leading_pairs(dtype, rotary_dim, offset):
    batch, tokens, heads, head = 2, 3, 2, 16
    query = uniform(batch, tokens, heads * head, seed=14).to(dtype)
    key = uniform(batch, tokens, heads * head, seed=15).to(dtype)
    positions = (offset + np.arange(tokens))[None, :, None]
    expected = [rotate(np64(t).reshape(batch, tokens, heads, head), positions, rotary_dim)
                for t in (query, key)]
    for flags in [(True, False), (False, True)]:
        q, k = inferlayer.apply_rotary_pos_emb(query.clone(), key.clone(), rotary_dim, offset, heads,
                                               *flags)
        assert_close(q.reshape(batch, tokens, heads, head), expected[0])
        assert_close(k.reshape(batch, tokens, heads, head), expected[1])


def test_rotary_embedding_without_a_flag_changes_nothing():
    query = uniform(1, 2, 8, seed=16)
    key = uniform(1, 2, 8, seed=17)
    before = (query.clone(), key.clone())
    q, k = inferlayer.apply_rotary_pos_emb(query, key, 8, 3, 1, False, False)
    assert torch.equal(q, before[0]) and torch.equal(k, before[1])


# One group per row, a few, and more groups than a block has threads.
@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES)
@pytest.mark.parametrize("hidden", [8, 4, 4104])
def test_moe_res_matmul_mixes_residual_and_output(dtype, hidden):
    moe_res = uniform(2, 3, hidden, seed=18).to(dtype)
    coef = uniform(2 * hidden, seed=19).to(dtype)
    output = uniform(2, 3, hidden, seed=20).to(dtype)
    expected = np64(moe_res) * np64(coef)[:hidden] + np64(output) * np64(coef)[hidden:]
    assert inferlayer.moe_res_matmul(moe_res, coef, output) is output
    assert_close(output, expected)


def residual_add_on(view):
    output, x, attn = (uniform(2, 3, 16, seed=s).half() for s in (21, 22, 23))
    output_b, attention_b = (uniform(16, seed=s).half() for s in (24, 25))
    expected = residual_reference(*(np64(t) for t in (output, x, attn, output_b, attention_b)), 2,
                                  True, True, True)
    inferlayer.residual_add(*(view(t) for t in (output, x, attn, output_b, attention_b)), 2, True,
                            True, True)
    return output, expected


def rotary_on(view):
    query, key = uniform(1, 3, 32, seed=26).half(), uniform(1, 3, 32, seed=27).half()
    positions = (2 + np.arange(3))[None, :, None]
    expected = rotate(np64(query).reshape(1, 3, 2, 16), positions, 8).reshape(1, 3, 32)
    rotated, _ = inferlayer.apply_rotary_pos_emb(view(query), view(key), 8, 2, 2, True, False)
    return rotated.view(torch.float16), expected


def moe_on(view):
    moe_res, output = uniform(2, 3, 8, seed=28).half(), uniform(2, 3, 8, seed=29).half()
    coef = uniform(16, seed=30).half()
    expected = np64(moe_res) * np64(coef)[:8] + np64(output) * np64(coef)[8:]
    inferlayer.moe_res_matmul(view(moe_res), view(coef), view(output))
    return output, expected


@pytest.mark.parametrize("call", [residual_add_on, rotary_on, moe_on], ids=lambda c: c.__name__)
def test_operators_dispatching_on_the_element_type_take_bfloat16_as_half(call):
    """Only fp32 data selects the float kernels; bfloat16 data goes to the
    __half kernels, which read its bits as halves."""
    result, expected = call(lambda t: t.view(torch.bfloat16))
    assert_close(result, expected)
