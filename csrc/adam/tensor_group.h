// One group of a multi-tensor step: the tensors with one index in each of the
// step's lists (a gradient, its parameter, its moments), which share one
// element count. The host fills groups from checked tensors; the GPU side
// sees only addresses and counts.
#pragma once

#include <cstdint>
#include <vector>

template <int depth>
struct TensorGroup {
    void* ptrs[depth];  // entry l: the data of the group's tensor in list l
    int64_t numel;
};

template <int depth>
using TensorGroups = std::vector<TensorGroup<depth>>;
