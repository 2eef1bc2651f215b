/*
 * Builds a signed distance field on a regular grid around a triangle mesh, or from stored grid
 * data, and finds the points that lie within a threshold of its surface. Building from a mesh
 * checks the parameters, chooses bounds and cell sizes, samples every node in parallel, and stores
 * the grid only when all of that succeeded. Building from data adds a scale, rotation and
 * translation between grid and actor space. Queries bring points into grid space, discard those
 * too far away, interpolate the rest and append the contacts in actor space. Failures travel
 * through an Error argument that the steps check before going on.
 */
#include "tarvo_core/geometry/grid_sdf.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/rotation_utils.h"

namespace tarvo {

namespace {

using V4 = Simd<float, 4>;
using Vec4r = Simd<float, 4>;
using real = float;

// The smallest normal float. Added to a divisor, it prevents division by zero and is lost in
// rounding for ordinary lengths.
constexpr float kTinyFloat = 1.17549435e-38f;

// Literals of the engine's real type, as the matrix checks below spell them.
constexpr real operator""_r(unsigned long long value) {
    return static_cast<real>(value);
}

// One truth value per component, so that a whole-vector comparison can be written inside an
// assertion and reduced with AllTrue.
struct Mask3 {
    bool lanes[3];
};
struct Vec3r {
    float lanes[3];
};
Mask3 operator>(const Vec3r& v, float s) {
    return {{v.lanes[0] > s, v.lanes[1] > s, v.lanes[2] > s}};
}
// Looks at the first N lanes only; N must not exceed 3.
template <int N> bool AllTrue(const Mask3& mask) {
    for (int k = 0; k < N; ++k) {
        if (!mask.lanes[k]) {
            return false;
        }
    }
    return true;
}

bool IsFinite3(const NdArray<float, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Affine map stored as four columns (3x3 part, then translation).
V4 ApplyColumns(const NdArray<V4, 4>& m, const V4& p) {
    // The translation is added whatever p[3] holds, so callers may pass points with any fourth
    // lane.
    return m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3];
}

float Length3f(float x, float y, float z) {
    return std::sqrt(x * x + y * y + z * z);
}

// Smallest axis-aligned box around eight points. After a rotation it is usually larger than the
// box the corners came from. The fourth lanes are set to 1 whatever the corners carry.
Aabb BoxOfCorners(const V4 (&corners)[8]) {
    Aabb box{corners[0], corners[0]};
    for (const V4& c : corners) {
        for (int k = 0; k < 3; ++k) {
            box.min[k] = std::fmin(box.min[k], c[k]);
            box.max[k] = std::fmax(box.max[k], c[k]);
        }
    }
    box.min[3] = 1.0f;
    box.max[3] = 1.0f;
    return box;
}

void CornersOf(const Aabb& box, V4 (&corners)[8]) {
    // The bits of c choose the side per axis: corner 5 (binary 101) takes max x, min y and max z.
    for (int c = 0; c < 8; ++c) {
        corners[c] = {(c & 1) != 0 ? box.max[0] : box.min[0], (c & 2) != 0 ? box.max[1] : box.min[1],
                      (c & 4) != 0 ? box.max[2] : box.min[2], 1.0f};
    }
}

// The rows of actor-from-grid = [R(rotation) diag(scale) | translation; 0 0 0 1].
NdArray<V4, 4> ActorFromGridRows(const NdArray<float, 3>& scale, const Quaternion& rotation,
                                 const NdArray<float, 3>& translation) {
    NdArray<V4, 4> m{};
    for (int j = 0; j < 3; ++j) {
        NdArray<float, 3> axis{};
        axis[j] = 1.0f;
        // Rotating unit axis j yields column j of the rotation matrix, and scaling that column
        // applies the scale before the rotation.
        const NdArray<float, 3> column = rotation.Rotate(axis);
        for (int r = 0; r < 3; ++r) {
            m[r][j] = column[r] * scale[j];
        }
    }
    for (int r = 0; r < 3; ++r) {
        m[r][3] = translation[r];
    }
    m[3] = {0.0f, 0.0f, 0.0f, 1.0f};
    return m;
}

// A reference length taken from the whole mesh can be many times its box's thinnest side (a long
// block of a dozen triangles): a trilinear cell that long blends an end face's distances into the
// faces beside it over the whole cell, and bodies lying near that end sink into the block. So no
// cell is longer than the thinnest side, while the nodes stay within kMostRefinedNodes; past that
// the cap grows until they do, never beyond the cells asked for.
constexpr double kMostRefinedNodes = double(1 << 21);

void CapCellsAtThinnestSide(const Aabb& bounds, const NdArray<int, 3>& minCells, NdArray<float, 3>& cell) {
    float thinnest = std::numeric_limits<float>::max();
    for (int k = 0; k < 3; ++k) {
        thinnest = std::min(thinnest, bounds.max[k] - bounds.min[k]);
    }
    // A box with a flat side, or one that is not finite, offers no usable limit, so the cells stay
    // as requested.
    if (!(thinnest > 0.0f) || !std::isfinite(thinnest)) {
        return;
    }
    // Bounds of 10 x 1 x 1 with cells of 5 are capped at 1, giving 11 * 2 * 2 = 44 nodes. Bounds
    // of 4000 x 4000 x 1 with cells of 100 need over 32 million nodes at cap 1 and 8 million at
    // cap 2; cap 4 fits with 1001 * 1001 * 2 = 2004002.
    for (float cap = thinnest;; cap *= 2.0f) {
        double nodes = 1.0;
        bool capped = false;
        for (int k = 0; k < 3; ++k) {
            const float c = std::min(cell[k], cap);
            capped = capped || c < cell[k];
            // Counts nodes by the rule Initialize uses: cells rounded up, at least the requested
            // minimum and at least one, plus one for the closing node.
            const double cells = std::ceil(double(bounds.max[k] - bounds.min[k]) / double(c));
            nodes *= std::max(cells, std::max(double(minCells[k]), 1.0)) + 1.0;
        }
        // The cap has reached every requested cell size, so nothing is left to limit. This also
        // ends the loop when no cap meets the node budget.
        if (!capped) {
            return;
        }
        if (nodes <= kMostRefinedNodes) {
            for (int k = 0; k < 3; ++k) {
                cell[k] = std::min(cell[k], cap);
            }
            return;
        }
    }
}

} // namespace

// Chooses the cell size per axis and the padded bounds of the grid. The resolution modes differ in
// the reference length that resolutionDelta multiplies: a delta of 0.05 on a longest side of 2
// gives cells of 0.1. When an error is set the returned layout is incomplete and must not be used.
GridSdfLayout ComputeGridSdfLayout(const TriangularMesh& mesh, const GridSdfParams& params, Error& error) {
    const Aabb& meshBox = mesh.GetAabb();
    GridSdfLayout out;
    NdArray<float, 3>& cell = out.cell;
    Aabb& bounds = out.bounds;
    // The cell is still assigned after an error; the check behind the switch keeps such a value
    // from going further.
    const auto axisReference = [&](float length) {
        if (!(std::isfinite(length) && length > 0.0f)) {
            TARVO_SET_ERROR(error, "Mesh AABB side length must be finite and positive for SDF computation.");
        }
        for (int k = 0; k < 3; ++k) {
            cell[k] = params.resolutionDelta[k] * length;
        }
    };
    // The selector is 0 for the longest edge, 1 for the shortest and 2 for the mean.
    const auto edgeReference = [&](int which) {
        const std::vector<NdArray<int, 2>>& edges = mesh.GetEdges();
        if (edges.empty()) {
            TARVO_SET_ERROR(error, "Empty triangle mesh cannot be used to compute an SDF.");
            return;
        }
        const std::vector<NdArray<float, 3>>& x = mesh.GetCoordinates();
        // Starting values for a running maximum, a running minimum and a sum, in that order.
        float length = which == 0 ? 1.17549435e-38f : (which == 1 ? 3.40282347e38f : 0.0f);
        for (const NdArray<int, 2>& edge : edges) {
            const NdArray<float, 3>& a = x[static_cast<size_t>(edge[0])];
            const NdArray<float, 3>& b = x[static_cast<size_t>(edge[1])];
            const float l = Length3f(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
            if (which == 0) {
                length = std::max(length, l);
            } else if (which == 1) {
                length = std::min(length, l);
            } else {
                length += l;
            }
        }
        if (which == 2) {
            length /= static_cast<float>(edges.size());
        }
        if (!(std::isfinite(length) && length > 0.0f)) {
            TARVO_SET_ERROR(error, "Mesh edge length must be finite and non-zero to compute an SDF.");
        }
        for (int k = 0; k < 3; ++k) {
            cell[k] = params.resolutionDelta[k] * length;
        }
    };
    // Reference lengths come from the box of the mesh itself, before padding, so padding does not
    // coarsen the cells.
    const V4 side = meshBox.max - meshBox.min;
    switch (params.resolutionMode) {
    case GridSdfResolutionMode::LargestAxis:
        axisReference(std::max(side[0], std::max(side[1], side[2])));
        break;
    case GridSdfResolutionMode::SmallestAxis:
        axisReference(std::min(side[0], std::min(side[1], side[2])));
        break;
    case GridSdfResolutionMode::MeanAxis:
        axisReference((side[0] + side[1] + side[2]) / 3.0f);
        break;
    case GridSdfResolutionMode::LargestEdge:
        edgeReference(0);
        break;
    case GridSdfResolutionMode::SmallestEdge:
        edgeReference(1);
        break;
    case GridSdfResolutionMode::MeanEdge:
        edgeReference(2);
        break;
    case GridSdfResolutionMode::Explicit:
        cell = params.resolutionDelta;
        break;
    default:
        TARVO_SET_ERROR(error, "Invalid GridSdfResolutionMode");
        break;
    }
    // Sampling needs triangles; a mesh of nodes alone has a box but no surface.
    if (error.IsOK() && mesh.GetNumElements() == 0) {
        TARVO_SET_ERROR(error, "Empty triangle mesh cannot be used to compute an SDF.");
    }
    if (!error.IsOK()) {
        return out;
    }

    for (int k = 0; k < 3; ++k) {
        const float lo = meshBox.min[k] - params.boundaryPaddingDist;
        const float hi = meshBox.max[k] + params.boundaryPaddingDist;
        // Pushes each face outwards by about 2^-23 of the padded side, some 2.4e-7 for a side of
        // 2. A side of zero length stays zero.
        const float widen = (hi - lo) * 1.1920929e-7f;
        bounds.min[k] = lo - widen;
        bounds.max[k] = hi + widen;
    }
    bounds.min[3] = 1.0f;
    bounds.max[3] = 1.0f;

    // Runs after the padding because the cap is measured on the final bounds. Explicit cell sizes
    // are taken literally and not refined.
    if (params.resolutionMode != GridSdfResolutionMode::Explicit) {
        CapCellsAtThinnestSide(bounds, params.minGridResolution, cell);
    }

    return out;
}

Sdf::~Sdf() = default;

GridSdf::GridSdf(const std::shared_ptr<const TriangularMesh>& mesh, const GridSdfParams& params, Error& error) {
    if (error.IsOK()) {
        Initialize(mesh, params, error);
    }
}

// Validates, lays out and samples the grid. The distance grid and the actor bounds are assigned
// only at the end, so a failed call leaves both as they were.
void GridSdf::Initialize(const std::shared_ptr<const TriangularMesh>& mesh, const GridSdfParams& params, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (mesh == nullptr) {
        TARVO_SET_ERROR(error, "Must provide a triangle mesh");
    }
    if (!(std::isfinite(params.boundaryPaddingDist) && params.boundaryPaddingDist >= 0.0f)) {
        TARVO_SET_ERROR(error, "Boundary padding distance must be finite and non-negative.");
    }
    // Written as a negated condition so that NaN is refused along with infinity, zero and negative
    // values.
    for (int k = 0; k < 3; ++k) {
        if (!(std::isfinite(params.resolutionDelta[k]) && params.resolutionDelta[k] > 0.0f)) {
            TARVO_SET_ERROR(error, "Resolution delta must be finite and positive.");
        }
    }
    // The checks above record errors without returning. This one stop must stay ahead of the first
    // use of mesh, which may be null until here.
    if (!error.IsOK()) {
        return;
    }

    const Aabb& meshBox = mesh->GetAabb();
    const GridSdfLayout layout = ComputeGridSdfLayout(*mesh, params, error);
    if (!error.IsOK()) {
        return;
    }
    const Aabb& bounds = layout.bounds;
    const NdArray<float, 3>& cell = layout.cell;

    int64_t cells[3];
    bool tooLarge = false;
    for (int k = 0; k < 3; ++k) {
        const float n = std::ceil((bounds.max[k] - bounds.min[k]) / cell[k]);
        // Catches NaN and infinity as well as huge counts. As a float the limit rounds to
        // 2147483648, a value int64_t can hold but int cannot.
        if (!(n <= 2147483646.0f)) {
            tooLarge = true;
            cells[k] = 0;
        } else {
            cells[k] = static_cast<int64_t>(n);
        }
    }
    if (tooLarge) {
        TARVO_SET_ERROR(error, "Computed SDF grid resolution would be too large. Your mesh may have degenerate bounds "
                               "or degenerate triangles. See GridSdfParams for resolution options.");
    } else if (static_cast<double>(cells[0]) * static_cast<double>(cells[1]) * static_cast<double>(cells[2]) >= 1e9) {
        TARVO_SET_ERROR(error, "Computed SDF resolution would include more than a billion cells. Your mesh may have "
                               "degenerate bounds or degenerate triangles. See GridSdfParams for resolution options.");
    }
    if (!error.IsOK()) {
        return;
    }
    NdArray<int, 3> dims{};
    double nodeCount = 1.0;
    for (int k = 0; k < 3; ++k) {
        // Cells become nodes by adding one, and at least one cell per axis gives the two nodes
        // that interpolation needs. The clamp only protects the conversion to int; nodeCount uses
        // the unclamped number, so an axis that long is still refused below.
        const int64_t n = std::max<int64_t>(std::max<int64_t>(cells[k], params.minGridResolution[k]), 1);
        // Nodes can pass the limit where cells did not: 999 cells per axis make about 997 million
        // cells but 1000^3 = 1e9 nodes, which is refused.
        nodeCount *= static_cast<double>(n + 1);
        dims[k] = static_cast<int>(std::min<int64_t>(n, 2147483646) + 1);
    }
    // The minimum resolution can raise the count past what the cell sizes asked for.
    if (nodeCount >= 1e9) {
        TARVO_SET_ERROR(error, "Computed SDF resolution would include more than a billion cells. Your mesh may have "
                               "degenerate bounds or degenerate triangles. See GridSdfParams for resolution options.");
        return;
    }

    // No values are handed over; the sampling writes one float per node through GetValues(), so
    // the grid has to provide that storage. The unpadded mesh box serves as the region that can
    // hold negative distances.
    auto grid = std::make_shared<Grid>(dims, bounds, meshBox, DynamicArray<float>());
    _isClosedMesh = InitializeBruteForce(mesh, *grid, error);
    if (!error.IsOK()) {
        return;
    }
    _actorBounds = meshBox;
    _actorBounds.min[3] = 1.0f;
    _actorBounds.max[3] = 1.0f;
    _distanceGrid = std::move(grid);
}

// Fills the grid with signed distances and returns whether the mesh is closed. False is also
// returned on failure, so the caller must look at error to tell the two apart.
bool GridSdf::InitializeBruteForce(const std::shared_ptr<const TriangularMesh>& mesh, Grid& grid, Error& error) {
    const NdArray<int, 3>& dims = grid.GetDims();
    const Aabb& bounds = grid.GetBounds();
    const NdArray<float, 3>& spacing = grid.GetSpacing();

    MeshColliderBvh<Aabb> collider(mesh);
    collider.Build(false);
    // The collider leaves out triangles of zero area: a mesh of such alone (its nodes on one
    // line) has nothing to measure a distance to.
    if (collider.GetBvh() == nullptr) {
        TARVO_SET_ERROR(error, "Mesh has no triangle of non-zero area to compute an SDF.");
        return false;
    }

    // One signed distance per node, as the collider's point query with an infinite threshold
    // reports it, written straight into the grid. Rows of nodes along z are the unit of work, so
    // each search is given the previous node's triangle as a hint; a row's values depend on that
    // row alone, so the order in which rows are taken changes nothing. Rows cost very different
    // amounts (deep inside or far outside the surface more), so the tasks take groups of rows from
    // a shared counter instead of fixed ranges; a task is worth starting for 5000 nodes.
    const int rows = dims[0] * dims[1];
    const int nz = dims[2];
    float* values = grid.GetValues().data();
    std::atomic<int64_t> writtenTotal{0};
    std::atomic<int> nextGroup{0};
    // Aims at about 1024 nodes per group: nz = 100 gives 10 rows, and any nz above 1024 gives
    // single rows.
    const int rowsPerGroup = std::max(1, 1024 / nz);
    // Rounds up so that a partial last group is not lost: 25 rows in groups of 10 make 3 groups,
    // and rowEnd trims the last to 5 rows.
    const int groups = (rows + rowsPerGroup - 1) / rowsPerGroup;
    TaskScheduler* scheduler = TaskScheduler::TryGet();
    const int64_t samplesTotal = static_cast<int64_t>(rows) * nz;
    const int maxTasks = scheduler != nullptr ? scheduler->GetNumOtherThreads() + 1 : 1;
    // With 8 threads available, 12000 nodes start 2 tasks, and fewer than 10000 nodes run as one.
    const int tasks = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(maxTasks, samplesTotal / 5000)));
    ParallelForN("FindPointContactsT", tasks, 1, [&](int) {
        int64_t count = 0;
        // Each fetch_add hands a group number to exactly one task, so tasks write disjoint rows
        // and need no further locking. Relaxed order suffices because the counter publishes no
        // other data.
        for (int group = nextGroup.fetch_add(1, std::memory_order_relaxed); group < groups;
             group = nextGroup.fetch_add(1, std::memory_order_relaxed)) {
            const int rowEnd = std::min(rows, (group + 1) * rowsPerGroup);
            for (int row = group * rowsPerGroup; row < rowEnd; ++row) {
                // Splits the row number into x and y node indices: with 5 nodes along y, row 13 is
                // i = 2, j = 3. With 6 nodes along z its values start at 13 * 6 = 78, the order
                // the sampler expects.
                const int i = row / dims[1];
                const int j = row % dims[1];
                // Each position is computed from its index with a single rounding. Adding the
                // spacing step by step would let the error grow along the axis.
                const float x = std::fma(spacing[0], static_cast<float>(i), bounds.min[0]);
                const float y = std::fma(spacing[1], static_cast<float>(j), bounds.min[1]);
                float* out = values + static_cast<size_t>(row) * static_cast<size_t>(nz);
                int hint = -1;
                for (int k = 0; k < nz; ++k) {
                    const V4 p{x, y, std::fma(spacing[2], static_cast<float>(k), bounds.min[2]), 0.0f};
                    float d2 = 0.0f;
                    const int triangle = collider.FindClosestTriangle(p, hint, d2);
                    // The node stays unwritten and uncounted, which makes the total fall short and
                    // the whole build fail after the loop.
                    if (triangle < 0) {
                        continue;
                    }
                    hint = triangle;
                    out[k] = collider.ComputeSign(p, triangle, nullptr, nullptr) * std::sqrt(d2);
                    ++count;
                }
            }
        }
        // Added once per task rather than per node, so the tasks do not contend for the shared
        // total.
        writtenTotal.fetch_add(count, std::memory_order_relaxed);
    });
    // A node no triangle is nearest to keeps no value; the mesh came from outside, so that is a
    // refusal, not a programmer error.
    if (writtenTotal.load() != samplesTotal) [[unlikely]] {
        TARVO_LOG_ERROR("SDF sampling found a nearest triangle for %lld of %lld grid nodes.",
                        static_cast<long long>(writtenTotal.load()), static_cast<long long>(samplesTotal));
        TARVO_SET_ERROR(error, "Mesh cannot be sampled to compute an SDF.");
        return false;
    }
    return collider.IsClosed();
}

