// Kernel templates of the dense products for one instruction set. This file has no include guard
// on purpose: gemm_kernels.h includes it once inside tarvo::details::avx2 and once inside
// tarvo::details::avx512 (compiled for AVX-512), and `simd::` below names the lanes of that
// instruction set. Both copies run the same operations in the same order on every result element;
// the instruction sets differ only in how many rows and columns share one register tile.
//
// Everything this file uses from outside (the trace seam, operand helpers, scratch) is declared in
// gemm_kernels.h before it is included; it includes nothing itself. TARVO_GEMM_KERNELS_AVX512 is
// defined for the AVX-512 copy, whose dot-form tiles are its own (four result columns per register).

// ---------------------------------------------------------------------------------------------
// Register helpers

template <GemmOp Op, typename L> inline typename L::V ApplyVector(typename L::V c, typename L::V v) {
    if constexpr (Op == GemmOp::Assign) {
        return v;
    } else if constexpr (Op == GemmOp::Add) {
        return L::Add(c, v);
    } else {
        return L::Sub(c, v);
    }
}

// Applies the first `lanes` (1..W) values of v to the contiguous destination p: a whole vector, or
// a masked one that leaves the rest of the vector's span untouched.
template <typename L, GemmOp Op> inline void ApplyTileColumn(typename L::Element* p, typename L::V v, int lanes) {
    if (lanes >= L::kWidth) {
        if constexpr (Op == GemmOp::Assign) {
            L::Store(p, v);
        } else {
            L::Store(p, ApplyVector<Op, L>(L::Load(p), v));
        }
    } else {
        const auto m = L::MakeMask(lanes);
        if constexpr (Op == GemmOp::Assign) {
            L::StoreMasked(p, m, v);
        } else {
            L::StoreMasked(p, m, ApplyVector<Op, L>(L::LoadMasked(p, m), v));
        }
    }
}

// Applies `lanes` consecutive result rows held in v to the destination at (row, col).
template <typename L, GemmOp Op, typename CAcc>
inline void ApplyRows(const CAcc& C, int32_t row, int32_t col, typename L::V v, int lanes) {
    using T = typename L::Element;
    constexpr int W = L::kWidth;
    const int64_t rowStep = RowStepOf(C);
    T* p = C.data + row * rowStep + col * ColStepOf(C);
    if (rowStep == 1) {
        ApplyTileColumn<L, Op>(p, v, lanes);
        return;
    }
    alignas(64) T tmp[W];
    L::Store(tmp, v);
    for (int i = 0; i < lanes; ++i) {
        p[i * rowStep] = ApplyScalar<Op>(p[i * rowStep], tmp[i]);
    }
}

// ---------------------------------------------------------------------------------------------
// Strip form: C op= X*Y for a column-major X; C and Y in either layout.

// One register tile: NV vectors of rows (the last one partial when Masked) by NC result columns,
// over the whole depth.
template <typename T, GemmOp Op, int KFixed, bool Chain, int NV, int NC, bool Masked, typename CAcc, typename YAcc>
inline void StripTile(const CAcc& C, const ColMajorAccessor<const T>& X, const YAcc& Y, int32_t row, int32_t j0,
                      int32_t depth, typename simd::Lanes<T>::Mask mask, int lastLanes) {
    using L = simd::Lanes<T>;
    using V = typename L::V;
    constexpr int W = L::kWidth;
    const int32_t K = KFixed > 0 ? KFixed : depth;

    const T* x = X.data + row;
    const int64_t xs = X.colStride;
    const int64_t yk = RowStepOf(Y);
    const T* yc[NC];
    TARVO_UNROLL
    for (int c = 0; c < NC; ++c) {
        yc[c] = Y.data + (j0 + c) * ColStepOf(Y);
    }
    auto loadX = [&](int v, int64_t k) TARVO_ALWAYS_INLINE -> V {
        const T* p = x + v * W + k * xs;
        if constexpr (Masked) {
            if (v == NV - 1) {
                return L::Keep(L::LoadMasked(p, mask));
            }
        }
        return L::Keep(L::Load(p));
    };

    V acc[NV][NC];
    TARVO_UNROLL
    for (int v = 0; v < NV; ++v) {
        TARVO_UNROLL
        for (int c = 0; c < NC; ++c) {
            acc[v][c] = L::Zero();
        }
    }

    int32_t k = 0;
    if constexpr (Chain) {
        for (; k < K; ++k) {
            V a[NV];
            TARVO_UNROLL
            for (int v = 0; v < NV; ++v) {
                a[v] = loadX(v, k);
            }
            TARVO_UNROLL
            for (int c = 0; c < NC; ++c) {
                const V b = L::Broadcast(yc[c] + k * yk);
                TARVO_UNROLL
                for (int v = 0; v < NV; ++v) {
                    acc[v][c] = L::Fma(a[v], b, acc[v][c]);
                }
            }
        }
    } else {
        for (; k + 4 <= K; k += 4) {
            V t[NV][NC];
            {
                V a[NV];
                TARVO_UNROLL
                for (int v = 0; v < NV; ++v) {
                    a[v] = loadX(v, k + 1);
                }
                TARVO_UNROLL
                for (int c = 0; c < NC; ++c) {
                    const V b = L::Broadcast(yc[c] + (k + 1) * yk);
                    TARVO_UNROLL
                    for (int v = 0; v < NV; ++v) {
                        t[v][c] = L::Mul(a[v], b);
                    }
                }
            }
            auto fuseStep = [&](int32_t kk) TARVO_ALWAYS_INLINE {
                V a[NV];
                TARVO_UNROLL
                for (int v = 0; v < NV; ++v) {
                    a[v] = loadX(v, kk);
                }
                TARVO_UNROLL
                for (int c = 0; c < NC; ++c) {
                    const V b = L::Broadcast(yc[c] + kk * yk);
                    TARVO_UNROLL
                    for (int v = 0; v < NV; ++v) {
                        t[v][c] = L::Fma(a[v], b, t[v][c]);
                    }
                }
            };
            fuseStep(k);
            fuseStep(k + 2);
            fuseStep(k + 3);
            TARVO_UNROLL
            for (int v = 0; v < NV; ++v) {
                TARVO_UNROLL
                for (int c = 0; c < NC; ++c) {
                    acc[v][c] = L::Add(acc[v][c], t[v][c]);
                }
            }
        }
        for (; k < K; ++k) {
            V a[NV];
            TARVO_UNROLL
            for (int v = 0; v < NV; ++v) {
                a[v] = loadX(v, k);
            }
            TARVO_UNROLL
            for (int c = 0; c < NC; ++c) {
                const V b = L::Broadcast(yc[c] + k * yk);
                TARVO_UNROLL
                for (int v = 0; v < NV; ++v) {
                    acc[v][c] = L::Fma(a[v], b, acc[v][c]);
                }
            }
        }
    }

    TARVO_UNROLL
    for (int c = 0; c < NC; ++c) {
        TARVO_UNROLL
        for (int v = 0; v < NV; ++v) {
            const int lanes = (Masked && v == NV - 1) ? lastLanes : W;
            ApplyRows<L, Op>(C, row + v * W, j0 + c, acc[v][c], lanes);
        }
    }
}

