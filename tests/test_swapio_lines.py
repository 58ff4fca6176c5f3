"""The lines that swapio prints: validation read-back, Pass and Fail, the
elapsed-time line of whole-file transfers, and the file error reports."""
import os
import re

import pytest

from test_swapio_support import PATHS, Guarded, Runner, stamp_bytes, stamped, write_file

pytest_plugins = ["test_swapio_support"]

WHOLE_FILE = {"aio", "handle"}
VALIDATING = ["aio", "handle", "pwrite"]
NUMBER = r"(\d+(?:\.\d+)?(?:e[+-]\d+)?)"
ELAPSED = re.compile(rf"Elapsed time\(usec\): aio = {NUMBER} call = {NUMBER}\n")


def runner(swapio, path, threads=2):
    return Runner.shared(swapio, path, 8192, 4, threads=threads)


def split_elapsed(out):
    """The output without its one elapsed-time line, checking that line."""
    lines = ELAPSED.findall(out)
    assert len(lines) == 1, out
    aio, call = lines[0]
    for value in (aio, call):  # the stream's default: six significant digits
        assert len(value.split("e")[0].replace(".", "").lstrip("0")) <= 6
    assert 0 <= float(aio) <= float(call)
    assert out.endswith(ELAPSED.search(out).group(0))
    return ELAPSED.sub("", out)


@pytest.mark.parametrize("read_op", [False, True])
@pytest.mark.parametrize("path", VALIDATING)
def test_validation_pass(swapio, io_dir, capfd, path, read_op):
    filename = f"{io_dir}/v.bin"
    r = runner(swapio, path)
    if read_op:
        write_file(filename, stamp_bytes(16384))
        assert r.read(Guarded(16384).tensor, filename, validate=True) == r.ok
    else:
        assert r.write(stamped(16384), filename, validate=True) == r.ok
    out = capfd.readouterr().out
    if path in WHOLE_FILE:
        out = split_elapsed(out)
    op = "read" if read_op else "write"
    assert out == (f"regular read of {filename} returned 16384 bytes\n"
                   f"Pass: correctness of  torvex_aio_{op}()using read()\n")


@pytest.mark.parametrize("path", VALIDATING)
def test_validation_fail_when_the_file_is_longer(swapio, io_dir, capfd, path):
    filename = f"{io_dir}/long.bin"
    write_file(filename, stamp_bytes(32768))
    r = runner(swapio, path)
    assert r.write(stamped(16384), filename, validate=True) == r.ok  # validation only prints
    out = capfd.readouterr().out
    if path in WHOLE_FILE:
        out = split_elapsed(out)
    assert out == (f"regular read of {filename} returned 32768 bytes\n"
                   "Fail: correctness of torvex_aio_write()using read()\n")


@pytest.mark.parametrize("read_op", [False, True])
@pytest.mark.parametrize("path", sorted(WHOLE_FILE))
def test_one_elapsed_line_without_validation(swapio, io_dir, capfd, path, read_op):
    filename = f"{io_dir}/e.bin"
    write_file(filename, stamp_bytes(8192))
    r = runner(swapio, path)
    assert (r.read(Guarded(8192).tensor, filename) if read_op else r.write(stamped(8192), filename)) == r.ok
    captured = capfd.readouterr()
    assert split_elapsed(captured.out) == "" and captured.err == ""


def failed(path):
    return [-1, 0] if path == "async" else [-1]


@pytest.mark.parametrize("path", PATHS)
def test_missing_file_on_read(swapio, io_dir, capfd, path):
    filename = f"{io_dir}/absent.bin"
    assert runner(swapio, path).read(Guarded(4096).tensor, filename) == failed(path)
    captured = capfd.readouterr()
    assert captured.err == f"torvex_aio:   fstat for read failed on {filename} error = 2\n"
    assert captured.out == ""


@pytest.mark.parametrize("path", PATHS)
def test_unopenable_file_on_read(swapio, capfd, path):
    # A regular file of procfs passes stat (0 bytes) but cannot be opened
    # for O_DIRECT.
    filename = "/proc/self/status"
    if not os.path.isfile(filename):
        pytest.skip(f"no {filename} here")
    try:
        os.close(os.open(filename, os.O_RDONLY | os.O_DIRECT))
        pytest.skip(f"{filename} opens for O_DIRECT here")
    except OSError:
        pass
    assert runner(swapio, path, threads=1).read(Guarded(4096).tensor, filename) == failed(path)
    captured = capfd.readouterr()
    assert captured.err == f"torvex_aio:   open for read  failed on {filename} error = 22\n"
    assert "Elapsed" not in captured.out