// Wraps an existing grid under a transform given as rows; the members store the same matrices as
// columns. The last row must be 0, 0, 0, 1 and no row of the 3x3 part may have near-zero length.
// These are assertions here, and ValidateData makes the row length check with an error instead.
GridSdf::GridSdf(const std::shared_ptr<const Grid>& grid, const NdArray<Simd<float, 4>, 4>& actorFromGrid)
    : _distanceGrid(grid) {
    // There is no mesh whose topology could be tested, so the surface counts as closed and the
    // diagnostics give no open-surface warning.
    _isClosedMesh = true;
    TARVO_ASSERT(_distanceGrid != nullptr);
    TARVO_ASSERT_MSG((actorFromGrid[3] == Vec4r{0_r, 0_r, 0_r, 1_r}),
                     "GridSdf has invalid transformation matrix. It may only contain scale, rotation (or mirroring), "
                     "and translation.");
    const NdArray<V4, 4>& m = actorFromGrid; // rows
    const Vec3r scaleVec{{Length3f(m[0][0], m[0][1], m[0][2]), Length3f(m[1][0], m[1][1], m[1][2]),
                          Length3f(m[2][0], m[2][1], m[2][2])}};
    TARVO_ASSERT_MSG(AllTrue<3>(scaleVec > std::numeric_limits<real>::epsilon()),
                     "GridSdf transformation matrix has degenerate scale");
    // The factor between grid and actor distances in FindPointContacts. Under a uniform scale of
    // 2, a threshold of 0.1 is compared as 0.05 in the grid, and distances found there are doubled
    // on output.
    _scale = scaleVec.lanes[0];
    for (int j = 0; j < 3; ++j) {
        const float r = scaleVec.lanes[j];
        _rotation[j] = {m[0][j] / r, m[1][j] / r, m[2][j] / r, 0.0f};
    }
    // Transposes rows into columns. The fourth lane is 1 for the translation column and 0 for the
    // others, as in a homogeneous matrix.
    for (int j = 0; j < 4; ++j) {
        _actorFromGrid[j] = {m[0][j], m[1][j], m[2][j], j == 3 ? 1.0f : 0.0f};
    }
    // For A = R diag(s) the columns are orthogonal with squared lengths s^2, so the inverse is
    // diag(1 / s^2) times A transposed. A scale of 2 without rotation gives 2 / 4 = 0.5. This also
    // holds for mirroring, but not for a matrix with shear.
    float c2[3];
    for (int j = 0; j < 3; ++j) {
        c2[j] = m[0][j] * m[0][j] + m[1][j] * m[1][j] + m[2][j] * m[2][j];
    }
    // Column k of diag(1 / c^2) A^T is (A[k][0] / c0^2, A[k][1] / c1^2, A[k][2] / c2^2).
    for (int k = 0; k < 3; ++k) {
        _gridFromActor[k] = {m[k][0] / c2[0], m[k][1] / c2[1], m[k][2] / c2[2], 0.0f};
    }
    // The inverse of p -> A p + t is p -> A^-1 p - A^-1 t, so its translation is the negated,
    // inversely transformed t.
    const V4 t{m[0][3], m[1][3], m[2][3], 0.0f};
    const V4 inverseT = _gridFromActor[0] * t[0] + _gridFromActor[1] * t[1] + _gridFromActor[2] * t[2];
    _gridFromActor[3] = {-inverseT[0], -inverseT[1], -inverseT[2], 1.0f};

    // The actor bounds enclose the transformed region of negative values, not the whole padded
    // grid.
    V4 corners[8];
    CornersOf(_distanceGrid->GetNegativeValueBounds(), corners);
    for (V4& c : corners) {
        c = ApplyColumns(_actorFromGrid, c);
    }
    _actorBounds = BoxOfCorners(corners);
}

