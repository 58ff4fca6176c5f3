"""Leaves an error pending in the HIP runtime, so that tests reach the paths
that read the pending error after a launch: a failed runtime call keeps its
error until hipGetLastError reads it."""
import ctypes
import os


class HipRuntime:
    """The HIP runtime that a module in the build tree is linked against."""

    def __init__(self, module):
        path = os.path.join(os.path.dirname(module.__file__), "libhostgpu.so")
        self._lib = ctypes.CDLL(path)
        self._lib.hipGetErrorString.restype = ctypes.c_char_p

    def leave_pending_error(self):
        """Asks for a device that does not exist; returns the runtime's text for the error."""
        count = ctypes.c_int()
        assert self._lib.hipGetDeviceCount(ctypes.byref(count)) == 0
        error = self._lib.hipSetDevice(count.value)
        assert error != 0
        return self._lib.hipGetErrorString(error).decode()

    def pending_error(self):
        return self._lib.hipPeekAtLastError()
