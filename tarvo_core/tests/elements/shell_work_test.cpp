/*
 * Checks ShellWork, a batched kernel for the membrane and bending energy, gradient and Hessian of
 * a triangle with up to three neighbour vertices, against closed-form values, finite differences
 * and invariances. Single-element tests fill an Element, and Evaluate packs it into one-lane
 * batches, calls the kernel and unpacks plain doubles. Whole-sheet tests go from FlatStrip through
 * BuildStencils to SheetWork, which runs eight lanes at a time and scatters the results back to
 * the nodes. The kernel adds to its outputs, so these helpers zero them before a call. Tests that
 * need random data seed their own generator, so the order of draws within a test fixes its inputs.
 */
#include "tarvo_core/elements/shell_work.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "tarvo_core/geometry/triangular_mesh.h"

namespace tarvo::fem {
namespace {

using Vec3 = NdArray<float, 3>;
using Real1 = BatchTypes<1>::Real;
using Real8 = BatchTypes<8>::Real;

// (a, b, o) of the ghost of slot 3 + j: the opposite vertex mirrored through the shared edge.
constexpr int kGhost[3][3] = {{1, 2, 0}, {2, 0, 1}, {0, 1, 2}};

// lambda and mu weigh the membrane term, alpha and beta the bending term. Setting one pair to zero
// isolates the other term, which the tests use to check each against its own reference.
struct Material {
    float lambda = 0.0f, mu = 0.0f, alpha = 0.0f, beta = 0.0f;
};

// One element as plain numbers: six slot nodes (-1 for a missing neighbour) over a node table.
struct Element {
    // Slots 0 to 2 are the triangle and must hold valid indices into rest. Slots 3 to 5 are the
    // neighbours across the edges opposite vertices 0, 1 and 2, and may be -1.
    std::array<int, 6> slots{};
    std::vector<Vec3> rest;
    // Indexed by slot, not by node: component c of slot k is u[3 * k + c]. Values in a missing
    // slot must not influence the result, because a ghost replaces that vertex.
    std::array<float, 18> u{};
};

struct Result {
    double energy = 0.0;
    std::array<double, 18> gradient{};
    // Row-major 18 x 18: entry (i, j) sits at 18 * i + j, with the same slot-wise numbering as the
    // gradient.
    std::array<double, 324> hessian{};
};

// Several tests fill this by position, as in {false, c, &start}, so the order of the fields
// matters.
struct Options {
    bool projectPsd = false;
    float damping = 0.0f;
    // Not owned; the array has to outlive the Evaluate call. Null switches damping off whatever
    // the value of damping.
    const std::array<float, 18>* stageStart = nullptr;
    // Asks for the terms that the Gauss-Newton form of the bending Hessian leaves out. It has no
    // effect together with projectPsd.
    bool exactBending = false;
};

// Requests energy, gradient and Hessian together and expects the kernel to report success. A
// failed call is recorded as a test failure but still returns whatever the outputs hold.
Result Evaluate(const Element& e, const Material& m, const Options& options = {}) {
    NdArray<int, 6, 1> stencil;
    for (int k = 0; k < 6; ++k) {
        stencil(k, 0) = e.slots[k];
    }
    ShellStencilDofs<1> u{}, start{};
    for (int i = 0; i < 18; ++i) {
        u[i] = Real1::Splat(e.u[i]);
        if (options.stageStart != nullptr) {
            start[i] = Real1::Splat((*options.stageStart)[i]);
        }
    }
    // The braces matter: the kernel accumulates, so these must start at zero for the Result to be
    // the element's own values.
    BatchTypes<1>::Double energy{};
    ShellStencilDofs<1> gradient{};
    ShellStencilHessian<1> hessian{};
    EXPECT_TRUE(ShellWork<1>(stencil, Span<const Vec3>(e.rest.data(), e.rest.size()), u, &energy, &gradient, &hessian,
                             m.lambda, m.mu, m.alpha, m.beta, options.projectPsd, options.damping,
                             options.stageStart != nullptr ? &start : nullptr, options.exactBending));
    Result r;
    r.energy = energy[0];
    for (int i = 0; i < 18; ++i) {
        r.gradient[i] = gradient[i][0];
    }
    for (int i = 0; i < 324; ++i) {
        r.hessian[i] = hessian[i][0];
    }
    return r;
}

// Gives the tests a magnitude to scale their tolerances by, since the entries of a gradient or
// Hessian depend on material and size. For n = 0 it returns 0.
double MaxAbs(const double* v, int n) {
    double m = 0.0;
    for (int i = 0; i < n; ++i) {
        m = std::max(m, std::abs(v[i]));
    }
    return m;
}

// A curved six-node stencil around triangle (0, 1, 2) with its three flaps, unit-sized.
Element CurvedStencil() {
    Element e;
    e.rest = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.1f, 0.05f},  {0.3f, 0.9f, -0.04f},
              {1.1f, 1.0f, 0.2f}, {-0.6f, 0.6f, 0.15f}, {0.5f, -0.8f, 0.1f}};
    // Slot k is node k here. Tests rely on this when they compute the displacement of slot k from
    // rest[k], and they mark a neighbour missing by writing -1 into slots while rest keeps its six
    // points.
    e.slots = {0, 1, 2, 3, 4, 5};
    return e;
}

// Takes one draw for each of the 18 components, uniform in [-size, size). Missing slots receive
// values too, so the draws do not depend on the stencil; tests that difference over a missing slot
// clear its entries afterwards.
std::array<float, 18> RandomDisplacement(std::mt19937& rng, float size) {
    std::uniform_real_distribution<float> dist(-size, size);
    std::array<float, 18> u{};
    for (float& v : u) {
        v = dist(rng);
    }
    return u;
}

