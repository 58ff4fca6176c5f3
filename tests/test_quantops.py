"""quantops against group quantization written from its definition in numpy
(quantops_reference): symmetric and asymmetric, round to nearest and
stochastic, fp32 and fp16; the group bounds, the random stream and offset of
the stochastic forms, their unbiasedness, and the refusal of bad input."""
import os
import subprocess
import sys

import numpy as np
import pytest
import torch

import quantops
import quantops_reference as ref
from hip_pending_error import HipRuntime
from module_surface import assert_functions

HERE = os.path.dirname(os.path.abspath(__file__))
HIPRAND_TABLE = os.path.join(HERE, "..", "platform", "tests", "reference", "hiprand_reference.tsv")

DTYPES = {"fp32": torch.float32, "fp16": torch.float16}
FORMS = ["sym", "asym"]


def function(form, stochastic, precision):
    name = "tq_" + ("sr_" if stochastic else "") + "quantize_" + ("asym_" if form == "asym" else "") + precision
    return getattr(quantops, name)


def make_values(n, precision, kind="normal", seed=0):
    generator = torch.Generator().manual_seed(seed)
    if kind == "normal":
        x = torch.randn(n, generator=generator) * 3
    elif kind == "zeros":
        x = torch.zeros(n)
    elif kind == "above_min_start":
        x = 20000 + torch.rand(n, generator=generator) * 10
    elif kind == "below_max_start":
        x = -20000 - torch.rand(n, generator=generator) * 10
    elif kind == "positive":
        x = torch.rand(n, generator=generator) + 0.5
    return x.to(DTYPES[precision])


def expected(values, groups, bits, form, stochastic, offset=0):
    return torch.from_numpy(ref.quantize(values.numpy(), groups, bits, form, stochastic, offset=offset))


BITS = {torch.float32: torch.int32, torch.float16: torch.int16}


def assert_bitwise_equal(actual, wanted):
    assert actual.dtype == wanted.dtype and actual.shape == wanted.shape
    bits = BITS[actual.dtype]
    mismatch = (actual.reshape(-1).view(bits) != wanted.reshape(-1).view(bits)).nonzero()
    assert mismatch.numel() == 0, f"{mismatch.numel()} values differ, first at {mismatch[0].item()}"


def test_module_functions_with_their_signatures_and_docstrings():
    assert_functions(quantops, [
        (name, ["at::Tensor", "int", "int"], "at::Tensor", f"Torvex Quantize with {name[-4:]} (CUDA)")
        for name in ("tq_quantize_fp32", "tq_quantize_fp16", "tq_sr_quantize_fp32", "tq_sr_quantize_fp16",
                     "tq_quantize_asym_fp32", "tq_quantize_asym_fp16", "tq_sr_quantize_asym_fp32",
                     "tq_sr_quantize_asym_fp16")])


# (element count, groups): several values per thread, leftovers past the
# last whole group, groups without a whole vector, a single group.
LAYOUTS = [
    (4096, 1),
    (8192 * 3, 3),
    (3 * 4100 + 7, 3),
    (5 * 1000, 5),
    (10, 1),
    (10, 3),
    (12, 16),
]


