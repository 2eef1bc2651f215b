// The helper's ACVD remeshing in process: the vertex count it is asked for, a closed surface on the
// input's, even edges, denser vertices where the surface bends when graded, and its refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "acvd.h"
#include "remesh_surface.h"
#include "test_meshes.h"

namespace ordwin::mesh_cli {
namespace {

namespace cli = tarvo::mesh::cli;
using tarvo::mesh::testing::Icosphere;

cli::MeshData Wire(const tarvo::mesh::testing::TestMesh& mesh, double stretchX = 1.0) {
    cli::MeshData wire;
    for (size_t i = 0; i < mesh.coordinates.size(); ++i) {
        wire.coordinates.push_back(mesh.coordinates[i] * (i % 3 == 0 ? stretchX : 1.0));
    }
    wire.connectivity = mesh.connectivity;
    return wire;
}

size_t Vertices(const cli::MeshData& mesh) {
    return mesh.coordinates.size() / 3;
}

double Coordinate(const cli::MeshData& mesh, int32_t vertex, int axis) {
    return mesh.coordinates[3 * static_cast<size_t>(vertex) + static_cast<size_t>(axis)];
}

// Every edge in two triangles, once each way (a closed, consistently oriented surface), and every
// vertex in a triangle; the edge lengths' mean and their spread relative to it.
struct SurfaceCheck {
    bool closedAndOriented = true;
    bool everyVertexUsed = true;
    double meanEdge = 0.0;
    double edgeSpread = 0.0;
    double volume = 0.0;
};

SurfaceCheck Check(const cli::MeshData& mesh) {
    SurfaceCheck check;
    std::map<std::pair<int32_t, int32_t>, int> directed;
    std::vector<bool> used(Vertices(mesh), false);
    for (size_t t = 0; t + 2 < mesh.connectivity.size(); t += 3) {
        double p[3][3];
        for (int k = 0; k < 3; ++k) {
            const int32_t a = mesh.connectivity[t + k];
            const int32_t b = mesh.connectivity[t + (k + 1) % 3];
            ++directed[{a, b}];
            used[static_cast<size_t>(a)] = true;
            for (int axis = 0; axis < 3; ++axis) {
                p[k][axis] = Coordinate(mesh, a, axis);
            }
        }
        check.volume +=
            (p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) - p[0][1] * (p[1][0] * p[2][2] - p[1][2] * p[2][0]) +
             p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0])) /
            6.0;
    }
    std::vector<double> lengths;
    for (const auto& [edge, count] : directed) {
        const auto back = directed.find({edge.second, edge.first});
        check.closedAndOriented = check.closedAndOriented && count == 1 && back != directed.end() && back->second == 1;
        if (edge.first < edge.second) {
            double squares = 0.0;
            for (int axis = 0; axis < 3; ++axis) {
                const double d = Coordinate(mesh, edge.first, axis) - Coordinate(mesh, edge.second, axis);
                squares += d * d;
            }
            lengths.push_back(std::sqrt(squares));
        }
    }
    check.everyVertexUsed = std::all_of(used.begin(), used.end(), [](bool u) { return u; });
    for (const double l : lengths) {
        check.meanEdge += l / static_cast<double>(lengths.size());
    }
    for (const double l : lengths) {
        check.edgeSpread += (l - check.meanEdge) * (l - check.meanEdge) / static_cast<double>(lengths.size());
    }
    check.edgeSpread = std::sqrt(check.edgeSpread) / check.meanEdge;
    return check;
}

TEST(Acvd, ClustersASphereToTheAskedCountOnAClosedEvenSurface) {
    const cli::MeshData sphere = Wire(Icosphere(3, 1.0f));
    for (const int count : {60, 700, 3000}) {
        SCOPED_TRACE(count);
        cli::MeshData output;
        std::string failure;
        ASSERT_TRUE(AcvdRemesh(sphere, count, 0.0, 0.0, output, failure)) << failure;
        EXPECT_NEAR(static_cast<double>(Vertices(output)), count, 0.1 * count);
        const SurfaceCheck check = Check(output);
        EXPECT_TRUE(check.closedAndOriented);
        EXPECT_TRUE(check.everyVertexUsed);
        // Faces out and no folds: the volume is a little less than the sphere's, not its negative.
        EXPECT_GT(check.volume, 0.85 * 4.0 / 3.0 * M_PI);
        EXPECT_LT(check.volume, 4.0 / 3.0 * M_PI);
        EXPECT_LT(check.edgeSpread, 0.3) << "edges of about one length";
        for (size_t v = 0; v < Vertices(output); ++v) {
            const double r = std::hypot(Coordinate(output, v, 0), Coordinate(output, v, 1), Coordinate(output, v, 2));
            ASSERT_NEAR(r, 1.0, 0.01) << "vertices on the input's surface";
        }
    }
}

