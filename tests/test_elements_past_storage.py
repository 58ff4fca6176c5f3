"""A tensor's sizes can reach past its storage: when PyTorch refuses a resize
(of memory it does not own, such as a numpy array's), the tensor keeps the
new sizes. Every entry that hands a tensor's memory to a kernel or a host
loop goes by those sizes, so such a tensor is refused before anything is
read or written, naming the tensor and where its elements end.

The tensors here lie at the start of a numpy array that holds all of their
elements: a call that went by the sizes would find the values and leave its
writes in the array, where the tests see them, instead of in foreign
memory."""
import itertools
import re

import numpy as np
import pytest
import torch

import flatops
import hostadagrad
import hostadam
import quantops
import sparselayout
import swapio
from fused_layer_calls import FORWARD_RESULTS, MODULES, Config, Layer, make_inputs
from fused_layer_reference import PARAMETER_NAMES, make_parameters
from test_inferlayer_negated_views import REFUSED as INFERLAYER_OPERANDS
from test_inferlayer_negated_views import call as inferlayer_call
from test_inferlayer_negated_views import workspace  # noqa: F401  (fixture)
from test_optimizer_shared_memory import (HOST_NAMES, LAMB_NAMES, N, adagrad_state, adam_lists,
                                          adam_state, bits, host_step, lamb_state, run_devadam,
                                          run_lamb, values)


def _refused_resize_keeps_sizes():
    t = torch.from_numpy(np.zeros(2, np.float32)[:1])
    try:
        t.resize_(2)
    except RuntimeError:
        return t.shape == (2,)
    return False


pytestmark = pytest.mark.skipif(
    not _refused_resize_keeps_sizes(),
    reason="this torch build does not keep the sizes of a refused resize_, so no tensor's "
           "sizes reach past its storage")


def past_storage(t):
    """A tensor with t's sizes and values whose storage ends one element short
    of them, and the numpy array that holds its memory and all of t's values."""
    memory = t.detach().contiguous().view(-1).clone().numpy()
    past = torch.from_numpy(memory[:t.numel() - 1])
    with pytest.raises(RuntimeError, match="not resizable"):
        past.resize_(t.shape)
    assert past.shape == t.shape and past.storage().nbytes() < t.numel() * t.element_size()
    return past, memory


_ids = itertools.count(9000)


def run_host_step(kind, args):
    """One step of a fresh optimizer of `kind` over the tensors `args`."""
    optimizer_id = next(_ids)
    if kind == "adam":
        hostadam.create_adam(optimizer_id, 1e-2, 0.9, 0.999, 1e-8, 0.0, False, False)
    else:
        hostadagrad.create_adagrad(optimizer_id, 1e-2, 1e-8, 0.0, False)
    try:
        host_step(kind, optimizer_id, args)
    finally:
        (hostadam.destroy_adam if kind == "adam" else hostadagrad.destroy_adagrad)(optimizer_id)


def host_optimizer(kind, copy):
    def setup():
        state = adam_state(N) if kind == "adam" else adagrad_state(N)
        tensors = state + ([torch.zeros(N, dtype=torch.float16)] if copy else [])
        return list(zip(HOST_NAMES[kind], tensors)), lambda args: run_host_step(kind, args)
    return setup


def host_rows():
    rows = []
    for module, kind in (("hostadam", "adam"), ("hostadagrad", "adagrad")):
        names = HOST_NAMES[kind]
        rows += [(f"{module}.{kind}_update", name, host_optimizer(kind, copy=False))
                 for name in names[:-1]]
        rows += [(f"{module}.{kind}_update_copy", name, host_optimizer(kind, copy=True))
                 for name in names]
    return rows


def devadam_lists():
    lists = adam_lists([N, N])
    arguments = [(f"tensor {j} of list {l}", t) for l, lst in enumerate(lists)
                 for j, t in enumerate(lst)]
    return arguments, lambda args: run_devadam([list(args[2 * l:2 * l + 2]) for l in range(4)])


def lamb_tensors():
    # Half gradients: the copy is written too.
    return list(zip(LAMB_NAMES, lamb_state(N, torch.half))), lambda args: run_lamb(*args)


def memcpy_pair():
    return [("dest", torch.zeros(100)), ("src", values(100, 1))], \
        lambda args: swapio.torvex_memcpy(*args)


def quantize(name, dtype):
    def setup():
        return [("vals", values(64, 3).to(dtype)), (None, 2), (None, 8)], \
            lambda args: getattr(quantops, name)(*args)
    return setup


QUANTIZERS = [f"tq_{sr}quantize_{asym}{p}" for sr in ("", "sr_") for asym in ("", "asym_")
              for p in ("fp32", "fp16")]


def segment_layout():
    return [("sdd_segment: layout", torch.ones(2, 4, 4, dtype=torch.int32)), (None, 2)], \
        lambda args: sparselayout.sdd_segment(*args)