class TestRoundToNearest:
    @pytest.mark.parametrize("precision", DTYPES)
    @pytest.mark.parametrize("form", FORMS)
    @pytest.mark.parametrize("bits", [4, 8])
    @pytest.mark.parametrize("n,groups", LAYOUTS)
    def test_matches_reference(self, n, groups, bits, form, precision):
        vals = make_values(n, precision)
        wanted = expected(vals, groups, bits, form, False)
        function(form, False, precision)(vals, groups, bits)
        assert_bitwise_equal(vals, wanted)

    @pytest.mark.parametrize("precision", DTYPES)
    @pytest.mark.parametrize("form", FORMS)
    @pytest.mark.parametrize("kind", ["normal", "zeros", "above_min_start", "below_max_start", "positive"])
    @pytest.mark.parametrize("bits", [1, 3, 16, 30])
    def test_awkward_ranges_and_widths(self, kind, bits, form, precision):
        vals = make_values(4096 * 2, precision, kind)
        wanted = expected(vals, 2, bits, form, False)
        function(form, False, precision)(vals, 2, bits)
        assert_bitwise_equal(vals, wanted)

    @pytest.mark.parametrize("precision", DTYPES)
    @pytest.mark.parametrize("form", FORMS)
    def test_error_within_half_a_level(self, form, precision):
        # float64 check of what the levels mean: every value moves by at most
        # half the distance between levels (plus the final rounding to T).
        n, groups, bits = 4096 * 4, 4, 8
        vals = make_values(n, precision)
        x = vals.double().view(groups, -1)
        function(form, False, precision)(vals, groups, bits)
        if form == "sym":
            level = (2 * x.abs().amax(dim=1, keepdim=True) + 1e-5) / 2 ** bits
        else:
            level = (x.amax(dim=1, keepdim=True) - x.amin(dim=1, keepdim=True) + 1e-5) / 2 ** bits
        eps = torch.finfo(DTYPES[precision]).eps
        err = (vals.double().view(groups, -1) - x).abs()
        assert bool((err <= level / 2 * (1 + 1e-5) + eps * x.abs()).all())

    def test_symmetric_top_value_lands_one_level_beyond_the_signed_range(self):
        vals = torch.tensor([1.0, 0.5, -0.25, 0.0])
        quantops.tq_quantize_fp32(vals, 1, 8)
        q_scale = np.float32(256 / (2.0 + 1e-5))
        assert vals[0].item() == np.float32(128 * (np.float32(1) / q_scale))
        assert abs(vals[0].item() - 1.000005) < 1e-6

    def test_fp16_asymmetric_results_are_rounded_once(self):
        # Groups spanning [lo, hi] and a level k whose exact value
        # k * step + lo lies just beside the midpoint of two halves, where
        # rounding to float first would round to the other half. Each group
        # holds lo, hi and the half on that level.
        rng = np.random.default_rng(1)
        bits, count = 8, 4000
        lo = rng.uniform(-3, 0, count).astype(np.float16)
        hi = rng.uniform(0.01, 3, count).astype(np.float16)
        step = ref.asymmetric_step(hi.astype(np.float32), lo.astype(np.float32), bits)[:, None]
        levels = np.arange(2 ** bits, dtype=np.float32)[None, :]
        once = ref.fma_rounded(levels, step, lo.astype(np.float32)[:, None], np.float16)
        twice = ref.fma_rounded(levels, step, lo.astype(np.float32)[:, None], np.float32).astype(np.float16)
        group, level = np.nonzero(once != twice)
        assert len(group) > 10
        values = np.repeat(lo[group][:, None], 8, axis=1)
        values[:, 1] = hi[group]
        values[:, 2] = once[group, level]
        vals = torch.from_numpy(values.reshape(-1).copy())
        wanted = expected(vals, len(group), bits, "asym", False)
        assert np.array_equal(wanted.view(-1, 8)[:, 2].numpy(), once[group, level])
        quantops.tq_quantize_asym_fp16(vals, len(group), bits)
        assert_bitwise_equal(vals, wanted)

    @pytest.mark.parametrize("form", FORMS)
    def test_groups_of_up_to_1048576_values(self, form):
        vals = make_values(4194304, "fp32")
        wanted = expected(vals, 4, 8, form, False)
        function(form, False, "fp32")(vals, 4, 8)
        assert_bitwise_equal(vals, wanted)

    @pytest.mark.parametrize("form", FORMS)
    def test_larger_groups_are_left_unchanged(self, form):
        vals = make_values(4194304, "fp32")
        before = vals.clone()
        function(form, False, "fp32")(vals, 2, 8)
        assert torch.equal(vals, before)


