"""Exact fp32 references for the host optimizers, written from their formulas.

Every operation rounds once to fp32, as IEEE single precision does; fma rounds
the exact a * b + c once. Arrays are numpy float32; constants are np.float32.
"""
import numpy as np

f32 = np.float32


def fma(a, b, c):
    """a * b + c rounded once to fp32 (a, b, c fp32 scalars or arrays)."""
    a, b, c = (np.asarray(x, dtype=np.float64) for x in np.broadcast_arrays(a, b, c))
    product = a * b  # exact: two 24-bit significands fit in 53 bits
    total = product + c
    # Two-sum: total + error == product + c exactly.
    back = total - product
    error = (product - (total - back)) + (c - back)
    # Round to odd in double, then to nearest even in single: one correct rounding.
    even = (total.view(np.uint64) & np.uint64(1)) == 0
    nudge = (error != 0) & even
    total = np.where(nudge, np.nextafter(total, np.where(error > 0, np.inf, -np.inf)), total)
    return total.astype(np.float32)


def vector_span(n):
    """Elements that the vector stages cover; the rest (fewer than 8) is the tail."""
    return n - n % 8


class AdamReference:
    """Decay powers, step constants and element formulas of the host Adam."""

    def __init__(self, beta1, beta2):
        self.beta1, self.beta2 = f32(beta1), f32(beta2)
        self.beta1_t = self.beta2_t = f32(1.0)
        self.step = 0

    def increment_step(self, step, beta1, beta2):
        beta1, beta2 = f32(beta1), f32(beta2)
        if beta1 == self.beta1 and beta2 == self.beta2:
            self.step += 1
            if self.step == step:
                self.beta1_t = self.beta1 * self.beta1_t
                self.beta2_t = self.beta2 * self.beta2_t
                return
        self.beta1, self.beta2, self.step = beta1, beta2, step
        self.beta1_t = f32(float(beta1) ** float(step))
        self.beta2_t = f32(float(beta2) ** float(step))

    def constants(self, lr, eps, weight_decay, bias_correction, adamw):
        one = f32(1.0)
        lr, wd = f32(lr), f32(weight_decay)
        bc1 = one - self.beta1_t if bias_correction else one
        bc2 = one / np.sqrt(one - self.beta2_t) if bias_correction else one
        return dict(b1=self.beta1, b2=self.beta2, b1m=one - self.beta1, b2m=one - self.beta2,
                    bc2=bc2, eps=f32(eps), step_size=-lr / bc1, wd=wd,
                    vector_decay=-lr * wd if adamw else wd, w_decay=-lr * wd,
                    decay=wd > 0, adamw=adamw)

    @staticmethod
    def vector(c, p, g, m, v):
        if c["decay"] and not c["adamw"]:
            g = fma(p, c["vector_decay"], g)
        m = fma(g, c["b1m"], m * c["b1"])
        v = fma(g * g, c["b2m"], v * c["b2"])
        d = fma(np.sqrt(v), c["bc2"], c["eps"])
        if c["decay"] and c["adamw"]:
            p = fma(p, c["vector_decay"], p)
        return fma(m / d, c["step_size"], p), m, v

    @staticmethod
    def tail(c, p, g, m, v):
        if c["decay"] and not c["adamw"]:
            g = fma(p, c["wd"], g)
        m = fma(m, c["b1"], g * c["b1m"])
        v = fma(v, c["b2"], (g * g) * c["b2m"])
        d = fma(np.sqrt(v), c["bc2"], c["eps"])
        if c["decay"] and c["adamw"]:
            p = fma(p, c["w_decay"], p)
        return fma(m / d, c["step_size"], p), m, v


def adam_step(ref, step, lr, beta1, beta2, eps, weight_decay, bias_correction, adamw,
              p, g, m, v):
    """One step over fp32 arrays; returns new (p, m, v). Grads are not changed."""
    ref.increment_step(step, beta1, beta2)
    c = ref.constants(lr, eps, weight_decay, bias_correction, adamw)
    k = vector_span(len(p))
    out = [np.empty_like(p), np.empty_like(m), np.empty_like(v)]
    for part, formula in ((slice(0, k), ref.vector), (slice(k, len(p)), ref.tail)):
        for dst, src in zip(out, formula(c, p[part], g[part], m[part], v[part])):
            dst[part] = src
    return out


class AdagradReference:
    """Element formulas of the host Adagrad: decay enters the accumulator only."""

    @staticmethod
    def vector(lr, eps, wd, p, g, v):
        lr, eps, wd = f32(lr), f32(eps), f32(wd)
        decayed = fma(p, wd, g) if wd > 0 else g
        v = fma(decayed, decayed, v)
        u = g / (np.sqrt(v) + eps)
        return fma(u, -lr, p), v, u * -lr

    @staticmethod
    def tail(lr, eps, wd, p, g, v):
        lr, eps, wd = f32(lr), f32(eps), f32(wd)
        decayed = g + p * wd if wd > 0 else g
        v = fma(decayed, decayed, v)
        u = g / (np.sqrt(v) + eps)
        return fma(u, -lr, p), v, u * -lr


def adagrad_step(lr, eps, weight_decay, p, g, v):
    """One step over fp32 arrays; returns new (p, v, applied update)."""
    k = vector_span(len(p))
    out = [np.empty_like(p), np.empty_like(v), np.empty_like(g)]
    for part, formula in ((slice(0, k), AdagradReference.vector),
                          (slice(k, len(p)), AdagradReference.tail)):
        for dst, src in zip(out, formula(lr, eps, weight_decay, p[part], g[part], v[part])):
            dst[part] = src
    return out
