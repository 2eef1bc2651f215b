/*
 * Checks linear blend skinning, from the grouping of weights by bone to the positions and both
 * derivatives, against a slow double-precision model in the same file. ReferencePosition is the
 * yardstick: it sums the weighted bone transforms directly, and the tests difference it
 * numerically to check DTransform and DTransformDBones. Rig::Make supplies one fixed rig with
 * uneven influences, and DoubleBones copies its pose into the form the model perturbs. Vertex data
 * lies flat, three floats to a vertex, and an empty subset stands for every vertex. Output buffers
 * start at 42, so an untouched slot can be told from a computed zero.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "tarvo_core/utils/dskinning.h"
#include "tarvo_core/utils/rotation_utils.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using testing::LogCaptureTest;
using Vec3 = NdArray<float, 3>;
using D3 = std::array<double, 3>;

// ---- Double-precision reference of linear blend skinning ----

D3 Rotate(const Quaternion& q, const D3& v) {
    // Widens the quaternion to double before any arithmetic, so that the difference quotients
    // below are not drowned by float rounding.
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    // The cross product of the quaternion's vector part with v.
    const double cx = y * v[2] - z * v[1], cy = z * v[0] - x * v[2], cz = x * v[1] - y * v[0];
    // The same vector part crossed with that first result. The sum v + 2(w c + cc) equals q v q*
    // only for a unit quaternion, which is why the random rotations are normalized.
    const double ccx = y * cz - z * cy, ccy = z * cx - x * cz, ccz = x * cy - y * cx;
    return {v[0] + 2 * (w * cx + ccx), v[1] + 2 * (w * cy + ccy), v[2] + 2 * (w * cz + ccz)};
}

// Scales first, then rotates, then translates, so the translation is not scaled. ReferencePosition
// and the expected inverses in the parameterisation test both depend on this order.
D3 ApplySrt(const TransformSRT& t, const D3& p) {
    const D3 r = Rotate(t.rotation, {t.scale * p[0], t.scale * p[1], t.scale * p[2]});
    return {r[0] + t.translation[0], r[1] + t.translation[1], r[2] + t.translation[2]};
}

// A bone's driving transform in double: rotation quaternion, then an extra left rotation
// exp([theta]x) and an added translation (for finite differences).
struct DoubleBone {
    Quaternion q;
    D3 t;
    // Zero unless a test perturbs it, so DoubleBones can leave it out and get the unperturbed
    // pose.
    D3 theta{0, 0, 0};
};

// Rodrigues' formula: the length of theta is the angle in radians and its direction the axis.
D3 RotateAxisAngle(const D3& theta, const D3& v) {
    const double angle = std::sqrt(theta[0] * theta[0] + theta[1] * theta[1] + theta[2] * theta[2]);
    // A zero vector has no axis, and dividing by its length would give NaN. Unperturbed bones take
    // this exit on each call.
    if (angle == 0) {
        return v;
    }
    const D3 k = {theta[0] / angle, theta[1] / angle, theta[2] / angle};
    const double c = std::cos(angle), s = std::sin(angle);
    const double kv = k[0] * v[0] + k[1] * v[1] + k[2] * v[2];
    const D3 kxv = {k[1] * v[2] - k[2] * v[1], k[2] * v[0] - k[0] * v[2], k[0] * v[1] - k[1] * v[0]};
    return {v[0] * c + kxv[0] * s + k[0] * kv * (1 - c), v[1] * c + kxv[1] * s + k[1] * kv * (1 - c),
            v[2] * c + kxv[2] * s + k[2] * kv * (1 - c)};
}

// For each influence, applies preTransform, the bone, then postTransform, and adds the result
// times the weight. The theta rotation acts after q but before t, so perturbing it turns the point
// about the bone's own origin and leaves the translation alone. Weights are not normalized here,
// and a vertex without influences yields the zero vector.
D3 ReferencePosition(const DSkinningTransform& skin, const std::vector<DoubleBone>& bones, const D3& p, int v) {
    D3 sum = {0, 0, 0};
    for (const auto& bw : skin.perVertexBones[v]) {
        const DTransformParameterization& param = skin.transforms[bw.bone];
        const D3 a = ApplySrt(param.preTransform, p);
        const D3 r = RotateAxisAngle(bones[bw.bone].theta, Rotate(bones[bw.bone].q, a));
        const D3 b = {r[0] + bones[bw.bone].t[0], r[1] + bones[bw.bone].t[1], r[2] + bones[bw.bone].t[2]};
        const D3 c = ApplySrt(param.postTransform, b);
        for (int k = 0; k < 3; ++k) {
            sum[k] += bw.weight * c[k];
        }
    }
    return sum;
}

// Four independent normal draws, normalized, favour no direction, so the rotations are spread
// evenly. The caller's generator advances, so adding or moving a call changes the values drawn
// after it.
Quaternion RandomRotation(std::mt19937& rng) {
    std::normal_distribution<float> n;
    return Quaternion{n(rng), n(rng), n(rng), n(rng)}.Normalized();
}

// Three bones, five vertices (vertex 4 has no bones), arbitrary pre/post transforms.
struct Rig {
    SkinningWeightsByBone weights;
    DSkinningTransform skin;
    std::vector<TransformRT> bones;
    std::vector<float> rest;

    static Rig Make() {
        // Three slots per vertex. After the zero slots drop out, vertex 0 has bones 0, 1 and 2,
        // vertex 1 has bone 2, vertex 2 has bones 1 and 2, vertex 3 has bones 0 and 1: eight
        // influences in total. The Jacobian test relies on this layout.
        const std::vector<int> indices = {0, 1, 2, 2, 0, 0, 1, 2, 1, 1, 0, 0, 0, 1, 2};
        const std::vector<float> weights = {0.5f, 0.3f,  0.2f,  1.0f, 0.0f, 0.0f, 0.6f, 0.4f,
                                            0.0f, 0.25f, 0.75f, 0.0f, 0.0f, 0.0f, -0.0f};
        SkinningWeightsByBone table(indices, weights, 3, 3);
        // A fixed seed makes each test that calls Make see the same rig.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        DTransformParameterizationCollection params(3);
        for (DTransformParameterization& p : params) {
            // The scale lies between 0.5 and 1.5, so it cannot reach zero and flatten a bone's
            // contribution. Different pre and post values expose a swap of the two.
            p.preTransform = {RandomRotation(rng), {u(rng), u(rng), u(rng)}, 1.0f + 0.5f * u(rng)};
            p.postTransform = {RandomRotation(rng), {u(rng), u(rng), u(rng)}, 1.0f + 0.5f * u(rng)};
        }
        DSkinningTransform skin(table, params);
        std::vector<TransformRT> bones(3);
        for (TransformRT& b : bones) {
            b = {RandomRotation(rng), {u(rng), u(rng), u(rng)}};
        }
        std::vector<float> rest(15);
        for (float& x : rest) {
            x = u(rng);
        }
        // The table is moved out only after skin has been built from it.
        return {std::move(table), std::move(skin), bones, rest};
    }

    std::vector<DoubleBone> DoubleBones() const {
        std::vector<DoubleBone> result;
        for (const TransformRT& b : bones) {
            result.push_back({b.rotation, {b.translation[0], b.translation[1], b.translation[2]}});
        }
        return result;
    }
    D3 RestOf(int v) const { return {rest[3 * v], rest[3 * v + 1], rest[3 * v + 2]}; }
};

// ---- The table ----

TEST(SkinningWeightsByBoneTest, GroupsSumsAndSkipsZeroSlots) {
    // Vertex 0: bone 1 twice (summed), bone 0. Vertex 1: bone 2 with cancelling weights (kept
    // at 0.0), a 0.0 and a -0.0 slot (skipped). Vertex 2: all slots zero.
    const std::vector<int> indices = {1, 0, 1, 2, 2, 0, 1, 2, 0};
    // Slot by slot: vertex 0 gives bone 0 a weight of 0.5 and bone 1 0.25 + 0.25 = 0.5, vertex 1
    // gives bone 2 0.5 - 0.5 = 0, and vertex 2 gives nothing. That leaves three entries.
    const std::vector<float> weights = {0.25f, 0.5f, 0.25f, 0.5f, -0.5f, 0.0f, -0.0f, 0.0f, 0.0f};
    const SkinningWeightsByBone table(indices, weights, 3, 4);
    EXPECT_EQ(table.numVertices, 3);
    ASSERT_EQ(table.entries.size(), 3u);
    // Entries are grouped by ascending bone, and those of bone b run from boneRanges[b] up to, but
    // not including, boneRanges[b + 1]. There is one more range value than bones; bone 3 spans 3
    // to 3 and is therefore empty.
    EXPECT_EQ(table.boneRanges, (std::vector<uint64_t>{0, 1, 2, 3, 3}));
    EXPECT_EQ(table.entries[0].bone, 0);
    EXPECT_EQ(table.entries[0].vertex, 0);
    EXPECT_EQ(table.entries[1].bone, 1);
    EXPECT_EQ(table.entries[1].weight, 0.5f);
    EXPECT_EQ(table.entries[2].bone, 2);
    EXPECT_EQ(table.entries[2].vertex, 1);
    EXPECT_EQ(table.entries[2].weight, 0.0f);
    EXPECT_TRUE(table.HasUnusedBones()); // bone 3

    const DSkinningTransform skin(table);
    EXPECT_EQ(skin.boneCount, 4);
    // The cancelled influence of bone 2 still counts: a nonzero slot creates the entry, whatever
    // the sum becomes.
    EXPECT_EQ(skin.numInfluences, 3);
    ASSERT_EQ(skin.perVertexBones.size(), 3u);
    EXPECT_EQ(skin.perVertexBones[0].size(), 2u);
    EXPECT_EQ(skin.perVertexBones[0][0].bone, 0);
    EXPECT_EQ(skin.perVertexBones[0][1].bone, 1);
    EXPECT_EQ(skin.perVertexBones[1].size(), 1u);
    EXPECT_TRUE(skin.perVertexBones[2].empty());
    EXPECT_EQ(skin.transforms.size(), 4u);
}

TEST(SkinningWeightsByBoneTest, RangeEdgeCases) {
    // No vertices but one bone: the ranges still hold two values, so bone 0 can be looked up and
    // found empty.
    const SkinningWeightsByBone none({}, {}, 1, 1);
    EXPECT_EQ(none.boneRanges, (std::vector<uint64_t>{0, 0}));
    EXPECT_TRUE(none.HasUnusedBones());
    // With zero slots per vertex the vertex count cannot come from a division, and it is expected
    // to be 0.
    const SkinningWeightsByBone noSlots({}, {}, 0, 2);
    EXPECT_EQ(noSlots.numVertices, 0);
    EXPECT_TRUE(noSlots.entries.empty());
    const std::vector<int> indices = {0, 1};
    const std::vector<float> weights = {1.0f, 1.0f};
    const SkinningWeightsByBone full(indices, weights, 1, 2);
    EXPECT_FALSE(full.HasUnusedBones());
    EXPECT_EQ(full.boneRanges, (std::vector<uint64_t>{0, 1, 2}));
}

TEST_F(LogCaptureTest, SkinningDataNamingMissingBonesIsAnError) {
    // With two bones the legal indices are 0 and 1, so 2 is the first one past the end and -1 the
    // first below.
    const struct {
        std::vector<int> indices;
        int weightsPerNode;
        const char* message;
    } cases[] = {
        {{0, 2}, 1, "Skinning data refers to a bone outside the skeleton."},
        {{-1, 0}, 1, "Skinning data refers to a bone outside the skeleton."},
        {{0, 1}, -1, "Skinning data has a negative number of weights per node."},
    };
    const std::vector<float> weights = {1.0f, 1.0f};
    for (const auto& c : cases) {
        Error error;
        const SkinningWeightsByBone table(c.indices, weights, c.weightsPerNode, 2, error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_TRUE(table.entries.empty());
        // Even after an error the table keeps its two bones plus one range values, each of them
        // zero, so code that walks the ranges finds no entries.
        EXPECT_EQ(table.boneRanges, (std::vector<uint64_t>{0, 0, 0}));
        // The transform built from it is usable: no vertex moves anything.
        const DSkinningTransform skin(table);
        EXPECT_EQ(skin.numInfluences, 0);
    }
    // A zero-weight slot's bone is never read, so it is not checked.
    Error error;
    const std::vector<float> oneZero = {1.0f, 0.0f};
    const SkinningWeightsByBone table(std::vector<int>{0, 99}, oneZero, 1, 2, error);
    EXPECT_TRUE(error.IsOK());
    EXPECT_EQ(table.entries.size(), 1u);
}

TEST_F(LogCaptureTest, TableAndConstructorContractsAreAssertions) {
    // Taken before the constructors run; the reference then shows the reports as they are added.
    // Execution goes on after a recorded assertion, which lets one test provoke four in a row.
    const auto& reports = testing::RecordAssertions();
    const std::vector<float> threeWeights = {1, 1, 1};
    SkinningWeightsByBone mismatched(std::vector<int>{0, 0}, threeWeights, 1, 1);
    // Three weights at two per vertex make one whole vertex, and 1 * 2 is not 3.
    SkinningWeightsByBone ragged(std::vector<int>{0, 0, 0}, threeWeights, 2, 1);
    SkinningWeightsByBone noBones({}, {}, 1, 0);
    const std::vector<float> oneWeight = {1};
    // Two parameterisations for a single bone.
    const DSkinningTransform skin(SkinningWeightsByBone(std::vector<int>{0}, oneWeight, 1, 1),
                                  DTransformParameterizationCollection(2));
    // Stops the test here on a wrong count, since the lines below index the reports. They come in
    // the order of the constructions above.
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].expression, "skinIdx.size() == skinWeight.size()");
    EXPECT_EQ(reports[0].message, "Weights and indices arrays do not have the same size!");
    EXPECT_EQ(reports[1].expression, "vertCount * weightsPerNode == skinWeight.size()");
    EXPECT_EQ(reports[2].expression, "boneRanges.size() <= numBones");
    EXPECT_EQ(reports[3].expression, "isize(*transforms) == boneCount");
    EXPECT_EQ(reports[3].file, "tarvo_core/src/utils/dskinning");
}

// ---- Parameterisation ----

TEST(DTransformParameterizationTest, FromRootFromBone) {
    EXPECT_TRUE(DTransformParameterizationCollection::FromRootFromBone(std::vector<TransformSRT>{}, 1.0f).empty());

    const auto identity = DTransformParameterizationCollection::FromRootFromBone(std::vector<TransformRT>(2));
    ASSERT_EQ(identity.size(), 2u);
    EXPECT_EQ(identity[1].preTransform.rotation, Quaternion::Identity());
    EXPECT_EQ(identity[1].preTransform.translation, (Vec3{0, 0, 0}));
    EXPECT_EQ(identity[1].preTransform.scale, 1.0f);
    EXPECT_EQ(identity[1].postTransform.scale, 1.0f);

    // A reference scale of 2 is undone by a preTransform scale of 1 / 2.
    const auto halved = DTransformParameterizationCollection::FromRootFromBone(
        std::vector<TransformSRT>{{Quaternion::Identity(), {0, 0, 0}, 2.0f}}, 1.0f);
    EXPECT_EQ(halved[0].preTransform.scale, 0.5f);

    // The scale argument stretches the inverted translation, -1 * 2 = -2, while the preTransform's
    // own scale stays 1.
    const auto scaled = DTransformParameterizationCollection::FromRootFromBone(
        std::vector<TransformSRT>{{Quaternion::Identity(), {1, 0, 0}, 1.0f}}, 2.0f);
    EXPECT_EQ(scaled[0].preTransform.translation, (Vec3{-2, 0, 0}));
    EXPECT_EQ(scaled[0].preTransform.scale, 1.0f);

    // With scale 1 the preTransform undoes the reference: pre(ref(p)) = p.
    std::mt19937 rng(2);
    const TransformSRT reference{RandomRotation(rng), {0.3f, -1.0f, 2.0f}, 1.5f};
    const auto inverse =
        DTransformParameterizationCollection::FromRootFromBone(std::vector<TransformSRT>{reference}, 1.0f);
    const D3 p = {0.2, 0.7, -0.4};
    const D3 back = ApplySrt(inverse[0].preTransform, ApplySrt(reference, p));
    for (int k = 0; k < 3; ++k) {
        // ApplySrt works in double, so the tolerance is there for the float rounding in the
        // computed inverse.
        EXPECT_NEAR(back[k], p[k], 1e-5);
    }
}

// ---- Transform, DTransform, DTransformDBones ----

TEST(DSkinningTransformTest, SingleBoneWithIdentityParameterisationAppliesTheBone) {
    const std::vector<float> weights = {1.0f};
    // Without a parameterisation argument the pre and post transforms must act as the identity, or
    // the result would differ from the bone's own TransformPoint.
    const DSkinningTransform skin(SkinningWeightsByBone(std::vector<int>{0}, weights, 1, 1));
    std::mt19937 rng(9);
    const TransformRT bone{RandomRotation(rng), {1, 2, 3}};
    const std::vector<float> rest = {0.5f, -0.25f, 2.0f};
    std::vector<float> out(3);
    skin.Transform(Span<const TransformRT>(&bone, 1), {rest.data(), 3}, {out.data(), 3}, {});
    const Vec3 expected = bone.TransformPoint({0.5f, -0.25f, 2.0f});
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(out[k], expected[k], 1e-5f);
    }
}

TEST(DSkinningTransformTest, ReferencePoseReproducesTheRestPositions) {
    // Classic linear blend skinning: driving every bone with its reference transform gives back
    // the rest mesh.
    std::mt19937 rng(4);
    std::vector<TransformRT> reference(2);
    for (TransformRT& t : reference) {
        t = {RandomRotation(rng), {0.5f, -1.0f, 0.25f}};
    }
    const std::vector<int> indices = {0, 1, 1, 0};
    // Each vertex's weights sum to 1, which the test needs: every bone maps the point back to
    // itself, so vertex 0 gets 0.3 p + 0.7 p = p.
    const std::vector<float> weights = {0.3f, 0.7f, 1.0f, 0.0f};
    const DSkinningTransform skin(SkinningWeightsByBone(indices, weights, 2, 2),
                                  DTransformParameterizationCollection::FromRootFromBone(reference));
    const std::vector<float> rest = {0.1f, 0.2f, 0.3f, -1.0f, 0.5f, 0.0f};
    std::vector<float> out(6);
    skin.Transform(reference, {rest.data(), 6}, {out.data(), 6}, {});
    for (int k = 0; k < 6; ++k) {
        EXPECT_NEAR(out[k], rest[k], 1e-5f);
    }
}

TEST(DSkinningTransformTest, TransformMatchesTheReferenceAndHonoursTheSubset) {
    const Rig rig = Rig::Make();
    const std::vector<DoubleBone> bones = rig.DoubleBones();
    std::vector<float> out(15, 42.0f);
    rig.skin.Transform(rig.bones, {rig.rest.data(), 15}, {out.data(), 15}, {});
    for (int v = 0; v < 5; ++v) {
        const D3 expected = ReferencePosition(rig.skin, bones, rig.RestOf(v), v);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(out[3 * v + k], expected[k], 1e-5) << "vertex " << v;
        }
    }
    // Vertex 4 has no bones: the empty sum.
    EXPECT_EQ(out[12], 0.0f);

    std::vector<float> subsetOut(15, 42.0f);
    const std::vector<int> subset = {2};
    rig.skin.Transform(rig.bones, {rig.rest.data(), 15}, {subsetOut.data(), 15}, subset);
    for (int i = 0; i < 15; ++i) {
        // Compares exactly: a subset run must give the same floats as the full run for vertex 2,
        // at positions 6 to 8, and leave the rest at 42.
        EXPECT_EQ(subsetOut[i], i / 3 == 2 ? out[i] : 42.0f) << i;
    }
}

TEST(DSkinningTransformTest, DTransformIsTheDerivativeWithRespectToTheRestPosition) {
    const Rig rig = Rig::Make();
    const std::vector<DoubleBone> bones = rig.DoubleBones();
    // Input blocks: the identity for every vertex, so the output is L_v itself.
    std::vector<float> in(45, 0.0f);
    for (int v = 0; v < 5; ++v) {
        for (int k = 0; k < 3; ++k) {
            // Each vertex has a row-major 3x3 block of nine floats; 3 * k + k picks its diagonal.
            in[9 * v + 3 * k + k] = 1.0f;
        }
    }
    std::vector<float> out(45, 42.0f);
    // The 15 is five vertices times three rows, and each row holds three floats, which makes the
    // 45 in the buffer.
    rig.skin.DTransform(rig.bones, {in.data(), 15}, {out.data(), 15}, {});
    // The skinned position is affine in the rest position, so the central difference has no
    // truncation error and h only affects rounding.
    const double h = 1e-4;
    for (int v = 0; v < 4; ++v) {
        for (int c = 0; c < 3; ++c) {
            D3 plus = rig.RestOf(v), minus = rig.RestOf(v);
            plus[c] += h;
            minus[c] -= h;
            const D3 xp = ReferencePosition(rig.skin, bones, plus, v);
            const D3 xm = ReferencePosition(rig.skin, bones, minus, v);
            for (int r = 0; r < 3; ++r) {
                // Row r is the output coordinate and column c the rest coordinate, so a transposed
                // block would fail.
                EXPECT_NEAR(out[9 * v + 3 * r + c], (xp[r] - xm[r]) / (2 * h), 1e-4) << v << " " << r << " " << c;
            }
        }
    }
    // A general input block is multiplied from the left: out = L (in).
    std::vector<float> general(45);
    for (int i = 0; i < 45; ++i) {
        // Values from -0.3 to 0.3 in a cycle of seven, which does not line up with the nine floats
        // of a block, so the blocks differ and are not symmetric. A product in the wrong order
        // therefore shows.
        general[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
    }
    std::vector<float> product(45, 42.0f);
    const std::vector<int> subset = {1};
    rig.skin.DTransform(rig.bones, {general.data(), 15}, {product.data(), 15}, subset);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            float expected = 0.0f;
            for (int k = 0; k < 3; ++k) {
                // Uses the block of vertex 1 from the identity run above as L; its nine floats
                // start at 9.
                expected += out[9 + 3 * r + k] * general[9 + 3 * k + c];
            }
            EXPECT_NEAR(product[9 + 3 * r + c], expected, 1e-5f);
        }
    }
    // Positions 0 and 18 open the blocks of vertices 0 and 2, the neighbours of the subset's only
    // vertex.
    EXPECT_EQ(product[0], 42.0f);
    EXPECT_EQ(product[18], 42.0f);
}

TEST(DSkinningTransformTest, BoneJacobianPatternAndFiniteDifferences) {
    const Rig rig = Rig::Make();
    DSkinningTransform::Jacobian jacobian = rig.skin.CreateDTransformDBonesMatrix();
    EXPECT_EQ(jacobian.Rows(), 15);
    EXPECT_EQ(jacobian.Cols(), 18);
    // Each influence fills three rows by six columns, 18 values, so the rig's eight influences
    // give 144.
    EXPECT_EQ(jacobian._v.size(), 18u * static_cast<size_t>(rig.skin.numInfluences));
    // Vertex 1 has bone 2 only: its rows hold columns 12 .. 17.
    EXPECT_EQ(jacobian._ptr[4] - jacobian._ptr[3], 6);
    EXPECT_EQ(jacobian._idx[jacobian._ptr[3]], 12);
    // Vertex 4 has no bones: empty rows.
    EXPECT_EQ(jacobian._ptr[15] - jacobian._ptr[12], 0);

    rig.skin.DTransformDBones(rig.bones, {rig.rest.data(), 15}, jacobian, {});
    const std::vector<DoubleBone> bones = rig.DoubleBones();
    const double h = 1e-4;
    for (int v = 0; v < 4; ++v) {
        for (int r = 0; r < 3; ++r) {
            const int row = 3 * v + r;
            // Walks only the stored entries of the row, from _ptr[row] up to _ptr[row + 1]; _idx
            // gives each one's column.
            for (int e = jacobian._ptr[row]; e < jacobian._ptr[row + 1]; ++e) {
                const int column = jacobian._idx[e];
                // Six columns per bone: three for translation, then three for rotation. Column 16,
                // for example, is bone 2 with dof 4, which perturbs theta[1].
                const int b = column / 6;
                const int dof = column % 6;
                std::vector<DoubleBone> plus = bones, minus = bones;
                if (dof < 3) {
                    plus[b].t[dof] += h;
                    minus[b].t[dof] -= h;
                } else {
                    // Starts from theta = 0, so this differentiates a small rotation applied to
                    // the left of the bone's current one.
                    plus[b].theta[dof - 3] += h;
                    minus[b].theta[dof - 3] -= h;
                }
                const double derivative = (ReferencePosition(rig.skin, plus, rig.RestOf(v), v)[r] -
                                           ReferencePosition(rig.skin, minus, rig.RestOf(v), v)[r]) /
                                          (2 * h);
                EXPECT_NEAR(jacobian._v[e], derivative, 2e-4) << "vertex " << v << " row " << r << " col " << column;
            }
        }
    }

    // A subset rewrites only its vertex's rows.
    jacobian.SetZero();
    const std::vector<int> subset = {3};
    rig.skin.DTransformDBones(rig.bones, {rig.rest.data(), 15}, jacobian, subset);
    for (int row = 0; row < 15; ++row) {
        // Clearing the values keeps the sparsity pattern, so the same row ranges can still be
        // walked here.
        for (int e = jacobian._ptr[row]; e < jacobian._ptr[row + 1]; ++e) {
            if (row / 3 != 3) {
                EXPECT_EQ(jacobian._v[e], 0.0f);
            }
        }
    }
    // Row 9 is the first row of vertex 3, and its first entry is the x translation of bone 0,
    // whose weight there is 0.75.
    EXPECT_NE(jacobian._v[jacobian._ptr[9]], 0.0f);
}

TEST(DSkinningTransformTest, TranslationColumnsAreTheWeightTimesIdentity) {
    const std::vector<int> indices = {0, 1};
    const std::vector<float> weights = {0.25f, 0.75f};
    const DSkinningTransform skin(SkinningWeightsByBone(indices, weights, 2, 2));
    std::mt19937 rng(1);
    // The random rotations must not show up in the translation columns, because a bone's
    // translation is added after its rotation.
    const std::vector<TransformRT> bones = {{RandomRotation(rng), {1, 0, 0}}, {RandomRotation(rng), {0, 1, 0}}};
    DSkinningTransform::Jacobian jacobian = skin.CreateDTransformDBonesMatrix();
    const std::vector<float> rest = {1, 2, 3};
    skin.DTransformDBones(bones, {rest.data(), 3}, jacobian, {});
    ASSERT_EQ(jacobian._v.size(), 36u);
    for (int r = 0; r < 3; ++r) {
        // Each row stores 12 values, six for bone 0 and then six for bone 1. In row 1 the
        // translation parts read 0, 0.25, 0 and 0, 0.75, 0.
        const float* row = jacobian._v.data() + jacobian._ptr[r];
        for (int c = 0; c < 3; ++c) {
            // Exact equality is intended: with identity post transforms the derivative is the
            // weight itself, with no rounding.
            EXPECT_EQ(row[c], r == c ? 0.25f : 0.0f);
            EXPECT_EQ(row[6 + c], r == c ? 0.75f : 0.0f);
        }
    }
}

} // namespace
} // namespace tarvo
