"""Attention operators: the masked softmax, attention of a layer over the
key/value cache across a prompt and single-token steps, and attention over
caller keys and values."""
import numpy as np
import pytest
import torch

import inferlayer
from inferlayer_reference import (DTYPES, MASKED, assert_close, function, masked_softmax, rotate,
                                  uniform, workspace)  # noqa: F401  (fixture)

NO_ALIBI = torch.zeros(1)

# (name, batch, heads, queries, keys, mask kind, options of the softmax)
SOFTMAX_CASES = [
    ("bert mask", 2, 3, 4, 4, "bert", {}),
    ("gpt causal", 2, 2, 5, 5, "gpt", {"triangular": True}),
    ("gpt fewer queries", 1, 2, 3, 9, "gpt", {}),
    ("local window", 1, 1, 8, 8, "gpt", {"triangular": True, "local": True, "window": 2}),
    ("layer scale", 2, 2, 3, 6, "bert", {"layer_scale": 0.5}),
    ("alibi of a rank", 2, 2, 3, 7, "bert", {"alibi": True, "head_offset": 2, "mp_size": 2}),
    ("long rows", 1, 1, 2, 1500, "bert", {}),
]


def make_mask(kind, batch, queries, keys, dtype, seed=3):
    if kind == "bert":
        return uniform(batch, keys, low=-2, high=0, seed=seed).to(dtype), 1
    return uniform(batch, 1, queries, keys, low=-2, high=0, seed=seed).to(dtype), queries


@pytest.mark.parametrize("precision", DTYPES)
@pytest.mark.parametrize("name,batch,heads,queries,keys,kind,options", SOFTMAX_CASES,
                         ids=[c[0] for c in SOFTMAX_CASES])
def test_softmax_matches_the_masked_reference(precision, name, batch, heads, queries, keys, kind,
                                              options):
    dtype = DTYPES[precision]
    scores = uniform(batch, heads, queries, keys, low=-4, high=4).to(dtype)
    mask, mask_stride = make_mask(kind, batch, queries, keys, dtype)
    mp_size = options.get("mp_size", 1)
    head_offset = options.get("head_offset", 0)
    alibi = NO_ALIBI
    if options.get("alibi"):
        alibi = uniform(batch, mp_size * heads, keys, seed=5).to(dtype)
    expected = masked_softmax(scores, mask, mask_stride=mask_stride,
                              layer_scale=options.get("layer_scale", 1.0),
                              triangular=options.get("triangular", False),
                              local=options.get("local", False), window=options.get("window", 0),
                              alibi=alibi if options.get("alibi") else None,
                              head_offset=head_offset, mp_size=mp_size)
    result = function("softmax", precision)(scores, mask, alibi, options.get("triangular", False),
                                            False, options.get("local", False),
                                            options.get("window", 0), False,
                                            options.get("layer_scale", 1.0), head_offset, mp_size)
    assert result.data_ptr() == scores.data_ptr()
    assert_close(result, expected)


@pytest.mark.parametrize("precision", DTYPES)
def test_a_local_window_below_every_position_masks_every_key(precision):
    # A window of -2^31 puts the window's bound past an int; it masks every key
    # as any other window below every position does.
    dtype = DTYPES[precision]
    scores = uniform(1, 2, 3, 6, low=-4, high=4).to(dtype)
    results = [function("softmax", precision)(scores.clone(), torch.zeros(1, 6, dtype=dtype),
                                              NO_ALIBI, False, False, True, window, False, 1.0, 0, 1)
               for window in (-8, -2**31)]
    assert torch.equal(results[0], results[1])
    assert torch.equal(results[0], results[0][..., :1].expand(1, 2, 3, 6))


@pytest.mark.parametrize("async_op", [False, True])
def test_softmax_of_non_contiguous_scores_returns_a_copy(async_op):
    base = uniform(1, 2, 4, 4)
    scores = base.transpose(2, 3)
    before = base.clone()
    mask = torch.zeros(1, 4)
    result = inferlayer.softmax_fp32(scores, mask, NO_ALIBI, False, False, False, 0, async_op, 1.0, 0, 1)
    assert result.is_contiguous() and result.data_ptr() != scores.data_ptr()
    assert torch.equal(base, before)
    assert_close(result, masked_softmax(scores, mask, mask_stride=1))


