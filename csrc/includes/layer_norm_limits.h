// The widest rows that the training layer norms serve. Their launchers refuse
// wider ones before queuing the kernel that would need more than 1024 threads
// per row, and the layer entries make the same check before a call changes the
// layer or the random offset, so that a refused call leaves both as they were.
// Plain C++, so that GPU units and host code can include it alike.
#pragma once

#include <cstdint>
#include <stdexcept>

constexpr int64_t kMaxLayerNormHidden = 65536;

inline void require_layer_norm_hidden(int64_t hidden)
{
    if (hidden > kMaxLayerNormHidden) throw std::runtime_error("Unsupport hidden_dim.");
}