// The slot positions, ghosts placed as the kernel places them.
std::array<Vec3, 6> Positions(const Element& e, const std::array<float, 18>& u) {
    // Real slots come first because the ghosts are built from the deformed triangle vertices, not
    // from rest positions. The displacement of a missing slot is not read.
    std::array<Vec3, 6> q{};
    for (int k = 0; k < 6; ++k) {
        if (e.slots[k] >= 0) {
            const Vec3& x = e.rest[size_t(e.slots[k])];
            q[k] = {x[0] + u[3 * k], x[1] + u[3 * k + 1], x[2] + u[3 * k + 2]};
        }
    }
    for (int j = 0; j < 3; ++j) {
        if (e.slots[3 + j] < 0) {
            for (int c = 0; c < 3; ++c) {
                // The ghost completes a parallelogram: a + b - o. For the undeformed curved
                // stencil, the ghost of slot 3 is (1 + 0.3 - 0, 0.1 + 0.9 - 0, 0.05 - 0.04 - 0) =
                // (1.3, 1.0, 0.01). It lies in the plane of the triangle, so a missing neighbour
                // means a flat continuation.
                q[3 + j][c] = q[kGhost[j][0]][c] + q[kGhost[j][1]][c] - q[kGhost[j][2]][c];
            }
        }
    }
    return q;
}

// The four values are the 2 x 2 form in row order: entry (i, j) is at 2 * i + j, as the bending
// Hessian check assumes.
NdArray<float, 4> SecondForm(const std::array<Vec3, 6>& q) {
    NdArray<NdArray<float, 3>, 6> points;
    for (int k = 0; k < 6; ++k) {
        points[k] = q[k];
    }
    return ComputeShellSecondFundamentalForm(points);
}

// ---- a strip of triangles: the whole-mesh energy through the eight-lane kernel

struct Sheet {
    std::vector<Vec3> rest;
    std::vector<NdArray<int, 3>> triangles;
    // One row for each triangle, in the same order as triangles; entries are node indices, or -1
    // where there is no neighbour.
    std::vector<std::array<int, 6>> stencils;
};

// Can be called again after nodes have moved: assign replaces the old rows, so nothing of a
// previous stencil survives.
void BuildStencils(Sheet& sheet) {
    const TriangularMesh mesh(Span<const Vec3>(sheet.rest.data(), sheet.rest.size()),
                              Span<const NdArray<int, 3>>(sheet.triangles.data(), sheet.triangles.size()));
    const auto [rows, slots] = mesh.GenerateBendingConnectivityAndStencil();
    // Every slot starts as missing. Only pairs found in the connectivity overwrite it, which is
    // how border edges keep their -1.
    sheet.stencils.assign(sheet.triangles.size(), {-1, -1, -1, -1, -1, -1});
    for (size_t t = 0; t < sheet.triangles.size(); ++t) {
        // The two tables run in parallel: entry i of row t gives a node in rows and the slot it
        // belongs in, 0 to 5, in slots. Both must therefore be read at the same i.
        for (int i = rows.offsets[t]; i < rows.offsets[t + 1]; ++i) {
            sheet.stencils[t][size_t(slots.targets[size_t(i)])] = rows.targets[size_t(i)];
        }
    }
}

// nx x ny cells over [0, length] x [0, width], two triangles per cell, either diagonal.
Sheet FlatStrip(int nx, int ny, float length, float width, bool otherDiagonal) {
    Sheet sheet;
    for (int j = 0; j <= ny; ++j) {
        for (int i = 0; i <= nx; ++i) {
            sheet.rest.push_back({length * float(i) / float(nx), width * float(j) / float(ny), 0.0f});
        }
    }
    // A row has nx + 1 nodes, matching the order of the push_back loop above. With nx = 4, node
    // (1, 2) is 2 * 5 + 1 = 11.
    const auto node = [nx](int i, int j) { return j * (nx + 1) + i; };
    for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
            const int a = node(i, j), b = node(i + 1, j), c = node(i + 1, j + 1), d = node(i, j + 1);
            // Both splits list vertices counter-clockwise seen from +z, so the normals agree
            // across the sheet. The diagonal runs from b to d in the first case and from a to c in
            // the second.
            if (otherDiagonal) {
                sheet.triangles.push_back({a, b, d});
                sheet.triangles.push_back({b, c, d});
            } else {
                sheet.triangles.push_back({a, b, c});
                sheet.triangles.push_back({a, c, d});
            }
        }
    }
    BuildStencils(sheet);
    return sheet;
}

// The gradient has three entries per mesh node, summed over the triangles that touch the node,
// unlike the slot-wise gradient of Result.
struct SheetResult {
    double energy = 0.0;
    std::vector<double> gradient;
};

// Runs without damping and projection and requests no Hessian. An empty sheet gives zero energy,
// since the batch loop does not run.
SheetResult SheetWork(const Sheet& sheet, const std::vector<Vec3>& nodeDisplacement, const Material& m) {
    SheetResult out;
    out.gradient.assign(3 * sheet.rest.size(), 0.0);
    const Span<const Vec3> rest(sheet.rest.data(), sheet.rest.size());
    const size_t count = sheet.stencils.size();
    for (size_t first = 0; first < count; first += 8) {
        NdArray<int, 6, 8> stencil;
        // Fresh zeros for each batch: a missing slot is skipped below and would otherwise carry
        // over values from an earlier batch.
        ShellStencilDofs<8> u{};
        for (size_t lane = 0; lane < 8; ++lane) {
            // The last batch is filled up by repeating the last triangle, so that all lanes hold
            // valid indices. With 20 triangles, the batch at first = 16 holds triangles 16 to 19
            // in lanes 0 to 3 and triangle 19 again in lanes 4 to 7.
            const auto& s = sheet.stencils[std::min(first + lane, count - 1)];
            for (int k = 0; k < 6; ++k) {
                stencil(k, lane) = s[k];
                if (s[k] >= 0) {
                    for (int c = 0; c < 3; ++c) {
                        u[3 * k + c][lane] = nodeDisplacement[size_t(s[k])][c];
                    }
                }
            }
        }
        BatchTypes<8>::Double energy{};
        ShellStencilDofs<8> gradient{};
        ShellWork<8>(stencil, rest, u, &energy, &gradient, nullptr, m.lambda, m.mu, m.alpha, m.beta, false, 0.0f,
                     nullptr);
        // The second condition drops the repeated lanes; without it the last triangle would be
        // counted several times.
        for (size_t lane = 0; lane < 8 && first + lane < count; ++lane) {
            out.energy += energy[lane];
            const auto& s = sheet.stencils[first + lane];
            for (int k = 0; k < 6; ++k) {
                // There is no node to receive a missing slot's share, and nothing is lost: the
                // kernel has already folded the ghost's derivatives onto the three triangle
                // vertices.
                if (s[k] >= 0) {
                    for (int c = 0; c < 3; ++c) {
                        out.gradient[3 * size_t(s[k]) + size_t(c)] += gradient[3 * k + c][lane];
                    }
                }
            }
        }
    }
    return out;
}