class TestInPlace:
    @pytest.mark.parametrize("stochastic", [False, True])
    @pytest.mark.parametrize("form", FORMS)
    @pytest.mark.parametrize("precision", DTYPES)
    def test_returns_the_argument_quantized(self, precision, form, stochastic):
        vals = make_values(4096, precision).view(4, 32, 32)
        alias = vals
        before = vals.clone()
        out = function(form, stochastic, precision)(vals, 1, 4)
        assert out is alias
        assert out.shape == (4, 32, 32) and out.dtype == DTYPES[precision]
        assert not torch.equal(vals, before)

    @pytest.mark.parametrize("stochastic", [False, True])
    @pytest.mark.parametrize("form", FORMS)
    def test_leftover_values_are_untouched(self, form, stochastic):
        n, groups = 3 * 1030 + 3, 3  # 257 vectors per group, 2 + 12 values left
        vals = make_values(n, "fp32")
        before = vals.clone()
        function(form, stochastic, "fp32")(vals, groups, 8)
        covered = 4 * 257 * 3
        assert torch.equal(vals[covered:], before[covered:])
        assert not torch.equal(vals[:covered], before[:covered])

    @pytest.mark.parametrize("stochastic", [False, True])
    @pytest.mark.parametrize("form", FORMS)
    @pytest.mark.parametrize("vals", [torch.tensor(2.5), torch.empty(0), torch.arange(3.0)], ids=["0d", "empty", "3"])
    def test_tensors_without_a_whole_vector_stay(self, vals, form, stochastic):
        before = vals.clone()
        assert function(form, stochastic, "fp32")(vals, 1, 8) is vals
        assert torch.equal(vals, before)


class TestPhiloxReference:
    def test_reference_generator_matches_the_table(self):
        rows = [line.split("\t") for line in open(HIPRAND_TABLE).read().splitlines()[1:]]
        rows = [r for r in rows if r[0] == "uniform4"]
        assert len(rows) > 100
        for kind, seed, subsequence, offset, draw, *words in rows:
            position = int(offset) + 4 * int(draw) + np.arange(4)
            got = ref.uniform_from_words(ref.philox_words(int(seed), np.uint64(int(subsequence)), position))
            assert [f"{w:08x}" for w in got.view(np.uint32)] == words


def run_in_fresh_process(calls, tmp_path):
    calls_path, results_path = tmp_path / "calls.pt", tmp_path / "results.pt"
    torch.save(calls, calls_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(quantops.__file__), HERE]))
    subprocess.run([sys.executable, os.path.join(HERE, "quantops_call_sequence.py"), str(calls_path),
                    str(results_path)], check=True, env=env)
    return torch.load(results_path)


# A call sequence from a fresh context: (form, precision, n, groups, bits).
# The offset advances by (n / groups) >> 10 per call: 8, 0 (twice, so those
# two calls draw from the same place), 1, 0 for the refused call, 512, 2, 4,
# and 2 for each of the last two calls, at the widest levels.
SEQUENCE = [
    ("sym", "fp32", 8192 * 2, 2, 8),
    ("asym", "fp16", 1000 * 3, 3, 4),
    ("asym", "fp16", 1000 * 3, 3, 4),
    ("sym", "fp16", 1024 * 5 + 9, 5, 4),
    ("asym", "fp32", 600000, 1, 8),       # refused: more than 524288 values per group
    ("asym", "fp32", 524288, 1, 8),
    ("sym", "fp32", 2048 * 3 + 4, 3, 3),
    ("asym", "fp32", 4096, 1, 8),
    ("sym", "fp16", 4096 * 2, 4, 30),
    ("asym", "fp32", 4096 * 2, 4, 30),
]


