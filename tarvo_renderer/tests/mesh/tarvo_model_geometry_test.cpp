// Render geometry of engine models: sources, fixed tessellations and the coordinate conversion.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_renderer/mesh/tarvo_model_geometry.h"
#include "utils/log_capture.h"

namespace tarvo_renderer {
namespace {

using tarvo::CoordinateSpace;
using tarvo::CoordinateSpaceAxes;
using tarvo::CoordinateSpaceConverter;

// Result of one build. The arrays start empty, so a refused build can be checked for having left
// nothing in them.
struct Geometry {
    bool ok = false;
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<int32_t> indices;
};

// With a null converter the builder applies its own default conversion from engine to render
// space. Tests that want to compare source coordinates pass kSame instead.
Geometry Build(const tarvo::ModelData& model, const CoordinateSpaceConverter* converter = nullptr) {
    Geometry g;
    g.ok = BuildTarvoModelGeometry(model, converter, g.positions, g.normals, g.indices);
    return g;
}

// Takes three coordinates for each node and nodesPerElement indices for each element. Nothing is
// checked here, so tests can pass in incomplete elements and indices of missing nodes.
tarvo::MeshData Mesh(int32_t nodesPerElement, std::initializer_list<float> coordinates,
                     std::initializer_list<int32_t> connectivity) {
    tarvo::MeshData mesh;
    mesh.nodesPerElement = nodesPerElement;
    mesh.coordinates = tarvo::DynamicArray<float>(coordinates);
    mesh.connectivity = tarvo::DynamicArray<int32_t>(connectivity);
    return mesh;
}

// Same axes and same unit on both sides, so positions and normals come out as they went in and the
// expected values can be written in source coordinates.
const CoordinateSpaceConverter kSame(CoordinateSpace{CoordinateSpaceAxes::FLU, 1.0},
                                     CoordinateSpace{CoordinateSpaceAxes::FLU, 1.0});

// Takes a vertex number, not an offset into the floats. It gives exactly 0 for a zero normal, and
// a NaN in the normal would fail the comparisons made with it.
float Length(const std::vector<float>& v, size_t vertex) {
    return std::sqrt(v[3 * vertex] * v[3 * vertex] + v[3 * vertex + 1] * v[3 * vertex + 1] +
                     v[3 * vertex + 2] * v[3 * vertex + 2]);
}

class TarvoModelGeometryTest : public tarvo::testing::LogCaptureTest {};

TEST_F(TarvoModelGeometryTest, OneTetrahedronGivesItsFourOutwardBoundaryTriangles) {
    tarvo::ModelData model;
    model.mesh = Mesh(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 3});
    const Geometry g = Build(model, &kSame);
    ASSERT_TRUE(g.ok);
    // Four nodes of three floats; the faces share the nodes, so there is one normal for each node.
    // The 12 indices are four faces of three corners.
    EXPECT_EQ(g.positions.size(), 12u);
    EXPECT_EQ(g.normals.size(), 12u);
    ASSERT_EQ(g.indices.size(), 12u);
    // Outward: each face normal points away from the centroid (0.25, 0.25, 0.25).
    for (size_t t = 0; t < 4; ++t) {
        float p[3][3];
        for (int k = 0; k < 3; ++k) {
            for (int c = 0; c < 3; ++c) {
                p[k][c] = g.positions[3 * g.indices[3 * t + k] + c];
            }
        }
        // The cross product of two edges gives the side from which the corners run
        // counter-clockwise. Its dot product with a vector from the centroid to the face is
        // positive if that side is the outer one. For the slanted face, normal (1, 1, 1) and
        // corner (1, 0, 0) give 0.75 - 0.25 - 0.25 = 0.25. Any corner would do, as all points of
        // the plane give the same product.
        const float e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const float e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        const float toFace[3] = {p[0][0] - 0.25f, p[0][1] - 0.25f, p[0][2] - 0.25f};
        EXPECT_GT(n[0] * toFace[0] + n[1] * toFace[1] + n[2] * toFace[2], 0.0f) << "triangle " << t;
    }
    for (size_t v = 0; v < 4; ++v) {
        EXPECT_NEAR(Length(g.normals, v), 1.0f, 1e-5f);
    }
}

TEST_F(TarvoModelGeometryTest, InteriorNodeStaysAsAnUnreferencedVertexWithZeroNormal) {
    // Four tetrahedra around the interior node 4 fill the tetrahedron 0-1-2-3.
    tarvo::ModelData model;
    // Four tetrahedra have 16 faces. The six that touch node 4 are each shared by two elements,
    // which takes away 12 and leaves the 4 outer ones, so 12 indices.
    model.mesh = Mesh(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0.25f, 0.25f, 0.25f},
                      {0, 1, 2, 4, 0, 1, 4, 3, 0, 4, 2, 3, 4, 1, 2, 3});
    const Geometry g = Build(model, &kSame);
    ASSERT_TRUE(g.ok);
    // All five nodes are kept, so the indices still match the node numbers of the model.
    EXPECT_EQ(g.positions.size(), 15u);
    EXPECT_EQ(g.indices.size(), 12u);
    for (const int32_t index : g.indices) {
        EXPECT_NE(index, 4);
    }
    // Exactly zero: normalising a sum that no triangle contributed to must not produce NaN, which
    // would fail this comparison.
    EXPECT_EQ(Length(g.normals, 4), 0.0f);
}

