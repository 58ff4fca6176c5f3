"""Parallel operations move the memory their tensor had when they were
scheduled, whatever the caller does to the tensor before wait collects
them: pointing it at other memory changes nothing about the transfer, and
growing its storage, which would free that memory under the kernel, is
refused until the last operation on it is collected. And no entry moves a
tensor whose elements reach past its storage."""
import gc
import os

import numpy as np
import pytest
import torch

from test_swapio_support import GUARD, Guarded, file_bytes, stamp_bytes, stamped, write_file

pytest_plugins = ["test_swapio_support"]

NBYTES = 64 * 1024


class Elsewhere:
    """The first nbytes bytes of a guarded block of NBYTES, differently
    stamped; the rest of the block shows any write past their end."""

    def __init__(self, nbytes):
        self.nbytes = nbytes
        self.block = Guarded(NBYTES)
        self.block.tensor.numpy()[:] = GUARD
        self.block.tensor.numpy()[:nbytes] = stamp_bytes(nbytes, salt=99)
        self.tensor = self.block.tensor[:nbytes]

    def intact(self):
        data = self.block.backing.numpy()
        start = self.block.start
        return (np.array_equal(data[start:start + self.nbytes], stamp_bytes(self.nbytes, 99))
                and (data[:start] == GUARD).all() and (data[start + self.nbytes:] == GUARD).all())


def point_elsewhere(t, nbytes):
    """Points t at other memory of nbytes bytes."""
    other = Elsewhere(nbytes)
    t.set_(other.tensor)
    return other


# (name, bytes of the tensor the caller swaps in)
SWAPS = [("same-size", NBYTES), ("smaller", 4096)]


@pytest.mark.parametrize("name,swapped_bytes", SWAPS, ids=[s[0] for s in SWAPS])
def test_write_sends_and_validates_the_scheduled_memory(swapio, io_dir, capfd, name, swapped_bytes):
    h = swapio.aio_handle(4096, 4, False, False, 2)
    filename = f"{io_dir}/out.bin"
    t = stamped(NBYTES, salt=5)
    assert h.pwrite(t, filename, True, True) == 0
    other = point_elsewhere(t, swapped_bytes)
    assert h.wait() == 1
    assert np.array_equal(file_bytes(filename), stamp_bytes(NBYTES, 5))
    assert capfd.readouterr().out.splitlines()[-1] == (
        "Pass: correctness of  torvex_aio_write()using read()")
    assert other.intact()


@pytest.mark.parametrize("name,swapped_bytes", SWAPS, ids=[s[0] for s in SWAPS])
def test_read_fills_the_scheduled_memory(swapio, io_dir, name, swapped_bytes):
    # One worker, busy with a long read first, reaches the second read only
    # after the caller has swapped its tensor (as a rule: a worker that got
    # there first would fill the right memory by luck).
    h = swapio.aio_handle(1 << 20, 4, False, False, 1)
    write_file(f"{io_dir}/long.bin", stamp_bytes(32 << 20, salt=1))
    write_file(f"{io_dir}/in.bin", stamp_bytes(NBYTES, salt=6))
    target = Guarded(NBYTES)
    t = target.tensor
    assert h.async_pread(Guarded(32 << 20).tensor, f"{io_dir}/long.bin") == 0
    assert h.async_pread(t, f"{io_dir}/in.bin") == 0
    other = point_elsewhere(t, swapped_bytes)
    assert h.wait() == 2
    assert np.array_equal(target.bytes(), stamp_bytes(NBYTES, 6)) and target.guards_intact()
    assert other.intact()


def grows(t, numel):
    """True if t could be resized to numel elements. A refused resize has
    already given t the new sizes; they are put back."""
    old = t.numel()
    try:
        t.resize_(numel)
    except RuntimeError as e:
        assert "not resizable" in str(e)
        t.resize_(old)
        return False
    return True


def collect(handles):
    for h in handles:
        assert h.wait() == 1


def drop(handles):
    handles.clear()


