// Configuration of an I/O call and the libaio context that carries it out.
#pragma once

#include <libaio.h>

#include <vector>

struct torvex_aio_config_t {
    const int _block_size;      // bytes per request
    const int _queue_depth;     // requests per batch, or at most in flight
    const bool _single_submit;  // one io_submit per request instead of per batch
    const bool _overlap_events;
    const bool _lock_memory;  // kept for callers; no code path reads it

    torvex_aio_config_t(int block_size, int queue_depth, bool single_submit, bool overlap_events,
                        bool lock_memory);
};

// One kernel AIO context with `_queue_depth` request slots and event slots,
// allocated once and reused by every transfer run on it; a context that the
// kernel refused has no slots, and the engines refuse to run on it.
struct aio_context {
    io_context_t _io_ctxt;
    std::vector<io_event> _io_events;
    std::vector<iocb*> _iocbs;
    int _block_size;
    int _queue_depth;
    int _init_result;  // io_queue_init's result: 0, or a negative errno

    aio_context(int block_size, int queue_depth);
    ~aio_context();

    aio_context(const aio_context&) = delete;
    aio_context& operator=(const aio_context&) = delete;
};