// The next smaller tile width for the columns left over: every width is used at most once.
inline constexpr int NextStripTileColumns(int nc) {
    return nc == 3 ? 2 : nc / 2;
}

// Columns j .. j + r - 1 (r < 2 * NC) in tiles of NC, then of the smaller widths.
template <typename T, GemmOp Op, int KFixed, bool Chain, int NV, int NC, bool Masked, typename CAcc, typename YAcc>
inline void StripTileRest(const CAcc& C, const ColMajorAccessor<const T>& X, const YAcc& Y, int32_t row, int32_t j,
                          int32_t r, int32_t K, typename simd::Lanes<T>::Mask mask, int lastLanes) {
    if (r >= NC) {
        StripTile<T, Op, KFixed, Chain, NV, NC, Masked>(C, X, Y, row, j, K, mask, lastLanes);
        j += NC;
        r -= NC;
    }
    if constexpr (NC > 1) {
        StripTileRest<T, Op, KFixed, Chain, NV, NextStripTileColumns(NC), Masked>(C, X, Y, row, j, r, K, mask,
                                                                                  lastLanes);
    }
}

template <typename T, GemmOp Op, int KFixed, bool Chain, int NV, bool Masked, typename CAcc, typename YAcc>
inline void StripTileColumns(const CAcc& C, const ColMajorAccessor<const T>& X, const YAcc& Y, int32_t row, int32_t N,
                             int32_t K, typename simd::Lanes<T>::Mask mask, int lastLanes) {
    constexpr int NC = simd::kStripTileColumns<Chain, NV>;
    int32_t j = 0;
    for (; j + NC <= N; j += NC) {
        StripTile<T, Op, KFixed, Chain, NV, NC, Masked>(C, X, Y, row, j, K, mask, lastLanes);
    }
    if (j < N) {
        StripTileRest<T, Op, KFixed, Chain, NV, NextStripTileColumns(NC), Masked>(C, X, Y, row, j, N - j, K, mask,
                                                                                  lastLanes);
    }
}

// `rows` rows from row (1 .. NV * W): the tiles of that many vectors, the last one partial when the
// count is not a multiple of the width; over all N columns, or over the single result column.
template <typename T, GemmOp Op, int KFixed, bool Chain, int NV, bool OneColumn, typename CAcc, typename YAcc>
inline void StripRows(const CAcc& C, const ColMajorAccessor<const T>& X, const YAcc& Y, int32_t N, int32_t K,
                      int32_t row, int32_t rows) {
    using L = simd::Lanes<T>;
    constexpr int W = L::kWidth;
    if constexpr (NV > 1) {
        if (rows <= (NV - 1) * W) {
            StripRows<T, Op, KFixed, Chain, NV - 1, OneColumn>(C, X, Y, N, K, row, rows);
            return;
        }
    }
    const int lastLanes = rows - (NV - 1) * W;
    const auto mask = L::MakeMask(lastLanes);
    if constexpr (OneColumn) {
        if (lastLanes == W) {
            StripTile<T, Op, KFixed, Chain, NV, 1, false>(C, X, Y, row, 0, K, mask, W);
        } else {
            StripTile<T, Op, KFixed, Chain, NV, 1, true>(C, X, Y, row, 0, K, mask, lastLanes);
        }
    } else {
        if (lastLanes == W) {
            StripTileColumns<T, Op, KFixed, Chain, NV, false>(C, X, Y, row, N, K, mask, W);
        } else {
            StripTileColumns<T, Op, KFixed, Chain, NV, true>(C, X, Y, row, N, K, mask, lastLanes);
        }
    }
}