// A flat strip rolled onto a cylinder of radius R about an axis along y: the bending energy
// approaches D L W / (2 R^2), short by the end columns, which see a flat continuation.
TEST(ShellWork, BendingEnergyOfACylinderApproachesThePlateValue) {
    struct Case {
        int nx, ny;
        float radius;
        bool otherDiagonal;
        double expected, tolerance;
    };
    // The expected ratio is 1 - 1 / nx: 1 - 1/40 = 0.975 and 1 - 1/80 = 0.9875. The two end
    // columns together thus lose one column's worth of energy, and refining the mesh closes the
    // gap. Varying the radius and the diagonal shows that the ratio depends on neither.
    const Case cases[] = {{40, 10, 0.5f, false, 0.975, 0.003},
                          {40, 10, 1.0f, true, 0.975, 0.003},
                          {40, 10, 2.0f, false, 0.975, 0.003},
                          {80, 20, 1.0f, false, 0.9875, 0.002},
                          {80, 20, 0.5f, true, 0.9875, 0.002}};
    // Zero membrane moduli matter here, because straight chords between nodes on the cylinder are
    // slightly shorter than the arcs and would add membrane energy.
    const Material material{0.0f, 0.0f, 0.3f, 0.7f};
    const double d = material.alpha + material.beta;
    for (const Case& c : cases) {
        const Sheet sheet = FlatStrip(c.nx, c.ny, 1.0f, 0.25f, c.otherDiagonal);
        std::vector<Vec3> u(sheet.rest.size());
        for (size_t n = 0; n < u.size(); ++n) {
            const Vec3& x = sheet.rest[n];
            // Arc length equals rest length, so a strip of length 1 spans 1 / R: 2 rad for R =
            // 0.5. The y coordinate stays put, and rest z is zero, so the cylinder's z is itself
            // the displacement.
            const double angle = double(x[0]) / c.radius;
            const Vec3 onCylinder{float(c.radius * std::sin(angle)), x[1], float(c.radius * (1.0 - std::cos(angle)))};
            u[n] = {onCylinder[0] - x[0], 0.0f, onCylinder[2]};
        }
        const double energy = SheetWork(sheet, u, material).energy;
        // D is alpha + beta = 1, the length 1 and the width 0.25. For R = 0.5 this gives 0.25 /
        // 0.5 = 0.5, and for R = 2 it gives 0.25 / 8 = 0.03125.
        const double plate = d * 1.0 * 0.25 / (2.0 * double(c.radius) * double(c.radius));
        EXPECT_NEAR(energy / plate, c.expected, c.tolerance)
            << c.nx << " x " << c.ny << " cells, R = " << c.radius << (c.otherDiagonal ? ", other diagonal" : "");
    }
}

// An irregular flat patch under a uniform in-plane displacement gradient: the exact St.Venant-
// Kirchhoff membrane energy, no bending, and interior nodes in equilibrium.
TEST(ShellWork, MembranePatchUnderUniformStrain) {
    // Cells measure 0.25 and a node moves by at most 0.06 per axis, so leg components change by at
    // most 0.12. Twice a triangle's area stays above 0.13 * 0.13 - 0.12 * 0.12 = 0.0025, and no
    // triangle flips.
    Sheet sheet = FlatStrip(4, 4, 1.0f, 1.0f, false);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> jitter(-0.06f, 0.06f);
    std::vector<bool> interior(sheet.rest.size(), false);
    for (size_t n = 0; n < sheet.rest.size(); ++n) {
        Vec3& x = sheet.rest[n];
        // Border nodes stay in place so that the patch remains the unit square and its area
        // exactly 1. They also carry the edge tractions, which is why the equilibrium check below
        // has to tell them apart.
        interior[n] = x[0] > 0.01f && x[0] < 0.99f && x[1] > 0.01f && x[1] < 0.99f;
        if (interior[n]) {
            x[0] += jitter(rng);
            x[1] += jitter(rng);
        }
    }
    BuildStencils(sheet);
    // F = [[1.1, 0.05], [0, 1]]: stretch along x and shear.
    const double f11 = 1.1, f12 = 0.05, f22 = 1.0;
    std::vector<Vec3> u(sheet.rest.size());
    for (size_t n = 0; n < u.size(); ++n) {
        const Vec3& x = sheet.rest[n];
        u[n] = {float((f11 - 1.0) * x[0] + f12 * x[1]), float((f22 - 1.0) * x[1]), 0.0f};
    }
    // E = (F^T F - I) / 2.
    const double e11 = 0.5 * (f11 * f11 - 1.0);
    const double e12 = 0.5 * (f11 * f12);
    const double e22 = 0.5 * (f12 * f12 + f22 * f22 - 1.0);
    const Material membrane{0.8f, 1.3f, 0.0f, 0.0f};
    const double area = 1.0;
    // The off-diagonal strain counts twice because e12 and e21 both enter the squared norm. Here
    // lambda contributes 0.4 * 0.10625^2, about 0.00452, and mu about 0.01630, together about
    // 0.0208.
    const double expected = area * (0.5 * membrane.lambda * (e11 + e22) * (e11 + e22) +
                                    membrane.mu * (e11 * e11 + 2.0 * e12 * e12 + e22 * e22));
    const SheetResult stretched = SheetWork(sheet, u, membrane);
    EXPECT_NEAR(stretched.energy, expected, 1e-5 * expected);

    double boundaryMax = 0.0, interiorMax = 0.0;
    for (size_t n = 0; n < u.size(); ++n) {
        const double g = MaxAbs(&stretched.gradient[3 * n], 3);
        (interior[n] ? interiorMax : boundaryMax) = std::max(interior[n] ? interiorMax : boundaryMax, g);
    }
    // Guards the next check: a bound relative to the boundary forces means something only if these
    // are not zero.
    EXPECT_GT(boundaryMax, 0.0);
    EXPECT_LT(interiorMax, 1e-5 * boundaryMax);

    const Material bending{0.0f, 0.0f, 0.4f, 0.9f};
    // The patch stays in the plane z = 0 however it is stretched, so its curvature does not change
    // and the bending energy must vanish.
    EXPECT_NEAR(SheetWork(sheet, u, bending).energy, 0.0, 1e-9);
}