class TestStochasticStream:
    @pytest.fixture(scope="class")
    def sequence_results(self, tmp_path_factory):
        # Equal calls get equal inputs.
        inputs = [make_values(n, precision, seed=SEQUENCE.index(call)) for call in SEQUENCE
                  for (_, precision, n, _, _) in [call]]
        calls = [(function(form, True, precision).__name__, x.clone(), groups, bits)
                 for (form, precision, _, groups, bits), x in zip(SEQUENCE, inputs)]
        first = run_in_fresh_process(calls, tmp_path_factory.mktemp("first"))
        second = run_in_fresh_process(calls, tmp_path_factory.mktemp("second"))
        return inputs, first, second

    def test_each_call_matches_the_reference_at_its_offset(self, sequence_results):
        inputs, results, _ = sequence_results
        offset = 0
        for (form, _, n, groups, bits), x, result in zip(SEQUENCE, inputs, results):
            if n // groups > 524288:
                assert result == "RuntimeError"
                continue
            assert_bitwise_equal(result, expected(x, groups, bits, form, True, offset=offset))
            offset += ref.offset_increment(n, groups)

    def test_a_fresh_process_reproduces_every_result(self, sequence_results):
        _, first, second = sequence_results
        for a, b in zip(first, second):
            assert a == b if isinstance(a, str) else torch.equal(a, b)

    def test_calls_without_increment_draw_the_same_values(self, sequence_results):
        _, results, _ = sequence_results
        assert torch.equal(results[1], results[2])

    @pytest.mark.parametrize("form", FORMS)
    @pytest.mark.parametrize("precision", DTYPES)
    def test_successive_calls_draw_different_values(self, form, precision):
        x = make_values(4096 * 2, precision)
        a, b = x.clone(), x.clone()
        function(form, True, precision)(a, 2, 4)
        function(form, True, precision)(b, 2, 4)
        assert not torch.equal(a, b)


class TestStochasticRounding:
    @staticmethod
    def group_data(groups, size, precision):
        # Each group spans exactly [-1, 1] through its first two values; the
        # others stay below the top level, where rounding up is never cut off.
        generator = torch.Generator().manual_seed(3)
        x = (torch.rand(groups, size, generator=generator) * 1.6 - 0.8).double()
        x[:, 0], x[:, 1] = 1.0, -1.0
        return x.to(DTYPES[precision])

    @pytest.mark.parametrize("form", FORMS)
    @pytest.mark.parametrize("precision,bits", [("fp32", 8), ("fp16", 4)])
    def test_unbiased_and_on_neighbouring_levels(self, form, precision, bits):
        groups, size = 64, 4096
        vals = self.group_data(groups, size, precision)
        x = vals.double()
        function(form, True, precision)(vals.view(-1), groups, bits)
        level = (2 + 1e-5) / 2 ** bits
        moved = (vals.double() - x)[:, 2:] / level
        eps = torch.finfo(DTYPES[precision]).eps / level
        assert bool((moved.abs() < 1 + eps).all())
        # Mean error in levels: the rounding error of each value is a
        # remainder r with probability 1 - r and r - 1 with probability r, so
        # its standard deviation is at most 1/2 level.
        # The final rounding to T adds at most half an ulp.
        standard_error = 0.5 / moved.numel() ** 0.5
        assert abs(moved.mean().item()) < 5 * standard_error + eps / 2

    @pytest.mark.parametrize("form", FORMS)
    @pytest.mark.parametrize("precision", DTYPES)
    def test_values_on_a_level_never_move(self, form, precision):
        # Zero lies on a level of every group; its remainder is 0 < u.
        vals = torch.zeros(4096 * 4, dtype=DTYPES[precision])
        vals[::5] = 1.0
        before = vals.clone()
        function(form, True, precision)(vals, 4, 4)
        zeros = before == 0
        assert bool((vals[zeros] == 0).all())


# Bad input: (description, call) pairs where call(function name) runs it.
def wrong(precision):
    return torch.float16 if precision == "fp32" else torch.float32


def type_refusal(precision, given):
    return f"vals must hold {'Float' if precision == 'fp32' else 'Half'} values, got {given}"


