"""Calls that would make a kernel or GEMM touch memory outside the tensors
given (or the workspace), or leave results unwritten or wrong, are refused
before anything is written: a wrong element type with TypeError, a wrong
shape, size, layout or alignment with ValueError. Every tensor of a call is
placed inside a larger buffer of sentinel bytes, and the bytes around it are
checked after the call, for refused and for accepted calls alike."""
import re

import numpy as np
import pytest
import torch

import inferlayer
from fresh_interpreter import run_fresh
from hip_pending_error import HipRuntime
from inferlayer_reference import (assert_close, gelu, layer_norm, masked_softmax, rotate,
                                  uniform, workspace)  # noqa: F401  (fixture)

SENTINEL = 0xA5
GUARD_BYTES = 64
_BUFFERS = []


def guarded(t, shift=0):
    """t copied into the middle of a buffer of sentinel bytes, starting
    `shift` bytes past a 64-byte boundary; the buffer is checked after the
    call."""
    nbytes = t.numel() * t.element_size()
    lead = GUARD_BYTES + shift
    buffer = torch.full((lead + nbytes + GUARD_BYTES,), SENTINEL, dtype=torch.uint8)
    view = buffer[lead:lead + nbytes]
    _BUFFERS.append((buffer, lead, nbytes))
    return view.view(t.dtype).view(t.shape).copy_(t) if nbytes else t.clone()


def guards_intact():
    return all(bool((b[:lead] == SENTINEL).all()) and bool((b[lead + n:] == SENTINEL).all())
               for b, lead, n in _BUFFERS)


@pytest.fixture(autouse=True)
def guard_buffers():
    _BUFFERS.clear()
    yield
    assert guards_intact(), "bytes around a tensor were written"
    _BUFFERS.clear()


def z(*sizes, dtype=torch.float32):
    return guarded(uniform(*sizes, seed=sum(sizes)).to(dtype))


def h(*sizes):
    return z(*sizes, dtype=torch.float16)


def i8(*sizes):
    return guarded(torch.ones(*sizes, dtype=torch.int8))


def u8(*sizes):
    return guarded(torch.full(sizes, 7, dtype=torch.uint8))


def misaligned(t):
    """t in a guarded buffer, one element past an aligned address."""
    return guarded(t, shift=t.element_size())


def sparse(*sizes):
    return torch.sparse_coo_tensor(torch.zeros(len(sizes), 1, dtype=torch.long), torch.ones(1), sizes)


NO_ALIBI = torch.zeros(1)
NO_SCALE = torch.zeros(1)
V, T = ValueError, TypeError


def context(qkv, heads, layer_id=0, mask=None, rotary=(0, False, False)):
    mask = z(qkv.shape[0], qkv.shape[1] if qkv.shape[1] > 1 else 1) if mask is None else mask
    return ("softmax_context_fp32", [qkv, mask, rotary[0], rotary[1], rotary[2], heads, 1.0, True,
                                     False, 1, False, layer_id, 1000, NO_ALIBI])


def softmax(scores, mask, alibi=NO_ALIBI, head_offset=0, mp_size=1, name="softmax_fp32"):
    return (name, [scores, mask, alibi, False, False, False, 0, False, 1.0, head_offset, mp_size])


def ln(width=16, dtype=torch.float32):
    return (guarded(torch.ones(width, dtype=dtype)), guarded(torch.zeros(width, dtype=dtype)))


def mlp(name, x, residual, weight, *, after_attn=True, q_int8=False, scale=NO_SCALE, hidden=16,
        dtype=torch.float32):
    bias = guarded(torch.zeros(weight.shape[0] if q_int8 else weight.shape[1], dtype=dtype))
    return (name, [x, residual, guarded(torch.zeros(hidden, dtype=dtype)), weight, bias,
                   *ln(hidden, dtype), 1e-5, False, after_attn, scale, q_int8, 1])


def qkv(name, x, weight, *, q_int8=False, scale=NO_SCALE, hidden=16, dtype=torch.float32):
    bias = guarded(torch.zeros(weight.shape[0] if q_int8 else weight.shape[1], dtype=dtype))
    return (name, [x, weight, scale, bias, *ln(hidden, dtype), 1e-5, True, 1, q_int8])


def residual(output, x, attn, output_b, attention_b, mlp_after_attn=True, preln=True):
    return ("residual_add", [output, x, attn, output_b, attention_b, 1, mlp_after_attn, True, preln])


def wide_rows():
    """The first 4 of 8 values of each row of a guarded [1, 2, 8] tensor."""
    return z(1, 2, 8)[:, :, :4]


