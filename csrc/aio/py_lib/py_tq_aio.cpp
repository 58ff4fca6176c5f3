// The swapio module: one-shot file reads and writes, the parallel host copy
// and the aio_handle class.
#include <torch/extension.h>

#include <typeinfo>
#include <utility>

#include "module_entries.h"
#include "torvex_py_aio.h"
#include "torvex_py_aio_handle.h"
#include "torvex_py_copy.h"
#include "torvex_py_file_name.h"

namespace {

// How Python hands each native argument over: file names whole, so that
// they are checked first; everything else as the native function takes it.
template <typename T>
struct python_arg {
    using type = T;
};
template <>
struct python_arg<const char*> {
    using type = const py_file_name&;
};

template <typename T>
T&& to_native(T&& arg)
{
    return std::forward<T>(arg);
}
const char* to_native(const py_file_name& name) { return native_file_name(name); }

template <typename R, typename... A>
auto checking_file_names(R (*function)(A...))
{
    return [function](typename python_arg<A>::type... args) -> R {
        return function(to_native(args)...);
    };
}

// pybind11 hands a method of an object whose __init__ never ran a block of
// uninitialised storage; only objects that __init__ built are registered.
torvex_aio_handle_t& initialised(torvex_aio_handle_t& handle)
{
    namespace detail = pybind11::detail;
    if (!detail::get_object_handle(&handle, detail::get_type_info(typeid(torvex_aio_handle_t))))
        throw pybind11::type_error("aio_handle.__init__ was not called on this object");
    return handle;
}

// Methods run as the module's functions do, with Python dispatch off.
template <typename R, typename... A>
auto handle_method(R (torvex_aio_handle_t::*method)(A...))
{
    return [method](torvex_aio_handle_t& self, typename python_arg<A>::type... args) -> R {
        const torvex::no_python_dispatch guard;
        return (initialised(self).*method)(to_native(args)...);
    };
}

template <typename R>
auto handle_method(R (torvex_aio_handle_t::*getter)() const)
{
    return [getter](torvex_aio_handle_t& self) -> R { return (initialised(self).*getter)(); };
}

}  // namespace

PYBIND11_MODULE(swapio, module)
{
    torvex::module_entries m(module);
    m.def("aio_read", checking_file_names(&torvex_py_aio_read), "Torvex Asynchronous I/O Read");
    m.def("aio_write", checking_file_names(&torvex_py_aio_write), "Torvex Asynchronous I/O Write");
    m.def("torvex_memcpy", &torvex_py_memcpy, "Torvex Memory Copy");

    using handle = torvex_aio_handle_t;
    pybind11::class_<handle>(module, "aio_handle")
        .def(pybind11::init<int, int, bool, bool, int>())
        .def("get_block_size", handle_method(&handle::get_block_size))
        .def("get_queue_depth", handle_method(&handle::get_queue_depth))
        .def("get_single_submit", handle_method(&handle::get_single_submit))
        .def("get_overlap_events", handle_method(&handle::get_overlap_events))
        .def("get_thread_count", handle_method(&handle::get_thread_count))
        .def("read", handle_method(&handle::read))
        .def("write", handle_method(&handle::write))
        .def("pread", handle_method(&handle::pread))
        .def("pwrite", handle_method(&handle::pwrite))
        .def("sync_pread", handle_method(&handle::sync_pread))
        .def("sync_pwrite", handle_method(&handle::sync_pwrite))
        .def("async_pread", handle_method(&handle::async_pread))
        .def("async_pwrite", handle_method(&handle::async_pwrite))
        .def("wait", handle_method(&handle::wait));
}
