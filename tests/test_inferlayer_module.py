"""The inferlayer module: its function table, docstrings and signature texts,
and the workspace that the first allocating operator fixes for the process."""
import re

import inferlayer
from fresh_interpreter import run_fresh
from inferlayer_reference import workspace  # noqa: F401  (fixture)
from module_surface import assert_functions

T, I, F, B = "at::Tensor", "int", "float", "bool"
LIST = "List[at::Tensor]"
SOFTMAX = ([T] * 3 + [B] * 3 + [I, B, F, I, I], T)
CONTEXT = ([T, T, I, B, B, I, F, B, B, I, B, I, I, T], LIST)
QKV = ([T] * 6 + [F, B, I, B], LIST)
MLP = ([T] * 7 + [F, B, B, T, B, I], LIST)
VECTOR = ([T, T, B, T, B], T)
LINEAR = ([T, T, T, I], T)
FUSED = ([T] * 4 + [F, B, B], T)
EINSUM = ([T, T], T)

# (name, (argument types, result), docstring), in registration order.
FUNCTIONS = [
    ("softmax_fp32", SOFTMAX, "Torvex SoftMax with fp32 (CUDA)"),
    ("softmax_fp16", SOFTMAX, "Torvex SoftMax with fp16 (CUDA)"),
    ("softmax_context_fp32", CONTEXT, "Torvex attention with fp32 (CUDA)"),
    ("softmax_context_fp16", CONTEXT, "Torvex attention with fp16 (CUDA)"),
    ("softmax_context_int8", ([T] * 6 + [I, F, B, B, B, I, B], LIST), "Torvex attention with int8 (CUDA)"),
    ("bias_gelu_fp32", ([T, T], T), "Torvex Gelu with fp32 (CUDA)"),
    ("bias_gelu_fp16", ([T, T], T), "Torvex Gelu with fp16 (CUDA)"),
    ("bias_add_fp32", ([T, T], T), "Torvex Bias Add with fp32 (CUDA)"),
    ("bias_add_fp16", ([T, T], T), "Torvex Bias Add with fp16 (CUDA)"),
    ("bias_relu_fp32", ([T, T], T), "Torvex ReLU with fp32 (CUDA)"),
    ("bias_relu_fp16", ([T, T], T), "Torvex ReLU with fp16 (CUDA)"),
    ("bias_residual_fp32", ([T] * 3, T), "Torvex residual-bias add with fp32 (CUDA)"),
    ("bias_residual_fp16", ([T] * 3, T), "Torvex residual-bias add with fp16 (CUDA)"),
    ("layer_norm_fp32", ([T] * 3 + [F], T), "Torvex layer-norm with fp32 (CUDA)"),
    ("layer_norm_fp16", ([T] * 3 + [F], T), "Torvex layer-norm with fp16 (CUDA)"),
    ("qkv_gemm_fp32", QKV, "Torvex qkv gemm with fp32 (CUDA)"),
    ("qkv_gemm_fp16", QKV, "Torvex qkv gemm with fp16 (CUDA)"),
    ("qkv_gemm_int8", ([T] * 5 + [F, T, I, B], T), "Torvex qkv gemm with int8 (CUDA)"),
    ("mlp_gemm_fp32", MLP, "Torvex mlp with fp32 (CUDA)"),
    ("mlp_gemm_fp16", MLP, "Torvex mlp with fp16 (CUDA)"),
    ("mlp_gemm_int8", ([T] * 7 + [F, T, I, B], LIST), "Torvex mlp with int8 (CUDA)"),
    ("vector_matmul_fp32", VECTOR, "Torvex vector-MM with fp32 (CUDA)"),
    ("vector_matmul_fp16", VECTOR, "Torvex vector-MM with fp16 (CUDA)"),
    ("vector_matmul_int8", ([T] * 3 + [I, I], T), "Torvex vector-MM with int8 (CUDA)"),
    ("linear_layer_fp32", LINEAR, "Torvex linear_layer with fp32 (CUDA)"),
    ("linear_layer_fp16", LINEAR, "Torvex linear_layer with fp16 (CUDA)"),
    ("linear_layer_int8", ([T] * 4 + [I], T), "Torvex linear_layer with int8 (CUDA)"),
    ("fused_gemm_gelu_fp32", FUSED, "Torvex mlp with fp32 (CUDA)"),
    ("fused_gemm_gelu_fp16", FUSED, "Torvex mlp with fp16 (CUDA)"),
    ("residual_add", ([T] * 5 + [I, B, B, B], "None"), "Torvex mlp with fp16 (CUDA)"),
    ("apply_rotary_pos_emb", ([T, T, I, I, I, B, B], LIST), "Torvex mlp with fp16 (CUDA)"),
    ("einsum_sec_sm_ecm_fp32", EINSUM, "Torvex vector-MM with fp32 (CUDA)"),
    ("einsum_sec_sm_ecm_fp16", EINSUM, "Torvex vector-MM with fp16 (CUDA)"),
    ("moe_res_matmul", ([T] * 3, T), "Torvex moe residual matmul (CUDA)"),
]


