"""GELU checkpointing keeps the first feed-forward output instead of the GELU
output and recomputes the latter in the backward pass: a layer with it gives
the same output and gradients as one without, for the same weights, input and
masks, whether the intermediate size is below, at or above the hidden size;
and both match the float64 reference, in evaluation and in training with the
masks that the forward returned."""
import pytest
import torch

from fused_layer_calls import GRADIENTS, MODULES, Config, Layer, make_inputs
from fused_layer_reference import layer_forward_backward, make_parameters
from test_fusedlayer_passes import check_against_reference

# (hidden, heads, intermediate, batch, seq)
SHAPES = {
    "narrow": (96, 1, 32, 1, 32),
    "quarter, two heads": (128, 2, 32, 2, 16),
    "equal": (64, 2, 64, 2, 16),
    "wide": (64, 2, 256, 2, 16),
}
# The other flags, which move the regions around the GELU output.
OTHER_FLAGS = {
    "alone": dict(attn_dropout_checkpoint=False, normalize_invertible=False),
    "with the others": dict(attn_dropout_checkpoint=True, normalize_invertible=True),
}


def run(layer, tensors, training):
    x, input_mask, params, grad_output = tensors
    results = layer.forward(x, input_mask, params, training)
    grads = layer.backward(grad_output, results, x, input_mask, params)
    return results, grads


def reference(layer, tensors, results, training):
    x, input_mask, params, grad_output = tensors
    c = layer.config
    return layer_forward_backward(
        x, input_mask, params, grad_output, heads=c.heads, pre_layer_norm=c.pre_layer_norm,
        eps=c.eps, scale=layer.scale, attn_ratio=c.attn_ratio, hidden_ratio=c.hidden_ratio,
        masks=results[10:13] if training else None)


@pytest.mark.parametrize("precision", ["fp32", "fp16"])
@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("pre", [True, False])
@pytest.mark.parametrize("others", OTHER_FLAGS)
def test_checkpointing_changes_no_gradient(precision, module, shape, pre, others):
    hidden, heads, intermediate, batch, seq = SHAPES[shape]
    layers = {gelu: Layer(MODULES[module], precision,
                          Config(hidden=hidden, heads=heads, intermediate=intermediate,
                                 pre_layer_norm=pre, attn_ratio=0.1, hidden_ratio=0.1,
                                 gelu_checkpoint=gelu, **OTHER_FLAGS[others]))
              for gelu in (False, True)}
    generator = torch.Generator().manual_seed(13)
    dtype = layers[False].dtype
    x, input_mask = make_inputs(batch, seq, hidden, dtype, generator)
    params = make_parameters(hidden, intermediate, generator, dtype)
    grad_output = torch.randn(batch, seq, hidden, generator=generator).to(dtype)
    tensors = (x, input_mask, params, grad_output)

    # Evaluation: no mask is drawn, so both layers see the same computation.
    runs = {gelu: run(layer, tensors, training=False) for gelu, layer in layers.items()}
    assert torch.equal(runs[True][0][0], runs[False][0][0]), "output"
    for name, with_checkpoint, without in zip(GRADIENTS, runs[True][1], runs[False][1]):
        assert torch.equal(with_checkpoint, without), name
    for gelu, layer in layers.items():
        results, grads = runs[gelu]
        check_against_reference(layer, results, grads,
                                *reference(layer, tensors, results, training=False))

    # Training: each layer draws its own masks; the reference applies them.
    for gelu, layer in layers.items():
        results, grads = run(layer, tensors, training=True)
        check_against_reference(layer, results, grads,
                                *reference(layer, tensors, results, training=True))
