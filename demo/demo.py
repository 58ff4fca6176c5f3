"""Torvex's fused transformer layer at work: a small BERT-style encoder
trained on a synthetic task, once with fusedlayer's layers and once with the
same model written in plain PyTorch, side by side.

The task: every sequence holds 64 random tokens out of 16; at each position
the model must name the token one position to its left (position 0 names
itself). Only attention can solve it, since a position's own token says
nothing about its neighbour's. Both models start from the same weights, see
the same batches and step with the same Adam optimizer; dropout is off, so
their losses should agree step for step. The loss stays near ln 16 (a
uniform guess) while the attention finds the neighbour, then falls.
"""
import math
import os
import sys
import time

import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TORVEX_MODULE_DIR", os.path.join(ROOT, "build", "python")))
import fusedlayer  # noqa: E402

LAYERS, HIDDEN, HEADS, INTERMEDIATE = 4, 256, 4, 1024
VOCAB, SEQ, BATCH = 16, 64, 8
STEPS, LEARNING_RATE = 48, 3e-3
EPS = 1e-5


def initial_weights(generator):
    """Embeddings, the twelve parameters of every layer (in the layer's
    argument order), the final layer norm and the output head. The head
    starts at zero, so the first loss is ln 16: a uniform guess."""
    def rand(*shape, scale, offset=0.0):
        return offset + scale * torch.randn(*shape, generator=generator)

    h, i = HIDDEN, INTERMEDIATE
    layers = [[rand(3 * h, h, scale=h ** -0.5), torch.zeros(3 * h),
               rand(h, h, scale=h ** -0.5), torch.zeros(h), torch.ones(h), torch.zeros(h),
               rand(i, h, scale=h ** -0.5), torch.zeros(i),
               rand(h, i, scale=i ** -0.5 / LAYERS), torch.zeros(h), torch.ones(h), torch.zeros(h)]
              for _ in range(LAYERS)]
    return {"token": rand(VOCAB, h, scale=1.0), "position": rand(SEQ, h, scale=1.0),
            "layers": layers, "final_norm": [torch.ones(h), torch.zeros(h)],
            "head": torch.zeros(VOCAB, h)}


class FusedLayer(torch.autograd.Function):
    """One fusedlayer layer as an autograd operation: forward_fp32 saves the
    activations that backward_fp32 takes back."""

    @staticmethod
    def forward(ctx, layer_id, x, mask, *params):
        saved = fusedlayer.forward_fp32(layer_id, x, mask, *params, True, True, False, False,
                                        False)
        ctx.layer_id = layer_id
        ctx.save_for_backward(x, mask, *params, *saved)
        return saved[0]

    @staticmethod
    def backward(ctx, grad_output):
        x, mask, *rest = ctx.saved_tensors
        params, saved = rest[:12], rest[12:]
        grads = fusedlayer.backward_fp32(ctx.layer_id, grad_output, *saved, x, mask, *params)
        return (None, grads[0], None, *grads[1:])


def layer_norm(x, gamma, beta):
    return torch.nn.functional.layer_norm(x, x.shape[-1:], gamma, beta, EPS)


def torch_layer(x, mask, params):
    """The same pre-layer-norm encoder layer in plain PyTorch."""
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


class Model(torch.nn.Module):
    def __init__(self, weights, fused):
        super().__init__()
        param = lambda t: torch.nn.Parameter(t.clone())  # noqa: E731
        self.token = param(weights["token"])
        self.position = param(weights["position"])
        self.layers = torch.nn.ParameterList(param(t) for layer in weights["layers"] for t in layer)
        self.final_norm = torch.nn.ParameterList(param(t) for t in weights["final_norm"])
        self.head = param(weights["head"])
        self.fused = fused

    def forward(self, tokens):
        x = self.token[tokens] + self.position
        mask = torch.zeros(tokens.shape[0], 1, 1, tokens.shape[1])
        for n in range(LAYERS):
            params = list(self.layers[12 * n:12 * (n + 1)])
            x = FusedLayer.apply(n, x, mask, *params) if self.fused else torch_layer(x, mask, params)
        return layer_norm(x, *self.final_norm) @ self.head.T


def batches(generator):
    for _ in range(STEPS):
        tokens = torch.randint(VOCAB, (BATCH, SEQ), generator=generator)
        targets = torch.cat([tokens[:, :1], tokens[:, :-1]], dim=1)
        yield tokens, targets


def train(model, data):
    optimizer = torch.optim.Adam(model.parameters(), lr=LEARNING_RATE)
    losses, times = [], []
    for tokens, targets in data:
        start = time.perf_counter()
        loss = torch.nn.functional.cross_entropy(model(tokens).reshape(-1, VOCAB),
                                                 targets.reshape(-1))
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        times.append(time.perf_counter() - start)
        losses.append(loss.item())
    return losses, times


def main():
    print(__doc__.strip())
    print()
    print(f"Model: token and position embeddings, {LAYERS} pre-layer-norm encoder layers "
          f"(hidden {HIDDEN}, {HEADS} heads, intermediate {INTERMEDIATE}), a final layer norm "
          f"and a linear head over the {VOCAB} tokens.")
    print(f"Training: {STEPS} Adam steps (learning rate {LEARNING_RATE}) on batches of {BATCH} "
          f"sequences of {SEQ} tokens, cross-entropy loss, fp32 on the CPU.")
    print()
    for n in range(LAYERS):
        fusedlayer.create_transformer_layer_fp32(n, BATCH, HIDDEN, HEADS, INTERMEDIATE, 0.0, 0.0,
                                                 EPS, 42, True, False, False, False, False, False)
    print()
    weights = initial_weights(torch.Generator().manual_seed(0))
    fused_losses, fused_times = train(Model(weights, fused=True),
                                      batches(torch.Generator().manual_seed(1)))
    torch_losses, torch_times = train(Model(weights, fused=False),
                                      batches(torch.Generator().manual_seed(1)))

    print(f"{'step':>4}  {'loss fusedlayer':>15}  {'loss PyTorch':>12}  "
          f"{'ms/step fusedlayer':>18}  {'ms/step PyTorch':>15}")
    for step in range(STEPS):
        print(f"{step + 1:4d}  {fused_losses[step]:15.4f}  {torch_losses[step]:12.4f}  "
              f"{fused_times[step] * 1e3:18.1f}  {torch_times[step] * 1e3:15.1f}")
    # The first steps include warm-up; the median shows the steady state.
    fused_ms = sorted(fused_times)[STEPS // 2] * 1e3
    torch_ms = sorted(torch_times)[STEPS // 2] * 1e3
    print()
    print(f"Loss from {fused_losses[0]:.3f} (ln {VOCAB} = {math.log(VOCAB):.3f}) to "
          f"{fused_losses[-1]:.3f} with fusedlayer, {torch_losses[-1]:.3f} in plain PyTorch; "
          f"largest difference between the two runs: "
          f"{max(abs(a - b) for a, b in zip(fused_losses, torch_losses)):.2g}.")
    print(f"Median time per step: fusedlayer {fused_ms:.1f} ms, plain PyTorch {torch_ms:.1f} ms "
          f"(ratio {fused_ms / torch_ms:.2f}).")
    print("Without a GPU the fused layer's kernels run on the CPU platform, which executes the "
          "threads of each work-group as fibers; at this small size their barriers cost more "
          "than the arithmetic, which PyTorch runs as plain host loops.")


if __name__ == "__main__":
    main()
