/*
 * Moves one byte range between a file and a buffer through libaio, block by block, and handles the
 * file work around it. do_aio_operation picks an engine: one submits a batch and reaps all of it
 * before the next, the other refills the queue as requests finish. Both prepare requests in the
 * context's slots, submit them and match completions to blocks by the number stored in each
 * request. The first failure is kept as a positive errno and stops new submissions; accepted
 * requests are still reaped unless the kernel refuses to deliver events. Slots and events belong
 * to the context, so one context can run one transfer at a time.
 */
#include "torvex_aio_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>

const char* c_library_name = "torvex_aio";

void write_line(std::ostream& stream, const std::string& line)
{
    // Joining the newline first gives an unbuffered stream such as std::cerr one insertion instead
    // of two.
    stream << (line + "\n") << std::flush;
}

namespace {

void report_aio_problem(const std::string& what)
{
    write_line(std::cerr, std::string(c_library_name) + ":  " + what);
}

// Takes a positive errno. The libaio calls return theirs negated, so their callers flip the sign
// first.
void report_aio_error(const std::string& what, int error_code)
{
    report_aio_problem(what + " error = " + std::to_string(error_code));
}

// Submits slots [0, n_iocbs); returns how many the kernel accepted and sets
// `error` when that is fewer.
long long _do_io_submit_singles(long long n_iocbs, std::unique_ptr<aio_context>& aio_ctxt,
                                int& error)
{
    // Slots go in one by one, so a failure at i leaves exactly slots 0 to i - 1 in flight. With 8
    // requests and a refusal at i = 3 the result is 3, and the caller has three completions to
    // reap.
    for (long long i = 0; i < n_iocbs; ++i) {
        int result;
        do {
            result = io_submit(aio_ctxt->_io_ctxt, 1, aio_ctxt->_iocbs.data() + i);
        } while (result == -EINTR);
        if (result != 1) {
            if (result < 0) report_aio_error("io_submit failed", -result);
            report_aio_problem("io_submit accepted " + std::to_string(i) + " of " +
                               std::to_string(n_iocbs) + " requests");
            // A result of 0 brings no errno of its own, so it is recorded as EIO.
            error = result < 0 ? -result : EIO;
            return i;
        }
    }
    return n_iocbs;
}

long long _do_io_submit_block(long long n_iocbs, std::unique_ptr<aio_context>& aio_ctxt, int& error)
{
    int result;
    do {
        result = io_submit(aio_ctxt->_io_ctxt, n_iocbs, aio_ctxt->_iocbs.data());
    } while (result == -EINTR);
    if (result == n_iocbs) return n_iocbs;
    if (result < 0) report_aio_error("io_submit failed", -result);
    // A negative result counts as nothing accepted. A short positive one leaves that many requests
    // in flight, and the caller must still reap them.
    const long long accepted = std::max(result, 0);
    report_aio_problem("io_submit accepted " + std::to_string(accepted) + " of " +
                       std::to_string(n_iocbs) + " requests");
    error = result < 0 ? -result : EIO;
    return accepted;
}

// The first n_iocbs slots must be prepared beforehand. `error` is written only on a shortfall, so
// callers enter with 0 and test it afterwards.
long long submit(long long n_iocbs, std::unique_ptr<aio_context>& aio_ctxt,
                 const torvex_aio_config_t* config, int& error)
{
    return config->_single_submit ? _do_io_submit_singles(n_iocbs, aio_ctxt, error)
                                  : _do_io_submit_block(n_iocbs, aio_ctxt, error);
}

// Waits for between min_completes and max_completes events; the events land
// in slots 0, 1, ... of `_io_events`. Returns their count or a negative errno.
int _do_io_complete(long long min_completes, long long max_completes,
                    std::unique_ptr<aio_context>& aio_ctxt)
{
    int result;
    do {
        // The null timeout blocks until min_completes events have arrived, so asking for more than
        // are in flight would never return. max_completes must not exceed the number of event
        // slots.
        result = io_getevents(aio_ctxt->_io_ctxt, min_completes, max_completes,
                              aio_ctxt->_io_events.data(), nullptr);
    } while (result == -EINTR);
    return result;
}

// Checks the first n_events completions against the requests they finish.
void check_completions(bool read_op, int n_events, std::unique_ptr<aio_context>& aio_ctxt,
                       const io_xfer_ctxt& xfer, int& error)
{
    const long long bs = aio_ctxt->_block_size;
    for (int i = 0; i < n_events; ++i) {
        const io_event& event = aio_ctxt->_io_events[i];
        // Completions can arrive in any order, so the block comes from the number that
        // prep_request stored in the request, not from i.
        const long long block = static_cast<long long>(reinterpret_cast<uintptr_t>(event.data));
        // The last block may be short: 10240 bytes in blocks of 4096 give 4096, 4096 and 10240 -
        // 8192 = 2048.
        const long long expected = std::min(bs, xfer._num_bytes - block * bs);
        // libaio declares res unsigned; the signed cast brings a negative errno back.
        const long result = static_cast<long>(event.res);
        if (result == expected) continue;
        const std::string request = std::string(read_op ? "read" : "write") + " of " +
                                    std::to_string(expected) + " bytes at file offset " +
                                    std::to_string(xfer._base_offset + block * bs);
        if (result < 0) {
            report_aio_error(request + " failed", static_cast<int>(-result));
        } else {
            report_aio_problem(request + " transferred " + std::to_string(result) + " bytes");
        }
        // Later failures are still printed but do not replace the first one.
        if (error == 0) error = result < 0 ? static_cast<int>(-result) : EIO;
    }
}

// Reaps every one of `n_events` accepted requests; returns false only if
// the kernel refuses to deliver events at all.
bool reap(bool read_op, long long n_events, std::unique_ptr<aio_context>& aio_ctxt,
          const io_xfer_ctxt& xfer, int& error)
{
    while (n_events > 0) {
        const int n_complete = _do_io_complete(n_events, n_events, aio_ctxt);
        if (n_complete < 0) {
            report_aio_error("io_getevents failed", -n_complete);
            if (error == 0) error = -n_complete;
            return false;
        }
        // This must come before the next wait, which writes its events from slot 0 again.
        check_completions(read_op, n_complete, aio_ctxt, xfer, error);
        n_events -= n_complete;
    }
    return true;
}

bool context_ready(const std::unique_ptr<aio_context>& aio_ctxt)
{
    if (aio_ctxt->_init_result == 0) return true;
    report_aio_error("io_queue_init failed", -aio_ctxt->_init_result);
    return false;
}

}  // namespace