# (description, make(precision) -> (vals, groups, bits), exception, message(precision)).
BAD_INPUTS = [
    ("groups 0", lambda p: (make_values(4096, p), 0, 8), ValueError, lambda p: "groups must be positive"),
    ("groups -2", lambda p: (make_values(4096, p), -2, 8), ValueError, lambda p: "groups must be positive"),
    ("more groups than one launch holds", lambda p: (make_values(4194304, p), 4194304, 8), ValueError,
     lambda p: "groups must be at most 4194303"),
    ("bits 0", lambda p: (make_values(4096, p), 1, 0), ValueError, lambda p: "bits must be between 1 and 30"),
    ("bits 31", lambda p: (make_values(4096, p), 1, 31), ValueError, lambda p: "bits must be between 1 and 30"),
    ("bits -1", lambda p: (make_values(4096, p), 1, -1), ValueError, lambda p: "bits must be between 1 and 30"),
    ("bits 0 with empty groups", lambda p: (make_values(4096, p), 8192, 0), ValueError,
     lambda p: "bits must be between 1 and 30"),
    ("other precision", lambda p: (torch.zeros(4096, dtype=wrong(p)), 1, 8), TypeError,
     lambda p: type_refusal(p, "Half" if p == "fp32" else "Float")),
    ("float64", lambda p: (torch.zeros(4096, dtype=torch.float64), 1, 8), TypeError,
     lambda p: type_refusal(p, "Double")),
    ("int8", lambda p: (torch.ones(4096, dtype=torch.int8), 1, 8), TypeError,
     lambda p: type_refusal(p, "Char")),
    ("not contiguous", lambda p: (make_values(8192, p).view(2, 4096).t(), 1, 8), ValueError,
     lambda p: "vals must be contiguous"),
    ("expanded", lambda p: (make_values(1, p).expand(4096), 1, 8), ValueError, lambda p: "vals must be contiguous"),
    ("misaligned", lambda p: (make_values(4097, p)[1:], 1, 8), ValueError,
     lambda p: f"vals must start at a {16 if p == 'fp32' else 8}-byte aligned address"),
    ("meta device", lambda p: (torch.empty(4096, device="meta", dtype=DTYPES[p]), 1, 8), ValueError,
     lambda p: "vals must be a CUDA tensor"),
    # Stores the negation of what Python sees: the kernels would quantize -x.
    ("negated view", lambda p: (torch._neg_view(make_values(4096, p)), 1, 8), ValueError,
     lambda p: "vals must not be a negated or conjugated view"),
]


