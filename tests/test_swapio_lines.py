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
