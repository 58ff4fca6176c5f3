"""What the hostadam and hostadagrad suites share: optimizers under fresh ids
that are destroyed after the test, and tensors followed by guard elements."""
import contextlib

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


def guarded(values, fill=7.0):
    """A store of the values followed by GUARD elements of `fill`, and the view
    of the values."""
    store = torch.cat([values, torch.full((GUARD,), fill, dtype=values.dtype)])
    return store, store[: len(values)]