TEST(ShellWork, RigidMotionsCarryNoEnergyAndNoForce) {
    const Element base = CurvedStencil();
    const Material material{2.0f, 3.0f, 0.5f, 0.8f};
    // The stretched reference: 10 % along x.
    Element stretched = base;
    for (int k = 0; k < 6; ++k) {
        stretched.u[3 * k] = 0.1f * base.rest[size_t(k)][0];
    }
    // The expected values are zero, so they offer no scale for a tolerance. A 10 % stretch of the
    // same element with the same material supplies one for both energy and force.
    const Result reference = Evaluate(stretched, material);
    ASSERT_GT(reference.energy, 0.0);
    const double referenceForce = MaxAbs(reference.gradient.data(), 18);

    // A rotation of 0.7 rad about (1, 2, 2) / 3 and a translation.
    const double axis[3] = {1.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0};
    const double c = std::cos(0.7), s = std::sin(0.7);
    // Ghosts must follow the motion as well. Their weights, 1 + 1 - 1, sum to 1, so a translation
    // passes through unchanged and a rotated triangle gets rotated ghosts.
    for (const bool withNeighbours : {true, false}) {
        Element moved = base;
        if (!withNeighbours) {
            moved.slots = {0, 1, 2, -1, -1, -1};
        }
        for (int k = 0; k < 6; ++k) {
            const Vec3& x = base.rest[size_t(k)];
            const double dot = axis[0] * x[0] + axis[1] * x[1] + axis[2] * x[2];
            const double cross[3] = {axis[1] * x[2] - axis[2] * x[1], axis[2] * x[0] - axis[0] * x[2],
                                     axis[0] * x[1] - axis[1] * x[0]};
            const double t[3] = {0.3, -1.2, 0.5};
            for (int i = 0; i < 3; ++i) {
                // Rodrigues' formula: x cos + (axis x x) sin + axis (axis . x)(1 - cos), then the
                // translation. The rest position is subtracted because the kernel takes
                // displacements. The sum is formed in double and rounded to float once.
                const double r = x[i] * c + cross[i] * s + axis[i] * dot * (1.0 - c);
                moved.u[3 * k + i] = float(r + t[i] - x[i]);
            }
        }
        const Result r = Evaluate(moved, material);
        EXPECT_LT(std::abs(r.energy), 1e-6 * reference.energy) << withNeighbours;
        EXPECT_LT(MaxAbs(r.gradient.data(), 18), 1e-6 * referenceForce) << withNeighbours;
    }
}

TEST(ShellWork, ATriangleWithoutNeighboursHasNoBendingEnergy) {
    Element e = CurvedStencil();
    e.slots = {0, 1, 2, -1, -1, -1};
    std::mt19937 rng(3);
    const Material bending{0.0f, 0.0f, 0.5f, 0.8f};
    const Material membrane{2.0f, 3.0f, 0.0f, 0.0f};
    const Material both{2.0f, 3.0f, 0.5f, 0.8f};
    for (int trial = 0; trial < 5; ++trial) {
        e.u = RandomDisplacement(rng, 0.3f);
        const Result m = Evaluate(e, membrane);
        ASSERT_GT(m.energy, 0.0);
        // With three ghosts in the triangle's plane, at rest as well as deformed, no curvature
        // arises however the vertices move. The membrane energy serves as the scale for this zero.
        EXPECT_NEAR(Evaluate(e, bending).energy, 0.0, 1e-6 * m.energy);
        // The two terms simply add, so switching bending on must leave the membrane energy as it
        // was.
        EXPECT_NEAR(Evaluate(e, both).energy, m.energy, 1e-5 * m.energy);
    }
}

