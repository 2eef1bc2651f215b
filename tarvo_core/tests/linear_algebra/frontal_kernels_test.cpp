#include "tarvo_core/linear_algebra/frontal_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "linear_algebra/dense_reference.h"
#include "linear_algebra/gemm_test_support.h"

namespace tarvo::testing {
namespace {

using details::BlockView;
using details::FrontalForm;
using details::StridedView;
using details::UpdateWrite;

constexpr Direction kCol = Direction::ColMajor;
constexpr Direction kRow = Direction::RowMajor;

template <typename T> const char* TypeName() {
    return std::is_same_v<T, float> ? "float" : "double";
}

template <typename T> bool SameBits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <typename T, Direction D> StridedView<T> ViewOf(Operand<T, D>& o) {
    return D == kCol ? StridedView<T>{o.data.data(), 0, o.ld} : StridedView<T>{o.data.data(), o.ld, 0};
}
template <typename T, Direction D> StridedView<const T> ViewOf(const Operand<T, D>& o) {
    return D == kCol ? StridedView<const T>{o.data.data(), 0, o.ld} : StridedView<const T>{o.data.data(), o.ld, 0};
}

// ---------------------------------------------------------------------------------------------
// Products: every form against the summation order of the tier it must take

enum class Tier { Plain, Packed, Blas };

const char* TierName(Tier t) {
    return t == Tier::Plain ? "plain" : t == Tier::Packed ? "packed" : "blas";
}

// The dense products' trace names the tier a dispatcher took.
Tier TierOfPath(GemmPath p) {
    switch (p) {
    case GemmPath::Strip:
    case GemmPath::StripTransposed:
    case GemmPath::Dot:
        return Tier::Plain;
    case GemmPath::Blocked:
    case GemmPath::BlockedTransposed:
        return Tier::Packed;
    case GemmPath::Blas:
        break;
    }
    return Tier::Blas;
}

// A product under test: C (rows x cols) op= A (rows x depth, column-major) * B (depth x cols) with the
// layouts of C and B below; a positive kRows/kCols is fixed by the form, a positive kBStride is the
// column stride the form assumes for B (the view then carries a wrong one). Overwriting forms
// compute C := alpha * A * B. Dispatching forms report the tier they took through the trace.
struct FormBase {
    static constexpr Direction kC = kCol;
    static constexpr Direction kB = kCol;
    static constexpr int32_t kRows = -1;
    static constexpr int32_t kCols = -1;
    static constexpr int32_t kBStride = -1;
    static constexpr bool kOverwrite = false;
    static constexpr double kAlpha = 1.0;
    static constexpr bool kDispatches = true;
};

template <FrontalForm F> struct FormLayout : FormBase {};
template <> struct FormLayout<FrontalForm::FixedStride96> : FormBase { static constexpr int32_t kBStride = 96; };
template <> struct FormLayout<FrontalForm::FixedStride6> : FormBase { static constexpr int32_t kBStride = 6; };
template <> struct FormLayout<FrontalForm::Columns24> : FormBase { static constexpr int32_t kCols = 24; };
template <> struct FormLayout<FrontalForm::Columns6> : FormBase {
    static constexpr Direction kB = kRow;
    static constexpr int32_t kCols = 6;
};
template <> struct FormLayout<FrontalForm::TransposedB> : FormBase { static constexpr Direction kB = kRow; };

// A form through its dispatcher or one tier's entry point.
enum class Entry { Dispatcher, Plain, Packed };

template <FrontalForm F, Entry E> struct EntryForm : FormLayout<F> {
    static constexpr const char* kName = E == Entry::Dispatcher ? "FrontalGemm"
                                         : E == Entry::Plain    ? "SmallMatMat"
                                                                : "PackedMatMat";
    static constexpr bool kDispatches = E == Entry::Dispatcher;
    template <typename T>
    static void Run(StridedView<T> C, StridedView<const T> A, StridedView<const T> B, int32_t M, int32_t N, int32_t K) {
        if constexpr (E == Entry::Dispatcher) {
            details::FrontalGemm<T, F>(C, A, B, M, N, K);
        } else if constexpr (E == Entry::Plain) {
            details::SmallMatMat<T, F>(C, A, B, M, N, K);
        } else {
            details::PackedMatMat<T, F>(C, A, B, M, N, K);
        }
    }
};
template <FrontalForm F> using DispatchForm = EntryForm<F, Entry::Dispatcher>;
template <FrontalForm F> using PlainForm = EntryForm<F, Entry::Plain>;
template <FrontalForm F> using PackedForm = EntryForm<F, Entry::Packed>;

struct PanelForm : FormLayout<FrontalForm::Columns24> {
    static constexpr const char* kName = "PanelGemm";
    template <typename T>
    static void Run(StridedView<T> C, StridedView<const T> A, StridedView<const T> B, int32_t M, int32_t, int32_t K) {
        details::PanelGemm<T>({M, K, A.colStride, A.data, K, B.colStride, B.data}, C, M);
    }
};

template <UpdateWrite W> struct UpdateForm : FormLayout<FrontalForm::TransposedB> {
    static constexpr const char* kName =
        W == UpdateWrite::Overwrite ? "FrontUpdateProduct overwrite" : "FrontUpdateProduct";
    static constexpr bool kOverwrite = W == UpdateWrite::Overwrite;
    static constexpr double kAlpha = -1.0;
    template <typename T>
    static void Run(StridedView<T> C, StridedView<const T> A, StridedView<const T> B, int32_t M, int32_t N, int32_t K) {
        details::FrontUpdateProduct<T>(C, A, B, M, N, K, W);
    }
};

template <bool Packed> struct ScaledForm : FormLayout<FrontalForm::TransposedB> {
    static constexpr const char* kName = Packed ? "PackedMatMatScaled" : "SmallMatMatScaled";
    static constexpr bool kOverwrite = true;
    static constexpr double kAlpha = 0.75;
    static constexpr bool kDispatches = false;
    template <typename T>
    static void Run(StridedView<T> C, StridedView<const T> A, StridedView<const T> B, int32_t M, int32_t N, int32_t K) {
        if constexpr (Packed) {
            details::PackedMatMatScaled<T>(C, A, B, M, N, K, T(kAlpha));
        } else {
            details::SmallMatMatScaled<T>(C, A, B, M, N, K, T(kAlpha));
        }
    }
};

struct GemmNTForm : FormBase {
    static constexpr const char* kName = "GemmNT";
    static constexpr Direction kC = kRow;
    static constexpr Direction kB = kRow;
    template <typename T>
    static void Run(StridedView<T> C, StridedView<const T> A, StridedView<const T> B, int32_t M, int32_t N, int32_t K) {
        details::GemmNT<T>(C, A, B, M, N, K);
    }
};

struct PanelNTForm : GemmNTForm {
    static constexpr const char* kName = "PanelGemmNT";
    static constexpr int32_t kRows = 24;
    template <typename T>
    static void Run(StridedView<T> C, StridedView<const T> A, StridedView<const T> B, int32_t, int32_t N, int32_t K) {
        const BlockView<T> solved{K, N, B.rowStride, const_cast<T*>(B.data)};
        details::PanelGemmNT<T>({K, A.colStride, A.data, &solved}, C, N);
    }
};

// The general double product of the fronts is the dense products' own instance.
struct GeneralForm : FormBase {
    static constexpr const char* kName = "Gemm";
    template <typename T>
    static void Run(StridedView<T> C, StridedView<const T> A, StridedView<const T> B, int32_t M, int32_t N, int32_t K) {
        details::Gemm<T, GemmOp::Subtract, kCol, kCol, kCol>({C.data, C.colStride}, {A.data, A.colStride},
                                                             {B.data, B.colStride}, M, N, K);
    }
};

// Runs the form on random operands with padded leading dimensions and checks every element of C:
// bit for bit against the summation order of the expected tier, to rounding against a long double
// reference in the OpenBLAS tier. Also: the tier a dispatcher took, that the packed tier's scratch
// left the stack frame exactly for depths above 200, that an overwrite never read C (which holds
// NaN), and that nothing outside C changed.
template <typename Form, typename T> void CheckProduct(int32_t M, int32_t N, int32_t K, Tier tier) {
    M = Form::kRows > 0 ? Form::kRows : M;
    N = Form::kCols > 0 ? Form::kCols : N;
    SCOPED_TRACE(::testing::Message() << Form::kName << " " << TypeName<T>() << " M=" << M << " N=" << N << " K=" << K
                                      << " expecting " << TierName(tier));
    const uint32_t seed = uint32_t(M * 7919 + N * 104729 + K * 31);
    Operand<T, kCol> a(M, K, 3, seed + 1);
    // A form with a fixed column stride for B gets a B stored with it and a view claiming another.
    const int32_t bPad = Form::kBStride > 0 ? Form::kBStride - K : 2;
    ASSERT_GE(bPad, 0);
    Operand<T, Form::kB> b(K, N, bPad, seed + 2);
    StridedView<const T> bView = ViewOf(b);
    if (Form::kBStride > 0) {
        bView.colStride = 1;
    }
    Operand<T, Form::kC> c(M, N, 4, seed + 3);
    if (Form::kOverwrite) {
        for (int32_t i = 0; i < M; ++i) {
            for (int32_t j = 0; j < N; ++j) {
                c(i, j) = std::numeric_limits<T>::quiet_NaN();
            }
        }
    }
    const Operand<T, Form::kC> before = c;

    TraceRecorder trace;
    Form::template Run<T>(ViewOf(c), ViewOf(a), bView, M, N, K);
    if (Form::kDispatches) {
        const auto paths = trace.Of(GemmTraceKind::Path);
        ASSERT_EQ(paths.size(), 1u);
        EXPECT_STREQ(TierName(TierOfPath(paths[0].path)), TierName(tier));
    }
    if (tier == Tier::Packed && M > 0 && N > 0) {
        const auto scratch = trace.Of(GemmTraceKind::BlockedScratch);
        ASSERT_EQ(scratch.size(), 1u);
        EXPECT_EQ(scratch[0].flag, K > 200) << "the arena's inline chunk holds depths up to 200";
    }

    const SumOrder order = tier == Tier::Plain    ? SumOrder::Strip
                           : tier == Tier::Packed ? SumOrder::Chain
                                                  : SumOrder::None;
    const int64_t mismatches = CountProductMismatches<T>(
        M, N, K, order, [&](int32_t i, int32_t j) { return c(i, j); },
        [&](int32_t i, int32_t j) { return before(i, j); }, [&](int32_t i, int32_t k) { return a(i, k); },
        [&](int32_t k, int32_t j) { return b(k, j); },
        [](auto old, auto s) { return Form::kOverwrite ? decltype(s)(Form::kAlpha) * s : old - s; });
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(c.TouchedPadding(), 0);
}

struct ProductCase {
    int32_t M, N, K;
    Tier tier;
};

template <typename Form> void RunCases(std::initializer_list<ProductCase> cases) {
    for (const ProductCase& p : cases) {
        CheckProduct<Form, float>(p.M, p.N, p.K, p.tier);
        CheckProduct<Form, double>(p.M, p.N, p.K, p.tier);
    }
}

constexpr Tier kPlain = Tier::Plain;
constexpr Tier kPacked = Tier::Packed;
constexpr Tier kBlas = Tier::Blas;

// Sizes around the tier boundaries (16 rows, 6 columns, depth 16, 100000 multiply-adds) of the
// products with a free column count, with row-block and packed-panel remainders, narrow last tiles,
// empty shapes, and packed depths on both sides of the arena's inline chunk.
const std::initializer_list<ProductCase> kBoundaryCases = {
    {15, 6, 16, kPlain},    {16, 5, 16, kPlain},   {16, 6, 15, kPlain},   {16, 6, 16, kPacked},  {1041, 6, 16, kPacked},
    {1042, 6, 16, kBlas},   {50, 50, 39, kPacked}, {50, 50, 40, kBlas},   {17, 17, 16, kPacked}, {21, 13, 20, kPacked},
    {20, 7, 16, kPacked},   {19, 6, 16, kPacked},  {41, 12, 17, kPacked}, {16, 6, 200, kPacked}, {16, 6, 201, kPacked},
    {16, 6, 1041, kPacked}, {16, 6, 1042, kBlas},  {47, 3, 5, kPlain},    {48, 7, 4, kPlain},    {31, 9, 3, kPlain},
    {23, 2, 21, kPlain},    {1, 1, 20, kPlain},    {1, 9, 20, kPlain},    {0, 5, 5, kPlain},     {5, 0, 5, kPlain},
    {20, 10, 0, kPlain},
};

TEST(FrontalProductTest, TransposedFactorUpdateAccumulates) {
    RunCases<DispatchForm<FrontalForm::TransposedB>>(kBoundaryCases);
    RunCases<UpdateForm<UpdateWrite::Accumulate>>({{16, 6, 16, kPacked}, {1042, 6, 16, kBlas}, {1, 1, 9, kPlain}});
}

TEST(FrontalProductTest, FirstContributionOverwritesWithoutReadingC) {
    RunCases<UpdateForm<UpdateWrite::Overwrite>>(kBoundaryCases);
}

TEST(FrontalProductTest, RowMajorResultProducts) {
    RunCases<GemmNTForm>(kBoundaryCases);
    // 24 rows fixed: the tier test sees only the columns and the depth.
    RunCases<PanelNTForm>({{24, 0, 16, kPlain},
                           {24, 5, 100, kPlain},
                           {24, 40, 15, kPlain},
                           {24, 6, 16, kPacked},
                           {24, 57, 72, kPacked},
                           {24, 58, 72, kBlas},
                           {24, 13, 24, kPacked},
                           {24, 12, 24, kPacked},
                           {24, 10, 24, kPacked},
                           {24, 6, 200, kPacked},
                           {24, 6, 201, kPacked}});
}

TEST(FrontalProductTest, GeneralProductOfTheFronts) {
    RunCases<GeneralForm>(kBoundaryCases);
}

TEST(FrontalProductTest, TwentyFourColumnPanelProduct) {
    const std::initializer_list<ProductCase> cases = {
        {0, 24, 16, kPlain},   {15, 24, 100, kPlain},  {40, 24, 15, kPlain},   {40, 24, 0, kPlain},
        {47, 24, 10, kPlain},  {31, 24, 5, kPlain},    {16, 24, 16, kPacked},  {21, 24, 40, kPacked},
        {20, 24, 40, kPacked}, {16, 24, 260, kPacked}, {16, 24, 261, kBlas},   {64, 24, 65, kPacked},
        {64, 24, 66, kBlas},   {16, 24, 200, kPacked}, {16, 24, 201, kPacked},
    };
    RunCases<PanelForm>(cases);
    RunCases<DispatchForm<FrontalForm::Columns24>>({{16, 24, 16, kPacked}, {64, 24, 66, kBlas}, {9, 24, 30, kPlain}});
}

TEST(FrontalProductTest, SixColumnGroupProduct) {
    RunCases<DispatchForm<FrontalForm::Columns6>>({{15, 6, 18, kPlain},
                                                   {16, 6, 15, kPlain},
                                                   {48, 6, 12, kPlain},
                                                   {47, 6, 6, kPlain},
                                                   {1, 6, 18, kPlain},
                                                   {0, 6, 6, kPlain},
                                                   {30, 6, 0, kPlain},
                                                   {16, 6, 16, kPacked},
                                                   {16, 6, 18, kPacked},
                                                   {21, 6, 18, kPacked},
                                                   {20, 6, 18, kPacked},
                                                   {19, 6, 18, kPacked},
                                                   {925, 6, 18, kPacked},
                                                   {926, 6, 18, kBlas}});
}

TEST(FrontalProductTest, FixedStrideBlockColumnProducts) {
    // B's column stride is the factor storage's block width; the view's stride is never read.
    RunCases<DispatchForm<FrontalForm::FixedStride96>>({{15, 96, 96, kPlain},
                                                        {96, 5, 96, kPlain},
                                                        {96, 96, 15, kPlain},
                                                        {16, 6, 16, kPacked},
                                                        {40, 40, 60, kPacked},
                                                        {1041, 6, 16, kPacked},
                                                        {1042, 6, 16, kBlas},
                                                        {97, 96, 96, kBlas}});
    // With the narrow storage the depth is at most 6: always plain.
    RunCases<DispatchForm<FrontalForm::FixedStride6>>(
        {{100, 6, 6, kPlain}, {47, 30, 5, kPlain}, {1, 1, 1, kPlain}, {16, 6, 3, kPlain}, {9, 4, 0, kPlain}});
}

// The tier entry points alone, on shapes the dispatchers would send elsewhere too: row blocks of 32,
// 16 and remainders, packed panels with zero-padded and short remainders, narrow last tiles.
const std::initializer_list<ProductCase> kTierShapes = {
    {47, 13, 5, kPlain},  {48, 7, 4, kPlain},  {31, 6, 3, kPlain},   {16, 6, 16, kPlain}, {1, 1, 7, kPlain},
    {17, 13, 16, kPlain}, {41, 9, 20, kPlain}, {40, 12, 17, kPlain}, {21, 6, 18, kPlain}, {19, 6, 18, kPlain},
    {3, 2, 1, kPlain},    {0, 4, 4, kPlain},   {4, 0, 4, kPlain},    {9, 5, 0, kPlain},
};

template <template <FrontalForm> class Tiered> void RunTierShapes(Tier tier) {
    for (const ProductCase& p : kTierShapes) {
        CheckProduct<Tiered<FrontalForm::Columns24>, float>(p.M, p.N, p.K, tier);
        CheckProduct<Tiered<FrontalForm::Columns6>, double>(p.M, p.N, p.K, tier);
        CheckProduct<Tiered<FrontalForm::TransposedB>, float>(p.M, p.N, p.K, tier);
        CheckProduct<Tiered<FrontalForm::TransposedB>, double>(p.M, p.N, p.K, tier);
        CheckProduct<Tiered<FrontalForm::FixedStride96>, double>(p.M, p.N, p.K, tier);
        if (p.K <= 6) {
            CheckProduct<Tiered<FrontalForm::FixedStride6>, float>(p.M, p.N, p.K, tier);
        }
    }
}

TEST(FrontalProductTest, PlainTierEntryPoints) {
    RunTierShapes<PlainForm>(kPlain);
    for (const ProductCase& p : kTierShapes) {
        CheckProduct<ScaledForm<false>, float>(p.M, p.N, p.K, kPlain);
        CheckProduct<ScaledForm<false>, double>(p.M, p.N, p.K, kPlain);
    }
}

TEST(FrontalProductTest, PackedTierEntryPoints) {
    RunTierShapes<PackedForm>(kPacked);
    for (const ProductCase& p : kTierShapes) {
        CheckProduct<ScaledForm<true>, float>(p.M, p.N, p.K, kPacked);
        CheckProduct<ScaledForm<true>, double>(p.M, p.N, p.K, kPacked);
    }
    CheckProduct<ScaledForm<true>, float>(16, 6, 201, kPacked);
    CheckProduct<ScaledForm<true>, double>(16, 6, 201, kPacked);
}

TEST(FrontalProductTest, OverwriteWithoutDepthWritesNegativeZero) {
    Operand<float, kCol> a(3, 1, 0, 1), c(3, 2, 0, 2);
    Operand<float, kRow> b(1, 2, 0, 3);
    details::FrontUpdateProduct<float>(ViewOf(c), ViewOf(a), ViewOf(b), 3, 2, 0, UpdateWrite::Overwrite);
    for (int32_t i = 0; i < 3; ++i) {
        for (int32_t j = 0; j < 2; ++j) {
            EXPECT_TRUE(SameBits(c(i, j), -0.0f)) << i << "," << j;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Tile write-backs

template <typename T, int H> void CheckWriteBack(int32_t r0, int32_t rowBound, int32_t columns) {
    SCOPED_TRACE(::testing::Message() << TypeName<T>() << " H=" << H << " r0=" << r0 << " bound=" << rowBound
                                      << " columns=" << columns);
    constexpr int32_t c0 = 2;
    // C has room for the whole tile below r0 and for its columns after c0, plus padding rows.
    Operand<T, kCol> c(r0 + H + 3, c0 + 6 + 1, 5, 7);
    const Operand<T, kCol> before = c;
    std::vector<T> tile(H * 6);
    for (int i = 0; i < H * 6; ++i) {
        tile[i] = T(0.25) * T(i + 1);
    }
    if constexpr (H == 16) {
        details::PanelUpdateKernel16<T>(tile.data(), r0, c0, rowBound, columns, ViewOf(c));
    } else if constexpr (H == 8) {
        details::PanelUpdateKernel8<T>(tile.data(), r0, c0, rowBound, columns, ViewOf(c));
    } else {
        details::PanelUpdateKernel4<T>(tile.data(), r0, c0, rowBound, columns, ViewOf(c));
    }
    for (int32_t i = 0; i < c.rows; ++i) {
        for (int32_t j = 0; j < c.cols; ++j) {
            const int32_t r = i - r0;
            const int32_t col = j - c0;
            const bool inTile = r >= 0 && r < H && col >= 0 && col < columns && i < rowBound;
            const T want = inTile ? T(before(i, j) - tile[H * col + r]) : before(i, j);
            EXPECT_TRUE(SameBits(c(i, j), want)) << "C(" << i << "," << j << ")";
        }
    }
    EXPECT_EQ(c.TouchedPadding(), 0);
}

TEST(FrontalWriteBackTest, TilesStopAtTheRowBound) {
    // Bounds relative to the tile's first row: the whole tile, one row short, a bound inside the tile,
    // the tile at and past the bound; six, three (a narrow tile) and no columns.
    auto forEachCase = [](int H, auto&& check) {
        for (int32_t r0 : {0, 5}) {
            for (int32_t delta : {H + 3, H, H - 1, 3, 0, -2}) {
                for (int32_t columns : {6, 3, 0}) {
                    check(r0, r0 + delta, columns);
                }
            }
        }
    };
    forEachCase(16, [](int32_t r0, int32_t bound, int32_t cols) { CheckWriteBack<float, 16>(r0, bound, cols); });
    forEachCase(8, [](int32_t r0, int32_t bound, int32_t cols) { CheckWriteBack<float, 8>(r0, bound, cols); });
    forEachCase(8, [](int32_t r0, int32_t bound, int32_t cols) { CheckWriteBack<double, 8>(r0, bound, cols); });
    forEachCase(4, [](int32_t r0, int32_t bound, int32_t cols) { CheckWriteBack<double, 4>(r0, bound, cols); });
}

// ---------------------------------------------------------------------------------------------
// In-place L D L^T of a block

// A square block of order n in column-major storage with leading dimension n + pad; the padding
// rows hold a sentinel, and the strict upper triangle NaN, which the factorization must never read.
template <typename T> struct Block {
    static constexpr T kSentinel = T(-777.25);
    int32_t n = 0;
    int32_t ld = 0;
    std::vector<T> a;

    Block(const RefMatrix& m, int32_t pad)
        : n(m.n), ld(m.n + pad), a(size_t(ld) * size_t(m.n > 0 ? m.n : 0), kSentinel) {
        for (int32_t j = 0; j < n; ++j) {
            for (int32_t i = 0; i < n; ++i) {
                (*this)(i, j) = i >= j ? T(m(i, j)) : std::numeric_limits<T>::quiet_NaN();
            }
        }
    }
    T& operator()(int64_t i, int64_t j) { return a[size_t(i + j * ld)]; }
    T operator()(int64_t i, int64_t j) const { return a[size_t(i + j * ld)]; }
    BlockView<T> View() { return {n, n, ld, a.data()}; }
    bool PaddingIntact() const {
        for (int32_t j = 0; j < n; ++j) {
            for (int32_t i = n; i < ld; ++i) {
                if (!SameBits((*this)(i, j), kSentinel)) {
                    return false;
                }
            }
        }
        return true;
    }
};

// Diagonally dominant and symmetric, so that no pivoting is needed; `indefinite` makes every third
// pivot negative.
RefMatrix SymmetricBlock(int32_t n, uint32_t seed, bool indefinite) {
    RefMatrix m = RandomMatrix(n, seed, n + 1.0, true);
    if (indefinite) {
        for (int32_t i = 1; i < n; i += 3) {
            m(i, i) = -m(i, i);
        }
    }
    return m;
}

template <typename T> Tier ProductTierOf(int64_t rows, int64_t cols, int64_t depth) {
    if (rows < 16 || cols < 6 || depth < 16) {
        return Tier::Plain;
    }
    return rows * cols * depth < 100000 ? Tier::Packed : Tier::Blas;
}

template <typename T, typename FA, typename FB> T TierSum(Tier tier, FA a, FB b, int32_t K) {
    EXPECT_NE(tier, Tier::Blas) << "the scalar model covers the engine's own tiers only";
    return tier == Tier::Plain ? StripSum<T>(a, b, K) : ChainSum<T>(a, b, K);
}

// The factorization written out scalar by scalar in its stated order: full 24-column panels (the
// earlier panels as one product, the diagonal block column by column, the rows below in 6-column
// groups), then the tail after one product, column by column. Every single-term update is one
// fused multiply-subtract, scaling a multiplication by the reciprocal pivot.
template <typename T> void ScalarLdlt(Block<T>& A) {
    const int32_t n = A.n;
    auto fms = [](T x, T y, T acc) { return std::fma(-x, y, acc); };
    int32_t off = 0;
    for (int32_t ap = 0; n >= 24 && ap + 24 <= n; ap += 24) {
        const int32_t below = n - ap - 24;
        if (ap > 0) {
            const Tier tier = ProductTierOf<T>(n - ap, 24, ap);
            for (int32_t j = ap; j < ap + 24; ++j) {
                for (int32_t i = ap; i < n; ++i) {
                    A(i, j) -= TierSum<T>(
                        tier, [&](int32_t k) { return A(i, k); }, [&](int32_t k) { return A(k, j); }, ap);
                }
            }
        }
        T buffer[24 * 24] = {};
        for (int32_t c = 0; c < 24; ++c) {
            const int32_t c0 = ap + c;
            for (int32_t r = c; r < 24; ++r) {
                T v = A(ap + r, c0);
                for (int32_t m = 0; m < c; ++m) {
                    v = fms(A(ap + r, ap + m), buffer[24 * c + m], v);
                }
                A(ap + r, c0) = v;
            }
            const T q = T(1) / A(c0, c0);
            for (int32_t r = c + 1; r < 24; ++r) {
                buffer[24 * r + c] = A(ap + r, c0);
                A(ap + r, c0) = A(ap + r, c0) * q;
            }
            A(c0, c0) = q;
        }
        for (int32_t s = 0; s < 24; s += 6) {
            if (s > 0 && below >= 1) {
                const Tier tier = ProductTierOf<T>(below, 6, s);
                for (int32_t j = 0; j < 6; ++j) {
                    for (int32_t r = ap + 24; r < n; ++r) {
                        A(r, ap + s + j) -= TierSum<T>(
                            tier, [&](int32_t k) { return A(r, ap + k); },
                            [&](int32_t k) { return A(ap + s + j, ap + k); }, s);
                    }
                }
            }
            for (int32_t r = ap + 24; r < n; ++r) {
                for (int32_t k = 1; k < 6; ++k) {
                    T v = A(r, ap + s + k);
                    for (int32_t j = 0; j < k; ++j) {
                        v = fms(A(r, ap + s + j), A(ap + s + k, ap + s + j), v);
                    }
                    A(r, ap + s + k) = v;
                }
            }
        }
        for (int32_t r = ap + 24; r < n; ++r) {
            for (int32_t c0 = ap; c0 < ap + 24; ++c0) {
                A(c0, r) = A(r, c0);
                A(r, c0) = A(c0, c0) * A(r, c0);
            }
        }
        off = ap + 24;
    }
    const int32_t t = n - off;
    if (t <= 0) {
        return;
    }
    if (off > 0) {
        const Tier tier = ProductTierOf<T>(t, t, off);
        for (int32_t j = off; j < n; ++j) {
            for (int32_t i = off; i < n; ++i) {
                A(i, j) -= TierSum<T>(
                    tier, [&](int32_t k) { return A(i, k); }, [&](int32_t k) { return A(k, j); }, off);
            }
        }
    }
    for (int32_t k = off; k < n; ++k) {
        for (int32_t i = k; i < n; ++i) {
            T v = A(i, k);
            for (int32_t m = off; m < k; ++m) {
                v = fms(A(i, m), A(m, k), v);
            }
            A(i, k) = v;
        }
        const T q = T(1) / A(k, k);
        for (int32_t i = k + 1; i < n; ++i) {
            A(k, i) = A(i, k);
            A(i, k) = q * A(i, k);
        }
        A(k, k) = q;
    }
}

// Upper-triangle entries (c, r), c < r, that hold the unscaled value d_c L(r, c) after the
// factorization: column c in a full panel and row r below it, or both in the tail.
bool HoldsUnscaledValue(int32_t n, int32_t c, int32_t r) {
    const int32_t full = n >= 24 ? n / 24 * 24 : 0;
    if (c < full) {
        return r >= c / 24 * 24 + 24;
    }
    return true;
}

template <typename T> void CheckLdltInPlace(int32_t n, bool indefinite) {
    SCOPED_TRACE(::testing::Message() << TypeName<T>() << " n=" << n << (indefinite ? " indefinite" : " SPD"));
    const RefMatrix m = SymmetricBlock(n, uint32_t(n * 31 + indefinite), indefinite);
    Block<T> got(m, 3);
    Block<T> want = got;
    const details::KernelStatus status = details::LdltInPlace<T>(got.View());
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.detail, 0);
    ScalarLdlt(want);
    EXPECT_TRUE(got.PaddingIntact());

    int64_t mismatches = 0;
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t i = 0; i < n; ++i) {
            const bool specified = i >= j || HoldsUnscaledValue(n, i, j);
            if (specified && !SameBits(got(i, j), want(i, j)) && ++mismatches <= 5) {
                ADD_FAILURE() << "(" << i << "," << j << ") = " << got(i, j) << ", the stated order gives "
                              << want(i, j);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);

    // The stored form: L D L^T rebuilds the block, and each unscaled value is d_c L(r, c).
    long double err = 0, scale = 0, unscaledErr = 0;
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j <= i; ++j) {
            long double s = 0;
            for (int32_t k = 0; k <= j; ++k) {
                const long double li = k == i ? 1.0L : got(i, k);
                const long double lj = k == j ? 1.0L : got(j, k);
                s += li * lj / (long double)got(k, k);
            }
            err = std::max(err, std::fabs(s - (long double)T(m(i, j))));
            scale = std::max(scale, std::fabs((long double)T(m(i, j))));
            if (j < i && HoldsUnscaledValue(n, j, i)) {
                const long double unscaled = (long double)got(i, j) / (long double)got(j, j);
                unscaledErr = std::max(unscaledErr, std::fabs((long double)got(j, i) - unscaled) / scale);
            }
        }
    }
    const double tol = std::is_same_v<T, float> ? 1e-5 : 1e-12;
    EXPECT_LE(double(err / scale), tol);
    EXPECT_LE(double(unscaledErr), 4 * std::numeric_limits<T>::epsilon());
}

TEST(LdltInPlaceTest, FactorsInTheStatedOrderAndRebuildsTheBlock) {
    for (int32_t n : {1, 5, 23, 24, 25, 47, 48, 95, 96}) {
        for (bool indefinite : {false, true}) {
            CheckLdltInPlace<float>(n, indefinite);
            CheckLdltInPlace<double>(n, indefinite);
        }
    }
}

TEST(LdltInPlaceTest, LargerBlocksReachOpenBlasAndStillRebuild) {
    // 200 columns: the updates of the second to eighth panels go to OpenBLAS.
    const RefMatrix m = SymmetricBlock(200, 5, true);
    Block<double> b(m, 1);
    TraceRecorder trace;
    details::LdltInPlace<double>(b.View());
    bool reachedBlas = false;
    for (const GemmTrace& t : trace.Of(GemmTraceKind::Path)) {
        reachedBlas = reachedBlas || t.path == GemmPath::Blas;
    }
    EXPECT_TRUE(reachedBlas);
    long double err = 0;
    for (int32_t i = 0; i < 200; ++i) {
        for (int32_t j = 0; j <= i; ++j) {
            long double s = 0;
            for (int32_t k = 0; k <= j; ++k) {
                s += (k == i ? 1.0L : b(i, k)) * (k == j ? 1.0L : b(j, k)) / (long double)b(k, k);
            }
            err = std::max(err, std::fabs(s - (long double)m(i, j)));
        }
    }
    EXPECT_LE(double(err / 201.0), 1e-12);
}

TEST(LdltInPlaceTest, ProductTiersOfThePanels) {
    struct Case {
        int32_t n;
        std::vector<GemmPath> paths;
    };
    // 23 and 24: no product changes anything; 25: the three group updates of the one row below and
    // the one-column tail's update, all plain; 48: the first panel's last group update (24 rows,
    // depth 18) and the second panel's update (24 x 24, depth 24) packed.
    const Case cases[] = {
        {23, {}},
        {24, {}},
        {25, {GemmPath::Strip, GemmPath::Strip, GemmPath::Strip, GemmPath::Strip}},
        {48, {GemmPath::Strip, GemmPath::Strip, GemmPath::Blocked, GemmPath::Blocked}},
    };
    for (const Case& k : cases) {
        Block<float> b(SymmetricBlock(k.n, 3, false), 0);
        TraceRecorder trace;
        details::LdltInPlace<float>(b.View());
        std::vector<GemmPath> paths;
        for (const GemmTrace& t : trace.Of(GemmTraceKind::Path)) {
            paths.push_back(t.path);
        }
        EXPECT_EQ(paths, k.paths) << "n=" << k.n;
    }
}

TEST(LdltInPlaceTest, EmptyBlocksAndZeroPivots) {
    // n <= 0: nothing is touched.
    std::vector<double> untouched(4, 3.5);
    for (int32_t n : {0, -2}) {
        EXPECT_EQ(details::LdltInPlace<double>({n, n, 2, untouched.data()}).code, 0);
    }
    EXPECT_EQ(untouched, std::vector<double>(4, 3.5));
    // One element: its reciprocal.
    float one = 4.0f;
    details::LdltInPlace<float>({1, 1, 1, &one});
    EXPECT_EQ(one, 0.25f);
    // A zero pivot is not reported: it leaves an infinite reciprocal, in the unblocked columns and in
    // a panel alike.
    for (int32_t n : {2, 30}) {
        RefMatrix m = SymmetricBlock(n, 9, false);
        m(0, 0) = 0.0;
        Block<double> b(m, 0);
        EXPECT_EQ(details::LdltInPlace<double>(b.View()).code, 0) << n;
        EXPECT_TRUE(std::isinf(b(0, 0))) << n;
    }
    // A 2 x 2 block with pivots of opposite sign.
    RefMatrix m(2);
    m(0, 0) = 2.0;
    m(1, 0) = m(0, 1) = 1.0;
    m(1, 1) = -3.0;
    Block<double> b(m, 0);
    details::LdltInPlace<double>(b.View());
    EXPECT_EQ(b(0, 0), 0.5);
    EXPECT_EQ(b(1, 0), 0.5);
    EXPECT_EQ(b(1, 1), 1.0 / -3.5);
}

// ---------------------------------------------------------------------------------------------
// Rows below a factored diagonal block: X = A21 L11^-T

// R rows below an E x E factored block, column-major with leading dimension R + 2.
template <typename T> struct RowsBelow {
    int32_t R = 0;
    int32_t E = 0;
    int32_t ld = 0;
    std::vector<T> x;
    RowsBelow(int32_t rows, int32_t cols, uint32_t seed) : R(rows), E(cols), ld(rows + 2) {
        x.assign(size_t(ld) * size_t(cols), T(Block<T>::kSentinel));
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        for (int32_t c = 0; c < E; ++c) {
            for (int32_t s = 0; s < R; ++s) {
                (*this)(s, c) = T(dist(rng));
            }
        }
    }
    T& operator()(int64_t s, int64_t c) { return x[size_t(s + c * ld)]; }
    T operator()(int64_t s, int64_t c) const { return x[size_t(s + c * ld)]; }
    BlockView<T> View() { return {E, R, ld, x.data()}; }
};

// The solve as the factor step walks it: full 24-column panels (each after the first reduced by
// the columns before it, then substituted within), and the tail.
template <typename T> void SolveRowsBelow(RowsBelow<T>& X, Block<T>& L) {
    BlockView<T> xv = X.View();
    BlockView<T> lv = L.View();
    int32_t J = 0;
    for (; J + 24 <= X.E; J += 24) {
        if (J > 0) {
            details::PanelGemmNT<T>({J, L.ld, &L(J, 0), &xv}, {&X(0, J), X.ld, 0}, X.R);
        }
        for (int32_t j = J + 1; j < J + 24; ++j) {
            for (int32_t s = 0; s < X.R; ++s) {
                for (int32_t i = J; i < j; ++i) {
                    X(s, j) = std::fma(-X(s, i), L(j, i), X(s, j));
                }
            }
        }
    }
    if (J < X.E) {
        details::OffDiagonalSolveTail<T>({&xv, J, X.E - J}, {&lv, J, X.E - J});
    }
}

template <typename T> void CheckRowsBelow(int32_t R, int32_t E) {
    SCOPED_TRACE(::testing::Message() << TypeName<T>() << " rows below=" << R << " columns=" << E);
    Block<T> L(SymmetricBlock(E, uint32_t(E), true), 1);
    details::LdltInPlace<T>(L.View());
    const RowsBelow<T> input(R, E, uint32_t(R + 7 * E));
    RowsBelow<T> X = input;
    SolveRowsBelow(X, L);
    // X L11^T gives back the input; the padding rows stay.
    long double err = 0, scale = 0;
    for (int32_t s = 0; s < R; ++s) {
        for (int32_t c = 0; c < E; ++c) {
            long double v = X(s, c);
            for (int32_t k = 0; k < c; ++k) {
                v += (long double)X(s, k) * L(c, k);
            }
            err = std::max(err, std::fabs(v - (long double)input(s, c)));
            scale = std::max(scale, std::fabs((long double)input(s, c)));
        }
        for (int32_t c = 0; c < E; ++c) {
            for (int32_t s2 = R; s2 < X.ld; ++s2) {
                EXPECT_TRUE(SameBits(X(s2, c), input(s2, c)));
            }
        }
    }
    const double tol = std::is_same_v<T, float> ? 1e-5 : 1e-12;
    EXPECT_LE(double(err / (scale > 0 ? scale : 1)), tol);
}

TEST(OffDiagonalSolveTest, RowsBelowSolveAgainstTheFactoredBlock) {
    // Tail only (E < 24), one panel and a tail, two panels and no tail, three panels and a tail.
    for (int32_t R : {0, 1, 17, 300}) {
        for (int32_t E : {7, 23, 31, 48, 95}) {
            CheckRowsBelow<float>(R, E);
            CheckRowsBelow<double>(R, E);
        }
    }
}

// The tail written out in its stated order: the solved columns as one product in its tier's order,
// then within the tail a chain of fused multiply-subtracts for a single row, or for several rows the
// plain order's sum subtracted once.
template <typename T> void CheckTailOrder(int32_t R, int32_t a, int32_t I) {
    SCOPED_TRACE(::testing::Message() << TypeName<T>() << " R=" << R << " a=" << a << " I=" << I);
    const int32_t E = a + I;
    Block<T> L(SymmetricBlock(E, uint32_t(3 * E + 1), false), 2);
    details::LdltInPlace<T>(L.View());
    RowsBelow<T> X(R, E, uint32_t(R + E));
    RowsBelow<T> want = X;
    BlockView<T> xv = X.View();
    BlockView<T> lv = L.View();
    TraceRecorder trace;
    details::OffDiagonalSolveTail<T>({&xv, a, I}, {&lv, a, I});

    const Tier tier = ProductTierOf<T>(I, R, a);
    if (a >= 1) {
        const auto paths = trace.Of(GemmTraceKind::Path);
        ASSERT_FALSE(paths.empty());
        EXPECT_STREQ(TierName(TierOfPath(paths[0].path)), TierName(tier));
    }
    for (int32_t s = 0; s < R; ++s) {
        for (int32_t i = 0; i < I; ++i) {
            if (a >= 1) {
                want(s, a + i) -= TierSum<T>(
                    tier, [&](int32_t c) { return L(a + i, c); }, [&](int32_t c) { return want(s, c); }, a);
            }
        }
        for (int32_t i = 1; i < I; ++i) {
            auto lv2 = [&](int32_t c) { return L(a + i, a + c); };
            auto xv2 = [&](int32_t c) { return want(s, a + c); };
            if (R == 1) {
                for (int32_t c = 0; c < i; ++c) {
                    want(s, a + i) = std::fma(-lv2(c), xv2(c), want(s, a + i));
                }
            } else {
                want(s, a + i) -= StripSum<T>(lv2, xv2, i);
            }
        }
    }
    int64_t mismatches = 0;
    for (size_t k = 0; k < X.x.size(); ++k) {
        if (!SameBits(X.x[k], want.x[k]) && ++mismatches <= 5) {
            ADD_FAILURE() << "element " << k << " = " << X.x[k] << ", the stated order gives " << want.x[k];
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(OffDiagonalSolveTest, TailFollowsItsStatedOrder) {
    struct Case {
        int32_t R, a, I;
    };
    // No solved columns; a single tail column (no substitution); two tail columns; the solved
    // columns through the plain and the packed tier; one row (fused chain) against several.
    for (const Case& k : {Case{5, 0, 7}, Case{1, 0, 23}, Case{17, 24, 1}, Case{17, 24, 2}, Case{1, 48, 23},
                          Case{2, 48, 23}, Case{17, 24, 23}, Case{40, 72, 16}, Case{0, 24, 5}, Case{17, 24, 15}}) {
        CheckTailOrder<float>(k.R, k.a, k.I);
        CheckTailOrder<double>(k.R, k.a, k.I);
    }
}

// ---------------------------------------------------------------------------------------------
// Strip accumulation of the assembly

TEST(AccumulateStrip4Test, AddsFourColumnsOfTheGivenRows) {
    struct Case {
        int32_t rows, ldd, lds;
    };
    for (const Case& k : {Case{0, 5, 5}, Case{-3, 5, 5}, Case{1, 3, 2}, Case{2, 3, 4}, Case{3, 3, 3}, Case{4, 4, 4},
                          Case{37, 40, 45}, Case{16, 19, 16}}) {
        SCOPED_TRACE(::testing::Message() << "rows=" << k.rows << " ldd=" << k.ldd << " lds=" << k.lds);
        const int32_t used = k.rows > 0 ? k.rows : 0;
        Operand<float, kCol> d(used, 5, k.ldd - used, 11), s(used, 4, k.lds - used, 12);
        const Operand<float, kCol> before = d;
        details::AccumulateStrip4<float>(ViewOf(d), ViewOf(s), k.rows);
        for (int32_t j = 0; j < 5; ++j) {
            for (int32_t r = 0; r < used; ++r) {
                const float want = j < 4 ? s(r, j) + before(r, j) : before(r, j);
                EXPECT_TRUE(SameBits(d(r, j), want)) << r << "," << j;
            }
        }
        EXPECT_EQ(d.TouchedPadding(), 0);
    }
}

} // namespace
} // namespace tarvo::testing