def cases():
    """(case, (function, arguments), exception type, part of the message)."""
    return [
        # Element types: every tensor a kernel or GEMM is handed is of the
        # operator's element type (int8 weights, float scales).
        ("bytes into a float bias add", ("bias_add_fp32", [u8(1, 1, 16), z(16)]), T,
         "input must hold Float values, got Byte"),
        ("half bias for a float bias add", ("bias_gelu_fp32", [z(1, 2, 8), h(8)]), T,
         "bias must hold Float values, got Half"),
        ("byte scores", softmax(u8(1, 1, 2, 16), z(1, 16)), T, "attn_scores must hold Float"),
        ("half mask for float scores", softmax(z(1, 1, 2, 4), h(1, 4)), T, "attn_mask must hold Float"),
        ("half key for a float query",
         ("apply_rotary_pos_emb", [z(1, 2, 16), h(1, 2, 16), 4, 0, 1, True, False]), T,
         "key_layer must hold Float values, got Half"),
        ("byte query", ("apply_rotary_pos_emb", [u8(1, 2, 8), u8(1, 2, 8), 4, 0, 1, True, False]), T,
         "mixed_query must hold Float, Half or BFloat16 values, got Byte"),
        ("half output for a float residual",
         residual(h(1, 2, 8), z(1, 2, 8), z(1, 2, 8), z(8), z(8)), T, "output must hold Float"),
        ("residual of bytes", residual(i8(1, 2, 8), i8(1, 2, 8), i8(1, 2, 8), i8(8), i8(8), False,
                                       False), T, "input must hold Float, Half or BFloat16"),
        ("half coefficients for float moe", ("moe_res_matmul", [z(1, 2, 8), h(16), z(1, 2, 8)]), T,
         "coef must hold Float"),
        ("half data for fp32 layer norm", ("layer_norm_fp32", [h(1, 2, 16), z(16), z(16), 1e-5]), T,
         "input_cont must hold Float values, got Half"),
        ("byte qkv for the float attention", context(u8(1, 2, 48), 1), T,
         "query_key_value must hold Float"),
        ("float weight for an int8 path",
         ("vector_matmul_fp16", [h(1, 2, 32), z(64, 32), False, guarded(torch.ones(1)), True]), T,
         "weight must hold Char values, got Float"),
        ("half scales", ("vector_matmul_int8", [h(1, 2, 16), i8(8, 16), h(8), 1, 0]), T,
         "q_scale must hold Float values, got Half"),
        ("byte input of the int8 qkv",
         ("qkv_gemm_int8", [u8(1, 2, 16), i8(8, 16), h(8), *ln(16, torch.float16), 1e-5,
                            guarded(torch.ones(1)), 1, True]), T, "input must hold Half values, got Byte"),
        ("float input of the fp16 linear layer", ("linear_layer_fp16", [z(1, 2, 16), h(16, 8), h(8), 1]),
         T, "input must hold Half values, got Float"),
        ("float Q of the fp16 einsum", ("einsum_sec_sm_ecm_fp16", [z(2, 3, 4), h(2, 5)]), T,
         "Q must hold Half"),
        # Sizes: a tensor's own elements must hold what the kernel touches.
        ("moe output smaller than the result", ("moe_res_matmul", [z(1, 2, 8), z(16), z(1, 1, 8)]), V,
         "output holds 8 elements, 16 are needed"),
        ("scores of rank 3", softmax(z(1, 2, 4), z(1, 4)), V, "attn_scores must be"),
        ("mask of rank 1", softmax(z(1, 1, 2, 4), z(4)), RuntimeError, "Unknown transformer type."),
        ("mask of one batch row for two", softmax(z(2, 1, 2, 4), z(1, 4)), V, "attn_mask holds"),
        ("mask wider than the keys", softmax(z(2, 1, 1, 4), z(2, 128)), V,
         "attn_mask rows must hold the 4 keys, got rows of 128"),
        ("attention mask wider than the keys", context(z(2, 2, 48), 1, mask=z(2, 128)), V,
         "attn_mask rows must hold the 2 keys"),
        ("gpt mask without queries", softmax(z(1, 1, 2, 4), z(1, 1, 0, 4)), V, "size(2) > 0"),
        ("alibi too short", softmax(z(1, 2, 2, 4), z(1, 4), z(1, 2, 4), 1), V, "alibi holds"),
        # Batch row 1 of two ranks of 2 heads starts at alibi row 4.
        ("alibi rows of one rank for two", softmax(z(2, 2, 1, 4), z(2, 4), z(5, 4), 0, 2), V,
         "alibi holds"),
        ("alibi wider than the keys", softmax(z(1, 2, 2, 4), z(1, 4), z(1, 2, 8)), V,
         "alibi rows must hold the 4 keys"),
        ("alibi with no rank", softmax(z(1, 2, 2, 4), z(1, 4), z(1, 2, 4), 0, 0), V, "mp_size"),
        ("scores on meta", softmax(torch.zeros(1, 1, 2, 4, device="meta"), z(1, 4)), V,
         "attn_scores must be a CUDA tensor"),
        ("more tokens than cache slots", context(z(1, 129, 240), 1), V, "cache holds 128 tokens"),
        ("more keys than the score region", context(z(1, 17, 48), 2), V, "score region holds 16"),
        ("heads that do not split the groups", context(z(1, 2, 60), 2), V, "multiple of heads"),
        ("float heads wider than a transform block", context(z(1, 2, 3 * 1040), 2), V,
         "multiple of heads (2) x 4"),
        ("qkv width not three blocks", context(z(1, 2, 50), 1), V, "3 x the hidden size"),
        ("a layer beyond the workspace", context(z(1, 2, 48), 1, layer_id=2000), V,
         "bytes of workspace"),
        ("rotate half beyond the head", context(z(1, 2, 48), 2, rotary=(10, True, False)), V,
         "rotary_dim"),
        ("rotate half of an odd width", context(z(1, 2, 48), 2, rotary=(5, True, False)), V,
         "rotary_dim (5) must be even"),
        ("mask too small", context(z(2, 2, 48), 1, mask=z(1, 2)), V, "attn_mask holds"),
        ("rotary query width not whole heads",
         ("apply_rotary_pos_emb", [z(1, 2, 14), z(1, 2, 14), 4, 0, 3, False, True]), V,
         "must be a multiple of num_heads (3)"),
        ("no heads", context(z(1, 2, 48), 0), V, "heads must be at least 1"),
        ("bias too short", ("bias_gelu_fp32", [z(1, 2, 16), z(8)]), V, "bias holds"),
        ("bias on meta", ("bias_relu_fp32", [z(1, 2, 8), torch.zeros(8, device="meta")]), V,
         "bias must be a CUDA tensor"),
        ("odd fp16 layer norm", ("layer_norm_fp16", [h(1, 2, 7), h(7), h(7), 1e-5]), V, "must be even"),
        ("gamma too short", ("layer_norm_fp32", [z(1, 2, 16), z(8), z(16), 1e-5]), V, "gamma holds"),
        ("qkv output over the normalised input", qkv("qkv_gemm_fp32", z(1, 2, 16), z(16, 64)), V,
         "exceeds 3 x the hidden size"),
        ("qkv weight of another width", qkv("qkv_gemm_fp32", z(1, 2, 16), z(8, 48)), V,
         "weight.size(0)"),
        ("linear output beyond the workspace",
         ("linear_layer_fp32", [z(1, 4096, 16), z(16, 512), z(512), 1]), V, "bytes of workspace"),
        ("mlp output beyond the workspace",
         mlp("mlp_gemm_fp32", z(1, 4096, 16), z(1, 4096, 16), z(16, 512), after_attn=False), V,
         "bytes of workspace"),
        ("mlp input without rows for a residual with rows",
         mlp("mlp_gemm_fp32", z(1, 0, 16), z(1, 2, 16), z(16, 16), after_attn=False), V,
         "residual has 2 rows (batch x tokens), input 0"),
        ("mlp residual of fewer rows than the input",
         mlp("mlp_gemm_fp32", z(1, 2, 16), z(1, 1, 16), z(16, 16)), V, "residual has 1 rows"),
        ("mlp residual of another width", mlp("mlp_gemm_fp32", z(1, 2, 16), z(1, 2, 8), z(16, 16)), V,
         "residual.size(2) (8)"),
        ("int8 rows that leave blocks unexpanded",
         ("vector_matmul_fp32", [z(1, 2, 32), i8(48, 32), False, guarded(torch.ones(1)), True]), V,
         "whole blocks"),
        # The number of groups is q_scale.size(0), also for a weight of no rows.
        ("0-dim scales of an int8 weight of no rows",
         ("vector_matmul_fp32", [z(1, 1, 16), i8(0, 16), False, guarded(torch.tensor(1.0)), True]), V,
         "q_scale must hold the group scales along its first dimension, got rank 0"),
        ("0-dim scales of an int8 qkv weight of no rows",
         qkv("qkv_gemm_fp16", h(1, 2, 16), i8(0, 16), q_int8=True, scale=guarded(torch.tensor(1.0)),
             dtype=torch.float16), V,
         "q_scale must hold the group scales along its first dimension, got rank 0"),
        ("int8 weight of another width",
         ("vector_matmul_fp16", [h(1, 2, 32), i8(64, 16), False, guarded(torch.ones(1)), True]), V,
         "weight.size(1)"),
        ("merged parts that do not split the width",
         ("vector_matmul_int8", [h(1, 2, 24), i8(8, 24), z(8), 1, 4]), V, "multiple of 2^merge_count"),
        ("groups that do not divide a part",
         ("vector_matmul_int8", [h(1, 2, 16), i8(8, 16), z(8), 3, 0]), V, "must divide"),
        ("too few scales", ("linear_layer_int8", [h(1, 2, 16), i8(8, 16), h(8), z(1), 2]), V,
         "q_scale holds"),
        ("one scale for two merged parts", ("vector_matmul_int8", [h(1, 2, 16), i8(8, 16), z(1), 1, 1]),
         V, "q_scale holds"),
        ("int8 mlp adding its residual over a width not of groups of 4",
         ("mlp_gemm_int8", [h(1, 2, 6), h(1, 2, 6), h(6), i8(8, 6), h(8), h(6), h(6), 1e-5, z(1) + 1, 1,
                            True]), V, "must be a multiple of 4"),
        ("residual width", residual(z(1, 2, 6), z(1, 2, 6), z(1, 2, 6), z(6), z(6)), V,
         "multiple of 4"),
        ("parallel attention output of one row for two",
         residual(z(1, 2, 8), z(1, 2, 8), z(1, 1, 8), z(8), z(8), False, False), V,
         "attention_output holds"),
        ("parallel attention bias too short",
         residual(z(1, 2, 8), z(1, 2, 8), z(1, 2, 8), z(8), z(4), False, False), V,
         "attention_b holds"),
        ("rotary without heads", ("apply_rotary_pos_emb", [z(1, 2, 8), z(1, 2, 8), 4, 0, 0, True, False]),
         V, "num_heads"),
        ("rotary beyond the head", ("apply_rotary_pos_emb", [z(1, 2, 8), z(1, 2, 8), 6, 0, 2, True, False]),
         V, "rotary_dim"),
        ("rotary of an odd width", ("apply_rotary_pos_emb", [z(1, 2, 8), z(1, 2, 8), 3, 0, 1, False, True]),
         V, "rotary_dim (3) must be even"),
        ("key smaller than query", ("apply_rotary_pos_emb", [z(1, 2, 8), z(1, 1, 8), 4, 0, 1, False, True]),
         V, "key_layer holds"),
        ("residual output bias too short", residual(z(1, 2, 8), z(1, 2, 8), z(1, 2, 8), z(4), z(8)), V,
         "output_b holds"),
        ("residual-bias add with a short bias", ("bias_residual_fp32", [z(1, 2, 8), z(1, 2, 8), z(4)]), V,
         "bias holds"),
        ("mlp input bias too short",
         ("mlp_gemm_fp32", [z(1, 2, 16), z(1, 2, 16), z(8), z(16, 16), z(16), *ln(16), 1e-5, False,
                            True, NO_SCALE, False, 1]), V, "input_bias holds"),
        ("int8 mlp bias too short",
         ("mlp_gemm_int8", [h(1, 2, 16), h(1, 2, 16), h(16), i8(8, 16), h(4), h(16), h(16), 1e-5,
                            z(1) + 1, 1, False]), V, "bias holds"),
        ("coefficients too short", ("moe_res_matmul", [z(1, 2, 8), z(8), z(1, 2, 8)]), V, "coef holds"),
        ("second weight of the fused block over another width",
         ("fused_gemm_gelu_fp32", [z(1, 2, 16), z(16, 8), z(8), z(16, 4), 1e-5, False, False]), V,
         "weight_out must be [weight.size(1), out]"),
        ("einsum of unmatched sums", ("einsum_sec_sm_ecm_fp32", [z(2, 3, 4), z(3, 5)]), V, "Q must be"),
        # In-place outputs are written as dense rows.
        ("residual into a strided output", residual(wide_rows(), z(1, 2, 4), z(1, 2, 4), z(4), z(4)), V,
         "output must be contiguous"),
        ("moe into a strided output", ("moe_res_matmul", [z(1, 2, 4), z(8), wide_rows()]), V,
         "output must be contiguous"),
        # Alignment: what each kernel's vector accesses need.
        ("misaligned biased input", ("bias_add_fp32", [misaligned(z(1, 2, 4096)), z(4096)]), V,
         "input must start at a 16-byte"),
        ("misaligned bias", ("bias_gelu_fp16", [h(1, 2, 64), misaligned(h(64))]), V,
         "bias must start at a 16-byte"),
        ("misaligned residual", ("bias_residual_fp32", [z(1, 2, 64), misaligned(z(1, 2, 64)), z(64)]), V,
         "residual must start at a 16-byte"),
        ("misaligned residual output",
         residual(misaligned(z(1, 2, 8)), z(1, 2, 8), z(1, 2, 8), z(8), z(8)), V,
         "output must start at a 16-byte"),
        ("half residual output off 8 bytes",
         residual(misaligned(h(1, 2, 8)), h(1, 2, 8), h(1, 2, 8), h(8), h(8)), V,
         "output must start at a 8-byte"),
        ("misaligned mixture", ("moe_res_matmul", [misaligned(z(1, 2, 8)), z(16), z(1, 2, 8)]), V,
         "moe_res must start at a 16-byte"),
        ("misaligned int8 weight", ("vector_matmul_int8", [h(1, 2, 16), misaligned(i8(8, 16)), z(8), 1, 0]),
         V, "weight must start at a 4-byte"),
        ("misaligned fp16 gamma", ("layer_norm_fp16", [h(1, 2, 16), misaligned(h(16)), h(16), 1e-5]), V,
         "gamma must start at a 4-byte"),
        ("misaligned qkv", context(misaligned(z(1, 2, 48)), 1), V, "must start at a 16-byte"),
        # A tensor without storage: PyTorch's own refusal.
        ("bias without storage", ("bias_add_fp32", [z(1, 2, 8), sparse(8)]), RuntimeError,
         "Cannot access data pointer of Tensor that doesn't have storage"),
        ("gamma without storage", ("layer_norm_fp32", [z(1, 2, 8), sparse(8), z(8), 1e-5]), RuntimeError,
         "Cannot access data pointer of Tensor that doesn't have storage"),
        ("weight without storage", ("linear_layer_fp32", [z(1, 2, 8), sparse(8, 4), z(4), 1]),
         RuntimeError, "Cannot access data pointer of Tensor that doesn't have storage"),
    ]