// Rows row0 .. row0 + rows - 1 of C over all N columns, held in registers as groups of up to
// kStripTileVectors full-width vectors of rows (four for a single column, whose tile needs no more
// registers than that), the last one partial when the count is not a multiple of the width.
template <typename T, GemmOp Op, int KFixed, bool Chain, typename CAcc, typename YAcc>
void StripBlock(const CAcc& C, const ColMajorAccessor<const T>& X, const YAcc& Y, int32_t N, int32_t K, int32_t row0,
                int32_t rows) {
    constexpr int W = simd::Lanes<T>::kWidth;
    if (N == 1) {
        for (int32_t done = 0; done < rows; done += 4 * W) {
            StripRows<T, Op, KFixed, Chain, 4, true>(C, X, Y, N, K, row0 + done,
                                                     rows - done < 4 * W ? rows - done : 4 * W);
        }
        return;
    }
    constexpr int NV = simd::kStripTileVectors;
    for (int32_t done = 0; done < rows; done += NV * W) {
        StripRows<T, Op, KFixed, Chain, NV, false>(C, X, Y, N, K, row0 + done,
                                                   rows - done < NV * W ? rows - done : NV * W);
    }
}

// R rows starting at r0 (one or more strips), over N result columns.
// With a row-major C and a row-wise right factor the registers may run along the contiguous rows
// of C and Y instead (the rows seen transposed), which saves scattering every result; every result
// keeps its summation order.
template <typename T, GemmOp Op, int KFixed, bool Chain, typename CAcc, typename YAcc>
void StripPanelColumns(const CAcc& C, const ColMajorAccessor<const T>& X, const YAcc& Y, int32_t N, int32_t K,
                       int32_t r0, int32_t R) {
    if (N <= 0 || R <= 0) {
        return;
    }
    if constexpr (CAcc::kDirection == krylov::Direction::RowMajor && YAcc::kDirection == krylov::Direction::RowMajor) {
        // Worth it when the columns fill at least one vector, or outnumber the strip's rows.
        if (N >= simd::Lanes<T>::kWidth || N >= R) {
            const ColMajorAccessor<T> ct{C.data + int64_t(r0) * C.rowStride, C.rowStride};
            const ColMajorAccessor<const T> xt{Y.data, Y.rowStride};
            const RowMajorAccessor<const T> yt{X.data + r0, X.colStride};
            StripBlock<T, Op, KFixed, Chain>(ct, xt, yt, R, K, 0, N);
            return;
        }
    }
    StripBlock<T, Op, KFixed, Chain>(C, X, Y, N, K, r0, R);
}

// The strips of MatMatStripKernel (strips of 32, one of 16, one of the last 1..15 rows; see
// TraceStripLayout in gemm_kernels.h). Every strip is a whole number of vectors but the last, so the
// strips are computed in groups of kStripGroupRows rows (one strip with AVX2, two with AVX-512)
// without changing any tile. Column chunk by column chunk: each element is computed on its own, so
// every row group of one chunk runs before the next chunk, which keeps the chunk of C being written
// within a few pages and the chunk of Y in the first-level cache.
template <typename T, GemmOp Op, int KFixed, bool Chain, typename CAcc, typename YAcc>
void MatMatStrips(const CAcc& C, const ColMajorAccessor<const T>& X, const YAcc& Y, int32_t M, int32_t N, int32_t K) {
    constexpr int32_t kColumnChunk = simd::kStripColumnChunk;
    constexpr int32_t G = simd::kStripGroupRows;
    static_assert(G % 32 == 0);
    for (int32_t c0 = 0; c0 < N; c0 += kColumnChunk) {
        const int32_t n = N - c0 < kColumnChunk ? N - c0 : kColumnChunk;
        const CAcc c = ShiftColumns(C, c0);
        const YAcc y = ShiftColumns(Y, c0);
        for (int32_t r = 0; r < M; r += G) {
            StripPanelColumns<T, Op, KFixed, Chain>(c, X, y, n, K, r, M - r < G ? M - r : G);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Dot form: C op= A*B for a row-major A; B and C in either layout. Every 128-bit lane of a register
// is the accumulator of one result (4 floats or 2 doubles of the depth side by side): AVX2 puts two
// result columns in one register, AVX-512 four.

// n (1..4) contiguous floats from p, the rest of the vector zero.
inline __m128 LoadRow4(const float* p, int n) {
    if (n == 4) {
        return _mm_loadu_ps(p);
    }
    alignas(16) static constexpr int32_t kTable[8] = {-1, -1, -1, -1, 0, 0, 0, 0};
    return _mm_maskload_ps(p, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTable + 4 - n)));
}

template <typename BAcc> inline __m128 LoadDotColumn4(const BAcc& B, int32_t k, int32_t j, int n) {
    const float* p = B.data + k * RowStepOf(B) + j * ColStepOf(B);
    if constexpr (BAcc::kDirection == krylov::Direction::ColMajor) {
        return LoadRow4(p, n);
    } else {
        const int64_t s = B.rowStride;
        alignas(16) float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int i = 0; i < n; ++i) {
            v[i] = p[i * s];
        }
        return _mm_load_ps(v);
    }
}

template <typename BAcc> inline __m128d LoadDotColumn2(const BAcc& B, int32_t k, int32_t j) {
    const double* p = B.data + k * RowStepOf(B) + j * ColStepOf(B);
    if constexpr (BAcc::kDirection == krylov::Direction::ColMajor) {
        return _mm_loadu_pd(p);
    } else {
        return _mm_set_pd(p[B.rowStride], p[0]);
    }
}

#if defined(TARVO_GEMM_KERNELS_AVX512)

// hadd within each 128-bit lane: [a0 + a1, a2 + a3, b0 + b1, b2 + b3] per lane for floats,
// [a0 + a1, b0 + b1] for doubles. (The masked forms of the intrinsics below avoid GCC's undefined
// source operand, which its own headers then report as uninitialised.)
inline __m512 PairSums(__m512 a, __m512 b) {
    return _mm512_add_ps(_mm512_shuffle_ps(a, b, 0x88), _mm512_shuffle_ps(a, b, 0xDD));
}
inline __m512d PairSums(__m512d a, __m512d b) {
    return _mm512_add_pd(_mm512_shuffle_pd(a, b, 0x00), _mm512_shuffle_pd(a, b, 0xFF));
}

