"""No module entry runs Python inside the ATen operations it applies to its
arguments: a tensor subclass's __torch_dispatch__ stays out of the call, so
it cannot point a tensor at other memory, or resize one, after the entry has
checked it. The subclass's tensors are used as the plain tensors underneath,
and the call gives what it gives for plain tensors."""
import numpy as np
import pytest
import torch
from torch.utils._mode_utils import no_dispatch

import flatops
import inferlayer
import sparselayout
import swapio
from sdd_segment_reference import sdd_segment_reference


def intercepting(action):
    """A tensor subclass that records every operation dispatched to it and
    runs action() after each, as code that changes another argument would."""

    class Intercepting(torch.Tensor):
        seen = []

        @classmethod
        def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
            with no_dispatch():
                out = func(*args, **(kwargs or {}))
                cls.seen.append(str(func))
                action()
            return out

    return Intercepting


def repoint(victim, numel, dtype=torch.float32):
    """An action that points victim at a few elements of new memory."""
    return lambda: torch.Tensor.set_(victim, torch.zeros(numel, dtype=dtype))


def memcpy_case():
    dest = torch.zeros(1024)
    values = torch.arange(2048.0)
    sub = intercepting(repoint(dest, 8))
    src = values[::2].as_subclass(sub)  # contiguous() copies it inside the call
    return sub, lambda: swapio.torvex_memcpy(dest, src), lambda _: torch.equal(dest, values[::2])


def sdd_segment_case():
    generator = torch.Generator().manual_seed(0)
    plain = (torch.rand(4, 16, 16, generator=generator) < 0.5).to(torch.int32)
    expected = sdd_segment_reference(plain.tolist(), 4)
    holder = {}
    sub = intercepting(lambda: torch.Tensor.set_(holder["layout"],
                                                 torch.ones(1, 1, 1, dtype=torch.int32)))
    holder["layout"] = plain.clone().as_subclass(sub)

    def same(result):  # a list of (width, table)
        return [(w, t.tolist()) for w, t in result] == expected

    return sub, lambda: sparselayout.sdd_segment(holder["layout"], 4), same


def flatten_case():
    # The resize cannot take the numpy array's memory, but leaves the sizes.
    victim = torch.from_numpy(np.arange(16, dtype=np.float32))

    def resize_victim():
        try:
            victim.resize_(1 << 16)
        except RuntimeError:
            pass

    sub = intercepting(resize_victim)
    first = torch.arange(4.0).as_subclass(sub)
    expected = torch.cat([torch.arange(4.0), torch.arange(16.0)])
    return sub, lambda: flatops.flatten([first, victim]), lambda out: torch.equal(out, expected)


def linear_over_its_output_case():
    # An input lying in the region the call writes is read through a copy.
    inferlayer.linear_layer_fp32(torch.zeros(2, 1, 256), torch.zeros(256, 4), torch.zeros(4), 4)
    region = inferlayer.linear_layer_fp32(torch.ones(1, 1, 4), torch.ones(4, 64),
                                          torch.arange(64.0), 1).reshape(-1)
    x_values = region[:64].clone()
    weight, bias = torch.randn(64, 64), torch.randn(64)
    expected = x_values @ weight + bias
    sub = intercepting(repoint(bias, 1))
    x = region[:64].view(1, 1, 64).as_subclass(sub)
    return (sub, lambda: inferlayer.linear_layer_fp32(x, weight, bias, 1),
            lambda out: torch.allclose(out.reshape(-1), expected, rtol=1e-4, atol=1e-4))


def mlp_int8_prelayernorm_case():
    generator = torch.Generator().manual_seed(1)
    h, o = 256, 64
    x = torch.randn(1, 8, h, generator=generator).half()
    residual = torch.randn(1, 8, h, generator=generator).half()
    input_bias = torch.randn(h, generator=generator).half()
    gamma, beta = torch.ones(h).half(), torch.zeros(h).half()
    weight = torch.randint(-128, 128, (o, h), dtype=torch.int8, generator=generator)
    scales = torch.full((2,), 0.002)
    bias = torch.randn(o, generator=generator).half()

    def call(activation):
        return inferlayer.mlp_gemm_int8(activation, residual, input_bias, weight, bias, gamma,
                                        beta, 1e-5, scales, 2, True)

    expected = [t.clone() for t in call(x.clone())]
    sub = intercepting(repoint(residual, 1, torch.half))
    activation = x.clone().as_subclass(sub)
    return (sub, lambda: call(activation),
            lambda out: all(torch.equal(a, b) for a, b in zip(out, expected)))


# (entry, what makes the case: the subclass, the call, and the check of its
# result)
CASES = [("swapio.torvex_memcpy", memcpy_case),
         ("sparselayout.sdd_segment", sdd_segment_case),
         ("flatops.flatten", flatten_case),
         ("inferlayer.linear_layer_fp32", linear_over_its_output_case),
         ("inferlayer.mlp_gemm_int8", mlp_int8_prelayernorm_case)]


@pytest.mark.parametrize("name,case", CASES, ids=[c[0] for c in CASES])
def test_a_subclass_runs_no_python_inside_an_entry(name, case):
    sub, call, expected = case()
    sub.seen.clear()
    result = call()
    assert sub.seen == []
    assert expected(result)