TEST_F(TarvoModelGeometryTest, FixedTessellationsOfTheShapes) {
    struct Case {
        const char* name;
        tarvo::ModelData model;
        size_t vertices;
        size_t indices;
    };
    // Each case sets one shape. The box has four vertices for each of its 6 faces: 24 vertices and
    // 36 indices. The sphere's 561 vertices are 17 rows of 33, and its 2880 indices make 960
    // triangles, or 30 for each of 32 columns: two in each of 14 bands and one at either pole.
    std::vector<Case> cases(3);
    cases[0] = {"box", {}, 24, 36};
    cases[0].model.box = tarvo::Box{};
    cases[1] = {"plane", {}, 4, 6};
    cases[1].model.plane = tarvo::Plane{{0.0f, 0.0f, 2.0f}, 1.0f};
    cases[2] = {"sphere", {}, 561, 2880};
    cases[2].model.sphere = tarvo::Sphere{{1.0f, 2.0f, 3.0f}, 0.5f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Geometry g = Build(c.model, &kSame);
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.positions.size(), 3 * c.vertices);
        EXPECT_EQ(g.normals.size(), 3 * c.vertices);
        EXPECT_EQ(g.indices.size(), c.indices);
        for (const int32_t index : g.indices) {
            // The lower bound comes first, because the cast below would turn a negative index into
            // a huge number.
            ASSERT_GE(index, 0);
            ASSERT_LT(static_cast<size_t>(index), c.vertices);
        }
    }
}

