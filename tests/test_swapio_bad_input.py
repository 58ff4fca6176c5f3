"""Bad arguments are refused with a Python exception before any I/O, and a
read never writes past the tensor."""
import os

import pytest
import torch

from test_swapio_support import PATHS, Guarded, Runner, stamp_bytes, stamped, write_file

pytest_plugins = ["test_swapio_support"]

WHOLE_FILE = ["aio", "handle"]


def runner(swapio, path, block_size=4096, threads=1):
    return Runner.shared(swapio, path, block_size, 4, threads=threads)


def both_ways(swapio, path, t, filename, block_size=4096, threads=1):
    """Calls that must raise: a write, and a read of an existing file."""
    r = runner(swapio, path, block_size, threads)
    write_file(filename + ".in", stamp_bytes(t.numel() * t.element_size()))
    return [lambda: r.write(t, filename), lambda: r.read(t, filename + ".in")]


@pytest.mark.parametrize("path", PATHS)
def test_none_file_name(swapio, path):
    r = runner(swapio, path)
    for call in (r.write, r.read):
        with pytest.raises(TypeError, match="filename must be a str, not None"):
            call(stamped(4096), None)


@pytest.mark.parametrize("path", PATHS)
def test_non_contiguous_tensor(swapio, io_dir, path):
    t = stamped(8192, torch.int32).view(32, 64).t()
    for call in both_ways(swapio, path, t, f"{io_dir}/f"):
        with pytest.raises(ValueError, match="buffer must be contiguous"):
            call()
    assert not os.path.exists(f"{io_dir}/f")


@pytest.mark.parametrize("path", PATHS)
def test_tensor_outside_host_memory(swapio, io_dir, path):
    t = torch.empty(4096, dtype=torch.uint8, device="meta")
    message = "host \\(CPU\\) tensor" if path in WHOLE_FILE else "host or GPU tensor"
    for call in both_ways(swapio, path, t, f"{io_dir}/f"):
        with pytest.raises(ValueError, match=message):
            call()
    assert not os.path.exists(f"{io_dir}/f")


@pytest.mark.parametrize("path", PATHS)
def test_misaligned_buffer_address(swapio, io_dir, path):
    t = Guarded(8192, shift=64).tensor
    for call in both_ways(swapio, path, t, f"{io_dir}/f"):
        with pytest.raises(ValueError, match=r"buffer address \d+ is not a multiple of the \d+-byte "
                                             "alignment that O_DIRECT needs"):
            call()
    assert not os.path.exists(f"{io_dir}/f")


@pytest.mark.parametrize("path", PATHS)
def test_block_size_not_aligned(swapio, io_dir, path):
    for call in both_ways(swapio, path, stamped(16384), f"{io_dir}/f", block_size=1000):
        with pytest.raises(ValueError, match="block_size 1000 is not a multiple of the"):
            call()
    assert not os.path.exists(f"{io_dir}/f")


@pytest.mark.parametrize("path,threads,nbytes", [("aio", 1, 1000), ("handle", 1, 4100),
                                                 ("pwrite", 1, 1000), ("sync", 3, 3000),
                                                 ("async", 2, 2 * 4100)])
def test_byte_count_not_aligned(swapio, io_dir, path, threads, nbytes):
    t = stamped(nbytes)
    for call in both_ways(swapio, path, t, f"{io_dir}/f", threads=threads):
        with pytest.raises(ValueError, match=rf"transfer length of {nbytes // threads} bytes is not"):
            call()
    assert not os.path.exists(f"{io_dir}/f")


@pytest.mark.parametrize("value", [0, -1])
@pytest.mark.parametrize("which", ["block_size", "queue_depth", "num_threads"])
def test_sizes_below_one(swapio, io_dir, which, value):
    args = {"block_size": 4096, "queue_depth": 4, "num_threads": 1}
    args[which] = value
    message = f"{which} must be at least 1, got {value}"
    with pytest.raises(ValueError, match=message):
        swapio.aio_handle(args["block_size"], args["queue_depth"], False, False, args["num_threads"])
    if which == "num_threads":
        return
    write_file(f"{io_dir}/in", stamp_bytes(4096))
    with pytest.raises(ValueError, match=message):
        swapio.aio_write(stamped(4096), f"{io_dir}/f", args["block_size"], args["queue_depth"],
                         False, False, False)
    with pytest.raises(ValueError, match=message):
        swapio.aio_read(Guarded(4096).tensor, f"{io_dir}/in", args["block_size"],
                        args["queue_depth"], False, False, False)
    assert not os.path.exists(f"{io_dir}/f")


@pytest.mark.parametrize("path", PATHS)
def test_file_larger_than_the_tensor_is_not_read(swapio, io_dir, capfd, path):
    filename = f"{io_dir}/big.bin"
    write_file(filename, stamp_bytes(16384))
    target = Guarded(8192)
    expected = [-1, 0] if path == "async" else [-1]
    assert runner(swapio, path, threads=2).read(target.tensor, filename) == expected
    assert (target.bytes() == 0x5A).all() and target.guards_intact()
    captured = capfd.readouterr()
    assert captured.err == (f"torvex_aio:  read of {filename} refused: file bytes 16384 > "
                            "buffer nbytes 8192\n")
    mismatch = "" if path in WHOLE_FILE else f"{filename}: buffer nbytes != file bytes 8192 != 16384\n"
    assert captured.out == mismatch