// One 128-bit chunk in every 128-bit lane.
inline __m512 BroadcastChunk(__m128 v) {
    return _mm512_maskz_broadcast_f32x4(0xFFFF, v);
}
inline __m512d BroadcastChunk(__m128d v) {
    return _mm512_maskz_broadcast_f64x2(0xFF, v);
}

template <int R, int NCOL, GemmOp Op, int KFixed, typename CAcc, typename BAcc>
inline void DotTile(const CAcc& C, const RowMajorAccessor<const float>& A, const BAcc& B, int32_t r0, int32_t j,
                    int32_t depth) {
    using L8 = simd::HalfLanes<float>;
    const int32_t K = KFixed > 0 ? KFixed : depth;
    __m512 acc[R];
    const float* arow[R];
    TARVO_UNROLL
    for (int r = 0; r < R; ++r) {
        acc[r] = _mm512_setzero_ps();
        arow[r] = A.data + int64_t(r0 + r) * A.rowStride;
    }
    // Lane c holds the chunk of column j + c; columns past NCOL stay zero.
    auto loadB = [&](int32_t k, int n) TARVO_ALWAYS_INLINE -> __m512 {
        __m512 b = _mm512_zextps128_ps512(LoadDotColumn4(B, k, j, n));
        if constexpr (NCOL > 1) {
            b = _mm512_insertf32x4(b, LoadDotColumn4(B, k, j + 1, n), 1);
        }
        if constexpr (NCOL > 2) {
            b = _mm512_insertf32x4(b, LoadDotColumn4(B, k, j + 2, n), 2);
        }
        if constexpr (NCOL > 3) {
            b = _mm512_insertf32x4(b, LoadDotColumn4(B, k, j + 3, n), 3);
        }
        return b;
    };
    int32_t k = 0;
    for (; k + 4 <= K; k += 4) {
        const __m512 b = loadB(k, 4);
        TARVO_UNROLL
        for (int r = 0; r < R; ++r) {
            acc[r] = _mm512_fmadd_ps(BroadcastChunk(_mm_loadu_ps(arow[r] + k)), b, acc[r]);
        }
    }
    if (k < K) {
        const int n = K - k;
        const __m512 b = loadB(k, n);
        TARVO_UNROLL
        for (int r = 0; r < R; ++r) {
            acc[r] = _mm512_fmadd_ps(BroadcastChunk(LoadRow4(arow[r] + k, n)), b, acc[r]);
        }
    }
    // (l0 + l1) + (l2 + l3) of every accumulator lane, as hadd(hadd(a0, a1), hadd(a2, a3)) within
    // each 128-bit lane: rows 0..3 of column j + c end up in lane c of lo, rows 4..7 in lane c of hi.
    __m512 full[8];
    TARVO_UNROLL
    for (int r = 0; r < 8; ++r) {
        full[r] = r < R ? acc[r] : _mm512_setzero_ps();
    }
    const __m512 lo = PairSums(PairSums(full[0], full[1]), PairSums(full[2], full[3]));
    const __m512 hi = R > 4 ? PairSums(PairSums(full[4], full[5]), PairSums(full[6], full[7])) : _mm512_setzero_ps();
    auto apply = [&]<int c>() TARVO_ALWAYS_INLINE {
        if constexpr (c < NCOL) {
            const __m256 rows =
                _mm256_set_m128(_mm512_maskz_extractf32x4_ps(0xF, hi, c), _mm512_maskz_extractf32x4_ps(0xF, lo, c));
            ApplyRows<L8, Op>(C, r0, j + c, rows, R);
        }
    };
    apply.template operator()<0>();
    apply.template operator()<1>();
    apply.template operator()<2>();
    apply.template operator()<3>();
}

template <int R, int NCOL, GemmOp Op, int KFixed, typename CAcc, typename BAcc>
inline void DotTile(const CAcc& C, const RowMajorAccessor<const double>& A, const BAcc& B, int32_t r0, int32_t j,
                    int32_t depth) {
    using L4 = simd::HalfLanes<double>;
    const int32_t K = KFixed > 0 ? KFixed : depth;
    __m512d acc[R];
    const double* arow[R];
    TARVO_UNROLL
    for (int r = 0; r < R; ++r) {
        acc[r] = _mm512_setzero_pd();
        arow[r] = A.data + int64_t(r0 + r) * A.rowStride;
    }
    int32_t k = 0;
    for (; k + 2 <= K; k += 2) {
        __m512d b = _mm512_zextpd128_pd512(LoadDotColumn2(B, k, j));
        if constexpr (NCOL > 1) {
            b = _mm512_insertf64x2(b, LoadDotColumn2(B, k, j + 1), 1);
        }
        if constexpr (NCOL > 2) {
            b = _mm512_insertf64x2(b, LoadDotColumn2(B, k, j + 2), 2);
        }
        if constexpr (NCOL > 3) {
            b = _mm512_insertf64x2(b, LoadDotColumn2(B, k, j + 3), 3);
        }
        TARVO_UNROLL
        for (int r = 0; r < R; ++r) {
            acc[r] = _mm512_fmadd_pd(BroadcastChunk(_mm_loadu_pd(arow[r] + k)), b, acc[r]);
        }
    }
    if (k < K) {
        // The odd last step goes into lane 0 of each 128-bit lane only.
        const __m512d b = _mm512_set_pd(0.0, NCOL > 3 ? B(k, j + 3) : 0.0, 0.0, NCOL > 2 ? B(k, j + 2) : 0.0, 0.0,
                                        NCOL > 1 ? B(k, j + 1) : 0.0, 0.0, B(k, j));
        TARVO_UNROLL
        for (int r = 0; r < R; ++r) {
            const __m512d f = _mm512_fmadd_pd(_mm512_set1_pd(arow[r][k]), b, acc[r]);
            acc[r] = _mm512_mask_blend_pd(0x55, acc[r], f);
        }
    }
    // l0 + l1 of every accumulator lane, as hadd(a0, a1) within each 128-bit lane: rows 4q, 4q + 1 of
    // column j + c end up in lane c of h01[q], rows 4q + 2, 4q + 3 in lane c of h23[q].
    __m512d full[8];
    TARVO_UNROLL
    for (int r = 0; r < 8; ++r) {
        full[r] = r < R ? acc[r] : _mm512_setzero_pd();
    }
    TARVO_UNROLL
    for (int q = 0; q < (R + 3) / 4; ++q) {
        const __m512d h01 = PairSums(full[4 * q], full[4 * q + 1]);
        const __m512d h23 = PairSums(full[4 * q + 2], full[4 * q + 3]);
        const int lanes = R - 4 * q < 4 ? R - 4 * q : 4;
        auto apply = [&]<int c>() TARVO_ALWAYS_INLINE {
            if constexpr (c < NCOL) {
                const __m256d rows = _mm256_set_m128d(_mm512_maskz_extractf64x2_pd(0x3, h23, c),
                                                      _mm512_maskz_extractf64x2_pd(0x3, h01, c));
                ApplyRows<L4, Op>(C, r0 + 4 * q, j + c, rows, lanes);
            }
        };
        apply.template operator()<0>();
        apply.template operator()<1>();
        apply.template operator()<2>();
        apply.template operator()<3>();
    }
}