TEST_F(TarvoModelGeometryTest, BoxFacesAndWindingInTheSourceSpace) {
    tarvo::ModelData model;
    model.box = tarvo::Box{};
    const Geometry g = Build(model, &kSame);
    ASSERT_TRUE(g.ok);
    // The +x face of a box reaching from -1 to 1, its corners counter-clockwise as seen from
    // outside: the edges (0, 2, 0) and (0, 2, 2) have the cross product (4, 0, 0). The two
    // triangles split the quad along the diagonal from corner 0 to corner 2.
    const std::vector<float> firstFace = {1, -1, -1, 1, 1, -1, 1, 1, 1, 1, -1, 1};
    EXPECT_EQ(std::vector<float>(g.positions.begin(), g.positions.begin() + 12), firstFace);
    EXPECT_EQ(std::vector<float>(g.normals.begin(), g.normals.begin() + 3), (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(std::vector<int32_t>(g.indices.begin(), g.indices.begin() + 6), (std::vector<int32_t>{0, 1, 2, 0, 2, 3}));
}

TEST_F(TarvoModelGeometryTest, PlaneQuadFromItsNormalAndDistance) {
    struct Case {
        tarvo::Plane plane;
        std::vector<float> positions;
    };
    // The first normal has length 2, yet the quad lies at z = 1 and not at 0.5, so the distance is
    // measured along the normalised normal. The quad reaches 5 to each side of the plane's nearest
    // point to the origin.
    const Case cases[] = {
        {{{0.0f, 0.0f, 2.0f}, 1.0f}, {5, -5, 1, 5, 5, 1, -5, 5, 1, -5, -5, 1}},
        // |n.x| >= 0.9: the tangent comes from the y axis.
        {{{1.0f, 0.0f, 0.0f}, 0.0f}, {0, 5, -5, 0, 5, 5, 0, -5, 5, 0, -5, -5}},
    };
    for (const Case& c : cases) {
        tarvo::ModelData model;
        model.plane = c.plane;
        const Geometry g = Build(model, &kSame);
        ASSERT_TRUE(g.ok);
        ASSERT_EQ(g.positions.size(), 12u);
        for (size_t i = 0; i < 12; ++i) {
            EXPECT_NEAR(g.positions[i], c.positions[i], 1e-5f) << i;
        }
        EXPECT_EQ(g.indices, (std::vector<int32_t>{0, 1, 2, 0, 2, 3}));
    }
    // A zero normal still gives a (degenerate) quad at the origin.
    tarvo::ModelData zero;
    // With no direction to go along, the distance of 3 has no effect. The exact comparison with
    // zeros also rules out NaN from dividing by the zero length.
    zero.plane = tarvo::Plane{{0.0f, 0.0f, 0.0f}, 3.0f};
    const Geometry g = Build(zero, &kSame);
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.positions, std::vector<float>(12, 0.0f));
}

TEST_F(TarvoModelGeometryTest, SpherePoleRowCollapsesOntoThePole) {
    tarvo::ModelData model;
    model.sphere = tarvo::Sphere{{1.0f, 2.0f, 3.0f}, 0.5f};
    const Geometry g = Build(model, &kSame);
    ASSERT_TRUE(g.ok);
    // The first row has 33 vertices, 0 to 32, all at the centre plus the radius in z: 3 + 0.5 =
    // 3.5. They share one position but remain separate vertices.
    for (size_t v = 0; v <= 32; ++v) {
        EXPECT_NEAR(g.positions[3 * v + 0], 1.0f, 1e-6f);
        EXPECT_NEAR(g.positions[3 * v + 1], 2.0f, 1e-6f);
        EXPECT_NEAR(g.positions[3 * v + 2], 3.5f, 1e-6f);
        EXPECT_NEAR(g.normals[3 * v + 2], 1.0f, 1e-6f);
    }
}

TEST_F(TarvoModelGeometryTest, DefaultConversionIsEngineSpaceToRenderSpace) {
    tarvo::ModelData model;
    // Wound counter-clockwise as seen from above: the edges (1, 0, 0) and (0, 1, 0) have the cross
    // product +z. No converter is passed, so the default conversion applies.
    model.mesh = Mesh(3, {1, 2, 3, 2, 2, 3, 1, 3, 3}, {0, 1, 2});
    const Geometry g = Build(model);
    ASSERT_TRUE(g.ok);
    // (x, y, z) in FLU is (x, z, -y) in FUR.
    EXPECT_EQ(std::vector<float>(g.positions.begin(), g.positions.begin() + 3), (std::vector<float>{1, 3, -2}));
    // The triangle's normal +z (up) in FLU is +y in FUR.
    EXPECT_NEAR(g.normals[1], 1.0f, 1e-6f);

    tarvo::ModelData box;
    box.box = tarvo::Box{{0, 0, 0}, {1, 2, 3}, {}};
    const Geometry b = Build(box);
    // Smallest and largest value for each axis over all vertices. The half extents 1, 2, 3 come
    // out as 1, 3, 2, because source z becomes y and source y becomes z. A box centred on the
    // origin cannot show the sign change of y; the triangle above does.
    float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f};
    for (size_t i = 0; i < b.positions.size(); ++i) {
        lo[i % 3] = std::min(lo[i % 3], b.positions[i]);
        hi[i % 3] = std::max(hi[i % 3], b.positions[i]);
    }
    EXPECT_EQ(lo[0], -1.0f);
    EXPECT_EQ(hi[0], 1.0f);
    EXPECT_EQ(lo[1], -3.0f);
    EXPECT_EQ(hi[1], 3.0f);
    EXPECT_EQ(lo[2], -2.0f);
    EXPECT_EQ(hi[2], 2.0f);
}