int do_aio_operation_sequential(bool read_op, std::unique_ptr<aio_context>& aio_ctxt,
                                std::unique_ptr<io_xfer_ctxt>& xfer_ctxt,
                                const torvex_aio_config_t* config)
{
    // _init_result is a negative errno here, so negating it fits the positive results that the
    // engines return.
    if (!context_ready(aio_ctxt)) return -aio_ctxt->_init_result;
    const long long bs = aio_ctxt->_block_size;
    const long long qd = aio_ctxt->_queue_depth;
    io_prep_context prep_ctxt(read_op, xfer_ctxt, static_cast<size_t>(bs), &aio_ctxt->_iocbs);
    const long long num_io_blocks = block_count(xfer_ctxt->_num_bytes, bs);

    int error = 0;
    // Ten blocks at depth 4 run as batches of 4, 4 and 2, starting at blocks 0, 4 and 8. A
    // transfer of zero bytes has no blocks and returns 0 at once.
    for (long long iocb_index = 0; iocb_index < num_io_blocks && error == 0; iocb_index += qd) {
        const long long n_iocbs = std::min(qd, num_io_blocks - iocb_index);
        prep_ctxt.prep_iocbs(static_cast<int>(n_iocbs), iocb_index);
        const long long accepted = submit(n_iocbs, aio_ctxt, config, error);
        // Runs after a partial submission too, so that accepted requests finish before the loop
        // condition sees the error. Once it has succeeded, no request is in flight and the next
        // batch may use every event slot.
        if (!reap(read_op, accepted, aio_ctxt, *xfer_ctxt, error)) break;
    }
    return error;
}

int do_aio_operation_overlap(bool read_op, std::unique_ptr<aio_context>& aio_ctxt,
                             std::unique_ptr<io_xfer_ctxt>& xfer_ctxt,
                             const torvex_aio_config_t* config)
{
    if (!context_ready(aio_ctxt)) return -aio_ctxt->_init_result;
    io_prep_generator io_gen(read_op, xfer_ctxt, static_cast<size_t>(aio_ctxt->_block_size));
    const long long request_iocbs = aio_ctxt->_queue_depth;
    long long n_pending_iocbs = 0;

    // New requests go into slots 0, 1, ... even while older requests from
    // those slots are in flight: the kernel copies a request on submission.
    // After a failure nothing new is submitted, but what is in flight is
    // still reaped so that no request outlives the call.
    int error = 0;
    while (true) {
        // At depth 4 the first pass prepares up to 4 requests. If one then completes, 3 are
        // pending and the next pass prepares at most 4 - 3 = 1.
        const int n_iocbs =
            error ? 0
                  : io_gen.prep_iocbs(static_cast<int>(request_iocbs - n_pending_iocbs),
                                      &aio_ctxt->_iocbs);
        // Reached only while `error` is 0, so submit cannot overwrite an earlier failure.
        if (n_iocbs > 0) n_pending_iocbs += submit(n_iocbs, aio_ctxt, config, error);
        // Nothing pending at this point means that the blocks have run out or that a failure has
        // been fully drained.
        if (n_pending_iocbs == 0) break;
        // One completion is enough to make room for a new request. The pending count never exceeds
        // the queue depth, so the events fit their slots.
        const int n_complete = _do_io_complete(1, n_pending_iocbs, aio_ctxt);
        if (n_complete < 0) {
            report_aio_error("io_getevents failed", -n_complete);
            if (error == 0) error = -n_complete;
            break;
        }
        check_completions(read_op, n_complete, aio_ctxt, *xfer_ctxt, error);
        n_pending_iocbs -= n_complete;
    }
    return error;
}

