/*
 * Cuts a byte range into block requests for libaio and finds a file's size and the alignment that
 * direct I/O needs. prep_request turns one block number into a filled iocb. io_prep_context uses
 * it for a batch whose first block the caller names, while io_prep_generator remembers where it
 * stopped and hands out the next blocks until none remain. The alignment lookup asks the file, or
 * its directory if the file does not exist, and otherwise settles on 4096 bytes.
 */
#include "torvex_aio_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

io_xfer_ctxt::io_xfer_ctxt(int fd, long long file_offset, long long num_bytes, const void* buffer)
    : _fd(fd), _base_offset(file_offset), _mem_buffer(buffer), _num_bytes(num_bytes)
{
}

void prep_request(bool read_op, iocb* slot, const io_xfer_ctxt& xfer, long long block,
                  long long block_size)
{
    const long long relative = block * block_size;
    const long long offset = xfer._base_offset + relative;
    const size_t count = static_cast<size_t>(std::min(block_size, xfer._num_bytes - relative));
    // The same offset applies to file and buffer, so _mem_buffer must point to the byte that
    // belongs to file offset 0, not to the start of this range.
    char* address = static_cast<char*>(const_cast<void*>(xfer._mem_buffer)) + offset;
    if (read_op)
        io_prep_pread(slot, xfer._fd, address, count, offset);
    else
        io_prep_pwrite(slot, xfer._fd, address, count, offset);
    // Must follow the prep call, which clears the whole iocb. The completion check reads this
    // number back.
    slot->data = reinterpret_cast<void*>(static_cast<uintptr_t>(block));
}

long long block_count(long long num_bytes, long long block_size)
{
    // Rounds up: 10240 bytes in blocks of 4096 give 14335 / 4096 = 3, and 0 bytes give 0.
    return (num_bytes + block_size - 1) / block_size;
}

io_prep_context::io_prep_context(bool read_op, const std::unique_ptr<io_xfer_ctxt>& xfer_ctxt,
                                 size_t block_size, std::vector<iocb*>* iocbs)
    : _read_op(read_op), _xfer_ctxt(xfer_ctxt), _block_size(block_size), _iocbs(iocbs)
{
}

void io_prep_context::prep_iocbs(int n_iocbs, long long first_block)
{
    const long long bs = static_cast<long long>(_block_size);
    for (int i = 0; i < n_iocbs; ++i)
        prep_request(_read_op, _iocbs->at(i), *_xfer_ctxt, first_block + i, bs);
}

// _remaining_io_blocks is set from _num_io_blocks. Members are initialised in the order of their
// declaration, so the class must declare _num_io_blocks first.
io_prep_generator::io_prep_generator(bool read_op, const std::unique_ptr<io_xfer_ctxt>& xfer_ctxt,
                                     size_t block_size)
    : _read_op(read_op),
      _xfer_ctxt(xfer_ctxt),
      _block_size(block_size),
      _remaining_bytes(xfer_ctxt->_num_bytes),
      _num_io_blocks(block_count(xfer_ctxt->_num_bytes, static_cast<long long>(block_size))),
      _remaining_io_blocks(_num_io_blocks),
      _next_iocb_index(0)
{
}

int io_prep_generator::prep_iocbs(int n_iocbs, std::vector<iocb*>* iocbs)
{
    if (_remaining_bytes == 0 || _remaining_io_blocks == 0) return 0;
    const long long bs = static_cast<long long>(_block_size);
    // With 2 blocks left, a request for 4 prepares 2, and the next call returns 0.
    const int actual_n_iocbs = static_cast<int>(std::min<long long>(n_iocbs, _remaining_io_blocks));
    for (int i = 0; i < actual_n_iocbs; ++i) {
        prep_request(_read_op, iocbs->at(i), *_xfer_ctxt, _next_iocb_index, bs);
        // The cap lets a short last block bring the count to exactly 0.
        _remaining_bytes -= std::min(bs, _remaining_bytes);
        _next_iocb_index += 1;
    }
    _remaining_io_blocks -= actual_n_iocbs;
    return actual_n_iocbs;
}

// On failure `size` is left untouched and errno still tells the caller why.
int get_file_size(const char* filename, long long& size)
{
    struct stat st;
    if (stat(filename, &st) == -1) return -1;
    size = st.st_size;
    return 0;
}

namespace {

// The alignment in a statx result, or 0 where it holds none.
long long dio_alignment(const struct statx& stx)
{
    if (!(stx.stx_mask & STATX_DIOALIGN) || stx.stx_dio_mem_align == 0 ||
        stx.stx_dio_offset_align == 0)
        return 0;
    // One value has to serve for both memory and offset: 512 and 4096 give 4096, a multiple of
    // each.
    return std::max<long long>(stx.stx_dio_mem_align, stx.stx_dio_offset_align);
}

// The alignment statx reports for `path` relative to `dirfd`, or 0.
long long reported_alignment(int dirfd, const char* path, int flags)
{
    struct statx stx;
    return statx(dirfd, path, flags, STATX_DIOALIGN, &stx) == 0 ? dio_alignment(stx) : 0;
}

// The directory a file named `filename` lives in.
std::string parent_directory(const char* filename)
{
    const std::string name(filename);
    const size_t slash = name.find_last_of('/');
    // "data.bin" gives ".", "/data.bin" gives "/" and "a/data.bin" gives "a".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

// File systems may report the alignment for regular files only, not for the
// directory. An unnamed file made in the directory (O_TMPFILE) has the
// alignment that a file created there will have, and vanishes on close
// without ever appearing in the directory.
long long alignment_in_directory(const std::string& directory)
{
    const long long reported = reported_alignment(AT_FDCWD, directory.c_str(), 0);
    if (reported != 0) return reported;
    const int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd == -1) return 0;
    // The unnamed file has no path, so the empty path with AT_EMPTY_PATH queries the descriptor
    // itself.
    const long long probed = reported_alignment(fd, "", AT_EMPTY_PATH);
    close(fd);
    return probed;
}

}  // namespace

long long direct_io_alignment(const char* filename)
{
    const long long fallback = 4096;
    struct statx stx;
    long long alignment = 0;
    if (statx(AT_FDCWD, filename, 0, STATX_DIOALIGN, &stx) == 0)
        alignment = dio_alignment(stx);
    else if (errno == ENOENT)
        alignment = alignment_in_directory(parent_directory(filename));
    return alignment != 0 ? alignment : fallback;
}
