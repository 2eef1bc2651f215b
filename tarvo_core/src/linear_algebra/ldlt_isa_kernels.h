// Kernels of the LDLT factorization for one instruction set. This file has no include guard on
// purpose: ldlt.cpp includes it once inside tarvo::details::avx2 and once inside
// tarvo::details::avx512 (compiled for AVX-512), and `simd::` below names the lanes of that
// instruction set. Every element receives the same fused updates in the same order on both; only
// the number of rows per vector differs.

using krylov::Direction;

template <typename T> inline T FusedSub(T a, T b, T c) {
    return std::fma(-a, b, c);
}

// C -= A * B through the engine's size dispatch, C and A column-major.
template <typename T, int FixedN, Direction LB>
inline void SubtractProduct(T* c, const T* a, const T* b, int32_t ld, int32_t M, int32_t N, int32_t K) {
    GemmImpl<T, GemmOp::Subtract, Direction::ColMajor, Direction::ColMajor, LB, -1, FixedN, -1>(
        ColMajorAccessor<T>{c, ld}, ColMajorAccessor<const T>{a, ld}, LayoutAccessor<const T, LB>{b, ld}, M, N, K);
}

// A pivot fails when it is zero relative to its column's input diagonal, or when it or its
// reciprocal is not a finite number.
template <typename T> inline bool PivotFails(T d, T threshold) {
    return !(std::abs(d) > threshold) || !std::isfinite(d) || !std::isfinite(T(1) / d);
}

// Rows [r0, r1) of a column in vectors of L: the loops below run whole vectors and one masked vector
// at the end.
template <typename L, typename F> inline void ForRows(int32_t r0, int32_t r1, F&& f) {
    constexpr int W = L::kWidth;
    // Rows are never negative; saying so keeps the compiler from warning about stores it imagines
    // at negative offsets in the whole-vector loop of short blocks.
    if (r0 < 0) {
        __builtin_unreachable();
    }
    int32_t i = r0;
    for (; i + W <= r1; i += W) {
        f(i, true, typename L::Mask{});
    }
    if (i < r1) {
        f(i, false, L::MakeMask(r1 - i));
    }
}

template <typename L> struct ColumnOps {
    using T = typename L::Element;
    using V = typename L::V;
    using Mask = typename L::Mask;
    static V Load(const T* p, bool full, Mask m) { return full ? L::Load(p) : L::LoadMasked(p, m); }
    static void Store(T* p, V v, bool full, Mask m) {
        if (full) {
            L::Store(p, v);
        } else {
            L::StoreMasked(p, m, v);
        }
    }
};

// In-register transposes of a full tile: t[c] holds column c on entry, row c on return.
inline void TransposeTile(__m256 (&t)[8]) {
    const __m256 a0 = _mm256_unpacklo_ps(t[0], t[1]), a1 = _mm256_unpackhi_ps(t[0], t[1]);
    const __m256 a2 = _mm256_unpacklo_ps(t[2], t[3]), a3 = _mm256_unpackhi_ps(t[2], t[3]);
    const __m256 a4 = _mm256_unpacklo_ps(t[4], t[5]), a5 = _mm256_unpackhi_ps(t[4], t[5]);
    const __m256 a6 = _mm256_unpacklo_ps(t[6], t[7]), a7 = _mm256_unpackhi_ps(t[6], t[7]);
    const __m256 b0 = _mm256_shuffle_ps(a0, a2, 0x44), b1 = _mm256_shuffle_ps(a0, a2, 0xEE);
    const __m256 b2 = _mm256_shuffle_ps(a1, a3, 0x44), b3 = _mm256_shuffle_ps(a1, a3, 0xEE);
    const __m256 b4 = _mm256_shuffle_ps(a4, a6, 0x44), b5 = _mm256_shuffle_ps(a4, a6, 0xEE);
    const __m256 b6 = _mm256_shuffle_ps(a5, a7, 0x44), b7 = _mm256_shuffle_ps(a5, a7, 0xEE);
    t[0] = _mm256_permute2f128_ps(b0, b4, 0x20);
    t[1] = _mm256_permute2f128_ps(b1, b5, 0x20);
    t[2] = _mm256_permute2f128_ps(b2, b6, 0x20);
    t[3] = _mm256_permute2f128_ps(b3, b7, 0x20);
    t[4] = _mm256_permute2f128_ps(b0, b4, 0x31);
    t[5] = _mm256_permute2f128_ps(b1, b5, 0x31);
    t[6] = _mm256_permute2f128_ps(b2, b6, 0x31);
    t[7] = _mm256_permute2f128_ps(b3, b7, 0x31);
}
inline void TransposeTile(__m256d (&t)[4]) {
    const __m256d a0 = _mm256_unpacklo_pd(t[0], t[1]), a1 = _mm256_unpackhi_pd(t[0], t[1]);
    const __m256d a2 = _mm256_unpacklo_pd(t[2], t[3]), a3 = _mm256_unpackhi_pd(t[2], t[3]);
    t[0] = _mm256_permute2f128_pd(a0, a2, 0x20);
    t[1] = _mm256_permute2f128_pd(a1, a3, 0x20);
    t[2] = _mm256_permute2f128_pd(a0, a2, 0x31);
    t[3] = _mm256_permute2f128_pd(a1, a3, 0x31);
}

