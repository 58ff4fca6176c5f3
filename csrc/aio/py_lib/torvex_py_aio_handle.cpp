#include "torvex_py_aio_handle.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "gpu_platform.h"
#include "torvex_aio_common.h"
#include "torvex_py_checks.h"
#include "torvex_py_whole_file.h"

namespace {

aio_context* checked_context(int block_size, int queue_depth, int num_threads)
{
    check_io_sizes(block_size, queue_depth);
    check_thread_count(num_threads);
    return new aio_context(block_size, queue_depth);
}

}  // namespace

torvex_aio_handle_t::torvex_aio_handle_t(int block_size, int queue_depth, bool single_submit,
                                         bool overlap_events, int num_threads)
    : _aio_ctxt(checked_context(block_size, queue_depth, num_threads)),
      _single_submit(single_submit),
      _overlap_events(overlap_events),
      _num_threads(num_threads),
      _aio_config(block_size, queue_depth, single_submit, overlap_events, false),
      _num_pending_ops(0),
      _owner_pid(getpid())
{
    for (int i = 0; i < num_threads; ++i)
        _thread_contexts.push_back(std::make_shared<torvex_aio_thread_t>(i, _aio_config));
    // A thread that cannot start (the system's thread or memory limits) fails
    // the construction; the workers already running are ended first, since
    // a running std::thread must not be destroyed unjoined.
    _threads.reserve(_thread_contexts.size());
    try {
        for (auto& ctxt : _thread_contexts) _threads.emplace_back(_start_aio_thread, ctxt);
    } catch (const std::system_error& e) {
        stop_and_join();
        throw std::runtime_error("aio_handle could not start worker thread " +
                                 std::to_string(_threads.size()) + " of " +
                                 std::to_string(num_threads) + ": " + e.what());
    } catch (...) {
        stop_and_join();
        throw;
    }
}

torvex_aio_handle_t::~torvex_aio_handle_t()
{
    stop_and_join();
    // Operations never collected are dropped with the workers' queues,
    // and with them what they hold of their storages.
}

void torvex_aio_handle_t::stop_and_join()
{
    // In a forked child the workers' locks may be held for good by threads
    // that exist only in the parent, and joining their copies returns at once.
    if (getpid() == _owner_pid) _stop_threads();
    for (auto& thread : _threads) thread.join();
}

void torvex_aio_handle_t::check_owner_process() const
{
    const pid_t pid = getpid();
    if (pid != _owner_pid)
        throw std::runtime_error("aio_handle was made in process " + std::to_string(_owner_pid) +
                                 ", whose worker threads and I/O contexts process " +
                                 std::to_string(pid) +
                                 " does not have: make a new aio_handle here");
}

int torvex_aio_handle_t::get_block_size() const { return _aio_ctxt ? _aio_ctxt->_block_size : -1; }

int torvex_aio_handle_t::get_queue_depth() const
{
    return _aio_ctxt ? _aio_ctxt->_queue_depth : -1;
}

bool torvex_aio_handle_t::get_single_submit() const { return _single_submit; }

bool torvex_aio_handle_t::get_overlap_events() const { return _overlap_events; }

int torvex_aio_handle_t::get_thread_count() const { return _num_threads; }

int torvex_aio_handle_t::read(torch::Tensor& buffer, const char* filename, bool validate)
{
    check_owner_process();
    return whole_file_read(buffer, filename, _aio_ctxt, _aio_config, validate);
}

int torvex_aio_handle_t::write(const torch::Tensor& buffer, const char* filename, bool validate)
{
    check_owner_process();
    return whole_file_write(buffer, filename, _aio_ctxt, _aio_config, validate);
}

void torvex_aio_handle_t::check_parallel_buffer(const torch::Tensor& buffer)
{
    if (is_host_tensor(buffer))
        check_contiguous_buffer(buffer);
    else if (!torvex::is_gpu_tensor(buffer))
        throw pybind11::value_error("buffer must be a host or GPU tensor");
    check_elements_in_storage(buffer);
}

void torvex_aio_handle_t::check_parallel_direct_io(const torch::Tensor& buffer,
                                                   const char* filename, long long num_bytes)
{
    // A GPU tensor is staged through pinned host memory, which is page
    // aligned; only host memory transferred in place has its address checked.
    const void* address = is_host_tensor(buffer) ? buffer.data_ptr() : nullptr;
    check_direct_io(filename, address, _aio_config._block_size, num_bytes / _num_threads);
}

int torvex_aio_handle_t::pread(const torch::Tensor& buffer, const char* filename, bool validate,
                               bool async)
{
    check_owner_process();
    check_file_name(filename);
    check_parallel_buffer(buffer);
    check_regular_file(filename);
    long long num_file_bytes;
    if (get_file_size(filename, num_file_bytes) == -1) {
        report_file_error(filename, " fstat for read", errno);
        return -1;
    }
    const long long buffer_bytes = buffer.nbytes();
    if (buffer_bytes != num_file_bytes)
        write_line(std::cout, std::string(filename) + ": buffer nbytes != file bytes " +
                                  std::to_string(buffer_bytes) +
                                  " != " + std::to_string(num_file_bytes));
    if (!file_fits_buffer(filename, num_file_bytes, buffer_bytes)) return -1;
    if (!_is_valid_parallel_aio_op(true, num_file_bytes)) return -1;
    check_parallel_direct_io(buffer, filename, num_file_bytes);
    return schedule(true, buffer, filename, num_file_bytes, validate, async);
}

