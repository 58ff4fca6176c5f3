"""torvex_memcpy: dest.size(0) floats from the start of src to the start of
dest, across the 8-, 4- and 1-vector stages and the scalar tail, touching
nothing outside those floats."""
import re

import numpy as np
import pytest
import torch

from test_swapio_support import Guarded, stamp_bytes

pytest_plugins = ["test_swapio_support"]

FLOAT = 4


def floats(n, salt, shift=0):
    """n stamped floats (as raw bits) in a guarded buffer, shifted from the
    page start so that the vector loads and stores are unaligned."""
    g = Guarded(n * FLOAT, torch.float32, shift=shift)
    g.tensor.view(torch.uint8).numpy()[:] = stamp_bytes(n * FLOAT, salt)
    return g


# 100 = 64 (eight-vector stage) + 32 (four-vector stage) + 4 (scalar tail);
# 32 = nothing for the eight-vector stage; 8 + 7 = one vector and a tail.
SIZES = [0, 1, 7, 8, 15, 32, 63, 64, 100, 127, 1000, 65536 + 64 + 32 + 8 + 5]


@pytest.mark.parametrize("shift", [0, 4, 36])
@pytest.mark.parametrize("n", SIZES)
def test_copies_exactly_n_floats(swapio, n, shift):
    src = floats(n, salt=1, shift=shift)
    dest = Guarded(n * FLOAT, torch.float32, shift=(shift * 3) % 64)
    assert swapio.torvex_memcpy(dest.tensor, src.tensor) == 0
    assert np.array_equal(dest.bytes(), src.bytes())
    assert dest.guards_intact() and src.guards_intact()


# Copies of 2^23 floats and more into a 32-byte aligned dest take
# non-temporal stores, which fault on any address short of that alignment;
# a dest 4 or 16 bytes off it keeps plain ones.
@pytest.mark.parametrize("dest_shift", [0, 4, 16])
def test_large_copies(swapio, dest_shift):
    n = (1 << 23) + 64 + 32 + 8 + 3
    src = floats(n, salt=4, shift=36)
    dest = Guarded(n * FLOAT, torch.float32, shift=dest_shift)
    assert swapio.torvex_memcpy(dest.tensor, src.tensor) == 0
    assert np.array_equal(dest.bytes(), src.bytes())
    assert dest.guards_intact() and src.guards_intact()


def test_two_dimensional_dest_copies_its_first_dimension(swapio):
    src = floats(4000, salt=2)
    dest = Guarded(4000 * FLOAT, torch.float32)
    d2 = dest.tensor.view(4, 1000)
    assert swapio.torvex_memcpy(d2, src.tensor) == 0
    got = dest.bytes()
    assert np.array_equal(got[:16], src.bytes()[:16])
    assert (got[16:] == 0x5A).all() and dest.guards_intact()


def test_source_and_dest_of_other_element_types_move_floats(swapio):
    src = floats(8, salt=3)
    dest = Guarded(8 * 8, torch.float64)  # 8 doubles: room for 8 floats and more
    assert swapio.torvex_memcpy(dest.tensor, src.tensor.view(torch.int16)) == 0
    got = dest.bytes()
    assert np.array_equal(got[:32], src.bytes()) and (got[32:] == 0x5A).all()


def test_non_contiguous_source_is_copied_in_logical_order(swapio):
    base = torch.arange(200, dtype=torch.float32).view(100, 2)
    dest = torch.zeros(100)
    assert swapio.torvex_memcpy(dest, base[:, 1]) == 0
    assert torch.equal(dest, base[:, 1])


def view_refusal(name):
    return "^" + re.escape(f"{name} must not be a negated or conjugated view "
                           "(resolve_neg(), resolve_conj())") + "$"


@pytest.mark.parametrize("make,message", [
    (lambda: (torch.zeros(100), torch.zeros(99)), "src holds 396 bytes, fewer than the 100 floats"),
    (lambda: (torch.zeros(100), torch.zeros(100, dtype=torch.float16)),
     "src holds 200 bytes, fewer than the 100 floats"),
    (lambda: (torch.zeros(64, dtype=torch.uint8), torch.zeros(64)),
     "dest holds 64 bytes, fewer than the 64 floats"),
    (lambda: (torch.zeros(50, 2).t(), torch.zeros(100)), "dest must be contiguous"),
    (lambda: (torch.zeros(()), torch.zeros(1)), "dest must have at least one dimension"),
    (lambda: (torch.zeros(8, device="meta"), torch.zeros(8)), "must be host \\(CPU\\) tensors"),
    (lambda: (torch.zeros(8), torch.zeros(8, device="meta")), "must be host \\(CPU\\) tensors"),
    # The copy moves memory: these views show other values than their memory holds.
    (lambda: (torch.zeros(8), torch._neg_view(torch.arange(1.0, 9.0))), view_refusal("src")),
    (lambda: (torch._neg_view(torch.zeros(8)), torch.arange(1.0, 9.0)), view_refusal("dest")),
    (lambda: (torch.zeros(8), torch.complex(torch.ones(4), torch.ones(4)).conj()),
     view_refusal("src")),
    (lambda: (torch.zeros(4, dtype=torch.complex64).conj(), torch.arange(1.0, 9.0)),
     view_refusal("dest")),
])
def test_refused_before_copying(swapio, make, message):
    dest, src = make()
    before = dest.clone() if dest.device.type == "cpu" else None
    with pytest.raises(ValueError, match=message):
        swapio.torvex_memcpy(dest, src)
    if before is not None:
        assert torch.equal(dest, before)


# Copies between floats of one storage: a copy whose dest and src share
# memory (other than a copy onto itself) is refused before anything is
# written; ranges that only touch, a copy onto itself and a strided src (read
# through a temporary) are served and match numpy's copy of the original.
COPIED = 1000


def one_storage(extra):
    return torch.arange(COPIED + extra, dtype=torch.float32)


# (dest start, src start) of COPIED floats each in one storage
OVERLAPPING = [(1, 0), (0, 1), (8, 0), (0, 64), (999, 0), (0, 999), (500, 300)]


@pytest.mark.parametrize("dest_at,src_at", OVERLAPPING)
def test_overlapping_ranges_are_refused(swapio, dest_at, src_at):
    x = one_storage(2000)
    before = x.clone()
    with pytest.raises(ValueError, match="overlap"):
        swapio.torvex_memcpy(x[dest_at:dest_at + COPIED], x[src_at:src_at + COPIED])
    assert torch.equal(x, before)


# dest and src as functions of one storage x (len COPIED + 2000)
SERVED = {
    "touching": (lambda x: x[COPIED:2 * COPIED], lambda x: x[:COPIED]),
    "touching reversed": (lambda x: x[:COPIED], lambda x: x[COPIED:2 * COPIED]),
    "onto itself": (lambda x: x[:COPIED], lambda x: x[:COPIED]),
    "strided src": (lambda x: x[:COPIED], lambda x: x[1:2 * COPIED + 1:2]),
}


@pytest.mark.parametrize("case", list(SERVED))
def test_non_overlapping_or_staged_copies_are_served(swapio, case):
    dest_of, src_of = SERVED[case]
    x = one_storage(2000)
    expected = x.numpy().copy()
    d0 = dest_of(x).storage_offset()
    expected[d0:d0 + COPIED] = src_of(torch.from_numpy(x.numpy().copy())).numpy()
    assert swapio.torvex_memcpy(dest_of(x), src_of(x)) == 0
    assert np.array_equal(x.numpy(), expected)