class CachedAttention:
    """Attention of a stack of layers over per-layer histories of rotated keys
    and values, the way the cache is meant to hold them."""

    def __init__(self, heads, norm_factor, rotary_dim, rotate):
        self.heads, self.norm_factor = heads, norm_factor
        self.rotary_dim, self.rotate = rotary_dim, rotate
        self.keys, self.values = {}, {}

    def step(self, layer, qkv, mask, mask_stride, triangular, alibi=None, local=False, window=0):
        qkv = qkv.double().numpy()
        batch, tokens, width = qkv.shape
        hidden = width // 3
        head = hidden // self.heads

        def heads_major(block):
            return qkv[..., block * hidden:(block + 1) * hidden].reshape(
                batch, tokens, self.heads, head).transpose(0, 2, 1, 3)

        q, k, v = heads_major(0), heads_major(1), heads_major(2)
        prompt = tokens > 1
        past = 0 if prompt else self.keys[layer].shape[2]
        if self.rotate:
            positions = past + np.arange(tokens)
            q = rotate(q, positions[None, None, :], self.rotary_dim)
            k = rotate(k, positions[None, None, :], self.rotary_dim)
        if not prompt:
            k = np.concatenate([self.keys[layer], k], axis=2)
            v = np.concatenate([self.values[layer], v], axis=2)
        self.keys[layer], self.values[layer] = k, v
        layer_scale = max(1, layer) if alibi is not None else 1.0
        scores = q @ k.transpose(0, 1, 3, 2) * self.norm_factor ** 2 / layer_scale
        p = masked_softmax(scores, mask, mask_stride=mask_stride, layer_scale=layer_scale,
                           triangular=triangular and prompt, local=local, window=window, alibi=alibi)
        return (p @ v).transpose(0, 2, 1, 3).reshape(batch, tokens, hidden)


# (name, rotary_dim, rotate_half, rotate_every_two, mask kind, with alibi, layers, local window)
CONTEXT_CASES = [
    ("plain gpt", 0, False, False, "gpt", False, 2, None),
    ("bert mask", 0, False, False, "bert", False, 2, None),
    ("rotate every two", 8, False, True, "gpt", False, 2, None),
    ("rotate half", 8, True, False, "gpt", False, 2, None),
    ("both rotations once", 8, True, True, "gpt", False, 2, None),
    ("alibi", 0, False, False, "gpt", True, 2, None),
    # Layers 2 and 3 scale the scores down by the layer id and the softmax
    # back up, so the alibi terms keep their weight.
    ("alibi in deeper layers", 0, False, False, "gpt", True, 4, None),
    ("local window", 0, False, False, "gpt", False, 2, 4),
    # Two keys: over the cache each step keeps only its own key and the one
    # before it.
    ("narrow local window", 0, False, False, "gpt", False, 2, 2),
]


@pytest.mark.parametrize("precision", DTYPES)
@pytest.mark.parametrize("name,rotary_dim,rotate_half,rotate_every_two,kind,with_alibi,layers,window",
                         CONTEXT_CASES, ids=[c[0] for c in CONTEXT_CASES])
