// The swapio module: one-shot file reads and writes, the parallel host copy
// and the aio_handle class.
#include <torch/extension.h>

#include "torvex_py_aio.h"
#include "torvex_py_aio_handle.h"
#include "torvex_py_copy.h"

PYBIND11_MODULE(swapio, m)
{
    m.def("aio_read", &torvex_py_aio_read, "Torvex Asynchronous I/O Read");
    m.def("aio_write", &torvex_py_aio_write, "Torvex Asynchronous I/O Write");
    m.def("torvex_memcpy", &torvex_py_memcpy, "Torvex Memory Copy");

    pybind11::class_<torvex_aio_handle_t>(m, "aio_handle")
        .def(pybind11::init<int, int, bool, bool, int>())
        .def("get_block_size", &torvex_aio_handle_t::get_block_size)
        .def("get_queue_depth", &torvex_aio_handle_t::get_queue_depth)
        .def("get_single_submit", &torvex_aio_handle_t::get_single_submit)
        .def("get_overlap_events", &torvex_aio_handle_t::get_overlap_events)
        .def("get_thread_count", &torvex_aio_handle_t::get_thread_count)
        .def("read", &torvex_aio_handle_t::read)
        .def("write", &torvex_aio_handle_t::write)
        .def("pread", &torvex_aio_handle_t::pread)
        .def("pwrite", &torvex_aio_handle_t::pwrite)
        .def("sync_pread", &torvex_aio_handle_t::sync_pread)
        .def("sync_pwrite", &torvex_aio_handle_t::sync_pwrite)
        .def("async_pread", &torvex_aio_handle_t::async_pread)
        .def("async_pwrite", &torvex_aio_handle_t::async_pwrite)
        .def("wait", &torvex_aio_handle_t::wait);
}