CASE_TABLE = {c[0]: c[2:] for c in cases()}


@pytest.mark.parametrize("name", CASE_TABLE)
def test_bad_calls_are_refused_before_anything_is_written(name):
    function, args = next(c[1] for c in cases() if c[0] == name)
    error, message = CASE_TABLE[name]
    saved = [a.clone() for a in args if isinstance(a, torch.Tensor) and a.layout == torch.strided
             and a.device.type == "cpu"]
    with pytest.raises(error, match=re.escape(message)):
        getattr(inferlayer, function)(*args)
    after = [a for a in args if isinstance(a, torch.Tensor) and a.layout == torch.strided
             and a.device.type == "cpu"]
    assert all(torch.equal(a, b) for a, b in zip(after, saved))


# Calls whose launch would exceed one grid (at most 2^32 - 1 threads along
# x, so 4194303 blocks of 1024 threads, and 65535 blocks along y): such a
# launch is refused and runs nothing, so the call would return unwritten
# results and leave the error pending. The tensors are never touched, so they
# are left uninitialised.
GRID_BLOCKS = 4194304
HALF, INT8 = torch.float16, torch.int8


def untouched(*sizes, dtype=torch.float32):
    return torch.empty(*sizes, dtype=dtype)


def rows_of_32_per_block(width, dtype):
    """[1, rows, width] whose rows, 32 per block, take GRID_BLOCKS blocks."""
    return untouched(1, 32 * (GRID_BLOCKS - 1) + 1, width, dtype=dtype)


