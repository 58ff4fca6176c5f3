"""The model and the task every stage of the demo shares.

The task: each sequence holds between SEQ / 2 and SEQ random tokens out of
VOCAB, padded to SEQ; at each real position the model names the token one
position to its left (position 0 names itself). Only attention can solve it,
since a position's own token says nothing about its neighbour's, and the
padding mask must keep the padded keys out of it.

The model: token and position embeddings, LAYERS pre-layer-norm encoder
layers, a final layer norm and a linear head. Its parameters are one list of
tensors in a fixed order (`PARAMETER_NAMES`), so that every engine (the fused
layers, plain PyTorch, the inference operators) reads the same weights.
"""
import math
import os
import sys
from dataclasses import dataclass

import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TORVEX_MODULE_DIR", os.path.join(ROOT, "build", "python")))
import fusedlayer  # noqa: E402

LAYERS, HIDDEN, HEADS, INTERMEDIATE = 4, 256, 4, 1024
VOCAB, SEQ, BATCH = 16, 64, 8
PAD = VOCAB  # the padding token has its own embedding row and is never a target
IGNORED = -100
MASKED = -10000.0  # what the additive attention mask adds to a padded key
EPS = 1e-5

# The twelve tensors of one layer, in the fused layer's argument order.
LAYER_NAMES = ("attn_qkvw", "attn_qkvb", "attn_ow", "attn_ob", "attn_nw", "attn_nb",
               "inter_w", "inter_b", "output_w", "output_b", "norm_w", "norm_b")
PARAMETER_NAMES = (("token", "position")
                   + tuple(f"layer{n}.{name}" for n in range(LAYERS) for name in LAYER_NAMES)
                   + ("final_norm_w", "final_norm_b", "head"))


def initial_weights(seed=0):
    """The parameters in `PARAMETER_NAMES` order. The head starts at zero,
    so the first loss is ln VOCAB: a uniform guess."""
    generator = torch.Generator().manual_seed(seed)

    def rand(*shape, scale):
        return scale * torch.randn(*shape, generator=generator)

    h, i = HIDDEN, INTERMEDIATE
    weights = [rand(VOCAB + 1, h, scale=1.0), rand(SEQ, h, scale=1.0)]
    for _ in range(LAYERS):
        weights += [rand(3 * h, h, scale=h ** -0.5), torch.zeros(3 * h),
                    rand(h, h, scale=h ** -0.5), torch.zeros(h), torch.ones(h), torch.zeros(h),
                    rand(i, h, scale=h ** -0.5), torch.zeros(i),
                    rand(h, i, scale=i ** -0.5 / LAYERS), torch.zeros(h),
                    torch.ones(h), torch.zeros(h)]
    return weights + [torch.ones(h), torch.zeros(h), torch.zeros(VOCAB, h)]


def split(params):
    """(embeddings, the layers' twelve-tensor lists, final norm and head)."""
    layers = params[2:2 + 12 * LAYERS]
    return params[:2], [layers[12 * n:12 * (n + 1)] for n in range(LAYERS)], params[-3:]


@dataclass
class Batch:
    tokens: torch.Tensor   # [B, S], PAD after each sequence's length
    targets: torch.Tensor  # [B, S], IGNORED at padded positions
    mask: torch.Tensor     # [B, 1, 1, S], MASKED on padded keys, 0 elsewhere
    real: torch.Tensor     # [B, S] bool, the positions that are not padding


