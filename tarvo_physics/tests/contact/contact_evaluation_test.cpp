/*
 * Checks the assembly of a contact pair's energy, gradient and Hessian from detected contacts,
 * per-contact responses, sample weights and contact Jacobians. The fixture builds two bodies and
 * records for their rigid motion, so the same contacts can go through the closed form for rigid
 * pairs and through the general path, and the results can be compared. Further tests carry the
 * pair into a 3-block sparse matrix, through a reduced basis and through the exported entry point,
 * and cover unwanted outputs, empty ranges and unusable records. Record indices have to be written
 * before they are compressed, and compressed again after each change. The last test stands apart
 * from the fixture and checks how consecutive contacts are grouped into Hessian batches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact_evaluation.h"
#include "tarvo_physics/tarvo_collision_response.h"
#include "rigid/tarvo_rigid.h"

namespace tarvo {
namespace {

using Floats = std::vector<float>;
using Vec3 = NdArray<float, 3>;
using Registry = entt::basic_registry<entt::entity>;

// Gives the quaternion with its scalar part last. The axis may have any length except zero, since
// it is divided by its norm here; the angle is in radians.
Quaternion AxisAngle(Vec3 axis, float angle) {
    const float n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const float s = std::sin(0.5f * angle) / n;
    return {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(0.5f * angle)};
}

Vec3 Cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Two rigid bodies A (dofs 0..5) and B (dofs 6..11), contacts given in B's local frame, with their
// records: the rigid contact Jacobians J_A,k = R^T [I | -[p_k - t_A]x] and
// J_B,k = R^T [-I | [p_k - t_B]x] written out as per-row records, so that the general path and the
// closed form evaluate the same terms.
class ContactEvaluationTest : public testing::LogCaptureTest {
protected:
    // Six dofs per body, translation before rotation. It is also the column stride of the dense
    // Hessians, whose entry (i, j) sits at i + j * kDofs.
    static constexpr int kDofs = 12;

    // Expects one force and one 3x3 stiffness, row by row, for each point. The forces and
    // stiffnesses are in B's frame, like the points. A test calls this once, before it changes
    // weights or records, because each call creates two new entities and refills the shared
    // fields.
    void SetUpPair(const TransformRT& poseA, const TransformRT& poseB, Vec3 comB, const std::vector<Vec3>& points,
                   const std::vector<Vec3>& forces, const std::vector<std::array<float, 9>>& stiffness) {
        a_ = registry_.create();
        b_ = registry_.create();
        registry_.emplace<CRigidState<TimeStep::Current>>(a_).value = poseA;
        registry_.emplace<CRigidState<TimeStep::Current>>(b_).value = poseB;
        registry_.emplace<CRigidBodyInertia>(a_);
        // Only B gets a mass centre from the caller, because the points are given in B's frame and
        // their levers are measured from that centre.
        registry_.emplace<CRigidBodyInertia>(b_).centerOfMass = Simd<float, 4>{comB[0], comB[1], comB[2], 0.0f};
        const int n = int(points.size());
        detection_.sampleIndices.clear();
        detection_.colliderPositions.clear();
        response_.Resize(n, true, true, true);
        weights_.assign(size_t(n), 0.0f);
        for (int k = 0; k < n; ++k) {
            // Samples run backwards against contacts, so a weight looked up by contact number
            // instead of sample index gives a wrong result. With n = 7, contact 0 has sample 6 and
            // weight 0.5, and contact 6 has sample 0 and weight 2.0.
            detection_.sampleIndices.push_back(n - 1 - k);
            detection_.colliderPositions.push_back(points[size_t(k)]);
            weights_[size_t(n - 1 - k)] = 0.5f + 0.25f * float(k);
            // The energies differ from contact to contact (0.1, 0.2, 0.3 and so on), so pairing an
            // energy with the wrong weight changes the sum.
            response_.energy[size_t(k)] = 0.1 * (k + 1);
            response_.force[size_t(k)] = forces[size_t(k)];
            for (size_t i = 0; i < 3; ++i) {
                for (size_t j = 0; j < 3; ++j) {
                    response_.dforce[size_t(k)][i][j] = stiffness[size_t(k)][3 * i + j];
                }
                // The rows of dforce have a fourth element beyond the 3x3 stiffness; it is set to
                // zero so that it holds a defined value.
                response_.dforce[size_t(k)][i][3] = 0.0f;
            }
        }
        // R^T of B's rotation, applied to world vectors.
        auto toB = [&](const Vec3& v) { return poseB.rotation.Conjugate().Rotate(v); };
        for (int side = 0; side < 2; ++side) {
            ContactJac& jac = side == 0 ? jacA_ : jacB_;
            // Separate index lists per contact (first argument false), six dofs and six columns, n
            // contacts.
            jac.Resize(false, false, 6, 6, n);
            const Vec3& t = side == 0 ? poseA.translation : poseB.translation;
            // The contact's relative motion is A's minus B's, so B's whole record, translation and
            // rotation alike, changes sign.
            const float sign = side == 0 ? 1.0f : -1.0f;
            for (int k = 0; k < n; ++k) {
                // The pose translations are taken as the positions of the mass centres, so the
                // point is first made relative to comB and only then rotated and shifted.
                const Vec3 local{points[size_t(k)][0] - comB[0], points[size_t(k)][1] - comB[1],
                                 points[size_t(k)][2] - comB[2]};
                const Vec3 rotated = poseB.rotation.Rotate(local);
                // Lever from this side's translation to the contact, in world axes. For B the
                // translation cancels and the rotated point remains, up to rounding.
                const Vec3 lever{rotated[0] + poseB.translation[0] - t[0], rotated[1] + poseB.translation[1] - t[1],
                                 rotated[2] + poseB.translation[2] - t[2]};
                float* values = jac.RowValues(k);
                for (int c = 0; c < 6; ++c) {
                    Vec3 e{0.0f, 0.0f, 0.0f};
                    // Columns 3 to 5 reuse the unit axes 0 to 2 as rotation axes. For c = 5 and
                    // lever (1, 0, 0), e is (0, 0, 1) and e x lever is (0, 1, 0): turning about z
                    // moves the contact along y.
                    e[size_t(c % 3)] = 1.0f;
                    // Column c of [I | -[lever]x] is e_c, then -(lever x e) = e x lever.
                    const Vec3 world = c < 3 ? e : Cross(e, lever);
                    // The column is brought into B's frame because the force and stiffness it is
                    // multiplied with are given there.
                    const Vec3 column = toB(world);
                    for (int r = 0; r < 3; ++r) {
                        // Values are stored column by column, three rows for each dof.
                        values[3 * c + r] = sign * column[size_t(r)];
                    }
                }
                for (int i = 0; i < 6; ++i) {
                    // A takes dofs 0 to 5 and B takes 6 to 11, the layout that the expected
                    // vectors and matrices in the tests use.
                    jac.RowIndices(k)[i] = 6 * side + i;
                }
            }
            // Has to follow the index writes: a record whose index groups have not been built is
            // refused by the assembly.
            jac.CompressIndices();
        }
    }

    // Two turned boxes touching at seven contacts of unequal stiffness.
    void SetUpTwoBoxes() {
        // The axes are not unit vectors, which AxisAngle allows. Both bodies are turned
        // differently, so a mix-up of A's, B's and the world frame shows in the results.
        const TransformRT poseA{AxisAngle({0.3f, 1.0f, -0.2f}, 0.7f), {0.1f, 0.35f, -0.05f}};
        const TransformRT poseB{AxisAngle({-1.0f, 0.4f, 0.5f}, 1.1f), {0.02f, 0.25f, 0.01f}};
        std::vector<Vec3> points;
        std::vector<Vec3> forces;
        std::vector<std::array<float, 9>> stiffness;
        for (int k = 0; k < 7; ++k) {
            const float s = float(k);
            points.push_back({0.05f * std::cos(s), 0.05f, 0.05f * std::sin(1.3f * s)});
            forces.push_back({0.2f * std::sin(s), 3.0f + s, -0.1f * s});
            // a and b each appear twice in the matrix below, which keeps every stiffness
            // symmetric. The comparison with the closed form and the exact mirror check on its
            // Hessian are made for symmetric stiffness.
            const float a = 0.3f * std::cos(s);
            const float b = 0.1f * std::sin(2.0f * s);
            stiffness.push_back({-40.0f - s, a, b, a, -900.0f, 0.2f, b, 0.2f, -35.0f});
        }
        // The mass centre lies off the origin of B's frame, so leaving it out of the levers would
        // change the rotational terms.
        SetUpPair(poseA, poseB, {0.01f, -0.02f, 0.005f}, points, forces, stiffness);
    }

    // Adds the contacts of the half-open range to the caller's outputs, which therefore need their
    // start values set beforehand. A null energy means that it is not wanted. Non-empty vectors
    // must hold kDofs and kDofs * kDofs entries. The records are passed in the order A, B.
    void Run(bool rigidPair, Floats& gradient, Floats& hessian, double* energy, Interval<int> range) {
        const ContactJac* jacs[2] = {&jacA_, &jacB_};
        // An empty vector stands for an output that is not wanted.
        const int hessianRows = hessian.empty() ? 0 : kDofs;
        MatrixViewVariant op = DenseMatrixView(hessian.data(), hessianRows, hessianRows);
        AssembleCollisionResponseRange(registry_, a_, b_, range, detection_, response_, Span<const float>(weights_),
                                       Span<const ContactJac* const>(jacs, 2), nullptr, energy,
                                       {gradient.empty() ? 0 : kDofs, gradient.data()}, op, rigidPair);
    }

    Registry registry_;
    entt::entity a_{};
    entt::entity b_{};
    // Holds the contacts' sample numbers and positions in contact order, as does response_ with
    // its energies, forces and stiffnesses.
    ContactDetectionResult detection_;
    CollisionResponseResult response_;
    // Indexed by sample, not by contact; sampleIndices leads from one to the other.
    Floats weights_;
    ContactJac jacA_;
    ContactJac jacB_;
};

TEST_F(ContactEvaluationTest, RigidPairGradientOfOneContactOffTheCentre) {
    // Identity poses and a zero mass centre make the world frame, B's frame and both levers
    // coincide, so the result can be worked out by hand.
    SetUpPair({}, {}, {0.0f, 0.0f, 0.0f}, {{1.0f, 0.0f, 0.0f}}, {{0.0f, -1.0f, 0.0f}}, {{}});
    weights_[0] = 1.0f;
    Floats gradient(kDofs, 0.0f);
    Floats hessian;
    Run(true, gradient, hessian, nullptr, {0, 1});
    // The gradient is minus J^T f times the weight. For A the translation part is -(0, -1, 0) =
    // (0, 1, 0), and the rotation part is -((1, 0, 0) x (0, -1, 0)) = (0, 0, 1). B gets the
    // opposite of both.
    EXPECT_EQ(gradient, (Floats{0, 1, 0, 0, 0, 1, 0, -1, 0, 0, 0, -1}));
}

TEST_F(ContactEvaluationTest, RigidPairHessianOfACentredContact) {
    const float k = 3.0f;
    // The contact sits at both mass centres, so the levers are zero and every rotational entry
    // must vanish.
    SetUpPair({}, {}, {0.0f, 0.0f, 0.0f}, {{0.0f, 0.0f, 0.0f}}, {{0.0f, 0.0f, 0.0f}}, {{-k, 0, 0, 0, -k, 0, 0, 0, -k}});
    weights_[0] = 1.0f;
    Floats gradient;
    Floats hessian(kDofs * kDofs, 0.0f);
    Run(true, gradient, hessian, nullptr, {0, 1});
    for (int i = 0; i < kDofs; ++i) {
        for (int j = 0; j < kDofs; ++j) {
            // An entry is non-zero only where both dofs are translations along the same axis. With
            // i = 1 and j = 7 both are y, but on different bodies, so -k is expected; i = 1 and j
            // = 1 gives +k.
            const bool translation = i % 6 < 3 && j % 6 < 3 && i % 6 == j % 6;
            const float expected = translation ? (i / 6 == j / 6 ? k : -k) : 0.0f;
            EXPECT_FLOAT_EQ(hessian[size_t(i + j * kDofs)], expected) << i << "," << j;
        }
    }
}

// The closed form of two rigid bodies equals the general path over their written-out Jacobians,
// for rotated bodies, an off-centre mass centre and several contacts with symmetric stiffness.
TEST_F(ContactEvaluationTest, RigidPairClosedFormEqualsTheGeneralPathForTwoBoxes) {
    SetUpTwoBoxes();
    Floats gradientRigid(kDofs, 0.0f);
    Floats gradientGeneral(kDofs, 0.0f);
    Floats hessianRigid(kDofs * kDofs, 0.0f);
    Floats hessianGeneral(kDofs * kDofs, 0.0f);
    // Starts at 1 rather than 0 so that overwriting the energy instead of adding to it would be
    // noticed.
    double energyRigid = 1.0;
    double energyGeneral = 1.0;
    Run(true, gradientRigid, hessianRigid, &energyRigid, {0, 7});
    Run(false, gradientGeneral, hessianGeneral, &energyGeneral, {0, 7});
    // Exact equality: the energy does not depend on the Jacobians, so both modes must sum the same
    // terms in the same way.
    EXPECT_EQ(energyRigid, energyGeneral);
    double expectedEnergy = 1.0;
    for (int k = 0; k < 7; ++k) {
        // The terms are 0.05, 0.15, 0.3, 0.5, 0.75, 1.05 and 1.4, together 4.2, so the energy ends
        // at 5.2.
        expectedEnergy += 0.1 * (k + 1) * double(0.5f + 0.25f * float(k));
    }
    EXPECT_NEAR(energyRigid, expectedEnergy, 1e-12);
    for (int i = 0; i < kDofs; ++i) {
        EXPECT_NEAR(gradientRigid[size_t(i)], gradientGeneral[size_t(i)], 1e-4) << i;
    }
    float largest = 0.0f;
    for (int i = 0; i < kDofs * kDofs; ++i) {
        largest = std::max(largest, std::abs(hessianGeneral[size_t(i)]));
        EXPECT_NEAR(hessianRigid[size_t(i)], hessianGeneral[size_t(i)], 2e-2) << i % kDofs << "," << i / kDofs;
    }
    // Shows that the Hessian is large next to the absolute tolerance of 2e-2; with entries near
    // zero the comparison above would prove nothing.
    EXPECT_GT(largest, 100.0f);
    for (int i = 0; i < 6; ++i) {
        for (int j = 6; j < kDofs; ++j) {
            // Compared without tolerance, so the two off-diagonal blocks must agree to the last
            // bit, not merely up to rounding.
            EXPECT_EQ(hessianRigid[size_t(i + j * kDofs)], hessianRigid[size_t(j + i * kDofs)]) << "H_BA mirrors H_AB";
        }
    }
}

// Into a 3-block matrix the pair adds exactly what it adds into a dense one, wherever the bodies sit
// among the matrix's dofs (here B first, a third body's dofs between, A last); a block the pattern
// lacks is reported and left out, and the rest still lands.
TEST_F(ContactEvaluationTest, RigidPairIntoBlockSparseAddsWhatItAddsIntoADenseMatrix) {
    SetUpTwoBoxes();
    Floats noGradient;
    Floats dense(kDofs * kDofs, 0.0f);
    // Runs while the records still carry the dofs 0 to 11, before they are renumbered below; this
    // result is the reference for the sparse matrix.
    Run(true, noGradient, dense, nullptr, {0, 7});

    constexpr int kStartA = 12;
    constexpr int kStartB = 0;
    // Six blocks of three dofs make 18 dofs: B fills blocks 0 and 1, the third body 2 and 3, and A
    // 4 and 5.
    constexpr int kBlocks = 6;
    for (const auto& [jac, start] : {std::pair{&jacA_, kStartA}, std::pair{&jacB_, kStartB}}) {
        for (int k = 0; k < jac->nContacts; ++k) {
            for (int i = 0; i < 6; ++i) {
                jac->RowIndices(k)[i] = start + i;
            }
        }
        // The index groups built in the setup describe the old numbers and have to be rebuilt
        // after the renumbering.
        jac->CompressIndices();
    }
    // The dense matrix's entry at global dofs (row, col), or 0 where neither body has them.
    const auto denseAt = [&dense](int row, int col) {
        // Maps a global dof to its place in the dense reference: 13 becomes 1 (A), 2 becomes 8
        // (B), and 7 becomes -1, as it belongs to the third body.
        const auto local = [](int g) { return g >= kStartA ? g - kStartA : g < kStartB + 6 ? 6 + g - kStartB : -1; };
        const int i = local(row);
        const int j = local(col);
        return i < 0 || j < 0 ? 0.0f : dense[size_t(i + j * kDofs)];
    };
    auto& reports = testing::RecordAssertions();
    // The complete pattern has to come first: the reports pile up over both passes, and the checks
    // expect none after the first and one after the second.
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "every block stored" : "block (0, 0) missing");
        DynamicArray<int> ptr{0};
        DynamicArray<int> idx;
        for (int r = 0; r < kBlocks; ++r) {
            for (int c = 0; c < kBlocks; ++c) {
                // Without block (0, 0) the first row stores five blocks instead of six, so its
                // later blocks move up one place and have to be found by column number.
                if (complete || r != 0 || c != 0) {
                    idx.push_back(c);
                }
            }
            ptr.push_back(int(idx.size()));
        }
        DynamicArray<float> values;
        values.Resize(idx.size() * 9);
        for (size_t v = 0; v < values.size(); ++v) {
            // Non-zero start values show that the pair adds to what is stored. The period of 17
            // does not divide evenly into the nine values of a block, so neighbouring blocks start
            // out differently.
            values[v] = 0.25f * float(v % 17);
        }
        // Copied before the values are moved into the matrix, because they are needed afterwards
        // for the expected sums.
        const Floats before(values.begin(), values.end());
        OwningBlockSparseMatrix<3> matrix(kBlocks, std::move(ptr), std::move(idx), std::move(values));
        MatrixViewVariant op = MakeView(matrix);
        const ContactJac* jacs[2] = {&jacA_, &jacB_};
        AssembleCollisionResponseRange(registry_, a_, b_, {0, 7}, detection_, response_, Span<const float>(weights_),
                                       Span<const ContactJac* const>(jacs, 2), nullptr, nullptr, {0, nullptr}, op,
                                       true);
        for (int r = 0; r < kBlocks; ++r) {
            for (int k = 0; k < matrix._ptr[r + 1] - matrix._ptr[r]; ++k) {
                const int c = matrix._idx[matrix._ptr[r] + k];
                for (int lr = 0; lr < 3; ++lr) {
                    for (int lc = 0; lc < 3; ++lc) {
                        const float* stored = &matrix.BlockValue(r, k, lr, lc);
                        // The offset of the stored value gives its place in the copy, so the check
                        // does not rely on how a block orders its nine values. Blocks of the third
                        // body expect their old value unchanged.
                        const float expected =
                            before[size_t(stored - matrix._v.data())] + denseAt(3 * r + lr, 3 * c + lc);
                        // The equality is exact: the start value is expected to receive the pair's
                        // finished sum in one addition, since adding contact by contact could
                        // round differently.
                        ASSERT_EQ(*stored, expected) << 3 * r + lr << "," << 3 * c + lc;
                    }
                }
            }
        }
        // The missing block must be reported once, not once for each of its nine entries or each
        // of the seven contacts.
        ASSERT_EQ(reports.size(), complete ? 0u : 1u);
    }
    EXPECT_NE(reports[0].message.find("is not stored"), std::string::npos) << reports[0].message;
}

// A record with a basis maps its side: with U on B (two reduced dofs at 6 and 7) the result is
// P^T H P and P^T g, P the map from the 8 reduced-or-rigid dofs onto the 12 rigid ones.
TEST_F(ContactEvaluationTest, RigidPairMapsASideThroughItsBasis) {
    const TransformRT poseA{AxisAngle({0.0f, 1.0f, 0.2f}, 0.4f), {0.0f, 0.3f, 0.0f}};
    const TransformRT poseB{AxisAngle({1.0f, 0.0f, 0.3f}, -0.6f), {0.0f, 0.2f, 0.0f}};
    SetUpPair(poseA, poseB, {0.0f, 0.0f, 0.0f}, {{0.03f, 0.05f, -0.02f}, {-0.04f, 0.05f, 0.01f}},
              {{0.1f, 2.0f, 0.0f}, {0.0f, 1.5f, -0.2f}},
              {{-50, 1, 0, 1, -800, 2, 0, 2, -45}, {-30, 0, 1, 0, -600, 0, 1, 0, -20}});
    Floats gradient(kDofs, 0.0f);
    Floats hessian(kDofs * kDofs, 0.0f);
    // The full 12-dof result is taken first, while B's record still has its rigid dofs; it is
    // projected by hand below.
    Run(true, gradient, hessian, nullptr, {0, 2});

    // Stored column by column: the first six numbers are the rigid motion of reduced dof 6, the
    // last six that of dof 7.
    const Floats U{1.0f, 0.5f, 0.0f, 0.2f, 0.0f, -1.0f, 0.0f, 1.0f, 2.0f, 0.0f, 0.3f, 0.1f}; // 6 x 2
    // The record now has one index list shared by both contacts, which is why only RowIndices(0)
    // is filled.
    jacB_.Resize(true, false, 6, 2, 2);
    jacB_.RowIndices(0)[0] = 6;
    jacB_.RowIndices(0)[1] = 7;
    jacB_.basis = {6, 2, U.data()};
    jacB_.CompressIndices();
    Floats reducedGradient(8, 0.0f);
    Floats reducedHessian(64, 0.0f);
    const ContactJac* jacs[2] = {&jacA_, &jacB_};
    MatrixViewVariant op = DenseMatrixView(reducedHessian.data(), 8, 8);
    AssembleCollisionResponseRange(registry_, a_, b_, {0, 2}, detection_, response_, Span<const float>(weights_),
                                   Span<const ContactJac* const>(jacs, 2), nullptr, nullptr,
                                   {8, reducedGradient.data()}, op, true);
    // A's dofs pass through unchanged, and B's go through U. P(7, 6) is U[1] = 0.5 and P(7, 7) is
    // U[7] = 1; a dof of B never mixes with a reduced dof below 6.
    auto P = [&](int full, int reduced) -> double {
        if (full < 6) {
            return full == reduced ? 1.0 : 0.0;
        }
        return reduced < 6 ? 0.0 : U[size_t((full - 6) + 6 * (reduced - 6))];
    };
    for (int i = 0; i < 8; ++i) {
        double g = 0.0;
        for (int f = 0; f < kDofs; ++f) {
            g += P(f, i) * gradient[size_t(f)];
        }
        // The tolerance grows with the expected value, since the projected entries can differ
        // widely in size and the assembly works in single precision.
        EXPECT_NEAR(reducedGradient[size_t(i)], g, 1e-4 * (1.0 + std::abs(g))) << i;
        for (int j = 0; j < 8; ++j) {
            double h = 0.0;
            for (int f = 0; f < kDofs; ++f) {
                for (int e = 0; e < kDofs; ++e) {
                    h += P(f, i) * hessian[size_t(f + e * kDofs)] * P(e, j);
                }
            }
            EXPECT_NEAR(reducedHessian[size_t(i + 8 * j)], h, 1e-3 * (1.0 + std::abs(h))) << i << "," << j;
        }
    }
}

// The exported entry point evaluates every detected contact of the pair, in either mode.
TEST_F(ContactEvaluationTest, ExportedEntryPointCoversTheWholeDetectionResult) {
    SetUpPair({}, {AxisAngle({0.0f, 0.0f, 1.0f}, 0.3f), {0.0f, 0.1f, 0.0f}}, {0.0f, 0.0f, 0.0f},
              {{0.02f, 0.05f, 0.01f}, {-0.03f, 0.05f, 0.0f}, {0.0f, 0.05f, 0.04f}},
              {{0.0f, 1.0f, 0.1f}, {0.2f, 2.0f, 0.0f}, {0.0f, 0.5f, 0.0f}},
              {{-9, 0, 0, 0, -90, 0, 0, 0, -8}, {-7, 0, 0, 0, -70, 0, 0, 0, -6}, {-5, 0, 0, 0, -50, 0, 0, 0, -4}});
    for (const bool rigidPair : {false, true}) {
        Floats rangeGradient(kDofs, 0.0f);
        Floats rangeHessian(kDofs * kDofs, 0.0f);
        double rangeEnergy = 0.0;
        // The range {0, 3} names all three contacts explicitly; the entry point below takes no
        // range and must reach the same bits.
        Run(rigidPair, rangeGradient, rangeHessian, &rangeEnergy, {0, 3});
        Floats gradient(kDofs, 0.0f);
        Floats hessian(kDofs * kDofs, 0.0f);
        double energy = 0.0;
        const ContactJac* jacs[2] = {&jacA_, &jacB_};
        AssembleCollisionResponse(registry_, a_, b_, detection_, response_, Span<const float>(weights_),
                                  Span<const ContactJac* const>(jacs, 2), nullptr, &energy,
                                  DenseVectorViewOf<float>(gradient.data(), kDofs),
                                  DenseMatrixView(hessian.data(), kDofs, kDofs), rigidPair);
        EXPECT_EQ(energy, rangeEnergy);
        EXPECT_EQ(gradient, rangeGradient);
        EXPECT_EQ(hessian, rangeHessian);
        // Guards against two results that agree only because neither call added anything.
        EXPECT_NE(gradient, Floats(kDofs, 0.0f));
    }
    // No detected contact: nothing is added.
    ContactDetectionResult empty;
    // The response still holds three contacts, so the zero result shows that the number of
    // contacts comes from the detection result.
    Floats gradient(kDofs, 0.0f);
    double energy = 0.0;
    const ContactJac* jacs[2] = {&jacA_, &jacB_};
    AssembleCollisionResponse(registry_, a_, b_, empty, response_, Span<const float>(weights_),
                              Span<const ContactJac* const>(jacs, 2), nullptr, &energy,
                              DenseVectorViewOf<float>(gradient.data(), kDofs), DenseMatrixView(nullptr, 0, 0), false);
    EXPECT_EQ(energy, 0.0);
    EXPECT_EQ(gradient, Floats(kDofs, 0.0f));
}

TEST_F(ContactEvaluationTest, OnlyTheRequestedOutputsChangeAndAnEmptyRangeReadsNothing) {
    SetUpPair({}, {}, {0.0f, 0.0f, 0.0f}, {{0.0f, 0.05f, 0.0f}}, {{0.0f, 2.0f, 0.0f}},
              {{-1, 0, 0, 0, -1, 0, 0, 0, -1}});
    double energy = 0.0;
    Floats none;
    // Null records make the test notice an access: a call that needed them would report an
    // assertion or fail.
    const ContactJac* missing[2] = {nullptr, nullptr};
    auto& reports = testing::RecordAssertions();
    MatrixViewVariant empty = DenseMatrixView(nullptr, 0, 0);
    // Only the energy: the records are not even looked at.
    AssembleCollisionResponseRange(registry_, a_, b_, {0, 1}, detection_, response_, Span<const float>(weights_),
                                   Span<const ContactJac* const>(missing, 2), nullptr, &energy, {0, nullptr}, empty,
                                   false);
    // The single contact has energy 0.1 and weight 0.5, so 0.05 is expected.
    EXPECT_DOUBLE_EQ(energy, 0.1 * weights_[0]);
    // An empty range with everything wanted changes and reads nothing.
    Floats gradient(kDofs, 0.0f);
    Floats hessian(kDofs * kDofs, 0.0f);
    MatrixViewVariant op = DenseMatrixView(hessian.data(), kDofs, kDofs);
    // Contact 1 lies past the only contact. The range is empty, so neither its data nor the null
    // records may be touched, even though all outputs are wanted.
    AssembleCollisionResponseRange(registry_, a_, b_, {1, 1}, detection_, response_, Span<const float>(weights_),
                                   Span<const ContactJac* const>(missing, 2), nullptr, &energy,
                                   {kDofs, gradient.data()}, op, false);
    EXPECT_DOUBLE_EQ(energy, 0.1 * weights_[0]);
    EXPECT_EQ(gradient, Floats(kDofs, 0.0f));
    EXPECT_TRUE(reports.empty());
}

TEST_F(ContactEvaluationTest, MissingOrUnbuiltRecordsAreAssertedAndNothingIsWritten) {
    SetUpPair({}, {}, {0.0f, 0.0f, 0.0f}, {{0.0f, 0.05f, 0.0f}}, {{0.0f, 2.0f, 0.0f}},
              {{-1, 0, 0, 0, -1, 0, 0, 0, -1}});
    auto& reports = testing::RecordAssertions();
    Floats gradient(kDofs, 0.0f);
    Floats hessian(kDofs * kDofs, 0.0f);
    MatrixViewVariant op = DenseMatrixView(hessian.data(), kDofs, kDofs);
    // A's record is valid and comes first, so the zero outputs at the end show that no part of the
    // pair is written when the other side's record cannot be used.
    const ContactJac* withNull[2] = {&jacA_, nullptr};
    AssembleCollisionResponseRange(registry_, a_, b_, {0, 1}, detection_, response_, Span<const float>(weights_),
                                   Span<const ContactJac* const>(withNull, 2), nullptr, nullptr,
                                   {kDofs, gradient.data()}, op, false);
    ContactJac unbuilt;
    // Sized but never compressed, so its index groups do not exist. The check has to catch this
    // separately from a null record.
    unbuilt.Resize(false, false, 6, 6, 1);
    const ContactJac* withUnbuilt[2] = {&jacA_, &unbuilt};
    AssembleCollisionResponseRange(registry_, a_, b_, {0, 1}, detection_, response_, Span<const float>(weights_),
                                   Span<const ContactJac* const>(withUnbuilt, 2), nullptr, nullptr,
                                   {kDofs, gradient.data()}, op, false);
    // Two calls, two reports: each call reports its first unusable record once, and the reports
    // keep the order of the calls.
    ASSERT_EQ(reports.size(), 2u);
    // The expression is compared as text, so renaming the checked variable in the assembly code
    // breaks this test.
    EXPECT_EQ(reports[0].expression, "jac");
    EXPECT_EQ(reports[0].message, "Contact Jacobian must exist");
    EXPECT_EQ(reports[1].expression, "jac->groupsInitialized");
    EXPECT_EQ(reports[1].message, "Index groups not initialized");
    EXPECT_NE(reports[0].file.find("tarvo_contact"), std::string::npos);
    EXPECT_EQ(gradient, Floats(kDofs, 0.0f));
    EXPECT_EQ(hessian, Floats(kDofs * kDofs, 0.0f));
}

// Hessian batches: consecutive entries whose lists equal the batch's first in every record, at most
// six. A record's lists are given per entry ('a', 'b': two different lists of three dofs); a record
// named by one letter shares that list.
TEST(ContactBatches, EntriesWithTheSameListsUpToSixFormABatch) {
    // batches lists the expected lengths from the start of range to its end, so they add up to the
    // size of the range.
    struct Case {
        const char* name;
        std::vector<std::string> records;
        Interval<int> range;
        std::vector<int32_t> batches;
    };
    const Case cases[] = {
        {"seven identical lists", {"aaaaaaa"}, {0, 7}, {6, 1}},
        {"one record changes its list", {"aaaaaaa", "aabbbbb"}, {0, 7}, {2, 5}},
        {"a list that comes back starts a new batch", {"aaaabaa"}, {0, 7}, {4, 1, 2}},
        {"a shared list always agrees", {"b", "aaaaaaa"}, {0, 7}, {6, 1}},
        {"a range inside the entries", {"abbbbbb"}, {2, 7}, {5}},
        {"no records", {}, {0, 13}, {6, 6, 1}},
    };
    for (const Case& c : cases) {
        // Held through pointers so that the addresses collected in jacs stay valid while this
        // vector grows.
        std::vector<std::unique_ptr<ContactJac>> records;
        std::vector<const ContactJac*> jacs;
        for (const std::string& lists : c.records) {
            const bool shared = lists.size() == 1;
            auto& jac = *records.emplace_back(std::make_unique<ContactJac>());
            jac.Resize(shared, false, 3, 3, 7);
            for (size_t k = 0; k < lists.size(); ++k) {
                // The lists are dofs 0 to 2 for 'a' and 6 to 8 for 'b', so they have no dof in
                // common.
                const int first = lists[k] == 'a' ? 0 : 6;
                for (int i = 0; i < 3; ++i) {
                    jac.RowIndices(int32_t(k))[i] = first + i;
                }
            }
            jac.CompressIndices();
            jacs.push_back(&jac);
        }
        std::vector<int32_t> batches;
        // Each batch starts where the last one ended. In "aaaabaa" they start at 0, 4 and 5,
        // giving 4, 1 and 2: the final 'a' entries do not rejoin the first batch. The limit of 20
        // and the minimum step of 1 end the loop even if a length of zero or less comes back.
        for (int s = c.range.begin; s < c.range.end && batches.size() < 20;) {
            batches.push_back(
                ContactBatchLength(Span<const ContactJac* const>(jacs.data(), jacs.size()), s, c.range.end));
            s += std::max(batches.back(), 1);
        }
        EXPECT_EQ(batches, c.batches) << c.name;
    }
}

} // namespace
} // namespace tarvo
