// Host generators: a kind and a seed. Nothing draws from them.
#include <hiprand/hiprand.h>

#include <new>

// What a hiprandGenerator_t points to: allocated by hiprandCreateGenerator, owned by the caller
// until hiprandDestroyGenerator frees it.
struct hiprandGenerator_st {
    hiprandRngType_t kind;
    unsigned long long seed;
};

namespace {

// Tests a range of enumerators, both ends included, so it relies on their numeric order in the
// hipRAND header.
bool is_pseudo(hiprandRngType_t kind)
{
    return kind >= HIPRAND_RNG_PSEUDO_DEFAULT && kind <= HIPRAND_RNG_PSEUDO_PHILOX4_32_10;
}

bool is_quasi(hiprandRngType_t kind)
{
    return kind >= HIPRAND_RNG_QUASI_DEFAULT && kind <= HIPRAND_RNG_QUASI_SCRAMBLED_SOBOL64;
}

}  // namespace

extern "C" hiprandStatus_t hiprandCreateGenerator(hiprandGenerator_t* generator,
                                                  hiprandRngType_t rng_type)
{
    if (generator == nullptr) return HIPRAND_STATUS_NOT_INITIALIZED;
    if (!is_pseudo(rng_type) && !is_quasi(rng_type)) return HIPRAND_STATUS_TYPE_ERROR;
    // The nothrow form turns a failed allocation into a status instead of an exception leaving a C
    // function. The caller's handle is written only on success, and the seed starts at 0.
    hiprandGenerator_t created = new (std::nothrow) hiprandGenerator_st{rng_type, 0};
    if (created == nullptr) return HIPRAND_STATUS_ALLOCATION_FAILED;
    *generator = created;
    return HIPRAND_STATUS_SUCCESS;
}

extern "C" hiprandStatus_t hiprandSetPseudoRandomGeneratorSeed(hiprandGenerator_t generator,
                                                               unsigned long long seed)
{
    if (generator == nullptr) return HIPRAND_STATUS_NOT_INITIALIZED;
    // Quasi-random kinds take no seed here: they get a type error and keep the stored value.
    if (!is_pseudo(generator->kind)) return HIPRAND_STATUS_TYPE_ERROR;
    generator->seed = seed;
    return HIPRAND_STATUS_SUCCESS;
}

extern "C" hiprandStatus_t hiprandDestroyGenerator(hiprandGenerator_t generator)
{
    if (generator == nullptr) return HIPRAND_STATUS_NOT_INITIALIZED;
    delete generator;
    return HIPRAND_STATUS_SUCCESS;
}
