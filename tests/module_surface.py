"""What a module shows Python: its names in registration order, and each
function's pybind11 signature line followed by its docstring."""


def registered_names(namespace):
    """The names a module or class registered, in registration order (pybind11
    keeps them in the order of the definition's calls)."""
    return [name for name in vars(namespace) if not name.startswith("_") or name == "__init__"]


def signature_line(name, types, result, first=None):
    """pybind11's first docstring line: `name(arg0: T0, ...) -> R`; `first` is
    a method's `self: Class` argument."""
    args = ([first] if first else []) + [f"arg{i}: {t}" for i, t in enumerate(types)]
    return f"{name}({', '.join(args)}) -> {result}"


def docstring(name, types, result, doc=None, first=None):
    """The whole __doc__ pybind11 gives a function registered with `doc`."""
    text = signature_line(name, types, result, first) + "\n"
    return text + (f"\n{doc}\n" if doc is not None else "")


def assert_functions(namespace, functions, first=None):
    """`functions`: (name, argument types, result, docstring or None) in
    registration order; the namespace holds exactly these, each with its
    exact __doc__."""
    assert registered_names(namespace) == [f[0] for f in functions]
    for name, types, result, doc in functions:
        assert getattr(namespace, name).__doc__ == docstring(name, types, result, doc, first), name
