/*
 * Checks the maps that build contact Jacobians, comparing their blocks with central differences,
 * with weights and points rebuilt by hand, or with small tables of known numbers. A quad map turns
 * sample numbers into a list of distinct nodes, an inner map gives one block for each of those
 * nodes, and the quad map then weights, rotates and places them in one row per sample; a chain
 * runs these steps in that order. Results land in one slice of a caller's array, so several tests
 * mark the slices beforehand and check which marks survive. The last test feeds in mismatched
 * sizes and missing data and expects one report each.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "deformable/contact_jac_marks.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "deformable/tarvo_deformable_contact_jacobians.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using dmap::RotationRows;

RotationRows Identity() {
    RotationRows r{};
    for (size_t i = 0; i < 3; ++i) {
        r[i][i] = 1.0f;
    }
    return r;
}

// A rotation by `angle` about the axis (1, 2, 2) / 3, as rows.
RotationRows Tilted(float angle) {
    const float u[3] = {1.0f / 3.0f, 2.0f / 3.0f, 2.0f / 3.0f};
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    const float cross[3][3] = {{0.0f, -u[2], u[1]}, {u[2], 0.0f, -u[0]}, {-u[1], u[0], 0.0f}};
    RotationRows r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Rodrigues' formula, c I + s [u]x + (1 - c) u uT, which needs a unit axis: (1 + 4 +
            // 4) / 9 = 1. The sine term is antisymmetric, so swapping rows and columns would give
            // the opposite turn and fail the comparisons that use this matrix.
            r[size_t(i)][size_t(j)] = (i == j ? c : 0.0f) + s * cross[i][j] + (1.0f - c) * u[i] * u[j];
        }
    }
    return r;
}

// The derivative of the contact point with respect to column k of a block. Values are stored
// column by column, three floats each, so column 4 starts at float 12 of the row.
Vec3 Entry(const ContactJac& jac, int32_t block, int32_t k) {
    const float* v = jac.RowValues(block) + 3 * k;
    return {v[0], v[1], v[2]};
}

// The global dof numbers of a block's columns. With shared indices every block gives the same row,
// which the tests of reduced-order style maps rely on.
std::vector<int> Row(const ContactJac& jac, int32_t block) {
    return std::vector<int>(jac.RowIndices(block), jac.RowIndices(block) + jac.indicesPerRow);
}

void ExpectNear(const Vec3& a, const Vec3& b, float tolerance = 1e-6f) {
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(a[i], b[i], tolerance) << "component " << i;
    }
}

using testing::Marked;

// Two tetrahedra over six nodes, their elements and boundary traces with three points per face.
struct TwoTets {
    std::vector<Vec3> nodes{{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f},
                            {0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f}, {0.3f, 0.2f, 1.4f}};
    // The tetrahedra share nodes 1, 2 and 3, and node 0 belongs to neither. A node's number
    // therefore differs from its place in a list of used nodes, which exposes code that confuses
    // the two.
    std::vector<NdArray<int, 4>> tets{{5, 1, 2, 3}, {1, 4, 2, 3}};
    std::vector<tetrahedral::Pk3DElement<1, 1>> volumes;
    std::vector<TraceElement<3>> faces;

    TwoTets() {
        const Span<const Vec3> n(nodes.data(), nodes.size());
        const Span<const NdArray<int, 4>> t(tets.data(), tets.size());
        volumes = {{0, n, t}, {1, n, t}};
        // Faces 0 and 1 of tetrahedron 0, then faces 3 and 2 of tetrahedron 1.
        faces = {{0, volumes[0], 0}, {1, volumes[0], 1}, {2, volumes[1], 3}, {3, volumes[1], 2}};
    }
    Span<const TraceElement<3>> Faces() const { return {faces.data(), faces.size()}; }
};

class DeformableMapsTest : public testing::LogCaptureTest {};

TEST_F(DeformableMapsTest, FaceSamplesListTheirNodesOnceInOrderOfFirstUse) {
    TwoTets mesh;
    const RotationRows rotation = Identity();
    // A span of one rotation serves every sample, whatever their number.
    dmap::DMapQuad<TraceElement<3>> quad(mesh.Faces(), Span<const RotationRows>(&rotation, 1));
    // Sample 1 is a point of face 0, sample 4 of face 1: local vertices (0, 2, 1) and (0, 1, 3).
    const std::vector<int> samples{1, 4};
    dmap::InputDofs remap;
    quad.GetInputDofs(Span<int const>(samples.data(), samples.size()), remap);
    // Face 0 brings nodes 5, 2, 1 and face 1 brings 5, 1, 3. Nodes 5 and 1 are already listed, so
    // only 3 is added, and the second sample's slots become 0, 2, 3.
    EXPECT_EQ(std::vector<int>(remap.indsX.begin(), remap.indsX.end()), (std::vector<int>{5, 2, 1, 3}));
    EXPECT_EQ(remap._nodeSlots, (std::vector<int>{0, 1, 2, 0, 2, 3}));

    // Two points of one face share the face's nodes.
    dmap::InputDofs same;
    const std::vector<int> twoPoints{0, 2};
    quad.GetInputDofs(Span<int const>(twoPoints.data(), twoPoints.size()), same);
    EXPECT_EQ(same.indsX.size(), 3u);
    EXPECT_EQ(same._nodeSlots, (std::vector<int>{0, 1, 2, 0, 1, 2}));
}

// The chained Jacobian of every face sample equals central differences of its turned position
// under node displacements, over the columns of its three nodes.
TEST_F(DeformableMapsTest, FaceSampleBlocksMatchCentralDifferences) {
    TwoTets mesh;
    const RotationRows rotation = Tilted(0.7f);
    dmap::DMapQuad<TraceElement<3>> quad(mesh.Faces(), Span<const RotationRows>(&rotation, 1));
    const int32_t offset = 30;
    dmap::DMapDeformable<3> nodes(offset);
    auto chain = dmap::MakeChain(quad, nodes);
    std::vector<int> samples(12);
    for (int s = 0; s < 12; ++s) {
        // Samples run backwards, so row i belongs to sample 11 - i. Code that wrote rows by sample
        // number instead of by place in the list would fail.
        samples[size_t(s)] = 11 - s;
    }
    ContactJac slices[2];
    // The inner map uses slice 0 by default. The mark on slice 1 shows that the chain neither
    // clears nor resizes the other slice.
    slices[1] = Marked(7.0f);
    chain.ComputeJacobianBlocks(Span<int const>(samples.data(), samples.size()), Span<ContactJac>(slices, 2));
    ContactJac& jac = slices[0];
    ASSERT_EQ(jac.nContacts, 12);
    // Three face nodes with three position dofs each; the parent tetrahedron's fourth vertex gets
    // no columns.
    ASSERT_EQ(jac.valueColsPerRow, 9);
    ASSERT_EQ(jac.indicesPerRow, 9);
    EXPECT_EQ(slices[1].values[0], 7.0f);
    EXPECT_EQ(slices[1].indices[0], 7);

    // Sample position in the collider frame: R sum_a N_a x_a over the parent tetrahedron.
    const auto position = [&](const std::vector<Vec3>& x, int s) {
        // Every face has three points, so sample 7 is point 1 of face 2. The sum runs over all
        // four vertices of the parent, independently of the three-node list the map builds.
        const TraceElement<3>& face = mesh.faces[size_t(s / 3)];
        const NdArray<int, 4>& tet = mesh.tets[size_t(face.parent->elementIndex)];
        Vec3 p{0.0f, 0.0f, 0.0f};
        for (size_t a = 0; a < 4; ++a) {
            for (size_t d = 0; d < 3; ++d) {
                p[d] += face.shapeValues[size_t(s % 3)][a] * x[size_t(tet[a])][d];
            }
        }
        Vec3 out;
        dmap::RotateRows(rotation, p.data(), out.data());
        return out;
    };
    // The position is linear in the node coordinates, so central differences have no truncation
    // error. A fairly large step then only helps, as it keeps the float rounding in the quotient
    // small.
    const float h = 1e-2f;
    for (int32_t i = 0; i < 12; ++i) {
        const std::vector<int> columns = Row(jac, i);
        for (int32_t k = 0; k < 9; ++k) {
            // Column 46 less the offset 30 is dof 16, which is component 1 of node 5.
            const int dof = columns[size_t(k)] - offset;
            std::vector<Vec3> plus = mesh.nodes;
            std::vector<Vec3> minus = mesh.nodes;
            plus[size_t(dof / 3)][size_t(dof % 3)] += h;
            minus[size_t(dof / 3)][size_t(dof % 3)] -= h;
            const Vec3 a = position(plus, samples[size_t(i)]);
            const Vec3 b = position(minus, samples[size_t(i)]);
            const Vec3 difference{(a[0] - b[0]) / (2 * h), (a[1] - b[1]) / (2 * h), (a[2] - b[2]) / (2 * h)};
            SCOPED_TRACE(::testing::Message() << "sample " << samples[size_t(i)] << " column " << k);
            ExpectNear(Entry(jac, i, k), difference, 1e-4f);
        }
    }
}

TEST_F(DeformableMapsTest, TriangleAndSegmentSamplesWeighTheirNodes) {
    const std::vector<Vec3> nodes{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.5f, 0.5f, 1}, {2, 0.25f, 0}, {0.5f, 3, -1}};
    const std::vector<int> connectivity{0, 1, 2, 1, 3, 2, 3, 4, 5};
    const Span<const Vec3> n(nodes.data(), nodes.size());
    const Span<const int> c(connectivity.data(), connectivity.size());
    const std::vector<triangular::Pk2DElement<1, 3>> triangles{{0, n, c}, {1, n, c}, {2, n, c}};
    const RotationRows rotation = Identity();
    dmap::DMapQuad<triangular::Pk2DElement<1, 3>> quad(Span<const triangular::Pk2DElement<1, 3>>(triangles.data(), 3),
                                                       Span<const RotationRows>(&rotation, 1));
    dmap::DMapDeformable<3> inner(0);
    auto chain = dmap::MakeChain(quad, inner);
    // Samples 6 to 8 are the three points of element 2 (nodes 3, 4, 5).
    const std::vector<int> samples{7, 6, 8};
    ContactJac slices[2];
    chain.ComputeJacobianBlocks(Span<int const>(samples.data(), samples.size()), Span<ContactJac>(slices, 2));
    ASSERT_EQ(slices[0].nContacts, 3);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Row(slices[0], i), (std::vector<int>{9, 10, 11, 12, 13, 14, 15, 16, 17}));
        // The node weights rebuild the element's own point, so the Jacobian belongs to the sample
        // that detection placed there.
        Vec3 p{0.0f, 0.0f, 0.0f};
        float sum = 0.0f;
        for (int a = 0; a < 3; ++a) {
            // With the identity rotation a node's block is its weight times the identity matrix,
            // so the weight can be read straight from the diagonal.
            const float w = Entry(slices[0], i, 3 * a)[0];
            EXPECT_EQ(Entry(slices[0], i, 3 * a + 1)[1], w);
            EXPECT_EQ(Entry(slices[0], i, 3 * a)[1], 0.0f);
            sum += w;
            for (size_t d = 0; d < 3; ++d) {
                p[d] += w * nodes[size_t(3 + a)][d];
            }
        }
        EXPECT_NEAR(sum, 1.0f, 1e-6f);
        ExpectNear(p, triangles[2].quadraturePositions[size_t(samples[size_t(i)] - 6)], 1e-6f);
    }

    // A closed line of five nodes: segment 4 joins node 4 and node 0.
    std::vector<Vec3> line(5, Vec3{0.0f, 0.0f, 0.0f});
    for (size_t i = 0; i < 5; ++i) {
        line[i][0] = float(i);
    }
    // The element's own index is 4, yet it is the only one in the span. Its points are samples 0
    // and 1, because sample numbers count places in the span and not element indices.
    const std::vector<segment::Pk1DElement<1, 2>> segments{{4, Span<const Vec3>(line.data(), line.size())}};
    dmap::DMapQuad<segment::Pk1DElement<1, 2>> segmentQuad(
        Span<const segment::Pk1DElement<1, 2>>(segments.data(), 1), Span<const RotationRows>(&rotation, 1));
    // Rod nodes have a stride of four dofs: node 4 starts at 100 + 4 * 4 = 116, and its fourth
    // dof, 119, is left out.
    dmap::DMapDeformable<4> rodNodes(100);
    auto rodChain = dmap::MakeChain(segmentQuad, rodNodes);
    const int point = 0;
    ContactJac rodSlices[2];
    rodChain.ComputeJacobianBlocks(Span<int const>(&point, 1), Span<ContactJac>(rodSlices, 2));
    ASSERT_EQ(rodSlices[0].nContacts, 1);
    // Node 4's position dofs then node 0's; no node's fourth dof is a column.
    EXPECT_EQ(Row(rodSlices[0], 0), (std::vector<int>{116, 117, 118, 100, 101, 102}));
    // The first point of the two-point Gauss rule lies (1 - 1/sqrt(3)) / 2, about 0.211, along the
    // segment, so the first node weighs about 0.789 and the second takes the rest.
    EXPECT_FLOAT_EQ(Entry(rodSlices[0], 0, 0)[0], 0.788675129f);
    EXPECT_FLOAT_EQ(Entry(rodSlices[0], 0, 3)[0], 1.0f - 0.788675129f);
}

TEST_F(DeformableMapsTest, SharedInnerIndicesSumTheNodesIntoOneRow) {
    TwoTets mesh;
    const RotationRows rotation = Identity();
    dmap::DMapQuad<TraceElement<3>> quad(mesh.Faces(), Span<const RotationRows>(&rotation, 1));
    // A reduced-order style inner block: every node depends on the same two dofs with shared
    // values (1, 0, 0) and (0, 0, 2).
    ContactJac inner;
    // Shared values and shared indices need storage for one block only: two columns of three
    // floats and two dof numbers.
    inner.Resize(true, true, 2, 2, 4);
    const float values[6] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 2.0f};
    std::copy(values, values + 6, inner.values.begin());
    inner.indices[0] = 40;
    inner.indices[1] = 41;
    const std::vector<int> samples{3, 5};
    dmap::InputDofs remap;
    quad.GetInputDofs(Span<int const>(samples.data(), samples.size()), remap);
    ContactJac out;
    quad.ComputeJacobian(remap, Span<int const>(samples.data(), samples.size()), inner, out);
    ASSERT_EQ(out.nContacts, 2);
    EXPECT_TRUE(out.sharedIndices);
    // Since all nodes use the same dofs, their weighted blocks are added into the same two
    // columns. Placed side by side, three nodes would have taken six columns.
    EXPECT_EQ(out.valueColsPerRow, 2);
    EXPECT_EQ(Row(out, 1), (std::vector<int>{40, 41}));
    // The three face weights of a point sum to one.
    ExpectNear(Entry(out, 0, 0), {1.0f, 0.0f, 0.0f});
    ExpectNear(Entry(out, 1, 1), {0.0f, 0.0f, 2.0f});
}

TEST_F(DeformableMapsTest, ChainLeavesSlicesItDoesNotFill) {
    TwoTets mesh;
    const RotationRows rotation = Identity();
    dmap::DMapQuad<TraceElement<3>> quad(mesh.Faces(), Span<const RotationRows>(&rotation, 1));
    dmap::DMapDeformable<3> inner(0);
    auto chain = dmap::MakeChain(quad, inner);
    ContactJac slices[2] = {Marked(3.0f), Marked(4.0f)};
    // With no samples the chain returns without resizing its slice, so the marked slice still
    // reports its two blocks.
    chain.ComputeJacobianBlocks({}, Span<ContactJac>(slices, 2));
    EXPECT_EQ(slices[0].nContacts, 2);
    EXPECT_EQ(slices[0].values[0], 3.0f);
    EXPECT_EQ(slices[1].values[0], 4.0f);

    // An inner map on slice 1 fills slice 1 alone.
    dmap::DMapDeformable<3> second(0, 1);
    auto secondChain = dmap::MakeChain(quad, second);
    const int sample = 2;
    secondChain.ComputeJacobianBlocks(Span<int const>(&sample, 1), Span<ContactJac>(slices, 2));
    EXPECT_EQ(slices[0].values[0], 3.0f);
    // The slice held two marked blocks before, so the count of one shows that old content is
    // replaced and not appended to.
    EXPECT_EQ(slices[1].nContacts, 1);
    EXPECT_EQ(slices[1].valueColsPerRow, 9);
}

TEST_F(DeformableMapsTest, NodeMapsGiveIdentityBlocksOnPositionDofs) {
    struct Case {
        int stride;
        int offset;
        std::vector<int> nodes;
        std::vector<std::vector<int>> rows;
    };
    // A row starts at offset + stride * node: 7 + 4 * 2 = 15 and 7 + 4 * 5 = 27 for the first
    // case, 12 + 3 * 5 = 27 for the last row of the second.
    const std::vector<Case> cases{{4, 7, {2, 5}, {{15, 16, 17}, {27, 28, 29}}},
                                  {3, 12, {0, 5}, {{12, 13, 14}, {27, 28, 29}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stride);
        ContactJac slices[2];
        const Span<int const> nodes(c.nodes.data(), c.nodes.size());
        // The stride is a template argument, so the run-time case has to pick between two
        // instantiations.
        if (c.stride == 4) {
            dmap::DMapDeformable<4>(c.offset).ComputeJacobianBlocks(nodes, Span<ContactJac>(slices, 2));
        } else {
            dmap::DMapDeformable<3>(c.offset).ComputeJacobianBlocks(nodes, Span<ContactJac>(slices, 2));
        }
        ASSERT_EQ(slices[0].nContacts, 2);
        EXPECT_TRUE(slices[0].sharedValues);
        EXPECT_FALSE(slices[0].sharedIndices);
        // One 3 by 3 identity block stands for both nodes, while each node keeps an index row of
        // its own.
        EXPECT_EQ(slices[0].values.size(), 9u);
        for (int32_t b = 0; b < 2; ++b) {
            EXPECT_EQ(Row(slices[0], b), c.rows[size_t(b)]);
            ExpectNear(Entry(slices[0], b, 0), {1.0f, 0.0f, 0.0f}, 0.0f);
            ExpectNear(Entry(slices[0], b, 1), {0.0f, 1.0f, 0.0f}, 0.0f);
            ExpectNear(Entry(slices[0], b, 2), {0.0f, 0.0f, 1.0f}, 0.0f);
        }
        EXPECT_EQ(slices[1].nContacts, 0);
    }
}

TEST_F(DeformableMapsTest, ConstantRotationTurnsEveryBlock) {
    ContactJac inner;
    inner.Resize(false, false, 2, 2, 2);
    // Two blocks of two columns: (1, 0, 0) and (0, 2, 0), then (0, 0, 3) and (4, 5, 6).
    const float values[12] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 4, 5, 6};
    std::copy(values, values + 12, inner.values.begin());
    const int indices[4] = {3, 4, 8, 9};
    std::copy(indices, indices + 4, inner.indices.begin());
    const std::vector<int> samples{6, 2};
    dmap::InputDofs remap;
    // The map compares the size of this list with that of the samples, so it has to be filled by
    // hand here, where no outer map has produced it.
    remap.indsX = Span<int const>(samples.data(), samples.size());

    // A quaternion and its negative are the same rotation, so the first two must both leave the
    // values alone. The all-zero quaternion must do so too, instead of wiping the blocks out. The
    // comparison below is exact.
    for (const Quaternion& q : {Quaternion{0, 0, 0, 1}, Quaternion{0, 0, 0, -1}, Quaternion{0, 0, 0, 0}}) {
        ContactJac out;
        dmap::DMapRTConst(&q).ComputeJacobian(remap, remap.indsX, inner, out);
        ASSERT_EQ(out.nContacts, 2);
        EXPECT_EQ(std::vector<float>(out.values.begin(), out.values.end()),
                  std::vector<float>(inner.values.begin(), inner.values.end()));
        EXPECT_EQ(Row(out, 1), (std::vector<int>{8, 9}));
    }
    const float s = std::sqrt(0.5f);
    // A quarter turn about z sends (x, y, z) to (-y, x, z), so (4, 5, 6) becomes (-5, 4, 6).
    const Quaternion quarter{0.0f, 0.0f, s, s};
    ContactJac out;
    dmap::DMapRTConst(&quarter).ComputeJacobian(remap, remap.indsX, inner, out);
    ExpectNear(Entry(out, 0, 0), {0.0f, 1.0f, 0.0f});
    ExpectNear(Entry(out, 0, 1), {-2.0f, 0.0f, 0.0f});
    ExpectNear(Entry(out, 1, 1), {-5.0f, 4.0f, 6.0f}, 1e-5f);

    // A general rotation agrees with the quaternion's own rotation.
    const Quaternion general = Quaternion{0.3f, -0.5f, 0.2f, 0.78f}.Normalized();
    dmap::DMapRTConst(&general).ComputeJacobian(remap, remap.indsX, inner, out);
    ExpectNear(Entry(out, 1, 1), general.Rotate({4.0f, 5.0f, 6.0f}), 1e-5f);
}

TEST_F(DeformableMapsTest, InverseMapNegatesTheTurnedDerivatives) {
    ContactDetectionResult query;
    query.sampleIndices = {0, 1, 2};
    const RotationRows rotation = Tilted(1.1f);
    query.colliderRotations.push_back(rotation);
    query.numColliderDofs = 6;
    query.colliderJacDofs.resize(3);
    for (int i = 0; i < 3; ++i) {
        ColliderJacDofs& record = query.colliderJacDofs[size_t(i)];
        for (int k = 0; k < 6; ++k) {
            // Column k sits in block k / 3 at place k % 3, so k = 4 is block 1, column 1. The
            // fourth float is filler; the 9 would show up in the output if four floats were read
            // per column.
            record.blocks[k / 3][size_t(k % 3)] = {float(i + 1), float(k), float(k - i), 9.0f};
            record.dofs[k] = 10 * i + k;
        }
    }
    ContactJac slices[2];
    // The sample list is empty on purpose: this map takes its points, dofs and rotation from the
    // detection record, and still gives three contacts.
    dmap::DMapInverse(50, &query).ComputeJacobianBlocks({}, Span<ContactJac>(slices, 2));
    ASSERT_EQ(slices[0].nContacts, 3);
    EXPECT_EQ(slices[0].valueColsPerRow, 6);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Row(slices[0], i), (std::vector<int>{50 + 10 * i, 51 + 10 * i, 52 + 10 * i, 53 + 10 * i,
                                                      54 + 10 * i, 55 + 10 * i}));
        for (int k = 0; k < 6; ++k) {
            const float d[3] = {float(i + 1), float(k), float(k - i)};
            Vec3 turned;
            dmap::RotateRows(rotation, d, turned.data());
            ExpectNear(Entry(slices[0], i, k), {-turned[0], -turned[1], -turned[2]}, 1e-5f);
        }
    }

    ContactJac shared[2];
    // With the last argument set, one index row serves all points and simply counts up from the
    // offset. The record's own dofs are ignored, as otherwise row 2 would start at 70.
    dmap::DMapInverse(50, &query, true).ComputeJacobianBlocks({}, Span<ContactJac>(shared, 2));
    EXPECT_TRUE(shared[0].sharedIndices);
    EXPECT_EQ(shared[0].indices.size(), 6u);
    EXPECT_EQ(Row(shared[0], 2), (std::vector<int>{50, 51, 52, 53, 54, 55}));

    // Without points the record holds nothing, not even the shared row.
    ContactDetectionResult empty;
    empty.numColliderDofs = 6;
    ContactJac none[2];
    dmap::DMapInverse(50, &empty, true).ComputeJacobianBlocks({}, Span<ContactJac>(none, 2));
    EXPECT_EQ(none[0].nContacts, 0);
    EXPECT_TRUE(none[0].indices.empty());
}

TEST_F(DeformableMapsTest, MisusedMapsReportAndWriteNothing) {
    // The reference stays bound to the growing list of reports, so each size check below also
    // proves that the call before it reported exactly once.
    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    ContactJac slices[2] = {Marked(1.0f), Marked(2.0f)};
    const int node = 1;
    // Slice 2 would need at least three slices, and the array has two.
    dmap::DMapDeformable<3>(0, 2).ComputeJacobianBlocks(Span<int const>(&node, 1), Span<ContactJac>(slices, 2));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Insufficient Jacobian slices");
    EXPECT_EQ(reports[0].expression, "outJacsY.size() > _slice");

    dmap::DMapInverse(0, nullptr).ComputeJacobianBlocks({}, Span<ContactJac>(slices, 2));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].message, "Data is not set");

    const std::vector<int> samples{0, 1, 2, 3};
    dmap::InputDofs remap;
    remap.indsX = Span<int const>(samples.data(), 3);
    const Quaternion q = Quaternion::Identity();
    // The remap lists three samples and the call passes four. Slice 1 is the output here, so its
    // mark must outlive this call too.
    dmap::DMapRTConst(&q).ComputeJacobian(remap, Span<int const>(samples.data(), 4), slices[0], slices[1]);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].message, "Sizes of indices don't match");

    TwoTets mesh;
    // Two rotations for three samples leave it undefined which rotation belongs to which sample,
    // so the map refuses them.
    const RotationRows two[2] = {Identity(), Identity()};
    dmap::DMapQuad<TraceElement<3>> quad(mesh.Faces(), Span<const RotationRows>(two, 2));
    dmap::DMapDeformable<3> inner(0);
    auto chain = dmap::MakeChain(quad, inner);
    chain.ComputeJacobianBlocks(Span<int const>(samples.data(), 3), Span<ContactJac>(slices, 2));
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[3].message, "Inconsistent to-collider Jacobians");
    // Checked after all the failed calls: each must report before it resizes or writes its output.
    EXPECT_EQ(slices[0].values[0], 1.0f);
    EXPECT_EQ(slices[1].values[0], 2.0f);
}

} // namespace
} // namespace tarvo