int do_aio_operation(bool read_op, std::unique_ptr<aio_context>& aio_ctxt,
                     std::unique_ptr<io_xfer_ctxt>& xfer_ctxt, const torvex_aio_config_t* config)
{
    return config->_overlap_events
               ? do_aio_operation_overlap(read_op, aio_ctxt, xfer_ctxt, config)
               : do_aio_operation_sequential(read_op, aio_ctxt, xfer_ctxt, config);
}

int open_file(const char* filename, bool read_op)
{
    // O_NONBLOCK only for the open itself: a FIFO or device that took the
    // file's place after the caller's checks must not block it. Regular
    // files ignore the flag; it is cleared before any transfer.
    const int flags = read_op ? O_RDONLY | O_DIRECT : O_WRONLY | O_CREAT | O_DIRECT;
    // Without O_TRUNC, a write leaves the bytes of an existing file outside its range in place.
    // The mode gives a newly created file to its owner alone.
    const int fd = open(filename, flags | O_NONBLOCK, 0600);
    if (fd == -1) {
        report_file_error(filename, read_op ? " open for read " : " open for write ", errno);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void report_file_error(const char* filename, const std::string& file_op, int error_code)
{
    report_aio_error(file_op + " failed on " + filename, error_code);
}

int regular_read(const char* filename, std::vector<char>& buffer)
{
    long long num_bytes;
    if (get_file_size(filename, num_bytes) == -1) {
        report_file_error(filename, " fstat for read", errno);
        return -1;
    }
    buffer.resize(num_bytes);
    long long read_bytes = 0;
    // Non-blocking for the same reason as open_file: the file may have been
    // replaced since the transfer.
    const int fd = open(filename, O_RDONLY | O_NONBLOCK);
    if (fd != -1) {
        while (read_bytes < num_bytes) {
            // read may deliver less than asked, so each round continues behind the bytes already
            // there. End of file or an error ends the loop.
            const ssize_t result = read(fd, buffer.data() + read_bytes, num_bytes - read_bytes);
            if (result <= 0) break;
            read_bytes += result;
        }
        close(fd);
    }
    if (read_bytes != num_bytes)
        write_line(std::cerr, "read error  read_bytes (read) = " + std::to_string(read_bytes) +
                                  " num_bytes (fstat) = " + std::to_string(num_bytes));
    return 0;
}

namespace {

bool _validate_buffer(const char* filename, void* aio_buffer, long long num_bytes)
{
    std::vector<char> regular_buffer;
    if (regular_read(filename, regular_buffer) != 0) return false;
    write_line(std::cout, std::string("regular read of ") + filename + " returned " +
                              std::to_string(regular_buffer.size()) + " bytes");
    const long long size = static_cast<long long>(regular_buffer.size());
    // The sizes are compared first, so memcmp stays within both buffers. The test for 0 keeps it
    // from getting the data pointer of an empty vector, which may be null.
    return size == num_bytes && (size == 0 || memcmp(aio_buffer, regular_buffer.data(), size) == 0);
}

}  // namespace

// read_op only selects the wording; both directions compare the buffer with the file's present
// content.
bool validate_aio_operation(bool read_op, const char* filename, void* aio_buffer,
                            long long num_bytes)
{
    const std::string msg_suffix =
        std::string("torvex_aio_") + (read_op ? "read()" : "write()") + "using read()";
    const bool valid = _validate_buffer(filename, aio_buffer, num_bytes);
    write_line(std::cout,
               (valid ? "Pass: correctness of  " : "Fail: correctness of ") + msg_suffix);
    return valid;
}

void report_elapsed_time(std::chrono::system_clock::time_point start,
                         std::chrono::system_clock::time_point aio_done)
{
    // Taken before the formatting, so that building the line does not count towards the call time.
    const auto now = std::chrono::system_clock::now();
    const std::chrono::duration<double> aio = aio_done - start;
    const std::chrono::duration<double> call = now - start;
    std::ostringstream line;
    // The stream's default precision is six significant digits, so 1.5 seconds prints as 1.5e+06.
    line << "Elapsed time(usec): "
         << "aio = " << aio.count() * 1e6 << " call = " << call.count() * 1e6;
    write_line(std::cout, line.str());
}
