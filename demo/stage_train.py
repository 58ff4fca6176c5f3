"""Stage 1: the encoder trained with the fused layers, its parameters and
gradients in flat buffers (flatops), stepped by hostadam's AdamW on the host;
beside it the same model in plain PyTorch with torch.optim.AdamW."""
import torch

from model import UNIFORM_LOSS, fused_training_layer
from training import (FlatParameters, HostAdamTraining, TorchTraining, max_difference, torch_adamw,
                      train_side_by_side)

# Loss agreement per step. The fp32 layers differ from PyTorch by summation
# order, about 1e-6 per step; once the loss falls fast the two runs amplify
# that to a few 1e-3 over 48 steps. The half layers round every activation
# to 11 bits.
TOLERANCE = {torch.float32: 5e-3, torch.float16: 1e-2}
# The task counts as learned when the last losses average below this share
# of the uniform guess ln VOCAB.
LEARNED_SHARE = 0.5


def print_losses(title, ours, theirs, every):
    print(f"{title}\n{'step':>6}  {'ours':>8}  {'PyTorch':>8}")
    for step, (a, b) in enumerate(zip(ours, theirs), 1):
        if step == 1 or step % every == 0 or step == len(ours):
            print(f"{step:6d}  {a:8.4f}  {b:8.4f}")
    print()


def run(report, weights, batches, half_batches, check_learned=True):
    """Returns the fp32 host AdamW training, for the stages that follow."""
    ours = HostAdamTraining(0, FlatParameters(weights), fused_training_layer)
    (losses, ours_s), (torch_losses, torch_s) = train_side_by_side(
        ours, TorchTraining(weights, torch_adamw), batches)
    print_losses("Train, fp32: fusedlayer + flatops + hostadam AdamW against PyTorch + AdamW",
                 losses, torch_losses, every=max(1, len(batches) // 8))
    report.check("train fp32", f"{len(batches)} steps: fusedlayer fp32 layers, flatops buffers, "
                 "hostadam AdamW", "PyTorch layers, torch.optim.AdamW (loss per step)",
                 max_difference(losses, torch_losses), TOLERANCE[torch.float32], ours_s, torch_s)
    final = sum(losses[-4:]) / len(losses[-4:])
    print(f"Loss from {losses[0]:.3f} (uniform guess ln 16 = {UNIFORM_LOSS:.3f}) to {final:.3f} "
          f"(mean of the last steps); learned when below {LEARNED_SHARE * UNIFORM_LOSS:.3f}.\n")
    if check_learned and not final < LEARNED_SHARE * UNIFORM_LOSS:
        report.failed("train fp32", f"the task was not learned: final loss {final:.3f}")

    # Half layers on a half copy of fp32 master parameters: hostadam steps
    # the masters and writes the half copy in the same call.
    master = FlatParameters(weights)
    half = FlatParameters(weights, torch.float16)
    half_training = HostAdamTraining(1, half, fused_training_layer, master=master.flat)
    (half_losses, half_s), (ref_losses, ref_s) = train_side_by_side(
        half_training, TorchTraining(weights, torch_adamw, half_weights=True), half_batches)
    half_training.close()
    print_losses("Train, fp16: fusedlayer half layers on hostadam's half copy of fp32 masters "
                 "against PyTorch fp32 on the masters rounded to half", half_losses, ref_losses,
                 every=1)
    report.check("train fp16", f"{len(half_batches)} steps: fusedlayer fp16 layers, "
                 "hostadam adam_update_copy", "PyTorch fp32 layers on half-rounded weights, AdamW",
                 max_difference(half_losses, ref_losses), TOLERANCE[torch.float16], half_s, ref_s)
    return ours
