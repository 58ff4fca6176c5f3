"""The dropout masks of fusedlayer and stochlayer layers against masks drawn
from the Philox4x32-10 generator: every dropout launch of a pass draws from
the module's seed (that of its latest layer creation, sign-extended) and
from the module's random offset, which starts at 0 in a fresh process and
advances by each launch's draws per thread, in evaluation mode too, and in a
backward pass that recomputes checkpointed probabilities."""
import numpy as np
import pytest
import torch

from fresh_interpreter import run_fresh
from fused_layer_calls import MODULES
from quantops_reference import philox_words, uniform_from_words

THREADS = 512
MAX_BLOCKS = 262144


def launch_shape(total, dim):
    """Blocks and threads of a dropout launch over `total` values in rows of
    `dim`: blocks of 512 threads, one group of 4 values per thread and step,
    up to 262144 blocks; rows longer than 512 take twice the blocks of half
    the threads."""
    blocks = max(1, min(MAX_BLOCKS, (total // 4 + THREADS - 1) // THREADS))
    return (2 * blocks, THREADS // 2) if dim > 512 else (blocks, THREADS)


def reference_mask(seed, offset, total, dim, ratio):
    """The mask of one launch from the random offset `offset`, and the offset
    after it. Thread t draws from subsequence t, four outputs per group of 4
    values, groups in grid-stride order; a value is kept when its uniform is
    above the ratio."""
    blocks, threads = launch_shape(total, dim)
    groups = np.arange(total // 4)
    thread, step = groups % (blocks * threads), groups // (blocks * threads)
    position = offset + 4 * step[:, None] + np.arange(4)[None, :]
    words = philox_words(seed % 2 ** 64, thread[:, None], position)
    mask = (uniform_from_words(words) > np.float32(ratio)).astype(np.int8).reshape(-1)
    return mask, offset + total // blocks // threads


# Calls of one layer in a fresh process: ("forward", training) and ("backward",).
TRAINING_STEP = [("forward", True), ("backward",), ("forward", True)]
# (seq, hidden, heads, batch, seeds of the module's creations, the calls):
# the layer is the first creation; a later creation's seed is the module's.
CASES = {
    "training step": (16, 64, 2, 2, [1234], TRAINING_STEP),
    "negative seed": (16, 64, 2, 2, [-1], TRAINING_STEP),
    "latest creation's seed": (16, 64, 2, 2, [5, -9], TRAINING_STEP),
    "evaluation between": (16, 64, 2, 2, [77],
                           [("forward", False), ("backward",), ("forward", True),
                            ("forward", False), ("forward", True)]),
    "rows longer than 512": (516, 32, 1, 1, [3], TRAINING_STEP),
    # The creation's own sequence length, which the entries do not set again.
    "creation's sequence length": (128, 32, 1, 1, [11], TRAINING_STEP),
}
ATTN_RATIO, HIDDEN_RATIO = 0.25, 0.1


def expected_masks(seq, hidden, heads, batch, seed, calls):
    """The masks of every forward call in `calls`, in order, and the offset
    after the calls."""
    offset, masks = 0, []
    probabilities, tokens = batch * heads * seq * seq, batch * seq * hidden
    checkpointed_dropout = False  # whether the last forward dropped probabilities
    for call in calls:
        if call[0] == "backward":
            if checkpointed_dropout:  # the probabilities are recomputed from the mask
                _, offset = reference_mask(seed, offset, probabilities, seq, ATTN_RATIO)
            continue
        training = call[1]
        ratios = (ATTN_RATIO, HIDDEN_RATIO, HIDDEN_RATIO) if training else (0.0, 0.0, 0.0)
        three = []
        for (total, dim), ratio in zip([(probabilities, seq), (tokens, hidden), (tokens, hidden)],
                                       ratios):
            mask, offset = reference_mask(seed, offset, total, dim, ratio)
            three.append(mask)
        masks.append(three)
        checkpointed_dropout = training
    return masks, offset


def fresh_masks(name, seq, hidden, heads, batch, seeds, calls):
    """Runs the calls in a fresh interpreter; returns the masks of each forward."""
    out = run_fresh(f"""
        import torch, {name} as m
        seq, hidden, heads, batch = {seq}, {hidden}, {heads}, {batch}
        for i, seed in enumerate({seeds!r}):
            m.create_transformer_layer_fp32(i, batch, hidden, heads, 4 * hidden, {ATTN_RATIO},
                                            {HIDDEN_RATIO}, 1e-5, seed, True, False, True, False,
                                            False, False)
        g = torch.Generator().manual_seed(1)
        h, i4 = hidden, 4 * hidden
        params = [torch.randn(*s, generator=g) * 0.1 for s in
                  [(3 * h, h), (3 * h,), (h, h), (h,), (h,), (h,), (i4, h), (i4,), (h, i4), (h,),
                   (h,), (h,)]]
        x = torch.randn(batch, seq, hidden, generator=g)
        mask = torch.zeros(batch * seq)
        results = None
        for call in {calls!r}:
            if call[0] == "forward":
                results = m.forward_fp32(0, x, mask, *params, call[1], True, True, False, False)
                print(" ".join(r.numpy().tobytes().hex() for r in results[10:13]))
            else:
                m.backward_fp32(0, torch.ones_like(x), *results, x, mask, *params)
    """)
    return [[np.frombuffer(bytes.fromhex(h), dtype=np.int8) for h in line.split()]
            for line in out.splitlines()[-sum(c[0] == "forward" for c in calls):]]


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("case", CASES)
def test_masks_follow_the_generator_through_the_calls(name, case):
    seq, hidden, heads, batch, seeds, calls = CASES[case]
    got = fresh_masks(name, seq, hidden, heads, batch, seeds, calls)
    expected, _ = expected_masks(seq, hidden, heads, batch, seeds[-1], calls)
    assert len(got) == len(expected)
    for number, (got_three, expected_three) in enumerate(zip(got, expected)):
        for which, g, e in zip(("probabilities", "attention output", "layer output"),
                               got_three, expected_three):
            assert g.shape == e.shape, (number, which)
            mismatches = np.flatnonzero(g != e)
            assert mismatches.size == 0, (
                f"forward {number}, {which} mask: {mismatches.size} of {e.size} bytes differ, "
                f"first at {mismatches[:4]}")