int torvex_aio_handle_t::pwrite(const torch::Tensor& buffer, const char* filename, bool validate,
                                bool async)
{
    check_owner_process();
    check_file_name(filename);
    check_parallel_buffer(buffer);
    check_regular_file(filename);
    const long long num_write_bytes = buffer.nbytes();
    if (!_is_valid_parallel_aio_op(false, num_write_bytes)) return -1;
    check_parallel_direct_io(buffer, filename, num_write_bytes);
    return schedule(false, buffer, filename, num_write_bytes, validate, async);
}

namespace {

// The memory a tensor's elements occupy, as its checks saw it.
struct buffer_memory {
    const c10::StorageImpl* storage;
    const void* data;
    size_t bytes;

    explicit buffer_memory(const torch::Tensor& t)
        : storage(t.storage().unsafeGetStorageImpl()), data(t.data_ptr()), bytes(t.nbytes())
    {
    }
    bool operator==(const buffer_memory& o) const
    {
        return storage == o.storage && data == o.data && bytes == o.bytes;
    }
};

}  // namespace

int torvex_aio_handle_t::schedule(bool read_op, const torch::Tensor& buffer, const char* filename,
                                  long long num_bytes, bool validate, bool async)
{
    const buffer_memory checked(buffer);
    auto op = std::make_shared<io_op_desc_t>(read_op, buffer, filename, num_bytes / _num_threads,
                                             validate);
    // Building the operation asks Python whether the memory is shared, and
    // Python code (a finalizer, another thread) may run meanwhile. The
    // workers must transfer the memory that was checked and is now held; the
    // file is opened only then, so that a refused call leaves no file behind.
    if (!(buffer_memory(buffer) == checked))
        throw pybind11::value_error(
            "buffer was pointed at other memory while its transfer was being scheduled");
    op->_fd = open_regular_file(filename, read_op);
    if (op->_fd == -1) return -1;
    _schedule_aio_work(std::move(op));
    return async ? 0 : wait();
}

int torvex_aio_handle_t::sync_pread(torch::Tensor& buffer, const char* filename)
{
    return pread(buffer, filename, false, false);
}

int torvex_aio_handle_t::sync_pwrite(const torch::Tensor& buffer, const char* filename)
{
    return pwrite(buffer, filename, false, false);
}

int torvex_aio_handle_t::async_pread(torch::Tensor& buffer, const char* filename)
{
    return pread(buffer, filename, false, true);
}

int torvex_aio_handle_t::async_pwrite(const torch::Tensor& buffer, const char* filename)
{
    return pwrite(buffer, filename, false, true);
}

int torvex_aio_handle_t::wait()
{
    check_owner_process();
    int num_completed_ops = 0;
    bool any_failed = false;
    while (_num_pending_ops > 0) {
        auto completed_op = _wait_for_aio_work();
        // Taken from every queue, so uncounted at once: should the device copy
        // or the read-back below raise, a later wait must not wait for it.
        --_num_pending_ops;
        ++num_completed_ops;
        completed_op->fini();
        completed_op->close_file();
        const int error = completed_op->_error.load();
        const char* filename = completed_op->_filename.c_str();
        if (error != 0) {
            report_file_error(filename, completed_op->_read_op ? "aio read" : "aio write", error);
            any_failed = true;
        } else if (completed_op->_validate) {
            validate_aio_operation(completed_op->_read_op, filename, completed_op->data_ptr(),
                                   _num_threads * completed_op->_num_bytes);
        }
    }
    return any_failed ? -1 : num_completed_ops;
}

void torvex_aio_handle_t::_schedule_aio_work(std::shared_ptr<io_op_desc_t> scheduled_op)
{
    for (auto& ctxt : _thread_contexts) {
        {
            std::lock_guard<std::mutex> lock(ctxt->_work_sync._mutex);
            ctxt->_work_queue.push(scheduled_op);
        }
        ctxt->_work_sync._cond_var.notify_one();
    }
    ++_num_pending_ops;
}

std::shared_ptr<io_op_desc_t> torvex_aio_handle_t::_wait_for_aio_work()
{
    // Every worker serves the same operations in the same order, so the
    // fronts taken in one pass are all the oldest unfinished operation.
    std::shared_ptr<io_op_desc_t> completed_op;
    for (auto& ctxt : _thread_contexts) {
        std::unique_lock<std::mutex> lock(ctxt->_complete_sync._mutex);
        ctxt->_complete_sync._cond_var.wait(lock,
                                            [&ctxt] { return !ctxt->_complete_queue.empty(); });
        completed_op = std::move(ctxt->_complete_queue.front());
        ctxt->_complete_queue.pop();
    }
    return completed_op;
}

bool torvex_aio_handle_t::_is_valid_parallel_aio_op(bool read_op, long long num_bytes)
{
    if (num_bytes % _num_threads == 0) return true;
    write_line(std::cout, std::string("torvex_aio failure: parallel ") +
                              (read_op ? "Read" : "Write") +
                              " num_bytes = " + std::to_string(num_bytes) +
                              " not divisible by thread count = " + std::to_string(_num_threads));
    return false;
}

void torvex_aio_handle_t::_stop_threads()
{
    for (auto& ctxt : _thread_contexts) {
        {
            std::lock_guard<std::mutex> lock(ctxt->_work_sync._mutex);
            ctxt->_time_to_exit = true;
        }
        ctxt->_work_sync._cond_var.notify_one();
    }
}
