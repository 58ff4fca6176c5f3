// One transfer between memory and a file, the preparation of its libaio
// requests, and the file facts that callers check before any I/O.
#pragma once

#include <libaio.h>

#include <cstddef>
#include <memory>
#include <vector>

// File bytes [_base_offset, _base_offset + _num_bytes) move to or from the
// same offsets relative to _mem_buffer: _mem_buffer is where file offset 0
// lives, so a worker moving one slice passes the whole buffer's base.
struct io_xfer_ctxt {
    const int _fd;
    const long long _base_offset;
    const void* _mem_buffer;
    const long long _num_bytes;

    io_xfer_ctxt(int fd, long long file_offset, long long num_bytes, const void* buffer);
};

// Fills one request slot. `data` carries the request's block number within
// its transfer: slots are refilled while older requests are still in flight,
// so a completion identifies its request by this number, not by its slot.
void prep_request(bool read_op, iocb* slot, const io_xfer_ctxt& xfer, long long block,
                  long long block_size);

// Requests of the sequential mode: one batch at a time into slots 0, 1, ...
struct io_prep_context {
    const bool _read_op;
    const std::unique_ptr<io_xfer_ctxt>& _xfer_ctxt;
    const size_t _block_size;
    std::vector<iocb*>* _iocbs;

    io_prep_context(bool read_op, const std::unique_ptr<io_xfer_ctxt>& xfer_ctxt, size_t block_size,
                    std::vector<iocb*>* iocbs);

    // Slot i gets block first_block + i of the transfer; only the transfer's
    // last block may be shorter than _block_size.
    void prep_iocbs(int n_iocbs, long long first_block);
};

// Requests of the overlapped mode, handed out block by block as slots free up.
struct io_prep_generator {
    const bool _read_op;
    const std::unique_ptr<io_xfer_ctxt>& _xfer_ctxt;
    const size_t _block_size;
    long long _remaining_bytes;
    long long _num_io_blocks;
    long long _remaining_io_blocks;
    long long _next_iocb_index;

    io_prep_generator(bool read_op, const std::unique_ptr<io_xfer_ctxt>& xfer_ctxt,
                      size_t block_size);

    // Fills up to n_iocbs next requests into slots 0, 1, ...; returns how many.
    int prep_iocbs(int n_iocbs, std::vector<iocb*>* iocbs);
};

// Blocks needed for num_bytes; the last one may be partial.
long long block_count(long long num_bytes, long long block_size);

// 0 and size = st_size, or -1 with size untouched (errno set by stat).
int get_file_size(const char* filename, long long& size);

// The alignment O_DIRECT needs for memory addresses, file offsets and lengths
// of `filename`, as the kernel reports it for the file, or for a file not
// created yet, for a file in the directory it will be created in; 4096 where
// it reports none (an older kernel, a directory that cannot be probed), which
// meets the logical block size of every device and the page size.
long long direct_io_alignment(const char* filename);
