"""Group quantization written from its definition, in numpy, for the quantops
tests: the group statistics, the four rounding rules with the fp32 steps where
the definition rounds to fp32 and float64 where it computes in double, and the
Philox4x32-10 stream that the stochastic forms draw from."""
import numpy as np

THREADS = 1024
MAX_START = np.float32(-10000.0)
MIN_START = np.float32(10000.0)
MARGIN = 1e-5

f32 = np.float32
f64 = np.float64


# ---- Philox4x32-10 -------------------------------------------------------

_M0, _M1 = np.uint64(0xD2511F53), np.uint64(0xCD9E8D57)
_W0, _W1 = np.uint64(0x9E3779B9), np.uint64(0xBB67AE85)
_LOW = np.uint64(0xFFFFFFFF)
_U32 = np.uint64(32)


def _philox_block(counter, key):
    """Ten rounds over arrays of 128-bit counters (four uint64 arrays holding
    32-bit words) with the 64-bit key split into two 32-bit words."""
    c0, c1, c2, c3 = counter
    k0, k1 = key
    for _ in range(10):
        p0 = _M0 * c0
        p1 = _M1 * c2
        c0, c1, c2, c3 = ((p1 >> _U32) ^ c1 ^ k0) & _LOW, p1 & _LOW, ((p0 >> _U32) ^ c3 ^ k1) & _LOW, p0 & _LOW
        k0 = (k0 + _W0) & _LOW
        k1 = (k1 + _W1) & _LOW
    return c0, c1, c2, c3


def philox_words(seed, subsequence, position):
    """The 32-bit output at `position` (counted in single outputs from the
    start) of stream `subsequence`: word position % 4 of the block whose
    counter has position // 4 in its low 64 bits and the subsequence in its
    high 64 bits."""
    subsequence = np.asarray(subsequence, dtype=np.uint64)
    position = np.asarray(position, dtype=np.uint64)
    subsequence, position = np.broadcast_arrays(subsequence, position)
    block = position // np.uint64(4)
    counter = (block & _LOW, block >> _U32, subsequence & _LOW, subsequence >> _U32)
    key = (np.uint64(seed & 0xFFFFFFFF), np.uint64(seed >> 32))
    words = np.stack(_philox_block(counter, key))
    lane = (position % np.uint64(4)).astype(np.int64)
    return np.take_along_axis(words, lane[None, ...], axis=0)[0].astype(np.uint32)


def uniform_from_words(words):
    """Uniform floats in (0, 1]: (word + 1) * 2^-32 rounded once to fp32."""
    return (words.astype(f32) * f32(2.0 ** -32) + f32(2.0 ** -32)).astype(f32)


# ---- arithmetic helpers ---------------------------------------------------

def round_half_away(v):
    """Round half away from zero; a result of zero is +0, as the definition's
    sum trunc(v) + 0 gives for -0.5 < v <= 0."""
    v = v.astype(f64)
    return (np.sign(v) * np.floor(np.abs(v) + 0.5) + 0.0).astype(f32)


def truncate_through_int(v, int_type=np.int32):
    """Truncation toward zero by conversion to a 32-bit integer and back, which
    gives +0 for -1 < v < 1."""
    return v.astype(int_type).astype(f32)


def fma_rounded(a, b, c, dtype):
    """a * b + c of fp32 operands, rounded once to dtype. The product is exact
    in float64; the sum is taken exactly as a float64 plus its error and
    rounded to odd, which keeps the final rounding a single correct one."""
    product = a.astype(f64) * b.astype(f64)
    addend = np.broadcast_to(np.asarray(c, dtype=f64), product.shape)
    total = product + addend
    back = total - product
    error = (product - (total - back)) + (addend - back)
    even = (total.view(np.int64) & 1) == 0
    toward = np.where(error > 0, np.inf, -np.inf)
    total = np.where((error != 0) & even, np.nextafter(total, toward), total)
    if dtype == np.float16:
        as_float = total.astype(f32)
        rest = total - as_float.astype(f64)
        even32 = (as_float.view(np.int32) & 1) == 0
        toward32 = np.where(rest > 0, np.inf, -np.inf).astype(f32)
        as_float = np.where((rest != 0) & even32, np.nextafter(as_float, toward32), as_float)
        return as_float.astype(np.float16)
    return total.astype(dtype)


# ---- groups ----------------------------------------------------------------