def make_batches(count, seed):
    generator = torch.Generator().manual_seed(seed)
    batches = []
    for _ in range(count):
        tokens = torch.randint(VOCAB, (BATCH, SEQ), generator=generator)
        lengths = torch.randint(SEQ // 2, SEQ + 1, (BATCH,), generator=generator)
        real = torch.arange(SEQ)[None, :] < lengths[:, None]
        targets = torch.cat([tokens[:, :1], tokens[:, :-1]], dim=1).masked_fill(~real, IGNORED)
        tokens = tokens.masked_fill(~real, PAD)
        mask = torch.zeros(BATCH, 1, 1, SEQ).masked_fill(~real[:, None, None, :], MASKED)
        batches.append(Batch(tokens, targets, mask, real))
    return batches


def layer_norm(x, gamma, beta):
    return torch.nn.functional.layer_norm(x, x.shape[-1:], gamma, beta, EPS)


def torch_layer(x, mask, params):
    """The pre-layer-norm encoder layer in plain PyTorch."""
    (qkvw, qkvb, ow, ob, attn_nw, attn_nb, inter_w, inter_b,
     output_w, output_b, norm_w, norm_b) = params
    batch, seq, hidden = x.shape
    q, k, v = (t.reshape(batch, seq, HEADS, -1).transpose(1, 2)
               for t in (layer_norm(x, norm_w, norm_b) @ qkvw.T + qkvb).split(hidden, -1))
    scores = q @ k.transpose(-1, -2) / math.sqrt(hidden // HEADS) + mask
    context = (torch.softmax(scores, -1) @ v).transpose(1, 2).reshape(batch, seq, hidden)
    add_res = context @ ow.T + ob + x
    inter = torch.nn.functional.gelu(layer_norm(add_res, attn_nw, attn_nb) @ inter_w.T + inter_b,
                                     approximate="tanh")
    return inter @ output_w.T + output_b + add_res


FUSED_PRECISIONS = {torch.float32: "fp32", torch.float16: "fp16"}
_FUSED_LAYER_IDS = {torch.float32: 0, torch.float16: 100}


def create_fused_layers():
    """The LAYERS fused layers of each precision, created once per process."""
    for dtype, precision in FUSED_PRECISIONS.items():
        create = getattr(fusedlayer, f"create_transformer_layer_{precision}")
        for n in range(LAYERS):
            create(_FUSED_LAYER_IDS[dtype] + n, BATCH, HIDDEN, HEADS, INTERMEDIATE, 0.0, 0.0, EPS,
                   42, True, False, False, False, False, False)


def fused_forward(n, x, mask, params, training):
    """Layer n of x's precision: the 17 tensors of its forward entry."""
    forward = getattr(fusedlayer, f"forward_{FUSED_PRECISIONS[x.dtype]}")
    return forward(_FUSED_LAYER_IDS[x.dtype] + n, x, mask.to(x.dtype), *params, training, True,
                   False, False, False)


class FusedLayer(torch.autograd.Function):
    """One fused layer as an autograd operation: the forward entry's saved
    activations go back to the backward entry."""

    @staticmethod
    def forward(ctx, n, x, mask, *params):
        saved = fused_forward(n, x, mask, params, True)
        ctx.layer = _FUSED_LAYER_IDS[x.dtype] + n
        ctx.save_for_backward(x, mask.to(x.dtype), *params, *saved)
        return saved[0]

    @staticmethod
    def backward(ctx, grad_output):
        x, mask, *rest = ctx.saved_tensors
        params, saved = rest[:12], rest[12:]
        backward = getattr(fusedlayer, f"backward_{FUSED_PRECISIONS[x.dtype]}")
        grads = backward(ctx.layer, grad_output, *saved, x, mask, *params)
        return (None, grads[0], None, *grads[1:])


def fused_training_layer(n, x, mask, params):
    return FusedLayer.apply(n, x, mask, *params)


def fused_evaluation_layer(n, x, mask, params):
    return fused_forward(n, x, mask, params, False)[0]


def logits(params, batch, layer):
    """The model's logits [B, S, VOCAB] with `layer` (one of the functions
    above) computing each encoder layer in the parameters' precision. The
    embeddings are summed in that precision; the final norm and the head run
    in fp32, which PyTorch's host kernels need."""
    (token, position), layers, (norm_w, norm_b, head) = split(params)
    x = token[batch.tokens] + position
    for n, layer_params in enumerate(layers):
        x = layer(n, x, batch.mask, layer_params)
    return layer_norm(x.float(), norm_w.float(), norm_b.float()) @ head.float().T


def loss_of(output, batch):
    return torch.nn.functional.cross_entropy(output.reshape(-1, VOCAB), batch.targets.reshape(-1),
                                             ignore_index=IGNORED)


def accuracy(output, batch):
    """The share of real positions whose most likely token is the target."""
    right = (output.argmax(-1) == batch.targets) & batch.real
    return right.sum().item() / batch.real.sum().item()


UNIFORM_LOSS = math.log(VOCAB)
