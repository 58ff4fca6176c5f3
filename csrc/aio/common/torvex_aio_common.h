// The two libaio engines and the file routines around them: opening, error
// reports, validation read-back and the elapsed-time line.
#pragma once

#include <chrono>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "torvex_aio_types.h"
#include "torvex_aio_utils.h"

extern const char* c_library_name;

// Writes `line` and a newline in one write, whatever the stream's buffering,
// so that lines of different threads never interleave and a reader of the
// stream sees each line whole.
void write_line(std::ostream& stream, const std::string& line);

// Run one whole transfer; return once every accepted request has completed.
// The result is 0, or the errno of the first failure (EIO for a short
// transfer or a partial submission), which has been reported on stderr.
int do_aio_operation_sequential(bool read_op, std::unique_ptr<aio_context>& aio_ctxt,
                                std::unique_ptr<io_xfer_ctxt>& xfer_ctxt,
                                const torvex_aio_config_t* config);
int do_aio_operation_overlap(bool read_op, std::unique_ptr<aio_context>& aio_ctxt,
                             std::unique_ptr<io_xfer_ctxt>& xfer_ctxt,
                             const torvex_aio_config_t* config);
// The engine that `_overlap_events` of the configuration selects.
int do_aio_operation(bool read_op, std::unique_ptr<aio_context>& aio_ctxt,
                     std::unique_ptr<io_xfer_ctxt>& xfer_ctxt, const torvex_aio_config_t* config);

// The descriptor, or -1 after reporting the error.
int open_file(const char* filename, bool read_op);

void report_file_error(const char* filename, const std::string& file_op, int error_code);

// Reads the whole file without O_DIRECT into `buffer`, sized by stat; 0, or
// -1 when stat fails (then nothing is read).
int regular_read(const char* filename, std::vector<char>& buffer);

// Reads the file back without O_DIRECT and compares it with the buffer;
// prints the read-back line and a Pass or Fail line.
bool validate_aio_operation(bool read_op, const char* filename, void* aio_buffer,
                            long long num_bytes);

// "Elapsed time(usec): aio = ... call = ..." for a whole-file transfer that
// started at `start` and whose engine returned at `aio_done`.
void report_elapsed_time(std::chrono::system_clock::time_point start,
                         std::chrono::system_clock::time_point aio_done);
