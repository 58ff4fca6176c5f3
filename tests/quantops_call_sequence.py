"""Runs a sequence of quantops calls in a fresh process, so that the module's
random state starts at seed 42, offset 0.

usage: quantops_call_sequence.py <calls.pt> <results.pt>

calls.pt holds a list of (function name, tensor, groups, bits); results.pt
receives, per call, the quantized tensor or the name of the exception."""
import sys

import torch

import quantops


def main(calls_path, results_path):
    results = []
    for name, tensor, groups, bits in torch.load(calls_path):
        try:
            results.append(getattr(quantops, name)(tensor, groups, bits))
        except Exception as error:  # the caller checks which calls fail
            results.append(type(error).__name__)
    torch.save(results, results_path)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