def flatten_list():
    return [("flatten: tensor 0", values(5, 1)), ("flatten: tensor 1", values(7, 2))], \
        lambda args: flatops.flatten(list(args))


B, S = 2, 16
FORWARD_ARGS = ("input", "input_mask") + PARAMETER_NAMES
BACKWARD_ARGS = ("grad_output",) + FORWARD_RESULTS + ("input", "input_mask") + PARAMETER_NAMES
# The backward pass does not read its input_mask.
BACKWARD_READ = tuple(name for name in BACKWARD_ARGS if name != "input_mask")


def layer_call(module, precision, entry):
    def setup():
        layer = Layer(MODULES[module], precision, Config())
        generator = torch.Generator().manual_seed(1)
        x, mask = make_inputs(B, S, layer.config.hidden, layer.dtype, generator)
        params = make_parameters(layer.config.hidden, layer.config.intermediate, generator,
                                 layer.dtype)
        if entry == "forward":
            return (list(zip(FORWARD_ARGS, [x, mask, *params])),
                    lambda args: layer.forward(args[0], args[1], args[2:]))
        results = layer.forward(x, mask, params)
        grad_output = torch.randn(results[0].shape, generator=generator).to(layer.dtype)
        backward = getattr(layer.module, f"backward_{precision}")
        return (list(zip(BACKWARD_ARGS, [grad_output, *results, x, mask, *params])),
                lambda args: backward(layer.id, *args))
    return setup


def layer_rows():
    return [(f"{module}.{entry}_{precision}", name, layer_call(module, precision, entry))
            for module in MODULES for precision in ("fp32", "fp16")
            for entry, names in (("forward", FORWARD_ARGS), ("backward", BACKWARD_READ))
            for name in names]


def inferlayer_rows():
    def setup(function, builder):
        return lambda: (builder(), lambda args: inferlayer_call(
            function, [(None, value) for value in args]))
    return [(f"inferlayer.{function}", operand, setup(function, builder))
            for function, builder, operand in INFERLAYER_OPERANDS]


# (entry, name of the tensor made to reach past its storage, as its refusal
# gives it, setup): every tensor position of each entry that hands tensors to
# a kernel or a host loop; setup() gives the call's arguments as (name,
# value) and the call.
ROWS = [
    *host_rows(),
    *[("devadam.multi_tensor_adam", f"tensor {j} of list {l}", devadam_lists)
      for l in range(4) for j in range(2)],
    *[("devlamb.lamb", name, lamb_tensors) for name in LAMB_NAMES],
    *[("swapio.torvex_memcpy", name, memcpy_pair) for name in ("dest", "src")],
    *[(f"quantops.{name}", "vals", quantize(name, torch.float16 if name.endswith("16")
                                            else torch.float32)) for name in QUANTIZERS],
    ("sparselayout.sdd_segment", "sdd_segment: layout", segment_layout),
    *[("flatops.flatten", f"flatten: tensor {i}", flatten_list) for i in range(2)],
    *layer_rows(),
    *inferlayer_rows(),
]


@pytest.mark.parametrize("entry,operand,setup", ROWS, ids=[f"{e}-{o}" for e, o, _ in ROWS])
def test_elements_past_the_storage_are_refused_before_anything_is_written(entry, operand,
                                                                         setup):
    arguments, run = setup()
    index = [name for name, _ in arguments].index(operand)
    whole = arguments[index][1]
    past, memory = past_storage(whole)
    args = [value for _, value in arguments]
    args[index] = past
    others = [(t, bits(t).clone()) for i, t in enumerate(args)
              if i != index and isinstance(t, torch.Tensor)]
    kept = memory.view(np.uint8).copy()
    item = whole.element_size()
    message = (f"{operand} elements end at byte {whole.numel() * item} of a storage of "
               f"{(whole.numel() - 1) * item} bytes")

    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        run(args)
    assert all(torch.equal(bits(t), old) for t, old in others)
    assert np.array_equal(memory.view(np.uint8), kept)


def far_past_storage(count):
    """A float tensor of `count` elements over a storage of one."""
    t = torch.from_numpy(np.ones(1, np.float32))
    with pytest.raises(RuntimeError, match="overflow"):
        t.resize_(count)
    assert t.numel() == count
    return t


# Sizes whose byte count does not fit 64 bits (2^62 floats): PyTorch refuses
# the resize as overflowing and keeps them all the same. (name, call)
BEYOND_64_BITS = {
    "by sizes (torvex_memcpy src)": ("src", lambda t: swapio.torvex_memcpy(torch.zeros(4), t)),
    "by count (adam_update params)": ("params", lambda t: run_host_step(
        "adam", [t, torch.zeros(1), torch.zeros(1), torch.zeros(1)])),
}


@pytest.mark.parametrize("case", BEYOND_64_BITS)
def test_elements_ending_beyond_64_bit_byte_counts_are_refused(case):
    name, call = BEYOND_64_BITS[case]
    message = f"{name} elements end past byte {2**64 - 1} of a storage of 4 bytes"
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call(far_past_storage(2**62))