// Checks stored data before a grid is built from it and stops at the first problem. An error that
// is already set makes it return false without looking at the data.
bool GridSdf::ValidateData(const GridSdfData& data, Error& error) {
    if (!error.IsOK()) {
        return false;
    }
    // Interpolation reads a node and its successor on every axis, so one sample per axis is not
    // enough.
    if (data.dims[0] < 2 || data.dims[1] < 2 || data.dims[2] < 2) {
        TARVO_SET_ERROR(error, "Invalid SDF grid dimensions: every axis needs at least 2 samples.");
        return false;
    }
    // The product is formed in double, since three int dimensions can overflow int.
    const double count = static_cast<double>(data.dims[0]) * data.dims[1] * data.dims[2];
    if (count != static_cast<double>(data.values.size())) {
        TARVO_SET_ERROR(error, "SDF grid value count does not match its dimensions.");
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        if (!(std::isfinite(data.bounds.min[k]) && std::isfinite(data.bounds.max[k]) &&
              data.bounds.min[k] < data.bounds.max[k])) {
            TARVO_SET_ERROR(error, "SDF grid bounds must be finite and non-empty.");
            return false;
        }
    }
    // Missing parts of the transform mean unit scale, no translation and no rotation, the same
    // defaults Create applies.
    const NdArray<float, 3> scale = data.scale.value_or(NdArray<float, 3>{1.0f, 1.0f, 1.0f});
    const NdArray<float, 3> translation = data.translation.value_or(NdArray<float, 3>{});
    const Quaternion q = data.rotation.value_or(Quaternion::Identity());
    if (!IsFinite3(scale) || !IsFinite3(translation) ||
        !(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w))) {
        TARVO_SET_ERROR(error, "SDF grid transform must be finite.");
        return false;
    }
    // The composed matrix's rows must not be degenerate (the check of the grid constructor).
    const NdArray<V4, 4> m = ActorFromGridRows(scale, q, translation);
    for (int r = 0; r < 3; ++r) {
        if (!(Length3f(m[r][0], m[r][1], m[r][2]) > std::numeric_limits<float>::epsilon())) {
            TARVO_SET_ERROR(error, "SDF grid transform has degenerate scale.");
            return false;
        }
    }
    return true;
}

