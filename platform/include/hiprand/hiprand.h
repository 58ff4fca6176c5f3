// hipRAND's host interface on the CPU platform: generator creation, seeding
// and destruction, with the library's status and generator-kind numbers.
// No operation of the system draws from a host generator, so none is offered.
#pragma once

#include <hip/hip_runtime_api.h>

typedef enum hiprandStatus {
    HIPRAND_STATUS_SUCCESS = 0,
    HIPRAND_STATUS_VERSION_MISMATCH = 100,
    HIPRAND_STATUS_NOT_INITIALIZED = 101,
    HIPRAND_STATUS_ALLOCATION_FAILED = 102,
    HIPRAND_STATUS_TYPE_ERROR = 103,
    HIPRAND_STATUS_OUT_OF_RANGE = 104,
    HIPRAND_STATUS_LENGTH_NOT_MULTIPLE = 105,
    HIPRAND_STATUS_DOUBLE_PRECISION_REQUIRED = 106,
    HIPRAND_STATUS_LAUNCH_FAILURE = 201,
    HIPRAND_STATUS_PREEXISTING_FAILURE = 202,
    HIPRAND_STATUS_INITIALIZATION_FAILED = 203,
    HIPRAND_STATUS_ARCH_MISMATCH = 204,
    HIPRAND_STATUS_INTERNAL_ERROR = 999,
    HIPRAND_STATUS_NOT_IMPLEMENTED = 1000,
} hiprandStatus_t;

typedef enum hiprandRngType {
    HIPRAND_RNG_TEST = 0,
    HIPRAND_RNG_PSEUDO_DEFAULT = 400,
    HIPRAND_RNG_PSEUDO_XORWOW = 401,
    HIPRAND_RNG_PSEUDO_MRG32K3A = 402,
    HIPRAND_RNG_PSEUDO_MTGP32 = 403,
    HIPRAND_RNG_PSEUDO_MT19937 = 404,
    HIPRAND_RNG_PSEUDO_PHILOX4_32_10 = 405,
    HIPRAND_RNG_QUASI_DEFAULT = 500,
    HIPRAND_RNG_QUASI_SOBOL32 = 501,
    HIPRAND_RNG_QUASI_SCRAMBLED_SOBOL32 = 502,
    HIPRAND_RNG_QUASI_SOBOL64 = 503,
    HIPRAND_RNG_QUASI_SCRAMBLED_SOBOL64 = 504,
} hiprandRngType_t;

typedef struct hiprandGenerator_st* hiprandGenerator_t;

#ifdef __cplusplus
extern "C" {
#endif

// Creates a generator of a pseudo or quasi random kind; any other kind gives
// HIPRAND_STATUS_TYPE_ERROR and leaves *generator untouched.
HOSTGPU_API hiprandStatus_t hiprandCreateGenerator(hiprandGenerator_t* generator,
                                                   hiprandRngType_t rng_type);
// Seeds a pseudo random generator; a quasi random one has no seed
// (HIPRAND_STATUS_TYPE_ERROR).
HOSTGPU_API hiprandStatus_t hiprandSetPseudoRandomGeneratorSeed(hiprandGenerator_t generator,
                                                                unsigned long long seed);
HOSTGPU_API hiprandStatus_t hiprandDestroyGenerator(hiprandGenerator_t generator);

#ifdef __cplusplus
}
#endif
