// One-shot whole-file reads and writes, each with its own libaio context.
#pragma once

#include <torch/extension.h>

int torvex_py_aio_read(torch::Tensor& buffer, const char* filename, int block_size, int queue_depth,
                       bool single_submit, bool overlap_events, bool validate);

int torvex_py_aio_write(const torch::Tensor& buffer, const char* filename, int block_size,
                        int queue_depth, bool single_submit, bool overlap_events, bool validate);
