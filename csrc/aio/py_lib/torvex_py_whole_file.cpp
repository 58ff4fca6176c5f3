/*
 * Both entry points check their arguments and the file, settle the byte count, then pass it to one
 * shared routine that opens, transfers, closes and optionally validates. A read takes its length
 * from the file, a write from the buffer.
 */
#include "torvex_py_whole_file.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "torvex_aio_common.h"
#include "torvex_py_checks.h"

namespace {

int transfer(bool read_op, void* memory, long long num_bytes, const char* filename,
             std::unique_ptr<aio_context>& ctxt, const torvex_aio_config_t& config, bool validate,
             std::chrono::system_clock::time_point start)
{
    const int fd = open_regular_file(filename, read_op);
    if (fd == -1) return -1;
    // A context built here stays in the caller's pointer, so a later call with the same pointer
    // skips this step.
    if (!ctxt) {
        try {
            ctxt = std::make_unique<aio_context>(config._block_size, config._queue_depth);
        } catch (...) {
            // The descriptor is a plain int that unwinding would not close.
            close(fd);
            throw;
        }
    }
    auto xfer = std::make_unique<io_xfer_ctxt>(fd, 0, num_bytes, memory);
    const int error = do_aio_operation(read_op, ctxt, xfer, &config);
    // Taken before validation, so the reported time leaves out the comparison.
    const auto aio_done = std::chrono::system_clock::now();
    close(fd);
    if (error != 0) {
        report_file_error(filename, read_op ? "aio read" : "aio write", error);
        return -1;
    }
    if (validate) validate_aio_operation(read_op, filename, memory, num_bytes);
    report_elapsed_time(start, aio_done);
    return 0;
}

}  // namespace

int whole_file_read(at::Tensor& buffer, const char* filename, std::unique_ptr<aio_context>& ctxt,
                    const torvex_aio_config_t& config, bool validate)
{
    check_file_name(filename);
    check_host_buffer(buffer);
    const auto start = std::chrono::system_clock::now();
    check_regular_file(filename);
    long long num_file_bytes;
    if (get_file_size(filename, num_file_bytes) == -1) {
        report_file_error(filename, " fstat for read", errno);
        return -1;
    }
    // The file's size, not the buffer's, becomes the transfer length: a 4096-byte file read into
    // an 8192-byte buffer requests 4096 bytes.
    if (!file_fits_buffer(filename, num_file_bytes, buffer.nbytes())) return -1;
    check_direct_io(filename, buffer.data_ptr(), config._block_size, num_file_bytes);
    return transfer(true, buffer.data_ptr(), num_file_bytes, filename, ctxt, config, validate,
                    start);
}

int whole_file_write(const at::Tensor& buffer, const char* filename,
                     std::unique_ptr<aio_context>& ctxt, const torvex_aio_config_t& config,
                     bool validate)
{
    check_file_name(filename);
    check_host_buffer(buffer);
    // The clock starts before the file checks, so their cost counts in the reported time.
    const auto start = std::chrono::system_clock::now();
    check_regular_file(filename);
    const long long num_bytes = buffer.nbytes();
    check_direct_io(filename, buffer.data_ptr(), config._block_size, num_bytes);
    return transfer(false, buffer.data_ptr(), num_bytes, filename, ctxt, config, validate, start);
}
