"""Parallel operations move the memory their tensor had when they were
scheduled, whatever the caller does to the tensor before wait collects
them: pointing it at other memory, or moving its storage to shared memory,
changes nothing about the transfer and frees nothing it uses (a change
made while the call schedules it is refused), and growing
its storage, which would move its elements away from the transfer, is
refused until the last operation on it is collected. And no entry moves a
tensor whose elements reach past its storage."""
import contextlib
import gc
import os

import numpy as np
import pytest
import torch
import torch.multiprocessing as mp

from test_swapio_support import (GUARD, Guarded, file_bytes, stamp_bytes, stamped, tensor_bytes,
                                write_file)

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


def busy_handle(swapio, io_dir, name="long"):
    """A handle whose one worker is busy with a long read, so that it reaches
    the next operation only after the caller has acted on its tensor (as a
    rule: a worker that got there first would find the tensor as scheduled
    by luck)."""
    h = swapio.aio_handle(1 << 20, 4, False, False, 1)
    write_file(f"{io_dir}/{name}.bin", stamp_bytes(32 << 20, salt=1))
    assert h.async_pread(Guarded(32 << 20).tensor, f"{io_dir}/{name}.bin") == 0
    return h


@pytest.mark.parametrize("name,swapped_bytes", SWAPS, ids=[s[0] for s in SWAPS])
def test_read_fills_the_scheduled_memory(swapio, io_dir, name, swapped_bytes):
    h = busy_handle(swapio, io_dir)
    write_file(f"{io_dir}/in.bin", stamp_bytes(NBYTES, salt=6))
    target = Guarded(NBYTES)
    t = target.tensor
    assert h.async_pread(t, f"{io_dir}/in.bin") == 0
    other = point_elsewhere(t, swapped_bytes)
    assert h.wait() == 2
    assert np.array_equal(target.bytes(), stamp_bytes(NBYTES, 6)) and target.guards_intact()
    assert other.intact()


@contextlib.contextmanager
def sharing_strategy(strategy):
    old = mp.get_sharing_strategy()
    mp.set_sharing_strategy(strategy)
    try:
        yield
    finally:
        mp.set_sharing_strategy(old)


def shared_stamped(nbytes, salt):
    """A stamped page-aligned tensor in shared memory, which may keep a
    header of its own in front of the data."""
    backing = torch.zeros(nbytes + 4096, dtype=torch.uint8).share_memory_()
    start = (-backing.data_ptr()) % 4096
    t = backing[start:start + nbytes]
    t.copy_(torch.from_numpy(stamp_bytes(nbytes, salt)))
    return t


def validation_line(read_op):
    kind = "read" if read_op else "write"
    return f"Pass: correctness of  torvex_aio_{kind}()using read()"


def blocks_like(nbytes, count=8):
    """Stamped tensors made like one of nbytes, which take up the memory of
    such a tensor once freed, so that a transfer still using it shows."""
    return [stamped(nbytes, salt=12) for _ in range(count)]


def untouched(blocks):
    return all(np.array_equal(tensor_bytes(b), stamp_bytes(b.numel(), 12)) for b in blocks)


# (name, reads the file, the sharing strategy that put the tensor in shared
# memory before the operation was scheduled, or None)
SHARINGS = [("read-moved", True, None), ("write-moved", False, None),
            ("read-shared-fd", True, "file_descriptor"),
            ("write-shared-fd", False, "file_descriptor"),
            ("read-shared-file", True, "file_system"), ("write-shared-file", False, "file_system")]


@pytest.mark.parametrize("name,read_op,shared_as", SHARINGS, ids=[s[0] for s in SHARINGS])
def test_share_memory_while_pending_keeps_the_scheduled_memory(swapio, io_dir, capfd, name,
                                                               read_op, shared_as):
    # share_memory_ copies a tensor that is not in shared memory yet to new
    # memory and frees the old; the operation completes into, or from, the
    # old memory all the same, and validates it. A tensor in shared memory
    # already stays where it is, and so does its operation.
    filename = f"{io_dir}/f.bin"
    write_file(filename, stamp_bytes(NBYTES, salt=11))
    with sharing_strategy(shared_as or mp.get_sharing_strategy()):
        t = shared_stamped(NBYTES, salt=10) if shared_as else stamped(NBYTES, salt=10)
        address = t.data_ptr()
        h = busy_handle(swapio, io_dir)
        assert (h.pread if read_op else h.pwrite)(t, filename, True, True) == 0
        assert t.is_shared() == bool(shared_as)
        t.share_memory_()
        assert (t.data_ptr() == address) == bool(shared_as)
        blocks = blocks_like(NBYTES)
        assert h.wait() == 2
    assert capfd.readouterr().out.splitlines()[-1] == validation_line(read_op)
    read_into_t = read_op and shared_as
    assert np.array_equal(tensor_bytes(t), stamp_bytes(NBYTES, 11 if read_into_t else 10))
    assert np.array_equal(file_bytes(filename), stamp_bytes(NBYTES, 11 if read_op else 10))
    assert untouched(blocks)
    # The shared storage's state (no allocator, not resizable) stays after
    # the operation is collected.
    del h
    gc.collect()
    assert t.is_shared() and not grows(t, 2 * NBYTES)


