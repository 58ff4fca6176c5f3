"""Writes numpy's float16 conversions as little-endian binary tables for the
half precision tests of the CPU platform.

half_to_float.bin:  65536 uint32, the float32 bits of every half bit pattern.
float_to_half.bin:  pairs of uint32 (float32 bits in, float16 bits out).
double_to_half.bin: pairs of uint64 (float64 bits in, float16 bits out).
"""
import pathlib
import sys

import numpy as np


def half_values():
    bits = np.arange(0x10000, dtype=np.uint32).astype(np.uint16)
    values = bits.view(np.float16)
    return values[np.isfinite(values)]


def near_ties(dtype):
    """Every finite half, the midpoints between neighbouring halves and the
    values one unit of `dtype` on either side of each midpoint."""
    h = np.unique(half_values().astype(np.float64))
    mids = (h[:-1] + h[1:]) / 2  # exact in float64 and in float32
    mids = mids.astype(dtype)
    inf = dtype(np.inf)
    return np.concatenate([h.astype(dtype), mids, np.nextafter(mids, inf), np.nextafter(mids, -inf)])


def special(dtype):
    return np.array([0.0, -0.0, np.inf, -np.inf, np.nan, -np.nan, 65504.0, 65519.0, 65520.0, 65536.0, 1e10,
                     -65520.0, 2.0**-24, 2.0**-25, 3 * 2.0**-26, 2.0**-26, 1e-30, -2.0**-25, 2.0**-14,
                     2.0**-14 - 2.0**-25], dtype=dtype)


def random_floats(dtype, uint, count, rng):
    bits = rng.integers(0, np.iinfo(uint).max, size=count, dtype=uint, endpoint=True)
    values = bits.view(dtype)
    return values[np.isfinite(values) | np.isinf(values)]


def random_near_half_range(dtype, count, rng):
    return (rng.uniform(-1.0, 1.0, count) * 2.0 ** rng.uniform(-30, 17, count)).astype(dtype)


def pairs(inputs, uint):
    with np.errstate(over='ignore'):
        outputs = inputs.astype(np.float16).view(np.uint16).astype(uint)
    return np.stack([inputs.view(uint), outputs], axis=1).astype('<' + np.dtype(uint).str[1:])


def main(out_dir):
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(20261221)

    all_halves = np.arange(0x10000, dtype=np.uint32).astype(np.uint16).view(np.float16)
    all_halves.astype(np.float32).view('<u4').tofile(out / 'half_to_float.bin')

    # Quiet NaNs with payloads (signalling ones differ by design and are
    # covered by the tests directly).
    qnan32 = (np.array([0x7fc00001, 0x7fe00000, 0xffc12345, 0x7fffffff], dtype=np.uint32)).view(np.float32)
    floats = np.concatenate([near_ties(np.float32), special(np.float32), qnan32,
                             random_floats(np.float32, np.uint32, 200000, rng),
                             random_near_half_range(np.float32, 200000, rng)])
    pairs(floats, np.uint32).tofile(out / 'float_to_half.bin')

    doubles = np.concatenate([near_ties(np.float64), special(np.float64),
                              random_floats(np.float64, np.uint64, 100000, rng),
                              random_near_half_range(np.float64, 200000, rng)])
    # numpy must round float64 to float16 directly: 1 + 2^-11 + 2^-40 lies
    # just above a tie that a detour through float32 would hit.
    assert np.array([1 + 2.0**-11 + 2.0**-40]).astype(np.float16).view(np.uint16)[0] == 0x3c01
    pairs(doubles, np.uint64).tofile(out / 'double_to_half.bin')


if __name__ == '__main__':
    main(sys.argv[1])
