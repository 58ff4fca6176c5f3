"""sparselayout.sdd_segment against the plain Python segmentation of
sdd_segment_reference, over edge cases, random and square-rich layouts."""
import random

import pytest
import torch

import sparselayout
from module_surface import assert_functions
from sdd_segment_reference import sdd_segment_reference


def run_both(layout, start_width):
    """Segments a copy with each implementation; returns (ours, reference)
    tables as (width, rows) lists, and both cleared layouts."""
    ours_layout = layout.clone()
    ours = [(width, table.tolist()) for width, table in sparselayout.sdd_segment(ours_layout, start_width)]
    reference_layout = layout.tolist()
    reference = sdd_segment_reference(reference_layout, start_width)
    return ours, reference, ours_layout, torch.tensor(reference_layout, dtype=torch.int32).reshape(layout.shape)


def random_layout(heads, rows, cols, density, seed):
    generator = torch.Generator().manual_seed(seed)
    return (torch.rand(heads, rows, cols, generator=generator) < density).to(torch.int32)


def square_rich_layout(heads, rows, cols, seed):
    """Random squares of 1 to 8 blocks pasted over a sparse background, so
    that wide passes find squares to take."""
    rng = random.Random(seed)
    layout = random_layout(heads, rows, cols, 0.2, seed)
    for h in range(heads):
        for _ in range(6):
            w = rng.randint(1, 8)
            m, n = rng.randrange(rows - w + 1), rng.randrange(cols - w + 1)
            layout[h, m:m + w, n:n + w] = 1
    return layout


def test_module_function_with_its_signature_and_docstring():
    assert_functions(sparselayout, [("sdd_segment", ["at::Tensor", "int"], "List[Tuple[int, at::Tensor]]",
                                     "SDD segmentation handler")])


class TestEdgeCases:
    @pytest.mark.parametrize("start_width", [0, -1, -8])
    def test_no_pass_without_positive_width(self, start_width):
        layout = torch.ones(2, 3, 3, dtype=torch.int32)
        assert sparselayout.sdd_segment(layout, start_width) == []
        assert torch.equal(layout, torch.ones(2, 3, 3, dtype=torch.int32))

    @pytest.mark.parametrize("shape", [(0, 4, 4), (2, 0, 3), (2, 3, 0)])
    def test_empty_layouts(self, shape):
        assert sparselayout.sdd_segment(torch.ones(shape, dtype=torch.int32), 4) == []

    # No elements, but more heads than anything kept per head could hold.
    @pytest.mark.parametrize("shape", [(2**33, 0, 1), (2**40, 1, 0), (2**40, 0, 0)], ids=str)
    @pytest.mark.parametrize("start_width", [1, 4])
    def test_empty_layouts_with_very_many_heads(self, shape, start_width):
        assert sparselayout.sdd_segment(torch.empty(shape, dtype=torch.int32), start_width) == []

    def test_all_zero_layout(self):
        layout = torch.zeros(3, 4, 5, dtype=torch.int32)
        assert sparselayout.sdd_segment(layout, 4) == []

    def test_full_two_by_two_is_one_square(self):
        layout = torch.ones(1, 2, 2, dtype=torch.int32)
        result = sparselayout.sdd_segment(layout, 2)
        assert len(result) == 1
        width, table = result[0]
        assert width == 2
        assert table.dtype == torch.int32
        assert table.tolist() == [[0, 0, 0, 0], [0, 0, 1, 1], [0, 1, 0, 2], [0, 1, 1, 3]]
        assert not layout.any()

    def test_numbering_runs_across_heads(self):
        layout = torch.ones(2, 1, 1, dtype=torch.int32)
        result = sparselayout.sdd_segment(layout, 1)
        assert [(w, t.tolist()) for w, t in result] == [(1, [[0, 0, 0, 0], [1, 0, 0, 1]])]

    def test_width_three_halves_to_one(self):
        layout = torch.ones(1, 4, 4, dtype=torch.int32)
        result = sparselayout.sdd_segment(layout, 3)
        assert [w for w, _ in result] == [3, 1]
        assert sum(t.shape[0] for _, t in result) == 16

    def test_start_width_wider_than_layout(self):
        layout = square_rich_layout(2, 10, 12, seed=5)
        ours, reference, ours_layout, _ = run_both(layout, 1000)
        assert ours == reference
        assert not ours_layout.any()


RANDOM_CASES = [
    (heads, density, start_width)
    for heads in (1, 3, 5)
    for density in (0.1, 0.5, 0.9, 1.0)
    for start_width in (1, 2, 3, 4, 6, 8)
]


