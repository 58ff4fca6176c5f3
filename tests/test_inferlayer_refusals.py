"""Calls that would make a kernel or GEMM address memory outside a tensor or
the workspace, or leave results unwritten, are refused with a RuntimeError
before anything is written."""
import re

import pytest
import torch

import inferlayer
from inferlayer_reference import uniform, workspace  # noqa: F401  (fixture)

NO_ALIBI = torch.zeros(1)
NO_SCALE = torch.zeros(1)


def z(*sizes, dtype=torch.float32):
    return uniform(*sizes, seed=sum(sizes)).to(dtype)


def h(*sizes):
    return z(*sizes, dtype=torch.float16)


def i8(*sizes):
    return torch.ones(*sizes, dtype=torch.int8)


def misaligned(t):
    """A copy of t whose data starts one element past an aligned address."""
    view = torch.empty(t.numel() + 8, dtype=t.dtype)[1:1 + t.numel()].view(t.shape)
    return view.copy_(t)


def context(qkv, heads, layer_id=0, mask=None, rotary=(0, False, False)):
    mask = torch.zeros(qkv.shape[0], qkv.shape[1] if qkv.shape[1] > 1 else 1) if mask is None else mask
    return ("softmax_context_fp32", [qkv, mask, rotary[0], rotary[1], rotary[2], heads, 1.0, True,
                                     False, 1, False, layer_id, 1000, NO_ALIBI])


def softmax(scores, mask, alibi=NO_ALIBI, head_offset=0, mp_size=1):
    return ("softmax_fp32", [scores, mask, alibi, False, False, False, 0, False, 1.0, head_offset,
                             mp_size])


LN = (torch.ones(16), torch.zeros(16))