BEYOND_ONE_GRID = {
    "fp32 layer norm, a block per row": lambda: inferlayer.layer_norm_fp32(
        untouched(1, GRID_BLOCKS, 1), untouched(1), untouched(1), 1e-5),
    "fp16 layer norm, a block per row": lambda: inferlayer.layer_norm_fp16(
        untouched(1, GRID_BLOCKS, 2, dtype=HALF), untouched(2, dtype=HALF), untouched(2, dtype=HALF),
        1e-5),
    "moe mix, a block per row": lambda: inferlayer.moe_res_matmul(
        untouched(1, GRID_BLOCKS, 4), untouched(8), untouched(1, GRID_BLOCKS, 4)),
    "softmax, 32 rows of one key per block": lambda: inferlayer.softmax_fp16(
        rows_of_32_per_block(1, HALF)[None], untouched(1, 1, dtype=HALF), NO_ALIBI, False, False,
        False, 0, False, 1.0, 0, 1),
    "rotary embedding, 32 rows per block": lambda: inferlayer.apply_rotary_pos_emb(
        rows_of_32_per_block(2, HALF), rows_of_32_per_block(2, HALF), 2, 1, 1, True, False),
    "int8 expansion, a block per column": lambda: inferlayer.vector_matmul_int8(
        untouched(1, 1, GRID_BLOCKS, dtype=HALF), untouched(1, GRID_BLOCKS, dtype=INT8),
        torch.ones(1), 1, 0),
    "int8 expansion, 65536 blocks of 256 rows": lambda: inferlayer.vector_matmul_fp32(
        untouched(1, 1, 16), untouched(256 * 65536, 16, dtype=INT8), False, torch.ones(1), True),
    # 32768 heads of 16 tokens, two blocks of 8 positions per head.
    "float attention context transform, 65536 blocks along y": lambda: inferlayer.softmax_context_fp32(
        untouched(1, 16, 3 * 262144), untouched(1, 16), 0, False, False, 32768, 1.0, True, False,
        1, False, 0, 1, NO_ALIBI),
    # 65536 heads of 2 tokens, one block of 8 positions per head.
    "float attention context transform, 65536 heads": lambda: inferlayer.softmax_context_fp32(
        untouched(1, 2, 3 * 262144), untouched(1, 2), 0, False, False, 65536, 1.0, True, False, 1,
        False, 0, 1, NO_ALIBI),
}


