/*
 * Checks the maps that carry contact Jacobians from skin nodes to the dofs behind them, on numbers
 * small enough to follow by hand. For a composed map, GetInputDofs first lists the input nodes
 * that the requested skin nodes need. A made-up inner Jacobian then supplies one row block per
 * listed node, and ComputeJacobian combines it with that list, so the order of the list ties the
 * two calls together. ComputeJacobianBlocks instead writes a map's own rows straight into one
 * slice, the slot given when the map was constructed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "utils/log_capture.h"

#include "deformable/tarvo_deformable_contact_jacobians.h"
#include "articulated/tarvo_skinned_maps.h"

namespace tarvo {
namespace {

using Ints = std::vector<int>;

// Copies the list into a vector, so that a comparison goes by value over exactly indicesPerRow
// entries.
std::vector<int> IndicesOf(const ContactJac& jac, int32_t row) {
    return std::vector<int>(jac.RowIndices(row), jac.RowIndices(row) + jac.indicesPerRow);
}

// A block of `rows` rows over two dofs, row i's values i + 1 .. i + 6 and its own index list.
ContactJac Inner(int32_t rows) {
    // Values and indices both depend on the row, so an output row shows which input row it came
    // from: row 1 holds 2 .. 7 over dofs 10 and 11.
    ContactJac jac;
    jac.Resize(false, false, 2, 2, rows);
    for (int32_t i = 0; i < rows; ++i) {
        for (int k = 0; k < 6; ++k) {
            jac.RowValues(i)[k] = float(i + 1 + k);
        }
        jac.RowIndices(i)[0] = 10 * i;
        jac.RowIndices(i)[1] = 10 * i + 1;
    }
    return jac;
}

class SkinnedMapsTest : public testing::LogCaptureTest {};

TEST_F(SkinnedMapsTest, BlendingWeighsTheMemberNodeOfEachSkinNodeAndZeroesTheOthers) {
    BlendingMap blending;
    blending.sourceOfTarget = {2, -1, 2, 0};
    // The weights are indexed by member node, not by skin node: skin nodes 0 and 2 both follow
    // member node 2 and share its 0.25, and skin node 3 follows member node 0 at 0.5.
    blending.sourceWeights = {0.5f, 0.0f, 0.25f};
    dmap::DMapBlending map(&blending);
    const int skin[] = {0, 1, 2, 3};
    dmap::InputDofs remap;
    map.GetInputDofs(Span<int const>(skin, 4), remap);
    // Member node 2 drives two skin nodes and appears twice.
    EXPECT_EQ(Ints(remap.indsX.begin(), remap.indsX.end()), (Ints{2, 2, 0}));
    // One row per entry of the remap: rows 0 and 1 serve skin nodes 0 and 2, row 2 serves skin
    // node 3. Skin node 1 has no input row.
    const ContactJac inner = Inner(3);
    ContactJac out;
    map.ComputeJacobian(remap, Span<int const>(skin, 4), inner, out);
    ASSERT_EQ(out.nContacts, 4);
    // Skin node 2, for instance, takes input row 1, which is 2 .. 7, times 0.25: 0.5 .. 1.75.
    const float expected[4][6] = {{0.25f, 0.5f, 0.75f, 1.0f, 1.25f, 1.5f},
                                  {0, 0, 0, 0, 0, 0},
                                  {0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 1.75f},
                                  {1.5f, 2.0f, 2.5f, 3.0f, 3.5f, 4.0f}};
    for (int32_t j = 0; j < 4; ++j) {
        for (int k = 0; k < 6; ++k) {
            EXPECT_FLOAT_EQ(out.RowValues(j)[k], expected[j][k]) << j << " " << k;
        }
    }
    // A skin node without a member node takes the first input row's list.
    EXPECT_EQ(IndicesOf(out, 1), (Ints{0, 1}));
    EXPECT_EQ(IndicesOf(out, 2), (Ints{10, 11}));
    EXPECT_EQ(IndicesOf(out, 3), (Ints{20, 21}));
}

TEST_F(SkinnedMapsTest, SkinningGivesTheSkeletonRowsAndTurnsTheMembersRowsByTheBlendedRotations) {
    // Two nodes, two skeleton dofs of which the partition needs column 1; skin Jacobian row r,
    // column c = 10 r + c.
    std::vector<float> S(6 * 2);
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 2; ++c) {
            S[size_t(2 * r + c)] = float(10 * r + c);
        }
    }
    const int columns[] = {1};
    SkinningData skinning;
    skinning.weightsPerNode = 2;
    // Two influences per node, one node after the other: node 0 is wholly on bone 0, and node 1 is
    // half on bone 1 and half on bone 0.
    skinning.indices = DynamicArray<int32_t>{0, 1, 1, 0};
    skinning.weights = DynamicArray<float>{1.0f, 0.0f, 0.5f, 0.5f};
    // Bone 0 the identity, bone 1 a quarter turn about z.
    std::vector<RotationRows> bones(2);
    bones[0][0] = Simd<float, 4>{1, 0, 0, 0};
    bones[0][1] = Simd<float, 4>{0, 1, 0, 0};
    bones[0][2] = Simd<float, 4>{0, 0, 1, 0};
    bones[1][0] = Simd<float, 4>{0, -1, 0, 0};
    bones[1][1] = Simd<float, 4>{1, 0, 0, 0};
    bones[1][2] = Simd<float, 4>{0, 0, 1, 0};
    dmap::DMapSkinning<true> map(1, dmap::SkinJacobianView(S.data(), 6, 2), Span<int const>(columns, 1), 7,
                                 &skinning, Span<const RotationRows>(bones.data(), bones.size()));
    // Node 1 is asked for first, so the output has to follow the order of the request and not that
    // of the nodes.
    const int nodes[] = {1, 0};
    ContactJac slices[2];
    map.ComputeJacobianBlocks(Span<int const>(nodes, 2), Span<ContactJac>(slices, 2));
    EXPECT_EQ(slices[0].nContacts, 0);
    ASSERT_EQ(slices[1].nContacts, 2);
    // The dof index is the offset 7 plus the skeleton column 1, not plus the column's place in the
    // list, which would give 7.
    EXPECT_EQ(IndicesOf(slices[1], 0), (Ints{8}));
    // Node 1 owns rows 3 to 5 of the skin Jacobian; column 1 of them is 31, 41, 51.
    const float node1[] = {31, 41, 51};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(slices[1].RowValues(0)[k], node1[k]);
        EXPECT_EQ(slices[1].RowValues(1)[k], float(10 * k + 1));
    }
    // Node 1 half on each bone: A = (I + Rz) / 2.
    dmap::InputDofs remap;
    map.GetInputDofs(Span<int const>(nodes, 2), remap);
    const ContactJac inner = Inner(2);
    ContactJac out;
    map.ComputeJacobian(remap, Span<int const>(nodes, 2), inner, out);
    ASSERT_EQ(out.nContacts, 2);
    // The first dof's column is (1, 2, 3) and becomes (-0.5, 1.5, 3). The blended matrix is
    // applied as it is: normalized back to a rotation, it would give other x and y values.
    const float* v = inner.RowValues(0);
    EXPECT_FLOAT_EQ(out.RowValues(0)[0], 0.5f * (v[0] - v[1]));
    EXPECT_FLOAT_EQ(out.RowValues(0)[1], 0.5f * (v[0] + v[1]));
    EXPECT_FLOAT_EQ(out.RowValues(0)[2], v[2]);
    for (int k = 0; k < 6; ++k) {
        // Node 0 has weight 1 on the identity and 0 on the turned bone, so its row passes through
        // unchanged.
        EXPECT_FLOAT_EQ(out.RowValues(1)[k], inner.RowValues(1)[k]);
    }
    EXPECT_EQ(IndicesOf(out, 1), (Ints{10, 11}));

    // Without influences every composed row is zero; the own block still holds the rows.
    SkinningData none;
    dmap::DMapSkinning<true> bare(1, dmap::SkinJacobianView(S.data(), 6, 2), Span<int const>(columns, 1), 7, &none,
                                  Span<const RotationRows>(bones.data(), bones.size()));
    ContactJac zero;
    bare.ComputeJacobian(remap, Span<int const>(nodes, 2), inner, zero);
    for (int32_t j = 0; j < 2; ++j) {
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(zero.RowValues(j)[k], 0.0f);
        }
    }
    ContactJac own[2];
    bare.ComputeJacobianBlocks(Span<int const>(nodes, 2), Span<ContactJac>(own, 2));
    // The skeleton rows are read from the skin Jacobian alone and do not depend on the influences.
    EXPECT_EQ(own[1].RowValues(0)[0], 31.0f);
    // No requested node leaves the block as it was.
    ContactJac untouched[2];
    // Sized to five contacts beforehand, so that a reset to zero would show. A caller that reuses
    // its slices therefore still finds the former rows after an empty request.
    untouched[1].Resize(true, false, 1, 1, 5);
    bare.ComputeJacobianBlocks(Span<int const>(), Span<ContactJac>(untouched, 2));
    EXPECT_EQ(untouched[1].nContacts, 5);
}

TEST_F(SkinnedMapsTest, MemberBlocksOfDeformableAndReducedMembers) {
    // The offset is 12 and the slot 0. Node 5 gets the dofs 12 + 3 * 5 = 27 to 29, and one set of
    // values serves every node.
    dmap::DMapDeformable<3> deformable(12, 0);
    const int nodes[] = {0, 5};
    ContactJac slices[2];
    deformable.ComputeJacobianBlocks(Span<int const>(nodes, 2), Span<ContactJac>(slices, 2));
    ASSERT_EQ(slices[0].nContacts, 2);
    EXPECT_TRUE(slices[0].sharedValues);
    EXPECT_EQ(IndicesOf(slices[0], 0), (Ints{12, 13, 14}));
    EXPECT_EQ(IndicesOf(slices[0], 1), (Ints{27, 28, 29}));

    // r = 4 over 6 nodes: basis entry (row, k) = 100 row + k.
    rom::CRomJacobian basis;
    rom::CRomJacobian::Dense u(18, 4);
    for (int r = 0; r < 18; ++r) {
        for (int k = 0; k < 4; ++k) {
            u(r, k) = float(100 * r + k);
        }
    }
    basis.value = std::move(u);
    dmap::DMapRom reduced(0, &basis, 30);
    ContactJac out[1];
    reduced.ComputeJacobianBlocks(Span<int const>(nodes, 2), Span<ContactJac>(out, 1));
    ASSERT_EQ(out[0].nContacts, 2);
    // The reverse of the deformable member: every node depends on all four reduced dofs, so the
    // index list is shared and the values differ from node to node.
    EXPECT_TRUE(out[0].sharedIndices);
    EXPECT_EQ(IndicesOf(out[0], 0), (Ints{30, 31, 32, 33}));
    for (int k = 0; k < 4; ++k) {
        for (int c = 0; c < 3; ++c) {
            // Node 5 owns basis rows 15 to 17, stored dof by dof. For k = 2 and c = 1, value 7 is
            // u(16, 2) = 1602.
            EXPECT_EQ(out[0].RowValues(1)[3 * k + c], float(100 * (15 + c) + k));
        }
    }
}

} // namespace
} // namespace tarvo
