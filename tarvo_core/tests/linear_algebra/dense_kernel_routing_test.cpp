// Routing of the dense kernels, seen through the products' trace seam: the path and panels of every
// product family at its size boundaries, and the sequence of products and matrix-vector steps that
// the factorizations, solves and inverses run, against models written from the size rules.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "linear_algebra/dense_reference.h"
#include "linear_algebra/gemm_test_support.h"
#include "tarvo_core/linear_algebra/ldlt.h"
#include "tarvo_core/linear_algebra/lu.h"
#include "utils/log_capture.h"

namespace tarvo::testing {
namespace {

constexpr Direction kCol = Direction::ColMajor;
constexpr Direction kRow = Direction::RowMajor;

using Panels = std::vector<std::pair<int32_t, int32_t>>;

// ---- Product families at their boundaries --------------------------------------------------

enum class Family {
    ProductUpdate,     // C -= A B
    TransposedProduct, // C = A^T B
    SixColumnUpdate,   // C(M x 6) -= A B^T, B a 6 x K block
    Columns24,         // C(M x 24) -= A B
    Columns4,          // C(M x 4) -= A B
    Depth24,           // C -= A(M x 24) B
    RowMajorUpdate,    // C -= A B, all row-major
};

struct BlasCall {
    int32_t order, transA, transB;
    double alpha, beta;
};

struct KernelCase {
    const char* rule;
    Family family;
    int32_t M, N, K;
    GemmPath path;
    Panels panels; // heights and first rows of the path's panels; empty: not checked
    int32_t pad = 3;
    std::optional<BlasCall> blas = std::nullopt;
};

void RunKernelCase(const KernelCase& c, std::vector<GemmTrace>& events) {
    constexpr GemmOp kSub = GemmOp::Subtract;
    switch (c.family) {
    case Family::ProductUpdate:
        return CheckGemm<float, kSub, kCol, kCol, kCol>(c.M, c.N, c.K, c.path, c.pad, &events);
    case Family::TransposedProduct:
        return CheckGemm<float, GemmOp::Assign, kCol, kRow, kCol>(c.M, c.N, c.K, c.path, c.pad, &events);
    case Family::SixColumnUpdate:
        return CheckGemm<float, kSub, kCol, kCol, kRow, -1, 6, -1>(c.M, c.N, c.K, c.path, c.pad, &events);
    case Family::Columns24:
        return CheckGemm<float, kSub, kCol, kCol, kCol, -1, 24, -1>(c.M, c.N, c.K, c.path, c.pad, &events);
    case Family::Columns4:
        return CheckGemm<float, kSub, kCol, kCol, kCol, -1, 4, -1>(c.M, c.N, c.K, c.path, c.pad, &events);
    case Family::Depth24:
        return CheckGemm<float, kSub, kCol, kCol, kCol, -1, -1, 24>(c.M, c.N, c.K, c.path, c.pad, &events);
    case Family::RowMajorUpdate:
        return CheckGemm<float, kSub, kRow, kRow, kRow>(c.M, c.N, c.K, c.path, c.pad, &events);
    }
}

GemmTraceKind PanelKind(GemmPath path) {
    switch (path) {
    case GemmPath::Strip:
    case GemmPath::StripTransposed:
        return GemmTraceKind::StripPanel;
    case GemmPath::Dot:
        return GemmTraceKind::DotPanel;
    case GemmPath::Blocked:
    case GemmPath::BlockedTransposed:
        return GemmTraceKind::BlockedPanel;
    case GemmPath::Blas:
        break;
    }
    return GemmTraceKind::Blas;
}

constexpr BlasCall kColumnMajorUpdate{102, 111, 111, -1.0, 1.0};

const KernelCase kKernelCases[] = {
    // Product update, transposed product and six-column update: plain below 16 rows, 6 columns or
    // depth 16, packed below 100000 multiply-adds, BLAS from there.
    {"product update: 16 x 6 x 16 is one packed panel", Family::ProductUpdate, 16, 6, 16, GemmPath::Blocked, {{16, 0}}},
    {"product update: M = 31 is a 16-row panel and the 15-row member",
     Family::ProductUpdate,
     31,
     5,
     20,
     GemmPath::Strip,
     {{16, 0}, {15, 16}}},
    {"product update: M = 48 is 32 + 16", Family::ProductUpdate, 48, 5, 20, GemmPath::Strip, {{32, 0}, {16, 32}}},
    {"product update: M = 15 is plain at any size", Family::ProductUpdate, 15, 300, 300, GemmPath::Strip, {{15, 0}}},
    {"product update: N = 5 is plain", Family::ProductUpdate, 300, 5, 300, GemmPath::Strip, {}},
    {"product update: K = 15 is plain", Family::ProductUpdate, 300, 300, 15, GemmPath::Strip, {}},
    {"product update: 99999 multiply-adds are packed",
     Family::ProductUpdate,
     41,
     9,
     271,
     GemmPath::Blocked,
     {{16, 0}, {16, 16}, {16, 32}}},
    {"product update: exactly 100000 go to BLAS",
     Family::ProductUpdate,
     20,
     10,
     500,
     GemmPath::Blas,
     {},
     3,
     kColumnMajorUpdate},
    {"product update: packed M = 24 is a 16-row and the 8-row panel",
     Family::ProductUpdate,
     24,
     13,
     20,
     GemmPath::Blocked,
     {{16, 0}, {8, 16}}},
    {"product update: packed M = 25 ends in a zero-padded 16-row panel",
     Family::ProductUpdate,
     25,
     13,
     20,
     GemmPath::Blocked,
     {{16, 0}, {16, 16}}},
    {"product update: depth 0 leaves C", Family::ProductUpdate, 20, 10, 0, GemmPath::Strip, {{16, 0}, {4, 16}}},
    {"transposed product: packed", Family::TransposedProduct, 16, 6, 16, GemmPath::Blocked, {{16, 0}}},
    {"transposed product: plain rows in groups of 8",
     Family::TransposedProduct,
     15,
     7,
     20,
     GemmPath::Dot,
     {{8, 0}, {7, 8}}},
    {"transposed product: BLAS reads A transposed, alpha 1, beta 0",
     Family::TransposedProduct,
     20,
     10,
     500,
     GemmPath::Blas,
     {},
     3,
     BlasCall{102, 112, 111, 1.0, 0.0}},
    {"transposed product: depth 0 writes zeros", Family::TransposedProduct, 10, 6, 0, GemmPath::Dot, {{8, 0}, {2, 8}}},
    {"six-column update: 99600 multiply-adds are packed", Family::SixColumnUpdate, 100, 6, 166, GemmPath::Blocked, {}},
    {"six-column update: BLAS reads B transposed",
     Family::SixColumnUpdate,
     100,
     6,
     167,
     GemmPath::Blas,
     {},
     3,
     BlasCall{102, 111, 112, -1.0, 1.0}},
    {"six-column update: depth 15 is plain", Family::SixColumnUpdate, 100, 6, 15, GemmPath::Strip, {}},
    {"six-column update: 15 rows are plain", Family::SixColumnUpdate, 15, 6, 100, GemmPath::Strip, {{15, 0}}},
    {"six-column update: one row", Family::SixColumnUpdate, 1, 6, 20, GemmPath::Strip, {{1, 0}}},
    {"six-column update: depth 0 leaves C", Family::SixColumnUpdate, 20, 6, 0, GemmPath::Strip, {{16, 0}, {4, 16}}},
    // 24- and 4-column updates: packed while 24 M K < 100000 (M = 16: depth up to 260).
    {"24 columns: M = 16, K = 260 (99840) is packed", Family::Columns24, 16, 24, 260, GemmPath::Blocked, {{16, 0}}},
    {"24 columns: K = 261 (100224) goes to BLAS",
     Family::Columns24,
     16,
     24,
     261,
     GemmPath::Blas,
     {},
     3,
     kColumnMajorUpdate},
    {"24 columns: M = 15 is plain", Family::Columns24, 15, 24, 300, GemmPath::Strip, {{15, 0}}},
    {"24 columns: K = 15 is plain", Family::Columns24, 300, 24, 15, GemmPath::Strip, {}},
    {"24 columns: M = 33 is 32 + 1", Family::Columns24, 33, 24, 10, GemmPath::Strip, {{32, 0}, {1, 32}}},
    {"24 columns: M = 47 is 32 + 15", Family::Columns24, 47, 24, 10, GemmPath::Strip, {{32, 0}, {15, 32}}},
    {"24 columns: M = 9 is the 9-row member", Family::Columns24, 9, 24, 10, GemmPath::Strip, {{9, 0}}},
    {"24 columns: packed M = 24", Family::Columns24, 24, 24, 20, GemmPath::Blocked, {{16, 0}, {8, 16}}},
    {"24 columns: packed M = 25", Family::Columns24, 25, 24, 20, GemmPath::Blocked, {{16, 0}, {16, 16}}},
    {"24 columns: K = 0 leaves C", Family::Columns24, 40, 24, 0, GemmPath::Strip, {{32, 0}, {8, 32}}},
    {"4 columns: one row", Family::Columns4, 1, 4, 20, GemmPath::Strip, {{1, 0}}},
    {"4 columns: plain at any size", Family::Columns4, 500, 4, 300, GemmPath::Strip, {}},
    // Fixed depth 24: row panels of 32, one of 16, then the 1..15-row members.
    {"depth 24: m = 47 is 32 + 15", Family::Depth24, 47, 5, 24, GemmPath::Strip, {{32, 0}, {15, 32}}},
    {"depth 24: m = 48 is 32 + 16", Family::Depth24, 48, 5, 24, GemmPath::Strip, {{32, 0}, {16, 32}}},
    {"depth 24: m = 42 ends in 10 rows", Family::Depth24, 42, 5, 24, GemmPath::Strip, {{32, 0}, {10, 32}}},
    {"depth 24: m = 43 ends in 11 rows", Family::Depth24, 43, 5, 24, GemmPath::Strip, {{32, 0}, {11, 32}}},
    {"depth 24: m = 45 ends in 13 rows", Family::Depth24, 45, 5, 24, GemmPath::Strip, {{32, 0}, {13, 32}}},
    {"depth 24: n = 0 leaves C", Family::Depth24, 20, 0, 24, GemmPath::Strip, {{16, 0}, {4, 16}}},
    {"depth 24: m = 15 is plain", Family::Depth24, 15, 40, 24, GemmPath::Strip, {{15, 0}}},
    {"depth 24: m = 16, n = 5 is plain", Family::Depth24, 16, 5, 24, GemmPath::Strip, {{16, 0}}},
    {"depth 24: m = 16, n = 6 is packed", Family::Depth24, 16, 6, 24, GemmPath::Blocked, {{16, 0}}},
    {"depth 24: m = 64, n = 65 (4160) is packed", Family::Depth24, 64, 65, 24, GemmPath::Blocked, {}},
    {"depth 24: m = 64, n = 66 (4224) goes to BLAS",
     Family::Depth24,
     64,
     66,
     24,
     GemmPath::Blas,
     {},
     3,
     kColumnMajorUpdate},
    {"depth 24: packed m = 25, n = 13", Family::Depth24, 25, 13, 24, GemmPath::Blocked, {{16, 0}, {16, 16}}},
    {"depth 24: packed m = 24, n = 13", Family::Depth24, 24, 13, 24, GemmPath::Blocked, {{16, 0}, {8, 16}}},
    // Row-major operands: the packed kernel on the transposed problem, dot products for a narrow C
    // with a long depth, plain row panels of the transposed problem otherwise.
    {"row-major: dot products, k = 16, contiguous columns of B",
     Family::RowMajorUpdate,
     20,
     1,
     16,
     GemmPath::Dot,
     {{8, 0}, {8, 8}, {4, 16}},
     0},
    {"row-major: dot products, k = 16, strided columns of B",
     Family::RowMajorUpdate,
     20,
     1,
     16,
     GemmPath::Dot,
     {{8, 0}, {8, 8}, {4, 16}}},
    {"row-major: dot products, k = 19 ends in a group of 3",
     Family::RowMajorUpdate,
     20,
     3,
     19,
     GemmPath::Dot,
     {{8, 0}, {8, 8}, {4, 16}}},
    {"row-major: 16 x 6 x 16 is packed", Family::RowMajorUpdate, 16, 6, 16, GemmPath::BlockedTransposed, {{8, 0}}},
    {"row-major: k = 15 is plain", Family::RowMajorUpdate, 16, 6, 15, GemmPath::StripTransposed, {{6, 0}}},
    {"row-major: n = 3, k = 16 are dot products", Family::RowMajorUpdate, 100, 3, 16, GemmPath::Dot, {}},
    {"row-major: 10 x 4 x 100 is plain", Family::RowMajorUpdate, 10, 4, 100, GemmPath::StripTransposed, {{4, 0}}},
    {"row-major: 50 x 50 x 40 goes to BLAS row-major",
     Family::RowMajorUpdate,
     50,
     50,
     40,
     GemmPath::Blas,
     {},
     3,
     BlasCall{101, 111, 111, -1.0, 1.0}},
    {"4 columns of 3 rows with depth 16: the 4-row dot member",
     Family::RowMajorUpdate,
     4,
     3,
     16,
     GemmPath::Dot,
     {{4, 0}}},
    {"4 columns of 3 rows with depth 15: row panels",
     Family::RowMajorUpdate,
     4,
     3,
     15,
     GemmPath::StripTransposed,
     {{3, 0}}},
    {"4 columns of 4 rows with depth 100: row panels",
     Family::RowMajorUpdate,
     4,
     4,
     100,
     GemmPath::StripTransposed,
     {{4, 0}}},
};

TEST(DenseKernelRoutingTest, EveryProductFamilyAtItsSizeBoundaries) {
    for (const KernelCase& c : kKernelCases) {
        SCOPED_TRACE(c.rule);
        std::vector<GemmTrace> events;
        RunKernelCase(c, events);
        if (!c.panels.empty()) {
            Panels got;
            for (const GemmTrace& e : events) {
                if (e.kind == PanelKind(c.path)) {
                    got.emplace_back(e.rows, e.start);
                }
            }
            EXPECT_EQ(got, c.panels);
        }
        if (c.blas) {
            std::optional<GemmTrace> call;
            for (const GemmTrace& e : events) {
                if (e.kind == GemmTraceKind::Blas) {
                    call = e;
                }
            }
            ASSERT_TRUE(call.has_value());
            EXPECT_EQ(call->order, c.blas->order);
            EXPECT_EQ(call->transA, c.blas->transA);
            EXPECT_EQ(call->transB, c.blas->transB);
            EXPECT_EQ(call->alpha, c.blas->alpha);
            EXPECT_EQ(call->beta, c.blas->beta);
        }
    }
}

// ---- Steps of the factorizations, solves and inverses ----------------------------------------

// How a product ran, in the terms of the size rules.
enum class Route { Plain, Packed, Blas, Dot };

Route RouteOf(GemmPath path) {
    switch (path) {
    case GemmPath::Strip:
    case GemmPath::StripTransposed:
        return Route::Plain;
    case GemmPath::Dot:
        return Route::Dot;
    case GemmPath::Blocked:
    case GemmPath::BlockedTransposed:
        return Route::Packed;
    case GemmPath::Blas:
        break;
    }
    return Route::Blas;
}

// One step as the trace shows it: a product (its route and M x N x K in the caller's frame) or a
// matrix-vector member over m outputs.
struct Step {
    bool product = false;
    Route route = Route::Plain;
    int32_t m = 0, n = 0, k = 0;
    bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
    static const char* const kRoutes[] = {"plain", "packed", "blas", "dot"};
    if (s.product) {
        return os << "product " << kRoutes[int(s.route)] << " " << s.m << "x" << s.n << "x" << s.k;
    }
    return os << "matvec " << kRoutes[int(s.route)] << " " << s.m;
}

Step Product(Route route, int64_t m, int64_t n, int64_t k) {
    return {true, route, int32_t(m), int32_t(n), int32_t(k)};
}
Step MatVec(int64_t outputs, Route route = Route::Plain) {
    return {false, route, int32_t(outputs), 0, 0};
}

// Turns the trace into steps. Products report their path first and then, on the plain and dot
// paths, their panels; any other panel belongs to a matrix-vector member, whose first panel starts
// at output 0.
std::vector<Step> Steps(const std::vector<GemmTrace>& events) {
    std::vector<Step> steps;
    int32_t productRows = 0; // rows of the last product's panels still to come
    for (const GemmTrace& e : events) {
        if (e.kind == GemmTraceKind::Path) {
            const bool transposed = e.path == GemmPath::StripTransposed || e.path == GemmPath::BlockedTransposed;
            steps.push_back(
                Product(RouteOf(e.path), transposed ? e.cols : e.rows, transposed ? e.rows : e.cols, e.depth));
            const bool panels = RouteOf(e.path) == Route::Plain || RouteOf(e.path) == Route::Dot;
            productRows = panels ? e.rows : 0;
            continue;
        }
        if (e.kind != GemmTraceKind::StripPanel && e.kind != GemmTraceKind::DotPanel) {
            continue;
        }
        if (productRows > 0) {
            productRows -= e.rows;
        } else if (e.start == 0) {
            steps.push_back(MatVec(e.rows, e.kind == GemmTraceKind::DotPanel ? Route::Dot : Route::Plain));
        } else {
            steps.back().m = e.start + e.rows;
        }
    }
    return steps;
}

// The general size rule of a product C(m x n) op= A(m x k) B(k x n).
Route SizeRule(int64_t m, int64_t n, int64_t k) {
    if (m < 16 || n < 6 || k < 16) {
        return Route::Plain;
    }
    return m * n * k < 100000 ? Route::Packed : Route::Blas;
}

// LDLT in panels of W: each panel's update by the earlier columns (24 columns: the 24-column rule;
// 4 columns: always plain), for W = 24 the three group products of the rows below (a single row
// below is a plain one-row product), then the update of the trailing block.
std::vector<Step> LdltFactorModel(int32_t n, int W) {
    std::vector<Step> steps;
    int32_t h = 0;
    for (; h + W <= n; h += W) {
        if (h > 0) {
            steps.push_back(Product(W == 24 ? SizeRule(n - h, 24, h) : Route::Plain, n - h, W, h));
        }
        const int32_t below = n - h - W;
        for (int32_t g = 6; W == 24 && below > 0 && g < 24; g += 6) {
            steps.push_back(Product(SizeRule(below, 6, g), below, 6, g));
        }
    }
    if (h > 0 && h < n) {
        steps.push_back(Product(SizeRule(n - h, n - h, h), n - h, n - h, h));
    }
    return steps;
}

// LU in panels of W: below each full panel (c trailing rows), the columns of L21 solved one by
// one (c outputs each, from the panel's second column on) when c > 1, then the trailing update of
// depth W (depth 24: plain below 16 rows or 6 columns, packed while m n < 4167).
std::vector<Step> LuFactorModel(int32_t n, int W) {
    std::vector<Step> steps;
    for (int32_t s = 0; s + W <= n; s += W) {
        const int32_t c = n - s - W;
        for (int32_t j = 1; c > 1 && j < W; ++j) {
            steps.push_back(MatVec(c));
        }
        if (c > 0) {
            const Route route = W != 24 || c < 16 ? Route::Plain : (c * c < 4167 ? Route::Packed : Route::Blas);
            steps.push_back(Product(route, c, c, W));
        }
    }
    return steps;
}

// Solves in 24-row blocks: the rows below the last forward block take a column-major matrix-vector
// update, the rows above the last backward block a row-major one (LDLT, dot products) or a
// column-major one (LU).
std::vector<Step> SolveModel(int32_t n, bool lu) {
    std::vector<Step> steps;
    if (n >= 24 && n % 24 != 0) {
        steps.push_back(MatVec(n % 24));
        steps.push_back(MatVec(n % 24, lu ? Route::Plain : Route::Dot));
    }
    return steps;
}

// The inverse from LDLT factors in blocks of W. Forward: per block, one strided matrix-vector
// update per row after the first (e outputs) and, for a full block with columns to its right, the
// update of those columns (W = 4: plain; W = 24: packed or BLAS for m >= 16 and n >= 6 by m n <
// 4167, else plain for n >= 4, dot products for n <= 3). Backward, full blocks from the end, then
// the leading block: the update from the columns to the right (W = 24: plain below 6 outputs or
// depth 16, dot products when also at most 3 outputs with depth 16 or more, packed while 24 e K <
// 100000, else BLAS; W = 4: dot products for at most 3 outputs with depth 16 or more, else plain;
// leading block: the row-major rule), then one matrix-vector update per row but the last.
std::vector<Step> InverseModel(int32_t N, int W) {
    std::vector<Step> steps;
    auto forward = [&](int32_t s, int32_t w) {
        const int32_t e = s + w;
        for (int32_t i = 1; i < w; ++i) {
            steps.push_back(MatVec(e));
        }
        if (w == W && e < N) {
            const int64_t m = N - e;
            const int64_t n = e;
            Route route = Route::Plain;
            if (W == 24) {
                route = m >= 16 && n >= 6 ? (m * n < 4167 ? Route::Packed : Route::Blas)
                                          : (n >= 4 ? Route::Plain : Route::Dot);
            }
            steps.push_back(Product(route, m, n, W));
        }
    };
    auto backward = [&](int32_t s, int32_t w, bool lead) {
        const int64_t e = s + w;
        const int64_t K = N - e;
        if (K > 0) {
            const bool dot = e <= 3 && K >= 16;
            Route route = dot ? Route::Dot : Route::Plain;
            if (lead) {
                route = w >= 16 && e >= 6 && K >= 16 ? (w * e * K < 100000 ? Route::Packed : Route::Blas) : route;
            } else if (W == 24 && e >= 6 && K >= 16) {
                route = 24 * e * K < 100000 ? Route::Packed : Route::Blas;
            }
            steps.push_back(Product(route, w, e, K));
        }
        for (int32_t j = w - 2; j >= 0; --j) {
            steps.push_back(MatVec(e));
        }
    };
    int32_t s = 0;
    for (; s + W <= N; s += W) {
        forward(s, W);
    }
    if (s < N) {
        forward(s, N - s);
    }
    int32_t m = N;
    while (m >= W) {
        m -= W;
        backward(m, W, false);
    }
    if (m > 0) {
        backward(0, m, true);
    }
    return steps;
}

template <typename T> Matrix<T, -1, -1> SpdMatrix(int32_t n) {
    return ToMatrix<T>(RandomMatrix(n, uint32_t(n) + 17, double(n), true));
}

const int32_t kStepOrders[] = {1,  3,  4,  5,  7,  9,  23,  24,  25,  26,  47,  48,
                               49, 50, 57, 71, 72, 99, 100, 101, 120, 150, 200, 500};

TEST(DenseKernelRoutingTest, FactorizationsRunTheProductsOfTheirPanels) {
    for (const int32_t n : kStepOrders) {
        SCOPED_TRACE(::testing::Message() << "order " << n);
        const Matrix<float, -1, -1> a = SpdMatrix<float>(n);
        TraceRecorder trace;
        const LDLT<float, 24> blocked(a);
        EXPECT_EQ(Steps(trace.events), LdltFactorModel(n, 24));
        trace.Clear();
        const LDLT<float, 4> small(a);
        EXPECT_EQ(Steps(trace.events), LdltFactorModel(n, 4));
        trace.Clear();
        const LU<float> lu(a);
        EXPECT_EQ(Steps(trace.events), LuFactorModel(n, 24));
        trace.Clear();
        const LU<float, -1, -1, PermuteAlg::None, 8> lu8(a);
        EXPECT_EQ(Steps(trace.events), LuFactorModel(n, 8));
        EXPECT_EQ(blocked.status + small.status + lu.status + lu8.status, 0u);
    }
    // The last group product of the first panel has 6 x 18 x (rows below) multiply-adds: packed for
    // 925 rows below, BLAS from 926.
    for (const int32_t n : {949, 950}) {
        TraceRecorder trace;
        const LDLT<float, 24> ldlt(SpdMatrix<float>(n));
        const std::vector<Step> steps = Steps(trace.events);
        EXPECT_EQ(steps, LdltFactorModel(n, 24));
        ASSERT_GE(steps.size(), 3u);
        EXPECT_EQ(steps[2], Product(n == 949 ? Route::Packed : Route::Blas, n - 24, 6, 18));
    }
}

TEST(DenseKernelRoutingTest, SolvesFinishTheirRemaindersWithMatrixVectorMembers) {
    for (const int32_t n : kStepOrders) {
        SCOPED_TRACE(::testing::Message() << "order " << n);
        const Matrix<float, -1, -1> a = SpdMatrix<float>(n);
        const LDLT<float> ldlt(a);
        const LU<float> lu(a);
        Matrix<float, -1, 1> x(n);
        x.SetZero();
        TraceRecorder trace;
        ldlt.Solve(x);
        EXPECT_EQ(Steps(trace.events), SolveModel(n, false));
        trace.Clear();
        lu.Solve(x);
        EXPECT_EQ(Steps(trace.events), SolveModel(n, true));
    }
}

TEST(DenseKernelRoutingTest, InverseSweepsRunTheirBlocksInOrder) {
    // Order 100 in blocks of 24: forward blocks at 0, 24, 48 and 72 and the last 4 columns; backward
    // [76, 100) (nothing to its right), [52, 76), [28, 52), [4, 28), then the leading block [0, 4).
    std::vector<Step> want;
    auto repeat = [&want](int count, int32_t outputs) { want.insert(want.end(), size_t(count), MatVec(outputs)); };
    repeat(23, 24);
    want.push_back(Product(Route::Packed, 76, 24, 24));
    repeat(23, 48);
    want.push_back(Product(Route::Packed, 52, 48, 24));
    repeat(23, 72);
    want.push_back(Product(Route::Packed, 28, 72, 24));
    repeat(23, 96);
    want.push_back(Product(Route::Plain, 4, 96, 24));
    repeat(3, 100);
    repeat(23, 100);
    want.push_back(Product(Route::Packed, 24, 76, 24));
    repeat(23, 76);
    want.push_back(Product(Route::Packed, 24, 52, 48));
    repeat(23, 52);
    want.push_back(Product(Route::Packed, 24, 28, 72));
    repeat(23, 28);
    want.push_back(Product(Route::Plain, 4, 4, 96));
    repeat(3, 4);
    ASSERT_EQ(InverseModel(100, 24), want);

    for (const int32_t n : kStepOrders) {
        SCOPED_TRACE(::testing::Message() << "order " << n);
        const Matrix<float, -1, -1> a = SpdMatrix<float>(n);
        const LDLT<float, 24> blocked(a);
        const LDLT<float, 4> small(a);
        Matrix<float, -1, -1, kRow> x(n, n);
        TraceRecorder trace;
        blocked.Inverse(x);
        EXPECT_EQ(Steps(trace.events), InverseModel(n, 24));
        trace.Clear();
        small.Inverse(x);
        EXPECT_EQ(Steps(trace.events), InverseModel(n, 4));
    }
}

// Pivots that fail: the count is what the panel or tail that stopped the factorization rejected.
class DenseKernelFailureTest : public LogCaptureTest {};

TEST_F(DenseKernelFailureTest, RejectedPivotCounts) {
    struct Case {
        const char* name;
        Matrix<float, -1, -1> a;
        uint32_t status24, status4;
    };
    auto diagonal = [](int32_t n, std::initializer_list<int32_t> zeros) {
        Matrix<float, -1, -1> d(n, n);
        d.SetZero();
        for (int32_t i = 0; i < n; ++i) {
            d(i, i) = 1.0f;
        }
        for (const int32_t z : zeros) {
            d(z, z) = 0.0f;
        }
        return d;
    };
    Matrix<float, -1, -1> swap(2, 2);
    swap.SetZero();
    swap(0, 1) = swap(1, 0) = 1.0f;
    Matrix<float, -1, -1> nan = SpdMatrix<float>(30);
    nan(12, 12) = std::numeric_limits<float>::quiet_NaN();
    std::vector<Case> cases;
    // The first pivot is 0 and dropped, so the second is 0 as well.
    cases.push_back({"[[0, 1], [1, 0]]", std::move(swap), 2, 2});
    // Zeros at 0 and 5: both in the first 24-wide panel, only the first in the first 4-wide one.
    cases.push_back({"diagonal with zeros at 0 and 5", diagonal(30, {0, 5}), 2, 1});
    cases.push_back({"not a number", std::move(nan), 1, 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ((LDLT<float, 24>(c.a).status), c.status24);
        EXPECT_EQ((LDLT<float, 4>(c.a).status), c.status4);
    }
    EXPECT_EQ(Messages().size(), 2 * cases.size());
}

} // namespace
} // namespace tarvo::testing
