"""The host's memory bandwidth, measured beside a benchmark in the same run."""
import torch


class Bound:
    """The memory bound: the faster of two triads over fp32 arrays, 12 bytes per element.

    a = b + s * c is the usual triad; its destination also costs the
    write-allocate read that the count leaves out. a += s * b reads what it
    writes, as the optimizers do, so it has none.
    """

    def __init__(self, n):
        self.n = n
        self.a, self.b, self.c = torch.zeros(n), torch.rand(n), torch.rand(n)
        self.runs = [lambda: torch.add(self.b, self.c, alpha=0.5, out=self.a),
                     lambda: self.a.add_(self.b, alpha=0.5)]

    def bandwidth(self, times):
        return 12 * self.n / min(times)