@pytest.mark.parametrize("name", BEYOND_ONE_GRID)
def test_calls_beyond_one_launch_are_refused(name):
    runtime = HipRuntime(inferlayer)
    assert runtime.pending_error() == 0
    limit = "65535" if "65536" in name else "4194303"
    with pytest.raises(ValueError, match=f"one launch holds at most {limit}"):
        BEYOND_ONE_GRID[name]()
    assert runtime.pending_error() == 0


# The calls that crashed or hung the process, each in a process of its own:
# the int8 paths expanded the weight into a temporary of the input's element
# type, and an MLP of no input rows ran its GEMM over the residual's rows.
CRASHES = {
    "mlp_gemm_fp16 int8 with a byte input":
        "inferlayer.mlp_gemm_fp16(u8(1, 4, 64), u8(1, 4, 64), h(64), i8(64, 64), h(64), h(64), h(64), "
        "1e-5, False, True, torch.ones(1), True, 1)",
    "qkv_gemm_fp16 int8 over a byte view":
        "inferlayer.qkv_gemm_fp16(u8(1, 4, 128)[:, :, :64], i8(64, 64), torch.ones(1), h(64), h(64), "
        "h(64), 1e-5, True, 1, True)",
    "mlp_gemm_fp32 of no input rows":
        "inferlayer.mlp_gemm_fp32(torch.zeros(1, 0, 16), torch.zeros(1, 4, 16), torch.zeros(16), "
        "torch.zeros(16, 16), torch.zeros(16), torch.ones(16), torch.zeros(16), 1e-5, False, False, "
        "torch.zeros(1), False, 1)",
}