# (name, number of handles with an operation on the storage, how the
# operations end: None for one handle collected while the other's is pending)
ENDINGS = [("collected", 1, collect), ("dropped-with-handle", 1, drop),
           ("two-handles", 2, None)]


@pytest.mark.parametrize("read_op", [True, False], ids=["read", "write"])
@pytest.mark.parametrize("name,n_handles,end", ENDINGS, ids=[e[0] for e in ENDINGS])
def test_storage_cannot_grow_while_an_operation_is_pending(swapio, io_dir, read_op, name,
                                                           n_handles, end):
    # Viewing a storage through numpy makes it non-resizable for good, so the
    # tensors here are filled and compared with torch alone.
    part_bytes = NBYTES // n_handles
    write_file(f"{io_dir}/in.bin", stamp_bytes(part_bytes, salt=7))
    expected = torch.from_numpy(stamp_bytes(part_bytes, 7))
    backing = torch.zeros(NBYTES + 4096, dtype=torch.uint8)
    start = (-backing.data_ptr()) % 4096
    whole = backing[start:start + NBYTES]
    parts = whole.chunk(n_handles)
    handles = [swapio.aio_handle(4096, 4, False, False, 2) for _ in range(n_handles)]
    for i in range(n_handles):
        if read_op:
            assert handles[i].async_pread(parts[i], f"{io_dir}/in.bin") == 0
        else:
            assert handles[i].async_pwrite(parts[i], f"{io_dir}/out{i}.bin") == 0
    assert not grows(whole, 2 * NBYTES)
    if end is None:
        collect(handles[:1])
        assert not grows(whole, 2 * NBYTES)
        collect(handles[1:])
    else:
        end(handles)
        gc.collect()
    if end is not drop:
        for i in range(n_handles):
            if read_op:
                assert torch.equal(parts[i], expected)
            else:
                assert file_bytes(f"{io_dir}/out{i}.bin").size == part_bytes
    assert grows(whole, 2 * NBYTES)


def test_storage_that_could_not_grow_still_cannot(swapio, io_dir):
    # Memory that the caller's array owns is not PyTorch's to resize.
    array = np.zeros(NBYTES + 4096, np.uint8)
    start = (-array.ctypes.data) % 4096
    t = torch.from_numpy(array[start:start + NBYTES])
    t.numpy()[:] = stamp_bytes(NBYTES, salt=8)
    h = swapio.aio_handle(4096, 4, False, False, 2)
    assert h.sync_pwrite(t, f"{io_dir}/out.bin") == 1
    assert not grows(t, 2 * NBYTES)
    assert np.array_equal(file_bytes(f"{io_dir}/out.bin"), stamp_bytes(NBYTES, 8))


def test_storage_viewed_through_numpy_stays_fixed_after_an_operation(swapio, io_dir):
    # A numpy view of a PyTorch-allocated storage makes it non-resizable, so
    # that the array never points at freed memory; collecting an operation on
    # it must not make it resizable again.
    backing = torch.zeros(NBYTES + 4096, dtype=torch.uint8)
    start = (-backing.data_ptr()) % 4096
    t = backing[start:start + NBYTES]
    view = t.numpy()
    view[:] = stamp_bytes(NBYTES, salt=12)
    assert not grows(backing, 4 * NBYTES)
    h = swapio.aio_handle(4096, 4, False, False, 2)
    assert h.async_pwrite(t, f"{io_dir}/out.bin") == 0
    assert h.wait() == 1
    assert not grows(backing, 4 * NBYTES)
    assert np.array_equal(file_bytes(f"{io_dir}/out.bin"), stamp_bytes(NBYTES, 12))
    assert np.array_equal(view, stamp_bytes(NBYTES, 12))


def overgrown():
    """A tensor of NBYTES bytes claiming 16 times as many, and the numpy
    block that holds its memory with room for all it claims. The memory is
    the array's, so PyTorch refuses the resize, after setting the sizes."""
    block = np.full(17 * NBYTES, GUARD, np.uint8)
    start = (-block.ctypes.data) % 4096
    t = torch.from_numpy(block[start:start + NBYTES])
    with pytest.raises(RuntimeError, match="not resizable"):
        t.resize_(16 * NBYTES)
    assert t.numel() == 16 * NBYTES
    return t, block


