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
// double-precision reference on the OpenBLAS path), and that nothing outside C changed.
template <typename T, GemmOp Op, Direction LC, Direction LA, Direction LB, int FM = -1, int FN = -1, int FK = -1>
void CheckGemm(int32_t M, int32_t N, int32_t K, GemmPath expected, int32_t pad = 3) {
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

    const double eps = std::numeric_limits<T>::epsilon();
    int64_t mismatches = 0;
    for (int32_t i = 0; i < M; ++i) {
        for (int32_t j = 0; j < N; ++j) {
            const T* aRow = a.data.data() + (LA == Direction::ColMajor ? i : int64_t(i) * a.ld);
            const T* bCol = b.data.data() + (LB == Direction::ColMajor ? int64_t(j) * b.ld : j);
            const int64_t aStep = LA == Direction::ColMajor ? a.ld : 1;
            const int64_t bStep = LB == Direction::ColMajor ? 1 : b.ld;
            auto av = [&](int32_t k) { return aRow[k * aStep]; };
            auto bv = [&](int32_t k) { return bCol[k * bStep]; };
            const T got = c(i, j);
            if (order != SumOrder::None) {
                T s = 0;
                if (order == SumOrder::Strip) {
                    s = StripSum<T>(av, bv, K);
                } else if (order == SumOrder::Chain) {
                    s = ChainSum<T>(av, bv, K);
                } else if constexpr (std::is_same_v<T, float>) {
                    s = DotSumFloat(av, bv, K);
                } else {
                    s = DotSumDouble(av, bv, K);
                }
                const T want = Apply<Op>(c0(i, j), s);
                if (std::memcmp(&got, &want, sizeof(T)) != 0 && ++mismatches <= 5) {
                    ADD_FAILURE() << "C(" << i << "," << j << ") = " << got << ", summation order gives " << want;
                }
            } else {
                long double ref = 0, mag = 0;
                for (int32_t k = 0; k < K; ++k) {
                    ref += (long double)a(i, k) * b(k, j);
                    mag += std::fabs((long double)a(i, k) * b(k, j));
                }
                const long double want = Op == GemmOp::Assign ? ref
                                         : Op == GemmOp::Add  ? c0(i, j) + ref
                                                              : c0(i, j) - ref;
                const long double tol = 2.0L * eps * ((K + 2) * mag + std::fabs((long double)c0(i, j)));
                if (std::fabs((long double)got - want) > tol && ++mismatches <= 5) {
                    ADD_FAILURE() << "C(" << i << "," << j << ") = " << got << ", reference " << (double)want;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(c.TouchedPadding(), 0);
}

} // namespace tarvo::testing