def test_module_registers_exactly_its_functions_in_order_with_their_docstrings():
    assert_functions(inferlayer, [(name, *signature, doc) for name, signature, doc in FUNCTIONS])
    assert inferlayer.__doc__ is None


def test_unsigned_arguments_refuse_negative_values():
    import pytest
    import torch
    x = torch.zeros(1, 1, 8)
    with pytest.raises(TypeError):
        inferlayer.linear_layer_fp32(x, torch.zeros(8, 8), torch.zeros(8), -1)
    with pytest.raises(TypeError):
        inferlayer.apply_rotary_pos_emb(x, x, -2, 0, 1, True, False)


HOLDS = re.compile(r"the workspace holds (\d+)")


def workspace_size_after(first_call):
    """The byte size of the workspace that `first_call` allocates in a fresh
    process, read from the refusal of a call that needs more."""
    out = run_fresh(f"""
        import torch, inferlayer
        {first_call}
        try:
            inferlayer.linear_layer_fp32(torch.zeros(1, 1 << 16, 64), torch.zeros(64, 64),
                                         torch.zeros(64), 1)
        except ValueError as error:
            print(error)
    """)
    return int(HOLDS.search(out).group(1))


def test_first_qkv_call_sizes_the_workspace_and_later_calls_keep_it():
    first = ("inferlayer.qkv_gemm_fp16(torch.zeros(2, 5, 64).half(), torch.zeros(64, 192).half(), "
             "torch.zeros(1), torch.zeros(192).half(), torch.ones(64).half(), torch.zeros(64).half(), "
             "1e-5, True, 3, False)\n"
             "        inferlayer.linear_layer_fp32(torch.zeros(4, 1, 128), torch.zeros(128, 8), "
             "torch.zeros(8), 9)")
    assert workspace_size_after(first) == (16 + 6) * 128 * 2 * 64 * 2 == 720896


def test_einsum_as_first_call_allocates_one_layer():
    first = "inferlayer.einsum_sec_sm_ecm_fp32(torch.zeros(3, 2, 4), torch.zeros(3, 5))"
    assert workspace_size_after(first) == 9216 * 3 * 5


def test_operators_that_need_the_workspace_refuse_before_it_exists():
    out = run_fresh("""
        import torch, inferlayer
        x = torch.zeros(1, 2, 16)
        calls = [
            lambda: inferlayer.mlp_gemm_fp32(x, x, torch.zeros(16), torch.zeros(16, 16),
                                             torch.zeros(16), torch.ones(16), torch.zeros(16),
                                             1e-5, False, False, torch.zeros(1), False, 1),
            lambda: inferlayer.softmax_context_fp32(torch.zeros(1, 2, 48), torch.zeros(1, 2),
                                                    0, False, False, 1, 1.0, True, False, 1, False,
                                                    0, 1, torch.zeros(1)),
        ]
        for call in calls:
            try:
                call()
                print("served")
            except RuntimeError as error:
                print(str(error).splitlines()[0])
    """)
    lines = out.splitlines()
    assert len(lines) == 2
    assert all("the workspace is not allocated yet" in line for line in lines), lines


def test_two_float_layers_keep_their_caches_behind_the_scratch():
    """Batch 1, hidden 1024, two layers in fp32: 20 x 128 x 1024 x 4 bytes;
    layer 1's keys at element 2304 x 1024, its values 128 x 1024 later, the
    attention context at 4 x tokens x 1024."""
    out = run_fresh("""
        import torch, inferlayer
        base = inferlayer.linear_layer_fp32(torch.zeros(1, 1, 1024), torch.zeros(1024, 8),
                                            torch.zeros(8), 2).data_ptr()
        context, keys, values = inferlayer.softmax_context_fp32(
            torch.zeros(1, 2, 3 * 1024), torch.zeros(1, 2), 0, False, False, 8, 1.0, True, False, 1,
            False, 1, 2, torch.zeros(1))
        print(*((t.data_ptr() - base) // 4 for t in (context, keys, values)))
        try:
            inferlayer.linear_layer_fp32(torch.zeros(1, 1 << 16, 64), torch.zeros(64, 64),
                                         torch.zeros(64), 1)
        except ValueError as error:
            print(error)
    """)
    offsets, refusal = out.split("\n", 1)
    assert [int(v) for v in offsets.split()] == [4 * 2 * 1024, 2304 * 1024, 2432 * 1024]
    assert int(HOLDS.search(refusal).group(1)) == 20 * 128 * 1024 * 4 == 10485760
