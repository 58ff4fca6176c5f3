// HIP's vector types (float4, int2, uchar4, ...): trivially copyable structs
// with x, y, z, w members, the alignment HIP gives them (the whole size for
// 1, 2 and 4 components, the element's for 3), HIP's constructors (one value
// per component, or one broadcast explicitly), make_* functions, and
// element-wise arithmetic as HIP's vector types offer it.
#pragma once
#if !defined(HOSTGPU_DETAIL_ALLOWED)
#error "hostgpu/detail headers are private: include <hip/hip_runtime.h>"
#endif

#include <type_traits>

// Must be expanded at global scope, because it reopens hostgpu::detail to specialise
// vector_traits, and after the primary template has been declared. The specialisations are what
// switch the generic operators on for a type. Alignment follows the component count: with float,
// the 2-component type is aligned to 8 bytes and the 4-component type to 16, while the 3-component
// type keeps alignment 4 and size 12. The one-component constructor is not explicit, so a scalar
// converts to that type implicitly; the broadcasting constructors of the larger types must be
// named.
#define HOSTGPU_VECTOR_TYPES(T, name)                                                            \
    struct alignas(sizeof(T)) name##1                                                            \
    {                                                                                            \
        T x;                                                                                     \
        name##1() = default;                                                                     \
        constexpr name##1(T x_) : x(x_) {}                                                       \
    };                                                                                           \
    struct alignas(2 * sizeof(T)) name##2                                                        \
    {                                                                                            \
        T x, y;                                                                                  \
        name##2() = default;                                                                     \
        constexpr explicit name##2(T s) : x(s), y(s) {}                                          \
        constexpr name##2(T x_, T y_) : x(x_), y(y_) {}                                          \
    };                                                                                           \
    struct name##3                                                                               \
    {                                                                                            \
        T x, y, z;                                                                               \
        name##3() = default;                                                                     \
        constexpr explicit name##3(T s) : x(s), y(s), z(s) {}                                    \
        constexpr name##3(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}                             \
    };                                                                                           \
    struct alignas(4 * sizeof(T)) name##4                                                        \
    {                                                                                            \
        T x, y, z, w;                                                                            \
        name##4() = default;                                                                     \
        constexpr explicit name##4(T s) : x(s), y(s), z(s), w(s) {}                              \
        constexpr name##4(T x_, T y_, T z_, T w_) : x(x_), y(y_), z(z_), w(w_) {}                \
    };                                                                                           \
    inline constexpr name##1 make_##name##1(T x) { return name##1 {x}; }                         \
    inline constexpr name##2 make_##name##2(T x, T y) { return name##2 {x, y}; }                 \
    inline constexpr name##3 make_##name##3(T x, T y, T z) { return name##3 {x, y, z}; }         \
    inline constexpr name##4 make_##name##4(T x, T y, T z, T w) { return name##4 {x, y, z, w}; } \
    namespace hostgpu {                                                                          \
    namespace detail {                                                                           \
    template <>                                                                                  \
    struct vector_traits<name##1> {                                                              \
        using element = T;                                                                       \
        static constexpr int size = 1;                                                           \
    };                                                                                           \
    template <>                                                                                  \
    struct vector_traits<name##2> {                                                              \
        using element = T;                                                                       \
        static constexpr int size = 2;                                                           \
    };                                                                                           \
    template <>                                                                                  \
    struct vector_traits<name##3> {                                                              \
        using element = T;                                                                       \
        static constexpr int size = 3;                                                           \
    };                                                                                           \
    template <>                                                                                  \
    struct vector_traits<name##4> {                                                              \
        using element = T;                                                                       \
        static constexpr int size = 4;                                                           \
    };                                                                                           \
    }                                                                                            \
    }

namespace hostgpu::detail {
// The primary template describes types that are not vectors. Size 0 makes is_vector_v false, and
// the missing element alias removes the scalar overloads during substitution instead of causing an
// error. It has to precede the expansions below, which specialise it.
template <class V>
struct vector_traits {
    static constexpr int size = 0;
};
// This is the switch behind if_vector: it is true just for types with a specialisation of nonzero
// size, so a new vector type needs its traits before the operators accept it.
template <class V>
constexpr bool is_vector_v = vector_traits<V>::size > 0;
}  // namespace hostgpu::detail

// Each expansion creates four types, their make functions and their traits. long and long long
// stay separate C++ types even where they have the same size, so each needs its own expansion. A
// second expansion with the same name would redefine the structs.
HOSTGPU_VECTOR_TYPES(char, char)
HOSTGPU_VECTOR_TYPES(unsigned char, uchar)
HOSTGPU_VECTOR_TYPES(short, short)
HOSTGPU_VECTOR_TYPES(unsigned short, ushort)
HOSTGPU_VECTOR_TYPES(int, int)
HOSTGPU_VECTOR_TYPES(unsigned int, uint)
HOSTGPU_VECTOR_TYPES(long, long)
HOSTGPU_VECTOR_TYPES(unsigned long, ulong)
HOSTGPU_VECTOR_TYPES(long long, longlong)
HOSTGPU_VECTOR_TYPES(unsigned long long, ulonglong)
HOSTGPU_VECTOR_TYPES(float, float)
HOSTGPU_VECTOR_TYPES(double, double)

#undef HOSTGPU_VECTOR_TYPES

