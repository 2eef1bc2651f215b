#pragma once

// Shared helpers of the dense product tests: strided operands with guarded padding, scalar models
// of the kernels' summation orders, and a recorder for the kernels' trace seam.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tarvo_core/linear_algebra/gemm.h"

namespace tarvo::testing {

using details::GemmOp;
using details::GemmPath;
using details::GemmTrace;
using details::GemmTraceKind;
using krylov::Direction;

// A rows x cols operand stored with a leading dimension `pad` larger than packed, so that kernels
// that read or write past their shape are caught. Padding holds a sentinel.
template <typename T, Direction D> struct Operand {
    static constexpr T kSentinel = T(1234.5);

    int32_t rows = 0;
    int32_t cols = 0;
    int32_t ld = 0;
    std::vector<T> data;

    Operand(int32_t r, int32_t c, int32_t pad, uint32_t seed) : rows(r), cols(c) {
        const int32_t inner = D == Direction::ColMajor ? r : c;
        const int32_t outer = D == Direction::ColMajor ? c : r;
        ld = (inner > 0 ? inner : 0) + pad;
        data.assign(size_t(ld) * size_t(outer > 0 ? outer : 0) + 1, kSentinel);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        for (int32_t i = 0; i < rows; ++i) {
            for (int32_t j = 0; j < cols; ++j) {
                (*this)(i, j) = T(dist(rng));
            }
        }
    }

    T& operator()(int64_t i, int64_t j) { return D == Direction::ColMajor ? data[i + j * ld] : data[i * ld + j]; }
    T operator()(int64_t i, int64_t j) const { return D == Direction::ColMajor ? data[i + j * ld] : data[i * ld + j]; }

    details::LayoutAccessor<T, D> Mutable() { return {data.data(), ld}; }
    details::LayoutAccessor<const T, D> Const() const { return {data.data(), ld}; }

    // Number of storage slots outside the shape that no longer hold the sentinel.
    int64_t TouchedPadding() const {
        int64_t touched = 0;
        for (size_t s = 0; s < data.size(); ++s) {
            const int64_t inner = int64_t(s % size_t(ld));
            const int64_t outer = int64_t(s / size_t(ld));
            const int64_t i = D == Direction::ColMajor ? inner : outer;
            const int64_t j = D == Direction::ColMajor ? outer : inner;
            const bool inside = i < rows && j < cols && s + 1 < data.size();
            if (!inside && data[s] != kSentinel) {
                ++touched;
            }
        }
        return touched;
    }
};

// Summation orders of the kernels, over a(k) and b(k) for k < K.
template <typename T, typename FA, typename FB> T StripSum(FA a, FB b, int32_t K) {
    T acc = 0;
    int32_t k = 0;
    for (; k + 4 <= K; k += 4) {
        T t = a(k + 1) * b(k + 1);
        t = std::fma(a(k), b(k), t);
        t = std::fma(a(k + 2), b(k + 2), t);
        t = std::fma(a(k + 3), b(k + 3), t);
        acc = acc + t;
    }
    for (; k < K; ++k) {
        acc = std::fma(a(k), b(k), acc);
    }
    return acc;
}

template <typename T, typename FA, typename FB> T ChainSum(FA a, FB b, int32_t K) {
    T acc = 0;
    for (int32_t k = 0; k < K; ++k) {
        acc = std::fma(a(k), b(k), acc);
    }
    return acc;
}

template <typename FA, typename FB> float DotSumFloat(FA a, FB b, int32_t K) {
    float l[4] = {0, 0, 0, 0};
    int32_t k = 0;
    for (; k + 4 <= K; k += 4) {
        for (int i = 0; i < 4; ++i) {
            l[i] = std::fma(a(k + i), b(k + i), l[i]);
        }
    }
    if (k < K) {
        for (int i = 0; i < 4; ++i) {
            const float av = k + i < K ? a(k + i) : 0.0f;
            const float bv = k + i < K ? b(k + i) : 0.0f;
            l[i] = std::fma(av, bv, l[i]);
        }
    }
    return (l[0] + l[1]) + (l[2] + l[3]);
}

template <typename FA, typename FB> double DotSumDouble(FA a, FB b, int32_t K) {
    double l0 = 0, l1 = 0;
    int32_t k = 0;
    for (; k + 2 <= K; k += 2) {
        l0 = std::fma(a(k), b(k), l0);
        l1 = std::fma(a(k + 1), b(k + 1), l1);
    }
    if (k < K) {
        l0 = std::fma(a(k), b(k), l0);
    }
    return l0 + l1;
}

template <GemmOp Op, typename T> T Apply(T c, T s) {
    if constexpr (Op == GemmOp::Assign) {
        return s;
    } else if constexpr (Op == GemmOp::Add) {
        return c + s;
    } else {
        return c - s;
    }
}

enum class SumOrder { Strip, Chain, Dot, None };

template <typename T, typename FA, typename FB> T OrderedSum(SumOrder order, FA a, FB b, int32_t K) {
    switch (order) {
    case SumOrder::Strip:
        return StripSum<T>(a, b, K);
    case SumOrder::Chain:
        return ChainSum<T>(a, b, K);
    case SumOrder::Dot:
        if constexpr (std::is_same_v<T, float>) {
            return DotSumFloat(a, b, K);
        } else {
            return DotSumDouble(a, b, K);
        }
    case SumOrder::None:
        break;
    }
    return T(0);
}

// Checks every element got(i, j) of an M x N product result against apply(old(i, j), s), s being the
// sum over k < K of a(i, k) b(k, j): bit for bit with s formed in `order`, to rounding with s formed in
// long double when the order is None (OpenBLAS's own). `apply` takes T and long double alike. Reports
// the first five differences and returns their number.
template <typename T, typename Got, typename Old, typename FA, typename FB, typename ApplyFn>
int64_t CountProductMismatches(int32_t M, int32_t N, int32_t K, SumOrder order, Got got, Old old, FA a, FB b,
                               ApplyFn apply) {
    const long double eps = std::numeric_limits<T>::epsilon();
    int64_t mismatches = 0;
    for (int32_t i = 0; i < M; ++i) {
        for (int32_t j = 0; j < N; ++j) {
            const T value = got(i, j);
            if (order != SumOrder::None) {
                const T want = apply(
                    old(i, j), OrderedSum<T>(
                                   order, [&](int32_t k) { return a(i, k); }, [&](int32_t k) { return b(k, j); }, K));
                if (std::memcmp(&value, &want, sizeof(T)) != 0 && ++mismatches <= 5) {
                    ADD_FAILURE() << "C(" << i << "," << j << ") = " << value << ", summation order gives " << want;
                }
            } else {
                long double ref = 0, mag = 0;
                for (int32_t k = 0; k < K; ++k) {
                    ref += (long double)a(i, k) * b(k, j);
                    mag += std::fabs((long double)a(i, k) * b(k, j));
                }
                const long double before = old(i, j);
                const long double want = apply(before, ref);
                const long double tol = 2.0L * eps * ((K + 2) * mag + std::fabs(apply(before, 0.0L)));
                if (!(std::fabs((long double)value - want) <= tol) && ++mismatches <= 5) {
                    ADD_FAILURE() << "C(" << i << "," << j << ") = " << value << ", reference " << (double)want;
                }
            }
        }
    }
    return mismatches;
}

// Records the trace seam's events while alive, from any thread.
class TraceRecorder {
public:
    TraceRecorder() { details::SetGemmTraceFn(&Record, this); }
    ~TraceRecorder() { details::SetGemmTraceFn(nullptr, nullptr); }
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    std::vector<GemmTrace> events;

