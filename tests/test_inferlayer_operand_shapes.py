"""Operands of the attention operators and of the int8 MLP that disagree
with each other, or share memory with the scores they are read against:
refused before anything is written, where they were read at the wrong places
or returned rows nobody wrote. Attention over no batch rows queues nothing
that could leave an error pending."""
import re

import pytest
import torch

import inferlayer
from hip_pending_error import HipRuntime
from inferlayer_reference import DTYPES, function, uniform, workspace  # noqa: F401  (fixture)

NO_ALIBI = torch.zeros(1)


def caller_attention(query, prev_key, prev_value, heads, mask=None):
    mask = torch.zeros(query.shape[0], prev_value.shape[1]).half() if mask is None else mask
    return inferlayer.softmax_context_int8(query, prev_key, torch.zeros(1), mask, prev_value,
                                           torch.zeros(1), heads, 0.3, False, False, False, 1,
                                           False)


def half(*sizes, seed=0):
    return uniform(*sizes, seed=seed).half()


# Batch 2, 2 heads of 8, one query, 5 keys, unless the case says otherwise:
# query [2, 1, 16], keys [2, 2, 8, 5] (transposed per head), values [2, 5, 16].
CALLER_SHAPES = [
    ("one query batch row, values of two",
     lambda: caller_attention(half(1, 1, 16), half(2, 2, 8, 5), half(2, 5, 16), 2),
     "prev_value.size(0) (2) must equal query.size(0) (1)"),
    ("values of width 18 over 4 heads",
     lambda: caller_attention(half(2, 1, 18), half(2, 4, 4, 5), half(2, 5, 18), 4),
     "must be a multiple of heads"),
    ("query twice as wide as the values",
     lambda: caller_attention(half(2, 1, 32), half(2, 2, 8, 5), half(2, 5, 16), 2),
     "query must hold 16 values per token"),
    ("keys of six positions, values of five",
     lambda: caller_attention(half(2, 1, 16), half(2, 2, 8, 6), half(2, 5, 16), 2),
     "prev_key must hold 5 keys"),
]