# (entry, reads the file into the tensor)
ENTRIES = [
    ("aio_read", True, lambda m, h, t, f: m.aio_read(t, f, 4096, 4, False, False, True)),
    ("aio_write", False, lambda m, h, t, f: m.aio_write(t, f, 4096, 4, False, False, True)),
    ("read", True, lambda m, h, t, f: h.read(t, f, True)),
    ("write", False, lambda m, h, t, f: h.write(t, f, True)),
    ("pread", True, lambda m, h, t, f: h.pread(t, f, True, False)),
    ("pwrite", False, lambda m, h, t, f: h.pwrite(t, f, True, False)),
    ("async_pread", True, lambda m, h, t, f: h.async_pread(t, f)),
    ("async_pwrite", False, lambda m, h, t, f: h.async_pwrite(t, f)),
]


@pytest.mark.parametrize("name,read_op,call", ENTRIES, ids=[e[0] for e in ENTRIES])
def test_tensor_whose_elements_pass_its_storage_is_refused(swapio, io_dir, name, read_op, call):
    t, block = overgrown()
    filename = f"{io_dir}/f.bin"
    if read_op:
        write_file(filename, stamp_bytes(16 * NBYTES, salt=9))
    h = swapio.aio_handle(4096, 4, False, False, 2)
    with pytest.raises(ValueError, match=f"of a storage of {NBYTES} bytes"):
        call(swapio, h, t, filename)
    assert h.wait() == 0
    assert (block == GUARD).all()
    if not read_op:
        assert not os.path.exists(filename)


def partly_outside(nbytes, short):
    """A float tensor of nbytes bytes whose last element has its final
    `short` bytes past the end of its storage, and the numpy block that holds
    the storage, with room beyond it."""
    block = np.full(2 * nbytes + 4096, GUARD, np.uint8)
    start = (-block.ctypes.data) % 4096
    storage = torch.from_numpy(block[start:start + nbytes - short]).storage().untyped()
    t = torch.tensor([], dtype=torch.float32)
    with pytest.raises(RuntimeError, match="not resizable"):
        t.set_(storage, 0, (nbytes // 4,), (1,))
    assert t.numel() == nbytes // 4
    return t, block


@pytest.mark.parametrize("short", [1, 2, 3])
@pytest.mark.parametrize("name,read_op,call", ENTRIES, ids=[e[0] for e in ENTRIES])
def test_tensor_whose_last_element_ends_past_its_storage_is_refused(swapio, io_dir, name, read_op,
                                                                     call, short):
    t, block = partly_outside(NBYTES, short)
    filename = f"{io_dir}/f.bin"
    if read_op:
        write_file(filename, stamp_bytes(NBYTES, salt=9))
    h = swapio.aio_handle(4096, 4, False, False, 2)
    message = f"buffer elements end at byte {NBYTES} of a storage of {NBYTES - short} bytes"
    with pytest.raises(ValueError, match=message):
        call(swapio, h, t, filename)
    assert h.wait() == 0
    assert (block == GUARD).all()
    if not read_op:
        assert not os.path.exists(filename)


def test_storage_moved_to_shared_memory_while_pending_is_released_quietly(swapio, io_dir):
    # share_memory_ gives the tensor's storage the state of a shared one:
    # no allocator and not resizable. Collecting the operation leaves it so.
    # The write may find its memory gone to shared memory; either result
    # counts, as long as nothing aborts.
    t = stamped(NBYTES, salt=10)
    h = swapio.aio_handle(4096, 4, False, False, 2)
    assert h.async_pwrite(t, f"{io_dir}/out.bin") == 0
    t.share_memory_()
    assert h.wait() in (1, -1)
    del h
    gc.collect()
    assert not grows(t, 2 * NBYTES)