@pytest.mark.parametrize("name", CRASHES)
def test_calls_that_crashed_are_refused(name):
    out = run_fresh(f"""
        import torch, inferlayer
        inferlayer.linear_layer_fp32(torch.zeros(2, 1, 256), torch.zeros(256, 4), torch.zeros(4), 4)
        u8 = lambda *s: torch.full(s, 7, dtype=torch.uint8)
        i8 = lambda *s: torch.ones(*s, dtype=torch.int8)
        h = lambda *s: torch.zeros(*s, dtype=torch.float16)
        try:
            {CRASHES[name]}
            print("served")
        except (TypeError, ValueError) as error:
            print(type(error).__name__)
    """)
    assert out.split() == ["ValueError" if "rows" in name else "TypeError"]


def test_a_layer_whose_cache_offset_passes_64_bits_is_refused():
    # (2048 + 256 x (2^32 - 8)) x 2^24 values are 2^64 exactly: the offset
    # wrapped to 0, where the caches would lie over the scratch regions.
    qkv = untouched(1, 2, 3 * 2**24, dtype=HALF)
    with pytest.raises(ValueError, match="lies beyond any workspace"):
        inferlayer.softmax_context_fp16(qkv, untouched(1, 2, dtype=HALF), 0, False, False, 2048,
                                        1.0, False, False, 1, False, 2**32 - 8, 2**32 - 1, NO_ALIBI)


# Mask and alibi rows that lie more than 2^31 - 1 values into their tensor,
# or an alibi of more than 2^31 - 1 rows per batch row (mp_size x heads):
# each score row keeps the one key its mask or alibi row leaves unmasked. The
# large tensors are uninitialised but for the rows read, so they take address
# space rather than memory. Each runs in a process of its own, as such rows
# crashed it.
FAR_ROWS = {
    "mask row 2^29 + 1 of batch row 1": [
        "scores, alibi = torch.zeros(2, 1, 1, 4, dtype=torch.float16), torch.zeros(1)",
        "mask = torch.empty(2, 1, 2**29, 4, dtype=torch.float16)",
        "mask[0, 0, 0], mask[1, 0, 1] = keep(0), keep(3)",
        "head_offset, mp_size, expected = 0, 1, [0, 3]"],
    "alibi row 2^29": [
        "scores, mask = torch.zeros(1, 1, 1, 4, dtype=torch.float16), torch.zeros(1, 4, dtype=torch.float16)",
        "alibi = torch.empty(1, 2**29 + 1, 4, dtype=torch.float16)",
        "alibi[0, 2**29] = keep(1)",
        "head_offset, mp_size, expected = 2**29, 1, [1]"],
    "alibi of 2^31 rows per batch row, one batch row": [
        "scores, mask = torch.zeros(1, 2, 1, 4, dtype=torch.float16), torch.zeros(1, 4, dtype=torch.float16)",
        "alibi = torch.stack([keep(2), keep(1)])[None]",
        "head_offset, mp_size, expected = 0, 2**30, [2, 1]"],
}


@pytest.mark.parametrize("name", FAR_ROWS)
def test_mask_and_alibi_rows_far_into_their_tensors(name):
    out = run_fresh("\n".join([
        "import torch, inferlayer",
        "def keep(key):",
        "    row = torch.full((4,), -10000.0, dtype=torch.float16)",
        "    row[key] = 0",
        "    return row",
        *FAR_ROWS[name],
        "result = inferlayer.softmax_fp16(scores, mask, alibi, False, False, False, 0, False, 1.0,",
        "                                 head_offset, mp_size).reshape(-1, 4).float()",
        "print(result.argmax(1).tolist() == expected, bool((result.max(1).values > 0.99).all()))",
    ]))
    assert out.split() == ["True", "True"]


# First calls of the allocating operators that their own allocation could not
# hold: each is refused and leaves no workspace, so the first call that is
# served sizes it (here for 8 layers, whose last cache the attention uses).
REFUSED_FIRST_CALLS = {
    "qkv_gemm": "inferlayer.qkv_gemm_fp32(z(1, 600, 16), z(16, 48), z(1), z(48), z(16), z(16), 1e-5, "
                "True, 1, False)",
    "linear_layer": "inferlayer.linear_layer_fp32(z(1, 4096, 16), z(16, 512), z(512), 1)",
    "einsum_sec_sm_ecm": "inferlayer.einsum_sec_sm_ecm_fp32(z(1, 100, 100), z(1, 1))",
}


@pytest.mark.parametrize("name", REFUSED_FIRST_CALLS)
def test_a_refused_first_call_leaves_no_workspace(name):
    out = run_fresh(f"""
        import torch, inferlayer
        z = torch.zeros
        try:
            {REFUSED_FIRST_CALLS[name]}
            print("served")
        except ValueError as error:
            print("would allocate" in str(error))
        inferlayer.qkv_gemm_fp32(z(1, 4, 16), z(16, 48), z(1), z(48), z(16), z(16), 1e-5, True, 8,
                                 False)
        _, keys, _ = inferlayer.softmax_context_fp32(z(1, 4, 48), z(1, 4), 0, False, False, 1, 1.0,
                                                     True, False, 1, False, 7, 8, z(1))
        print(list(keys.shape))
    """)
    assert out.split("\n")[:2] == ["True", "[1, 1, 4, 16]"]


