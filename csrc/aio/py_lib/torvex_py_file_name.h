// File names as Python passes them. pybind11's own conversion to const char*
// stops at an embedded NUL, so that 'x\0.bak' would name the file 'x': the
// name is taken whole and checked before the native functions see it.
#pragma once

#include <torch/extension.h>

#include <string>

struct py_file_name {
    std::string path;
    bool none = false;
};

namespace pybind11 {
namespace detail {

// Accepts what the const char* conversion accepts (str, bytes, None) and
// keeps the text's length; signatures show it as str.
template <>
struct type_caster<py_file_name> {
    PYBIND11_TYPE_CASTER(py_file_name, const_name("str"));

    bool load(handle src, bool convert)
    {
        if (src.is_none()) {
            value.none = true;
            return true;
        }
        make_caster<std::string> text;
        if (!text.load(src, convert)) return false;
        value.path = cast_op<std::string&&>(std::move(text));
        value.none = false;
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11

// The name as the native functions take it, null for None. A name with an
// embedded NUL has no C string: ValueError "embedded null byte", as Python's
// own open() says.
inline const char* native_file_name(const py_file_name& name)
{
    if (name.none) return nullptr;
    if (name.path.find('\0') != std::string::npos)
        throw pybind11::value_error("embedded null byte");
    return name.path.c_str();
}