def test_attention_over_the_cache_follows_prompt_and_steps(precision, name, rotary_dim, rotate_half,
                                                           rotate_every_two, kind, with_alibi, layers,
                                                           window):
    dtype = DTYPES[precision]
    batch, heads, head, prompt = 2, 2, 16, 6 if window else 3
    local = window is not None
    hidden = heads * head
    norm_factor = head ** -0.25
    attention = function("softmax_context", precision)
    reference = CachedAttention(heads, norm_factor, rotary_dim, rotate_half or rotate_every_two)
    seed = 10
    for tokens in [prompt, 1, 1]:
        soft_len = prompt if tokens > 1 else soft_len + 1
        for layer in range(layers):
            seed += 1
            qkv = uniform(batch, tokens, 3 * hidden, seed=seed).to(dtype)
            mask, mask_stride = make_mask(kind, batch, tokens, soft_len, dtype, seed=seed)
            alibi = uniform(batch, heads, soft_len, seed=seed + 100).to(dtype) if with_alibi else NO_ALIBI
            output, key_view, value_view = attention(
                qkv, mask, rotary_dim, rotate_half, rotate_every_two, heads, norm_factor, True, local,
                window or 1, False, layer, layers, alibi)
            expected = reference.step(layer, qkv, mask, mask_stride, True,
                                      alibi if with_alibi else None, local, window or 1)
            assert output.shape == (batch, tokens, hidden) and output.dtype == dtype
            assert key_view.shape == value_view.shape == (batch, heads, soft_len, head)
            assert_close(output, expected)
            assert_close(key_view, reference.keys[layer], dtype)
            assert_close(value_view, reference.values[layer], dtype)


def test_cache_views_of_a_layer_change_with_later_steps():
    heads, head = 1, 16
    qkv = uniform(1, 4, 3 * heads * head, seed=1)
    mask = torch.zeros(1, 1, 4, 4)
    _, keys, _ = inferlayer.softmax_context_fp32(qkv, mask, 0, False, False, heads, 1.0, True, False,
                                                 1, False, 0, 1, NO_ALIBI)
    seen = keys.clone()
    step = uniform(1, 1, 3 * heads * head, seed=2)
    _, later, _ = inferlayer.softmax_context_fp32(step, torch.zeros(1, 1, 1, 5), 0, False, False,
                                                  heads, 1.0, True, False, 1, False, 0, 1, NO_ALIBI)
    assert later.shape[2] == 5 and later.data_ptr() == keys.data_ptr()
    assert torch.equal(later[:, :, :4], seen)
    assert torch.equal(later[0, 0, 4], step[0, 0, heads * head:2 * heads * head])


def test_the_counter_advances_only_after_the_last_layer():
    heads, head, layers = 1, 16, 3
    qkv = uniform(1, 5, 3 * heads * head)
    for layer in range(layers):
        inferlayer.softmax_context_fp32(qkv, torch.zeros(1, 5), 0, False, False, heads, 1.0, True,
                                        False, 1, False, layer, layers, NO_ALIBI)
    step = uniform(1, 1, 3 * heads * head, seed=4)
    for layer in range(layers):
        _, keys, _ = inferlayer.softmax_context_fp32(step, torch.zeros(1, 6), 0, False, False, heads,
                                                     1.0, True, False, 1, False, layer, layers,
                                                     NO_ALIBI)
        assert keys.shape[2] == 6
        assert torch.equal(keys[0, 0, 5], step[0, 0, head:2 * head])


@pytest.mark.parametrize("new_value_rank,causal", [(1, True), (3, False)])
@pytest.mark.parametrize("kind", ["bert", "gpt"])
@pytest.mark.parametrize("tokens,keys", [(4, 4), (1, 5), (2, 7)], ids=["prompt", "step", "two queries"])
def test_attention_over_caller_keys_and_values(new_value_rank, causal, kind, tokens, keys):
    batch, heads, head = 2, 2, 8
    norm_factor = 0.3
    q = uniform(batch, heads, tokens, head, seed=1).half()
    k = uniform(batch, heads, keys, head, seed=2).half()
    v = uniform(batch, heads, keys, head, seed=3).half()
    mask, mask_stride = make_mask(kind, batch, tokens, keys, torch.float16)
    new_value = torch.zeros(1) if new_value_rank == 1 else torch.zeros(batch, 1, heads * head).half()
    prev_key = k.transpose(2, 3).contiguous()
    prev_value = v.reshape(batch, keys, heads * head)
    output, key_out, value_out = inferlayer.softmax_context_int8(
        q.reshape(batch, tokens, heads * head), prev_key, torch.zeros(1), mask, prev_value, new_value,
        heads, norm_factor, False, True, False, 1, False)
    scores = q.double().numpy() @ k.double().numpy().transpose(0, 1, 3, 2) * norm_factor
    p = masked_softmax(scores, mask, mask_stride=mask_stride, triangular=causal)
    assert output.shape == (batch, heads, tokens, head)
    assert_close(output, p @ v.double().numpy())
    assert key_out is prev_key and value_out is prev_value