namespace hostgpu::detail {
// Components are laid out contiguously from x, so they can be visited by index.
template <class V, class F>
inline V vector_map(const V& a, const V& b, F f)
{
    // The defaulted constructor leaves r uninitialised; the loop below writes each component
    // before it is returned.
    V r;
    using E = typename vector_traits<V>::element;
    // Indexing from x relies on x being declared first and on the components sharing one type with
    // no padding between them. Adding a member before x, or one of another type, would break this
    // function, vector_splat and the equality operator.
    const E* pa = &a.x;
    const E* pb = &b.x;
    E* pr = &r.x;
    // Arithmetic on narrow elements happens in int, and the assignment converts back to the
    // element type. For unsigned char, 200 + 100 is 300 in f and is stored as 44.
    for (int i = 0; i < vector_traits<V>::size; ++i) pr[i] = f(pa[i], pb[i]);
    return r;
}
// V appears only inside a nested type here, so it cannot be deduced and callers must name it, as
// in vector_splat<V>(s). By then the scalar has already been converted to the element type.
template <class V>
inline V vector_splat(typename vector_traits<V>::element s)
{
    V r;
    auto* p = &r.x;
    // Fills the components by index, so one body serves all four sizes and does not depend on
    // which constructors a type has.
    for (int i = 0; i < vector_traits<V>::size; ++i) p[i] = s;
    return r;
}
// Used as a return type, this removes an operator template from overload resolution when V is not
// a vector, so the unconstrained-looking templates below do not capture unrelated types. R is the
// actual return type: V by default, V& for compound assignment and bool for comparisons.
template <class V, class R = V>
using if_vector = std::enable_if_t<is_vector_v<V>, R>;
}  // namespace hostgpu::detail

// Produces five templates per operator: vector with vector, vector with scalar on either side, and
// two compound assignments. The scalar parameter is a non-deduced context, so V comes from the
// vector alone and the scalar converts to the element type: a float vector times the int 2
// multiplies by 2.0f, and an int vector times 2.5 multiplies by 2. Operand order is preserved,
// which matters for - and /: 1 / {2, 4} in float gives {0.5, 0.25}. Compound forms compute a
// complete temporary before assigning, and the scalar is passed by value, so v /= v.x divides all
// components by the old x.
#define HOSTGPU_VECTOR_OPERATOR(op)                                                        \
    template <class V>                                                                     \
    inline ::hostgpu::detail::if_vector<V> operator op(const V& a, const V& b)             \
    {                                                                                      \
        return ::hostgpu::detail::vector_map(a, b, [](auto x, auto y) { return x op y; }); \
    }                                                                                      \
    template <class V>                                                                     \
    inline ::hostgpu::detail::if_vector<V> operator op(                                    \
        const V& a, typename ::hostgpu::detail::vector_traits<V>::element s)               \
    {                                                                                      \
        return a op ::hostgpu::detail::vector_splat<V>(s);                                 \
    }                                                                                      \
    template <class V>                                                                     \
    inline ::hostgpu::detail::if_vector<V> operator op(                                    \
        typename ::hostgpu::detail::vector_traits<V>::element s, const V& a)               \
    {                                                                                      \
        return ::hostgpu::detail::vector_splat<V>(s) op a;                                 \
    }                                                                                      \
    template <class V>                                                                     \
    inline ::hostgpu::detail::if_vector<V, V&> operator op##=(V& a, const V& b)            \
    {                                                                                      \
        return a = a op b;                                                                 \
    }                                                                                      \
    template <class V>                                                                     \
    inline ::hostgpu::detail::if_vector<V, V&> operator op##=(                             \
        V& a, typename ::hostgpu::detail::vector_traits<V>::element s)                     \
    {                                                                                      \
        return a = a op s;                                                                 \
    }

// These are defined at global scope, where the vector types live, so argument-dependent lookup
// finds them from other namespaces. Component semantics are those of the built-in operator: int
// {7, -7} / 2 gives {3, -3}, and an integer division by zero in one component is undefined
// behaviour for the whole expression.
HOSTGPU_VECTOR_OPERATOR(+)
HOSTGPU_VECTOR_OPERATOR(-)
HOSTGPU_VECTOR_OPERATOR(*)
HOSTGPU_VECTOR_OPERATOR(/)

#undef HOSTGPU_VECTOR_OPERATOR

template <class V>
inline ::hostgpu::detail::if_vector<V> operator-(const V& a)
{
    // Reuses vector_map with a as both operands; the second lambda parameter is unnamed because it
    // is ignored. Negating directly, rather than subtracting from zero, turns a floating-point 0
    // into -0. Unsigned elements wrap: 1 becomes 255 for unsigned char and 4294967295 for unsigned
    // int.
    return ::hostgpu::detail::vector_map(a, a, [](auto x, auto) { return -x; });
}
// Yields one bool for the whole vector, not a mask per component. Both operands must have the same
// vector type, since V is deduced from each of them.
template <class V>
inline ::hostgpu::detail::if_vector<V, bool> operator==(const V& a, const V& b)
{
    // Compares values, not bytes, so +0 equals -0, and a NaN component makes a vector unequal even
    // to itself. The loop stops at the first mismatch.
    const auto* pa = &a.x;
    const auto* pb = &b.x;
    for (int i = 0; i < ::hostgpu::detail::vector_traits<V>::size; ++i)
        if (!(pa[i] == pb[i])) return false;
    return true;
}
template <class V>
inline ::hostgpu::detail::if_vector<V, bool> operator!=(const V& a, const V& b)
{
    // Defined as the negation so the two operators cannot disagree: one differing or NaN component
    // is enough to make it true.
    return !(a == b);
}
