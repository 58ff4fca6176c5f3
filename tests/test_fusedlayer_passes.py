"""Forward and backward passes of fusedlayer and stochlayer against the
PyTorch reference layer (float64, gradients by autograd): pre- and
post-layer-norm, each checkpoint and invertible flag alone and all together,
with and without dropout, in training and evaluation mode, at sequence
lengths other than the creation's and at the creation's own."""
import pytest
import torch

from fused_layer_calls import FLAG_SETS, GRADIENTS, MODULES, Config, Layer, make_inputs
from fused_layer_reference import PARAMETER_NAMES, layer_forward_backward, make_parameters
from tolerances import TOLERANCES

TOLERANCE = TOLERANCES["fusedlayer"]

# (training, dropout ratio): dropout in training, none, and evaluation mode
# of a layer that has dropout.
DROPOUT_MODES = {"dropout": (True, 0.1), "no_dropout": (True, 0.0), "eval": (False, 0.1)}


def assert_close(actual, expected, dtype, name):
    """The largest error within the dtype's bound, taken over the whole tensor."""
    rtol, atol = TOLERANCE[dtype]
    expected = expected.double()
    error = (actual.double() - expected).abs().max().item()
    bound = max(atol, rtol * expected.abs().max().item())
    assert error <= bound, f"{name}: max error {error:.3g} above {bound:.3g}"


def run_case(layer, batch, seq, generator, training=True):
    """One forward and backward through the layer and through the reference;
    returns both outputs and gradients and the forward's results."""
    c = layer.config
    x, input_mask = make_inputs(batch, seq, c.hidden, layer.dtype, generator)
    params = make_parameters(c.hidden, c.intermediate, generator, layer.dtype)
    grad_output = torch.randn(batch, seq, c.hidden, generator=generator).to(layer.dtype)

    results = layer.forward(x, input_mask, params, training)
    grads = layer.backward(grad_output, results, x, input_mask, params)

    masks = results[10:13] if training else None
    ref_out, ref_grads = layer_forward_backward(
        x, input_mask, params, grad_output, heads=c.heads, pre_layer_norm=c.pre_layer_norm,
        eps=c.eps, scale=layer.scale, attn_ratio=c.attn_ratio, hidden_ratio=c.hidden_ratio,
        masks=masks)
    return results, grads, ref_out, ref_grads


def check_against_reference(layer, results, grads, ref_out, ref_grads):
    assert_close(results[0], ref_out, layer.dtype, "output")
    assert len(grads) == 13
    for name, grad, ref, param_name in zip(GRADIENTS, grads, ref_grads,
                                           ("input",) + PARAMETER_NAMES):
        assert grad.dtype == layer.dtype, name
        assert grad.shape == ref.shape, f"{name} shaped like {param_name}"
        assert_close(grad, ref, layer.dtype, name)


FP32_CASES = [(module, pre, flags, mode)
              for module in MODULES for pre in (True, False) for flags in FLAG_SETS
              for mode in DROPOUT_MODES]
# fp16 runs slowly on the host: every flag set, with dropout and in
# evaluation mode.
FP16_CASES = [(module, pre, flags, mode)
              for module in MODULES for pre in (True, False) for flags in FLAG_SETS
              for mode in ("dropout", "eval")]


@pytest.mark.parametrize("precision,module,pre,flags,mode",
                         [("fp32", *case) for case in FP32_CASES]
                         + [("fp16", *case) for case in FP16_CASES])
def test_passes_match_reference(precision, module, pre, flags, mode):
    training, ratio = DROPOUT_MODES[mode]
    config = Config(pre_layer_norm=pre, attn_ratio=ratio, hidden_ratio=ratio,
                    **FLAG_SETS[flags])
    layer = Layer(MODULES[module], precision, config)
    generator = torch.Generator().manual_seed(7)
    results, grads, ref_out, ref_grads = run_case(layer, 2, 16, generator, training)
    check_against_reference(layer, results, grads, ref_out, ref_grads)

    masks = results[10:13]
    if training and ratio > 0:
        kept = torch.cat([m.flatten().double() for m in masks]).mean().item()
        assert 0.8 < kept < 0.97, "the masks drop about a tenth of the values"
    else:
        assert all(bool((m == 1).all()) for m in masks), "ratio 0 keeps every value"


@pytest.mark.parametrize("module", MODULES)
def test_probabilities_are_saved_before_and_after_dropout(module):
    """soft_out holds the softmax and ctx_bufB its dropped copy; the masked
    keys get no probability."""
    config = Config(attn_ratio=0.2, hidden_ratio=0.0)
    layer = Layer(MODULES[module], "fp32", config)
    generator = torch.Generator().manual_seed(3)
    results, _, _, _ = run_case(layer, 2, 16, generator)
    soft_out, ctx_bufB, prob_mask = results[3], results[4], results[10]
    torch.testing.assert_close(soft_out.sum(-1), torch.ones(soft_out.shape[0]),
                               rtol=0, atol=1e-5)
    assert soft_out.view(2, -1, 16)[1, :, -2:].abs().max() < 1e-6
    torch.testing.assert_close(ctx_bufB, soft_out * prob_mask / 0.8, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("pre", [True, False])
def test_sequence_length_follows_each_call(module, pre):
    """One layer called at several sequence lengths and batch sizes, none of
    them the creation's (128), each forward followed by its backward."""
    config = Config(pre_layer_norm=pre, attn_ratio=0.1, hidden_ratio=0.1,
                    **FLAG_SETS["all"])
    layer = Layer(MODULES[module], "fp32", config, creation_batch=4)
    generator = torch.Generator().manual_seed(11)
    for batch, seq in [(2, 32), (3, 24), (1, 36), (2, 32)]:
        check_against_reference(layer, *run_case(layer, batch, seq, generator))


@pytest.mark.parametrize("module", MODULES)
def test_stochastic_mode_gives_the_same_results(module):
    """A layer created in stochastic mode skips the wait for earlier work;
    on the results that makes no difference."""
    config = Config(pre_layer_norm=False, attn_ratio=0.1, hidden_ratio=0.1)
    layer = Layer(MODULES[module], "fp32", config, stochastic_mode=True)
    check_against_reference(layer, *run_case(layer, 2, 16, torch.Generator().manual_seed(5)))


# (hidden, heads, intermediate, batch, seq) of layers with other proportions.
OTHER_SHAPES = {
    "wider": (128, 4, 512, 2, 24),
    # I < H and 2*N*S < H: the Q/K/V gradient rows are the workspace's
    # largest region.
    "narrow feed-forward": (96, 1, 32, 1, 32),
    # The creation's own sequence length, which the entries do not set again.
    "creation's sequence length": (64, 2, 128, 1, 128),
}


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("shape", OTHER_SHAPES)
@pytest.mark.parametrize("flags", FLAG_SETS)
def test_other_shapes_match_reference(module, shape, flags):
    hidden, heads, intermediate, batch, seq = OTHER_SHAPES[shape]
    config = Config(hidden=hidden, heads=heads, intermediate=intermediate, attn_ratio=0.1,
                    hidden_ratio=0.1, **FLAG_SETS[flags])
    layer = Layer(MODULES[module], "fp32", config)
    check_against_reference(layer, *run_case(layer, batch, seq, torch.Generator().manual_seed(9)))