@pytest.mark.parametrize("n_handles", [1, 2], ids=["one-handle", "two-handles"])
def test_share_memory_while_two_operations_are_pending_keeps_their_memory(swapio, io_dir, capfd,
                                                                         n_handles):
    # A read into one half of a storage and a write of the other: the memory
    # outlives the collection of the first until the second is collected too.
    write_file(f"{io_dir}/in.bin", stamp_bytes(NBYTES, salt=11))
    t = stamped(2 * NBYTES, salt=10)
    handles = [busy_handle(swapio, io_dir, f"long{i}") for i in range(n_handles)]
    assert handles[0].pread(t[:NBYTES], f"{io_dir}/in.bin", True, True) == 0
    assert handles[-1].pwrite(t[NBYTES:], f"{io_dir}/out.bin", True, True) == 0
    t.share_memory_()
    blocks = blocks_like(2 * NBYTES)
    if n_handles == 1:
        assert handles[0].wait() == 3
    else:
        assert handles[0].wait() == 2
        blocks += blocks_like(2 * NBYTES)  # the write alone holds the memory now
        assert handles[1].wait() == 2
    lines = capfd.readouterr().out.splitlines()
    assert [line for line in lines if "correctness" in line] == [
        validation_line(True), validation_line(False)]
    assert np.array_equal(tensor_bytes(t), stamp_bytes(2 * NBYTES, 10))
    assert np.array_equal(file_bytes(f"{io_dir}/out.bin"), stamp_bytes(2 * NBYTES, 10)[NBYTES:])
    assert untouched(blocks)


class RepointsItself(torch.Tensor):
    """A tensor whose is_shared points it at other memory; scheduling asks
    PyTorch's storage, never the tensor, so the transfer is the one the
    caller scheduled."""

    def is_shared(self):
        self.repointed = point_elsewhere(self, self.nbytes())
        return False


@pytest.mark.parametrize("read_op", [True, False], ids=["read", "write"])
def test_a_tensor_overriding_is_shared_does_not_redirect_its_transfer(swapio, io_dir, read_op):
    filename = f"{io_dir}/f.bin"
    write_file(filename, stamp_bytes(NBYTES, salt=11))
    h = busy_handle(swapio, io_dir)
    target = Guarded(NBYTES)
    target.tensor.numpy()[:] = stamp_bytes(NBYTES, salt=10)
    t = target.tensor.as_subclass(RepointsItself)
    assert (h.pread if read_op else h.pwrite)(t, filename, False, True) == 0
    t.set_(torch.empty(0, dtype=torch.uint8))  # the caller lets go of the scheduled memory
    blocks = blocks_like(NBYTES)
    assert h.wait() == 2
    assert not hasattr(t, "repointed")
    assert np.array_equal(target.bytes(), stamp_bytes(NBYTES, 11 if read_op else 10))
    assert target.guards_intact() and untouched(blocks)
    assert np.array_equal(file_bytes(filename), stamp_bytes(NBYTES, 11 if read_op else 10))


def shared_elsewhere(t):
    """Moves t's storage to shared memory, at another address."""
    address = t.data_ptr()
    t.share_memory_()
    assert t.data_ptr() != address


# What Python code that runs while an operation is being scheduled (asked
# here through PyTorch's storage) does to the tensor.
MIDCALL_CHANGES = [("set_", lambda t: point_elsewhere(t, NBYTES)),
                   ("share_memory_", shared_elsewhere)]


@pytest.mark.parametrize("read_op", [True, False], ids=["read", "write"])
@pytest.mark.parametrize("name,change", MIDCALL_CHANGES, ids=[c[0] for c in MIDCALL_CHANGES])
def test_a_tensor_changed_while_being_scheduled_is_refused(swapio, io_dir, monkeypatch, read_op,
                                                           name, change):
    filename = f"{io_dir}/f.bin"
    if read_op:
        write_file(filename, stamp_bytes(NBYTES, salt=11))
    h = swapio.aio_handle(4096, 4, False, False, 2)
    t = stamped(NBYTES, salt=10)
    scheduled = t[:]  # the memory t had when it was checked
    original_is_shared = torch.UntypedStorage.is_shared
    kept = []

    def is_shared(storage):
        monkeypatch.setattr(torch.UntypedStorage, "is_shared", original_is_shared)
        kept.append(change(t))
        return original_is_shared(storage)

    monkeypatch.setattr(torch.UntypedStorage, "is_shared", is_shared)
    with pytest.raises(ValueError, match="^buffer was pointed at other memory while its transfer "
                                         "was being scheduled$"):
        (h.pread if read_op else h.pwrite)(t, filename, False, True)
    assert kept, "the tensor was not changed mid-call"
    assert h.wait() == 0
    assert np.array_equal(tensor_bytes(scheduled), stamp_bytes(NBYTES, 10))
    assert kept[0] is None or kept[0].intact()
    if read_op:
        assert np.array_equal(file_bytes(filename), stamp_bytes(NBYTES, 11))
    else:
        assert not os.path.exists(filename)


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
