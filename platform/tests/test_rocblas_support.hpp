// Shared pieces of the rocBLAS tests: binary16 decoding written from the
// format's definition, and a float64 GEMM written from rocBLAS's column-major
// definition, independent of the code under test.
#pragma once

#include <rocblas/rocblas.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace rocblas_test {

inline double half_bits_to_double(uint16_t bits)
{
    const int sign = bits >> 15;
    const int exponent = (bits >> 10) & 0x1f;
    const int mantissa = bits & 0x3ff;
    double magnitude;
    if (exponent == 0x1f)
        magnitude = mantissa ? std::numeric_limits<double>::quiet_NaN()
                             : std::numeric_limits<double>::infinity();
    else if (exponent == 0)
        magnitude = std::ldexp(mantissa, -24);
    else
        magnitude = std::ldexp(1024 + mantissa, exponent - 25);
    return sign ? -magnitude : magnitude;
}

// A quiet NaN in both formats, for "must not be read" fills.
constexpr uint16_t kHalfNaN = 0x7e00;

// A GPU buffer of f32 or f16 elements whose values are set from binary16
// bit patterns, so that both types hold the same numbers.
class ElementBuffer {
public:
    ElementBuffer(rocblas_datatype type, int64_t count)
        : type_(type), bytes_(count * element_size(type))
    {
    }

    void set(int64_t i, uint16_t half_bits)
    {
        if (type_ == rocblas_datatype_f16_r) {
            std::memcpy(&bytes_[i * 2], &half_bits, 2);
        } else {
            const float value = static_cast<float>(half_bits_to_double(half_bits));
            std::memcpy(&bytes_[i * 4], &value, 4);
        }
    }
    double get(int64_t i) const
    {
        if (type_ == rocblas_datatype_f16_r) {
            uint16_t bits;
            std::memcpy(&bits, &bytes_[i * 2], 2);
            return half_bits_to_double(bits);
        }
        float value;
        std::memcpy(&value, &bytes_[i * 4], 4);
        return value;
    }
    bool same_element(const ElementBuffer& other, int64_t i) const
    {
        const size_t size = element_size(type_);
        return std::memcmp(&bytes_[i * size], &other.bytes_[i * size], size) == 0;
    }
    int64_t size() const { return static_cast<int64_t>(bytes_.size() / element_size(type_)); }
    void* data() { return bytes_.data(); }

private:
    static size_t element_size(rocblas_datatype type)
    {
        return type == rocblas_datatype_f16_r ? 2 : 4;
    }
    rocblas_datatype type_;
    std::vector<unsigned char> bytes_;
};

// Column-major matrices of one batch entry, as rocBLAS describes them.
struct GemmShape {
    rocblas_operation trans_a, trans_b;
    int64_t m, n, k;
    int64_t lda, ldb, ldc, ldd;
};

// D = alpha * op(A) * op(B) + beta * C in float64 (C unused when beta is 0);
// `magnitude` receives |alpha| * sum |op(A)||op(B)| + |beta * C|, the scale of
// the rounding error a float accumulation may make.
inline void reference_gemm(const GemmShape& s, double alpha, const std::vector<double>& a,
                           const std::vector<double>& b, double beta, const std::vector<double>& c,
                           std::vector<double>& d, std::vector<double>& magnitude)
{
    d.assign(s.m * s.n, 0.0);
    magnitude.assign(s.m * s.n, 0.0);
    for (int64_t j = 0; j < s.n; ++j) {
        for (int64_t i = 0; i < s.m; ++i) {
            double sum = 0.0, abs_sum = 0.0;
            for (int64_t l = 0; l < s.k; ++l) {
                const double av =
                    s.trans_a == rocblas_operation_none ? a[i + l * s.lda] : a[l + i * s.lda];
                const double bv =
                    s.trans_b == rocblas_operation_none ? b[l + j * s.ldb] : b[j + l * s.ldb];
                sum += av * bv;
                abs_sum += std::fabs(av * bv);
            }
            double value = alpha * sum;
            double scale = std::fabs(alpha) * abs_sum;
            if (beta != 0.0) {
                value += beta * c[i + j * s.ldc];
                scale += std::fabs(beta * c[i + j * s.ldc]);
            }
            d[i + j * s.m] = value;
            magnitude[i + j * s.m] = scale;
        }
    }
}

}  // namespace rocblas_test
