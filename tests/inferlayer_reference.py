"""Float64 references of the inferlayer operators, written from their
definitions, with the tolerances of each element type."""
import math

import numpy as np
import pytest
import torch

import inferlayer
from tolerances import TOLERANCES

DTYPES = {"fp32": torch.float32, "fp16": torch.float16}
TOLERANCE = TOLERANCES["inferlayer"]
MASKED = -10000.0
CACHE_SLOTS = 128


def assert_close(actual, expected, dtype=None):
    dtype = dtype or actual.dtype
    rtol, atol = TOLERANCE[dtype]
    np.testing.assert_allclose(actual.double().numpy(), np.asarray(expected, dtype=np.float64),
                               atol=atol, rtol=rtol)


def uniform(*sizes, dtype=torch.float32, low=-1.0, high=1.0, seed=0):
    generator = torch.Generator().manual_seed(seed)
    values = torch.rand(*sizes, generator=generator, dtype=torch.float64) * (high - low) + low
    return values.to(dtype)


def function(name, precision):
    return getattr(inferlayer, f"{name}_{precision}")


def gelu(x):
    x = np.asarray(x, dtype=np.float64)
    return 0.5 * x * (1.0 + np.tanh(0.7978845608 * (x + 0.044715 * x ** 3)))


def layer_norm(x, gamma, beta, epsilon):
    x = np.asarray(x, dtype=np.float64)
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + epsilon) * np.asarray(gamma, np.float64) + np.asarray(beta, np.float64)


def rotate(rows, positions, rotary_dim):
    """Adjacent pairs (2i, 2i+1) of the first rotary_dim values of each row
    turned by p / 10000^(2i / rotary_dim); rows [..., n], positions
    broadcastable to rows[..., 0]."""
    out = np.array(rows, dtype=np.float64)
    positions = np.asarray(positions, dtype=np.float64)
    for i in range(rotary_dim // 2):
        theta = positions / 10000.0 ** (2 * i / rotary_dim)
        x, y = out[..., 2 * i].copy(), out[..., 2 * i + 1].copy()
        out[..., 2 * i] = x * np.cos(theta) - y * np.sin(theta)
        out[..., 2 * i + 1] = y * np.cos(theta) + x * np.sin(theta)
    return out


def masked_softmax(scores, mask, *, mask_stride, layer_scale=1.0, triangular=False, local=False,
                   window=0, alibi=None, head_offset=0, mp_size=1):
    """The attention softmax over scores [B, heads, Q, K]: scaled, masked
    keys at -10000 (the causal mask and the local window), plus alibi and the
    mask rows, then exp(x - max) / (sum + 1e-6)."""
    scores = np.asarray(scores, dtype=np.float64)
    batch, heads, queries, keys = scores.shape
    x = scores * layer_scale
    q = np.arange(queries)[:, None]
    k = np.arange(keys)[None, :]
    masked = np.zeros((queries, keys), dtype=bool)
    if triangular:
        masked |= k > q
    if local:
        pos = q + keys - queries  # the queries are the last positions of the row
        lo = np.where(pos >= window, pos - window, -1)
        glo = np.where(pos // 4 > window // 4, pos // 4 - window // 4, 0)
        masked |= (k <= lo) | (k // 4 < glo)
    x = np.where(masked, MASKED, x)
    mask_rows = np.asarray(mask, dtype=np.float64).reshape(-1, keys)
    for b in range(batch):
        for h in range(heads):
            rows = (b * heads + h) * queries + np.arange(queries)
            x[b, h] += mask_rows[b * mask_stride + rows % mask_stride]
            if alibi is not None:
                alibi_rows = np.asarray(alibi, dtype=np.float64).reshape(-1, keys)
                x[b, h] += alibi_rows[b * mp_size * heads + head_offset + h]
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / (e.sum(axis=-1, keepdims=True) + 1e-6)


def dequantize_rows(weight, scales, groups):
    """Plain int8 expansion: row r of [out, in] uses scale r // (out / groups)."""
    weight = np.asarray(weight, dtype=np.float64)
    rows_per_group = weight.shape[0] // groups
    scale = np.repeat(np.asarray(scales, np.float64)[:groups], rows_per_group)
    return weight * scale[:, None]


def dequantize_merged(weight, scales, groups, merge_count):
    """Merged int8 expansion: the value at flat position b * out + j (b over
    the input width, j over the rows) takes scale g * P + q, q = b // mh the
    part, g = (j * mh + b - q * mh) // group_size, mh = in / P, group_size =
    mh * out / groups, P = 2^merge_count."""
    weight = np.asarray(weight, dtype=np.float64)
    out, hidden = weight.shape
    parts = 1 << merge_count
    mh = hidden >> merge_count
    group_size = mh * out // groups
    flat = weight.reshape(-1).copy()
    scales = np.asarray(scales, np.float64)
    for b in range(hidden):
        q, b_in_part = divmod(b, mh)
        j = np.arange(out)
        g = (j * mh + b_in_part) // group_size
        flat[b * out + j] *= scales[g * parts + q]
    return flat.reshape(out, hidden)




# The workspace of this process: batch 2, hidden 256, four layers, counted
# in fp32, so that every test below fits in it (it is fixed by the first
# allocating call).
WORKSPACE_BATCH, WORKSPACE_HIDDEN, WORKSPACE_LAYERS = 2, 256, 4
WORKSPACE_BYTES = (16 + 2 * WORKSPACE_LAYERS) * 128 * WORKSPACE_BATCH * WORKSPACE_HIDDEN * 4


@pytest.fixture(scope="session", autouse=True)
def workspace():
    inputs = torch.zeros(WORKSPACE_BATCH, 1, WORKSPACE_HIDDEN)
    weight = torch.zeros(WORKSPACE_HIDDEN, 4)
    inferlayer.linear_layer_fp32(inputs, weight, torch.zeros(4), WORKSPACE_LAYERS)
    return WORKSPACE_BYTES
