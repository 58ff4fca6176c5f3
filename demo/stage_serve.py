"""Stage 3: the trained encoder served through inferlayer's operators (the
BERT-style path: a [batch, keys] padding mask, no causal mask), in fp32 and
with int8 weights quantized by quantops in symmetric groups, against
fusedlayer's evaluation-mode forward."""
from dataclasses import dataclass

import torch

import inferlayer
import quantops

from model import (EPS, HEADS, HIDDEN, LAYERS, accuracy, fused_evaluation_layer, logits, split,
                   torch_layer)
from report import Stopwatch

# fp32 logits differ from the fused layers' by summation order only.
TOLERANCE = 1e-3
# Share of real positions whose int8 prediction may differ from the fp32 one.
INT8_DISAGREEMENT = 0.02
GROUPS, BITS = 8, 8  # quantization groups per weight: whole rows, as the int8 GEMM expands them
NO_SCALE, NO_ALIBI = torch.zeros(1), torch.zeros(1)
# softmax_context scales the scores by norm_factor squared: 1 / sqrt(head size).
NORM_FACTOR = (HIDDEN // HEADS) ** -0.25


@dataclass
class ServedLayer:
    """One layer's weights as the inference operators take them: fp weights
    [in, out], int8 weights [out, in] with one float scale per group."""
    qkv: torch.Tensor
    out: torch.Tensor
    inter: torch.Tensor
    ffn_out: torch.Tensor
    qkv_b: torch.Tensor
    out_b: torch.Tensor
    ffn_norm_w: torch.Tensor
    ffn_norm_b: torch.Tensor
    inter_b: torch.Tensor
    ffn_out_b: torch.Tensor
    norm_w: torch.Tensor
    norm_b: torch.Tensor
    scales: tuple  # of qkv, out, inter, ffn_out; NO_SCALE for fp weights


def int8_weight(weight):
    """quantops' symmetric group quantization of `weight` [out, in] as int8
    values and per-group scales. quantops leaves a copy holding whole steps
    of each group's scale, with the group's largest magnitude on step
    2^(BITS-1); that step is one beyond int8 and is stored as 127."""
    quantized = quantops.tq_quantize_fp32(weight.clone(), GROUPS, BITS).view(GROUPS, -1)
    scales = quantized.abs().amax(1) / 2 ** (BITS - 1)
    steps = (quantized / scales[:, None]).round().clamp(-127, 127)
    return steps.to(torch.int8).view_as(weight), scales.contiguous()


@dataclass
class ServedModel:
    """The trained model prepared once for the inference operators, in fp32
    or, with int8 GEMM weights, in fp16 (the int8 GEMMs take half
    activations)."""
    int8: bool
    dtype: torch.dtype
    token: torch.Tensor
    position: torch.Tensor
    layers: list
    final_norm: tuple
    head: torch.Tensor  # [hidden, vocab], not quantized


def served_model(params, int8):
    dtype = torch.float16 if int8 else torch.float32
    (token, position), layers, (final_w, final_b, head) = split(params)
    served = []
    for (qkvw, qkvb, ow, ob, attn_nw, attn_nb, inter_w, inter_b,
         output_w, output_b, norm_w, norm_b) in layers:
        if int8:
            (qkv, out, inter, ffn_out), scales = zip(*(int8_weight(w)
                                                      for w in (qkvw, ow, inter_w, output_w)))
        else:
            qkv, out, inter, ffn_out = (w.t().contiguous() for w in (qkvw, ow, inter_w, output_w))
            scales = (NO_SCALE,) * 4
        vectors = [t.to(dtype).clone() for t in (qkvb, ob, attn_nw, attn_nb, inter_b, output_b,
                                                  norm_w, norm_b)]
        served.append(ServedLayer(qkv, out, inter, ffn_out, *vectors, scales))
    return ServedModel(int8, dtype, token.to(dtype).clone(), position.to(dtype).clone(), served,
                       (final_w.to(dtype).clone(), final_b.to(dtype).clone()),
                       head.t().to(dtype).contiguous())


def served_logits(model, batch):
    """The encoder through inferlayer: per layer the QKV GEMM with its layer
    norm, attention over the padding mask, the output projection, the MLP
    GEMM with its residual layer norm and GELU, the second MLP GEMM and the
    closing residual add; then the final layer norm and the head."""
    int8, precision = model.int8, "fp16" if model.int8 else "fp32"
    op = {name: getattr(inferlayer, f"{name}_{precision}")
          for name in ("qkv_gemm", "softmax_context", "vector_matmul", "mlp_gemm", "layer_norm")}
    x = model.token[batch.tokens] + model.position
    mask = batch.mask.view(batch.mask.shape[0], -1).to(model.dtype)
    for n, w in enumerate(model.layers):
        qkv_scale, out_scale, inter_scale, ffn_out_scale = w.scales
        qkv, _ = op["qkv_gemm"](x, w.qkv, qkv_scale, w.qkv_b, w.norm_w, w.norm_b, EPS, True, LAYERS,
                                int8)
        context, _, _ = op["softmax_context"](qkv, mask, 0, False, False, HEADS, NORM_FACTOR, False,
                                              False, 1, False, n, LAYERS, NO_ALIBI)
        attention = op["vector_matmul"](context, w.out, False, out_scale, int8)
        inter, _ = op["mlp_gemm"](attention, x, w.out_b, w.inter, w.inter_b, w.ffn_norm_w,
                                  w.ffn_norm_b, EPS, True, True, inter_scale, int8, 1)
        output = op["vector_matmul"](inter, w.ffn_out, False, ffn_out_scale, int8)
        inferlayer.residual_add(output, x, attention, w.ffn_out_b, w.out_b, 1, True, True, True)
        x = output
    x = op["layer_norm"](x, *model.final_norm, EPS)
    return op["vector_matmul"](x, model.head, False, NO_SCALE, False).float()


def disagreement(a, b, batch):
    """The share of real positions whose predictions in a and b differ."""
    differ = (a.argmax(-1) != b.argmax(-1)) & batch.real
    return differ.sum().item() / batch.real.sum().item()


def timed(batches, forward):
    watch, outputs = Stopwatch(), []
    with torch.no_grad():
        for batch in batches:
            with watch:
                outputs.append(forward(batch))
    return outputs, watch.seconds


def run(report, params, batches):
    params = [p.detach() for p in params]
    fp32_model, int8_model = served_model(params, False), served_model(params, True)
    fused, fused_s = timed(batches, lambda b: logits(params, b, fused_evaluation_layer))
    plain, plain_s = timed(batches, lambda b: logits(
        params, b, lambda n, x, mask, p: torch_layer(x, mask, p)))
    served, served_s = timed(batches, lambda b: served_logits(fp32_model, b))
    int8, int8_s = timed(batches, lambda b: served_logits(int8_model, b))

    def real_difference(a, b):
        return max((x - y).abs()[batch.real].max().item() for x, y, batch in zip(a, b, batches))

    def mean(f, outputs):
        return sum(f(o, batch) for o, batch in zip(outputs, batches)) / len(batches)

    disagreeing = sum(disagreement(a, b, batch)
                      for a, b, batch in zip(int8, served, batches)) / len(batches)
    print(f"Serve: {len(batches)} batches; accuracy on the task: fusedlayer evaluation "
          f"{mean(accuracy, fused):.3f}, inferlayer fp32 {mean(accuracy, served):.3f}, "
          f"inferlayer int8 {mean(accuracy, int8):.3f} (plain PyTorch {mean(accuracy, plain):.3f})")
    print(f"  max |logit difference| at real positions: inferlayer fp32 vs fusedlayer "
          f"{real_difference(served, fused):.2g}, vs PyTorch {real_difference(served, plain):.2g}; "
          f"int8 vs fp32 {real_difference(int8, served):.2g}; plain PyTorch took "
          f"{plain_s:.2f} s\n")
    report.check("serve fp32", "inferlayer fp32 operators, padding mask",
                 "fusedlayer evaluation forward (logits)", real_difference(served, fused),
                 TOLERANCE, served_s, fused_s)
    report.check("serve int8", f"inferlayer int8 GEMMs, quantops {GROUPS} symmetric groups",
                 "inferlayer fp32 (share of predictions differing)", disagreeing,
                 INT8_DISAGREEMENT, int8_s, served_s)