    std::vector<GemmTrace> Of(GemmTraceKind kind) const {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<GemmTrace> out;
        for (const GemmTrace& e : events) {
            if (e.kind == kind) {
                out.push_back(e);
            }
        }
        return out;
    }
    // Heights and first rows of the strip (or dot) panels, in call order.
    std::vector<std::pair<int32_t, int32_t>> Panels(GemmTraceKind kind) const {
        std::vector<std::pair<int32_t, int32_t>> out;
        for (const GemmTrace& e : Of(kind)) {
            out.emplace_back(e.rows, e.start);
        }
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        events.clear();
    }

private:
    static void Record(const GemmTrace& trace, void* user) {
        auto* self = static_cast<TraceRecorder*>(user);
        std::lock_guard<std::mutex> lock(self->_mutex);
        self->events.push_back(trace);
    }
    mutable std::mutex _mutex;
};

// Runs the products of its lifetime on one kernel path, then restores the path it found.
class KernelPathScope {
public:
    explicit KernelPathScope(details::DenseKernelPath path) : _saved(details::GetDenseKernelPath()) {
        EXPECT_TRUE(details::SetDenseKernelPath(path));
    }
    ~KernelPathScope() { details::SetDenseKernelPath(_saved); }
    KernelPathScope(const KernelPathScope&) = delete;
    KernelPathScope& operator=(const KernelPathScope&) = delete;

private:
    details::DenseKernelPath _saved;
};

inline bool HasAvx512Path() {
    return details::IsDenseKernelPathSupported(details::DenseKernelPath::Avx512);
}

inline const char* PathName(GemmPath p) {
    switch (p) {
    case GemmPath::Strip:
        return "Strip";
    case GemmPath::StripTransposed:
        return "StripTransposed";
    case GemmPath::Dot:
        return "Dot";
    case GemmPath::Blocked:
        return "Blocked";
    case GemmPath::BlockedTransposed:
        return "BlockedTransposed";
    case GemmPath::Blas:
        return "Blas";
    }
    return "?";
}

// The leading dimensions of every OpenBLAS call the trace saw.
inline void CheckBlasStrides(const TraceRecorder& trace, int32_t lda, int32_t ldb, int32_t ldc) {
    for (const GemmTrace& call : trace.Of(GemmTraceKind::Blas)) {
        EXPECT_EQ(call.lda, lda);
        EXPECT_EQ(call.ldb, ldb);
        EXPECT_EQ(call.ldc, ldc);
    }
}

// The sizes a Gemm instance runs with (a fixed size replaces its run-time argument), and the
// instance and sizes described for failure messages.
template <typename T, GemmOp Op, Direction LC, Direction LA, Direction LB, int FM, int FN, int FK>
std::string FixGemmSizes(int32_t& M, int32_t& N, int32_t& K) {
    M = FM > 0 ? FM : M;
    N = FN > 0 ? FN : N;
    K = FK > 0 ? FK : K;
    std::ostringstream text;
    text << (std::is_same_v<T, float> ? "float" : "double") << " op " << int(Op) << " layouts C/A/B " << int(LC)
         << int(LA) << int(LB) << " fixed " << FM << "," << FN << "," << FK << " M=" << M << " N=" << N << " K=" << K;
    return text.str();
}

// Runs one Gemm instance on random strided operands and checks: the path it took, every result
// element (bit for bit against the summation order of the kernel that ran, to rounding against a
// double-precision reference on the OpenBLAS path), the leading dimensions handed to OpenBLAS, and
// that nothing outside C changed. The trace events of the call go to `events` when given.
template <typename T, GemmOp Op, Direction LC, Direction LA, Direction LB, int FM = -1, int FN = -1, int FK = -1>
void CheckGemm(int32_t M, int32_t N, int32_t K, GemmPath expected, int32_t pad = 3,
               std::vector<GemmTrace>* events = nullptr) {
    SCOPED_TRACE((FixGemmSizes<T, Op, LC, LA, LB, FM, FN, FK>(M, N, K)));
    const uint32_t seed = uint32_t(M * 7919 + N * 104729 + K * 31 + int(Op));
    Operand<T, LA> a(M, K, pad, seed + 1);
    Operand<T, LB> b(K, N, pad, seed + 2);
    Operand<T, LC> c(M, N, pad, seed + 3);
    const Operand<T, LC> c0 = c;

    TraceRecorder trace;
    details::Gemm<T, Op, LC, LA, LB, FM, FN, FK>(c.Mutable(), a.Const(), b.Const(), M, N, K);
    const auto paths = trace.Of(GemmTraceKind::Path);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_STREQ(PathName(paths[0].path), PathName(expected));

    SumOrder order = SumOrder::None;
    switch (expected) {
    case GemmPath::Strip:
    case GemmPath::StripTransposed:
        order = (FK > 0 && FK < 16) ? SumOrder::Chain : SumOrder::Strip;
        break;
    case GemmPath::Dot:
        order = SumOrder::Dot;
        break;
    case GemmPath::Blocked:
    case GemmPath::BlockedTransposed:
        order = SumOrder::Chain;
        break;
    case GemmPath::Blas:
        order = SumOrder::None;
        break;
    }

    const int64_t mismatches = CountProductMismatches<T>(
        M, N, K, order, [&](int32_t i, int32_t j) { return c(i, j); }, [&](int32_t i, int32_t j) { return c0(i, j); },
        [&](int32_t i, int32_t k) { return a(i, k); }, [&](int32_t k, int32_t j) { return b(k, j); },
        [](auto before, auto s) { return Apply<Op>(before, s); });
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(c.TouchedPadding(), 0);
    CheckBlasStrides(trace, a.ld, b.ld, c.ld);
    if (events != nullptr) {
        *events = trace.events;
    }
}

} // namespace tarvo::testing