@pytest.mark.parametrize("name,call,message", CALLER_SHAPES, ids=[c[0] for c in CALLER_SHAPES])
def test_caller_keys_and_values_of_other_sizes_are_refused(name, call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call()


# (name, scores [B, heads, Q, K], mask, alibi, mp_size, message): masks and
# alibi tensors laid out by batch row with another number of rows per batch
# row than the softmax steps over, for which batch row 1 would read rows of
# batch row 0.
def per_batch_row_cases():
    return [
        ("mask per head", (2, 2, 3, 3), torch.zeros(2, 2, 3, 3), NO_ALIBI, 1, "attn_mask must hold 3 rows"),
        ("mask of rank 3 with more queries than keys", (2, 1, 4, 2), torch.zeros(2, 4, 2), NO_ALIBI, 1,
         "attn_mask must hold 2 rows"),
        ("alibi of twice the heads", (2, 2, 1, 3), torch.zeros(2, 3), torch.zeros(2, 4, 3), 1,
         "alibi must hold 2 rows"),
        ("alibi of three heads for two ranks of two", (2, 2, 1, 3), torch.zeros(2, 3), torch.zeros(2, 3, 3), 2,
         "alibi must hold 4 rows"),
    ]


@pytest.mark.parametrize("precision", DTYPES)
@pytest.mark.parametrize("case", per_batch_row_cases(), ids=[c[0] for c in per_batch_row_cases()])
def test_masks_and_alibi_of_other_rows_per_batch_row_are_refused(precision, case):
    _, shape, mask, alibi, mp_size, message = case
    dtype = DTYPES[precision]
    scores = uniform(*shape, seed=1).to(dtype)
    before = scores.clone()
    with pytest.raises(ValueError, match=message):
        function("softmax", precision)(scores, mask.to(dtype), alibi.to(dtype), False, False, False,
                                       0, False, 1.0, 0, mp_size)
    assert torch.equal(scores, before)


def softmax_reference(scores, mask_rows, alibi_rows):
    """scores [B, heads, Q, K] plus mask_rows [B, Q, K] and alibi_rows
    [B, heads, K], then exp(x - max) / (sum + 1e-6)."""
    x = scores.double() + mask_rows.double()[:, None] + alibi_rows.double()[:, :, None]
    e = torch.exp(x - x.max(-1, keepdim=True).values)
    return e / (e.sum(-1, keepdim=True) + 1e-6)


# (name, mask, its rows per query [B, Q, K], alibi, its rows per head
# [B, heads, K]) over scores [2, 2, 3, 3]: layouts whose rows per batch row
# agree with the softmax's, or whose first dimension is not the batch.
def served_cases():
    mask = uniform(2, 3, 3, low=-2, high=0, seed=4)
    alibi = uniform(2, 2, 3, low=-1, high=1, seed=5)
    return [
        ("gpt mask of one head", mask[:, None], mask, torch.zeros(1), torch.zeros(2, 2, 3)),
        ("one mask row for every query", mask[:, None, :1], mask[:, :1].expand(2, 3, 3),
         torch.zeros(1), torch.zeros(2, 2, 3)),
        ("alibi per batch row", mask[:, None], mask, alibi, alibi),
        ("alibi of batch x heads rows", mask[:, None], mask, alibi.reshape(4, 1, 3), alibi),
    ]


@pytest.mark.parametrize("precision", DTYPES)
@pytest.mark.parametrize("case", served_cases(), ids=[c[0] for c in served_cases()])
def test_masks_and_alibi_laid_out_like_the_scores_are_served(precision, case):
    _, mask, mask_rows, alibi, alibi_rows = case
    dtype = DTYPES[precision]
    scores = uniform(2, 2, 3, 3, low=-3, high=3, seed=6).to(dtype)
    expected = softmax_reference(scores, mask_rows.to(dtype), alibi_rows.to(dtype))
    result = function("softmax", precision)(scores, mask.to(dtype), alibi.to(dtype), False, False,
                                            False, 0, False, 1.0, 0, 1)
    tolerance = 2e-3 if dtype == torch.float16 else 1e-6
    torch.testing.assert_close(result.double(), expected, atol=tolerance, rtol=tolerance)


def test_attention_over_the_cache_refuses_a_mask_per_head():
    qkv = uniform(2, 3, 3 * 32, seed=2)
    with pytest.raises(ValueError, match="attn_mask must hold 3 rows"):
        inferlayer.softmax_context_fp32(qkv, torch.zeros(2, 2, 3, 3), 0, False, False, 2, 1.0, True,
                                        False, 1, False, 0, 1, NO_ALIBI)


# Masks and alibi tensors that share memory with the scores, which the
# softmax overwrites in place: other rows would read probabilities. Each case
# gives (scores, mask, alibi) carved from one buffer of 64 batch rows of 32
# heads of one query of 4 keys.
def aliased_cases():
    def mask_over_first_rows(buffer):
        return buffer, buffer.view(-1, 4)[:64], NO_ALIBI.to(buffer.dtype)

    def alibi_over_the_scores(buffer):
        return buffer, torch.zeros(64, 4, dtype=buffer.dtype), buffer.view(64, 32, 4)

    def alibi_one_batch_row_behind(buffer):
        return buffer[1:], torch.zeros(63, 4, dtype=buffer.dtype), buffer[:63].view(63, 32, 4)

    return [("mask over the first score rows", mask_over_first_rows, "attn_mask"),
            ("alibi over the scores", alibi_over_the_scores, "alibi"),
            ("alibi one batch row behind the scores", alibi_one_batch_row_behind, "alibi")]


@pytest.mark.parametrize("precision", DTYPES)
@pytest.mark.parametrize("case", aliased_cases(), ids=[c[0] for c in aliased_cases()])
def test_masks_and_alibi_sharing_memory_with_the_scores_are_refused(precision, case):
    _, operands, name = case
    buffer = uniform(64, 32, 1, 4, seed=3).to(DTYPES[precision])
    before = buffer.clone()
    scores, mask, alibi = operands(buffer)
    with pytest.raises(ValueError, match=f"must not share memory with {name}"):
        function("softmax", precision)(scores, mask, alibi, False, False, False, 0, False, 1.0, 0, 1)
    assert torch.equal(buffer, before)


# (precision, rotary_dim, rotate_half): a prompt of no batch rows.
NO_BATCH_ROWS = [("fp32", 0, False), ("fp16", 0, False), ("fp16", 8, True), ("fp32", 8, False)]


@pytest.mark.parametrize("precision,rotary_dim,rotate_half", NO_BATCH_ROWS)
def test_attention_over_no_batch_rows_leaves_no_error_pending(precision, rotary_dim, rotate_half):
    dtype = DTYPES[precision]
    runtime = HipRuntime(inferlayer)
    assert runtime.pending_error() == 0
    output, keys, values = function("softmax_context", precision)(
        torch.zeros(0, 3, 3 * 32, dtype=dtype), torch.zeros(0, 3, dtype=dtype), rotary_dim,
        rotate_half, not rotate_half and rotary_dim > 0, 2, 1.0, True, False, 1, False, 0, 1,
        NO_ALIBI)
    assert output.shape == (0, 3, 32) and keys.shape == values.shape == (0, 2, 3, 16)
    assert runtime.pending_error() == 0


# mlp_gemm_int8 over an input [1, 3, 16]: residuals of another width or row
# count would be read as [3, 16] and paired with the wrong input rows.
def int8_mlp(residual):
    weight = torch.ones(8, 16, dtype=torch.int8)
    ones, zeros = torch.ones(16).half(), torch.zeros(16).half()
    return inferlayer.mlp_gemm_int8(half(1, 3, 16), residual, zeros, weight, torch.zeros(8).half(),
                                    ones, zeros, 1e-5, torch.full((1,), 0.01), 1, True)


INT8_MLP_RESIDUALS = [("twice the width", (1, 3, 32)), ("more rows", (2, 3, 16)), ("no rows", (48,)),
                      ("half the width in twice the rows", (1, 6, 8))]


@pytest.mark.parametrize("name,sizes", INT8_MLP_RESIDUALS, ids=[c[0] for c in INT8_MLP_RESIDUALS])
def test_int8_mlp_refuses_a_residual_of_other_rows_or_width(name, sizes):
    with pytest.raises(ValueError, match="residual must be"):
        int8_mlp(half(*sizes, seed=2))


def test_int8_mlp_takes_a_residual_of_the_input_rows_in_other_batch_rows():
    residual = half(3, 1, 16, seed=2)
    _, residual_add = int8_mlp(residual)
    expected = half(1, 3, 16).double() + residual.double().reshape(1, 3, 16)
    torch.testing.assert_close(residual_add.double(), expected, atol=2e-3, rtol=2e-3)