// Returns a GridSdf without a grid when the data is refused; data has not been moved from in that
// case.
GridSdf GridSdf::Create(GridSdfData&& data, Error& error) {
    if (!ValidateData(data, error)) {
        return GridSdf();
    }
    return Create(std::move(data));
}

// Does no checking of its own, so the data must already meet the rules of ValidateData. The value
// array is moved out of data.
GridSdf GridSdf::Create(GridSdfData&& data) {
    auto grid = std::make_shared<Grid>(data.dims, data.bounds, data.negativeValueBounds, std::move(data.values));
    return GridSdf(grid, ActorFromGridRows(data.scale.value_or(NdArray<float, 3>{1.0f, 1.0f, 1.0f}),
                                           data.rotation.value_or(Quaternion::Identity()),
                                           data.translation.value_or(NdArray<float, 3>{})));
}

// Splits the stored matrix back into scale, rotation and translation, in the form Create accepts.
// All output fields are reset first, so without a grid the result is empty rather than stale.
void GridSdf::GetGridSdfData(GridSdfData& out) const {
    out.dims = {0, 0, 0};
    out.values.Clear();
    out.bounds = Aabb{};
    out.negativeValueBounds = Aabb{};
    out.scale.reset();
    out.rotation.reset();
    out.translation.reset();
    if (_distanceGrid == nullptr) {
        return;
    }
    out.dims = _distanceGrid->GetDims();
    out.values = _distanceGrid->GetValues();
    out.bounds = _distanceGrid->GetBounds();
    out.negativeValueBounds = _distanceGrid->GetNegativeValueBounds();

    const NdArray<V4, 4>& a = _actorFromGrid; // columns
    float s[3];
    for (int j = 0; j < 3; ++j) {
        s[j] = Length3(a[j]);
    }
    const float det = Dot3(a[0], Cross3(a[1], a[2]));
    // A rotation cannot express mirroring, so a negative determinant is moved into the x scale. A
    // mirror in y, diag(1, -1, 1), comes out as scale (-1, 1, 1) with a half turn about z, and
    // their product is the same matrix.
    if (det < 0.0f) {
        s[0] = -s[0];
    }
    // Parts within 1e-6 of the identity are left unset, and Create fills in the defaults for them.
    if (!(std::fabs(s[0] - 1.0f) <= 1e-6f && std::fabs(s[1] - 1.0f) <= 1e-6f && std::fabs(s[2] - 1.0f) <= 1e-6f)) {
        out.scale = NdArray<float, 3>{s[0], s[1], s[2]};
    }
    NdArray<float, 3, 3> r{};
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            // Dividing by the signed scale also flips the x column of a mirrored matrix, which
            // leaves a proper rotation.
            r(i, j) = a[j][i] / (s[j] + kTinyFloat);
        }
    }
    const AxisAngle axisAngle = RotationMatrixToAxisAngle(r, 0.001f);
    // A quaternion holds the unit axis times sin(angle / 2), and cos(angle / 2): a quarter turn
    // about z gives (0, 0, 0.7071, 0.7071). The tiny term in the length covers a zero axis.
    const float axisLength = Length3f(axisAngle.axis[0], axisAngle.axis[1], axisAngle.axis[2]) + kTinyFloat;
    const float sinHalf = static_cast<float>(std::sin(static_cast<double>(axisAngle.angle) / 2.0));
    const float cosHalf = static_cast<float>(std::cos(static_cast<double>(axisAngle.angle) / 2.0));
    const Quaternion q{axisAngle.axis[0] / axisLength * sinHalf, axisAngle.axis[1] / axisLength * sinHalf,
                       axisAngle.axis[2] / axisLength * sinHalf, cosHalf};
    const auto near = [](const Quaternion& x, float w) {
        return std::fabs(x.x) <= 1e-6f && std::fabs(x.y) <= 1e-6f && std::fabs(x.z) <= 1e-6f &&
               std::fabs(x.w - w) <= 1e-6f;
    };
    // q and -q describe the same rotation, so both w = 1 and w = -1 stand for no rotation.
    if (!near(q, 1.0f) && !near(q, -1.0f)) {
        out.rotation = q;
    }
    const V4& t = a[3];
    if (!(std::fabs(t[0]) <= 1e-6f && std::fabs(t[1]) <= 1e-6f && std::fabs(t[2]) <= 1e-6f)) {
        out.translation = NdArray<float, 3>{t[0], t[1], t[2]};
    }
}

