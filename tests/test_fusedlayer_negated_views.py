"""The layer entries read their tensors' memory as it lies, so a tensor whose
values are not that memory (a negated view, which PyTorch negates only when
it reads through it) must be refused, where the passes would compute with
the base tensor's values and report success."""
import pytest
import torch

from fused_layer_calls import FORWARD_RESULTS, MODULES, Config, Layer, make_inputs
from fused_layer_reference import PARAMETER_NAMES, make_parameters

B, S = 2, 16
FORWARD_ARGS = ("input", "input_mask") + PARAMETER_NAMES
BACKWARD_ARGS = ("grad_output",) + FORWARD_RESULTS + ("input", "input_mask") + PARAMETER_NAMES

# (entry, argument): one activation, mask, statistic and parameter of each entry.
NEGATED = [("forward", "input"), ("forward", "input_mask"), ("forward", "attn_qkvw"),
           ("forward", "norm_b"), ("backward", "grad_output"), ("backward", "soft_out"),
           ("backward", "ff2_inp"), ("backward", "attn_prob_dropout_mask"),
           ("backward", "layer_norm_var"), ("backward", "input"), ("backward", "output_w")]


def negated_view(t):
    """A view whose values are -t over memory that holds -(-t) = t negated:
    the values read through PyTorch equal `t`, the memory holds -t."""
    return torch._neg_view(-t)


@pytest.mark.parametrize("precision", ["fp32", "fp16"])
@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("entry,argument", NEGATED)
def test_negated_views_are_refused(name, precision, entry, argument):
    config = Config()
    layer = Layer(MODULES[name], precision, config)
    generator = torch.Generator().manual_seed(1)
    x, mask = make_inputs(B, S, config.hidden, layer.dtype, generator)
    params = make_parameters(config.hidden, config.intermediate, generator, layer.dtype)
    args = [x, mask, *params]
    names = FORWARD_ARGS
    if entry == "backward":
        results = layer.forward(x, mask, params)
        grad_output = torch.randn(results[0].shape, generator=generator).to(layer.dtype)
        args = [grad_output, *results, *args]
        names = BACKWARD_ARGS
    index = names.index(argument)
    view = negated_view(args[index])
    assert view.is_neg() and torch.equal(view, args[index])
    args[index] = view
    with pytest.raises(ValueError, match=rf"^{argument} must not be a negated or conjugated view"):
        if entry == "forward":
            layer.forward(args[0], args[1], args[2:])
        else:
            getattr(layer.module, f"backward_{precision}")(layer.id, *args)