template <typename T, int R, GemmOp Op, int KFixed, typename CAcc, typename BAcc>
inline void MatMatDotPanelFixed(const CAcc& C, const RowMajorAccessor<const T>& A, const BAcc& B, int32_t N, int32_t K,
                                int32_t r0) {
    int32_t j = 0;
    for (; j + 4 <= N; j += 4) {
        DotTile<R, 4, Op, KFixed>(C, A, B, r0, j, K);
    }
    switch (N - j) {
    case 3:
        DotTile<R, 3, Op, KFixed>(C, A, B, r0, j, K);
        break;
    case 2:
        DotTile<R, 2, Op, KFixed>(C, A, B, r0, j, K);
        break;
    case 1:
        DotTile<R, 1, Op, KFixed>(C, A, B, r0, j, K);
        break;
    default:
        break;
    }
}

#else

template <int R, int NCOL, GemmOp Op, int KFixed, typename CAcc, typename BAcc>
inline void DotTile(const CAcc& C, const RowMajorAccessor<const float>& A, const BAcc& B, int32_t r0, int32_t j,
                    int32_t depth) {
    using L8 = simd::Lanes<float>;
    const int32_t K = KFixed > 0 ? KFixed : depth;
    __m256 acc[R];
    const float* arow[R];
    TARVO_UNROLL
    for (int r = 0; r < R; ++r) {
        acc[r] = _mm256_setzero_ps();
        arow[r] = A.data + int64_t(r0 + r) * A.rowStride;
    }
    auto loadB = [&](int32_t k, int n) -> __m256 {
        const __m128 lo = LoadDotColumn4(B, k, j, n);
        const __m128 hi = NCOL == 2 ? LoadDotColumn4(B, k, j + 1, n) : _mm_setzero_ps();
        return _mm256_set_m128(hi, lo);
    };
    int32_t k = 0;
    for (; k + 4 <= K; k += 4) {
        const __m256 b = loadB(k, 4);
        TARVO_UNROLL
        for (int r = 0; r < R; ++r) {
            const __m256 a = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(arow[r] + k));
            acc[r] = _mm256_fmadd_ps(a, b, acc[r]);
        }
    }
    if (k < K) {
        const int n = K - k;
        const __m256 b = loadB(k, n);
        TARVO_UNROLL
        for (int r = 0; r < R; ++r) {
            const __m128 a4 = LoadRow4(arow[r] + k, n);
            acc[r] = _mm256_fmadd_ps(_mm256_set_m128(a4, a4), b, acc[r]);
        }
    }
    // Lane sums of eight accumulators at once: hadd(hadd(a0, a1), hadd(a2, a3)) leaves
    // (l0 + l1) + (l2 + l3) of a0..a3 in lanes 0..3 of each 128-bit half.
    __m256 full[8];
    TARVO_UNROLL
    for (int r = 0; r < 8; ++r) {
        full[r] = r < R ? acc[r] : _mm256_setzero_ps();
    }
    const __m256 g1 = _mm256_hadd_ps(_mm256_hadd_ps(full[0], full[1]), _mm256_hadd_ps(full[2], full[3]));
    const __m256 g2 = _mm256_hadd_ps(_mm256_hadd_ps(full[4], full[5]), _mm256_hadd_ps(full[6], full[7]));
    ApplyRows<L8, Op>(C, r0, j, _mm256_permute2f128_ps(g1, g2, 0x20), R);
    if constexpr (NCOL == 2) {
        ApplyRows<L8, Op>(C, r0, j + 1, _mm256_permute2f128_ps(g1, g2, 0x31), R);
    }
}

