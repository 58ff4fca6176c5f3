// Parallel operations and the worker threads that carry them out: every
// operation is queued to every worker, and worker `_tid` moves slice `_tid`.
#pragma once

#include <torch/extension.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <queue>
#include <string>

#include "torvex_aio_types.h"
#include "torvex_py_storage_hold.h"

struct io_op_desc_t {
    const bool _read_op;
    at::Tensor _buffer;
    int _fd = -1;  // opened once the operation holds its memory
    const std::string _filename;
    const long long _num_bytes;  // one worker's slice
    at::Tensor _cpu_buffer;
    at::Tensor _contiguous_buffer;
    // The memory the workers transfer, fixed when the operation is built: the
    // caller may point the tensor at other memory (set_), or give its storage
    // other memory (share_memory_), before a worker reaches the operation,
    // and the worker must not read the tensor while Python changes it. The
    // hold keeps that memory allocated until the operation is dropped.
    storage_hold _hold;
    char* const _data;
    const bool _validate;
    std::atomic<int> _error;  // errno of the first failed slice, 0 while none

    // A device tensor is staged through a pinned host copy; host memory is
    // transferred in place.
    io_op_desc_t(bool read_op, const at::Tensor& buffer, const char* filename, long long num_bytes,
                 bool validate);
    // Closes the file if `wait` never collected the operation.
    ~io_op_desc_t();

    io_op_desc_t(const io_op_desc_t&) = delete;
    io_op_desc_t& operator=(const io_op_desc_t&) = delete;

    char* data_ptr() const;
    // Copies a staged read back to the device tensor.
    void fini();
    void close_file();
    void record_error(int error_code);
};

struct thread_sync_t {
    std::mutex _mutex;
    std::condition_variable _cond_var;
};

struct torvex_aio_thread_t {
    const int _tid;
    const torvex_aio_config_t& _aio_config;
    std::unique_ptr<aio_context> _aio_ctxt;
    std::queue<std::shared_ptr<io_op_desc_t>> _work_queue;
    std::queue<std::shared_ptr<io_op_desc_t>> _complete_queue;
    bool _time_to_exit;
    thread_sync_t _work_sync;
    thread_sync_t _complete_sync;

    torvex_aio_thread_t(int tid, const torvex_aio_config_t& aio_config);

    // Serves the work queue until told to exit.
    void run();
};

void _start_aio_thread(std::shared_ptr<torvex_aio_thread_t> ctxt);
