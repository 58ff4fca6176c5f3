"""Shared helpers of the swapio suites: a directory where O_DIRECT works,
page-aligned tensors with guard bytes around them, and offset-stamped data.

Holds no tests itself; the suites import its fixtures and helpers.
"""
import mmap
import os
import shutil
import tempfile

import numpy as np
import pytest
import torch

ALIGN = 4096  # meets the O_DIRECT alignment of every device and the page size
GUARD = 0x5A


def _supports_direct_io(directory):
    """True if a page of data can be written with O_DIRECT below directory."""
    try:
        probe_dir = tempfile.mkdtemp(prefix="swapio-probe-", dir=directory)
    except OSError:
        return False
    try:
        fd = os.open(os.path.join(probe_dir, "probe"), os.O_WRONLY | os.O_CREAT | os.O_DIRECT, 0o600)
        try:
            page = mmap.mmap(-1, ALIGN)  # anonymous mappings are page aligned
            return os.write(fd, page) == ALIGN
        finally:
            os.close(fd)
    except OSError:
        return False
    finally:
        shutil.rmtree(probe_dir, ignore_errors=True)


def direct_io_candidates():
    here = os.path.dirname(os.path.abspath(__file__))
    module_dir = os.environ.get("TORVEX_MODULE_DIR")
    candidates = [os.environ.get("TMPDIR"), "/var/tmp", "/tmp",
                  os.path.dirname(module_dir) if module_dir else None,
                  os.path.join(os.path.dirname(here), "build"), os.getcwd()]
    return [c for c in candidates if c and os.path.isdir(c)]


def find_direct_io_dir():
    """The first candidate directory whose file system accepts O_DIRECT, or None."""
    for candidate in direct_io_candidates():
        if _supports_direct_io(candidate):
            return candidate
    return None


@pytest.fixture(scope="session")
def direct_io_root():
    root = find_direct_io_dir()
    if root is None:
        pytest.skip("no directory on a file system with O_DIRECT support among "
                    + ", ".join(direct_io_candidates()) + " (tmpfs has none); set TMPDIR to one")
    path = tempfile.mkdtemp(prefix="swapio-tests-", dir=root)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def io_dir(direct_io_root, request):
    path = tempfile.mkdtemp(prefix=request.node.name[:40].replace("/", "_") + "-", dir=direct_io_root)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def swapio():
    return pytest.importorskip("swapio")


class Guarded:
    """A page-aligned tensor of nbytes bytes with a page of guard bytes on
    either side, to show any write outside the tensor."""

    def __init__(self, nbytes, dtype=torch.uint8, shift=0):
        self.nbytes = nbytes
        self.backing = torch.full((nbytes + 3 * ALIGN,), GUARD, dtype=torch.uint8)
        start = (-self.backing.data_ptr()) % ALIGN + ALIGN + shift
        self.start = start
        self.tensor = self.backing[start:start + nbytes].view(dtype)

    def bytes(self):
        return self.backing[self.start:self.start + self.nbytes].numpy().copy()

    def guards_intact(self):
        outside = torch.cat([self.backing[:self.start], self.backing[self.start + self.nbytes:]])
        return bool((outside == GUARD).all())


def aligned(nbytes, dtype=torch.uint8):
    return Guarded(nbytes, dtype).tensor


def stamp_bytes(nbytes, salt=0):
    """Bytes in which each 8-byte word holds its own offset (plus a salt in
    the high bits), so a misplaced or missing block is visible at once."""
    words = (np.arange((nbytes + 7) // 8, dtype=np.int64) * 8) | (np.int64(salt) << 48)
    return words.view(np.uint8)[:nbytes].copy()


def stamped(nbytes, dtype=torch.uint8, salt=1):
    guarded = Guarded(nbytes, dtype)
    guarded.tensor.view(torch.uint8).numpy()[:] = stamp_bytes(nbytes, salt)
    return guarded.tensor


def tensor_bytes(t):
    return t.contiguous().view(torch.uint8).numpy().copy()


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data.tobytes())


def file_bytes(path):
    return np.fromfile(path, dtype=np.uint8)


# Every way of moving a whole tensor: the one-shot functions, the handle's
# single-threaded read/write, and its parallel operations called through
# pread/pwrite, the sync_* and the async_* + wait entries.
PATHS = ["aio", "handle", "pwrite", "sync", "async"]
PARALLEL_PATHS = ["pwrite", "sync", "async"]
# (single_submit, overlap_events)
ENGINES = [(False, False), (True, False), (False, True), (True, True)]


class Runner:
    """One path with one engine configuration. write() and read() return the
    list of results of the calls they make; `ok` is that list on success."""

    def __init__(self, swapio, path, block_size=4096, queue_depth=4, single_submit=False,
                 overlap_events=False, threads=1):
        self.swapio = swapio
        self.path = path
        self.config = (block_size, queue_depth, single_submit, overlap_events)
        self.handle = None if path == "aio" else swapio.aio_handle(*self.config, threads)
        self.ok = {"aio": [0], "handle": [0], "pwrite": [1], "sync": [1], "async": [0, 1]}[path]

    def _run(self, read_op, t, filename, validate):
        h = self.handle
        if self.path == "aio":
            op = self.swapio.aio_read if read_op else self.swapio.aio_write
            return [op(t, filename, *self.config, validate)]
        if self.path == "handle":
            return [(h.read if read_op else h.write)(t, filename, validate)]
        if self.path == "pwrite":
            return [(h.pread if read_op else h.pwrite)(t, filename, validate, False)]
        if validate:
            raise ValueError("the sync_* and async_* entries do not validate")
        if self.path == "sync":
            return [(h.sync_pread if read_op else h.sync_pwrite)(t, filename)]
        return [(h.async_pread if read_op else h.async_pwrite)(t, filename), h.wait()]

    _cache = {}

    @classmethod
    def shared(cls, swapio, path, *config, **kwargs):
        """A runner kept for reuse: releasing a kernel AIO context costs tens
        of milliseconds, so suites share handles that have nothing pending."""
        key = (path, config, tuple(sorted(kwargs.items())))
        if key not in cls._cache:
            cls._cache[key] = cls(swapio, path, *config, **kwargs)
        return cls._cache[key]

    def write(self, t, filename, validate=False):
        return self._run(False, t, filename, validate)

    def read(self, t, filename, validate=False):
        return self._run(True, t, filename, validate)


def preloading(library, **variables):
    """The environment of a child interpreter that preloads `library` after
    whatever is preloaded already (the sanitizer runtime, in a sanitized run)."""
    preload = ":".join(filter(None, [os.environ.get("LD_PRELOAD"), library]))
    return dict(os.environ, LD_PRELOAD=preload, **variables)
