"""flatops.flatten and flatops.unflatten against plain PyTorch reshapes and
slices: round trips over shapes and element types, PyTorch's errors, and the
lists that flatten refuses."""
import pytest
import torch

import flatops
from module_surface import assert_functions

SHAPE_LISTS = [
    [(2, 3), (4,)],
    [(5,)],
    [(1, 1, 1), (0,), (3, 2, 2)],
    [(7, 1), (), (2, 5)],
]
DTYPES = [torch.float32, torch.float64, torch.float16, torch.bfloat16, torch.int64, torch.int8, torch.bool]


def make_tensors(shapes, dtype, seed=0):
    generator = torch.Generator().manual_seed(seed)
    return [(torch.randn(shape, generator=generator) * 10).to(dtype) for shape in shapes]


def test_module_functions_with_their_signatures_and_docstrings():
    assert_functions(flatops, [
        ("flatten", ["List[at::Tensor]"], "at::Tensor", "Flatten dense tensors"),
        ("unflatten", ["at::Tensor", "List[at::Tensor]"], "List[at::Tensor]", "Unflatten dense tensors"),
    ])


class TestRoundTrip:
    @pytest.mark.parametrize("shapes", SHAPE_LISTS, ids=str)
    @pytest.mark.parametrize("dtype", DTYPES, ids=str)
    def test_flatten_then_unflatten(self, shapes, dtype):
        tensors = make_tensors(shapes, dtype)
        flat = flatops.flatten(tensors)
        expected = torch.cat([t.reshape(-1) for t in tensors])
        assert flat.dim() == 1 and flat.dtype == dtype
        assert torch.equal(flat, expected)
        pieces = flatops.unflatten(flat, tensors)
        assert [p.shape for p in pieces] == [t.shape for t in tensors]
        for piece, tensor in zip(pieces, tensors):
            assert piece.dtype == dtype
            assert torch.equal(piece, tensor)

    def test_the_documented_example(self):
        tensors = [torch.arange(6.0).reshape(2, 3), torch.arange(6.0, 10.0)]
        flat = flatops.flatten(tensors)
        assert flat.shape == (10,)
        assert torch.equal(flat, torch.arange(10.0))
        pieces = flatops.unflatten(flat, tensors)
        assert [tuple(p.shape) for p in pieces] == [(2, 3), (4,)]

    def test_unflatten_takes_values_from_flat_in_list_order(self):
        like = [torch.empty(2, 2), torch.empty(3)]
        pieces = flatops.unflatten(torch.arange(7.0), like)
        assert torch.equal(pieces[0], torch.tensor([[0.0, 1.0], [2.0, 3.0]]))
        assert torch.equal(pieces[1], torch.tensor([4.0, 5.0, 6.0]))

    # Entries without elements, in shapes other than [0]: each piece has its
    # entry's shape, and the entries around them take their values from flat.
    @pytest.mark.parametrize("shapes", [
        [(0, 3)],
        [(2, 0, 5)],
        [(1, 0)],
        [(2, 2), (0, 4), (3,)],
        [(0, 2, 2), (5,), (4, 0)],
    ], ids=str)
    def test_empty_entries_keep_their_shape(self, shapes):
        like = [torch.empty(shape) for shape in shapes]
        total = sum(t.numel() for t in like)
        flat = torch.arange(float(total + 2))
        pieces = flatops.unflatten(flat, like)
        assert [tuple(p.shape) for p in pieces] == [tuple(s) for s in shapes]
        offset = 0
        for piece, entry in zip(pieces, like):
            wanted = flat[offset:offset + entry.numel()].reshape(entry.shape)
            assert torch.equal(piece, wanted)
            entry.copy_(piece)  # a piece goes back into its entry as it is
            offset += entry.numel()

    # The pieces are views into flat: what is later written into flat shows in
    # them, and what is written into them lands in flat.
    @pytest.mark.parametrize("shapes", SHAPE_LISTS, ids=str)
    def test_pieces_share_memory_with_flat(self, shapes):
        like = [torch.empty(shape) for shape in shapes]
        total = sum(t.numel() for t in like)
        flat = torch.zeros(total)
        pieces = flatops.unflatten(flat, like)
        flat.copy_(torch.arange(float(total)))
        offset = 0
        for piece, entry in zip(pieces, like):
            assert torch.equal(piece, torch.arange(float(offset), float(offset + entry.numel())).reshape(entry.shape))
            piece.neg_()
            offset += entry.numel()
        assert torch.equal(flat, -torch.arange(float(total)))

    def test_non_contiguous_inputs_flatten_in_logical_order(self):
        tensors = [torch.arange(12.0).reshape(3, 4).t(), torch.arange(3.0)[::2]]
        expected = torch.cat([t.reshape(-1) for t in tensors])
        assert torch.equal(flatops.flatten(tensors), expected)


class TestPyTorchErrors:
    def test_flat_too_short_for_the_list(self):
        with pytest.raises(RuntimeError):
            flatops.unflatten(torch.zeros(5), [torch.empty(2, 3)])

    def test_empty_list_cannot_be_flattened(self):
        with pytest.raises(RuntimeError):
            flatops.flatten([])

    def test_non_tensor_arguments_are_refused(self):
        with pytest.raises(TypeError):
            flatops.flatten([1, 2])


class TestRefusedLists:
    # Lists whose tensors differ in element type: the flat buffer could not
    # hold every value as it is (a half beside an int32 70000 would make it
    # inf), so they are refused, whatever the order.
    @pytest.mark.parametrize("first,second", [
        (torch.float16, torch.int32),
        (torch.float32, torch.int64),
        (torch.int8, torch.int64),
        (torch.bool, torch.uint8),
        (torch.float64, torch.float16),
        (torch.bfloat16, torch.float16),
    ], ids=str)
    @pytest.mark.parametrize("swap", [False, True])
    def test_mixed_element_types_are_refused(self, first, second, swap):
        tensors = [torch.zeros(2, dtype=first), torch.full((3,), 70000).to(second), torch.zeros(1, dtype=first)]
        if swap:
            tensors = tensors[::-1]
        before = [t.clone() for t in tensors]
        with pytest.raises(TypeError, match="all must hold the same element type"):
            flatops.flatten(tensors)
        assert all(torch.equal(t, b) for t, b in zip(tensors, before))

    @pytest.mark.parametrize("order", [0, 1])
    def test_mixed_devices_are_refused(self, order):
        tensors = [torch.ones(3), torch.empty(2, device="meta")]
        with pytest.raises(ValueError, match="all must be on the same device"):
            flatops.flatten(tensors if order == 0 else tensors[::-1])
