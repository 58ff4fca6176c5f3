"""The swapio module: its functions and the aio_handle class, in registration
order, with their signature texts and docstrings."""
import pytest
import torch

from module_surface import assert_functions, docstring, registered_names

pytest_plugins = ["test_swapio_support"]

T, S, I, B = "at::Tensor", "str", "int", "bool"
ONE_SHOT = [T, S, I, I, B, B, B]

# (name, argument types, result, docstring), in registration order.
FUNCTIONS = [
    ("aio_read", ONE_SHOT, I, "Torvex Asynchronous I/O Read"),
    ("aio_write", ONE_SHOT, I, "Torvex Asynchronous I/O Write"),
    ("torvex_memcpy", [T, T], I, "Torvex Memory Copy"),
]

# (name, argument types after the handle, result); no docstrings.
METHODS = [
    ("__init__", [I, I, B, B, I], "None"),
    ("get_block_size", [], I),
    ("get_queue_depth", [], I),
    ("get_single_submit", [], B),
    ("get_overlap_events", [], B),
    ("get_thread_count", [], I),
    ("read", [T, S, B], I),
    ("write", [T, S, B], I),
    ("pread", [T, S, B, B], I),
    ("pwrite", [T, S, B, B], I),
    ("sync_pread", [T, S], I),
    ("sync_pwrite", [T, S], I),
    ("async_pread", [T, S], I),
    ("async_pwrite", [T, S], I),
    ("wait", [], I),
]


def test_module_registers_its_functions_then_the_class(swapio):
    assert registered_names(swapio) == [name for name, _, _, _ in FUNCTIONS] + ["aio_handle"]


@pytest.mark.parametrize("name,types,result,doc", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_function_signature_and_docstring(swapio, name, types, result, doc):
    assert getattr(swapio, name).__doc__ == docstring(name, types, result, doc)


def test_class_registers_its_methods_in_order_without_docstrings(swapio):
    assert_functions(swapio.aio_handle, [(name, types, result, None) for name, types, result in METHODS],
                     first="self: swapio.aio_handle")


def test_arguments_have_no_keyword_names(swapio):
    calls = [lambda: swapio.torvex_memcpy(dest=torch.zeros(8), src=torch.zeros(8)),
             lambda: swapio.aio_handle(block_size=4096, queue_depth=4, single_submit=False,
                                       overlap_events=False, num_threads=1)]
    for call in calls:
        with pytest.raises(TypeError, match="incompatible (function|constructor) arguments"):
            call()