// The derivatives against central differences, with all neighbours and with missing ones (whose
// ghosts fold their derivatives onto the triangle).
TEST(ShellWork, DerivativesMatchDifferences) {
    struct Case {
        std::array<int, 6> slots;
        const char* name;
    };
    const Case cases[] = {{{0, 1, 2, 3, 4, 5}, "full"},
                          {{0, 1, 2, -1, 4, 5}, "slot 3 missing"},
                          {{0, 1, 2, 3, -1, -1}, "slots 4 and 5 missing"}};
    const Material membrane{1.5f, 2.5f, 0.0f, 0.0f};
    const Material bending{0.0f, 0.0f, 0.3f, 0.6f};
    const Material both{1.5f, 2.5f, 0.3f, 0.6f};
    const double h = 1e-3;
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        Element e = CurvedStencil();
        e.slots = c.slots;
        e.u = RandomDisplacement(rng, 0.15f);
        for (int k = 0; k < 6; ++k) {
            if (e.slots[k] < 0) {
                for (int i = 0; i < 3; ++i) {
                    // A missing slot has no degrees of freedom of its own. Clearing it keeps the
                    // state well defined, and the columns for it must then come out as zero in
                    // both the kernel and the differences.
                    e.u[3 * k + i] = 0.0f;
                }
            }
        }
        const Result r = Evaluate(e, both);
        // Gradient against differences of the energy.
        std::array<double, 18> fd{};
        for (int i = 0; i < 18; ++i) {
            Element plus = e, minus = e;
            plus.u[i] += float(h);
            minus.u[i] -= float(h);
            // Central differences have an error of order h^2, against h for one-sided ones. The
            // energy is in double, which keeps the difference of two close values usable at this
            // step.
            fd[i] = (Evaluate(plus, both).energy - Evaluate(minus, both).energy) / (2.0 * h);
        }
        const double scale = MaxAbs(r.gradient.data(), 18);
        ASSERT_GT(scale, 0.0);
        for (int i = 0; i < 18; ++i) {
            EXPECT_NEAR(r.gradient[i], fd[i], 1e-3 * scale) << c.name << " dof " << i;
        }
        for (int k = 3; k < 6; ++k) {
            if (e.slots[k] < 0) {
                // Exactly zero, not merely small: the ghost's share belongs to the triangle
                // vertices, and anything left here would be lost when a caller skips the slot.
                EXPECT_EQ(MaxAbs(&r.gradient[3 * size_t(k)], 3), 0.0) << c.name;
            }
        }

        // Membrane Hessian against differences of the membrane gradient.
        const Result m = Evaluate(e, membrane);
        const double hScale = MaxAbs(m.hessian.data(), 324);
        for (int j = 0; j < 18; ++j) {
            Element plus = e, minus = e;
            plus.u[j] += float(h);
            minus.u[j] -= float(h);
            const Result gp = Evaluate(plus, membrane), gm = Evaluate(minus, membrane);
            for (int i = 0; i < 18; ++i) {
                const double column = (gp.gradient[i] - gm.gradient[i]) / (2.0 * h);
                EXPECT_NEAR(m.hessian[18 * i + j], column, 1e-3 * hScale) << c.name << " (" << i << ", " << j << ")";
            }
        }

        // Bending Hessian: J^T C J with J the differences of II over the ghosted positions.
        std::array<std::array<double, 18>, 4> jacobian{};
        for (int j = 0; j < 18; ++j) {
            std::array<float, 18> up = e.u, um = e.u;
            up[j] += float(h);
            um[j] -= float(h);
            const NdArray<float, 4> fp = SecondForm(Positions(e, up));
            const NdArray<float, 4> fm = SecondForm(Positions(e, um));
            for (int r4 = 0; r4 < 4; ++r4) {
                jacobian[r4][j] = (double(fp[r4]) - double(fm[r4])) / (2.0 * h);
            }
        }
        // Zero displacement gives the rest shape, whose metric and area weigh the bending energy
        // whatever the deformation.
        const std::array<Vec3, 6> rest = Positions(e, {});
        const Vec3 e1{rest[1][0] - rest[0][0], rest[1][1] - rest[0][1], rest[1][2] - rest[0][2]};
        const Vec3 e2{rest[2][0] - rest[0][0], rest[2][1] - rest[0][1], rest[2][2] - rest[0][2]};
        const double g11 = double(e1[0]) * e1[0] + double(e1[1]) * e1[1] + double(e1[2]) * e1[2];
        const double g12 = double(e1[0]) * e2[0] + double(e1[1]) * e2[1] + double(e1[2]) * e2[2];
        const double g22 = double(e2[0]) * e2[0] + double(e2[1]) * e2[1] + double(e2[2]) * e2[2];
        // For the curved stencil g11 = 1.0125, g12 = 0.388 and g22 = 0.9016, so det is about
        // 0.7623 and the area about 0.4366. The inverse metric turns the components of II, taken
        // along the edges, into lengths-independent measures.
        const double det = g11 * g22 - g12 * g12;
        const double area = 0.5 * std::sqrt(det);
        const double gi[2][2] = {{g22 / det, -g12 / det}, {-g12 / det, g11 / det}};
        const Result b = Evaluate(e, bending);
        const double bScale = MaxAbs(b.hessian.data(), 324);
        ASSERT_GT(bScale, 0.0);
        for (int p = 0; p < 18; ++p) {
            for (int q = 0; q < 18; ++q) {
                double expected = 0.0;
                for (int ij = 0; ij < 4; ++ij) {
                    for (int kl = 0; kl < 4; ++kl) {
                        // Unpacks the row order of SecondForm: ij = 2 is (1, 0), and ij = 3 is (1,
                        // 1).
                        const int i = ij / 2, j = ij % 2, k = kl / 2, l = kl % 2;
                        // The factor 0.5 only averages the two index orders of the beta term. For
                        // a curvature 1 / R in one direction, half of C applied twice gives area *
                        // (alpha + beta) / (2 R^2), the plate value of the cylinder test.
                        const double cb = area * (bending.alpha * gi[i][j] * gi[k][l] +
                                                  0.5 * bending.beta * (gi[i][k] * gi[j][l] + gi[i][l] * gi[j][k]));
                        expected += cb * jacobian[ij][p] * jacobian[kl][q];
                    }
                }
                EXPECT_NEAR(b.hessian[18 * p + q], expected, 1e-3 * bScale) << c.name << " (" << p << ", " << q << ")";
            }
        }
    }
}

