"""A BERT-style encoder layer in plain PyTorch, written from the layer's
definition, as the reference of the fusedlayer and stochlayer tests.

The layer: self-attention with a fused Q/K/V projection (weight rows Q, then
K, then V), scores scaled by 1/sqrt(head size) plus an additive mask per key
position, softmax, dropout of the probabilities, the output projection, a
dropout of it with the residual input added, a layer norm, a two-projection
feed-forward block with the tanh form of GELU, and a dropout of its output
with a residual added. Pre-layer-norm layers normalise the input before the
attention and end with the residual sum; post-layer-norm layers normalise the
feed-forward block's residual sum at the end. Dropout multiplies by a byte
mask and divides by 1 - ratio."""
import math

import torch

PARAMETER_NAMES = ("attn_qkvw", "attn_qkvb", "attn_ow", "attn_ob", "attn_nw", "attn_nb",
                   "inter_w", "inter_b", "output_w", "output_b", "norm_w", "norm_b")


def make_parameters(hidden, intermediate, generator, dtype=torch.float32):
    """The twelve parameters at scales that keep every stage's values of
    order one."""
    def rand(*shape, scale, offset=0.0):
        return (offset + scale * torch.randn(*shape, generator=generator)).to(dtype)

    h, i = hidden, intermediate
    return [rand(3 * h, h, scale=h ** -0.5), rand(3 * h, scale=0.1),
            rand(h, h, scale=h ** -0.5), rand(h, scale=0.1),
            rand(h, scale=0.1, offset=1.0), rand(h, scale=0.1),
            rand(i, h, scale=h ** -0.5), rand(i, scale=0.1),
            rand(h, i, scale=i ** -0.5), rand(h, scale=0.1),
            rand(h, scale=0.1, offset=1.0), rand(h, scale=0.1)]


def layer_norm(x, gamma, beta, eps):
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    return (x - mean) / torch.sqrt(var + eps) * gamma + beta


def gelu(x):
    return 0.5 * x * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def dropout(x, mask, ratio):
    return x * mask.to(x.dtype).view_as(x) / (1.0 - ratio)


def layer_forward(x, input_mask, params, *, heads, pre_layer_norm, eps, scale,
                  attn_ratio=0.0, hidden_ratio=0.0, masks=None):
    """The layer's output for input x [B, S, H]. `masks` are the three byte
    masks (probabilities [B*N*S, S], attention output and layer output
    [B*S, H]); without them no dropout is applied."""
    (qkvw, qkvb, ow, ob, attn_nw, attn_nb, inter_w, inter_b,
     output_w, output_b, norm_w, norm_b) = params
    batch, seq, hidden = x.shape
    head_size = hidden // heads
    if masks is None:
        def drop(t, _which, _ratio):
            return t
    else:
        def drop(t, which, ratio):
            return dropout(t, masks[which], ratio)

    attn_in = layer_norm(x, norm_w, norm_b, eps) if pre_layer_norm else x
    qkv = attn_in @ qkvw.T + qkvb
    q, k, v = (t.reshape(batch, seq, heads, head_size).transpose(1, 2)
               for t in qkv.split(hidden, dim=-1))
    scores = scale * (q @ k.transpose(-1, -2)) + input_mask.reshape(batch, 1, 1, seq)
    probs = torch.softmax(scores, dim=-1)
    context = drop(probs, 0, attn_ratio) @ v
    context = context.transpose(1, 2).reshape(batch, seq, hidden)
    add_res = drop(context @ ow.T + ob, 1, hidden_ratio) + x
    ff1_inp = layer_norm(add_res, attn_nw, attn_nb, eps)
    ff2 = gelu(ff1_inp @ inter_w.T + inter_b) @ output_w.T + output_b
    if pre_layer_norm:
        return drop(ff2, 2, hidden_ratio) + add_res
    return layer_norm(drop(ff2, 2, hidden_ratio) + ff1_inp, norm_w, norm_b, eps)


def layer_forward_backward(x, input_mask, params, grad_output, **kwargs):
    """The reference output and the gradients of input and parameters (in
    the backward entry's order), computed in float64 by autograd."""
    leaves = [t.detach().double().requires_grad_(True) for t in [x, *params]]
    out = layer_forward(leaves[0], input_mask.double(), leaves[1:], **kwargs)
    out.backward(grad_output.double())
    return out.detach(), [t.grad for t in leaves]