def group_layout(n, groups):
    """(vectors per group, number of elements covered by whole groups)."""
    vectors = (n // groups) // 4
    return vectors, 4 * vectors * groups


def group_range(x, asym):
    """Statistics of each row of x (one row per group), folded with the
    running start values."""
    if asym:
        return np.maximum(MAX_START, x.max(axis=1)), np.minimum(MIN_START, x.min(axis=1))
    return np.maximum(MAX_START, np.abs(x).max(axis=1)), None


def symmetric_scale(max_abs, bits):
    return (f64(2 ** bits) / ((f32(2.0) * max_abs).astype(f64) + MARGIN)).astype(f32)


def asymmetric_step(max_, min_, bits):
    return (((max_ - min_).astype(f32).astype(f64) + MARGIN) / f64(2 ** bits)).astype(f32)


# ---- the four rules, per group row; u are the uniforms of each element ----

def symmetric_nearest(x, bits, dtype):
    max_abs, _ = group_range(x, False)
    q_scale = symmetric_scale(max_abs, bits)[:, None]
    inv = f32(1.0) / q_scale
    return (round_half_away((x * q_scale).astype(f32)) * inv).astype(f32).astype(dtype)


def asymmetric_nearest(x, bits, dtype):
    max_, min_ = group_range(x, True)
    step = asymmetric_step(max_, min_, bits)[:, None]
    inv = f32(1.0) / step
    min_ = min_[:, None]
    levels = round_half_away(((x - min_).astype(f32) * inv).astype(f32))
    return fma_rounded(levels, step, min_, dtype)


def symmetric_stochastic(x, bits, dtype, u):
    max_abs, _ = group_range(x, False)
    q_scale = symmetric_scale(max_abs, bits)[:, None]
    q = truncate_through_int((x * q_scale).astype(f32))
    err = (np.abs((x - (q / q_scale).astype(f32)).astype(f32)) * q_scale).astype(f32)
    q_min, q_max = -(2.0 ** (bits - 1)), 2.0 ** (bits - 1) - 1
    move = (u < err) & (q > q_min) & (q < q_max)
    q = np.where(move, q + np.where(x > 0, f32(1), f32(-1)), q).astype(f32)
    return (q / q_scale).astype(f32).astype(dtype)


def asymmetric_stochastic(x, bits, dtype, u):
    max_, min_ = group_range(x, True)
    step = asymmetric_step(max_, min_, bits)[:, None]
    min_ = min_[:, None]
    if dtype == np.float16:
        inv = f32(1.0) / step
        q = truncate_through_int(((x - min_).astype(f32) * inv).astype(f32), np.uint32)
        err = (np.abs((x - fma_rounded(q, step, min_, f32)).astype(f32)) * inv).astype(f32)
    else:
        q = truncate_through_int(((x - min_).astype(f32) / step).astype(f32))
        err = (np.abs((x - fma_rounded(q, step, min_, f32)).astype(f32)) / step).astype(f32)
    move = (u < err) & (q < 2.0 ** bits - 1)
    q = np.where(move, q + f32(1), q).astype(f32)
    return fma_rounded(q, step, min_, dtype)


RULES = {
    ("sym", False): symmetric_nearest,
    ("asym", False): asymmetric_nearest,
    ("sym", True): symmetric_stochastic,
    ("asym", True): asymmetric_stochastic,
}


def thread_uniforms(groups, vectors, seed, offset):
    """The uniform of every element of the whole groups: vector i of group b
    is the (i // 1024)-th vector of thread i % 1024, whose stream is its
    global index b * 1024 + i % 1024, and component k of its j-th vector is
    output offset + 4j + k of that stream."""
    b = np.arange(groups, dtype=np.int64)[:, None, None]
    i = np.arange(vectors, dtype=np.int64)[None, :, None]
    k = np.arange(4, dtype=np.int64)[None, None, :]
    subsequence = (b * THREADS + i % THREADS).astype(np.int32).astype(np.int64).astype(np.uint64)
    position = np.uint64(offset) + (4 * (i // THREADS) + k).astype(np.uint64)
    words = philox_words(seed, subsequence, position)
    return uniform_from_words(words).reshape(groups, 4 * vectors)


def quantize(values, groups, bits, form, stochastic, seed=42, offset=0):
    """The expected result for a flat array of float32 or float16 values."""
    dtype = values.dtype.type
    out = values.copy()
    vectors, covered = group_layout(values.size, groups)
    if covered == 0:
        return out
    x = values[:covered].astype(f32).reshape(groups, 4 * vectors)
    rule = RULES[(form, stochastic)]
    if stochastic:
        y = rule(x, bits, dtype, thread_uniforms(groups, vectors, seed, offset))
    else:
        y = rule(x, bits, dtype)
    out[:covered] = y.reshape(-1)
    return out


def offset_increment(n, groups):
    """How far one stochastic call advances the random offset."""
    return (n // groups) >> 10