// Diagonal block of the panel [p, p + P): column k receives, for j = p .. k-1 in order,
// A(i, k) -= L(i, j) u(j, k) on and below its diagonal, is tested (unless diag is null) and
// scaled. Done right-looking (each finished column is applied to the later ones at once), which
// gives every element the same sequence of fused updates. Rows above a column's diagonal inside
// the block are strict upper triangle, whose values are not part of the result, so whole vectors
// may run over them.
template <typename T, int P> uint32_t FactorDiagonalBlock(T* a, int32_t ld, int32_t p, const T* diag, T eps) {
    // Vectors that divide the panel: the columns stay in registers.
    using L = simd::PanelLanes<T>;
    using Ops = ColumnOps<L>;
    constexpr int W = L::kWidth;
    uint32_t zeros = 0;
    alignas(32) T u[P < W ? W : P];
    for (int32_t kk = 0; kk < P; ++kk) {
        const int32_t k = p + kk;
        T* colk = a + int64_t(k) * ld + p;
        const T d = colk[kk];
        if (diag != nullptr && PivotFails(d, eps * diag[k])) {
            colk[kk] = T(0);
            ++zeros;
            // The column's unscaled values count as 0 in the later columns: nothing to apply.
            continue;
        }
        // The unscaled values go to the scratch and the column is scaled, both as whole vectors so
        // that the loads below read what was stored in one piece; the diagonal takes 1/d.
        const T r = T(1) / d;
        const auto rv = L::Set1(r);
        ForRows<L>(kk / W * W, P, [&](int32_t i, bool full, typename L::Mask m) {
            const auto v = Ops::Load(colk + i, full, m);
            Ops::Store(u + i, v, full, m);
            auto scaled = L::Mul(v, rv);
            if (i <= kk) {
                scaled = L::Select(v, scaled, L::LanesAbove(kk - i));
                scaled = L::Select(scaled, rv, L::LaneAt(kk - i));
            }
            Ops::Store(colk + i, scaled, full, m);
        });
        // Rows from the vector holding row kk+1 on: the rows above a later column's diagonal that
        // this touches lie in the strict upper triangle.
        const int32_t vStart = (kk + 1) / W;
        if constexpr (P % W == 0) {
            constexpr int NV = P / W;
            typename L::V lk[NV];
            TARVO_UNROLL
            for (int v = 0; v < NV; ++v) {
                lk[v] = v >= vStart ? L::Load(colk + v * W) : L::Zero();
            }
            for (int32_t k2 = kk + 1; k2 < P; ++k2) {
                T* col2 = a + int64_t(p + k2) * ld + p;
                const auto ub = L::Set1(u[k2]);
                TARVO_UNROLL
                for (int v = 0; v < NV; ++v) {
                    if (v >= vStart) {
                        L::Store(col2 + v * W, L::Fnmadd(lk[v], ub, L::Load(col2 + v * W)));
                    }
                }
            }
        } else {
            for (int32_t k2 = kk + 1; k2 < P; ++k2) {
                T* col2 = a + int64_t(p + k2) * ld + p;
                const auto ub = L::Set1(u[k2]);
                ForRows<L>(vStart * W, P, [&](int32_t i, bool full, typename L::Mask m) {
                    Ops::Store(col2 + i, L::Fnmadd(Ops::Load(colk + i, full, m), ub, Ops::Load(col2 + i, full, m)),
                               full, m);
                });
            }
        }
    }
    return zeros;
}

