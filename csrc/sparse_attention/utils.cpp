// sparselayout: segmentation of block-sparse attention layouts.
#include "module_entries.h"
#include "segment_blocks.h"

#include <torch/extension.h>

PYBIND11_MODULE(TORCH_EXTENSION_NAME, module)
{
    torvex::module_entries m(module);
    m.def("sdd_segment", &sdd_segment, "SDD segmentation handler");
}