// At the stage-start state the damped gradient is the undamped one, the energy is divided by 1 + c,
// and the Hessian's material part scales by 1 + c while its geometric part stays.
// The exact bending Hessian against central differences of the gradient, plain and damped, on
// full and ghosted stencils; the Gauss-Newton form alone would miss the moments' terms.
TEST(ShellWork, ExactBendingHessianMatchesDifferencesOfTheGradient) {
    struct Case {
        std::array<int, 6> slots;
        float damping;
        const char* name;
    };
    const Case cases[] = {{{0, 1, 2, 3, 4, 5}, 0.0f, "full"},
                          {{0, 1, 2, -1, 4, 5}, 0.0f, "slot 3 missing"},
                          {{0, 1, 2, 3, -1, -1}, 0.0f, "slots 4 and 5 missing"},
                          {{0, 1, 2, 3, 4, 5}, 0.4f, "full, damped"}};
    const Material bending{0.0f, 0.0f, 0.3f, 0.6f};
    const double h = 1e-3;
    std::mt19937 rng(17);
    for (const Case& c : cases) {
        Element e = CurvedStencil();
        e.slots = c.slots;
        e.u = RandomDisplacement(rng, 0.15f);
        // Drawn in undamped cases too, though unused there, so that the later cases see the same
        // random numbers whatever the damping.
        const std::array<float, 18> start = RandomDisplacement(rng, 0.05f);
        for (int k = 0; k < 6; ++k) {
            if (e.slots[k] < 0) {
                for (int i = 0; i < 3; ++i) {
                    e.u[3 * k + i] = 0.0f;
                }
            }
        }
        const Options exact{false, c.damping, c.damping > 0.0f ? &start : nullptr, true};
        Options projected = exact;
        projected.projectPsd = true;
        const Result r = Evaluate(e, bending, exact);
        // Projection makes the kernel use the Gauss-Newton form even though exactBending is set,
        // so this result is the reference for measuring what the exact form adds.
        const Result gaussNewton = Evaluate(e, bending, projected);
        const double scale = MaxAbs(r.hessian.data(), 324);
        ASSERT_GT(scale, 0.0) << c.name;
        double curvaturePart = 0.0;
        for (int j = 0; j < 18; ++j) {
            Element plus = e, minus = e;
            plus.u[j] += float(h);
            minus.u[j] -= float(h);
            const Result gp = Evaluate(plus, bending, exact), gm = Evaluate(minus, bending, exact);
            for (int i = 0; i < 18; ++i) {
                const double column = (gp.gradient[i] - gm.gradient[i]) / (2.0 * h);
                EXPECT_NEAR(r.hessian[18 * i + j], column, 1e-3 * scale) << c.name << " (" << i << ", " << j << ")";
                curvaturePart = std::max(curvaturePart, std::abs(r.hessian[18 * i + j] - gaussNewton.hessian[18 * i + j]));
            }
        }
        // The stencil is bent far enough that the moments' terms count.
        EXPECT_GT(curvaturePart, 1e-2 * scale) << c.name;
        // Under projection the choice changes nothing.
        Options projectedDefault = projected;
        projectedDefault.exactBending = false;
        // Compared bit for bit: with projection on, exactBending must select the very same
        // computation.
        EXPECT_EQ(Evaluate(e, bending, projectedDefault).hessian, gaussNewton.hessian) << c.name;
    }
}

// A quadratic energy (1 + c) / 2 * C (E - c / (1 + c) * E0)^2 has the tested properties at E = E0:
// its value is the undamped one over 1 + c, its slope is unchanged and its curvature grows by 1 +
// c. With c = 0.5 the factors are 2/3, 1 and 1.5. A flat state is used first because it separates
// the parts of the Hessian.
TEST(ShellWork, DampingAtTheStageStartState) {
    const float c = 0.5f;
    Element flat;
    flat.rest = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.2f, 0.0f},  {0.1f, 0.9f, 0.0f},
                 {1.0f, 1.0f, 0.0f}, {-0.7f, 0.5f, 0.0f}, {0.6f, -0.7f, 0.0f}};
    flat.slots = {0, 1, 2, 3, 4, 5};
    for (int k = 0; k < 6; ++k) {
        flat.u[3 * k] = 0.12f * flat.rest[size_t(k)][0] + 0.03f * flat.rest[size_t(k)][1];
        flat.u[3 * k + 1] = -0.05f * flat.rest[size_t(k)][1];
    }
    const Material membrane{1.5f, 2.5f, 0.0f, 0.0f};
    const Result plain = Evaluate(flat, membrane);
    const Result damped = Evaluate(flat, membrane, {false, c, &flat.u});
    ASSERT_GT(plain.energy, 0.0);
    EXPECT_NEAR(damped.energy, plain.energy / (1.0 + c), 1e-5 * plain.energy);
    const double gScale = MaxAbs(plain.gradient.data(), 18);
    const double hScale = MaxAbs(plain.hessian.data(), 324);
    for (int i = 0; i < 18; ++i) {
        EXPECT_NEAR(damped.gradient[i], plain.gradient[i], 1e-5 * gScale) << i;
    }
    // In the plane z = 0 the z rows hold the geometric part alone, and x-y couplings the material
    // part alone.
    for (int s = 0; s < 3; ++s) {
        for (int t = 0; t < 3; ++t) {
            // zz is the entry (z of vertex s, z of vertex t) and xy is (x of s, y of t). For s =
            // 1, t = 2 they are 18 * 5 + 8 = 98 and 18 * 3 + 7 = 61.
            const int zz = 18 * (3 * s + 2) + 3 * t + 2;
            const int xy = 18 * (3 * s) + 3 * t + 1;
            EXPECT_NEAR(damped.hessian[zz], plain.hessian[zz], 1e-5 * hScale) << s << " " << t;
            EXPECT_NEAR(damped.hessian[xy], (1.0 + c) * plain.hessian[xy], 1e-5 * hScale) << s << " " << t;
        }
    }
    // Entry (2, 2), the z stiffness of vertex 0. It must be positive, or the zz comparison could
    // hold merely because both sides vanish.
    EXPECT_GT(MaxAbs(&plain.hessian[2 * 18 + 2], 1), 0.0);

    // The bending Hessian is material alone: all of it scales.
    Element curved = CurvedStencil();
    std::mt19937 rng(5);
    curved.u = RandomDisplacement(rng, 0.1f);
    const Material bending{0.0f, 0.0f, 0.3f, 0.6f};
    const Result bentPlain = Evaluate(curved, bending);
    const Result bentDamped = Evaluate(curved, bending, {false, c, &curved.u});
    const double bScale = MaxAbs(bentPlain.hessian.data(), 324);
    for (int i = 0; i < 324; ++i) {
        EXPECT_NEAR(bentDamped.hessian[i], (1.0 + c) * bentPlain.hessian[i], 1e-5 * bScale) << i;
    }

    // No damping without the stage start or with c <= 0.
    const Result withoutStart = Evaluate(flat, membrane, {false, c, nullptr});
    // The start differs from the current state, so damping that was wrongly active would change
    // the energy. At c = -1 the factor 1 + c is zero, which makes it a telling value for the
    // cut-off.
    const std::array<float, 18> zero{};
    const Result nonPositive = Evaluate(flat, membrane, {false, -1.0f, &zero});
    EXPECT_EQ(withoutStart.energy, plain.energy);
    EXPECT_EQ(nonPositive.energy, plain.energy);
    EXPECT_EQ(withoutStart.hessian, plain.hessian);
}