# (case, (function, arguments), part of the message)
CASES = [
    ("scores of rank 3", softmax(z(1, 2, 4), torch.zeros(1, 4)), "attn_scores must be"),
    ("mask of rank 1", softmax(z(1, 1, 2, 4), torch.zeros(4)), "Unknown transformer type."),
    ("mask of one batch row for two", softmax(z(2, 1, 2, 4), torch.zeros(1, 4)), "attn_mask holds"),
    ("gpt mask without queries", softmax(z(1, 1, 2, 4), torch.zeros(1, 1, 0, 4)), "size(2) > 0"),
    ("alibi too short", softmax(z(1, 2, 2, 4), torch.zeros(1, 4), z(1, 2, 4), 1), "alibi holds"),
    ("alibi with no rank", softmax(z(1, 2, 2, 4), torch.zeros(1, 4), z(1, 2, 4), 0, 0), "mp_size"),
    ("scores on meta", softmax(torch.zeros(1, 1, 2, 4, device="meta"), torch.zeros(1, 4)),
     "attn_scores must be a CUDA tensor"),
    ("more tokens than cache slots", context(z(1, 129, 240), 1), "cache holds 128 tokens"),
    ("more keys than the score region", context(z(1, 17, 48), 2), "score region holds 16"),
    ("heads that do not split the groups", context(z(1, 2, 60), 2), "multiple of heads"),
    ("qkv width not three blocks", context(z(1, 2, 50), 1), "3 x the hidden size"),
    ("a layer beyond the workspace", context(z(1, 2, 48), 1, layer_id=2000), "bytes of workspace"),
    ("rotate half beyond the head", context(z(1, 2, 48), 2, rotary=(10, True, False)), "rotary_dim"),
    ("mask too small", context(z(2, 2, 48), 1, mask=torch.zeros(1, 2)), "attn_mask holds"),
    ("no heads", context(z(1, 2, 48), 0), "heads must be at least 1"),
    ("bias too short", ("bias_gelu_fp32", [z(1, 2, 16), z(8)]), "bias holds"),
    ("bias on meta", ("bias_relu_fp32", [z(1, 2, 8), torch.zeros(8, device="meta")]),
     "bias must be a CUDA tensor"),
    ("odd fp16 layer norm", ("layer_norm_fp16", [h(1, 2, 7), h(7), h(7), 1e-5]), "must be even"),
    ("gamma too short", ("layer_norm_fp32", [z(1, 2, 16), z(8), z(16), 1e-5]), "gamma holds"),
    ("half data for fp32", ("layer_norm_fp32", [h(1, 2, 16), z(16), z(16), 1e-5]), "input_cont holds"),
    ("qkv output over the normalised input",
     ("qkv_gemm_fp32", [z(1, 2, 16), z(16, 64), NO_SCALE, z(64), *LN, 1e-5, False, 1, False]),
     "exceeds 3 x the hidden size"),
    ("qkv weight of another width",
     ("qkv_gemm_fp32", [z(1, 2, 16), z(8, 48), NO_SCALE, z(48), *LN, 1e-5, False, 1, False]),
     "weight.size(0)"),
    ("linear output beyond the workspace", ("linear_layer_fp32", [z(1, 4096, 16), z(16, 512), z(512), 1]),
     "bytes of workspace"),
    ("mlp output beyond the workspace",
     ("mlp_gemm_fp32", [z(1, 4096, 16), z(1, 4096, 16), z(16), z(16, 512), z(512), *LN, 1e-5, False,
                        False, NO_SCALE, False, 1]), "bytes of workspace"),
    ("int8 rows that leave blocks unexpanded",
     ("vector_matmul_fp32", [z(1, 2, 32), i8(48, 32), False, torch.ones(1), True]), "whole blocks"),
    ("int8 weight of another width",
     ("vector_matmul_fp16", [h(1, 2, 32), i8(64, 16), False, torch.ones(1), True]), "weight.size(1)"),
    ("merged parts that do not split the width",
     ("vector_matmul_int8", [h(1, 2, 24), i8(8, 24), torch.ones(8), 1, 4]), "multiple of 2^merge_count"),
    ("groups that do not divide a part",
     ("vector_matmul_int8", [h(1, 2, 16), i8(8, 16), torch.ones(8), 3, 0]), "must divide"),
    ("too few scales", ("linear_layer_int8", [h(1, 2, 16), i8(8, 16), h(8), torch.ones(1), 2]),
     "q_scale holds"),
    ("residual width", ("residual_add", [z(1, 2, 6), z(1, 2, 6), z(1, 2, 6), z(6), z(6), 1, True, True,
                                         True]), "multiple of 4"),
    ("residual of bytes", ("residual_add", [i8(1, 2, 8), i8(1, 2, 8), i8(1, 2, 8), i8(8), i8(8), 1,
                                            False, True, False]), "holds"),
    ("rotary without heads", ("apply_rotary_pos_emb", [z(1, 2, 8), z(1, 2, 8), 4, 0, 0, True, False]),
     "num_heads"),
    ("rotary beyond the head", ("apply_rotary_pos_emb", [z(1, 2, 8), z(1, 2, 8), 6, 0, 2, True, False]),
     "rotary_dim"),
    ("key smaller than query", ("apply_rotary_pos_emb", [z(1, 2, 8), z(1, 1, 8), 4, 0, 1, False, True]),
     "key_layer holds"),
    ("coefficients too short", ("moe_res_matmul", [z(1, 2, 8), z(8), z(1, 2, 8)]), "coef holds"),
    ("einsum of unmatched sums", ("einsum_sec_sm_ecm_fp32", [z(2, 3, 4), z(3, 5)]), "Q must be"),
    # The kernels move values in 16-byte groups: views starting inside one.
    ("misaligned biased input", ("bias_add_fp32", [misaligned(z(1, 2, 4096)), z(4096)]), "input must start at a 16-byte"),
    ("misaligned bias", ("bias_gelu_fp16", [h(1, 2, 64), misaligned(h(64))]), "bias must start at a 16-byte"),
    ("misaligned residual", ("bias_residual_fp32", [z(1, 2, 64), misaligned(z(1, 2, 64)), z(64)]),
     "residual must start at a 16-byte"),
    ("misaligned residual output", ("residual_add", [misaligned(z(1, 2, 8)), z(1, 2, 8), z(1, 2, 8), z(8), z(8),
                                                     1, True, True, True]), "output must start at a 16-byte"),
    ("misaligned mixture", ("moe_res_matmul", [misaligned(z(1, 2, 8)), z(16), z(1, 2, 8)]),
     "moe_res must start at a 16-byte"),
    ("misaligned int8 weight", ("vector_matmul_int8", [h(1, 2, 16), misaligned(i8(8, 16)), torch.ones(8), 1, 0]),
     "weight must start at a 16-byte"),
    ("misaligned fp16 gamma", ("layer_norm_fp16", [h(1, 2, 16), misaligned(h(16)), h(16), 1e-5]),
     "gamma must start at a 16-byte"),
    ("misaligned qkv", context(misaligned(z(1, 2, 48)), 1), "must start at a 16-byte"),
]


@pytest.mark.parametrize("name,call,message", CASES, ids=[c[0] for c in CASES])
def test_bad_calls_are_refused_before_anything_is_written(name, call, message):
    function, args = call
    saved = [a.clone() for a in args if isinstance(a, torch.Tensor) and a.device.type == "cpu"]
    with pytest.raises(RuntimeError, match=re.escape(message)):
        getattr(inferlayer, function)(*args)
    after = [a for a in args if isinstance(a, torch.Tensor) and a.device.type == "cpu"]
    assert all(torch.equal(a, b) for a, b in zip(after, saved))


def test_a_refused_attention_call_leaves_the_token_counter():
    heads, hidden = 1, 16
    mask = torch.zeros(1, 4)
    inferlayer.softmax_context_fp32(z(1, 4, 3 * hidden), mask, 0, False, False, heads, 1.0, True,
                                    False, 1, False, 0, 1, NO_ALIBI)
    with pytest.raises(RuntimeError, match="score region"):
        inferlayer.softmax_context_fp32(z(1, 40, 3 * hidden), torch.zeros(1, 40), 0, False, False,
                                        heads, 1.0, True, False, 1, False, 0, 1, NO_ALIBI)
    _, keys, _ = inferlayer.softmax_context_fp32(z(1, 1, 3 * hidden), torch.zeros(1, 5), 0, False,
                                                 False, heads, 1.0, True, False, 1, False, 0, 1,
                                                 NO_ALIBI)
    assert keys.shape[2] == 5
