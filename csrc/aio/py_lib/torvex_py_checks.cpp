/*
 * Turns bad arguments away before a transfer starts. Mistakes in arguments raise Python
 * exceptions, while failed system calls and a file too large for its buffer are reported and
 * returned as -1 or false. The file's kind is tested twice, by path before any open and again on
 * the open descriptor.
 */
#include "torvex_py_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "tensor_checks.h"
#include "torvex_aio_common.h"
#include "torvex_aio_utils.h"

namespace py = pybind11;

void check_file_name(const char* filename)
{
    if (filename == nullptr) throw py::type_error("filename must be a str, not None");
}

void check_io_sizes(int block_size, int queue_depth)
{
    if (block_size < 1)
        throw py::value_error("block_size must be at least 1, got " + std::to_string(block_size));
    if (queue_depth < 1)
        throw py::value_error("queue_depth must be at least 1, got " + std::to_string(queue_depth));
}

void check_thread_count(int num_threads)
{
    if (num_threads < 1)
        throw py::value_error("num_threads must be at least 1, got " + std::to_string(num_threads));
}

void check_host_buffer(const at::Tensor& buffer)
{
    if (!is_host_tensor(buffer)) throw py::value_error("buffer must be a host (CPU) tensor");
    check_contiguous_buffer(buffer);
    check_elements_in_storage(buffer);
}

void check_contiguous_buffer(const at::Tensor& buffer)
{
    if (!buffer.is_contiguous()) throw py::value_error("buffer must be contiguous");
}

void check_elements_in_storage(const at::Tensor& buffer)
{
    tensor_checks::require_in_storage(buffer, "buffer");
}

namespace {

const char* file_kind(mode_t mode)
{
    switch (mode & S_IFMT) {
        case S_IFIFO: return "a FIFO";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFDIR: return "a directory";
        case S_IFSOCK: return "a socket";
        default: return "not a regular file";
    }
}

void refuse_unless_regular(const char* filename, mode_t mode)
{
    if (S_ISREG(mode)) return;
    throw py::value_error(std::string(filename) + " is " + file_kind(mode) +
                          ", not a regular file");
}

}  // namespace

void check_regular_file(const char* filename)
{
    struct stat st;
    // A failed stat is let through: a file about to be written may not exist yet.
    if (stat(filename, &st) == 0) refuse_unless_regular(filename, st.st_mode);
}

int open_regular_file(const char* filename, bool read_op)
{
    const int fd = open_file(filename, read_op);
    if (fd == -1) return -1;
    struct stat st;
    // Asks about the descriptor, not the name, which may have come to mean another file since
    // check_regular_file.
    if (fstat(fd, &st) != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        close(fd);
        report_file_error(filename, " fstat after open", error);
        return -1;
    }
    if (S_ISREG(st.st_mode)) return fd;
    // Closed first, because the refusal below throws and would leak the descriptor.
    close(fd);
    refuse_unless_regular(filename, st.st_mode);
    return -1;
}

void check_direct_io(const char* filename, const void* address, int block_size, long long num_bytes)
{
    if (num_bytes == 0) return;
    const long long alignment = direct_io_alignment(filename);
    const std::string needed = " is not a multiple of the " + std::to_string(alignment) +
                               "-byte alignment that O_DIRECT needs on " + filename;
    // A null address becomes 0 and passes, which is how the parallel path exempts staged GPU
    // tensors.
    const auto where = reinterpret_cast<uintptr_t>(address);
    if (where % alignment != 0)
        throw py::value_error("buffer address " + std::to_string(where) + needed);
    // Block size matters only once a second block starts at that offset. With an alignment of 4096
    // and blocks of 6000, 4096 bytes go out as one request and pass, but 8192 would put a request
    // at offset 6000.
    if (num_bytes > block_size && block_size % alignment != 0)
        throw py::value_error("block_size " + std::to_string(block_size) + needed);
    // For a parallel transfer this is one worker's slice, so its starting offset, a multiple of
    // the slice length, is aligned too.
    if (num_bytes % alignment != 0)
        throw py::value_error("transfer length of " + std::to_string(num_bytes) + " bytes" +
                              needed);
}

bool file_fits_buffer(const char* filename, long long file_bytes, long long buffer_bytes)
{
    // A shorter file is accepted: 100 bytes fit a buffer of 120, while 130 would run past its end.
    if (file_bytes <= buffer_bytes) return true;
    write_line(std::cerr, std::string(c_library_name) + ":  read of " + filename +
                              " refused: file bytes " + std::to_string(file_bytes) +
                              " > buffer nbytes " + std::to_string(buffer_bytes));
    return false;
}
