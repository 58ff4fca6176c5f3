// The OpenMP build of OpenBLAS is loaded by its path, not by its soname: a
// process that also holds another OpenBLAS build (PyTorch reaches its BLAS
// through libblas.so.3, which may be the pthread build with the same soname)
// must not resolve our calls, or the library's calls to itself, into the
// other one. Sharing the OpenMP build keeps GEMMs and kernel blocks on one
// OpenMP thread pool instead of two pools spinning against each other.
#include "openblas.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace hostgpu::blas {
namespace {

// AddressSanitizer refuses RTLD_DEEPBIND; its builds only check memory, so
// they do without the isolation.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

SgemmFunction load_sgemm()
{
    void* library = dlopen(TORVEX_OPENBLAS_PATH, kOpenFlags);
    if (library == nullptr) {
        std::fprintf(stderr, "rocBLAS: cannot load OpenBLAS (%s)\n", dlerror());
        return nullptr;
    }
    void* symbol = dlsym(library, "cblas_sgemm");
    if (symbol == nullptr) {
        std::fprintf(stderr, "rocBLAS: OpenBLAS at %s has no cblas_sgemm\n", TORVEX_OPENBLAS_PATH);
        return nullptr;
    }
    return reinterpret_cast<SgemmFunction>(symbol);
}

}  // namespace

SgemmFunction openblas_sgemm()
{
    static const SgemmFunction sgemm = load_sgemm();
    return sgemm;
}

}  // namespace hostgpu::blas