template <int R, int NCOL, GemmOp Op, int KFixed, typename CAcc, typename BAcc>
inline void DotTile(const CAcc& C, const RowMajorAccessor<const double>& A, const BAcc& B, int32_t r0, int32_t j,
                    int32_t depth) {
    using L4 = simd::Lanes<double>;
    const int32_t K = KFixed > 0 ? KFixed : depth;
    __m256d acc[R];
    const double* arow[R];
    TARVO_UNROLL
    for (int r = 0; r < R; ++r) {
        acc[r] = _mm256_setzero_pd();
        arow[r] = A.data + int64_t(r0 + r) * A.rowStride;
    }
    int32_t k = 0;
    for (; k + 2 <= K; k += 2) {
        const __m128d lo = LoadDotColumn2(B, k, j);
        const __m128d hi = NCOL == 2 ? LoadDotColumn2(B, k, j + 1) : _mm_setzero_pd();
        const __m256d b = _mm256_set_m128d(hi, lo);
        TARVO_UNROLL
        for (int r = 0; r < R; ++r) {
            const __m256d a = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(arow[r] + k));
            acc[r] = _mm256_fmadd_pd(a, b, acc[r]);
        }
    }
    if (k < K) {
        // The odd last step goes into lane 0 of each half only.
        const __m256d b = _mm256_set_pd(0.0, NCOL == 2 ? B(k, j + 1) : 0.0, 0.0, B(k, j));
        TARVO_UNROLL
        for (int r = 0; r < R; ++r) {
            const __m256d f = _mm256_fmadd_pd(_mm256_set1_pd(arow[r][k]), b, acc[r]);
            acc[r] = _mm256_blend_pd(acc[r], f, 0b0101);
        }
    }
    // hadd(a0, a1) holds l0 + l1 of a0 and a1 per half; two of them give four rows of a column.
    __m256d full[8];
    TARVO_UNROLL
    for (int r = 0; r < 8; ++r) {
        full[r] = r < R ? acc[r] : _mm256_setzero_pd();
    }
    TARVO_UNROLL
    for (int q = 0; q < (R + 3) / 4; ++q) {
        const __m256d h01 = _mm256_hadd_pd(full[4 * q], full[4 * q + 1]);
        const __m256d h23 = _mm256_hadd_pd(full[4 * q + 2], full[4 * q + 3]);
        const int lanes = R - 4 * q < 4 ? R - 4 * q : 4;
        ApplyRows<L4, Op>(C, r0 + 4 * q, j, _mm256_permute2f128_pd(h01, h23, 0x20), lanes);
        if constexpr (NCOL == 2) {
            ApplyRows<L4, Op>(C, r0 + 4 * q, j + 1, _mm256_permute2f128_pd(h01, h23, 0x31), lanes);
        }
    }
}

template <typename T, int R, GemmOp Op, int KFixed, typename CAcc, typename BAcc>
inline void MatMatDotPanelFixed(const CAcc& C, const RowMajorAccessor<const T>& A, const BAcc& B, int32_t N, int32_t K,
                                int32_t r0) {
    int32_t j = 0;
    for (; j + 2 <= N; j += 2) {
        DotTile<R, 2, Op, KFixed>(C, A, B, r0, j, K);
    }
    if (j < N) {
        DotTile<R, 1, Op, KFixed>(C, A, B, r0, j, K);
    }
}

#endif

// A group of R rows (8, or the remaining 1..7), each height its own kernel.
template <typename T, GemmOp Op, int KFixed, typename CAcc, typename BAcc>
void MatMatDotPanel(const CAcc& C, const RowMajorAccessor<const T>& A, const BAcc& B, int32_t N, int32_t K, int32_t r0,
                    int32_t R) {
    TraceShape<T>(GemmTraceKind::DotPanel, R, r0, N);
    switch (R) {
    case 8:
        MatMatDotPanelFixed<T, 8, Op, KFixed>(C, A, B, N, K, r0);
        break;
    case 7:
        MatMatDotPanelFixed<T, 7, Op, KFixed>(C, A, B, N, K, r0);
        break;
    case 6:
        MatMatDotPanelFixed<T, 6, Op, KFixed>(C, A, B, N, K, r0);
        break;
    case 5:
        MatMatDotPanelFixed<T, 5, Op, KFixed>(C, A, B, N, K, r0);
        break;
    case 4:
        MatMatDotPanelFixed<T, 4, Op, KFixed>(C, A, B, N, K, r0);
        break;
    case 3:
        MatMatDotPanelFixed<T, 3, Op, KFixed>(C, A, B, N, K, r0);
        break;
    case 2:
        MatMatDotPanelFixed<T, 2, Op, KFixed>(C, A, B, N, K, r0);
        break;
    case 1:
        MatMatDotPanelFixed<T, 1, Op, KFixed>(C, A, B, N, K, r0);
        break;
    default:
        break;
    }
}

// Rows of C in groups of 8 while 8 remain, then one group of the remaining 1..7.
template <typename T, GemmOp Op, int KFixed, typename CAcc, typename BAcc>
void MatMatDotKernel(const CAcc& C, const RowMajorAccessor<const T>& A, const BAcc& B, int32_t M, int32_t N,
                     int32_t K) {
    int32_t r0 = 0;
    for (; r0 + 8 <= M; r0 += 8) {
        MatMatDotPanel<T, Op, KFixed>(C, A, B, N, K, r0, 8);
    }
    if (r0 < M) {
        MatMatDotPanel<T, Op, KFixed>(C, A, B, N, K, r0, M - r0);
    }
}

// ---------------------------------------------------------------------------------------------
// Blocked kernel

// One 6-column block of B as the micro-kernel reads it: element (d, j) of the block at
// p[d * sK + j * sC]. Full blocks are read in place from B, a last partial block from its packed
// copy (sK 6, sC 1).
template <typename T> struct BlockColumns {
    const T* p;
    int64_t sK;
    int64_t sC;
};