@pytest.mark.parametrize("path", PATHS)
def test_unwritable_path_on_write(swapio, io_dir, capfd, path):
    filename = f"{io_dir}/no/such/dir.bin"
    assert runner(swapio, path).write(stamped(8192), filename) == failed(path)
    captured = capfd.readouterr()
    assert captured.err == f"torvex_aio:   open for write  failed on {filename} error = 2\n"
    assert captured.out == ""


def test_validation_of_a_file_gone_before_wait_fails_without_reading(swapio, io_dir, capfd):
    # The workers write through their open descriptor; the read-back at wait
    # finds no file to stat.
    filename = f"{io_dir}/gone.bin"
    h = runner(swapio, "pwrite").handle
    assert h.pwrite(stamped(16384), filename, True, True) == 0
    os.unlink(filename)
    assert h.wait() == 1  # validation only prints
    captured = capfd.readouterr()
    assert captured.err == f"torvex_aio:   fstat for read failed on {filename} error = 2\n"
    assert captured.out == "Fail: correctness of torvex_aio_write()using read()\n"


# Each line leaves in one write() whatever the buffering of the C stream:
# the child's standard output and error are sequenced-packet sockets, on
# which every write() arrives as one message.
ONE_WRITE_CHILD = r"""
import ctypes, os, sys
sys.path[:0] = [sys.argv[1]]
import swapio
from test_swapio_support import Guarded, stamp_bytes, stamped, write_file
libc = ctypes.CDLL(None)
libc.setvbuf.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_size_t]
mode = int(sys.argv[3])  # _IOFBF, _IOLBF or _IONBF
buffers = {}
for stream in ("stdout", "stderr"):
    buffers[stream] = None if mode == 2 else ctypes.create_string_buffer(8192)
    assert libc.setvbuf(ctypes.c_void_p.in_dll(libc, stream), buffers[stream], mode, 8192) == 0
work = sys.argv[2]
write_file(f"{work}/in.bin", stamp_bytes(4096))
handle = swapio.aio_handle(4096, 4, False, False, 3)
calls = [("elapsed", lambda: swapio.aio_write(stamped(4096), f"{work}/out.bin", 4096, 4, False, False, False)),
         ("validated", lambda: swapio.aio_write(stamped(4096), f"{work}/out.bin", 4096, 4, False, False, True)),
         ("handle", lambda: handle.read(Guarded(4096).tensor, f"{work}/in.bin", False)),
         ("divisible", lambda: handle.sync_pwrite(stamped(4096), f"{work}/p.bin")),
         ("missing", lambda: swapio.aio_read(Guarded(4096).tensor, f"{work}/absent.bin", 4096, 4, False, False, False))]
for name, call in calls:
    os.write(1, f"<<{name}>>".encode())
    call()
"""

ELAPSED_LINE = r"Elapsed time\(usec\): aio = \S+ call = \S+\n"


def messages(sock):
    got = []
    while True:
        message = sock.recv(65536)
        if not message:
            return got
        got.append(message.decode())


@pytest.mark.parametrize("mode", [0, 1, 2], ids=["full", "line", "unbuffered"])
def test_every_line_leaves_in_one_write(swapio, io_dir, mode):
    import socket
    import subprocess
    import sys
    here = os.path.dirname(os.path.abspath(__file__))
    out_parent, out_child = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    err_parent, err_child = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    with out_parent, err_parent:
        with out_child, err_child:
            done = subprocess.run([sys.executable, "-c", ONE_WRITE_CHILD,
                                   os.path.dirname(swapio.__file__), io_dir, str(mode)],
                                  env=dict(os.environ, PYTHONPATH=here), stdout=out_child,
                                  stderr=err_child, timeout=60)
        assert done.returncode == 0
        out, err = messages(out_parent), messages(err_parent)
    patterns = ["<<elapsed>>", ELAPSED_LINE,
                "<<validated>>", re.escape(f"regular read of {io_dir}/out.bin returned 4096 bytes\n"),
                "Pass: correctness of  torvex_aio_write\\(\\)using read\\(\\)\n", ELAPSED_LINE,
                "<<handle>>", ELAPSED_LINE,
                "<<divisible>>",
                "torvex_aio failure: parallel Write num_bytes = 4096 not divisible by thread count = 3\n",
                "<<missing>>"]
    assert len(out) == len(patterns), out
    for message, pattern in zip(out, patterns):
        assert re.fullmatch(pattern, message), (message, pattern)
    assert err == [f"torvex_aio:   fstat for read failed on {io_dir}/absent.bin error = 2\n"]
