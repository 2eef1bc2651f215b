/*
 * Checks that a one-pass evaluation of contacts between two rigid bodies, or between a body and a
 * collider, matches slower reference computations bit for bit. The fixture builds two bodies, a
 * synthetic contact record and settings from one PassCase; each case then runs a reference path
 * and the pass under test from identical starting buffers and compares their bytes. The references
 * are the per-contact response followed by the pair's assembly, hand-written 3 x 3 products, and a
 * plain loop over contacts. Outputs accumulate into their buffers, so both paths must begin with
 * equal contents and must not request the energy or gradient twice. SetUpPair appends to the
 * contact record, so a loop over cases has to clear the registry and the record before calling it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact_evaluation.h"
#include "contact/tarvo_contact_hessian_blocks.h"
#include "contact/tarvo_contact_response.h"
#include "rigid/tarvo_contact_rigid_pair_pass.h"
#include "rigid/tarvo_rigid.h"

namespace tarvo {
namespace {

using Floats = std::vector<float>;
using Vec3 = NdArray<float, 3>;
using Registry = entt::basic_registry<entt::entity>;

// Six dofs for each of two bodies: A owns 0 to 5 and B owns 6 to 11, translation first and
// rotation after it. The same 12 dofs are the 4 rows of 3 x 3 blocks in the sparse matrix.
constexpr int kDofs = 12;
// The friction band quoted in SetUpPair scales with this step, so changing it moves contacts
// between the inside and the outside of the band.
constexpr float kStep = 0.002f;

// One request of a pair's evaluation.
struct PassCase {
    // The case tables fill this struct by position, and four adjacent bools are easy to swap
    // unnoticed. A new field belongs at the end, or every table row has to change with it.
    const char* name;
    int contacts;
    // Half-open range of contact indices, not sample indices: {5, 17} covers contacts 5 to 16. The
    // record is always built for the full contact count, so contacts outside the range exist and
    // must not contribute.
    Interval<int> range;
    // Picks the GradTarget::PreviousState instantiation instead of CurrentState; the contact
    // record itself is built the same way for both.
    bool stageStart;
    bool queryWeights;
    bool explicitNormals;
    bool displacements;
    float mu;
    bool energy;
    bool gradient;
    bool hessian;
};

// What one evaluation produced: the energy, the gradient, the dense and the slotted block-sparse
// matrices, and the weighted forces of the range's contacts.
struct PassOutputs {
    double energy = 0.0;
    Floats gradient = Floats(kDofs, 0.0f);
    // Column-major, 12 x 12, starting from zero so that any non-zero entry proves that a contact
    // contributed.
    Floats dense = Floats(kDofs * kDofs, 0.0f);
    // Filled by MakeSlottedMatrix with a non-zero pattern before any run, unlike the dense matrix.
    OwningBlockSparseMatrix<3> blocks;
    // Holds the range's contacts alone, so element 0 is contact range.begin; it stays empty when
    // no gradient is asked for.
    std::vector<Vec3> forces;
};

// Empty vectors hand over null data, which memcmp must not be given even for no bytes.
bool SameBits(const void* a, const void* b, size_t bytes) { return bytes == 0 || std::memcmp(a, b, bytes) == 0; }

// Two turned rigid boxes whose contacts spread over every case of the contact law: off (sample
// normal along the contact normal), below the ramp, inside its band, beyond it, slips inside and
// outside the friction band, some with a zero slip.
class RigidPairPassTest : public testing::LogCaptureTest {
protected:
    // Appends one entry per contact to every array of detection_, which therefore has to be empty
    // on entry. weights_, displacements_, the Jacobians and the settings are rewritten here and
    // need no clearing.
    void SetUpPair(const PassCase& c) {
        a_ = registry_.create();
        b_ = registry_.create();
        const TransformRT poseA{{0.1f, -0.2f, 0.3f, 0.927f}, {0.1f, 0.35f, -0.05f}};
        const TransformRT poseB{{-0.3f, 0.1f, 0.2f, 0.927f}, {0.02f, 0.25f, 0.01f}};
        // The stage-start poses differ slightly from the current ones, so an evaluation that reads
        // the wrong state changes the result bits.
        const TransformRT startA{{0.11f, -0.19f, 0.3f, 0.926f}, {0.1f, 0.349f, -0.05f}};
        const TransformRT startB{{-0.29f, 0.1f, 0.21f, 0.926f}, {0.021f, 0.25f, 0.011f}};
        registry_.emplace<CRigidState<TimeStep::Current>>(a_).value = poseA;
        registry_.emplace<CRigidState<TimeStep::Current>>(b_).value = poseB;
        registry_.emplace<CRigidState<TimeStep::StageStart>>(a_).value = startA;
        registry_.emplace<CRigidState<TimeStep::StageStart>>(b_).value = startB;
        registry_.emplace<CRigidBodyInertia>(a_);
        registry_.emplace<CRigidBodyInertia>(b_).centerOfMass = Simd<float, 4>{0.01f, -0.02f, 0.005f, 0.0f};

        const int n = c.contacts;
        weights_.assign(size_t(n), 0.0f);
        displacements_.clear();
        for (int k = 0; k < n; ++k) {
            const float s = float(k);
            // Sample indices run backwards so that contact order and sample order differ. With six
            // contacts, contact 1 refers to sample 4, whose weight is 0.625; reading weights_ by
            // contact index would give 1.0 instead.
            detection_.sampleIndices.push_back(n - 1 - k);
            weights_[size_t(n - 1 - k)] = 0.5f + 0.125f * s;
            const Vec3 p{0.05f * std::cos(s), 0.05f, 0.05f * std::sin(1.3f * s)};
            detection_.colliderPositions.push_back(p);
            // Slips from zero to beyond the friction band (dt x falloff = 2e-5).
            const float slip = k % 5 == 0 ? 0.0f : 3e-6f * s * s;
            // The slip lies in the x-z plane, in a direction that turns with the contact. Contacts
            // 1 and 2 slip 3e-6 and 1.2e-5, inside the band, and contact 4 slips 4.8e-5, beyond
            // it. The small y offset adds a displacement that is mostly along the normal.
            const Vec3 start{p[0] - slip * std::cos(2.0f * s), p[1] + 1e-6f * s, p[2] - slip * std::sin(2.0f * s)};
            detection_.stageStartPositions.push_back(start);
            // Subtracting the stored, already rounded positions gives the displacement those
            // arrays really hold; using slip directly could differ in the last bits.
            displacements_.push_back({p[0] - start[0], p[1] - start[1], p[2] - start[2]});
            // Distances fall steadily with the contact number and change sign between contact 2,
            // at 0.0008, and contact 3, at -0.0003. Small cases therefore see mostly separated
            // contacts and large ones reach deep overlap.
            detection_.sdfInfo.distances.push_back(0.003f - 0.0011f * s);
            const Vec3 normal = Normalized({0.1f * std::sin(s), 1.0f, 0.2f * std::cos(s)});
            detection_.sdfInfo.gradients.push_back(normal);
            // A separate distance and normal for the stage start, so that mixing up the two
            // records shows in the comparison.
            detection_.stageStartSdfInfo.distances.push_back(0.0025f - 0.001f * s);
            detection_.stageStartSdfInfo.gradients.push_back(Normalized({0.12f * std::sin(s), 1.0f, 0.2f}));
            // Every fourth sample faces along the contact normal: its contact is off.
            const float facing = k % 4 == 3 ? 1.0f : -1.0f;
            detection_.sampleNormals.push_back({0.05f * facing, facing, 0.0f});
            // Without this flag the record's weights array stays empty. With it, contact k carries
            // 0.75 + 0.0625 k in addition to its sample's weight.
            if (c.queryWeights) {
                detection_.weights.push_back(0.75f + 0.0625f * s);
            }
        }
        for (int side = 0; side < 2; ++side) {
            ContactJac& jac = side == 0 ? jacA_ : jacB_;
            jac.Resize(false, false, 6, 6, n);
            for (int k = 0; k < n; ++k) {
                for (int i = 0; i < 6; ++i) {
                    // Every contact of a side names the same six rows: 0 to 5 for A, 6 to 11 for
                    // B. These match the side starts {0, 6} that the placements and
                    // FindRigidPairSlots are given.
                    jac.RowIndices(k)[i] = 6 * side + i;
                }
            }
            // Comes after the loop because the row indices of all contacts have to be written
            // first.
            jac.CompressIndices();
        }

        params_.coulombFrictionCoefficient = c.mu;
        params_.normalViscousDampingCoefficient = 0.01f;
        config_.checkNormalAlignment = true;
        config_.explicitNormals = c.explicitNormals;
        config_.fittedFrictionHessian = true;
        config_.exactSlidingFrictionSlope = true;
        config_.frictionModel = int32_t(CoulombFrictionModel::C1Regularized);
        // The config keeps a bare pointer into displacements_, so that vector must not grow or be
        // cleared while the config is in use. Taking the pointer after the loop matters, since
        // push_back may move the storage.
        config_.stageDisplacements = c.displacements ? displacements_.data() : nullptr;
    }

    // Divides by the length without a zero check; the callers pass vectors whose y is 1, so the
    // length is at least 1.
    static Vec3 Normalized(const Vec3& v) {
        const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        return {v[0] / l, v[1] / l, v[2] / l};
    }

    // A 4 x 4 block matrix over both bodies' dofs with every block stored, and the pair's slots in it.
    static void MakeSlottedMatrix(OwningBlockSparseMatrix<3>& out, RigidPairSlots& slots) {
        // Row offsets of the compressed pattern. Four columns in each of four rows give {0, 4, 8,
        // 12, 16}, that is 16 blocks and 144 values.
        DynamicArray<int> ptr{0};
        DynamicArray<int> idx;
        for (int r = 0; r < 4; ++r) {
            for (int col = 0; col < 4; ++col) {
                idx.push_back(col);
            }
            ptr.push_back(int(idx.size()));
        }
        DynamicArray<float> values;
        values.Resize(idx.size() * 9);
        for (size_t v = 0; v < values.size(); ++v) {
            // Starts the values from a repeating 0, 0.25, ... 1.5 instead of zeros, so that
            // overwriting an entry where it should be added to is visible. The fill depends on the
            // index alone, which gives the expected and the actual matrix the same start.
            values[v] = 0.25f * float(v % 7);
        }
        out = OwningBlockSparseMatrix<3>(4, std::move(ptr), std::move(idx), std::move(values));
        // ASSERT_TRUE can be used only in a function returning void, which is why the matrix and
        // the slots come back through references. The slots are looked up after the matrix has its
        // final pattern, at the dof starts 0 and 6.
        ASSERT_TRUE(FindRigidPairSlots(MakeView(out), 0, 6, slots));
    }

    // The per-contact response into its arrays, then the rigid pair's assembly from them.
    template <GradTarget G> void RunResponseThenAssembly(const PassCase& c, PassOutputs& out) {
        RigidPairSlots slots;
        MakeSlottedMatrix(out.blocks, slots);
        CollisionResponseResult response;
        // Sized for all contacts rather than for the range, because the response is indexed by
        // contact number: a range of {5, 17} writes elements 5 to 16.
        response.Resize(c.contacts, c.energy, c.gradient, c.hessian);
        ComputeCollisionResponseRange<G>(c.range, detection_, params_, config_, kStep, c.energy, c.gradient, c.hessian,
                                         response);
        const ContactJac* jacs[2] = {&jacA_, &jacB_};
        // The same response is assembled twice, into the dense matrix and then into the blocks.
        // The energy and gradient are requested in the dense round alone; asking in both would
        // double them.
        for (const bool slotted : {false, true}) {
            MatrixViewVariant op = slotted ? MatrixViewVariant(MakeView(out.blocks))
                                           : MatrixViewVariant(DenseMatrixView(out.dense.data(), kDofs, kDofs));
            if (!c.hessian) {
                // A null 0 x 0 view stands for no matrix request. The block matrix then keeps its
                // initial fill in both paths and still compares equal.
                op = DenseMatrixView(nullptr, 0, 0);
            }
            AssembleCollisionResponseRange(registry_, a_, b_, c.range, detection_, response, Span<const float>(weights_),
                                           Span<const ContactJac* const>(jacs, 2), nullptr,
                                           c.energy && !slotted ? &out.energy : nullptr,
                                           {c.gradient && !slotted ? kDofs : 0, out.gradient.data()}, op, true,
                                           G == GradTarget::PreviousState, slotted ? &slots : nullptr);
        }
        if (c.gradient) {
            for (int k = c.range.begin; k < c.range.end; ++k) {
                // These are the response's forces, read before the assembly's sample weights from
                // weights_ are applied.
                out.forces.push_back(response.force[size_t(k)]);
            }
        }
    }

    // The pass of a pair placed beforehand, as a kept contact pattern places it: its sides' starts
    // alone for the dense matrix (the blocks then take the general scatter), the slots too for the
    // slotted one.
    template <GradTarget G> void RunPass(const PassCase& c, PassOutputs& out) {
        RigidPairSlots slots;
        MakeSlottedMatrix(out.blocks, slots);
        // Null slots with known side starts: the pass knows where each body's dofs begin but is
        // given no block positions.
        const RigidPairPlacement placed{{0, 6}, nullptr};
        const RigidPairPlacement placedAtSlots{{0, 6}, &slots};
        // One element per contact of the whole record, since the pass writes a contact's force at
        // its own index; the range is cut out below.
        std::vector<Vec3> forces(size_t(c.contacts), Vec3{0.0f, 0.0f, 0.0f});
        for (const bool slotted : {false, true}) {
            MatrixViewVariant op = slotted ? MatrixViewVariant(MakeView(out.blocks))
                                           : MatrixViewVariant(DenseMatrixView(out.dense.data(), kDofs, kDofs));
            if (!c.hessian) {
                op = DenseMatrixView(nullptr, 0, 0);
            }
            EvaluateRigidPairContacts<G>(registry_, a_, b_, c.range, detection_, params_, config_, kStep,
                                         Span<const float>(weights_), jacA_, jacB_, nullptr,
                                         c.energy && !slotted ? &out.energy : nullptr,
                                         {c.gradient && !slotted ? kDofs : 0, out.gradient.data()}, op,
                                         slotted ? &placedAtSlots : &placed, slotted ? nullptr : forces.data());
        }
        if (c.gradient) {
            out.forces.assign(forces.begin() + c.range.begin, forces.begin() + c.range.end);
        }
    }

    // Both results are freshly constructed, so they accumulate from the same zeros and the same
    // block fill. Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as
    // different, while identical NaNs count as equal.
    template <GradTarget G> void ExpectSameBits(const PassCase& c) {
        PassOutputs expected;
        PassOutputs actual;
        RunResponseThenAssembly<G>(c, expected);
        RunPass<G>(c, actual);
        EXPECT_TRUE(SameBits(&expected.energy, &actual.energy, sizeof(double)))
            << expected.energy << " against " << actual.energy;
        for (int i = 0; i < kDofs; ++i) {
            EXPECT_TRUE(SameBits(&expected.gradient[size_t(i)], &actual.gradient[size_t(i)], sizeof(float)))
                << "gradient " << i << ": " << expected.gradient[size_t(i)] << " against " << actual.gradient[size_t(i)];
        }
        for (size_t v = 0; v < expected.dense.size(); ++v) {
            EXPECT_TRUE(SameBits(&expected.dense[v], &actual.dense[v], sizeof(float)))
                << "dense entry " << v << ": " << expected.dense[v] << " against " << actual.dense[v];
        }
        // The sizes have to agree before the loop indexes both arrays; ASSERT stops this function
        // where EXPECT would carry on.
        ASSERT_EQ(expected.blocks._v.size(), actual.blocks._v.size());
        for (size_t v = 0; v < expected.blocks._v.size(); ++v) {
            EXPECT_TRUE(SameBits(&expected.blocks._v[v], &actual.blocks._v[v], sizeof(float)))
                << "slotted entry " << v << ": " << expected.blocks._v[v] << " against " << actual.blocks._v[v];
        }
        ASSERT_EQ(expected.forces.size(), actual.forces.size());
        EXPECT_TRUE(SameBits(expected.forces.data(), actual.forces.data(), expected.forces.size() * sizeof(Vec3)));
        // The case has something to compare: the law was not switched off throughout.
        const bool anyOutput = expected.energy != 0.0 ||
                               std::any_of(expected.gradient.begin(), expected.gradient.end(),
                                           [](float g) { return g != 0.0f; }) ||
                               std::any_of(expected.dense.begin(), expected.dense.end(), [](float h) { return h != 0.0f; });
        // The block matrix is left out of this check because its fill is non-zero from the start
        // and would make it pass trivially. In the derivative-alone cases the dense matrix is what
        // has to be non-zero.
        EXPECT_TRUE(anyOutput);
    }

    Registry registry_;
    entt::entity a_{};
    entt::entity b_{};
    ContactDetectionResult detection_;
    Floats weights_;
    std::vector<Vec3> displacements_;
    ContactJac jacA_;
    ContactJac jacB_;
    ContactParams params_;
    ContactEvalConfig config_;
};

// The one pass gives what the per-contact response followed by the rigid pair's assembly gives, bit
// for bit: single and partial batches of lanes, several batches, ranges that start inside a pair,
// both states, the record's own weights, the stage-start normals and displacements, frictionless
// contacts and each output asked for alone.
TEST_F(RigidPairPassTest, GivesTheBitsOfTheResponseFollowedByThePairAssembly) {
    // The ranges are chosen around a batch of eight contacts: {3, 13} holds ten, more than one
    // batch and no multiple of it, and {0, 15} holds eight and then seven. In the first case the
    // one contact evaluated is number 2, with distance 0.0008 and slip 1.2e-5.
    const PassCase cases[] = {
        {"one contact", 3, {2, 3}, false, false, false, false, 0.5f, true, true, true},
        {"six contacts, a partial batch", 6, {0, 6}, false, false, false, false, 0.5f, true, true, true},
        {"eight contacts, one whole batch", 8, {0, 8}, false, false, false, false, 0.5f, true, true, true},
        {"thirteen contacts from the fourth", 13, {3, 13}, false, false, false, false, 0.5f, true, true, true},
        {"fifteen contacts, a last batch of seven", 15, {0, 15}, false, false, false, false, 0.5f, true, true, true},
        {"twenty contacts, a middle range", 20, {5, 17}, false, true, false, false, 0.5f, true, true, true},
        {"stage start", 13, {0, 13}, true, false, false, false, 0.5f, true, true, true},
        {"stage start, weighted, explicit normals", 11, {2, 11}, true, true, true, false, 0.5f, true, true, true},
        {"displacements given", 13, {0, 13}, false, false, false, true, 0.5f, true, true, true},
        {"stage start, displacements given", 9, {0, 9}, true, false, false, true, 0.5f, true, true, true},
        {"explicit normals", 10, {0, 10}, false, false, true, false, 0.5f, true, true, true},
        {"no friction", 12, {0, 12}, false, true, false, false, 0.0f, true, true, true},
        {"energy alone", 13, {0, 13}, false, true, false, false, 0.5f, true, false, false},
        {"gradient alone", 13, {0, 13}, false, false, false, false, 0.5f, false, true, false},
        {"derivative alone", 13, {1, 13}, false, false, false, false, 0.5f, false, false, true},
        {"stage-start derivative alone", 13, {0, 13}, true, true, false, false, 0.5f, false, false, true},
    };
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.name);
        registry_.clear();
        // SetUpPair pushes onto the record's arrays, so contacts of the previous case would remain
        // in front of the new ones without this reset.
        detection_ = ContactDetectionResult();
        SetUpPair(c);
        if (c.stageStart) {
            ExpectSameBits<GradTarget::PreviousState>(c);
        } else {
            ExpectSameBits<GradTarget::CurrentState>(c);
        }
    }
}

// The pair's gradient and blocks from its sums by plain 3 x 3 products in the closed form's order:
// every product of three terms, the rotation from the quaternion turning each axis.
struct PlainPairTerms {
    // Each 6 x 6 block is row-major, entry (r, c) at 6 r + c, with translation before rotation.
    // There is no hBA, because it is the transpose of hAB.
    float gA[6];
    float gB[6];
    float hAA[36];
    float hBB[36];
    float hAB[36];
};

using Plain3 = float[3][3];

// The three products are summed left to right, and that order is part of the expected result,
// since regrouping can change the last bit. The output must not be one of the inputs, which are
// still being read while it is written.
void PlainMul(const Plain3& a, const Plain3& b, Plain3& c) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            c[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
        }
    }
}

// a + s b entry by entry.
void PlainAdd(const Plain3& a, const Plain3& b, float s, Plain3& c) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            c[i][j] = a[i][j] + s * b[i][j];
        }
    }
}

// The output must be a different array from the input; in place, the upper entries would be
// overwritten before they are read.
void PlainTranspose(const Plain3& a, Plain3& c) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            c[i][j] = a[j][i];
        }
    }
}

// Joins four 3 x 3 parts into a 6 x 6 row-major block. For example rt[0][1] lands at 6 * 3 + 1 =
// 19, row 3 and column 1.
void PlainSet(float* block, const Plain3& tt, const Plain3& tr, const Plain3& rt, const Plain3& rr) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            block[6 * i + j] = tt[i][j];
            block[6 * i + 3 + j] = tr[i][j];
            block[6 * (3 + i) + j] = rt[i][j];
            block[6 * (3 + i) + 3 + j] = rr[i][j];
        }
    }
}

// The sums are in B's frame with the torque about B's origin. They are turned into world axes by
// B's rotation, and the terms for A then follow by moving the reference point by d, from B's
// origin to A's. A's rotation and the bodies' centres of mass do not enter.
PlainPairTerms PlainRigidPairTerms(const TransformRT& poseA, const TransformRT& poseB, const RigidPairSums& sums) {
    Plain3 R;
    for (int j = 0; j < 3; ++j) {
        Vec3 axis{0.0f, 0.0f, 0.0f};
        axis[size_t(j)] = 1.0f;
        // The columns of R come from the library's own Rotate. The test quaternions are only close
        // to unit length (a squared norm of about 0.9993 for the first), so another conversion
        // formula could give a different matrix.
        const Vec3 column = poseB.rotation.Rotate(axis);
        for (int i = 0; i < 3; ++i) {
            R[i][j] = column[size_t(i)];
        }
    }
    const Vec3 d{poseA.translation[0] - poseB.translation[0], poseA.translation[1] - poseB.translation[1],
                 poseA.translation[2] - poseB.translation[2]};
    PlainPairTerms out;
    float Fw[3];
    float tauB[3];
    for (int i = 0; i < 3; ++i) {
        Fw[i] = R[i][0] * sums.force[0] + R[i][1] * sums.force[1] + R[i][2] * sums.force[2];
        tauB[i] = R[i][0] * sums.torque[0] + R[i][1] * sums.torque[1] + R[i][2] * sums.torque[2];
    }
    const float dxF[3] = {d[1] * Fw[2] - d[2] * Fw[1], d[2] * Fw[0] - d[0] * Fw[2], d[0] * Fw[1] - d[1] * Fw[0]};
    for (int i = 0; i < 3; ++i) {
        out.gA[i] = Fw[i];
        // Moving the torque from B's origin to A's subtracts d x F; A and B receive opposite
        // forces.
        out.gA[3 + i] = tauB[i] - dxF[i];
        out.gB[i] = -Fw[i];
        out.gB[3 + i] = -tauB[i];
    }
    Plain3 RT;
    PlainTranspose(R, RT);
    Plain3 M[3];
    const Float4Lanes* S[3] = {sums.s0, sums.s1, sums.s2};
    for (int n = 0; n < 3; ++n) {
        Plain3 s;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                // Each row is a four-lane vector of which the first three lanes carry the matrix.
                s[i][j] = S[n][i][j];
            }
        }
        Plain3 rs;
        PlainMul(R, s, rs);
        // M = R S R^T, always multiplied as (R S) R^T. The other grouping is equal in exact
        // arithmetic but can round differently.
        PlainMul(rs, RT, M[n]);
    }
    // The cross-product matrix of d, so that D v = d x v.
    const Plain3 D = {{0.0f, -d[2], d[1]}, {d[2], 0.0f, -d[0]}, {-d[1], d[0], 0.0f}};
    const Plain3 zero = {};
    Plain3 TM0;
    Plain3 TM1;
    PlainTranspose(M[0], TM0);
    PlainTranspose(M[1], TM1);
    Plain3 DTM0;
    Plain3 DTM1;
    Plain3 M1D;
    Plain3 DM0;
    Plain3 DM0D;
    PlainMul(D, TM0, DTM0);
    PlainMul(D, TM1, DTM1);
    PlainMul(M[1], D, M1D);
    PlainMul(D, M[0], DM0);
    PlainMul(DM0, D, DM0D);
    Plain3 negM2;
    // Negation is written as 0 + (-1) M2, which turns a zero entry into +0; a bare minus would
    // turn +0 into -0, a different bit pattern.
    PlainAdd(zero, M[2], -1.0f, negM2);
    // B's block is [M0, M1^T; M1, -M2], with no lever arm because the sums are already taken about
    // B's origin.
    PlainSet(out.hBB, M[0], TM1, M[1], negM2);
    Plain3 C;
    Plain3 TC;
    // C = M1 - D M0^T is A's rotation-translation part. Its transpose fills the opposite corner,
    // which makes those two parts mirror each other exactly.
    PlainAdd(M[1], DTM0, -1.0f, C);
    PlainTranspose(C, TC);
    Plain3 rr1;
    Plain3 rr2;
    Plain3 rrA;
    // A's rotation block is -M2 + M1 D - D M1^T - D M0 D, added strictly in this order because
    // each step rounds.
    PlainAdd(negM2, M1D, 1.0f, rr1);
    PlainAdd(rr1, DTM1, -1.0f, rr2);
    PlainAdd(rr2, DM0D, -1.0f, rrA);
    PlainSet(out.hAA, M[0], TC, C, rrA);
    Plain3 negM0;
    Plain3 negTM1;
    Plain3 abRT;
    Plain3 abRR;
    PlainAdd(zero, M[0], -1.0f, negM0);
    PlainAdd(zero, TM1, -1.0f, negTM1);
    // Computed afresh rather than as the negative of C: where the two terms cancel, this gives +0
    // while negating C would give -0.
    PlainAdd(DTM0, M[1], -1.0f, abRT);
    PlainAdd(M[2], DTM1, 1.0f, abRR);
    PlainSet(out.hAB, negM0, negTM1, abRT, abRR);
    return out;
}

// A rigid pair's gradient and four blocks from its sums are those of the plain products of the closed
// form, bit for bit, into a dense matrix and at the slots of a block matrix: turned and unturned
// bodies (a rotation with zero entries), sums with zero entries, both states.
TEST_F(RigidPairPassTest, PairTermsAreThoseOfThePlainProducts) {
    struct TermsCase {
        const char* name;
        // Stored with the scalar part last, so {0, 0, 0, 1} is the unturned body.
        Quaternion rotationB;
        bool stageStart;
        bool zeroEntries;
    };
    const TermsCase cases[] = {
        {"turned", {-0.3f, 0.1f, 0.2f, 0.927f}, false, false},
        {"turned, stage start", {0.2f, -0.4f, 0.1f, 0.888f}, true, false},
        {"unturned, sums with zeros", {0.0f, 0.0f, 0.0f, 1.0f}, false, true},
        {"a quarter turn about z, sums with zeros", {0.0f, 0.0f, 0.70710677f, 0.70710677f}, true, true},
    };
    for (const TermsCase& c : cases) {
        SCOPED_TRACE(c.name);
        registry_.clear();
        detection_ = ContactDetectionResult();
        // One contact is enough here: the call supplies the entities and Jacobians, while the sums
        // below are set by hand and no contact is evaluated.
        SetUpPair({"pair", 1, {0, 1}, c.stageStart, false, false, false, 0.5f, false, true, true});
        const TransformRT poseA{{0.1f, -0.2f, 0.3f, 0.927f}, {0.1f, 0.35f, -0.05f}};
        const TransformRT poseB{c.rotationB, {0.02f, 0.25f, 0.01f}};
        // Only the state under test gets the new poses. The other keeps those from SetUpPair,
        // where B's rotation differs in every case, so reading the wrong state would change the
        // terms.
        if (c.stageStart) {
            registry_.get<CRigidState<TimeStep::StageStart>>(a_).value = poseA;
            registry_.get<CRigidState<TimeStep::StageStart>>(b_).value = poseB;
        } else {
            registry_.get<CRigidState<TimeStep::Current>>(a_).value = poseA;
            registry_.get<CRigidState<TimeStep::Current>>(b_).value = poseB;
        }
        RigidPairSums sums{};
        for (int i = 0; i < 3; ++i) {
            sums.force[i] = 0.3f - 0.7f * float(i);
            sums.torque[i] = c.zeroEntries && i == 1 ? 0.0f : 0.05f * float(i + 1);
            for (int j = 0; j < 3; ++j) {
                // Clears the entries with odd i + j, leaving a checkerboard; products with zeros
                // test signed-zero handling as well as values.
                const bool zero = c.zeroEntries && (i + j) % 2 == 1;
                // Deliberately unsymmetric: entry (0, 1) is 3e4 and entry (1, 0) is 2e4, so a
                // missing or extra transpose shows up.
                sums.s0[i][j] = zero ? 0.0f : 1e4f * float(1 + i + 2 * j);
                // Where 2 i equals j, as at (0, 0), the product is -37.5 times 0, which is -0; the
                // sums thus carry negative zeros too.
                sums.s1[i][j] = zero ? 0.0f : -37.5f * float(2 * i - j);
                sums.s2[i][j] = zero ? 0.0f : 0.8125f * float(i * j + 1);
            }
        }
        const PlainPairTerms plain = PlainRigidPairTerms(poseA, poseB, sums);

        Floats expectedGradient(kDofs, 0.0f);
        Floats expectedDense(kDofs * kDofs, 0.0f);
        for (int r = 0; r < 6; ++r) {
            expectedGradient[size_t(r)] += plain.gA[r];
            expectedGradient[size_t(6 + r)] += plain.gB[r];
            for (int col = 0; col < 6; ++col) {
                // Column-major: entry (row, col) at row + 12 col; H_BA = H_AB^T.
                expectedDense[size_t(r + kDofs * col)] += plain.hAA[6 * r + col];
                expectedDense[size_t(6 + r + kDofs * (6 + col))] += plain.hBB[6 * r + col];
                expectedDense[size_t(r + kDofs * (6 + col))] += plain.hAB[6 * r + col];
                // The indices of hAB are swapped to transpose it. For r = 1 and col = 2 this adds
                // hAB[13], row 2 and column 1, to the dense entry at row 7, column 2, index 31.
                expectedDense[size_t(6 + r + kDofs * col)] += plain.hAB[6 * col + r];
            }
        }
        OwningBlockSparseMatrix<3> expectedBlocks;
        RigidPairSlots slots;
        MakeSlottedMatrix(expectedBlocks, slots);
        AddRigidPairBlocksAtSlots(slots, expectedBlocks._v.data(), plain.hAA, plain.hBB, plain.hAB);

        Floats gradient(kDofs, 0.0f);
        Floats dense(kDofs * kDofs, 0.0f);
        OwningBlockSparseMatrix<3> blocks;
        // Rebuilds the slots for the second matrix. Both matrices share one pattern and one
        // initial fill, so any difference comes from the terms added to them.
        MakeSlottedMatrix(blocks, slots);
        MatrixViewVariant denseView = DenseMatrixView(dense.data(), kDofs, kDofs);
        AddRigidPairTerms(registry_, a_, b_, sums, jacA_, jacB_, GetDefaultAllocator(), {kDofs, gradient.data()},
                          denseView, true, c.stageStart, nullptr);
        MatrixViewVariant blockView = MakeView(blocks);
        const RigidPairPlacement placement{{0, 6}, &slots};
        // The gradient span has length zero here because the dense call has already added the
        // gradient; a second request would double it.
        AddRigidPairTerms(registry_, a_, b_, sums, jacA_, jacB_, GetDefaultAllocator(), {0, gradient.data()}, blockView,
                          true, c.stageStart, &placement);

        EXPECT_TRUE(SameBits(expectedGradient.data(), gradient.data(), gradient.size() * sizeof(float)));
        for (size_t v = 0; v < dense.size(); ++v) {
            EXPECT_TRUE(SameBits(&expectedDense[v], &dense[v], sizeof(float)))
                << "dense entry " << v << ": " << expectedDense[v] << " against " << dense[v];
        }
        ASSERT_EQ(expectedBlocks._v.size(), blocks._v.size());
        for (size_t v = 0; v < blocks._v.size(); ++v) {
            EXPECT_TRUE(SameBits(&expectedBlocks._v[v], &blocks._v[v], sizeof(float)))
                << "slotted entry " << v << ": " << expectedBlocks._v[v] << " against " << blocks._v[v];
        }
    }
}

// An empty range, or nothing asked for, leaves every output as it was.
TEST_F(RigidPairPassTest, AnEmptyRangeOrNoRequestWritesNothing) {
    const PassCase c{"empty", 6, {0, 6}, false, false, false, false, 0.5f, true, true, true};
    SetUpPair(c);
    // The preset values are non-zero and exactly representable, so the equality checks at the end
    // detect both a cleared buffer and an added contribution.
    Floats gradient(kDofs, 1.5f);
    Floats dense(kDofs * kDofs, 2.5f);
    double energy = 3.5;
    MatrixViewVariant op = DenseMatrixView(dense.data(), kDofs, kDofs);
    // Everything is requested, but {4, 4} contains no contact.
    EvaluateRigidPairContacts<GradTarget::CurrentState>(registry_, a_, b_, {4, 4}, detection_, params_, config_, kStep,
                                                        Span<const float>(weights_), jacA_, jacB_, nullptr, &energy,
                                                        {kDofs, gradient.data()}, op, nullptr, nullptr);
    MatrixViewVariant none = DenseMatrixView(nullptr, 0, 0);
    // The opposite situation: six real contacts but a null energy, a zero-length gradient, a null
    // matrix and no force array. The gradient pointer stays valid, so its zero length is what
    // marks it as not requested.
    EvaluateRigidPairContacts<GradTarget::CurrentState>(registry_, a_, b_, {0, 6}, detection_, params_, config_, kStep,
                                                        Span<const float>(weights_), jacA_, jacB_, nullptr, nullptr,
                                                        {0, gradient.data()}, none, nullptr, nullptr);
    EXPECT_EQ(energy, 3.5);
    EXPECT_TRUE(std::all_of(gradient.begin(), gradient.end(), [](float g) { return g == 1.5f; }));
    EXPECT_TRUE(std::all_of(dense.begin(), dense.end(), [](float h) { return h == 2.5f; }));
}

// The sums of a body's contacts with a collider, taken contact by contact from the per-contact
// response: the force and torque about the centre and D, D [r], -(D [r])^T and [r] D [r].
template <GradTarget G>
void SumColliderContactsOneByOne(const ContactDetectionResult& detection, const ContactParams& params,
                                 const ContactEvalConfig& config, const Floats& weights, const Vec3& centre,
                                 double* energy, bool gradient, bool hessian, RigidColliderSums& out) {
    // Walks every contact of the record; there is no range parameter, and the collider cases below
    // all cover their full contact count.
    const int n = int(detection.sampleIndices.size());
    CollisionResponseResult response;
    response.Resize(n, energy != nullptr, gradient, hessian);
    ComputeCollisionResponseRange<G>({0, n}, detection, params, config, kStep, energy != nullptr, gradient, hessian,
                                     response);
    // The lever arm has to use the points of the state being differentiated: stage-start positions
    // for PreviousState, current ones otherwise.
    const auto& points = G == GradTarget::PreviousState ? detection.stageStartPositions : detection.colliderPositions;
    // Resets the force and matrix sums but not the energy, which is added to whatever the caller
    // already holds.
    out = RigidColliderSums{};
    for (size_t k = 0; k < size_t(n); ++k) {
        const float w = weights[size_t(detection.sampleIndices[k])];
        const Vec3 r{points[k][0] - centre[0], points[k][1] - centre[1], points[k][2] - centre[2]};
        if (energy != nullptr) {
            *energy += response.energy[k] * double(w);
        }
        if (gradient) {
            // The weight goes into the force before the cross product. Weighting the finished
            // torque instead would be equal in exact arithmetic but could round differently.
            const Vec3 f{w * response.force[k][0], w * response.force[k][1], w * response.force[k][2]};
            const Vec3 t{r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2], r[0] * f[1] - r[1] * f[0]};
            for (size_t a = 0; a < 3; ++a) {
                out.force[a] += f[a];
                out.torque[a] += t[a];
            }
        }
        if (hessian) {
            // The cross-product matrix of r, so that x v = r x v.
            const float x[3][3] = {{0.0f, -r[2], r[1]}, {r[2], 0.0f, -r[0]}, {-r[1], r[0], 0.0f}};
            float d[3][3];
            float dx[3][3];
            for (size_t a = 0; a < 3; ++a) {
                for (size_t b = 0; b < 3; ++b) {
                    d[a][b] = w * response.dforce[k][a][b];
                }
            }
            for (size_t a = 0; a < 3; ++a) {
                for (size_t b = 0; b < 3; ++b) {
                    dx[a][b] = d[a][0] * x[0][b] + d[a][1] * x[1][b] + d[a][2] * x[2][b];
                }
            }
            for (size_t a = 0; a < 3; ++a) {
                for (size_t b = 0; b < 3; ++b) {
                    out.att[3 * a + b] += d[a][b];
                    out.atr[3 * a + b] += dx[a][b];
                    // Adds -(D [r])^T by reading dx with swapped indices, reusing the product
                    // already formed for atr.
                    out.art[3 * a + b] -= dx[b][a];
                    out.arr[3 * a + b] += x[a][0] * dx[0][b] + x[a][1] * dx[1][b] + x[a][2] * dx[2][b];
                }
            }
        }
    }
}

// A body's contacts with a collider through the pass give the bits of the per-contact response
// summed contact by contact: partial and several batches, both states, the record's own weights,
// stage-start normals, each output alone.
TEST_F(RigidPairPassTest, ColliderContactsGiveTheBitsOfThePerContactSums) {
    const PassCase cases[] = {
        {"three contacts", 3, {0, 3}, false, false, false, false, 0.5f, true, true, true},
        {"six contacts", 6, {0, 6}, false, false, false, false, 0.5f, true, true, true},
        {"thirteen contacts, weighted", 13, {0, 13}, false, true, false, false, 0.5f, true, true, true},
        {"stage start, explicit normals", 11, {0, 11}, true, true, true, false, 0.5f, true, true, true},
        {"gradient alone", 9, {0, 9}, false, false, false, false, 0.5f, false, true, false},
        {"derivative alone", 9, {0, 9}, true, false, false, false, 0.5f, false, false, true},
        {"no friction", 12, {0, 12}, false, false, false, false, 0.0f, true, true, true},
    };
    const Vec3 centre{0.01f, -0.02f, 0.03f};
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.name);
        registry_.clear();
        detection_ = ContactDetectionResult();
        SetUpPair(c);
        config_.exactSlidingFrictionSlope = true;
        RigidColliderSums expected;
        RigidColliderSums actual;
        // Starting at 0.25 rather than zero shows whether the pass adds to the energy it is given
        // or replaces it.
        double expectedEnergy = 0.25;
        double actualEnergy = 0.25;
        std::vector<Vec3> forces(size_t(c.contacts), Vec3{0.0f, 0.0f, 0.0f});
        const Span<const float> weights(weights_.data(), weights_.size());
        if (c.stageStart) {
            SumColliderContactsOneByOne<GradTarget::PreviousState>(detection_, params_, config_, weights_, centre,
                                                                   c.energy ? &expectedEnergy : nullptr, c.gradient,
                                                                   c.hessian, expected);
            SumRigidColliderContacts<GradTarget::PreviousState>(detection_, params_, config_, kStep, weights, centre,
                                                                c.energy ? &actualEnergy : nullptr, c.gradient,
                                                                c.hessian, actual, forces.data());
        } else {
            SumColliderContactsOneByOne<GradTarget::CurrentState>(detection_, params_, config_, weights_, centre,
                                                                  c.energy ? &expectedEnergy : nullptr, c.gradient,
                                                                  c.hessian, expected);
            SumRigidColliderContacts<GradTarget::CurrentState>(detection_, params_, config_, kStep, weights, centre,
                                                               c.energy ? &actualEnergy : nullptr, c.gradient,
                                                               c.hessian, actual, forces.data());
        }
        EXPECT_TRUE(SameBits(&expectedEnergy, &actualEnergy, sizeof(double)))
            << expectedEnergy << " against " << actualEnergy;
        // Compares the whole struct, including the sums that were not requested, so the pass has
        // to leave those with the values of a default RigidColliderSums.
        EXPECT_TRUE(SameBits(&expected, &actual, sizeof(RigidColliderSums)));
        RigidColliderSums none;
        // Guards against an empty comparison: it fails only when every sum still equals the
        // default and the energy has not moved from 0.25.
        EXPECT_FALSE(SameBits(&expected, &none, sizeof(RigidColliderSums)) && expectedEnergy == 0.25);
        if (c.gradient) {
            // Each contact's force before the sample weights, with the record's own.
            CollisionResponseResult response;
            // Requests the gradient alone, since the forces are all that is compared; the
            // reference is taken straight from the response without multiplying by weights_.
            response.Resize(c.contacts, false, true, false);
            if (c.stageStart) {
                ComputeCollisionResponseRange<GradTarget::PreviousState>(c.range, detection_, params_, config_, kStep,
                                                                         false, true, false, response);
            } else {
                ComputeCollisionResponseRange<GradTarget::CurrentState>(c.range, detection_, params_, config_, kStep,
                                                                        false, true, false, response);
            }
            EXPECT_TRUE(SameBits(response.force.data(), forces.data(), forces.size() * sizeof(Vec3)));
        }
    }
}

} // namespace
} // namespace tarvo
