#include "torvex_aio_types.h"

#include <cstdlib>
#include <new>

torvex_aio_config_t::torvex_aio_config_t(int block_size, int queue_depth, bool single_submit,
                                         bool overlap_events, bool lock_memory)
    : _block_size(block_size),
      _queue_depth(queue_depth),
      _single_submit(single_submit),
      _overlap_events(overlap_events),
      _lock_memory(lock_memory)
{
}

aio_context::aio_context(int block_size, int queue_depth)
    : _io_ctxt(nullptr), _block_size(block_size), _queue_depth(queue_depth)
{
    // io_setup insists on a zeroed context handle, hence the initialiser above.
    // The kernel context comes first: it bounds the queue depth by the
    // system's event limit, and a depth it refuses must not cost a slot
    // each (a depth near 2^31 would exhaust memory before the refusal).
    _init_result = io_queue_init(queue_depth, &_io_ctxt);
    if (_init_result != 0) return;
    try {
        _iocbs.reserve(queue_depth);
        for (int i = 0; i < queue_depth; ++i) {
            iocb* slot = static_cast<iocb*>(calloc(1, sizeof(iocb)));
            if (!slot) throw std::bad_alloc();
            _iocbs.push_back(slot);
        }
        _io_events.resize(queue_depth);
    } catch (...) {
        for (iocb* slot : _iocbs) free(slot);
        io_queue_release(_io_ctxt);
        throw;
    }
}

aio_context::~aio_context()
{
    for (iocb* slot : _iocbs) free(slot);
    _iocbs.clear();
    _io_events.clear();
    if (_init_result == 0) io_queue_release(_io_ctxt);
}
