// Refusal of bad arguments before any I/O, with Python exceptions that say
// what is wrong: TypeError for a missing file name, ValueError otherwise.
#pragma once

#include <torch/extension.h>

// Host memory is what the engine can address directly.
inline bool is_host_tensor(const at::Tensor& t) { return t.device().is_cpu(); }

void check_file_name(const char* filename);
void check_io_sizes(int block_size, int queue_depth);
void check_thread_count(int num_threads);
void check_host_buffer(const at::Tensor& buffer);
void check_contiguous_buffer(const at::Tensor& buffer);
// Every element of the tensor must lie in its storage. A resize that
// PyTorch refuses (memory it does not own, a storage held by a pending
// operation) has already given the tensor its new sizes, and the transfer
// goes by those sizes.
void check_elements_in_storage(const at::Tensor& buffer);

// A path that names an existing file other than a regular file (a FIFO, a
// device, a directory, a socket) is refused: opening some of them blocks,
// and none of them holds a tensor file. A path that names nothing passes.
void check_regular_file(const char* filename);

// open_file, then the same check on the opened descriptor, so that a file
// that took the path's place after check_regular_file is refused too.
// The descriptor, or -1 after open_file has reported the failure.
int open_regular_file(const char* filename, bool read_op);

// Every request of a transfer of `num_bytes` from `address` in blocks of
// `block_size` must meet the O_DIRECT alignment of `filename`: the address,
// the length and, where the transfer takes more than one block, the block
// size; an empty transfer makes no request. A null address skips the address
// test (staging memory allocated later).
void check_direct_io(const char* filename, const void* address, int block_size,
                     long long num_bytes);

// True when the file fits in the buffer; otherwise reports on stderr why the
// read is refused.
bool file_fits_buffer(const char* filename, long long file_bytes, long long buffer_bytes);