class TestAgainstReference:
    @pytest.mark.parametrize("heads,density,start_width", RANDOM_CASES)
    def test_random_layouts(self, heads, density, start_width):
        layout = random_layout(heads, 13, 19, density, seed=heads * 100 + start_width + int(density * 10))
        ours, reference, ours_layout, reference_layout = run_both(layout, start_width)
        assert ours == reference
        assert torch.equal(ours_layout, reference_layout)
        assert not ours_layout.any()

    @pytest.mark.parametrize("seed", range(6))
    @pytest.mark.parametrize("start_width", [3, 6, 8, 16])
    def test_square_rich_layouts(self, seed, start_width):
        layout = square_rich_layout(4, 24, 20, seed)
        ours, reference, ours_layout, _ = run_both(layout, start_width)
        assert ours == reference
        assert len(ours) > 1
        assert not ours_layout.any()

    # Each table is a dense [K, 4] int32 tensor of its own: row-major, so that
    # it can be viewed or handed on as one buffer, and sharing memory with
    # neither the layout nor another table.
    @pytest.mark.parametrize("heads,start_width", [(1, 4), (3, 8), (4, 3)])
    def test_tables_are_contiguous_and_own_their_memory(self, heads, start_width):
        layout = square_rich_layout(heads, 16, 18, seed=heads)
        expected = sdd_segment_reference(layout.tolist(), start_width)
        result = sparselayout.sdd_segment(layout, start_width)
        assert [(w, t.tolist()) for w, t in result] == expected
        tables = [table for _, table in result]
        for table in tables:
            assert table.dtype == torch.int32 and table.dim() == 2 and table.shape[1] == 4
            assert table.is_contiguous() and table.stride() == (4, 1)
            assert table.view(-1).tolist() == [x for row in table.tolist() for x in row]
        bases = [t.storage().data_ptr() for t in tables] + [layout.storage().data_ptr()]
        assert len(set(bases)) == len(bases)

    def test_every_block_is_taken_once(self):
        layout = square_rich_layout(3, 16, 16, seed=11)
        present = {tuple(p) for p in layout.nonzero().tolist()}
        result = sparselayout.sdd_segment(layout, 8)
        taken = [tuple(row[:3]) for _, table in result for row in table.tolist()]
        assert sorted(taken) == sorted(present)

    def test_non_contiguous_layout_is_cleared_in_place(self):
        base = square_rich_layout(3, 14, 14, seed=2)
        layout = base.transpose(1, 2)
        expected = sdd_segment_reference(layout.tolist(), 4)
        result = sparselayout.sdd_segment(layout, 4)
        assert [(w, t.tolist()) for w, t in result] == expected
        assert not base.any()


class TestOtherEntries:
    """Nonzero entries other than 1 mark present blocks; their sum may be
    anything (even negative), and the tables still hold every row."""

    @pytest.mark.parametrize("values", [(-1, 1), (-5, -1, 0, 2, 7), (3,), (-2147483648, 2147483647)])
    @pytest.mark.parametrize("start_width", [1, 2, 4])
    def test_matches_reference(self, values, start_width):
        rng = random.Random(len(values) * 10 + start_width)
        layout = square_rich_layout(3, 12, 12, seed=start_width)
        entries = torch.tensor([rng.choice(values) for _ in range(layout.numel())], dtype=torch.int32)
        layout = layout * entries.reshape(layout.shape)
        ours, reference, ours_layout, reference_layout = run_both(layout, start_width)
        assert ours == reference
        assert torch.equal(ours_layout, reference_layout)

    def test_sum_below_block_count(self):
        layout = torch.tensor([[[1, -1], [-1, 1]]], dtype=torch.int32)  # sums to 0
        ours, reference, _, _ = run_both(layout, 2)
        assert ours == reference == [(2, [[0, 0, 0, 0], [0, 0, 1, 1], [0, 1, 0, 2], [0, 1, 1, 3]])]


class TestRefusedLayouts:
    # (make layout, exception, message): fewer than three dimensions meet
    # PyTorch's own "dimension out of range" when the sizes are read.
    @pytest.mark.parametrize(
        "make_layout,exception,message",
        [
            (lambda: torch.tensor(1, dtype=torch.int32), IndexError, "Dimension specified as 0 but tensor has no dimensions"),
            (lambda: torch.ones(4, dtype=torch.int32), IndexError, r"Dimension out of range \(expected to be in range of \[-1, 0\], but got 1\)"),
            (lambda: torch.ones(4, 4, dtype=torch.int32), IndexError, r"Dimension out of range \(expected to be in range of \[-2, 1\], but got 2\)"),
            (lambda: torch.ones(4, 4, dtype=torch.int32, device="meta"), IndexError, "Dimension out of range"),
            (lambda: torch.ones(1, 2, 4, 4, dtype=torch.int32), RuntimeError, "three dimensions"),
            (lambda: torch.ones(2, 4, 4, dtype=torch.int64), RuntimeError, "32-bit ints"),
            (lambda: torch.ones(2, 4, 4, dtype=torch.float32), RuntimeError, "32-bit ints"),
            (lambda: torch.ones(2, 4, 4, dtype=torch.int32, device="meta"), ValueError, "host"),
            (lambda: torch.ones(1, 4, 4, dtype=torch.int32).expand(3, 4, 4), ValueError, "share memory"),
            (lambda: torch.ones(2, 4, 4, dtype=torch.int32).to_sparse(), ValueError,
             "^sdd_segment: layout must be a dense tensor$"),
        ],
        ids=["0d", "1d", "2d", "2d-meta", "4d", "int64", "float32", "meta", "overlapping", "sparse"],
    )
    def test_refused_before_any_block_is_numbered(self, make_layout, exception, message):
        layout = make_layout()
        before = layout.clone()
        with pytest.raises(exception, match=message) as raised:
            sparselayout.sdd_segment(layout, 2)
        assert type(raised.value) is exception
        if layout.device.type == "cpu":
            assert torch.equal(layout.to_dense(), before.to_dense())
