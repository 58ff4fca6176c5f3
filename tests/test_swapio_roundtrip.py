"""Tensors written and read back through every path and engine: the file
holds exactly the tensor's bytes, and a read fills exactly the tensor."""
import itertools

import numpy as np
import pytest
import torch

from test_swapio_support import (ENGINES, PATHS, Guarded, Runner, file_bytes, stamp_bytes, stamped,
                                 tensor_bytes)

pytest_plugins = ["test_swapio_support"]

# (bytes, block size, queue depth, workers of a parallel path). Sizes are
# page multiples per worker slice; 212992 bytes are 17.33 blocks of 12288:
# 18 requests in batches of 4, 4, 4, 4 and 2, the last request short; with
# four workers each slice is 4.33 blocks.
SIZES = [(4096, 4096, 1, 1), (212992, 12288, 4, 4), (1 << 20, 65536, 8, 2)]
DTYPES = [torch.float32, torch.float16, torch.int64, torch.bfloat16, torch.uint8, torch.float64]

# Consecutive (path, engine) pairs take the two halves of DTYPES in turn, so
# every path meets every element type.
CASES = [(path, engine, size, DTYPES[k % len(DTYPES)])
         for k, (path, engine, size) in enumerate(itertools.product(PATHS, ENGINES, SIZES))]


@pytest.mark.parametrize("path,engine,size,dtype", CASES,
                         ids=[f"{p}-s{int(e[0])}o{int(e[1])}-{s[0]}-{str(d)[6:]}" for p, e, s, d in CASES])
def test_round_trip(swapio, io_dir, path, engine, size, dtype):
    nbytes, block_size, queue_depth, threads = size
    runner = Runner.shared(swapio, path, block_size, queue_depth, *engine, threads=threads)
    source = stamped(nbytes, dtype, salt=7)
    filename = f"{io_dir}/t.bin"

    assert runner.write(source, filename) == runner.ok
    assert np.array_equal(file_bytes(filename), stamp_bytes(nbytes, 7))

    target = Guarded(nbytes, dtype)
    assert runner.read(target.tensor, filename) == runner.ok
    assert np.array_equal(target.bytes(), tensor_bytes(source))
    assert target.guards_intact()


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("engine", ENGINES)
def test_empty_tensor(swapio, io_dir, path, engine):
    runner = Runner.shared(swapio, path, 4096, 4, *engine, threads=2)
    filename = f"{io_dir}/empty.bin"
    assert runner.write(torch.empty(0), filename) == runner.ok
    assert file_bytes(filename).size == 0
    target = Guarded(4096)
    assert runner.read(target.tensor, filename) == runner.ok
    assert (target.bytes() == 0x5A).all() and target.guards_intact()


def test_handle_getters(swapio):
    h = swapio.aio_handle(65536, 16, True, False, 3)
    assert (h.get_block_size(), h.get_queue_depth(), h.get_single_submit(),
            h.get_overlap_events(), h.get_thread_count()) == (65536, 16, True, False, 3)
