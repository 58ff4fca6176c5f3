"""A training step of one layer with a refused call slipped in, run in a fresh
interpreter so that the module's random offset starts where a fresh
process's does: the step's results show whether the refused call changed
the layer (its sequence length, its dropout training flags) or the random
offset that the step's dropouts draw from.

The step: a forward in training mode, the refused call, the backward of that
forward, and a second forward. Its layer drops out probabilities with
attention checkpointing, so that both passes move the random offset."""
import hashlib
import json
import os

import torch

from fresh_interpreter import run_fresh
from fused_layer_calls import DTYPES, FORWARD_RESULTS, MODULES, Config, Layer, make_inputs
from fused_layer_reference import PARAMETER_NAMES, make_parameters

STEP_CONFIG = Config(hidden=32, heads=1, intermediate=128, attn_ratio=0.25, hidden_ratio=0.25,
                     attn_dropout_checkpoint=True)
STEP_BATCH, STEP_SEQ = 2, 64

# A layer whose hidden size is above the layer norms' 65536, with a head
# layout that both precisions' transforms serve.
WIDE_CONFIG = Config(hidden=73728, heads=144, intermediate=4, pre_layer_norm=False)

_HERE = os.path.dirname(os.path.abspath(__file__))


def _saved_tensors(config, batch, seq, dtype):
    """Zeros shaped as the forward results of a `config` layer, in their order."""
    h, n, i = config.hidden, config.heads, config.intermediate
    tokens, rows = (batch, seq, h), batch * seq
    probabilities = (rows * n, seq)
    shapes = [tokens, tokens, (rows, 3 * h), probabilities, probabilities, tokens, tokens, tokens,
              (rows, i), (rows, i), probabilities, (rows, h), (rows, h)] + [(rows,)] * 4
    return [torch.zeros(s, dtype=torch.int8 if name.endswith("mask") else dtype)
            for s, name in zip(shapes, FORWARD_RESULTS)]


# (entry, layer config, batch, seq): calls that the entries refuse, on the
# step's own layer (config None) or on a layer of their own.
REFUSED_CALLS = {
    "softmax forward length": ("forward", None, 1, 32768),
    "softmax backward length": ("backward", None, 1, 2052),
    "layer norm hidden size, forward": ("forward", WIDE_CONFIG, 1, 64),
    "layer norm hidden size, backward": ("backward", WIDE_CONFIG, 1, 64),
}


def _refused_call(refusal, module, precision, step_layer, step_params):
    """Makes the refused call; returns the type and text of what it raised."""
    entry, config, batch, seq = REFUSED_CALLS[refusal]
    dtype = DTYPES[precision]
    if config is None:
        layer, params = step_layer, step_params
        saved = _saved_tensors(layer.config, batch, seq, dtype)
    else:
        # Its sizes are refused before any other tensor is looked at.
        layer = Layer(module, precision, config)
        params = [torch.zeros(1, dtype=dtype) for _ in PARAMETER_NAMES]
        saved = [torch.zeros(1, dtype=dtype) for _ in FORWARD_RESULTS]
    tokens = torch.zeros(batch, seq, layer.config.hidden, dtype=dtype)
    mask = torch.zeros(batch * seq, dtype=dtype)
    try:
        if entry == "forward":
            # In evaluation mode, which must not reach the step's backward.
            layer.forward(tokens, mask, params, training=False)
        else:
            layer.backward(tokens, saved, tokens, mask, params)
    except Exception as error:  # noqa: BLE001 - the test compares what was raised
        return [type(error).__name__, str(error)]
    return None


def _digest(t):
    return hashlib.sha256(t.detach().contiguous().numpy().tobytes()).hexdigest()


def training_step(name, precision, refusal=None):
    """Runs the step in this process; returns the digests of its results and
    what the refused call raised."""
    module = MODULES[name]
    layer = Layer(module, precision, STEP_CONFIG)
    generator = torch.Generator().manual_seed(1)
    x, mask = make_inputs(STEP_BATCH, STEP_SEQ, STEP_CONFIG.hidden, layer.dtype, generator)
    params = make_parameters(STEP_CONFIG.hidden, STEP_CONFIG.intermediate, generator, layer.dtype)
    grad_output = torch.randn(STEP_BATCH, STEP_SEQ, STEP_CONFIG.hidden,
                              generator=generator).to(layer.dtype)

    first = layer.forward(x, mask, params)
    raised = _refused_call(refusal, module, precision, layer, params) if refusal else None
    grads = layer.backward(grad_output, first, x, mask, params)
    second = layer.forward(x, mask, params)
    return {"raised": raised, "digests": [_digest(t) for t in [*first, *grads, *second]]}


def fresh_training_step(name, precision, refusal=None):
    """training_step in a fresh interpreter."""
    out = run_fresh(f"""
        import json
        sys.path.insert(0, {_HERE!r})
        from fused_layer_refused_calls import training_step
        print(json.dumps(training_step({name!r}, {precision!r}, {refusal!r})))
    """)
    return json.loads(out.splitlines()[-1])