def test_a_refused_attention_call_leaves_the_token_counter():
    heads, hidden = 1, 16
    inferlayer.softmax_context_fp32(z(1, 4, 3 * hidden), z(1, 4), 0, False, False, heads, 1.0, True,
                                    False, 1, False, 0, 1, NO_ALIBI)
    with pytest.raises(ValueError, match="score region"):
        inferlayer.softmax_context_fp32(z(1, 40, 3 * hidden), z(1, 40), 0, False, False,
                                        heads, 1.0, True, False, 1, False, 0, 1, NO_ALIBI)
    _, keys, _ = inferlayer.softmax_context_fp32(z(1, 1, 3 * hidden), z(1, 5), 0, False,
                                                 False, heads, 1.0, True, False, 1, False, 0, 1,
                                                 NO_ALIBI)
    assert keys.shape[2] == 5


def np64(t):
    return t.detach().double().numpy()


def bias_add_in_a_larger_buffer():
    x, bias = z(2, 3, 8), z(8)
    expected = np64(x) + np64(bias)
    return inferlayer.bias_add_fp32(x, bias), expected


def bias_gelu_of_no_rows():
    result = inferlayer.bias_gelu_fp32(z(1, 0, 8), guarded(torch.zeros(0)))
    return result, np.zeros((1, 0, 8))


def layer_norm_4_bytes_past_a_boundary():
    x, gamma, beta = (guarded(uniform(*s, seed=len(s)), shift=4) for s in ((2, 3, 16), (16,), (16,)))
    expected = layer_norm(np64(x), np64(gamma), np64(beta), 1e-5)
    return inferlayer.layer_norm_fp32(x, gamma, beta, 1e-5), expected


def half_residual_add_on_8_byte_views():
    output, x, attn = (guarded(uniform(2, 3, 16, seed=s).half(), shift=8) for s in (1, 2, 3))
    output_b, attention_b = (guarded(uniform(16, seed=s).half(), shift=8) for s in (4, 5))
    expected = np64(output) + np64(x) + np64(attn) + np64(output_b) + np64(attention_b)
    inferlayer.residual_add(output, x, attn, output_b, attention_b, 1, True, True, True)
    return output, expected


def half_moe_on_8_byte_views():
    moe_res, output = (guarded(uniform(2, 3, 8, seed=s).half(), shift=8) for s in (6, 7))
    coef = guarded(uniform(16, seed=8).half(), shift=8)
    expected = np64(moe_res) * np64(coef)[:8] + np64(output) * np64(coef)[8:]
    return inferlayer.moe_res_matmul(moe_res, coef, output), expected


def half_rotary_one_element_past_a_boundary():
    query, key = (guarded(uniform(1, 3, 32, seed=s).half(), shift=2) for s in (9, 10))
    expected = rotate(np64(query).reshape(1, 3, 2, 16), (2 + np.arange(3))[None, :, None], 8)
    rotated, _ = inferlayer.apply_rotary_pos_emb(query, key, 8, 2, 2, True, False)
    return rotated, expected.reshape(1, 3, 32)


def softmax_of_shifted_views():
    scores = guarded(uniform(2, 2, 3, 5, seed=11), shift=4)
    mask = guarded(uniform(2, 5, seed=12), shift=4)
    expected = masked_softmax(np64(scores), np64(mask), mask_stride=1)
    result = inferlayer.softmax_fp32(scores, mask, NO_ALIBI, False, False, False, 0, False, 1.0, 0, 1)
    return result, expected


def qkv_gemm_of_a_strided_input():
    x = z(2, 3, 32)[:, :, :16]
    weight, bias = z(16, 48), z(48)
    gamma, beta = ln()
    expected = layer_norm(np64(x), np64(gamma), np64(beta), 1e-5) @ np64(weight) + np64(bias)
    output, _ = inferlayer.qkv_gemm_fp32(x, weight, NO_SCALE, bias, gamma, beta, 1e-5, True, 1, False)
    return output, expected


def mlp_gemm_of_a_strided_residual():
    x, residual_rows = z(2, 3, 16), z(2, 3, 32)[:, :, 16:]
    weight, bias = z(16, 8), z(8)
    gamma, beta = ln()
    expected = gelu(layer_norm(np64(residual_rows), np64(gamma), np64(beta), 1e-5) @ np64(weight)
                    + np64(bias))
    output, _ = inferlayer.mlp_gemm_fp32(x, residual_rows, z(16), weight, bias, gamma, beta, 1e-5, False,
                                         False, NO_SCALE, False, 1)
    return output, expected


def attention_of_a_strided_qkv():
    qkv_rows = z(1, 3, 96)[:, :, 24:72]
    q, k, v = (np64(qkv_rows)[0, :, 16 * i:16 * (i + 1)] for i in range(3))
    probabilities = masked_softmax((q @ k.T)[None, None], np.zeros((1, 3)), mask_stride=1,
                                   triangular=True)
    context, _, _ = inferlayer.softmax_context_fp32(qkv_rows, z(1, 3) * 0, 0, False, False, 1, 1.0, True,
                                                    False, 1, False, 0, 1000, NO_ALIBI)
    return context, (probabilities[0, 0] @ v)[None]


def einsum_of_a_strided_q():
    Q, W = z(2, 4, 3).transpose(1, 2), z(2, 5)
    return inferlayer.einsum_sec_sm_ecm_fp32(Q, W), np.einsum("sec,sm->ecm", np64(Q), np64(W))


