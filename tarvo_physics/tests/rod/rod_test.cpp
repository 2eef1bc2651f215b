/*
 * Checks the geometry and energy code of elastic rods on small polylines whose answers can be
 * worked out by hand or rebuilt independently. Nodes give frame axes, one per element; nodes and
 * axes together place visual vertices in element frames, and the same axes start the rings of
 * generated tubes. The tube tests go on to validate a model and turn it into a shape, whose
 * embedding must give the tube's radius back. The last part feeds the stencil graph through an
 * index map into the batched stress kernels and compares summed energies with closed-form values.
 * The tests share helper functions but no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"
#include "geometry/model_test_fixtures.h"
#include "tarvo_core/elements/rod_stress_kernels.h"
#include "tarvo_core/geometry/model_validation.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/local2global_map.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "utils/assert_recorder.h"

#include "shape/tarvo_shape.h"
#include "rod/tarvo_rod.h"

namespace tarvo {
namespace {

using vec3::Vec3;

// A visual mesh whose triangles only serve to make a valid mesh: the embedding reads vertex
// positions.
TriangularMesh MeshOf(const std::vector<Vec3>& vertices) {
    std::vector<NdArray<int, 3>> triangles;
    // Vertices are taken in consecutive threes, and one or two left over belong to no triangle:
    // three vertices give {0, 1, 2}, and four give the same single triangle. Callers here pass
    // multiples of three.
    for (int v = 0; v + 2 < static_cast<int>(vertices.size()); v += 3) {
        triangles.push_back({v, v + 1, v + 2});
    }
    return TriangularMesh(Span<const NdArray<float, 3>>(vertices.data(), vertices.size()),
                          Span<const NdArray<int, 3>>(triangles.data(), triangles.size()));
}

// The tolerance is absolute, which suits the coordinates of order one used here. The check does
// not stop at a failure, so one bad vector reports each component that is off.
void ExpectNear(const Vec3& actual, const Vec3& expected) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(actual[i], expected[i], 1e-5f) << "component " << i;
    }
}

TEST(RodVisualMeshEmbedding, LocalCoordinatesAreTakenFromTheElementMidpointInItsFrame) {
    // A straight rod along +x with elements of length 2 and 1, frame axis +y (so T x d1 = +z).
    const std::vector<Vec3> nodes = {{0, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    const std::vector<Vec3> axes = {{0, 1, 0}, {0, 1, 0}};
    const std::vector<Vec3> vertices = {{1, 0.5f, 0}, {3, 0, 0.25f}, {0.5f, -1, 2}};
    const auto data = ComputeRodVisualMeshEmbedding(nodes, axes, MeshOf(vertices),
                                                    testing::MakeSkinning(1, {0, 1, 0}, {1.0f, 1.0f, 1.0f}), false);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->weightsPerNode, 1);
    EXPECT_EQ(std::vector<int32_t>(data->indices.begin(), data->indices.end()), (std::vector<int32_t>{0, 1, 0}));
    // One entry per element, not per vertex: 1/2 and 1/1.
    EXPECT_EQ(std::vector<float>(data->inverseElementLengths.begin(), data->inverseElementLengths.end()),
              (std::vector<float>{0.5f, 1.0f}));
    // Fatal, because the lines below index three entries.
    ASSERT_EQ(data->localCoordinates.size(), 3u);
    ExpectNear(data->localCoordinates[0], {0.0f, 0.5f, 0.0f});
    ExpectNear(data->localCoordinates[1], {0.5f, 0.0f, 0.25f});
    ExpectNear(data->localCoordinates[2], {-0.5f, -1.0f, 2.0f});
}

TEST(RodVisualMeshEmbedding, TheRestPoseRebuildsEveryVertexFromItsInfluences) {
    // Curved rods with generated frames; each vertex is shared by two adjacent elements with
    // weights summing to one. At rest the element frame is (T, d1, T x d1), orthonormal, so
    // sum w (midpoint + xi T + eta d1 + zeta T x d1) must give the vertex back.
    struct Case {
        std::vector<Vec3> nodes;
        bool closed;
    };
    const Case cases[] = {
        {{{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {2, 2, 1}}, false},
        {{{0, 0, 0}, {2, 0, 0}, {2, 2, 0.5f}, {0, 2, 1}}, true},
    };
    for (const Case& c : cases) {
        const int numNodes = static_cast<int>(c.nodes.size());
        // An open polyline has one element fewer than nodes; a closed one has an extra element
        // from its last node back to its first.
        const int numElements = c.closed ? numNodes : numNodes - 1;
        const std::vector<Vec3> axes = GenerateDiscreteBishopFrame(c.nodes, c.closed);
        std::vector<Vec3> vertices;
        SkinningData skinning;
        skinning.weightsPerNode = 2;
        for (int e = 0; e < numElements; ++e) {
            // Three vertices per element let MeshOf use each vertex in a triangle. Their offsets
            // lie off the centre line, so the two coordinates across the element are tested as
            // well as the one along it.
            for (int k = 0; k < 3; ++k) {
                const Vec3& a = c.nodes[e];
                vertices.push_back({a[0] + 0.3f * k, a[1] - 0.2f, a[2] + 0.1f * k + 0.4f});
                skinning.indices.push_back(e);
                // On the open rod the wrap pairs the last element with element 0, which it does
                // not touch. That still works: at rest each influence gives the vertex back by
                // itself, however far away its element is.
                skinning.indices.push_back((e + 1) % numElements);
                // The weights are unequal, so pairing a weight with the wrong influence shows up
                // as soon as the two local points differ.
                skinning.weights.push_back(0.25f);
                skinning.weights.push_back(0.75f);
            }
        }
        // The skinning is moved away here, so the checks below read indices and weights from the
        // result.
        const auto data = ComputeRodVisualMeshEmbedding(c.nodes, axes, MeshOf(vertices), std::move(skinning), c.closed);
        ASSERT_EQ(data->localCoordinates.size(), 2 * vertices.size());
        ASSERT_EQ(data->inverseElementLengths.size(), static_cast<size_t>(numElements));
        for (size_t v = 0; v < vertices.size(); ++v) {
            Vec3 rebuilt = {0, 0, 0};
            for (int k = 0; k < 2; ++k) {
                const size_t i = 2 * v + k;
                const int g = data->indices[i];
                const Vec3& a = c.nodes[g];
                // The wrap matters for the closed loop, where element 3 runs from node 3 to node
                // 0. On the open rod g + 1 is at most the last node, and the modulo changes
                // nothing.
                const Vec3& b = c.nodes[(g + 1) % numNodes];
                // Scaling the edge by the stored inverse length makes t a unit vector, so this
                // also tests that the lengths are indexed by element and agree with the nodes.
                const Vec3 t = vec3::Scale(vec3::Sub(b, a), data->inverseElementLengths[g]);
                const Vec3 d2 = vec3::Cross(t, axes[g]);
                const Vec3& local = data->localCoordinates[i];
                for (int j = 0; j < 3; ++j) {
                    const float point =
                        0.5f * (a[j] + b[j]) + local[0] * t[j] + local[1] * axes[g][j] + local[2] * d2[j];
                    rebuilt[j] += data->weights[i] * point;
                }
            }
            ExpectNear(rebuilt, vertices[v]);
        }
    }
}

// Zero weights per vertex is valid input: the local coordinates come out empty, while the inverse
// lengths are still filled, three for a closed loop of three nodes.
TEST(RodVisualMeshEmbedding, NoInfluencesGiveNoLocalCoordinates) {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    const std::vector<Vec3> axes = GenerateDiscreteBishopFrame(nodes, true);
    const auto data = ComputeRodVisualMeshEmbedding(nodes, axes, MeshOf({{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}),
                                                    testing::MakeSkinning(0, {}, {}), true);
    EXPECT_TRUE(data->localCoordinates.empty());
    EXPECT_EQ(data->inverseElementLengths.size(), 3u);
}

TEST(RodVisualMeshEmbedding, MismatchedFramesOrElementsAreContractViolations) {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    // Two axes fit the open polyline of three nodes, so the first case below fails through its
    // closed flag alone.
    const std::vector<Vec3> openAxes = {{0, 1, 0}, {0, 1, 0}};
    const TriangularMesh mesh = MeshOf({{0, 1, 0}, {1, 1, 0}, {0, 2, 0}});
    const auto embed = [&](SkinningData skinning, bool closed) {
        // EXPECT_EXIT runs its statement in a child process, so the handler is installed there and
        // this process keeps its own. The expected text is matched as a regular expression against
        // the child's stderr, which is why the parentheses in it are escaped.
        testing::InstallStderrAssertHandler();
        ComputeRodVisualMeshEmbedding(nodes, openAxes, mesh, std::move(skinning), closed);
    };
    // A closed loop of three nodes has three elements.
    EXPECT_EXIT(embed(testing::MakeSkinning(1, {0, 0, 0}, {1, 1, 1}), true), ::testing::KilledBySignal(SIGTRAP),
                "frameAxes must have one entry per polyline element \\(caller should generate if needed\\)");
    // The open polyline has elements 0 and 1, so index 2 is the first one out of range.
    EXPECT_EXIT(embed(testing::MakeSkinning(1, {0, 2, 0}, {1, 1, 1}), false), ::testing::KilledBySignal(SIGTRAP),
                "names an element the polyline does not have");
    // Two weights for each of three vertices need six entries, and two are given.
    EXPECT_EXIT(embed(testing::MakeSkinning(2, {0, 0}, {1, 1}), false), ::testing::KilledBySignal(SIGTRAP),
                "weightsPerNode entries per visual vertex");
}

// ---- stencils, frames and binormals

std::vector<std::vector<int>> Rows(const OwningGraph& graph) {
    // Copies the graph into nested vectors so that a whole graph can be compared in one check, row
    // lengths included.
    std::vector<std::vector<int>> rows;
    for (int r = 0; r < graph.NumRows(); ++r) {
        const Span<const int> row = graph.Row(r);
        rows.emplace_back(row.begin(), row.end());
    }
    return rows;
}

// Each row starts at its own node and goes forwards, so an open rod's rows shrink at the end: node
// 2 of four has {2, 3} and node 3 has {3}. On a loop the rows wrap and stay in rod order instead
// of being sorted, as {2, 3, 0} shows. The second graph numbers the entries within each row from
// 0, whatever nodes they name.
TEST(RodStencil, RowsHoldEachNodeAndTheNextTwo) {
    const auto [openRows, openSlots] = GenerateRodConnectivityAndStencil(4, false);
    EXPECT_EQ(Rows(openRows), (std::vector<std::vector<int>>{{0, 1, 2}, {1, 2, 3}, {2, 3}, {3}}));
    EXPECT_EQ(Rows(openSlots), (std::vector<std::vector<int>>{{0, 1, 2}, {0, 1, 2}, {0, 1}, {0}}));
    const auto [closedRows, closedSlots] = GenerateRodConnectivityAndStencil(4, true);
    EXPECT_EQ(Rows(closedRows), (std::vector<std::vector<int>>{{0, 1, 2}, {1, 2, 3}, {2, 3, 0}, {3, 0, 1}}));
    EXPECT_EQ(Rows(closedSlots), (std::vector<std::vector<int>>(4, {0, 1, 2})));
    const auto [twoRows, twoSlots] = GenerateRodConnectivityAndStencil(2, false);
    EXPECT_EQ(Rows(twoRows), (std::vector<std::vector<int>>{{0, 1}, {1}}));
    EXPECT_EQ(Rows(twoSlots), (std::vector<std::vector<int>>{{0, 1}, {0}}));
}

// Direction of the edge from node e to the next one, wrapping so that a loop's closing edge can be
// asked for with the last index. The two nodes must differ, since the length is divided by.
Vec3 UnitEdge(const std::vector<Vec3>& nodes, int e) {
    const Vec3 d = vec3::Sub(nodes[(e + 1) % nodes.size()], nodes[e]);
    return vec3::Scale(d, 1.0f / vec3::Length(d));
}

// The axis is the direction crossed with a coordinate axis, and these directions tie, which fixes
// the order of choice. For +y, the crosses with x and with z both have length 1, giving (0, 0, -1)
// and (1, 0, 0); the one with x, the earlier axis, is expected. For +x the cross with x is zero,
// so y is the first that counts and gives (0, 0, 1).
TEST(DiscreteBishopFrame, TheFirstAxisIsTheLargestCrossProductWithACoordinateAxis) {
    const struct {
        Vec3 direction;
        Vec3 axis;
    } cases[] = {{{1, 0, 0}, {0, 0, 1}}, {{0, 1, 0}, {0, 0, -1}}, {{0, 0, 1}, {0, 1, 0}}};
    for (const auto& c : cases) {
        const std::vector<Vec3> two = {{0, 0, 0}, c.direction};
        const std::vector<Vec3> axes = GenerateDiscreteBishopFrame(two, false);
        ASSERT_EQ(axes.size(), 1u);
        EXPECT_EQ(axes[0], c.axis);
    }
    // Straight polylines keep their first axis on every element.
    const std::vector<Vec3> straight = {{0, 0, 0}, {0.5f, 0.5f, 0.5f}, {1, 1, 1}, {2, 2, 2}, {2.5f, 2.5f, 2.5f}};
    // The spacing is uneven on purpose: the third edge is twice as long as the others, and that
    // must not affect the axes.
    const std::vector<Vec3> axes = GenerateDiscreteBishopFrame(straight, false);
    ASSERT_EQ(axes.size(), 4u);
    EXPECT_NEAR(vec3::Dot(axes[0], straight[1]), 0.0f, 1e-6f);
    for (const Vec3& axis : axes) {
        ExpectNear(axis, axes[0]);
    }
}

TEST(DiscreteBishopFrame, ClosedLoopsAreCorrectedOnlyForTheirHolonomy) {
    // A hexagon in the xz plane, whose first axis (z) lies in its plane: the frame turns with the
    // edges and closes by itself, so it is left exactly as transported.
    std::vector<Vec3> hexagon = {{0, 0, 0}};
    // Five unit steps, each turned 60 degrees from the one before, place nodes 1 to 5; the sixth
    // edge is the closing one from node 5 to node 0.
    for (int k = 0; k < 5; ++k) {
        const float angle = static_cast<float>(k) * 1.0471976f; // first edge along +x
        // The new point is computed from this reference before push_back can move the storage. It
        // must not be read after the push.
        const Vec3& last = hexagon.back();
        hexagon.push_back({last[0] + std::cos(angle), 0.0f, last[2] + std::sin(angle)});
    }
    const std::vector<Vec3> planar = GenerateDiscreteBishopFrame(hexagon, true);
    ASSERT_EQ(planar.size(), 6u);
    ExpectNear(planar[0], {0, 0, 1});
    // Repeats the transport edge by edge from the first axis, so a correction applied where none
    // is due would appear as a drift from these values.
    Vec3 transported = planar[0];
    for (int e = 1; e < 6; ++e) {
        transported = vec3::Transport(UnitEdge(hexagon, e - 1), UnitEdge(hexagon, e), transported);
        ExpectNear(planar[e], transported);
    }

    // One turn of a helix closed by a chord: the holonomy is spread over the loop, so carrying the
    // last axis onto the first element gives the first axis back.
    std::vector<Vec3> helix;
    // The nodes stop one step short of the full turn, so element 23 is the chord that drops from a
    // height of about 1.81 back to 0. That makes the loop non-planar and its holonomy nonzero.
    for (int k = 0; k < 24; ++k) {
        const float s = static_cast<float>(k) * 6.2831855f / 24.0f;
        helix.push_back({std::cos(s), std::sin(s), 0.3f * s});
    }
    const std::vector<Vec3> axes = GenerateDiscreteBishopFrame(helix, true);
    ASSERT_EQ(axes.size(), 24u);
    // Carries the last axis across the seam, a step an open frame does not have. Without the
    // correction it would arrive turned about the first edge by the holonomy.
    const Vec3 closing = vec3::Transport(UnitEdge(helix, 23), UnitEdge(helix, 0), axes[23]);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(closing[i], axes[0][i], 1e-5f);
    }
    // Spreading the correction may only turn an axis about its own edge, so each must still be a
    // unit vector normal to that edge.
    for (int e = 0; e < 24; ++e) {
        EXPECT_NEAR(vec3::Dot(axes[e], UnitEdge(helix, e)), 0.0f, 1e-5f) << e;
        EXPECT_NEAR(vec3::Length(axes[e]), 1.0f, 1e-5f) << e;
    }
}

std::vector<Vec3> Binormals(const std::vector<Vec3>& nodes, bool closed) {
    // Filled with sevens, so a node that the function leaves unwritten cannot pass for a zero
    // binormal.
    std::vector<Vec3> out(nodes.size(), Vec3{7, 7, 7});
    rod::ComputeRodNodeCurvatureBinormals(nodes, closed, Span<Vec3>(out.data(), out.size()));
    return out;
}

TEST(RodCurvatureBinormals, TurnsOverTheVoronoiLength) {
    const Vec3 zero = {0, 0, 0};
    // Edges of 1, 2 and 1 in a line: uneven spacing alone is no curvature. A two-node rod has no
    // inner node and so gives zeros at both ends.
    EXPECT_EQ(Binormals({{0, 0, 0}, {1, 0, 0}, {3, 0, 0}, {4, 0, 0}}, false), std::vector<Vec3>(4, zero));
    EXPECT_EQ(Binormals({{0, 0, 0}, {1, 0, 0}}, false), std::vector<Vec3>(2, zero));
    const std::vector<Vec3> turn = Binormals({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, false);
    EXPECT_EQ(turn[0], zero);
    // Two unit edges at a right angle: 2 tan(45 degrees) = 2 over a Voronoi length of (1 + 1) / 2
    // = 1, pointing along the cross product of the edges, +z. The end nodes of an open rod have
    // one edge each and stay zero.
    ExpectNear(turn[1], {0, 0, 2});
    EXPECT_EQ(turn[2], zero);
    // Edges of 1 and 3 around a quarter turn: 2 tan(45 degrees) over a Voronoi length of 2.
    ExpectNear(Binormals({{0, 0, 0}, {0, 1, 0}, {0, 1, 3}}, false)[1], {1, 0, 0});
    // A closed unit square turns at every node, the first and last ones included.
    for (const Vec3& b : Binormals({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, true)) {
        ExpectNear(b, {0, 0, 2});
    }
    // A zero-length edge gives no tangent on that side.
    const std::vector<Vec3> repeated = Binormals({{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 1, 0}}, false);
    // Nodes 1 and 2 share the zero-length edge, so both give zero and not NaN, even though the
    // polyline turns a quarter between its first and last edges.
    EXPECT_EQ(repeated[1], zero);
    EXPECT_EQ(repeated[2], zero);
}

// ---- tube models

struct TubeCounts {
    size_t vertices;
    size_t triangles;
};

// Coordinates and connectivity are flat arrays, three entries per vertex and per triangle. The
// visual mesh is read without a check that it exists, so callers first assert that the model was
// built.
TubeCounts Counts(const ModelData& model) {
    return {model.visualMesh->coordinates.size() / 3, model.visualMesh->connectivity.size() / 3};
}

Vec3 Vertex(const MeshData& mesh, int v) {
    return {mesh.coordinates[3 * v], mesh.coordinates[3 * v + 1], mesh.coordinates[3 * v + 2]};
}

// Sum over triangles of v0 . (v1 x v2) / 6: the enclosed volume, positive when they face out.
double SignedVolume(const MeshData& mesh) {
    // The sum does not depend on the origin as long as the surface is closed, so an open tube
    // needs its caps for the result to be a volume. Contributions of opposite sign cancel, hence
    // the double accumulator.
    double volume = 0.0;
    for (size_t t = 0; t < mesh.connectivity.size(); t += 3) {
        const Vec3 a = Vertex(mesh, mesh.connectivity[t]);
        const Vec3 b = Vertex(mesh, mesh.connectivity[t + 1]);
        const Vec3 c = Vertex(mesh, mesh.connectivity[t + 2]);
        volume += static_cast<double>(vec3::Dot(a, vec3::Cross(b, c))) / 6.0;
    }
    return volume;
}

// With three segments there are rings at the two ends and at the one midpoint, 3 * 3 = 9 vertices,
// plus two cap centres: 11. The two gaps between rings hold 2 * 3 quads, 12 triangles, and each
// cap adds 3: 18.
TEST(TubularRodModel, AnOpenTubeHasRingsAtItsEndsAndMidpointsAndTwoCaps) {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}};
    Error error;
    const ModelData model = experimental::GenerateTubularRodModelData(nodes, {}, 0.1f, 3, false, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Fatal, because the optionals are dereferenced from here on.
    ASSERT_TRUE(model.mesh && model.visualMesh && model.elementFrameAxes);
    EXPECT_EQ(Counts(model).vertices, 11u);
    EXPECT_EQ(Counts(model).triangles, 18u);
    EXPECT_EQ(model.mesh->nodesPerElement, 2);
    EXPECT_EQ(std::vector<float>(model.mesh->coordinates.begin(), model.mesh->coordinates.end()),
              (std::vector<float>{0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(std::vector<int32_t>(model.mesh->connectivity.begin(), model.mesh->connectivity.end()),
              (std::vector<int32_t>{0, 1}));
    EXPECT_FALSE(model.mesh->skinning.has_value());
    EXPECT_EQ(model.visualMesh->nodesPerElement, 3);
    const SkinningData& skinning = *model.visualMesh->skinning;
    EXPECT_EQ(skinning.weightsPerNode, 1);
    EXPECT_EQ(std::vector<int32_t>(skinning.indices.begin(), skinning.indices.end()), std::vector<int32_t>(11, 0));
    EXPECT_EQ(std::vector<float>(skinning.weights.begin(), skinning.weights.end()), std::vector<float>(11, 1.0f));
    // The Bishop axis of an element along +x.
    EXPECT_EQ(std::vector<float>(model.elementFrameAxes->begin(), model.elementFrameAxes->end()),
              (std::vector<float>{0, 0, 1}));
    // The cap centres come after the nine ring vertices, start first, and coincide with the rod's
    // end nodes.
    EXPECT_EQ(Vertex(*model.visualMesh, 9), nodes[0]);
    EXPECT_EQ(Vertex(*model.visualMesh, 10), nodes[1]);
    EXPECT_FALSE(model.box || model.plane || model.sphere || model.sdf || model.material || model.blending ||
                 model.constrainedNodes || model.experimentalDataDetected);
    // Every triangle names vertices of the tube, and the start cap fans around its centre.
    for (const int32_t v : model.visualMesh->connectivity) {
        EXPECT_LT(v, 11);
    }
    // The 12 side triangles fill entries 0 to 35, so the start cap begins at 36 and the end cap,
    // nine entries later, at 45. The caps wind in opposite senses around the rod (1 then 0, but 6
    // then 7), because their outward normals point in opposite directions.
    EXPECT_EQ(
        std::vector<int32_t>(model.visualMesh->connectivity.begin() + 36, model.visualMesh->connectivity.begin() + 39),
        (std::vector<int32_t>{9, 1, 0}));
    EXPECT_EQ(
        std::vector<int32_t>(model.visualMesh->connectivity.begin() + 45, model.visualMesh->connectivity.begin() + 48),
        (std::vector<int32_t>{10, 6, 7}));
}

// A loop has a ring at each element's midpoint and none at its nodes: 3 * 4 = 12 vertices. Each of
// the three gaps, the closing one included, holds 4 quads, which makes 24 triangles.
TEST(TubularRodModel, AClosedTubeJoinsItsLastRingToItsFirstWithoutCaps) {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {2, 0, 0}, {1, 1.5f, 0.5f}};
    Error error;
    const ModelData model = experimental::GenerateTubularRodModelData(nodes, {}, 0.05f, 4, true, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(Counts(model).vertices, 12u);
    EXPECT_EQ(Counts(model).triangles, 24u);
    EXPECT_EQ(std::vector<int32_t>(model.mesh->connectivity.begin(), model.mesh->connectivity.end()),
              (std::vector<int32_t>{0, 1, 1, 2, 2, 0}));
    const SkinningData& skinning = *model.visualMesh->skinning;
    for (int v = 0; v < 12; ++v) {
        // Integer division gives the ring, and on a loop ring r belongs to element r: vertices 4
        // to 7 follow element 1.
        EXPECT_EQ(skinning.indices[v], v / 4);
    }
    // The last side quad runs from ring 2 (vertices 8 to 11) to ring 0.
    const auto& tris = model.visualMesh->connectivity;
    // This quad wraps twice, around the ring from vertex 11 to 8 and along the loop to vertices 0
    // and 3; its triangles share the diagonal from 11 to 0.
    EXPECT_EQ(std::vector<int32_t>(tris.end() - 6, tris.end()), (std::vector<int32_t>{11, 8, 0, 11, 0, 3}));
    // A closed tube around a planar loop encloses a volume: its sides face out.
    EXPECT_GT(SignedVolume(*model.visualMesh), 0.0);
}

TEST(TubularRodModel, RingsStartOnTheFrameAxisAndTheTubeFacesOutward) {
    const std::vector<Vec3> curve = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {2, 2, 1}, {1, 3, 1}};
    const float radius = 0.25f;
    const int segments = 5;
    const std::vector<Vec3> bishop = GenerateDiscreteBishopFrame(curve, false);
    // Given axes (here the Bishop axes turned a quarter about each element) only become the
    // model's axes; the rings still start on the Bishop axis.
    std::vector<Vec3> given;
    // T x d1 is the Bishop axis turned a quarter about the element, far enough away that rings
    // started on the wrong axis would miss by much more than the tolerance.
    for (int e = 0; e < 4; ++e) {
        given.push_back(vec3::Cross(UnitEdge(curve, e), bishop[e]));
    }
    for (const bool withAxes : {false, true}) {
        SCOPED_TRACE(withAxes);
        Error error;
        const ModelData model = experimental::GenerateTubularRodModelData(
            curve, withAxes ? Span<const Vec3>(given) : Span<const Vec3>(), radius, segments, false, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const std::vector<Vec3>& axes = withAxes ? given : bishop;
        ASSERT_EQ(model.elementFrameAxes->size(), 12u);
        for (int e = 0; e < 4; ++e) {
            for (int c = 0; c < 3; ++c) {
                // Compared exactly: given axes are stored without being normalised or recomputed
                // in a way that changes them.
                EXPECT_EQ((*model.elementFrameAxes)[3 * e + c], axes[e][c]);
            }
        }
        // Four elements make six rings: the start node, the four midpoints and the end node.
        for (int k = 0; k <= 5; ++k) {
            const Vec3 centre =
                k == 0 ? curve[0] : (k == 5 ? curve[4] : vec3::Scale(vec3::Add(curve[k - 1], curve[k]), 0.5f));
            // Ring k sits on element k - 1, and the clamp gives the end rings to the first and
            // last elements: k = 0 becomes 1 and gives element 0, k = 3 gives element 2, and k = 5
            // becomes 4 and gives element 3.
            const int element = std::min(std::max(k, 1), 4) - 1;
            // Vertex k * segments is the first of its ring. It is compared with the Bishop axis in
            // both passes, not with the axes the model carries.
            ExpectNear(Vertex(*model.visualMesh, k * segments),
                       vec3::Add(centre, vec3::Scale(bishop[element], radius)));
            EXPECT_EQ(model.visualMesh->skinning->indices[k * segments], element);
        }
        EXPECT_GT(SignedVolume(*model.visualMesh), 0.0);
    }

    // A straight tube of length 1: within 2% of pi r^2 L (the 32-gon holds 99.4% of the circle).
    std::vector<Vec3> line;
    for (int k = 0; k <= 10; ++k) {
        line.push_back({0.1f * static_cast<float>(k), 0.0f, 0.0f});
    }
    Error error;
    const ModelData tube = experimental::GenerateTubularRodModelData(line, {}, 0.02f, 32, false, error);
    ASSERT_TRUE(error.IsOK());
    const double expected = 3.14159265358979 * 0.02 * 0.02 * 1.0;
    EXPECT_NEAR(SignedVolume(*tube.visualMesh), expected, 0.02 * expected);
}

TEST(TubularRodModel, TheModelBecomesARodShapeWhoseTubeFollowsTheRod) {
    const testing::ContextPtr context(CreateContext(0));
    const std::vector<Vec3> curve = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {2, 2, 1}};
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed);
        Error error;
        const ModelData model = experimental::GenerateTubularRodModelData(curve, {}, 0.1f, 6, closed, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        // Validation reports through the same error object, so it has to be checked before the
        // model is handed to the context.
        model::Validate(ModelDataView(model), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const ShapeHandle handle = context->CreateModelShape(model, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        // The cast gives null when the shape is of another kind, so the assertion below also
        // proves that the model became a polyline shape.
        const auto shape =
            std::dynamic_pointer_cast<const PolylineShape>(testing::Impl(context).GetShapeSharedPtr(handle));
        ASSERT_NE(shape, nullptr);
        EXPECT_EQ(shape->IsClosedLoop(), closed);
        ASSERT_NE(shape->GetVisualMesh(), nullptr);
        EXPECT_EQ(shape->GetVisualMesh()->GetCoordinates().size(), model.visualMesh->coordinates.size() / 3);
        ASSERT_NE(shape->GetRodVisualEmbedding(), nullptr);
        // Every tube vertex sits at the tube's radius from the centre line of its element (end
        // rings and caps on the element's line, beyond its ends).
        const auto& embedding = *shape->GetRodVisualEmbedding();
        for (size_t v = 0; v < embedding.localCoordinates.size(); ++v) {
            const Vec3& local = embedding.localCoordinates[v];
            // The coordinate along the element is left out, so vertices beyond an element's ends
            // are measured from its extended line. The tube has one influence per vertex, so v
            // indexes vertices and local coordinates alike.
            const float radial = std::sqrt(local[1] * local[1] + local[2] * local[2]);
            // An open tube ends with its two cap centres, which lie on the centre line at radius
            // 0: here 5 rings of 6 and 2 centres make 32 vertices, and 30 and 31 are the caps.
            // Adding 2 to v avoids subtracting from an unsigned size.
            const bool cap = !closed && v + 2 >= embedding.localCoordinates.size();
            EXPECT_NEAR(radial, cap ? 0.0f : 0.1f, 1e-5f) << v;
        }
    }
}

TEST(TubularRodModel, BadInputLeavesAnEmptyModelWithTheFirstReason) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Vec3> line = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const std::vector<Vec3> two = {{0, 0, 0}, {1, 0, 0}};
    const std::vector<Vec3> one = {{0, 0, 0}};
    const std::vector<Vec3> wrongCount = {{0, 1, 0}};
    const std::vector<Vec3> coincident = {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}};
    // The cases refer to the vectors above instead of copying them, so those must outlive the
    // table. A null axes pointer stands for no axes given.
    const struct Case {
        const char* name;
        const std::vector<Vec3>& nodes;
        const std::vector<Vec3>* axes;
        float radius;
        int segments;
        bool closed;
        std::string message;
    } cases[] = {
        {"two segments", line, nullptr, 0.1f, 2, false, "numCrossSectionSegments must be at least 3."},
        {"closed on two nodes", two, nullptr, 0.1f, 8, true, "Must have at least 3 nodes for a closed loop."},
        {"zero radius", line, nullptr, 0.0f, 8, false, "Radius must be positive and finite."},
        {"negative zero radius", line, nullptr, -0.0f, 8, false, "Radius must be positive and finite."},
        {"infinite radius", line, nullptr, inf, 8, false, "Radius must be positive and finite."},
        {"NaN radius", line, nullptr, nan, 8, false, "Radius must be positive and finite."},
        {"everything wrong", one, nullptr, 0.0f, 0, false, "Must have at least 2 nodes."},
        {"axes of the wrong count", line, &wrongCount, 0.1f, 8, false,
         "Element frame axes array size is incorrect. Expected one axis per element."},
        {"coincident nodes", coincident, nullptr, 0.1f, 8, false,
         "Polyline elements must have nonzero length (nodes cannot be coincident)"},
    };
    // The row with everything wrong has one node, a zero radius and no segments, and expects the
    // node message, so the node count has to be checked ahead of the other two. Negative zero
    // compares equal to zero and is therefore not positive.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        const ModelData model = experimental::GenerateTubularRodModelData(
            c.nodes, c.axes ? Span<const Vec3>(*c.axes) : Span<const Vec3>(), c.radius, c.segments, c.closed, error);
        EXPECT_EQ(std::string(error.GetMessage()), c.message);
        // A failed call must return a model equal to a default one, with no part already filled
        // in.
        EXPECT_EQ(model, ModelData{});
    }
    // A failure already recorded is kept, and nothing is built.
    Error held;
    // The arguments of the next call are valid, so the error already held is the one reason for it
    // to build nothing.
    TARVO_SET_ERROR(held, "earlier");
    EXPECT_EQ(experimental::GenerateTubularRodModelData(line, {}, 0.1f, 8, false, held), ModelData{});
    EXPECT_EQ(std::string(held.GetMessage()), "earlier");
    // The smallest positive radius is a radius.
    Error subnormal;
    // A limit such as the smallest normal float, or some epsilon, would refuse this radius; the
    // rule is just greater than zero.
    EXPECT_TRUE(experimental::GenerateTubularRodModelData(line, {}, std::numeric_limits<float>::denorm_min(), 3, false,
                                                          subnormal)
                    .visualMesh.has_value());
    EXPECT_TRUE(subnormal.IsOK());
}

// ---- the two energies over a whole rod

// Sums both kernels' energies over every stencil of an open rod, eight stencils a batch (a short
// batch repeats its last stencil in the spare lanes, whose results are dropped).
struct RodEnergies {
    // Kept apart so that a test can require one energy to vanish while the other has its expected
    // value.
    double stretching = 0.0;
    double bendingTwisting = 0.0;
};

// Takes absolute positions and turns them into displacements from rest. Both position lists need
// one entry per node and both axis lists one per element. A frame's turn enters through the
// current axes, so the fourth value of each node stays 0.
RodEnergies SumRodEnergies(const std::vector<Vec3>& rest, const std::vector<Vec3>& restAxes,
                           const std::vector<Vec3>& positions, const std::vector<Vec3>& axes,
                           const experimental::RodMaterialParams& material) {
    const int numNodes = static_cast<int>(rest.size());
    const auto [rows, slots] = GenerateRodConnectivityAndStencil(numNodes, false);
    Local2GlobalMap map;
    map.Initialize(rows, 4);
    map.InitializeStencilIndices(slots);
    // Three nodes of four values make 12 per stencil. The shorter stencils at the rod's end are
    // padded to that width, so stencil s always starts at 12 * s in the table. Displacements are
    // read through the table without a check, so padded entries must be valid indices too.
    map.InitializePaddedIndices(12);
    const Span<const int> table = map.GetPaddedGlobalIndices();
    std::vector<float> displacements(4 * static_cast<size_t>(numNodes), 0.0f);
    for (int n = 0; n < numNodes; ++n) {
        for (int c = 0; c < 3; ++c) {
            displacements[4 * n + c] = positions[n][c] - rest[n][c];
        }
    }
    RodEnergies sum;
    const int numStencils = map.GetNumElements();
    for (int first = 0; first < numStencils; first += 8) {
        const int count = std::min(8, numStencils - first);
        NdArray<int, 8> elements{};
        fem::RodStencilDofs<8> dofs{};
        for (int lane = 0; lane < 8; ++lane) {
            // With 13 stencils the second batch starts at 8 with a count of 5: lanes 0 to 4 take
            // stencils 8 to 12, and lanes 5 to 7 repeat stencil 12, so no lane reads past the last
            // one.
            elements[lane] = first + std::min(lane, count - 1);
            for (int k = 0; k < 12; ++k) {
                // The value index comes first and the lane second, so the same value of eight
                // stencils lies side by side.
                dofs[k][lane] = displacements[table[12 * elements[lane] + k]];
            }
        }
        BatchTypes<8>::Double stretching{};
        BatchTypes<8>::Double bendingTwisting{};
        fem::RodAxialStress<8>(rest, dofs, elements, table, &stretching, nullptr, nullptr, material.axialStiffness,
                               false, 0.0f, nullptr);
        fem::RodBendTwistStress<8>(rest, axes, restAxes, dofs, elements, table, &bendingTwisting, nullptr, nullptr,
                                   material.flexuralStiffness, material.torsionalStiffness, 0.0f, nullptr, {});
        // Stops at count, not 8: in the example of 13 stencils, the last one would otherwise be
        // added four times.
        for (int lane = 0; lane < count; ++lane) {
            sum.stretching += stretching[lane];
            sum.bendingTwisting += bendingTwisting[lane];
        }
    }
    return sum;
}

TEST(RodEnergies, ArcsBendAndUniformTwistsTwistAsAnElasticRod) {
    const int numNodes = 101;
    const double length = 1.0;
    const double h = length / (numNodes - 1);
    experimental::RodMaterialParams material;
    material.axialStiffness = 100.0f;
    // The two bending stiffnesses differ, so bending about the wrong axis would give 0.5 / 0.3
    // times the expected energy.
    material.flexuralStiffness = {0.3f, 0.5f};
    material.torsionalStiffness = 0.4f;
    std::vector<Vec3> rest;
    for (int n = 0; n < numNodes; ++n) {
        rest.push_back({static_cast<float>(n * h), 0.0f, 0.0f});
    }
    const std::vector<Vec3> restAxes = GenerateDiscreteBishopFrame(rest, false);

    // Onto an arc of radius 1 in the xy plane with chords of the rest length, each rest axis (z)
    // carried onto its bent element: the axes stay normal to the plane, so the rod bends about
    // its first axis.
    const double step = 2.0 * std::asin(h / 2.0);
    std::vector<Vec3> arc;
    for (int n = 0; n < numNodes; ++n) {
        arc.push_back({static_cast<float>(std::sin(n * step)), static_cast<float>(1.0 - std::cos(n * step)), 0.0f});
    }
    std::vector<Vec3> arcAxes;
    for (int e = 0; e + 1 < numNodes; ++e) {
        arcAxes.push_back(vec3::Transport(UnitEdge(rest, e), UnitEdge(arc, e), restAxes[e]));
    }
    ExpectNear(arcAxes.back(), {0, 0, 1});
    const RodEnergies bent = SumRodEnergies(rest, restAxes, arc, arcAxes, material);
    // Curvature 1 gives half the stiffness per unit length. The 99 inner nodes bend, each over a
    // Voronoi length of 0.01, and the two end nodes do not, so the length that counts is 0.99: 0.3
    // * 0.99 / 2 = 0.1485.
    const double bendingExpected = material.flexuralStiffness[0] * (length - h) / 2.0;
    EXPECT_NEAR(bent.bendingTwisting, bendingExpected, 1e-3 * bendingExpected);
    // Positions are rounded to float, so the chords are not exactly at rest length and the
    // stretching energy is bounded instead of compared with zero.
    EXPECT_LT(bent.stretching, 1e-6 * bendingExpected);

    // Straight, with the axes turned about the rod by 0.5 rad per metre.
    const double twistRate = 0.5;
    std::vector<Vec3> twistedAxes;
    for (int e = 0; e + 1 < numNodes; ++e) {
        const float angle = static_cast<float>(twistRate * e * h);
        // The rest axis +z turned by the angle about +x. Neighbouring elements differ by 0.5 *
        // 0.01 = 0.005 rad.
        twistedAxes.push_back({0.0f, -std::sin(angle), std::cos(angle)});
    }
    const RodEnergies twisted = SumRodEnergies(rest, restAxes, rest, twistedAxes, material);
    // Twist, like bending, is counted at the 99 inner nodes, where two elements meet: 0.4 * 0.25 *
    // 0.99 / 2 = 0.0495.
    const double twistExpected = material.torsionalStiffness * twistRate * twistRate * (length - h) / 2.0;
    EXPECT_NEAR(twisted.bendingTwisting, twistExpected, 1e-3 * twistExpected);
    // Exact, because the rest positions are passed as the current ones and each displacement is
    // therefore exactly 0.
    EXPECT_EQ(twisted.stretching, 0.0);
}

} // namespace
} // namespace tarvo
