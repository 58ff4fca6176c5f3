"""Creation of transformer layers in fusedlayer and stochlayer: the module
table, the printed lines, the GEMM timing of a module's first creation, and
the separation of the two modules loaded in one process."""
import re
import shutil
import subprocess

import pytest

import fusedlayer
import stochlayer
from fresh_interpreter import run_fresh
from module_surface import assert_functions

MODULES = {"fusedlayer": fusedlayer, "stochlayer": stochlayer}
PRECISIONS = {"fp32": "float", "fp16": "half"}

ENTRY_SIGNATURE = {
    "forward": (["int"] + ["at::Tensor"] * 14 + ["bool"] * 5, "List[at::Tensor]"),
    "backward": (["int"] + ["at::Tensor"] * 32, "List[at::Tensor]"),
    "create_transformer_layer": (["int"] * 5 + ["float"] * 3 + ["int"] + ["bool"] * 6, "int"),
}
ENTRY_DOC = {
    "forward": "Torvex Transformer forward with {} (CUDA)",
    "backward": "Torvex Transformer backward with {} (CUDA)",
    "create_transformer_layer": "Create Torvex Transformer Transformer Layer with {} (CUDA)",
}
# In registration order: forward, backward and create, each in fp32 then fp16.
FUNCTIONS = [(f"{entry}_{precision}", *ENTRY_SIGNATURE[entry], ENTRY_DOC[entry].format(precision))
             for entry in ENTRY_DOC for precision in PRECISIONS]

TIMING_PAIR = re.compile(r"algo-0: (\d+\.\d{3})ms\nfast_algo 0: (\d+\.\d{3}) ms\n")


def create_args(layer_id, *, heads=1, seed=42, test_gemm=False):
    """A small layer: batch 1, hidden 16, intermediate 64."""
    return (layer_id, 1, 16, heads, 64, 0.1, 0.1, 1e-12, seed, True, test_gemm,
            False, False, False, False)


def creation_line(layer_id, precision):
    return f"layer #{layer_id} is created with date type [{PRECISIONS[precision]}].\n"


def split_timing(text):
    """The timing pairs at the head of `text`, checked pair by pair, and what
    follows them."""
    pairs = 0
    while (match := TIMING_PAIR.match(text)) is not None:
        assert match.group(1) == match.group(2), match.group(0)
        pairs += 1
        text = text[match.end():]
    return pairs, text


@pytest.fixture(autouse=True)
def filled_tables():
    """In this process every module's table is filled once, untimed, so that
    in-process creations print only their own line."""
    for module in MODULES.values():
        module.create_transformer_layer_fp32(*create_args(1000))




@pytest.mark.parametrize("name", MODULES)
def test_module_holds_its_six_functions(name):
    assert_functions(MODULES[name], FUNCTIONS)


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("precision", PRECISIONS)
@pytest.mark.parametrize("layer_id", [0, 7, 4294967295])
def test_creation_prints_its_line_and_returns_zero(capfd, name, precision, layer_id):
    create = getattr(MODULES[name], f"create_transformer_layer_{precision}")
    capfd.readouterr()
    assert create(*create_args(layer_id, seed=-1)) == 0
    assert create(*create_args(layer_id, test_gemm=True)) == 0
    out, err = capfd.readouterr()
    assert out == creation_line(layer_id, precision) * 2
    assert err == ""


@pytest.mark.parametrize("name", MODULES)
def test_arguments_are_positional_only(name):
    with pytest.raises(TypeError):
        MODULES[name].create_transformer_layer_fp32(layer_id=0)


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("precision", PRECISIONS)
def test_zero_heads_are_refused(capfd, name, precision):
    create = getattr(MODULES[name], f"create_transformer_layer_{precision}")
    capfd.readouterr()
    with pytest.raises(ValueError, match=r"^num_heads must be greater than 0$"):
        create(*create_args(3, heads=0, test_gemm=True))
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("name", MODULES)
def test_untimed_first_creation_decides_the_table(name):
    out = run_fresh(f"""
        import {name} as m
        m.create_transformer_layer_fp16{create_args(0)}
        m.create_transformer_layer_fp32{create_args(1, test_gemm=True)}
    """)
    assert out == creation_line(0, "fp16") + creation_line(1, "fp32")


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("precision", PRECISIONS)
def test_timed_first_creation_prints_thirty_lines_once(name, precision):
    out = run_fresh(f"""
        import {name} as m
        m.create_transformer_layer_{precision}{create_args(5, test_gemm=True)}
        m.create_transformer_layer_{precision}{create_args(6, test_gemm=True)}
    """)
    pairs, rest = split_timing(out)
    assert pairs == 15
    assert rest == creation_line(5, precision) + creation_line(6, precision)


def test_refused_creation_leaves_the_table_empty():
    out = run_fresh(f"""
        import fusedlayer
        try:
            fusedlayer.create_transformer_layer_fp32{create_args(0, heads=0)}
        except ValueError:
            pass
        fusedlayer.create_transformer_layer_fp32{create_args(1, test_gemm=True)}
    """)
    pairs, rest = split_timing(out)
    assert pairs == 15
    assert rest == creation_line(1, "fp32")


@pytest.mark.parametrize("untimed,timed", [("fusedlayer", "stochlayer"),
                                           ("stochlayer", "fusedlayer")])
def test_modules_keep_separate_tables(untimed, timed):
    """Each module has its own context: one module's filled table does not
    stop the other module's first creation from timing."""
    out = run_fresh(f"""
        import fusedlayer, stochlayer
        {untimed}.create_transformer_layer_fp32{create_args(0)}
        {timed}.create_transformer_layer_fp32{create_args(0, test_gemm=True)}
        {untimed}.create_transformer_layer_fp16{create_args(0, test_gemm=True)}
    """)
    pairs, rest = split_timing(out[len(creation_line(0, "fp32")):])
    assert out.startswith(creation_line(0, "fp32"))
    assert pairs == 15
    assert rest == creation_line(0, "fp32") + creation_line(0, "fp16")


OWN_SYMBOLS = re.compile(r"Context|BertTransformerLayer|s_transformer_layers|"
                         r"create_transformer_layer|cublas_|torvex_")


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")
@pytest.mark.parametrize("name", MODULES)
def test_module_exports_only_its_entry(name):
    """The module's own code (its context, registry, layers and wrappers)
    stays private to it, so two modules in one process never share them."""
    symbols = subprocess.run(["nm", "-D", "--defined-only", "-C", MODULES[name].__file__],
                             capture_output=True, text=True, check=True).stdout
    names = [line.split(maxsplit=2)[-1] for line in symbols.splitlines()]
    assert f"PyInit_{name}" in names
    assert [n for n in names if OWN_SYMBOLS.search(n)] == []