// Writes the largest magnitude among the eigenvalues to largest, which must not be null, and
// callers use it to scale their bounds. Each call overwrites it.
double SmallestEigenvalue(const Result& r, double* largest) {
    Eigen::Matrix<double, 18, 18> m;
    for (int i = 0; i < 18; ++i) {
        for (int j = 0; j < 18; ++j) {
            m(i, j) = r.hessian[18 * i + j];
        }
    }
    // The solver reads one triangle of the matrix only. Averaging with the transpose lets both
    // halves count, as diagonal blocks may be slightly asymmetric.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 18, 18>> solver(0.5 * (m + m.transpose()));
    *largest = solver.eigenvalues().cwiseAbs().maxCoeff();
    return solver.eigenvalues().minCoeff();
}

TEST(ShellWork, ProjectionMakesACompressedElementPositiveSemiDefinite) {
    Element e = CurvedStencil();
    for (int k = 0; k < 6; ++k) {
        for (int i = 0; i < 3; ++i) {
            // Shrinks the element uniformly to 0.9 of its size: the strain is (0.81 - 1) / 2 =
            // -0.095 in every in-plane direction. The compressive stress makes the geometric part
            // negative, which gives the unprojected Hessian a clearly negative eigenvalue.
            e.u[3 * k + i] = -0.1f * e.rest[size_t(k)][i];
        }
    }
    const Material material{1.5f, 2.5f, 0.3f, 0.6f};
    double largest = 0.0;
    const double exact = SmallestEigenvalue(Evaluate(e, material), &largest);
    EXPECT_LT(exact, -1e-3 * largest);
    const double projected = SmallestEigenvalue(Evaluate(e, material, {true, 0.0f, nullptr}), &largest);
    // Not compared with zero itself: translations cost no energy and leave zero eigenvalues, which
    // rounding may push slightly below.
    EXPECT_GT(projected, -1e-6 * largest);

    // Stretch along one edge and compression across it: the tensile stress stays in the geometric
    // part, so the projected Hessian differs from the exact one only where compression acted.
    Element mixed = CurvedStencil();
    for (int k = 0; k < 6; ++k) {
        // Factors 1.1 along x and 0.9 along y give strains of 0.105 and -0.095, roughly equal and
        // of opposite sign.
        mixed.u[3 * k] = 0.1f * e.rest[size_t(k)][0];
        mixed.u[3 * k + 1] = -0.1f * e.rest[size_t(k)][1];
    }
    const Result mixedExact = Evaluate(mixed, material);
    const Result mixedProjected = Evaluate(mixed, material, {true, 0.0f, nullptr});
    EXPECT_GT(SmallestEigenvalue(mixedProjected, &largest), -1e-6 * largest);
    EXPECT_NE(mixedExact.hessian, mixedProjected.hessian);
}

// Eight different stencils, some with missing neighbours, against the one-lane kernel, with each
// request shape.
TEST(ShellWork, EightLanesMatchOneLanePerLane) {
    std::mt19937 rng(21);
    std::vector<Vec3> nodes;
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    for (int n = 0; n < 12; ++n) {
        nodes.push_back({coordinate(rng), coordinate(rng), 0.3f * coordinate(rng)});
    }
    // Every lane has its own nodes and its own set of missing neighbours, so a kernel that mixed
    // up lanes or used one lane's ghost choice for all would show.
    const std::array<std::array<int, 6>, 8> stencils = {{{0, 1, 2, 3, 4, 5},
                                                         {1, 2, 3, -1, 4, 0},
                                                         {2, 5, 7, 8, -1, -1},
                                                         {3, 9, 10, -1, -1, -1},
                                                         {4, 6, 11, 0, 1, 2},
                                                         {5, 0, 9, 1, -1, 3},
                                                         {6, 7, 8, 9, 10, 11},
                                                         {11, 10, 9, 8, 7, -1}}};
    const Material material{1.5f, 2.5f, 0.3f, 0.6f};
    NdArray<int, 6, 8> stencil;
    ShellStencilDofs<8> u{}, start{};
    std::array<std::array<float, 18>, 8> laneU{}, laneStart{};
    for (size_t lane = 0; lane < 8; ++lane) {
        laneU[lane] = RandomDisplacement(rng, 0.1f);
        laneStart[lane] = RandomDisplacement(rng, 0.1f);
        for (int k = 0; k < 6; ++k) {
            stencil(k, lane) = stencils[lane][k];
        }
        for (int i = 0; i < 18; ++i) {
            u[i][lane] = laneU[lane][i];
            start[i][lane] = laneStart[lane][i];
        }
    }
    for (const bool project : {false, true}) {
        BatchTypes<8>::Double energy{};
        ShellStencilDofs<8> gradient{};
        ShellStencilHessian<8> hessian{};
        ASSERT_TRUE(ShellWork<8>(stencil, Span<const Vec3>(nodes.data(), nodes.size()), u, &energy, &gradient, &hessian,
                                 material.lambda, material.mu, material.alpha, material.beta, project, 0.25f, &start));
        // The energy alone and the Hessian alone give the same values as the full request.
        BatchTypes<8>::Double energyOnly{};
        ShellStencilHessian<8> hessianOnly{};
        ShellWork<8>(stencil, Span<const Vec3>(nodes.data(), nodes.size()), u, &energyOnly, nullptr, nullptr,
                     material.lambda, material.mu, material.alpha, material.beta, project, 0.25f, &start);
        ShellWork<8>(stencil, Span<const Vec3>(nodes.data(), nodes.size()), u, nullptr, nullptr, &hessianOnly,
                     material.lambda, material.mu, material.alpha, material.beta, project, 0.25f, &start);
        for (size_t lane = 0; lane < 8; ++lane) {
            Element e;
            e.rest = nodes;
            e.slots = stencils[lane];
            e.u = laneU[lane];
            // The slots index the shared table, so the single element carries all twelve nodes.
            // Damping is on in both kernels and each lane uses its own stage start.
            const Result one = Evaluate(e, material, {project, 0.25f, &laneStart[lane]});
            EXPECT_NEAR(energy[lane], one.energy, 1e-6 * std::abs(one.energy)) << lane;
            // Same lane width and same inputs, so exact equality is required here, while the
            // comparison across widths above allows for rounding.
            EXPECT_EQ(energyOnly[lane], energy[lane]) << lane;
            const double gScale = MaxAbs(one.gradient.data(), 18);
            for (int i = 0; i < 18; ++i) {
                EXPECT_NEAR(gradient[i][lane], one.gradient[i], 1e-6 * gScale) << lane << " " << i;
            }
            const double hScale = MaxAbs(one.hessian.data(), 324);
            for (int i = 0; i < 324; ++i) {
                EXPECT_NEAR(hessian[i][lane], one.hessian[i], 1e-6 * hScale) << lane << " " << i;
                EXPECT_EQ(hessianOnly[i][lane], hessian[i][lane]) << lane << " " << i;
            }
        }
    }
}