namespace {

// Trilinear sampling of the grid at grid-space points, four at a time.
struct Sampler {
    // Node values with z varying fastest, then y, then x.
    const float* values;
    int nx, ny, nz;
    float minX, minY, minZ;
    float maxX, maxY, maxZ;
    float invX, invY, invZ;

    struct Cell {
        size_t base; // index of node (i, j, k)
        float t[3];
    };

    // clampOutside adds the distance to the grid box and points the gradient out of it.
    template <bool kClamped> void Locate(const V4& g, Cell& cell) const {
        // Position in units of cells, counted from the grid's minimum corner.
        const float u[3] = {(g[0] - minX) * invX, (g[1] - minY) * invY, (g[2] - minZ) * invZ};
        const int n[3] = {nx, ny, nz};
        int index[3];
        for (int k = 0; k < 3; ++k) {
            const float f = std::floor(u[k]);
            const int last = n[k] - 2;
            // The cell index is clamped at 0 in both samplers: rounding may put an in-grid
            // candidate a hair below the grid's minimum.
            if (f < 0.0f) {
                index[k] = 0;
                cell.t[k] = 0.0f;
            } else if (f > static_cast<float>(last)) {
                // At or past the last node, the last cell is used with t = 1, so index + 1 never
                // leaves the grid. With 5 nodes spaced 0.5 from 0, position 1.2 gives index 2 and
                // t = 0.4, while 2.0 gives index 3 and t = 1, which reads node 4.
                index[k] = last;
                cell.t[k] = 1.0f;
            } else {
                index[k] = static_cast<int>(f);
                cell.t[k] = u[k] - f;
            }
        }
        cell.base = (static_cast<size_t>(index[0]) * static_cast<size_t>(ny) + static_cast<size_t>(index[1])) *
                        static_cast<size_t>(nz) +
                    static_cast<size_t>(index[2]);
    }