class TestBadInput:
    @pytest.mark.parametrize("stochastic", [False, True])
    @pytest.mark.parametrize("form", FORMS)
    @pytest.mark.parametrize("precision", DTYPES)
    @pytest.mark.parametrize("case", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
    def test_refused_before_anything_is_written(self, case, precision, form, stochastic):
        _, make, exception, message = case
        vals, groups, bits = make(precision)
        before = vals.clone() if vals.device.type != "meta" else None
        with pytest.raises(exception, match=f"^{message(precision)}"):
            function(form, stochastic, precision)(vals, groups, bits)
        if before is not None:
            assert torch.equal(vals, before)

    # More groups than values, or groups of fewer than 4 values: no group
    # holds a whole vector, so nothing changes and nothing is reported,
    # however many groups there are (no launch is tried, so none leaves an
    # error pending); the next call quantizes as if the empty call had not
    # been made.
    @pytest.mark.parametrize("stochastic", [False, True])
    @pytest.mark.parametrize("form", FORMS)
    @pytest.mark.parametrize("precision", DTYPES)
    @pytest.mark.parametrize("n,groups", [(4096, 4097), (4096, 4194304), (4096, 2**31 - 1), (0, 1),
                                          (4194303, 4194304), (8, 4), (12, 4),
                                          (3 * 2**20, 2**20), (2 * 4194303, 4194303)])
    def test_groups_without_a_whole_vector_change_nothing(self, n, groups, precision, form,
                                                          stochastic):
        vals = make_values(n, precision)
        before = vals.clone()
        assert function(form, stochastic, precision)(vals, groups, 8) is vals
        assert torch.equal(vals, before)
        assert HipRuntime(quantops).pending_error() == 0
        follow = make_values(4096, precision, seed=1)
        wanted = expected(follow, 4, 8, form, False)
        function(form, False, precision)(follow, 4, 8)
        assert_bitwise_equal(follow, wanted)

    @pytest.mark.parametrize("form", FORMS)
    @pytest.mark.parametrize("per_group", [524289, 1052671])
    def test_stochastic_groups_beyond_the_threads_store_are_refused(self, form, per_group):
        vals = make_values(per_group, "fp16")
        before = vals.clone()
        with pytest.raises(RuntimeError, match="at most 524288 values per group"):
            function(form, True, "fp16")(vals, 1, 8)
        assert torch.equal(vals, before)

    @pytest.mark.parametrize("form", FORMS)
    def test_stochastic_groups_from_1052672_values_are_left_unchanged(self, form):
        vals = make_values(1052672, "fp16")
        before = vals.clone()
        assert function(form, True, "fp16")(vals, 1, 8) is vals
        assert torch.equal(vals, before)


# A NaN lies on no level, and an infinite value leaves its group without a
# finite scale. Every form keeps a NaN as NaN and quantizes the rest of its
# group as if it were absent (the range ignores NaN); a group that holds an
# infinite value becomes NaN, never finite or of the opposite sign.
# (description, position in group 1 of 2, value); groups of 1000 values leave
# the random offset at 0 for the whole sequence.
SPECIAL_VALUES = [
    ("nan", 5, float("nan")),
    ("nan first", 0, float("nan")),
    ("nan last", 999, float("nan")),
    ("inf", 5, float("inf")),
    ("-inf", 7, float("-inf")),
]
SPECIAL_CASES = [(special, precision, form, stochastic) for special in SPECIAL_VALUES
                 for precision in DTYPES for form in FORMS for stochastic in (False, True)]


class TestValuesWithoutALevel:
    GROUP = 1000

    @pytest.fixture(scope="class")
    def special_results(self, tmp_path_factory):
        calls = []
        for (_, position, value), precision, form, stochastic in SPECIAL_CASES:
            vals = make_values(2 * self.GROUP, precision)
            vals[self.GROUP + position] = value
            calls.append((function(form, stochastic, precision).__name__, vals, 2, 8))
        return run_in_fresh_process(calls, tmp_path_factory.mktemp("special"))

    @pytest.mark.parametrize("index", range(len(SPECIAL_CASES)),
                             ids=[f"{s[0]}-{p}-{f}-{'sr' if st else 'rn'}"
                                  for s, p, f, st in SPECIAL_CASES])
    def test_matches_the_reference_outside_the_special_value(self, special_results, index):
        (_, position, value), precision, form, stochastic = SPECIAL_CASES[index]
        result = special_results[index]
        assert isinstance(result, torch.Tensor), result
        vals = make_values(2 * self.GROUP, precision)
        at = self.GROUP + position
        if value != value:
            # The reference sees a copy of a neighbour in the NaN's place: the
            # group's range and the uniforms drawn stay the same.
            vals[at] = vals[at + 1 if position == 0 else at - 1]
            wanted = expected(vals, 2, 8, form, stochastic)
            assert bool(result[at].isnan())
            others = torch.arange(result.numel()) != at
            assert_bitwise_equal(result[others], wanted[others])
        else:
            wanted = expected(vals[:self.GROUP].clone(), 1, 8, form, stochastic)
            assert bool(result[self.GROUP:].isnan().all())
            assert_bitwise_equal(result[:self.GROUP], wanted)
