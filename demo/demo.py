"""Torvex's native modules at work, end to end: a small BERT-style encoder
is trained, checkpointed, resumed and served with the system's own functions,
each stage beside its plain PyTorch counterpart.

1. Train: the fused encoder layers (fp32, then a short fp16 run), parameters
   and gradients in flat buffers (flatops), AdamW on the host (hostadam).
2. Checkpoint: parameters and optimizer state written and read back through
   swapio's asynchronous O_DIRECT handle, compared bit for bit; training
   resumes from the read copy.
3. Serve: the trained encoder through inferlayer's operators in fp32 and with
   int8 weights quantized by quantops.
4. Device optimizers: a few steps with devadam and devlamb.
Every stage's result is checked against its counterpart; the table at the
end lists the largest differences and the times. The exit status is 0 only
when every stage ran and every agreement holds.
"""
import argparse
import sys

from model import (BATCH, HEADS, HIDDEN, INTERMEDIATE, LAYERS, SEQ, VOCAB, create_fused_layers,
                   initial_weights, make_batches)
from report import Report, stage
import stage_checkpoint
import stage_device
import stage_serve
import stage_train

# Steps per stage: (train fp32, train fp16, resume, device optimizers, served batches).
FULL = (48, 3, 4, 4, 2)
SHORT = (8, 2, 2, 2, 1)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--short", action="store_true",
                        help="fewer steps of every stage, for the tests; the task is not "
                             "learned in so few steps and that check is left out")
    short = parser.parse_args(argv).short
    sys.stdout.reconfigure(line_buffering=True)  # progress shows as it happens, also when piped
    train_steps, half_steps, resume_steps, device_steps, served = SHORT if short else FULL
    print(__doc__.strip() + "\n")
    print(f"Model: {LAYERS} pre-layer-norm encoder layers (hidden {HIDDEN}, {HEADS} heads, "
          f"intermediate {INTERMEDIATE}) between token and position embeddings and a linear head "
          f"over {VOCAB} tokens; batches of {BATCH} sequences of up to {SEQ} tokens, padded.\n")
    create_fused_layers()
    print()
    report = Report()
    weights = initial_weights()
    training = None
    with stage(report, "train"):
        training = stage_train.run(report, weights, make_batches(train_steps, seed=1),
                                   make_batches(half_steps, seed=1), check_learned=not short)
    if training is None:
        report.failed("checkpoint, resume, serve", "there is no trained model")
    else:
        with stage(report, "checkpoint"):
            stage_checkpoint.run(report, training, make_batches(resume_steps, seed=2))
        with stage(report, "serve"):
            stage_serve.run(report, training.model.params, make_batches(served, seed=3))
    with stage(report, "device optimizers"):
        stage_device.run(report, weights, make_batches(device_steps, seed=1))

    print(report.table() + "\n")
    print("Times are those of this machine, which has no GPU: the modules' kernels run on the "
          "project's CPU implementation of the HIP platform, which executes each work-group's "
          "threads as fibers so that barriers and shuffles behave as on a GPU; at this small size "
          "that costs more than PyTorch's plain host loops.")
    print("Every stage ran and every agreement holds." if report.ok else
          "FAILED: a stage did not run or an agreement does not hold.")
    return 0 if report.ok else 1


if __name__ == "__main__":
    sys.exit(main())