// Micro-kernel: the tile of NV vectors of rows (the last one masked when Masked) of a column-major
// left operand read with step `as` between depth steps (A in place, or a packed panel), by NB
// blocks of 6 columns of B. Each accumulator is one chain of fused multiply-adds over the whole
// depth, applied to C once; only the first w columns of the tile (w <= 6 * NB) are applied.
template <typename T, GemmOp Op, int NV, int NB, bool Masked>
inline void BlockedTile(const ColMajorAccessor<T>& C, const T* a, int64_t as, const BlockColumns<T> (&blocks)[NB],
                        int32_t K, int32_t r0, int32_t c0, int32_t w, typename simd::Lanes<T>::Mask mask,
                        int lastLanes) {
    using L = simd::Lanes<T>;
    using V = typename L::V;
    constexpr int W = L::kWidth;
    V acc[NV][NB * 6];
    TARVO_UNROLL
    for (int v = 0; v < NV; ++v) {
        TARVO_UNROLL
        for (int j = 0; j < NB * 6; ++j) {
            acc[v][j] = L::Zero();
        }
    }
    const T* bp[NB];
    int64_t sK[NB];
    int64_t sC[NB];
    TARVO_UNROLL
    for (int blk = 0; blk < NB; ++blk) {
        bp[blk] = blocks[blk].p;
        sK[blk] = blocks[blk].sK;
        sC[blk] = blocks[blk].sC;
    }
    const T* ap = a;
#pragma GCC unroll 2
    for (int32_t d = 0; d < K; ++d) {
        V av[NV];
        TARVO_UNROLL
        for (int v = 0; v < NV; ++v) {
            av[v] = (Masked && v == NV - 1) ? L::LoadMasked(ap + v * W, mask) : L::Load(ap + v * W);
        }
        TARVO_UNROLL
        for (int blk = 0; blk < NB; ++blk) {
            TARVO_UNROLL
            for (int j = 0; j < 6; ++j) {
                const V bv = L::Broadcast(bp[blk] + j * sC[blk]);
                TARVO_UNROLL
                for (int v = 0; v < NV; ++v) {
                    acc[v][blk * 6 + j] = L::Fma(av[v], bv, acc[v][blk * 6 + j]);
                }
            }
            bp[blk] += sK[blk];
        }
        ap += as;
    }
    TARVO_UNROLL
    for (int j = 0; j < NB * 6; ++j) {
        if (j < w) {
            T* dst = C.data + r0 + (c0 + j) * int64_t(C.colStride);
            TARVO_UNROLL
            for (int v = 0; v < NV; ++v) {
                ApplyTileColumn<L, Op>(dst + v * W, acc[v][j], (Masked && v == NV - 1) ? lastLanes : W);
            }
        }
    }
}

// Packs rows r0..r0+rows-1 of A (either layout) into a panel of P values per depth step; rows
// rows..P-1 are zero.
template <typename T, int P, typename AAcc>
inline void PackPanelA(T* panel, const AAcc& A, int32_t r0, int32_t rows, int32_t K) {
    if constexpr (AAcc::kDirection == krylov::Direction::ColMajor) {
        using L = simd::TileLanes<T, P>;
        constexpr int W = L::kWidth;
        const int64_t cs = A.colStride;
        const T* src = A.data + r0;
        if (rows == P) {
            for (int32_t d = 0; d < K; ++d) {
                TARVO_UNROLL
                for (int v = 0; v < P / W; ++v) {
                    L::Store(panel + int64_t(d) * P + v * W, L::Load(src + d * cs + v * W));
                }
            }
        } else {
            typename L::Mask masks[P / W];
            int lanes[P / W];
            TARVO_UNROLL
            for (int v = 0; v < P / W; ++v) {
                const int n = rows - v * W;
                lanes[v] = n < 0 ? 0 : n > W ? W : n;
                masks[v] = L::MakeMask(lanes[v] > 0 ? lanes[v] : 1);
            }
            for (int32_t d = 0; d < K; ++d) {
                TARVO_UNROLL
                for (int v = 0; v < P / W; ++v) {
                    const T* p = src + d * cs + v * W;
                    const auto x = lanes[v] == W ? L::Load(p) : lanes[v] > 0 ? L::LoadMasked(p, masks[v]) : L::Zero();
                    L::Store(panel + int64_t(d) * P + v * W, x);
                }
            }
        }
    } else {
        const int64_t rs = A.rowStride;
        for (int32_t i = 0; i < rows; ++i) {
            const T* src = A.data + (r0 + i) * rs;
            for (int32_t d = 0; d < K; ++d) {
                panel[int64_t(d) * P + i] = src[d];
            }
        }
        if (rows < P) {
            for (int32_t d = 0; d < K; ++d) {
                for (int32_t i = rows; i < P; ++i) {
                    panel[int64_t(d) * P + i] = T(0);
                }
            }
        }
    }
}

