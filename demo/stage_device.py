"""Stage 4: a few steps of the same model with the device-side optimizers,
devadam (multi-tensor Adam) and devlamb (fused LAMB), beside
torch.optim.Adam and the plain PyTorch LAMB."""
from model import fused_training_layer
from training import (DevAdamTraining, DevLambTraining, PlainLamb, TorchTraining, max_difference,
                      torch_adam, train_side_by_side)

TOLERANCE = 2e-4  # fp32 losses over a few steps, as in training


def run(report, weights, batches):
    for name, ours, theirs, counterpart in (
            ("devadam", DevAdamTraining(weights, fused_training_layer),
             TorchTraining(weights, torch_adam), "torch.optim.Adam"),
            ("devlamb", DevLambTraining(weights, fused_training_layer),
             TorchTraining(weights, PlainLamb), "plain PyTorch LAMB")):
        (losses, ours_s), (torch_losses, torch_s) = train_side_by_side(ours, theirs, batches)
        print(f"{name}: losses " + ", ".join(f"{a:.4f}" for a in losses))
        print(f"{' ' * len(name)}  {counterpart}: " + ", ".join(f"{b:.4f}" for b in torch_losses))
        report.check(name, f"{len(batches)} steps: fusedlayer fp32 layers, {name}",
                     f"PyTorch layers, {counterpart} (loss per step)",
                     max_difference(losses, torch_losses), TOLERANCE, ours_s, torch_s)
    print()
