#include "torvex_aio_thread.h"

#include <unistd.h>

#include "torvex_aio_common.h"
#include "torvex_py_checks.h"

io_op_desc_t::io_op_desc_t(bool read_op, const at::Tensor& buffer, const char* filename,
                           long long num_bytes, bool validate)
    : _read_op(read_op),
      _buffer(buffer),
      _filename(filename),
      _num_bytes(num_bytes),
      _cpu_buffer(is_host_tensor(buffer) ? buffer : buffer.to(at::kCPU).pin_memory()),
      _contiguous_buffer(_cpu_buffer.contiguous()),
      _hold(_contiguous_buffer),
      _data(static_cast<char*>(_contiguous_buffer.data_ptr())),
      _validate(validate),
      _error(0)
{
}

io_op_desc_t::~io_op_desc_t() { close_file(); }

char* io_op_desc_t::data_ptr() const { return _data; }

void io_op_desc_t::fini()
{
    if (_read_op && !is_host_tensor(_buffer))
        _buffer.copy_(_contiguous_buffer.to(_buffer.device()));
}

void io_op_desc_t::close_file()
{
    if (_fd == -1) return;
    close(_fd);
    _fd = -1;
}

void io_op_desc_t::record_error(int error_code)
{
    int none = 0;
    _error.compare_exchange_strong(none, error_code);
}

torvex_aio_thread_t::torvex_aio_thread_t(int tid, const torvex_aio_config_t& aio_config)
    : _tid(tid),
      _aio_config(aio_config),
      _aio_ctxt(std::make_unique<aio_context>(aio_config._block_size, aio_config._queue_depth)),
      _time_to_exit(false)
{
}

void torvex_aio_thread_t::run()
{
    while (true) {
        std::shared_ptr<io_op_desc_t> next_io_op;
        {
            std::unique_lock<std::mutex> lock(_work_sync._mutex);
            _work_sync._cond_var.wait(lock,
                                      [this] { return _time_to_exit || !_work_queue.empty(); });
            if (!_work_queue.empty()) {
                next_io_op = std::move(_work_queue.front());
                _work_queue.pop();
            }
        }

        if (next_io_op) {
            const long long base_offset = next_io_op->_num_bytes * _tid;
            auto xfer = std::make_unique<io_xfer_ctxt>(
                next_io_op->_fd, base_offset, next_io_op->_num_bytes, next_io_op->data_ptr());
            const int error = do_aio_operation(next_io_op->_read_op, _aio_ctxt, xfer, &_aio_config);
            if (error != 0) next_io_op->record_error(error);
            // Hand the reference over rather than keep a copy: the last
            // reference to a tensor must not drop on this thread, which may
            // need the interpreter lock that a waiting Python thread holds.
            {
                std::lock_guard<std::mutex> lock(_complete_sync._mutex);
                _complete_queue.push(std::move(next_io_op));
            }
            _complete_sync._cond_var.notify_one();
        }

        std::unique_lock<std::mutex> lock(_work_sync._mutex);
        if (_time_to_exit) {
            lock.unlock();
            // Releasing a kernel context waits for an RCU grace period; the
            // workers release theirs side by side instead of one by one in
            // the handle's destructor.
            _aio_ctxt.reset();
            return;
        }
    }
}

void _start_aio_thread(std::shared_ptr<torvex_aio_thread_t> ctxt) { ctxt->run(); }