// Rows [r0, r1) below the panel, the panel's columns [c0, c0 + G) (a group): eliminated among
// themselves, column c ascending, A(i, c) -= A(i, c') L(c, c') for c' = c0 .. c-1 in order, with
// the still unscaled values A(i, c').
template <typename T, int G> void EliminateGroup(T* a, int32_t ld, int32_t r0, int32_t r1, int32_t c0) {
    using L = simd::Lanes<T>;
    using Ops = ColumnOps<L>;
    using V = typename L::V;
    T* cols[G];
    V lk[G][G];
    for (int c = 0; c < G; ++c) {
        cols[c] = a + int64_t(c0 + c) * ld;
        for (int c2 = 0; c2 < c; ++c2) {
            lk[c][c2] = L::Set1(a[(c0 + c) + int64_t(c0 + c2) * ld]);
        }
    }
    ForRows<L>(r0, r1, [&](int32_t i, bool full, typename L::Mask m) {
        V v[G];
        TARVO_UNROLL
        for (int c = 0; c < G; ++c) {
            v[c] = Ops::Load(cols[c] + i, full, m);
            TARVO_UNROLL
            for (int c2 = 0; c2 < c; ++c2) {
                v[c] = L::Fnmadd(v[c2], lk[c][c2], v[c]);
            }
            Ops::Store(cols[c] + i, v[c], full, m);
        }
    });
}

// Rows [r0, r1) below the panel [p, p + P): element (k, i) of the upper triangle takes the
// unscaled value A(i, k) for the later panels, and A(i, k) is scaled by the reciprocal pivot.
template <typename T, int P> void StoreUnscaledAndScale(T* a, int32_t ld, int32_t p, int32_t r0, int32_t r1) {
    using L = simd::PanelLanes<T>;
    using V = typename L::V;
    constexpr int W = L::kWidth;
    int32_t i0 = r0;
    if constexpr (P % W == 0) {
        // Square tiles of W rows by W panel columns: scaled in place, transposed in registers and
        // stored down the columns of the upper triangle.
        V r[P];
        TARVO_UNROLL
        for (int kk = 0; kk < P; ++kk) {
            r[kk] = L::Set1(a[(p + kk) + int64_t(p + kk) * ld]);
        }
        for (; i0 + W <= r1; i0 += W) {
            TARVO_UNROLL
            for (int t = 0; t < P; t += W) {
                V tile[W];
                TARVO_UNROLL
                for (int c = 0; c < W; ++c) {
                    T* col = a + int64_t(p + t + c) * ld + i0;
                    tile[c] = L::Load(col);
                    L::Store(col, L::Mul(tile[c], r[t + c]));
                }
                TransposeTile(tile);
                TARVO_UNROLL
                for (int c = 0; c < W; ++c) {
                    L::Store(a + (p + t) + int64_t(i0 + c) * ld, tile[c]);
                }
            }
        }
    }
    for (int32_t kk = 0; kk < P; ++kk) {
        const int32_t k = p + kk;
        T* col = a + int64_t(k) * ld;
        const T r = col[k];
        for (int32_t i = i0; i < r1; ++i) {
            const T v = col[i];
            a[k + int64_t(i) * ld] = v;
            col[i] = v * r;
        }
    }
}