// Without a count the edge size sets it; through the operation's record that edge is a fraction of
// the mesh's size when relative.
TEST(Acvd, TheEdgeSizeSetsTheCountWhenNoneIsGiven) {
    const tarvo::mesh::testing::TestMesh ico = Icosphere(3, 2.0f);
    const cli::MeshData sphere = Wire(ico);
    double area = 0.0;
    for (size_t t = 0; t < ico.connectivity.size(); t += 3) {
        const auto a = ico.Vertex(ico.connectivity[t]);
        const auto b = ico.Vertex(ico.connectivity[t + 1]);
        const auto c = ico.Vertex(ico.connectivity[t + 2]);
        const std::array<double, 3> u{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const std::array<double, 3> w{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        area += tarvo::mesh::testing::Length(
                    {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]}) /
                2.0;
    }
    tarvo::mesh::SurfaceRemeshingParams params;
    params.method = tarvo::mesh::SurfaceRemeshingMethod::Acvd;
    params.edgeSize = 0.05;
    params.relativeToMeshSize = true;
    params.targetVertexCount = 0;
    cli::MeshData output;
    std::string failure;
    ASSERT_TRUE(RemeshSurface(sphere, params, output, failure)) << failure;
    // The box of a sphere of radius 2 has sides 4: edges of 0.2.
    const double expected = AcvdVertexCountForEdge(area, 0.2);
    EXPECT_NEAR(expected, area / (std::sqrt(3.0) / 2.0 * 0.04), 1e-9);
    EXPECT_NEAR(static_cast<double>(Vertices(output)), expected, 0.1 * expected);
    EXPECT_TRUE(Check(output).closedAndOriented);
}

// An ellipsoid three times longer than wide bends most at its two ends: graded, a larger share of
// the vertices sits there than with a uniform density.
TEST(Acvd, AGradationPutsMoreVerticesWhereTheSurfaceBends) {
    const cli::MeshData ellipsoid = Wire(Icosphere(4, 1.0f), 3.0);
    const auto shareAtTheEnds = [&](double gradation) {
        cli::MeshData output;
        std::string failure;
        EXPECT_TRUE(AcvdRemesh(ellipsoid, 800, 0.0, gradation, output, failure)) << failure;
        EXPECT_NEAR(static_cast<double>(Vertices(output)), 800.0, 80.0);
        EXPECT_TRUE(Check(output).closedAndOriented);
        size_t ends = 0;
        for (size_t v = 0; v < Vertices(output); ++v) {
            ends += std::fabs(Coordinate(output, v, 0)) > 2.4 ? 1 : 0;
        }
        return static_cast<double>(ends) / static_cast<double>(std::max<size_t>(Vertices(output), 1));
    };
    const double uniform = shareAtTheEnds(0.0);
    const double graded = shareAtTheEnds(1.5);
    EXPECT_GT(graded, 1.5 * uniform) << uniform << " " << graded;
}

// An open surface keeps its border; a count the surface cannot take or a record without a size is
// refused by name.
TEST(Acvd, OpenSurfacesAndRefusals) {
    const tarvo::mesh::testing::TestMesh ico = Icosphere(3, 1.0f);
    cli::MeshData half;
    half.coordinates.assign(ico.coordinates.begin(), ico.coordinates.end());
    for (size_t t = 0; t < ico.connectivity.size(); t += 3) {
        if (ico.Vertex(ico.connectivity[t])[2] + ico.Vertex(ico.connectivity[t + 1])[2] +
                ico.Vertex(ico.connectivity[t + 2])[2] >
            0.0) {
            half.connectivity.insert(half.connectivity.end(), ico.connectivity.begin() + t,
                                     ico.connectivity.begin() + t + 3);
        }
    }
    cli::MeshData output;
    std::string failure;
    ASSERT_TRUE(AcvdRemesh(half, 200, 0.0, 0.0, output, failure)) << failure;
    EXPECT_NEAR(static_cast<double>(Vertices(output)), 200.0, 30.0);
    EXPECT_FALSE(Check(output).closedAndOriented) << "the border stays open";

    const cli::MeshData sphere = Wire(ico);
    const struct {
        int count;
        double edge;
        double gradation;
        std::string message;
    } refusals[] = {
        {3, 0.0, 0.0, "RemeshSurface Acvd needs a target of at least 4 vertices."},
        {kAcvdMaxVertexCount + 1, 0.0, 0.0, "RemeshSurface Acvd target vertex count is above 250000."},
        {0, 0.0, 0.0, "RemeshSurface needs a positive edge size."},
        {0, 1e-6, 0.0, "RemeshSurface Acvd target vertex count is above 250000."},
        {100, 0.0, -1.0, "RemeshSurface Acvd needs a gradation factor of 0 or more."},
    };
    for (const auto& refusal : refusals) {
        cli::MeshData none;
        std::string message;
        EXPECT_FALSE(AcvdRemesh(sphere, refusal.count, refusal.edge, refusal.gradation, none, message));
        EXPECT_EQ(message, refusal.message);
    }
    cli::MeshData flat;
    flat.coordinates = {0, 0, 0, 1, 0, 0, 2, 0, 0};
    flat.connectivity = {0, 1, 2};
    std::string message;
    EXPECT_FALSE(AcvdRemesh(flat, 10, 0.0, 0.0, output, message));
    EXPECT_FALSE(message.empty());
}

} // namespace
} // namespace ordwin::mesh_cli