    static float Lerp(float a, float b, float t) { return (1.0f - t) * a + t * b; }

    // Interpolates along z, then y, then x between the eight nodes of the cell. The strides sx and
    // sy step to the next node along x and y.
    template <bool kClamped> float Value(const V4& g) const {
        Cell cell;
        Locate<kClamped>(g, cell);
        const size_t sx = static_cast<size_t>(ny) * static_cast<size_t>(nz);
        const size_t sy = static_cast<size_t>(nz);
        const float* c = values + cell.base;
        const float v00 = Lerp(c[0], c[1], cell.t[2]);
        const float v01 = Lerp(c[sy], c[sy + 1], cell.t[2]);
        const float v10 = Lerp(c[sx], c[sx + 1], cell.t[2]);
        const float v11 = Lerp(c[sx + sy], c[sx + sy + 1], cell.t[2]);
        const float v0 = Lerp(v00, v01, cell.t[1]);
        const float v1 = Lerp(v10, v11, cell.t[1]);
        float value = Lerp(v0, v1, cell.t[0]);
        if constexpr (kClamped) {
            // Locate has already moved the sample to the border, so the remaining way from the
            // grid box to the point is added: 0.1 at the border and a point 0.3 outside give 0.4.
            const float o[3] = {g[0] - std::clamp(g[0], minX, maxX), g[1] - std::clamp(g[1], minY, maxY),
                                g[2] - std::clamp(g[2], minZ, maxZ)};
            value += std::sqrt(o[0] * o[0] + o[1] * o[1] + o[2] * o[2]);
        }
        return value;
    }