// Rows r0.. (NV vectors, the last masked when Masked) of C against every 6-column block of B: full
// blocks read in place, up to kBlockedTileBlocks of them per tile; a last partial block from its
// packed copy, made on first use and kept for the rest of the call.
template <typename T, GemmOp Op, int NV, bool Masked, typename BAcc>
void BlockedRowGroup(const ColMajorAccessor<T>& C, const T* a, int64_t as, const BAcc& B, T* bPanel, bool& bPacked,
                     int32_t r0, int32_t N, int32_t K, typename simd::Lanes<T>::Mask mask, int lastLanes) {
    constexpr int NB = simd::kBlockedTileBlocks<NV>;
    const int64_t sK = RowStepOf(B);
    const int64_t sC = ColStepOf(B);
    auto inPlace = [&](int32_t c) { return BlockColumns<T>{&B(0, c), sK, sC}; };
    auto packed = [&](int32_t c) {
        if (!bPacked) {
            const int32_t w = N - c;
            for (int32_t d = 0; d < K; ++d) {
                for (int32_t j = 0; j < w; ++j) {
                    bPanel[int64_t(d) * 6 + j] = B(d, c + j);
                }
            }
            bPacked = true;
        }
        return BlockColumns<T>{bPanel, 6, 1};
    };
    int32_t c0 = 0;
    if constexpr (NB == 2) {
        for (; c0 + 12 <= N; c0 += 12) {
            const BlockColumns<T> blocks[2] = {inPlace(c0), inPlace(c0 + 6)};
            BlockedTile<T, Op, NV, 2, Masked>(C, a, as, blocks, K, r0, c0, 12, mask, lastLanes);
        }
        if (c0 + 6 < N) {
            const BlockColumns<T> blocks[2] = {inPlace(c0), packed(c0 + 6)};
            BlockedTile<T, Op, NV, 2, Masked>(C, a, as, blocks, K, r0, c0, N - c0, mask, lastLanes);
            return;
        }
    }
    for (; c0 + 6 <= N; c0 += 6) {
        const BlockColumns<T> blocks[1] = {inPlace(c0)};
        BlockedTile<T, Op, NV, 1, Masked>(C, a, as, blocks, K, r0, c0, 6, mask, lastLanes);
    }
    if (c0 < N) {
        const BlockColumns<T> blocks[1] = {packed(c0)};
        BlockedTile<T, Op, NV, 1, Masked>(C, a, as, blocks, K, r0, c0, N - c0, mask, lastLanes);
    }
}

// `rows` rows from r0 (1 .. NV * W): the row group of that many vectors.
template <typename T, GemmOp Op, int NV, typename BAcc>
void BlockedRows(const ColMajorAccessor<T>& C, const T* a, int64_t as, const BAcc& B, T* bPanel, bool& bPacked,
                 int32_t r0, int32_t rows, int32_t N, int32_t K) {
    using L = simd::Lanes<T>;
    constexpr int W = L::kWidth;
    if constexpr (NV > 1) {
        if (rows <= (NV - 1) * W) {
            BlockedRows<T, Op, NV - 1>(C, a, as, B, bPanel, bPacked, r0, rows, N, K);
            return;
        }
    }
    const int lastLanes = rows - (NV - 1) * W;
    if (lastLanes == W) {
        BlockedRowGroup<T, Op, NV, false>(C, a, as, B, bPanel, bPacked, r0, N, K, L::MakeMask(W), W);
    } else {
        BlockedRowGroup<T, Op, NV, true>(C, a, as, B, bPanel, bPacked, r0, N, K, L::MakeMask(lastLanes), lastLanes);
    }
}

// C op= A*B with a column-major C; A and B in either layout. Rows go in panels of P (16 float,
// 8 double), a remainder of more than P/2 rows in a zero-padded P-row panel, a shorter one in a
// P/2-row panel; columns in blocks of 6 read in place from B, a last partial block packed with zero
// columns. A column-major A is read in place, several panels per register tile; a row-major A is
// packed panel by panel first. K is never split, so every result element is one chain of fused
// multiply-adds over the whole depth, written exactly once; the grouping into tiles changes no bit.
template <typename T, GemmOp Op, int KFixed, typename AAcc, typename BAcc>
void MatMatBlocked(const ColMajorAccessor<T>& C, const AAcc& A, const BAcc& B, int32_t M, int32_t N, int32_t depth) {
    constexpr int P = kBlockedPanelRows<T>;
    constexpr int H = P / 2;
    constexpr int W = simd::Lanes<T>::kWidth;
    const int32_t K = KFixed > 0 ? KFixed : depth;
    if (M <= 0 || N <= 0) {
        return;
    }
    // Taken before anything is written: a failed heap block leaves C unchanged.
    BlockedScratch<T> scratch(sizeof(T) * size_t(P + 6) * size_t(K > 0 ? K : 0));
    T* aPanel = scratch.Get();
    TraceShape<T>(GemmTraceKind::BlockedScratch, 0, 0, 0, scratch.OnHeap(), K);
    T* bPanel = aPanel + int64_t(P) * K;
    const int32_t rem = N % 6;
    if (rem != 0) {
        for (int32_t d = 0; d < K; ++d) {
            for (int32_t j = rem; j < 6; ++j) {
                bPanel[int64_t(d) * 6 + j] = T(0);
            }
        }
    }
    bool bPacked = false;

    if constexpr (AAcc::kDirection == krylov::Direction::ColMajor) {
        constexpr int NV = simd::kBlockedTileVectors;
        constexpr int32_t kGroup = NV * W;
        for (int32_t r0 = 0; r0 < M; r0 += kGroup) {
            const int32_t rows = M - r0 < kGroup ? M - r0 : kGroup;
            TraceBlockedPanels<T>(r0, rows, M, N);
            BlockedRows<T, Op, NV>(C, A.data + r0, A.colStride, B, bPanel, bPacked, r0, rows, N, K);
        }
    } else {
        for (int32_t r0 = 0; r0 < M; r0 += P) {
            const int32_t rows = M - r0 < P ? M - r0 : P;
            const int height = rows > H ? P : H;
            TraceBlockedPanels<T>(r0, rows, M, N);
            if (height == P) {
                PackPanelA<T, P>(aPanel, A, r0, rows, K);
            } else {
                PackPanelA<T, H>(aPanel, A, r0, rows, K);
            }
            BlockedRows<T, Op, (P + W - 1) / W>(C, aPanel, height, B, bPanel, bPacked, r0, rows, N, K);
        }
    }
}
