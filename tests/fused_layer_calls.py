"""Calling fusedlayer and stochlayer from the tests: layer creation with a
fresh id, the forward and backward calls, and the names of their results."""
import itertools
import math
from dataclasses import dataclass

import torch

import fusedlayer
import stochlayer

MODULES = {"fusedlayer": fusedlayer, "stochlayer": stochlayer}
DTYPES = {"fp32": torch.float32, "fp16": torch.float16}

FORWARD_RESULTS = ("output", "inp_norm", "qkv_tf", "soft_out", "ctx_bufB", "attn_o_inp",
                   "add_res", "ff1_inp", "gelu_inp", "ff2_inp", "attn_prob_dropout_mask",
                   "attn_output_dropout_mask", "layer_output_dropout_mask",
                   "attn_layer_norm_var", "attn_layer_norm_mean", "layer_norm_var",
                   "layer_norm_mean")
GRADIENTS = ("grad_input", "grad_attn_qkvw", "grad_attn_qkvb", "grad_attn_ow", "grad_attn_ob",
             "grad_attn_nw", "grad_attn_nb", "grad_inter_w", "grad_inter_b", "grad_output_w",
             "grad_output_b", "grad_norm_w", "grad_norm_b")

# The layer's three checkpoint and invertible flags, by name.
FLAG_SETS = {
    "plain": dict(attn_dropout_checkpoint=False, normalize_invertible=False,
                  gelu_checkpoint=False),
    "attn_dropout_checkpoint": dict(attn_dropout_checkpoint=True, normalize_invertible=False,
                                    gelu_checkpoint=False),
    "normalize_invertible": dict(attn_dropout_checkpoint=False, normalize_invertible=True,
                                 gelu_checkpoint=False),
    "gelu_checkpoint": dict(attn_dropout_checkpoint=False, normalize_invertible=False,
                            gelu_checkpoint=True),
    "all": dict(attn_dropout_checkpoint=True, normalize_invertible=True, gelu_checkpoint=True),
}

_ids = itertools.count(100)


@dataclass(frozen=True)
class Config:
    hidden: int = 64
    heads: int = 2
    intermediate: int = 256
    pre_layer_norm: bool = True
    attn_ratio: float = 0.0
    hidden_ratio: float = 0.0
    eps: float = 1e-5
    attn_dropout_checkpoint: bool = False
    normalize_invertible: bool = False
    gelu_checkpoint: bool = False


class Layer:
    """One layer created in `module` with a fresh id, called with the
    tensors' precision."""

    def __init__(self, module, precision, config, *, creation_batch=2, stochastic_mode=False):
        self.module = module
        self.precision = precision
        self.dtype = DTYPES[precision]
        self.config = config
        self.id = next(_ids)
        create = getattr(module, f"create_transformer_layer_{precision}")
        create(self.id, creation_batch, config.hidden, config.heads, config.intermediate,
               config.attn_ratio, config.hidden_ratio, config.eps, 1234, config.pre_layer_norm,
               False, config.attn_dropout_checkpoint, config.normalize_invertible,
               config.gelu_checkpoint, stochastic_mode)

    @property
    def scale(self):
        """1/sqrt(head size), as the layer's precision holds it."""
        scale = 1.0 / math.sqrt(self.config.hidden // self.config.heads)
        return torch.tensor(scale, dtype=self.dtype).item()

    def flags(self):
        c = self.config
        return (c.pre_layer_norm, c.attn_dropout_checkpoint, c.normalize_invertible,
                c.gelu_checkpoint)

    def forward(self, x, input_mask, params, training=True):
        fn = getattr(self.module, f"forward_{self.precision}")
        return fn(self.id, x, input_mask, *params, training, *self.flags())

    def backward(self, grad_output, results, x, input_mask, params):
        fn = getattr(self.module, f"backward_{self.precision}")
        return fn(self.id, grad_output, *results, x, input_mask, *params)


def make_inputs(batch, seq, hidden, dtype, generator, masked_positions=2):
    """An input [B, S, H] and an additive mask [B, 1, 1, S] that hides the
    last `masked_positions` keys of every sequence but the first."""
    x = torch.randn(batch, seq, hidden, generator=generator).to(dtype)
    mask = torch.zeros(batch, 1, 1, seq)
    mask[1:, ..., seq - masked_positions:] = -10000.0
    return x, mask.to(dtype)
