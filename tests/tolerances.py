"""How far each suite's results may lie from their float64 references, by
element type, in one table: TOLERANCES[suite][dtype] = Tolerance(rtol, atol)."""
from collections import namedtuple

import torch

Tolerance = namedtuple("Tolerance", "rtol atol")

TOLERANCES = {
    # Every type computes in float; half and bfloat16 round once on the way out.
    "devadam": {
        torch.float32: Tolerance(rtol=1e-6, atol=1e-6),
        torch.float64: Tolerance(rtol=1e-6, atol=1e-6),
        torch.float16: Tolerance(rtol=2**-9, atol=1e-6),
        torch.bfloat16: Tolerance(rtol=2**-6, atol=1e-6),
    },
    "devlamb": {
        torch.float32: Tolerance(rtol=2e-6, atol=1e-6),
        torch.float64: Tolerance(rtol=2e-6, atol=1e-6),
    },
    # Bounds on the largest error, relative to the largest magnitude of the
    # reference tensor but never below atol: max(atol, rtol * max|reference|).
    # fp16 stores every activation in half precision.
    "fusedlayer": {
        torch.float32: Tolerance(rtol=5e-6, atol=5e-6),
        torch.float16: Tolerance(rtol=8e-3, atol=8e-3),
    },
    # fp32 results differ by the rounding of fp32 sums; fp16 ones by the
    # rounding of inputs, intermediates and outputs to half.
    "inferlayer": {
        torch.float32: Tolerance(rtol=2e-4, atol=2e-4),
        torch.float16: Tolerance(rtol=1e-2, atol=2e-2),
    },
}