TEST_F(TarvoModelGeometryTest, UnitScaleScalesPositionsButNotNormals) {
    // The target unit is a hundredth of the source unit, so a coordinate of 1 becomes 100. Scaling
    // the normals as well would give them length 100 instead of 1.
    const CoordinateSpaceConverter centimetres(CoordinateSpace{CoordinateSpaceAxes::FLU, 1.0},
                                               CoordinateSpace{CoordinateSpaceAxes::FLU, 100.0});
    tarvo::ModelData model;
    model.mesh = Mesh(3, {1, 0, 0, 0, 1, 0, 0, 0, 0}, {0, 1, 2});
    const Geometry g = Build(model, &centimetres);
    ASSERT_TRUE(g.ok);
    EXPECT_FLOAT_EQ(g.positions[0], 100.0f);
    EXPECT_NEAR(Length(g.normals, 0), 1.0f, 1e-6f);
}

TEST_F(TarvoModelGeometryTest, SourcesAndRefusals) {
    {
        // The mesh wins over a shape.
        tarvo::ModelData model;
        model.mesh = Mesh(3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
        model.box = tarvo::Box{};
        // Nine floats are the mesh's three vertices; the box would have given 72.
        EXPECT_EQ(Build(model, &kSame).positions.size(), 9u);
    }
    {
        // 7 connectivity values make 2 triangles; the seventh is ignored.
        tarvo::ModelData model;
        model.mesh = Mesh(3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 2, 1, 3, 2, 0});
        EXPECT_EQ(Build(model, &kSame).indices.size(), 6u);
    }
    {
        // No node: false even with a shape present.
        tarvo::ModelData model;
        // A mesh that is set but empty still counts as the model's source, so the builder does not
        // fall back to the box.
        model.mesh = Mesh(3, {}, {});
        model.box = tarvo::Box{};
        EXPECT_FALSE(Build(model, &kSame).ok);
    }
    {
        // A polyline is not drawn: false with every array empty.
        tarvo::ModelData model;
        model.mesh = Mesh(2, {0, 0, 0, 1, 0, 0}, {0, 1});
        const Geometry g = Build(model, &kSame);
        EXPECT_FALSE(g.ok);
        EXPECT_TRUE(g.positions.empty() && g.normals.empty() && g.indices.empty());
    }
    EXPECT_FALSE(Build(tarvo::ModelData{}, &kSame).ok);
    // Refusals and the ignored leftover index are silent, unlike elements that name missing nodes,
    // which are logged.
    EXPECT_TRUE(Messages().empty());
}

TEST_F(TarvoModelGeometryTest, DegenerateTrianglesAddNoNormal) {
    tarvo::ModelData model;
    // Triangle 0 is proper; triangle 1 uses node 0 twice and is the only user of node 3.
    model.mesh = Mesh(3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 5, 5}, {0, 1, 2, 0, 0, 3});
    const Geometry g = Build(model, &kSame);
    ASSERT_TRUE(g.ok);
    // Two equal corners make one edge zero, and with it the cross product, so triangle 1
    // contributes nothing and node 3 is left with a zero normal, not NaN.
    EXPECT_EQ(Length(g.normals, 3), 0.0f);
    EXPECT_NEAR(g.normals[2], 1.0f, 1e-6f); // node 0 keeps the proper triangle's +z
}

TEST_F(TarvoModelGeometryTest, ElementsNamingMissingNodesAreDroppedWithOneWarning) {
    tarvo::ModelData triangles;
    // The nodes are 0 to 2, so the second triangle fails by its 7 and the third by its -1. Both
    // ends of the range are covered.
    triangles.mesh = Mesh(3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2, 0, 1, 7, -1, 1, 2});
    const Geometry g = Build(triangles, &kSame);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.indices, (std::vector<int32_t>{0, 1, 2}));

    tarvo::ModelData tetrahedra;
    tetrahedra.mesh = Mesh(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 3, 0, 1, 2, 9});
    // The faulty element also has the face 0-1-2. Had it taken part in the search for boundary
    // faces, that face would have counted as shared and vanished; 12 indices show that all four
    // faces of the first element remain.
    EXPECT_EQ(Build(tetrahedra, &kSame).indices.size(), 12u);

    const auto messages = Messages();
    // One message for each build, however many elements it drops: the triangle model loses two and
    // logs once.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].channel, tarvo::LogChannel::Warning);
    EXPECT_NE(messages[0].message.find("dropped 2 triangles"), std::string::npos) << messages[0].message;
    EXPECT_NE(messages[1].message.find("dropped 1 tetrahedra"), std::string::npos) << messages[1].message;
}

} // namespace
} // namespace tarvo_renderer