    // Exact derivative of the interpolated value inside the cell: differences between opposite
    // faces, multiplied by the inverse spacing. The result is not normalised.
    template <bool kClamped> NdArray<float, 3> Gradient(const V4& g) const {
        Cell cell;
        Locate<kClamped>(g, cell);
        const size_t sx = static_cast<size_t>(ny) * static_cast<size_t>(nz);
        const size_t sy = static_cast<size_t>(nz);
        const float* c = values + cell.base;
        const float tx = cell.t[0];
        const float ty = cell.t[1];
        const float tz = cell.t[2];
        const float v00 = Lerp(c[0], c[1], tz);
        const float v01 = Lerp(c[sy], c[sy + 1], tz);
        const float v10 = Lerp(c[sx], c[sx + 1], tz);
        const float v11 = Lerp(c[sx + sy], c[sx + sy + 1], tz);
        NdArray<float, 3> grad;
        grad[0] = (Lerp(v10, v11, ty) - Lerp(v00, v01, ty)) * invX;
        grad[1] = Lerp(v01 - v00, v11 - v10, tx) * invY;
        // The z differences of the four edges parallel to z are blended over y, then x.
        const float dz00 = c[1] - c[0];
        const float dz01 = c[sy + 1] - c[sy];
        const float dz10 = c[sx + 1] - c[sx];
        const float dz11 = c[sx + sy + 1] - c[sx + sy];
        grad[2] = Lerp(Lerp(dz00, dz01, ty), Lerp(dz10, dz11, ty), tx) * invZ;
        if constexpr (kClamped) {
            const float lo[3] = {minX, minY, minZ};
            const float hi[3] = {maxX, maxY, maxZ};
            float o[3];
            for (int k = 0; k < 3; ++k) {
                o[k] = g[k] - std::clamp(g[k], lo[k], hi[k]);
            }
            const float length = std::sqrt(o[0] * o[0] + o[1] * o[1] + o[2] * o[2]) + kTinyFloat;
            for (int k = 0; k < 3; ++k) {
                // Axes on which the point is outside get the outward direction, the others keep
                // the grid's slope. An offset of (0.3, 0.4, 0) sets x and y to 0.6 and 0.8. The
                // condition also guarantees that length is above the tiny term whenever it is
                // used.
                if (g[k] < lo[k] || g[k] > hi[k]) {
                    grad[k] = o[k] / length;
                }
            }
        }
        return grad;
    }
};

// Capacity of the stack buffers in FindPointContacts; a full buffer is flushed before the next
// entry is written.
constexpr int kBatch = 256;

} // namespace

// Reports every point whose interpolated distance is at most the threshold. The index, position,
// distance and gradient of a contact are appended in step, in rising order of point index; earlier
// contents of the arrays are kept. The transform places the actor in the points' frame, and
// positions and gradients are returned in the actor's own frame. Without a grid or points, only
// outFlag is written.
void GridSdf::FindPointContacts(Span<const NdArray<float, 3>> points, const TransformRT& transform,
                                const ContactDetectionParams& params, DynamicArray<int>& outIndices,
                                DynamicArray<NdArray<float, 3>>& outPoints, SdfInfo& info, bool& outFlag) const {
    outFlag = false;
    if (_distanceGrid == nullptr || points.empty()) {
        return;
    }
    const Grid& grid = *_distanceGrid;
    const Aabb& bounds = grid.GetBounds();
    const Aabb& inner = grid.GetNegativeValueBounds();
    // Smallest gap between the region that can be negative and the border of the grid.
    float margin = std::numeric_limits<float>::infinity();
    for (int k = 0; k < 3; ++k) {
        margin = std::fmin(margin, inner.min[k] - bounds.min[k]);
        margin = std::fmin(margin, bounds.max[k] - inner.max[k]);
    }
    // The threshold in grid units; all comparisons below are made there.
    const float h = params.threshold / _scale;
    // If the grid reaches at least h beyond the inner box, every candidate lies inside it and the
    // unclamped sampler is enough. A gap of 0.1 serves h = 0.05, but h = 0.2 needs the clamped
    // one.
    const bool inGrid = margin >= h;

    // C: points' frame -> actor (R^T (p - t)) -> grid.
    const Quaternion toActor = transform.rotation.Conjugate();
    NdArray<V4, 4> c;
    // Column j is the image of unit axis j under both maps. Merging them into one matrix leaves a
    // single transform per point in the loop.
    for (int j = 0; j < 3; ++j) {
        NdArray<float, 3> axis{};
        axis[j] = 1.0f;
        const NdArray<float, 3> r = toActor.Rotate(axis);
        c[j] = _gridFromActor[0] * r[0] + _gridFromActor[1] * r[1] + _gridFromActor[2] * r[2];
    }
    {
        // The translation of the merged map: the rotated origin offset is taken through the 3x3
        // part of grid-from-actor and subtracted from that map's own translation.
        const NdArray<float, 3> rt = toActor.Rotate(transform.translation);
        c[3] = _gridFromActor[3] - (_gridFromActor[0] * rt[0] + _gridFromActor[1] * rt[1] + _gridFromActor[2] * rt[2]);
        c[3][3] = 1.0f;
    }

    // True for an infinite or NaN threshold, for which no finite box can be built. Each point is
    // then sampled.
    const bool unbounded = !(std::fabs(h) <= std::numeric_limits<float>::max());
    Aabb candidateGrid;
    Aabb candidatePoints;
    if (!unbounded) {
        for (int k = 0; k < 3; ++k) {
            // Negative values lie inside the inner box, so a point more than h outside it cannot
            // be within h of the surface.
            candidateGrid.min[k] = inner.min[k] - h;
            candidateGrid.max[k] = inner.max[k] + h;
        }
        // Carries the candidate box into the points' frame, where points can be rejected before
        // any transform. The result encloses a rotated box and so lets some extra points through.
        V4 corners[8];
        CornersOf(candidateGrid, corners);
        for (V4& corner : corners) {
            const V4 actor = ApplyColumns(_actorFromGrid, corner);
            const NdArray<float, 3> p = transform.TransformPoint({actor[0], actor[1], actor[2]});
            corner = {p[0], p[1], p[2], 1.0f};
        }
        candidatePoints = BoxOfCorners(corners);
    }

    const Sampler sampler{grid.GetValues().data(),
                          grid.GetDims()[0],
                          grid.GetDims()[1],
                          grid.GetDims()[2],
                          bounds.min[0],
                          bounds.min[1],
                          bounds.min[2],
                          bounds.max[0],
                          bounds.max[1],
                          bounds.max[2],
                          grid.GetInverseSpacing()[0],
                          grid.GetInverseSpacing()[1],
                          grid.GetInverseSpacing()[2]};

    V4 candidates[kBatch];
    int candidateIndices[kBatch];
    int numCandidates = 0;
    V4 contacts[kBatch];
    int contactIndices[kBatch];
    float contactDistances[kBatch];
    int numContacts = 0;
    bool reserved = false;

    // Turns the buffered contacts into output entries. The gradient is computed only here, so
    // points that fail the distance test never cost one.
    const auto flushContacts = [&]() {
        if (numContacts == 0) {
            return;
        }
        // The arrays are grown once, at the first contact, by the number of points, which no call
        // can exceed. A query without contacts reserves nothing.
        if (!reserved) {
            reserved = true;
            const size_t extra = points.size();
            outIndices.Reserve(outIndices.size() + extra);
            outPoints.Reserve(outPoints.size() + extra);
            info.distances.Reserve(info.distances.size() + extra);
            info.gradients.Reserve(info.gradients.size() + extra);
        }
        for (int n = 0; n < numContacts; ++n) {
            const V4& g = contacts[n];
            const NdArray<float, 3> gradient = inGrid ? sampler.Gradient<false>(g) : sampler.Gradient<true>(g);
            const V4 actor = ApplyColumns(_actorFromGrid, g);
            // A direction is only rotated, without translation or scale, while the position above
            // goes through the full transform.
            const V4 normal = _rotation[0] * gradient[0] + _rotation[1] * gradient[1] + _rotation[2] * gradient[2];
            outIndices.push_back(contactIndices[n]);
            outPoints.push_back({actor[0], actor[1], actor[2]});
            info.distances.push_back(contactDistances[n] * _scale);
            info.gradients.push_back({normal[0], normal[1], normal[2]});
        }
        numContacts = 0;
    };
    // Samples the buffered candidates and keeps those within the threshold. Contacts collect
    // across several candidate batches, so their buffer can fill up in the middle of one and is
    // emptied at once.
    const auto flushCandidates = [&]() {
        for (int n = 0; n < numCandidates; ++n) {
            const float d = inGrid ? sampler.Value<false>(candidates[n]) : sampler.Value<true>(candidates[n]);
            if (d <= h) {
                contacts[numContacts] = candidates[n];
                contactIndices[numContacts] = candidateIndices[n];
                contactDistances[numContacts] = d;
                if (++numContacts == kBatch) {
                    flushContacts();
                }
            }
        }
        numCandidates = 0;
    };

    const int count = static_cast<int>(points.size());
    for (int i = 0; i < count; ++i) {
        const NdArray<float, 3>& p = points[i];
        if (!unbounded && !IsPointInShape(candidatePoints, p)) {
            continue;
        }
        const V4 g = c[0] * p[0] + c[1] * p[1] + c[2] * p[2] + c[3];
        // The exact test in grid space, which removes the points the looser box above let through.
        // With inGrid set, it also keeps positions within the range the unclamped sampler expects.
        if (!unbounded && !IsPointInShape(candidateGrid, {g[0], g[1], g[2]})) {
            continue;
        }
        candidates[numCandidates] = g;
        candidateIndices[numCandidates] = i;
        if (++numCandidates == kBatch) {
            flushCandidates();
        }
    }
    // Partial batches are left at the end. Candidates go first because they can still add
    // contacts.
    flushCandidates();
    flushContacts();
}

