"""What the hostadam and hostadagrad suites share: optimizers under fresh ids
that are destroyed after the test, tensors followed by guard elements, and
the check of a device copy to a misaligned gpu_params."""
import contextlib
import re

import numpy as np
import pytest
import torch

GUARD = 9  # guard elements after every tensor a step may write


@contextlib.contextmanager
def fresh_optimizers(create, destroy, ids, config):
    """Yields make(**settings) -> id: creates an optimizer under the next id of
    `ids` with create(id, *config(**settings)); destroys every one on exit."""
    created = []

    def make(*args, **kwargs):
        optimizer_id = next(ids)
        create(optimizer_id, *config(*args, **kwargs))
        created.append(optimizer_id)
        return optimizer_id

    try:
        yield make
    finally:
        for optimizer_id in created:
            destroy(optimizer_id)


def guarded(values, fill=7.0, offset=0):
    """A store of `offset` elements of `fill`, the values and GUARD elements of
    `fill`, and the view of the values (which starts `offset` elements in)."""
    store = torch.cat([torch.full((offset,), fill, dtype=values.dtype), values,
                       torch.full((GUARD,), fill, dtype=values.dtype)])
    return store, store[offset : offset + len(values)]


# A half-mode copy moves the staged halves to gpu_params two at a time, as
# 32-bit words; a float-mode copy narrows and stores one half at a time.
MISALIGNED_COPY = {torch.float16: "gpu_params must start at a 4-byte aligned address",
                   torch.float32: None}


def check_copy_to_an_odd_half(copy_step, tensors):
    """copy_step(*tensors, gpu_params) with gpu_params starting at an odd half:
    refused before anything is written for half params, a correct copy for
    float params."""
    store = torch.full((len(tensors[0]) + 1,), 3.0, dtype=torch.float16)
    gpu_params = store[1:]
    refusal = MISALIGNED_COPY[tensors[0].dtype]
    if refusal is None:
        copy_step(*tensors, gpu_params)
        np.testing.assert_array_equal(gpu_params.numpy(), tensors[0].numpy().astype(np.float16))
        return
    before = [t.clone() for t in tensors]
    with pytest.raises(ValueError, match="^" + re.escape(refusal) + "$"):
        copy_step(*tensors, gpu_params)
    for old, new in zip(before, tensors):
        assert torch.equal(old, new)
    assert torch.all(store == 3.0)