// Outputs are added to: an energy that holds a value, and a Hessian whose lower blocks end as the
// transposes of the updated upper ones while diagonal blocks keep their asymmetry.
TEST(ShellWork, OutputsAccumulateByTheKernelRule) {
    Element e = CurvedStencil();
    std::mt19937 rng(9);
    e.u = RandomDisplacement(rng, 0.1f);
    const Material material{1.5f, 2.5f, 0.3f, 0.6f};
    const Result clean = Evaluate(e, material);

    NdArray<int, 6, 1> stencil;
    for (int k = 0; k < 6; ++k) {
        stencil(k, 0) = e.slots[k];
    }
    ShellStencilDofs<1> u{};
    for (int i = 0; i < 18; ++i) {
        u[i] = Real1::Splat(e.u[i]);
    }
    BatchTypes<1>::Double energy{};
    energy[0] = 10.0;
    ShellStencilHessian<1> hessian{};
    for (int i = 0; i < 324; ++i) {
        // Presets between 0 and 0.16, so that an overwritten entry can be told from one that was
        // added to.
        hessian[i] = Real1::Splat(float(i % 17) * 0.01f);
    }
    // Has to be copied before the call, since the kernel updates hessian in place.
    const ShellStencilHessian<1> before = hessian;
    ShellWork<1>(stencil, Span<const Vec3>(e.rest.data(), e.rest.size()), u, &energy, nullptr, &hessian,
                 material.lambda, material.mu, material.alpha, material.beta, false, 0.0f, nullptr);
    EXPECT_DOUBLE_EQ(energy[0], 10.0 + clean.energy);
    for (int a = 0; a < 6; ++a) {
        for (int b = 0; b < 6; ++b) {
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    // Block (a, b), entry (i, j), and its transposed counterpart. For a = 0, b =
                    // 1, i = 2, j = 0 these are 18 * 2 + 3 = 39 and 18 * 3 + 2 = 56.
                    const int index = 18 * (3 * a + i) + 3 * b + j;
                    const int mirror = 18 * (3 * b + j) + 3 * a + i;
                    const float got = hessian[index][0];
                    if (a <= b) {
                        EXPECT_FLOAT_EQ(got, before[index][0] + float(clean.hessian[index])) << a << b << i << j;
                    } else {
                        // Exact, because a lower block is a copy of the updated upper block and
                        // not a sum of its own.
                        EXPECT_EQ(got, hessian[mirror][0]) << a << b << i << j;
                    }
                }
            }
        }
    }
    // Asking for no output at all is a valid request and still reports success.
    EXPECT_TRUE(ShellWork<1>(stencil, Span<const Vec3>(e.rest.data(), e.rest.size()), u, nullptr, nullptr, nullptr,
                             1.0f, 1.0f, 1.0f, 1.0f, false, 0.0f, nullptr));
}

// Zero displacement gives nothing whatever the rest shape; a collapsed deformed triangle stays
// finite.
TEST(ShellWork, RestStateAndCollapsedTriangles) {
    const Material material{1.5f, 2.5f, 0.3f, 0.6f};
    const Result rest = Evaluate(CurvedStencil(), material);
    // The stencil is already curved at rest, so zero energy shows that bending is measured from
    // the rest curvature and not from a flat state.
    EXPECT_EQ(rest.energy, 0.0);
    EXPECT_LT(MaxAbs(rest.gradient.data(), 18), 1e-6);

    Element collapsed = CurvedStencil();
    // Vertex 2 moved onto vertex 0.
    for (int i = 0; i < 3; ++i) {
        // Slot 2 starts at index 6. Vertex 0 lies at the origin, so the displacement is exactly
        // minus the rest position and the edge length becomes exactly zero. The triangle then has
        // no area and no defined normal, and an unguarded normalisation would yield NaN.
        collapsed.u[6 + i] = collapsed.rest[0][i] - collapsed.rest[2][i];
    }
    const Result r = Evaluate(collapsed, material);
    EXPECT_TRUE(std::isfinite(r.energy));
    for (double g : r.gradient) {
        EXPECT_TRUE(std::isfinite(g));
    }
    for (double h : r.hessian) {
        EXPECT_TRUE(std::isfinite(h));
    }
}

} // namespace
} // namespace tarvo::fem