// Expects cells per axis, one less than the nodes the grid stores. The name is printed as text and
// must be a valid string.
void LogSdfLowResolution(const NdArray<int, 3>& cells, const char* actorName) {
    TARVO_LOG_WARNING("Actor '%s': SDF grid has very low resolution (%d x %d x %d cells).\n  This may cause inaccurate "
                      "collision detection.\n  - For simple shapes like boxes or spheres, consider using ColliderType::Box "
                      "or ColliderType::Sphere instead.\n  - For complex shapes, consider increasing the SDF grid "
                      "resolution (see GridSdfParams documentation for details).",
                      actorName, cells[0], cells[1], cells[2]);
}

void LogSdfColliderDiagnostics(const GridSdf& collider, const char* actorName) {
    LogSdfColliderDiagnostics(collider, actorName, true);
}

// Warns about a coarse grid and, on request, about an open surface. A collider without a grid
// skips the resolution check.
void LogSdfColliderDiagnostics(const GridSdf& collider, const char* actorName, bool reportOpenSurface) {
    if (collider.HasGrid()) {
        const NdArray<int, 3>& dims = collider.GetGrid()->GetDims();
        // The coarsest axis decides: 6 x 40 x 40 nodes have 5 cells on x and are reported, 7 x 40
        // x 40 are not.
        const int cells = std::min(dims[0], std::min(dims[1], dims[2])) - 1;
        if (cells <= 5) {
            LogSdfLowResolution({dims[0] - 1, dims[1] - 1, dims[2] - 1}, actorName);
        }
    }
    if (reportOpenSurface && !collider.IsClosedMesh()) {
        TARVO_LOG_WARNING(
            "Actor '%s': The collider mesh is not topologically closed (not a closed surface).\n  The SDF "
            "sign may be incorrect, causing unreliable collision detection near the open boundaries.",
            actorName);
    }
}

} // namespace tarvo

// Registers the resolution modes, the build parameters and the stored grid data with the
// reflection macros, under the names written here. A new enumerator or field is not registered
// until it gets an entry of its own.
SR_BeginEnum(tarvo::GridSdfResolutionMode)
    SR_EnumItem(LargestAxis)
    SR_EnumItem(SmallestAxis)
    SR_EnumItem(MeanAxis)
    SR_EnumItem(LargestEdge)
    SR_EnumItem(SmallestEdge)
    SR_EnumItem(MeanEdge)
    SR_EnumItem(Explicit)
SR_EndEnum()

SR_BeginStruct(tarvo::GridSdfParams)
    SR_Field(resolutionMode)
    SR_Field(resolutionDelta)
    SR_Field(boundaryPaddingDist)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(minGridResolution)
SR_EndStruct()

SR_BeginStruct(tarvo::GridSdfData)
    SR_Field(dims)
    SR_Field(values)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(bounds)
    SR_Field(negativeValueBounds)
    SR_Field(scale)
    SR_Field(rotation)
    SR_Field(translation)
SR_EndStruct()