@pytest.mark.parametrize("precision", DTYPES)
def test_attention_reads_the_qkv_projection_in_the_workspace(precision):
    """The QKV projection's result is a workspace view; attention over it,
    for a prompt and then a step, must not overwrite it before reading it."""
    dtype = DTYPES[precision]
    batch, heads, hidden, prompt = 2, 4, 64, 4
    head = hidden // heads
    gamma = uniform(hidden, low=0.5, high=1.5, seed=30).to(dtype)
    beta = uniform(hidden, low=-0.1, high=0.1, seed=31).to(dtype)
    weight = uniform(hidden, 3 * hidden, low=-0.3, high=0.3, seed=32).to(dtype)
    bias = uniform(3 * hidden, low=-0.1, high=0.1, seed=33).to(dtype)
    norm_factor = head ** -0.25
    keys = values = None
    for tokens, seed in [(prompt, 34), (1, 35)]:
        x = uniform(batch, tokens, hidden, seed=seed).to(dtype)
        qkv, _ = function("qkv_gemm", precision)(x, weight, torch.zeros(1), bias, gamma, beta, 1e-5,
                                                 True, 1, False)
        projected = qkv.double().clone()
        soft_len = prompt + (tokens == 1)
        output, _, _ = function("softmax_context", precision)(
            qkv, torch.zeros(batch, soft_len, dtype=dtype), 0, False, False, heads, norm_factor, True,
            False, 1, False, 0, 1, NO_ALIBI)

        q, k, v = (t.reshape(batch, tokens, heads, head).transpose(1, 2)
                   for t in projected.split(hidden, dim=-1))
        keys = k if keys is None else torch.cat([keys, k], dim=2)
        values = v if values is None else torch.cat([values, v], dim=2)
        scores = q @ keys.transpose(2, 3) / head ** 0.5
        if tokens > 1:
            scores = scores.masked_fill(torch.ones(tokens, tokens).triu(1).bool(), MASKED)
        expected = (torch.softmax(scores, dim=-1) @ values).transpose(1, 2).reshape(batch, tokens, hidden)
        assert_close(output, expected.numpy())


@pytest.mark.parametrize("precision", DTYPES)
def test_attention_fills_the_last_cache_slot_and_refuses_one_more(precision):
    """A prompt of 127 tokens and one step use all 128 slots of the cache;
    with a head of 64 values the scores of that step fill their region
    exactly. A further step has no slot left."""
    dtype = DTYPES[precision]
    batch, heads, head, prompt = 1, 1, 64, 127
    hidden = heads * head
    norm_factor = head ** -0.25
    attention = function("softmax_context", precision)
    reference = CachedAttention(heads, norm_factor, 0, False)
    for tokens, seed in [(prompt, 40), (1, 41)]:
        soft_len = prompt + (tokens == 1)
        qkv = uniform(batch, tokens, 3 * hidden, seed=seed).to(dtype)
        mask = torch.zeros(batch, soft_len, dtype=dtype)
        output, keys, _ = attention(qkv, mask, 0, False, False, heads, norm_factor, True, False, 1,
                                    False, 0, 1, NO_ALIBI)
        assert keys.shape == (batch, heads, soft_len, head)
        assert_close(output, reference.step(0, qkv, mask, 1, True))
    step = uniform(batch, 1, 3 * hidden, seed=42).to(dtype)
    with pytest.raises(ValueError, match="cache holds 128 tokens, this call needs 129"):
        attention(step, torch.zeros(batch, 129, dtype=dtype), 0, False, False, heads, norm_factor,
                  True, False, 1, False, 0, 1, NO_ALIBI)
