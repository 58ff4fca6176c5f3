// Support of the training kernel tests: the shared C++ test support (device
// buffers, element values, tolerances, launch log) and digests of results
// that every build and schedule order must reproduce bit for bit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device_buffer.h"
#include "element_values.h"
#include "launch_log.h"
#include "tolerances.h"

namespace kernel_test {

// Records a digest of `data` under `name` in the file that the environment
// variable TRAINING_KERNELS_DIGESTS names (nothing when it is unset). Every
// build and schedule order writes its own file; the suite's ctest entries
// compare the files, so a result recorded here must come out bit-identical in
// the plain and the stochastic build under every schedule order.
template <typename T>
void record_same_in_every_build(const std::string& name, const std::vector<T>& data)
{
    static FILE* file = [] {
        const char* path = std::getenv("TRAINING_KERNELS_DIGESTS");
        return path ? std::fopen(path, "w") : nullptr;
    }();
    if (!file) return;
    uint64_t hash = 0xcbf29ce484222325ull;  // 64-bit FNV-1a
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    for (size_t i = 0; i < data.size() * sizeof(T); ++i) {
        hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    }
    std::fprintf(file, "%s %s %zu %016llx\n", name.c_str(), type_name<T>(), data.size(),
                 static_cast<unsigned long long>(hash));
    std::fflush(file);
}

}  // namespace kernel_test