ACCEPTED = [bias_add_in_a_larger_buffer, bias_gelu_of_no_rows, layer_norm_4_bytes_past_a_boundary,
            half_residual_add_on_8_byte_views, half_moe_on_8_byte_views,
            half_rotary_one_element_past_a_boundary, softmax_of_shifted_views,
            qkv_gemm_of_a_strided_input, mlp_gemm_of_a_strided_residual, attention_of_a_strided_qkv,
            einsum_of_a_strided_q]


@pytest.mark.parametrize("call", ACCEPTED, ids=lambda c: c.__name__)
def test_views_whose_own_elements_suffice_are_served(call):
    result, expected = call()
    assert result.shape == np.shape(expected)
    assert_close(result, expected)


# Operators over no rows, or int8 weights of no rows or columns, queue
# nothing: a launch of no blocks would be refused and leave its error
# pending for whatever module launches next.
NO_ROWS = {
    "bias_gelu": lambda dt: getattr(inferlayer, f"bias_gelu_{FP[dt]}")(z(1, 0, 8, dtype=dt), z(8, dtype=dt)),
    "bias_add": lambda dt: getattr(inferlayer, f"bias_add_{FP[dt]}")(z(1, 0, 8, dtype=dt), z(8, dtype=dt)),
    "bias_relu": lambda dt: getattr(inferlayer, f"bias_relu_{FP[dt]}")(z(1, 0, 8, dtype=dt), z(8, dtype=dt)),
    "layer_norm": lambda dt: getattr(inferlayer, f"layer_norm_{FP[dt]}")(z(1, 0, 8, dtype=dt), z(8, dtype=dt),
                                                                        z(8, dtype=dt), 1e-5),
    "moe_res_matmul": lambda dt: inferlayer.moe_res_matmul(z(1, 0, 8, dtype=dt), z(16, dtype=dt),
                                                           z(1, 0, 8, dtype=dt)),
}
FP = {torch.float32: "fp32", torch.float16: "fp16"}


@pytest.mark.parametrize("dtype", list(FP), ids=list(FP.values()))
@pytest.mark.parametrize("name", NO_ROWS)
def test_no_rows_leave_no_error_pending(name, dtype):
    runtime = HipRuntime(inferlayer)
    assert runtime.pending_error() == 0
    assert NO_ROWS[name](dtype).shape == (1, 0, 8)
    assert runtime.pending_error() == 0


# Many rows (or columns) with nothing to compute in them: no keys or values
# to normalise, no pair to rotate, nothing to mix or expand. Their grid would
# exceed one launch, so none is made.
NOTHING_IN_MANY_ROWS = {
    "softmax of rows of no keys": lambda: inferlayer.softmax_fp32(
        untouched(1, 1, 2**28, 0), untouched(1, 0), NO_ALIBI, False, False, False, 0, False, 1.0, 0,
        1),
    "rotary embedding of heads of no values": lambda: inferlayer.apply_rotary_pos_emb(
        untouched(1, 2**28, 0), untouched(1, 2**28, 0), 0, 0, 1, True, False)[0],
    "layer norm of rows of no values": lambda: inferlayer.layer_norm_fp32(
        untouched(1, 2**28, 0), untouched(0), untouched(0), 1e-5),
    "moe mix of rows of no values": lambda: inferlayer.moe_res_matmul(
        untouched(1, 2**28, 0), untouched(0), untouched(1, 2**28, 0)),
    "int8 expansion of no rows over many columns": lambda: inferlayer.vector_matmul_int8(
        untouched(1, 1, 2**23, dtype=HALF), untouched(0, 2**23, dtype=INT8), torch.ones(1), 1, 0),
}


@pytest.mark.parametrize("name", NOTHING_IN_MANY_ROWS)
def test_many_rows_with_nothing_to_compute_leave_no_error_pending(name):
    runtime = HipRuntime(inferlayer)
    assert runtime.pending_error() == 0
    assert NOTHING_IN_MANY_ROWS[name]().numel() == 0
    assert runtime.pending_error() == 0


# (weight [out, in], the call over it); each result is [1, 1, out].
EMPTY_WEIGHTS = {
    "int8 weight of no rows, fp32": (
        (0, 16), lambda w: inferlayer.vector_matmul_fp32(z(1, 1, 16), w, False, z(1) + 1, True)),
    "int8 weight of no rows, fp16": (
        (0, 16), lambda w: inferlayer.vector_matmul_fp16(h(1, 1, 16), w, False, z(1) + 1, True)),
    "int8 weight of no columns, merged": (
        (4, 0), lambda w: inferlayer.vector_matmul_int8(h(1, 1, 0), w, z(1) + 1, 1, 0)),
}


@pytest.mark.parametrize("name", EMPTY_WEIGHTS)
def test_empty_int8_weights_leave_no_error_pending(name):
    shape, call = EMPTY_WEIGHTS[name]
    runtime = HipRuntime(inferlayer)
    assert runtime.pending_error() == 0
    result = call(i8(*shape))
    assert result.shape == (1, 1, shape[0])
    assert not result.any()
    assert runtime.pending_error() == 0
