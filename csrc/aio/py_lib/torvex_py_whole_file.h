// Whole-file transfers on the calling thread, shared by the one-shot
// functions and the handle's read and write: checks, the engine, optional
// validation and the elapsed-time line. 0 on success, -1 on a failure that
// has been reported; bad arguments raise before any I/O. A caller without a
// context (`ctxt` empty) gets one built for the call once the file is open,
// so that a file that cannot be opened costs no kernel context and the
// printed times include the context's creation.
#pragma once

#include <torch/extension.h>

#include <memory>

#include "torvex_aio_types.h"

// Reads the whole file into the start of `buffer`.
int whole_file_read(at::Tensor& buffer, const char* filename, std::unique_ptr<aio_context>& ctxt,
                    const torvex_aio_config_t& config, bool validate);

// Writes the bytes of `buffer` at file offset 0, keeping any longer tail.
int whole_file_write(const at::Tensor& buffer, const char* filename,
                     std::unique_ptr<aio_context>& ctxt, const torvex_aio_config_t& config,
                     bool validate);
