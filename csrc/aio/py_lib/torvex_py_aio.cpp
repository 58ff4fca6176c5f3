/*
 * Moves one whole file per call on the calling thread: the sizes are checked, a configuration is
 * built from them, and the shared whole-file routines do the transfer and supply the return value.
 */
#include "torvex_py_aio.h"

#include <memory>

#include "torvex_aio_types.h"
#include "torvex_py_checks.h"
#include "torvex_py_whole_file.h"

int torvex_py_aio_read(torch::Tensor& buffer, const char* filename, int block_size, int queue_depth,
                       bool single_submit, bool overlap_events, bool validate)
{
    check_io_sizes(block_size, queue_depth);
    const torvex_aio_config_t config(block_size, queue_depth, single_submit, overlap_events, false);
    // Starts empty, where aio_handle passes a context it already owns; whatever it holds is
    // released on return.
    std::unique_ptr<aio_context> ctxt;
    return whole_file_read(buffer, filename, ctxt, config, validate);
}

int torvex_py_aio_write(const torch::Tensor& buffer, const char* filename, int block_size,
                        int queue_depth, bool single_submit, bool overlap_events, bool validate)
{
    check_io_sizes(block_size, queue_depth);
    const torvex_aio_config_t config(block_size, queue_depth, single_submit, overlap_events, false);
    std::unique_ptr<aio_context> ctxt;
    return whole_file_write(buffer, filename, ctxt, config, validate);
}