// Columns [q, n) one at a time, after the trailing update; pivots are tested unless diag is null.
// With an Order known when compiling, the whole matrix of that order (q = 0, n = Order): the same
// operations in the same order, every loop bound a constant so that the loops unroll. A single
// body's 6 x 6 block is factored several times a step, and the general loops' bookkeeping cost
// several times the arithmetic at that size.
template <typename T, int Order = 0>
uint32_t FactorTail(T* a, int32_t n, int32_t ld, int32_t q, const T* diag, T eps) {
    if constexpr (Order > 0) {
        n = Order;
        q = 0;
    }
    uint32_t zeros = 0;
    TARVO_UNROLL
    for (int32_t k = q; k < n; ++k) {
        T* colk = a + int64_t(k) * ld;
        TARVO_UNROLL
        for (int32_t i = k; i < n; ++i) {
            T v = colk[i];
            TARVO_UNROLL
            for (int32_t j = q; j < k; ++j) {
                v = FusedSub(a[i + int64_t(j) * ld], colk[j], v);
            }
            colk[i] = v;
        }
        const T d = colk[k];
        if (diag != nullptr && PivotFails(d, eps * diag[k])) {
            colk[k] = T(0);
            ++zeros;
            for (int32_t i = k + 1; i < n; ++i) {
                a[k + int64_t(i) * ld] = T(0);
            }
            continue;
        }
        const T r = T(1) / d;
        TARVO_UNROLL
        for (int32_t i = k + 1; i < n; ++i) {
            a[k + int64_t(i) * ld] = colk[i];
            colk[i] *= r;
        }
        colk[k] = r;
    }
    return zeros;
}

// The largest order that small factors and solves handle with their order known when compiling.
constexpr int32_t kLargestSmallOrder = 8;

// fn(std::integral_constant<int, n>{}) for an order n in [1, kLargestSmallOrder].
template <typename Fn> decltype(auto) WithSmallOrder(int32_t n, Fn&& fn) {
    switch (n) {
    case 1: return fn(std::integral_constant<int, 1>{});
    case 2: return fn(std::integral_constant<int, 2>{});
    case 3: return fn(std::integral_constant<int, 3>{});
    case 4: return fn(std::integral_constant<int, 4>{});
    case 5: return fn(std::integral_constant<int, 5>{});
    case 6: return fn(std::integral_constant<int, 6>{});
    case 7: return fn(std::integral_constant<int, 7>{});
    default: return fn(std::integral_constant<int, 8>{});
    }
}

// The panels and the tail of the factorization; diag holds the input's diagonal magnitudes for
// the pivot test, or is null for none.
template <typename T, int P> uint32_t FactorizePanels(T* a, int32_t n, int32_t ld, const T* diag, bool report) {
    const T eps = std::numeric_limits<T>::epsilon();

    // Below one panel the factorization is the tail alone.
    if (n < P && n <= kLargestSmallOrder) {
        const uint32_t zeros = WithSmallOrder(
            n, [&](auto order) { return FactorTail<T, decltype(order)::value>(a, n, ld, 0, diag, eps); });
        if (zeros != 0 && report) {
            LogLdltSingular();
        }
        return zeros;
    }

    int32_t p = 0;
    for (; p + P <= n; p += P) {
        T* panel = a + int64_t(p) * ld;
        // Earlier columns' multipliers times their stored unscaled rows.
        if (p > 0) {
            SubtractProduct<T, P, Direction::ColMajor>(panel + p, a + p, panel, ld, n - p, P, p);
        }
        const uint32_t zeros = FactorDiagonalBlock<T, P>(a, ld, p, diag, eps);
        if (zeros != 0) {
            if (report) {
                LogLdltSingular();
            }
            return zeros;
        }
        const int32_t rb = p + P;
        if (rb < n) {
            if constexpr (P == 4) {
                EliminateGroup<T, 4>(a, ld, rb, n, p);
            } else {
                for (int32_t g = 0; g < P; g += 6) {
                    if (g > 0) {
                        // The group's columns of the rows below minus the earlier panel columns'
                        // unscaled values times the group's multipliers, read row-wise.
                        SubtractProduct<T, 6, Direction::RowMajor>(a + rb + int64_t(p + g) * ld,
                                                                   a + rb + int64_t(p) * ld,
                                                                   a + (p + g) + int64_t(p) * ld, ld, n - rb, 6, g);
                    }
                    EliminateGroup<T, 6>(a, ld, rb, n, p + g);
                }
            }
            StoreUnscaledAndScale<T, P>(a, ld, p, rb, n);
        }
    }

    const int32_t q = p;
    if (q == n) {
        return 0;
    }
    if (q > 0) {
        SubtractProduct<T, -1, Direction::ColMajor>(a + q + int64_t(q) * ld, a + q, a + int64_t(q) * ld, ld, n - q,
                                                    n - q, q);
    }
    const uint32_t zeros = FactorTail<T>(a, n, ld, q, diag, eps);
    if (zeros != 0 && report) {
        LogLdltSingular();
    }
    return zeros;
}
