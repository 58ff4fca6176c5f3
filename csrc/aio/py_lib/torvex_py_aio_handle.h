// The object behind Python's aio_handle: a libaio context for whole-file
// transfers on the calling thread, and a pool of workers for parallel ones.
#pragma once

#include <torch/extension.h>

#include <sys/types.h>

#include <memory>
#include <thread>
#include <vector>

#include "torvex_aio_thread.h"
#include "torvex_aio_types.h"

struct torvex_aio_handle_t {
    std::unique_ptr<aio_context> _aio_ctxt;
    const bool _single_submit;
    const bool _overlap_events;
    const int _num_threads;
    torvex_aio_config_t _aio_config;
    std::vector<std::shared_ptr<torvex_aio_thread_t>> _thread_contexts;
    std::vector<std::thread> _threads;
    int _num_pending_ops;
    // The process whose threads the workers are; a child forked from it has
    // none of them, nor the kernel's I/O contexts.
    const pid_t _owner_pid;

    torvex_aio_handle_t(int block_size, int queue_depth, bool single_submit, bool overlap_events,
                        int num_threads);
    ~torvex_aio_handle_t();

    torvex_aio_handle_t(const torvex_aio_handle_t&) = delete;
    torvex_aio_handle_t& operator=(const torvex_aio_handle_t&) = delete;

    int get_block_size() const;
    int get_queue_depth() const;
    bool get_single_submit() const;
    bool get_overlap_events() const;
    int get_thread_count() const;

    int read(torch::Tensor& buffer, const char* filename, bool validate);
    int write(const torch::Tensor& buffer, const char* filename, bool validate);

    // Split across the workers; async returns 0 at once, else wait()'s result.
    int pread(const torch::Tensor& buffer, const char* filename, bool validate, bool async);
    int pwrite(const torch::Tensor& buffer, const char* filename, bool validate, bool async);

    int sync_pread(torch::Tensor& buffer, const char* filename);
    int sync_pwrite(const torch::Tensor& buffer, const char* filename);
    int async_pread(torch::Tensor& buffer, const char* filename);
    int async_pwrite(const torch::Tensor& buffer, const char* filename);

    // Collects every pending parallel operation in scheduling order; their
    // count, or -1 when any of them failed.
    int wait();

    void _schedule_aio_work(std::shared_ptr<io_op_desc_t> scheduled_op);
    std::shared_ptr<io_op_desc_t> _wait_for_aio_work();
    bool _is_valid_parallel_aio_op(bool read_op, long long num_bytes);
    void _stop_threads();

private:
    // Tells every worker to exit and joins the threads started so far.
    void stop_and_join();
    // Refuses a transfer or a wait in a process other than the one that
    // made the handle, where no worker would ever serve it.
    void check_owner_process() const;
    // Argument checks shared by pread and pwrite: the tensor's kind and
    // layout first, the O_DIRECT alignment of one slice once sizes are known.
    void check_parallel_buffer(const torch::Tensor& buffer);
    void check_parallel_direct_io(const torch::Tensor& buffer, const char* filename,
                                  long long num_bytes);
    int schedule(bool read_op, const torch::Tensor& buffer, const char* filename,
                 long long num_bytes, bool validate, bool async);
};
