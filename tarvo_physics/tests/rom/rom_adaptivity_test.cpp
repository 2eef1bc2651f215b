// Reduced-order actors whose make-up changes during a run: the contact-force-informed and neural
// affine bases derived before every step, switching between reduced and full order, and sample
// meshes that follow the contacts. The systems are driven on hand-made components where that
// shows a case best, and through scenes where the step's order matters.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ai/mlp_test_networks.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_debug_draw.h"
#include "tarvo_physics/tarvo_scene.h"

#include "rom/rom_scene_fixture.h"
#include "testing/context_fixtures.h"
#include "testing/soft_meshes.h"
#include "utils/log_capture.h"

#include "scene/tarvo_context_impl.h"
#include "shape/tarvo_shape.h"
#include "rom/tarvo_soft_rom_adaptivity.h"
#include "rom/tarvo_soft_rom_components.h"
#include "rom/tarvo_soft_rom_neural_net_crom_systems.h"
#include "rom/tarvo_soft_rom_switching.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using testing::MakeLayer;
using Vec3 = NdArray<float, 3>;
using rom::RomConstVectorView;
using rom::RomVectorView;
using rom::ViewOf;

// Element (i, j) is value(i, j). Rows follow the layout that the tests use throughout, 3 * node +
// axis, so a callback gets the node as i / 3 and the axis as i % 3. Row 7, for example, is axis y
// of node 2.
RomRowMatrix Matrix3N(int rows, int cols, const std::function<float(int, int)>& value) {
    RomRowMatrix m(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            m(i, j) = value(i, j);
        }
    }
    return m;
}

// v minus its projections on the orthonormal vectors q.
void RemoveProjections(const std::vector<std::vector<double>>& q, std::vector<double>& v) {
    // Each dot product is taken with v as the earlier vectors have already left it, not with the
    // original v. This also removes part of the rounding error those earlier steps left behind. An
    // empty q leaves v as it is, and every u must be at least as long as v.
    for (const auto& u : q) {
        double dot = 0.0;
        for (size_t i = 0; i < v.size(); ++i) {
            dot += u[i] * v[i];
        }
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] -= dot * u[i];
        }
    }
}

double SquaredNorm(const std::vector<double>& v) {
    double sum = 0.0;
    for (const double x : v) {
        sum += x * x;
    }
    return sum;
}

std::vector<double> Column(const RomRowMatrix& m, int j) {
    // The copy goes from float to double, so the orthogonalisation in OutsideSpan adds hardly any
    // rounding error to that of the matrix itself.
    std::vector<double> v(static_cast<size_t>(m.Rows()));
    for (int i = 0; i < m.Rows(); ++i) {
        v[size_t(i)] = m(i, j);
    }
    return v;
}

// How far the columns of a leave the span of the columns of b (relative).
double OutsideSpan(const RomRowMatrix& a, const RomRowMatrix& b) {
    // Builds an orthonormal basis q from the columns of b, then takes the worst column of a by the
    // share of its length that q cannot reproduce. A column inside the span gives 0 and one at
    // right angles to it gives 1. With b = (1, 0, 0) and a = (1, 1, 0), the rest has squared
    // length 1 of 2, so the result is about 0.71. The measure works one way only: equal spans need
    // a second call with the arguments swapped.
    std::vector<std::vector<double>> q;
    for (int j = 0; j < b.Cols(); ++j) {
        std::vector<double> v = Column(b, j);
        RemoveProjections(q, v);
        const double norm = std::sqrt(SquaredNorm(v));
        // A column that is zero or repeats earlier ones leaves next to nothing here. Scaling that
        // remainder to length 1 would add a direction made of rounding noise to q and make the
        // span look larger than it is.
        if (norm > 1e-8) {
            for (double& x : v) {
                x /= norm;
            }
            q.push_back(v);
        }
    }
    double worst = 0.0;
    for (int j = 0; j < a.Cols(); ++j) {
        std::vector<double> v = Column(a, j);
        const double total = SquaredNorm(v);
        RemoveProjections(q, v);
        // The lower bound on total makes a zero column of a count as 0 instead of 0 / 0. Such a
        // column lies in every span.
        worst = std::max(worst, std::sqrt(SquaredNorm(v) / std::max(total, 1e-30)));
    }
    return worst;
}

// ---- contact-force-informed basis

struct AdaptiveBasisFixture {
    // Four nodes; candidate j moves node j along x and node (j + 1) % 4 along y, so that forces
    // pick candidates by node and axis.
    AdaptiveBasisFixture() {
        strategy.numAdaptiveBasis = 4;
        // Candidate 3, for example, is 1 in row 9 (node 3, x) and in row 1 (node 0, y), because (3
        // + 1) % 4 wraps to node 0. No candidate has an entry in a z row, so a force along z
        // cannot favour one of them.
        strategy.candidateBasis = Matrix3N(12, 4, [](int row, int j) {
            const int node = row / 3, axis = row % 3;
            return (node == j && axis == 0) || (node == (j + 1) % 4 && axis == 1) ? 1.0f : 0.0f;
        });
        // The reference basis has two columns, the shifts of all nodes along x and along y. Its
        // column count differs from the three or four columns that several tests expect in the
        // alternative basis.
        basis._referenceBasis = Matrix3N(12, 2, [](int row, int j) { return row % 3 == j ? 1.0f : 0.0f; });
    }

    // Entries are appended and not merged, so one node can carry several forces. The cancellation
    // test relies on that.
    void Add(int node, Vec3 force) { forces.forces.push_back(NodeContactForce{node, force}); }

    // Runs the system directly on the fixture's own components, without a scene or registry. A
    // test can change the strategy, forces or frames between two calls and see the effect on the
    // same basis object.
    void Update() { rom::UpdateContactForceInformedBasis(entt::get_t<TagRomActor>{}, strategy, &forces, &root, rigid, basis); }

    // The candidate index of each alternative column.
    std::vector<int> Picked() const {
        // Columns are matched by exact float equality, so this works only while the chosen
        // candidates arrive unscaled and unrotated. A column that equals no candidate, such as a
        // required mode, is skipped, and the result can then be shorter than the number of
        // alternative columns.
        std::vector<int> picked;
        for (int c = 0; c < basis._alternativeBasis.Cols(); ++c) {
            for (int j = 0; j < strategy.candidateBasis.Cols(); ++j) {
                bool same = true;
                for (int r = 0; r < 12; ++r) {
                    same = same && basis._alternativeBasis(r, c) == strategy.candidateBasis(r, j);
                }
                if (same) {
                    picked.push_back(j);
                    break;
                }
            }
        }
        return picked;
    }

    CRomAdaptiveBasisContactForceInformed strategy;
    CQueryNodeContactForces forces;
    CRootTransform root;
    CRigidState<TimeStep::Current> rigid;
    CRomLinearBasis basis;
};

TEST(RomContactForceBasis, WithoutForcesTheReferenceBasisIsStagedAndTheAlternativeKept) {
    AdaptiveBasisFixture f;
    // The pattern i + 10 * j makes every column recognisable: entry (5, 2) is 5 + 20 = 25. The
    // flag starts as true so that the test sees the call clear it, while the old alternative
    // columns must survive.
    f.basis._alternativeBasis = Matrix3N(12, 3, [](int i, int j) { return float(i + 10 * j); });
    f.basis._stagingIsAlternative = true;
    f.Update();
    EXPECT_FALSE(f.basis._stagingIsAlternative);
    ASSERT_EQ(f.basis._alternativeBasis.Cols(), 3);
    EXPECT_EQ(f.basis._alternativeBasis(5, 2), 25.0f);
}

// k = C: every candidate, ordered by excitation; equal excitations keep the lower index first.
TEST(RomContactForceBasis, AllCandidatesComeOrderedByExcitation) {
    AdaptiveBasisFixture f;
    f.Add(2, {3.0f, 0.0f, 0.0f});  // candidate 2 by 3
    f.Add(0, {0.0f, -5.0f, 0.0f}); // candidate 3 by 5 (sign does not count)
    f.Add(1, {1.0f, 0.0f, 7.0f});  // candidate 1 by 1; z excites nothing
    f.Update();
    EXPECT_TRUE(f.basis._stagingIsAlternative);
    // Candidate 0 moves node 0 along x and node 1 along y. The forces there are (0, -5, 0) and (1,
    // 0, 7), so both products are 0 and it comes last, after the excitations 5, 3 and 1.
    EXPECT_EQ(f.Picked(), (std::vector<int>{3, 2, 1, 0}));

    // Two of them, after the affine modes that are always kept.
    f.strategy.numAdaptiveBasis = 2;
    // The required column holds 0.5 + row, which matches no candidate. Picked therefore reports
    // two indices although the basis has 1 + 2 = 3 columns, and entry (4, 0) = 4.5 shows that the
    // required column is stored first.
    f.strategy.requiredBasis = Matrix3N(12, 1, [](int i, int) { return 0.5f + float(i); });
    f.Update();
    ASSERT_EQ(f.basis._alternativeBasis.Cols(), 3);
    EXPECT_EQ(f.basis._alternativeBasis(4, 0), 4.5f);
    EXPECT_EQ(f.Picked(), (std::vector<int>{3, 2}));
}

TEST(RomContactForceBasis, OppositeForcesOnOneNodeCancel) {
    AdaptiveBasisFixture f;
    f.Add(1, {4.0f, 0.0f, 0.0f}); // candidate 1
    // Candidate 1 sums to 4 - 4 = 0, while candidate 2 gets 0.5 from node 3 along y. Had the
    // absolute value been taken per force, candidate 1 would have reached 8 and won. The sign may
    // therefore be dropped only after the sum over all forces.
    f.Add(1, {-4.0f, 0.0f, 0.0f});
    f.Add(3, {0.0f, 0.5f, 0.0f}); // candidate 2, weakly
    f.strategy.numAdaptiveBasis = 1;
    f.Update();
    EXPECT_EQ(f.Picked(), (std::vector<int>{2}));
}

// Forces come in world axes; the basis rows are in the actor's frame before its root and rigid
// rotations. Turning the whole scene about z turns the forces with it and picks the same modes.
TEST(RomContactForceBasis, TurningTheSceneAboutZPicksTheSameModes) {
    AdaptiveBasisFixture upright;
    // Excitations in the actor's frame: candidate 0 gets 1 from node 0 along x, candidate 3 gets
    // 0.2 from node 0 along y, candidate 1 gets 2 from node 2 along y and candidate 2 gets 0. The
    // two strongest, in order, are 1 and 0.
    upright.Add(0, {1.0f, 0.2f, 0.0f});
    upright.Add(2, {0.0f, 2.0f, 0.0f});
    upright.strategy.numAdaptiveBasis = 2;
    upright.Update();

    AdaptiveBasisFixture turned;
    const float angle = 1.1f;
    // Quaternions are written x, y, z, w with half the angle, so this is a turn of 1.1 rad and the
    // next one a turn of 0.5 rad. Together the forces turn by 1.6 rad, close to a quarter turn,
    // which nearly swaps the x and y parts.
    const Quaternion rootTurn{0.0f, 0.0f, std::sin(0.5f * angle), std::cos(0.5f * angle)};
    const Quaternion rigidTurn{0.0f, 0.0f, std::sin(0.25f), std::cos(0.25f)};
    turned.root.worldFromLocal.rotation = rootTurn;
    turned.rigid.value.rotation = rigidTurn;
    const Quaternion world = rootTurn * rigidTurn;
    turned.Add(0, world.Rotate({1.0f, 0.2f, 0.0f}));
    turned.Add(2, world.Rotate({0.0f, 2.0f, 0.0f}));
    turned.strategy.numAdaptiveBasis = 2;
    turned.Update();
    EXPECT_EQ(upright.Picked(), (std::vector<int>{1, 0}));
    EXPECT_EQ(turned.Picked(), upright.Picked());

    // Without the frame change the turned forces would pick others.
    AdaptiveBasisFixture ignored;
    // Left in world axes, the force on node 2 becomes about (-2.0, -0.06) and that on node 0 about
    // (-0.23, 0.99). Candidate 2 then leads with 2.0 and candidate 3 follows with 0.99, so the
    // pick would be {2, 3} instead of {1, 0}.
    ignored.Add(0, world.Rotate({1.0f, 0.2f, 0.0f}));
    ignored.Add(2, world.Rotate({0.0f, 2.0f, 0.0f}));
    ignored.strategy.numAdaptiveBasis = 2;
    ignored.Update();
    EXPECT_NE(ignored.Picked(), upright.Picked());
}

// ---- neural affine projection

// Five nodes of two tetrahedra.
std::shared_ptr<TetrahedralMesh> FiveNodeMesh() {
    // The two tetrahedra share the face of nodes 1, 2 and 3. Five nodes give 15 displacement
    // entries, the row count that the neural tests below use as a plain number.
    const std::vector<Vec3> nodes = {Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}, Vec3{1, 1, 1}};
    const std::vector<NdArray<int, 4>> tets = {NdArray<int, 4>{0, 1, 2, 3}, NdArray<int, 4>{1, 2, 3, 4}};
    return std::make_shared<TetrahedralMesh>(Span<const Vec3>(nodes.data(), nodes.size()),
                                             Span<const NdArray<int, 4>>(tets.data(), tets.size()));
}

RomVector VectorOf(const std::vector<float>& values) {
    RomVector v(int32_t(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        v[int32_t(i)] = values[i];
    }
    return v;
}

// A decoder whose output per node is W z (the position weights 0), destandardised by mean 0 and
// deviation 1, or a hidden ELU layer first when `nonlinear`.
MLP LatentDecoder(int L, const std::vector<float>& W, bool nonlinear) {
    // The input of the network is the L latent values followed by the three coordinates of a node,
    // hence L + 3 columns. W is read row by row as a 3 x L matrix, with one row per displacement
    // axis.
    DynamicArray<ai::MlpLayer> layers;
    std::vector<float> first;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < L + 3; ++c) {
            // In the nonlinear case the position columns get weights such as 0.3 * (2 + 1) = 0.9
            // for r = 1 and the last coordinate. The output then depends on the node as well as on
            // z, so the decoder's Jacobian varies over the mesh.
            first.push_back(c < L ? W[size_t(r * L + c)] : (nonlinear ? 0.3f * float(c - L + r) : 0.0f));
        }
    }
    if (nonlinear) {
        layers.push_back(MakeLayer(3, L + 3, first, {0.1f, -0.2f, 0.05f}, {1.0f, ai::ActivationType::Elu}));
        // The second layer is linear and mixes the three hidden values, so each displacement axis
        // depends on more than one ELU unit.
        layers.push_back(MakeLayer(3, 3, {1.0f, 0.5f, 0.0f, -0.5f, 1.0f, 0.25f, 0.0f, 0.75f, 1.0f}, {0, 0, 0}, {}));
    } else {
        layers.push_back(MakeLayer(3, L + 3, first, {0.0f, 0.0f, 0.0f}, {}));
    }
    return MLP(std::move(layers));
}

rom::NeuralNetCromData NeuralModel(int L, const std::vector<float>& W, bool nonlinear, int numNodes) {
    // The last member is a zero latent vector of length L, and the encoder is attached further
    // down. numNodes must be the node count of the mesh that will use the model, because the
    // encoder takes 3 * numNodes inputs; the decoder works per node and does not depend on it.
    rom::NeuralNetCromData model{false,
                                 L,
                                 std::nullopt,
                                 std::nullopt,
                                 CromDecoderModel{LatentDecoder(L, W, nonlinear), VectorOf({0, 0, 0, 1, 1, 1})},
                                 VectorOf(std::vector<float>(size_t(L), 0.0f))};
    // The encoder is the decoder's least-squares inverse for the linear decoder: z = (1/N) sum W^T u_i
    // when W has orthonormal columns.
    std::vector<float> E;
    for (int c = 0; c < L; ++c) {
        for (int i = 0; i < 3 * numNodes; ++i) {
            // Row c of E repeats column c of W for each node, divided by the node count. If every
            // node moves by W z, the sum over N nodes is N * (W^T W) z / N = z. With kOrthonormalW
            // and five nodes, the entry for c = 0 and i = 4 (node 1, y) is 0.8 / 5 = 0.16.
            E.push_back(W[size_t((i % 3) * L + c)] / float(numNodes));
        }
    }
    DynamicArray<ai::MlpLayer> encoder;
    encoder.push_back(MakeLayer(L, 3 * numNodes, E, std::vector<float>(size_t(L), 0.0f), {}));
    model.encoder = MLP(std::move(encoder));
    model.encoderStandardizeQ = VectorOf({0, 0, 0, 1, 1, 1});
    return model;
}

struct NeuralFixture {
    // Holds each component that the projection reads or writes, so the tests need no scene. The
    // reference basis is all zeros, which keeps it from passing for a staged result, and the
    // vectors are sized from the mesh before the first call. The pivot lies off the origin, so it
    // matters once a test sets a rigid rotation.
    NeuralFixture(experimental::NeuralAffineRomMethod method, rom::NeuralNetCromData model)
        : strategy(experimental::NeuralAffineRomParams{"net", method}, std::move(model)) {
        mesh.mesh = FiveNodeMesh();
        const int32_t n = 3 * mesh.mesh->GetNumNodes();
        displacement.value.Resize(n);
        displacement.value.SetZero();
        basis._referenceBasis = Matrix3N(n, 2, [](int, int) { return 0.0f; });
        positions.value.Resize(n);
        positions.value.SetZero();
        pivot.value = {0.25f, 0.25f, 0.25f};
    }

    void Project() {
        // The strategy keeps latentState, inputHistory and historyCount from one call to the next.
        // The result therefore depends on earlier calls as well as on the current displacement,
        // and tests that want a given start must set latentState before calling.
        rom::ProjectNeuralAffineRom(entt::get_t<TagRomActor>{}, strategy, displacement, basis, mesh, rigid, pivot, positions);
    }

    void SetDisplacement(const std::function<float(int)>& value) {
        for (int i = 0; i < displacement.value.Rows(); ++i) {
            displacement.value[i] = value(i);
        }
    }

    CNeuralAffineRomStrategy strategy;
    soft::SoftDisplacement displacement;
    CRomLinearBasis basis;
    CTetrahedralMesh mesh;
    CRigidState<TimeStep::Current> rigid;
    CMeshPivot pivot;
    CAuxiliaryPositionsForRomRigidTransform positions;
};

const std::vector<float> kOrthonormalW = {0.6f, 0.0f, 0.8f, 0.0f, 0.0f, 1.0f}; // 3 x 2, orthonormal columns

// The blend uses the window once it is full: before, each call stages the encoder's basis.
TEST(RomNeuralAffine, TheHistoryBlendFollowsTheEncoderForTwentyCallsThenBlends) {
    NeuralFixture encoder(experimental::NeuralAffineRomMethod::Encoder, NeuralModel(2, kOrthonormalW, true, 5));
    NeuralFixture blend(experimental::NeuralAffineRomMethod::EncoderHistoryBlend,
                        NeuralModel(2, kOrthonormalW, true, 5));
    // Both fixtures get the same displacement at each call, so any difference between the two
    // bases comes from the method alone. The last pass is the one in which the blend must show.
    for (int call = 1; call <= 21; ++call) {
        // Amplitude and phase both change with the call, which makes the displacements in the
        // window clearly different from each other. A window of repeated or merely scaled inputs
        // would hold too little to fit a subspace to.
        const auto u = [call](int i) { return 0.05f * float(call) * std::sin(float(i + call * call)); };
        encoder.SetDisplacement(u);
        blend.SetDisplacement(u);
        encoder.Project();
        blend.Project();
        ASSERT_TRUE(blend.basis._stagingIsAlternative);
        const RomRowMatrix& a = encoder.basis._alternativeBasis;
        const RomRowMatrix& b = blend.basis._alternativeBasis;
        ASSERT_EQ(b.Rows(), 15);
        ASSERT_EQ(b.Cols(), 2);
        double difference = 0.0;
        for (int i = 0; i < 15; ++i) {
            for (int j = 0; j < 2; ++j) {
                difference = std::max(difference, double(std::abs(a(i, j) - b(i, j))));
            }
        }
        if (call <= 20) {
            // The comparison is exact because both methods must take the same path while the
            // window fills. Call 20 brings the count to 20 and still stages the encoder's basis;
            // call 21 is the first one that blends.
            EXPECT_EQ(difference, 0.0) << call;
            EXPECT_EQ(blend.strategy.historyCount, call);
        } else {
            EXPECT_GT(difference, 1e-3) << call;
            // The count and the stored inputs stay at 20 after the 21st call, so the history is a
            // bounded window and does not grow with the length of a run.
            EXPECT_EQ(blend.strategy.historyCount, 20);
            EXPECT_EQ(blend.strategy.inputHistory.size(), 20u);
            // An orthonormal basis.
            for (int p = 0; p < 2; ++p) {
                for (int q = 0; q < 2; ++q) {
                    double dot = 0.0;
                    for (int i = 0; i < 15; ++i) {
                        // Each dot product of two columns is summed in double, so the tolerance of
                        // 1e-4 is left for the error of the basis itself.
                        dot += double(b(i, p)) * b(i, q);
                    }
                    EXPECT_NEAR(dot, p == q ? 1.0 : 0.0, 1e-4);
                }
            }
        }
    }
}

// A linear decoder with its exact encoder: the regressed subspace is the decoder's tangent space,
// every angle 0, and the blend gives that span back.
TEST(RomNeuralAffine, EqualSubspacesGiveBackTheirSpan) {
    NeuralFixture f(experimental::NeuralAffineRomMethod::EncoderHistoryBlend, NeuralModel(2, kOrthonormalW, false, 5));
    // The window is full after 20 calls, so the last three calls run the blend. Stopping at 20
    // would test only the encoder's basis.
    for (int call = 1; call <= 23; ++call) {
        // The two latent values follow different frequencies, so the window covers both latent
        // directions. If they stayed proportional, the history would describe a single direction
        // and no two-column subspace could be found from it.
        const float z0 = std::sin(float(call)), z1 = std::cos(2.0f * float(call));
        f.SetDisplacement([&](int i) { return kOrthonormalW[size_t((i % 3) * 2)] * z0 + kOrthonormalW[size_t((i % 3) * 2 + 1)] * z1; });
        f.Project();
    }
    const RomRowMatrix tangent = Matrix3N(15, 2, [](int i, int j) { return kOrthonormalW[size_t((i % 3) * 2 + j)]; });
    // Containment is tested both ways. The first check alone would also pass for a basis that
    // spans more than the tangent space, and the second alone for one that has lost a direction.
    EXPECT_LT(OutsideSpan(tangent, f.basis._alternativeBasis), 1e-3);
    EXPECT_LT(OutsideSpan(f.basis._alternativeBasis, tangent), 1e-3);
}

// Started at the latent state that reproduces the displacement, the fit takes a zero step and
// stops; the basis is the decoder's local Jacobian there.
TEST(RomNeuralAffine, GaussNewtonAtAnExactStateStaysThere) {
    NeuralFixture f(experimental::NeuralAffineRomMethod::GaussNewton, NeuralModel(2, kOrthonormalW, true, 5));
    // The quaternion holds half the angle, so this is a turn of 0.4 rad about z. With a rotation
    // and a translation present, the fit can find the latent state only if it accounts for the
    // same rigid motion that went into the displacement.
    f.rigid.value.rotation = {0.0f, 0.0f, std::sin(0.2f), std::cos(0.2f)};
    f.rigid.value.translation = {0.1f, -0.2f, 0.3f};
    const RomVector exact = VectorOf({0.3f, -0.4f});
    RomVector world(15), buffer(15);
    RomRowMatrix J(15, 2), local(15, 2);
    // Produces the displacement that belongs to the exact latent state under the fixture's rigid
    // pose, together with two Jacobians. The test later compares the staged basis with local and
    // not with J, since the basis is kept in the frame before the rigid rotation.
    rom::neural_net_crom::ResolveDisplacementAndJacobian(*f.mesh.mesh, {}, f.strategy.model, f.strategy.decoderData,
                                                    RomConstVectorView(exact.Data(), 2), RomVectorView(world.Data(), 15),
                                                    ViewOf(J), &f.rigid.value, &f.pivot, RomVectorView(buffer.Data(), 15),
                                                    ViewOf(local));
    f.SetDisplacement([&](int i) { return world[i]; });
    // The fit starts from the stored latent state. Placing the exact solution there leaves a
    // residual of about zero, so only rounding can move it, hence the tight tolerance of 1e-5.
    f.strategy.latentState = exact;
    f.Project();
    EXPECT_NEAR(f.strategy.latentState[0], 0.3f, 1e-5f);
    EXPECT_NEAR(f.strategy.latentState[1], -0.4f, 1e-5f);
    for (int i = 0; i < 15; ++i) {
        for (int j = 0; j < 2; ++j) {
            EXPECT_NEAR(f.basis._alternativeBasis(i, j), local(i, j), 1e-5f) << i << " " << j;
        }
    }

    // From elsewhere it finds the state.
    f.strategy.latentState = VectorOf({0.1f, -0.1f});
    f.Project();
    EXPECT_NEAR(f.strategy.latentState[0], 0.3f, 1e-3f);
    EXPECT_NEAR(f.strategy.latentState[1], -0.4f, 1e-3f);
}

// Every node's displacement is relu(z) - 3 relu(z - 1): rising up to z = 1, falling after. From
// just below the kink, every trial of the line search towards the far target lands past the kink
// and is worse: the latent state stays where it was.
TEST(RomNeuralAffine, WhenNoLineSearchTrialHelpsTheLatentStateIsKept) {
    DynamicArray<ai::MlpLayer> layers;
    // An ELU with factor 0 is max(0, x), so the two hidden units are relu(z) and relu(z - 1). The
    // remaining three inputs are the node position and have weight 0, so every node moves alike.
    layers.push_back(MakeLayer(2, 4, {1, 0, 0, 0, 1, 0, 0, 0}, {0.0f, -1.0f}, {0.0f, ai::ActivationType::Elu}));
    layers.push_back(MakeLayer(3, 2, {1, -3, 1, -3, 1, -3}, {0, 0, 0}, {}));
    rom::NeuralNetCromData model{false, 1, std::nullopt, std::nullopt,
                                 CromDecoderModel{MLP(std::move(layers)), VectorOf({0, 0, 0, 1, 1, 1})},
                                 VectorOf({0.999f})};
    NeuralFixture f(experimental::NeuralAffineRomMethod::GaussNewton, std::move(model));
    // The full step lands at z = 10, where the output is 10 - 27 = -17, farther from the target 10
    // than 0.999 is. Past the kink the output is 3 - 2z, so a trial helps only below z = 1.0005.
    // That is about one six-thousandth of the step, far shorter than the trials made.
    f.SetDisplacement([](int) { return 10.0f; });
    f.Project();
    ASSERT_EQ(f.strategy.latentState.Rows(), 1);
    // Exact equality shows that a rejected step leaves the value untouched, with no small
    // remainder added.
    EXPECT_EQ(f.strategy.latentState[0], 0.999f);
    // The basis is the slope at that state.
    ASSERT_EQ(f.basis._alternativeBasis.Cols(), 1);
    // Just below the kink only the first unit is active and the slope is 1. Had a trial been
    // accepted past z = 1, the slope would be 1 - 3 = -2.
    EXPECT_NEAR(f.basis._alternativeBasis(4, 0), 1.0f, 1e-6f);
    EXPECT_TRUE(f.basis._stagingIsAlternative);
}

// ---- through the scene

class RomAdaptiveActorTest : public testing::RomSceneTest {
protected:
    // Gravity along -z and a static ground plane at z = 0.
    void DropOnGround() {
        Error error;
        RigidActorParams floor;
        floor.isStatic = true;
        // The plane has normal +z and offset 0, so it is the surface z = 0. Tests call this before
        // they create the cube, so that ground and gravity are in place from the first step.
        floor.shape = _context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
        _scene->CreateRigidActor(floor, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
    }

    // A flat hierarchy: one leaf per boundary face under the root.
    static ContactSamplesBsh FlatBsh(int faces) {
        ContactSamplesBsh bsh;
        for (int f = 0; f < faces; ++f) {
            // The second argument is the parent's index, and index 0 is the root that a new
            // hierarchy already has. The leaf count must match the boundary faces of the mesh: a
            // block with n cells per edge has 6 * n * n * 2, which is 48 for n = 2 and 108 for n =
            // 3.
            bsh.AddNode({f, 0.0f, {}}, 0);
        }
        return bsh;
    }

    Actor* Create(ShapeHandle shape, const std::function<void(experimental::ExperimentalSoftActorParams&)>& change,
                  Error& error, const std::function<void(SoftActorParams&)>& soft = {}) {
        SoftActorParams params;
        params.shape = shape;
        // The callback soft edits the ordinary actor parameters and may be left empty.
        if (soft) {
            soft(params);
        }
        experimental::ExperimentalSoftActorParams experimentalParams;
        experimentalParams.isRom = true;
        experimentalParams.rom.romSource = "polynomial_crom_order_1";
        // Runs after the defaults are set, so a test can replace any of them, including the ROM
        // source. Without a change the actor has the 12 affine modes of the order 1 model. On
        // refusal the caller gets a null actor and the reason in error.
        change(experimentalParams);
        return experimental::CreateSoftActor(_scene, params, experimentalParams, error);
    }
};

#if defined(TARVO_ENABLE_ROM_ACTORS)

using Change = std::function<void(experimental::ExperimentalSoftActorParams&)>;

Change Adaptive(int numAdaptiveBasis, const char* candidate) {
    // The capture copies the pointer and not the text, so candidate must outlive the returned
    // function; the tests pass string literals. Recentering is switched off first because creation
    // refuses it together with ROM adaptivity.
    return [=](auto& e) {
        e.useRecentering = false;
        e.rom.romAdaptivity.emplace(experimental::ContactForceInformedRomAdaptivityParams{numAdaptiveBasis, candidate});
    };
}

Change Switching(std::variant<experimental::RomFomSwitchingTestOnlyParams, experimental::RomFomSwitchingContactInformedParams> s) {
    // The variant is stored by value, so one helper serves both the test-only and the
    // contact-informed kind. It touches no other setting and can be combined with further changes
    // inside one lambda, as the parked sample mesh test does.
    return [=](auto& e) { e.rom.romFomSwitching = s; };
}

Change Dynamic(float density, const char* name) {
    return [=](auto& e) {
        e.rom.sampleMesh.emplace();
        experimental::SampleMeshInitRandomSampling sampling{1, 1};
        e.rom.sampleMesh->initialSampleMesh = sampling;
        experimental::DynamicSampleMeshBsh dynamic;
        dynamic.bshName = name;
        dynamic.maxSubsamplingDensity = density;
        dynamic.farDistance = 0.5f;
        // dynamicSampleMesh is an optional that holds a variant, and the hierarchy settings are
        // its alternative 0. Make relies on that when it sets the activity distance afterwards.
        e.rom.sampleMesh->dynamicSampleMesh.emplace(dynamic);
    };
}

TEST_F(RomAdaptiveActorTest, CreationChecksTheAdaptiveSwitchingAndSampleMeshSettings) {
    const ShapeHandle shape = Block(3);
    auto& data = ModelDataOf(shape);
    // The number of leaves is read from the mesh itself, so the hierarchy fits the shape and the
    // density cases can fail only on the density.
    const int faces = int(std::dynamic_pointer_cast<const TetrahedralMeshShape>(
                              static_cast<const ContextImpl*>(_context.get())->GetShapeSharedPtr(shape))
                              ->GetMesh()
                              ->GetBoundaryFacesConnectivity()
                              .size());
    data.bsh.emplace("faces", FlatBsh(faces));
    // Each named model breaks one requirement and keeps the rest intact, so the expected message
    // points at a single cause. The value 64 is the node count of a block with three cells per
    // edge, 4 * 4 * 4.
    rom::NeuralNetCromData noEncoder = NeuralModel(2, kOrthonormalW, false, 64);
    noEncoder.encoder.reset();
    noEncoder.encoderStandardizeQ.reset();
    data.rom.emplace("no encoder", rom::RomData{std::in_place_index<2>, noEncoder});
    rom::NeuralNetCromData noStandardization = NeuralModel(2, kOrthonormalW, false, 64);
    noStandardization.encoderStandardizeQ.reset();
    data.rom.emplace("no standardization", rom::RomData{std::in_place_index<2>, noStandardization});
    rom::NeuralNetCromData wide = NeuralModel(2, kOrthonormalW, false, 64);
    {
        DynamicArray<ai::MlpLayer> layers;
        // The layer takes 5 inputs, two latent values and three coordinates, as a proper decoder
        // for L = 2 does. Only the 4 outputs instead of 3 make it unfit for the mesh.
        layers.push_back(MakeLayer(4, 5, std::vector<float>(20, 0.1f), {0, 0, 0, 0}, {}));
        wide.decoder.decoder = MLP(std::move(layers));
    }
    data.rom.emplace("four outputs", rom::RomData{std::in_place_index<2>, std::move(wide)});
    data.rom.emplace("fits", rom::RomData{std::in_place_index<2>, NeuralModel(2, kOrthonormalW, false, 64)});
    const auto neural = [](const char* source, experimental::NeuralAffineRomMethod method) -> Change {
        return [=](auto& e) {
            e.useRecentering = false;
            e.rom.romAdaptivity.emplace(experimental::NeuralAffineRomParams{source, method});
        };
    };
    constexpr const char* kNumText = "ContactForceInformedRomAdaptivityParams: numAdaptiveBasis must be > 0 and <= the "
                                     "num modes in the candidate basis.";
    constexpr const char* kSwitchText = "Invalid RomFomSwitchingTestOnlyParams.";
    constexpr const char* kDensityText = "Invalid maximum subsampling density (maxSubsamplingDensity).";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each row applies one change to the same shape and expects either success or an exact text.
    // Several rows sit on both sides of a limit. Order 2 adds six quadratic terms on three axes,
    // 18 candidate modes, so 18 is accepted and 19 refused. The first switching step must be at
    // least 1 and the second must come later than the first. NaN needs its own row because every
    // ordered comparison with it is false.
    const struct {
        const char* what;
        Change change;
        const char* message; // null: accepted
    } cases[] = {
        {"recentering on", [](auto& e) { e.rom.romAdaptivity.emplace(experimental::ContactForceInformedRomAdaptivityParams{1, "polynomial_crom_order_2"}); },
         "ROM adaptivity is not supported with recentering."},
        {"candidate order 1", Adaptive(1, "polynomial_crom_order_1"),
         "ContactForceInformedRomAdaptivityParams: Polynomial candidate basis order must be oder >= 2."},
        {"candidate order 2, 1 mode", Adaptive(1, "polynomial_crom_order_2"), nullptr},
        {"candidate order 2, 18 modes", Adaptive(18, "polynomial_crom_order_2"), nullptr},
        {"candidate order 2, 19 modes", Adaptive(19, "polynomial_crom_order_2"), kNumText},
        {"candidate order 2, 0 modes", Adaptive(0, "polynomial_crom_order_2"), kNumText},
        {"neural candidate", Adaptive(1, "fits"),
         "ContactForceInformedRomAdaptivityParams requires the new model to be a linear ROM."},
        {"encoder method without encoder", neural("no encoder", experimental::NeuralAffineRomMethod::Encoder),
         "NeuralAffineRomMethod requires an encoder network, but the loaded model does not contain one."},
        {"blend method without encoder", neural("no encoder", experimental::NeuralAffineRomMethod::EncoderHistoryBlend),
         "NeuralAffineRomMethod requires an encoder network, but the loaded model does not contain one."},
        {"encoder without standardization", neural("no standardization", experimental::NeuralAffineRomMethod::Encoder),
         "NeuralAffineRomMethod requires input standardization data (mean and stdev), but the loaded model does not "
         "contain it."},
        {"fit without encoder", neural("no encoder", experimental::NeuralAffineRomMethod::GaussNewton), nullptr},
        {"four-output decoder", neural("four outputs", experimental::NeuralAffineRomMethod::GaussNewton),
         "The neural CROM does not fit the actor's mesh."},
        {"encoder of the mesh", neural("fits", experimental::NeuralAffineRomMethod::Encoder), nullptr},
        {"not a network", neural("polynomial_crom_order_2", experimental::NeuralAffineRomMethod::GaussNewton),
         "NeuralAffineRomParams requires the neuralCromSource to be a neural network CROM model."},
        {"switch {3, 4}", Switching(experimental::RomFomSwitchingTestOnlyParams{3, 4}), nullptr},
        {"switch {0, 5}", Switching(experimental::RomFomSwitchingTestOnlyParams{0, 5}), kSwitchText},
        {"switch {3, 3}", Switching(experimental::RomFomSwitchingTestOnlyParams{3, 3}), kSwitchText},
        {"switch {4, 3}", Switching(experimental::RomFomSwitchingTestOnlyParams{4, 3}), kSwitchText},
        {"threshold 0", Switching(experimental::RomFomSwitchingContactInformedParams{0}),
         "Invalid RomFomSwitchingContactInformedParams."},
        {"threshold 1", Switching(experimental::RomFomSwitchingContactInformedParams{1}), nullptr},
        {"density 0", Dynamic(0.0f, "faces"), nullptr},
        {"density 1", Dynamic(1.0f, "faces"), nullptr},
        {"density -0.01", Dynamic(-0.01f, "faces"), kDensityText},
        {"density 1.01", Dynamic(1.01f, "faces"), kDensityText},
        {"density NaN", Dynamic(nan, "faces"), kDensityText},
        {"unknown hierarchy", Dynamic(0.5f, "elsewhere"), "Could not find requested BSH in the mesh."},
    };
    // The count of living entities is taken before the loop and compared after it. A refused
    // creation that left a half-built entity behind would raise it, so accepted actors are
    // destroyed straight away.
    const size_t before = Reg().alive();
    for (const auto& c : cases) {
        Error error;
        Actor* actor = Create(shape, c.change, error);
        if (c.message == nullptr) {
            ASSERT_NE(actor, nullptr) << c.what << ": " << error.GetMessage();
            _scene->DestroyActor(actor->GetHandle());
        } else {
            EXPECT_EQ(actor, nullptr) << c.what;
            // Texts are compared character by character, so any change to a message in the library
            // has to be repeated in the table.
            EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
        }
    }
    EXPECT_EQ(Reg().alive(), before);
}

TEST_F(RomAdaptiveActorTest, AnAcceptedSetUpCarriesItsComponents) {
    const ShapeHandle shape = Block(3);
    ModelDataOf(shape).bsh.emplace("faces", FlatBsh(108));
    Error error;
    Actor* adaptive = Create(shape, Adaptive(18, "polynomial_crom_order_2"), error);
    ASSERT_NE(adaptive, nullptr) << error.GetMessage();
    const auto& strategy = Reg().get<CRomAdaptiveBasisContactForceInformed>(EntityOf(adaptive));
    // The 192 rows are 3 * 64 nodes. The 18 candidate columns are the quadratic modes alone; the
    // 12 affine ones are held apart as the required basis and do not compete for a place.
    EXPECT_EQ(strategy.candidateBasis.Rows(), 192);
    EXPECT_EQ(strategy.candidateBasis.Cols(), 18);
    ASSERT_TRUE(strategy.requiredBasis.has_value());
    EXPECT_EQ(strategy.requiredBasis->Cols(), 12);
    EXPECT_TRUE(Reg().all_of<CQueryNodeContactForces>(EntityOf(adaptive)));

    // The dynamic sample mesh works with the P1Q1 boundary only. With another kind it is disabled
    // with a warning at each step, as a later test shows.
    Actor* sampled = Create(shape, Dynamic(0.5f, "faces"), error, [](auto& soft) {
        soft.boundaryElementType = ActorBoundaryElementType::P1Q1;
    });
    ASSERT_NE(sampled, nullptr) << error.GetMessage();
    const entt::entity e = EntityOf(sampled);
    EXPECT_TRUE((Reg().all_of<rom::CDynamicSampleMeshStrategy<experimental::DynamicSampleMeshBsh>,
                              rom::hyper::CDynamicSampleMeshBshManager>(e)));
    EXPECT_EQ(Reg().get<CRequiresFarSdfEvaluation>(e).farDistance, 0.5f);
}

// Test-only switching {3, 5}: reduced for steps 1 and 2, full order for steps 3 and 4, reduced
// from step 5 on.
TEST_F(RomAdaptiveActorTest, TestOnlySwitchingRunsFullOrderBetweenItsSteps) {
    Error error;
    Actor* actor = Create(Block(2), Switching(experimental::RomFomSwitchingTestOnlyParams{3, 5}), error);
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    _scene->SetGravity({0.0f, 0.0f, -9.81f});
    std::vector<int> dofs;
    for (int step = 1; step <= 7; ++step) {
        _scene->Step(1.0 / 240.0);
        // Read after the step, so entry k is the size that step k was solved with. The full order
        // has 3 * 27 = 81 unknowns and the reduced one 12. The change shows in the very step named
        // by the parameter, which means that the switch comes before the solve.
        dofs.push_back(actor->GetNumDofs());
    }
    EXPECT_EQ(dofs, (std::vector<int>{12, 12, 81, 81, 12, 12, 12}));
    EXPECT_TRUE(Reg().all_of<TagRomActor>(EntityOf(actor)));
    EXPECT_TRUE(Reg().get<CActorSnle>(EntityOf(actor)).useReduced);
}

// The falling cube runs full order from the step after its first contact.
TEST_F(RomAdaptiveActorTest, ContactInformedSwitchingRunsFullOrderWhileTouching) {
    DropOnGround();
    Error error;
    Actor* cube = Create(Block(2), Switching(experimental::RomFomSwitchingContactInformedParams{1}), error,
                         [](auto& soft) { soft.worldFromLocal.translation = {0.0f, 0.0f, 0.02f}; });
    ASSERT_NE(cube, nullptr) << error.GetMessage();
    const entt::entity e = EntityOf(cube);
    int64_t contactsBefore = 0;
    int touchedAt = -1;
    // Sixty steps are a quarter of a second, in which free fall covers about 0.3 m. That is ample
    // for a start raised by only 0.02 m.
    for (int step = 1; step <= 60; ++step) {
        _scene->Step(1.0 / 240.0);
        const bool full = !Reg().all_of<TagRomActor>(e);
        // The order used in a step follows from the contacts left by the step before. If the first
        // contact appears in step n, that step is still reduced with 12 unknowns and step n + 1 is
        // the first with 81.
        EXPECT_EQ(full, contactsBefore >= 1) << "step " << step;
        EXPECT_EQ(cube->GetNumDofs(), full ? 81 : 12) << "step " << step;
        // Must stay below the two checks. Updated before them, the count would already include the
        // contacts of the current step and the expectation would be one step early.
        contactsBefore = rom::CountActiveContactSamples(Reg(), e);
        if (contactsBefore > 0 && touchedAt < 0) {
            touchedAt = step;
        }
    }
    // A first contact after step 1 ensures that the run contained both a reduced phase in the air
    // and the change on touching.
    EXPECT_GT(touchedAt, 1);
}

// Dropped on the ground, a contact-force-informed actor keeps its reference basis in the air and
// takes the affine modes and the candidates its contacts excite once the node contact forces of
// a step come in.
TEST_F(RomAdaptiveActorTest, ContactForcesGrowTheBasisOnceTheCubeTouches) {
    DropOnGround();
    Error error;
    Actor* cube = Create(Block(2), Adaptive(3, "polynomial_crom_order_2"), error,
                         [](auto& soft) { soft.worldFromLocal.translation = {0.0f, 0.0f, 0.02f}; });
    ASSERT_NE(cube, nullptr) << error.GetMessage();
    const entt::entity e = EntityOf(cube);
    int grownAt = -1;
    for (int step = 1; step <= 40 && grownAt < 0; ++step) {
        // Has to be read before Step, because the basis of a step is derived from the forces
        // stored by the previous one. Reading it afterwards would compare the size of the basis
        // with forces that it has not seen yet.
        const bool forcesBefore = !Reg().get<CQueryNodeContactForces>(e).forces.empty();
        _scene->Step(1.0 / 240.0);
        const int dofs = cube->GetNumDofs();
        // With forces present the basis has the 12 affine modes plus the 3 requested candidates,
        // 15 in all. Without them the reference basis of 12 is used.
        EXPECT_EQ(dofs, forcesBefore ? 15 : 12) << "step " << step;
        if (dofs == 15) {
            grownAt = step;
        }
    }
    ASSERT_GT(grownAt, 1);
    const auto& basis = Reg().get<CRomLinearBasis>(e);
    EXPECT_TRUE(basis._activeIsAlternative);
    // The affine modes come first, as they were.
    const auto& required = *Reg().get<CRomAdaptiveBasisContactForceInformed>(e).requiredBasis;
    // A stride of 7 visits rows 0, 7, 14 and so on, whose axes are x, y and z in turn, so the
    // sample covers all axes and nodes spread over the block.
    for (int i = 0; i < 81; i += 7) {
        EXPECT_EQ(basis.ActiveBasis()(i, 5), required(i, 5));
    }
    // The amplitudes must have one entry per column of the active basis, so they have to be
    // resized when the basis grows from 12 to 15.
    EXPECT_EQ(Reg().get<CRomModeAmplitudes>(e).value.Rows(), 15);
}

// The largest difference of two lumped masses, relative to the largest of the second.
double MassDifference(const DynamicArray<float>& a, const DynamicArray<float>& b) {
    // Vectors of different length cannot be compared entry by entry. Infinity then fails every
    // check that asks for a small difference, and no element is read past the end.
    if (a.size() != b.size()) {
        return std::numeric_limits<double>::infinity();
    }
    double worst = 0.0, largest = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        worst = std::max(worst, double(std::abs(a[i] - b[i])));
        largest = std::max(largest, double(std::abs(b[i])));
    }
    return worst / largest;
}

// While full order, a hyper-reduced actor has no sample mesh and the mass of its whole mesh; back
// to reduced it gets the same sample mesh and its mass.
TEST_F(RomAdaptiveActorTest, TheSampleMeshIsParkedWhileFullOrder) {
    Error error;
    Actor* actor = Create(Block(2),
                          [](auto& e) {
                              // Applies the ready-made switching change first and adds the sample
                              // mesh on top. With {2, 4}, step 1 is reduced, steps 2 and 3 are
                              // full order, and step 4 is reduced again.
                              Switching(experimental::RomFomSwitchingTestOnlyParams{2, 4})(e);
                              e.rom.sampleMesh.emplace();
                              experimental::SampleMeshInitFromSpecificVolumeElements elements;
                              for (const int i : {0, 5, 17, 30}) {
                                  elements.volumeElements.push_back(i);
                              }
                              e.rom.sampleMesh->initialSampleMesh = elements;
                          },
                          error);
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    const entt::entity e = EntityOf(actor);
    ASSERT_TRUE(Reg().all_of<CSampleMeshCaching>(e));
    // Elements and mass are copied, not referenced. The switch removes the first component and
    // rewrites the second, and the copies are what the restored state is compared with at the end.
    const auto sampledElements = Reg().get<CActiveVolumeElements>(e).elements;
    const DynamicArray<float> sampledMass = Reg().get<CLumpedMassMatrix>(e).values;
    // A second actor from an equal block, with default experimental settings, supplies the mass of
    // the whole mesh. It is the reference for the full-order phase.
    Actor* whole = experimental::CreateSoftActor(_scene, [&] {
        SoftActorParams p;
        p.shape = Block(2);
        return p;
    }(), experimental::ExperimentalSoftActorParams{}, error);
    ASSERT_NE(whole, nullptr) << error.GetMessage();
    const DynamicArray<float> wholeMass = Reg().get<CLumpedMassMatrix>(EntityOf(whole)).values;
    // The sampled elements' mass lies on their nodes only.
    ASSERT_GT(MassDifference(sampledMass, wholeMass), 0.1);

    _scene->Step(1.0 / 240.0);
    EXPECT_TRUE(Reg().all_of<CActiveVolumeElements>(e));
    _scene->Step(1.0 / 240.0); // 2: full order
    EXPECT_FALSE((Reg().any_of<TagRomActor, CActiveVolumeElements, CActiveBoundaryFaces, CActiveUniqueNodes>(e)));
    EXPECT_LT(MassDifference(Reg().get<CLumpedMassMatrix>(e).values, wholeMass), 1e-6);
    const auto& cache = Reg().get<CSampleMeshCaching>(e);
    // While the actor is at full order, the three parts of its sample mesh live in this cache and
    // not as components. All three must be present, since the return to reduced order restores
    // them together.
    ASSERT_TRUE(cache.activeVolumeElements && cache.activeBoundaryFaces && cache.activeUniqueNodes);
    _scene->Step(1.0 / 240.0);
    _scene->Step(1.0 / 240.0); // 4: reduced again
    ASSERT_TRUE((Reg().all_of<TagRomActor, CActiveVolumeElements, CActiveBoundaryFaces, CActiveUniqueNodes>(e)));
    EXPECT_EQ(Reg().get<CActiveVolumeElements>(e).elements, sampledElements);
    EXPECT_LT(MassDifference(Reg().get<CLumpedMassMatrix>(e).values, sampledMass), 1e-6);
}

// A one-layer decoder whose output is its latent state spans the translations: fitted by
// Gauss-Newton on a falling cube, it moves the cube as the translation-only polynomial model does.
TEST_F(RomAdaptiveActorTest, AnIdentityDecoderFallsLikeTheTranslationModel) {
    // Each run gets its own context and scene, so the two falls share no state and differ only in
    // how the basis is formed.
    const auto fall = [&](bool neural) {
        testing::ContextPtr context(CreateContext(2));
        Scene* scene = context->CreateScene("fall");
        scene->SetGravity({0.0f, 0.0f, -9.81f});
        Error error;
        const testing::TetMesh mesh = testing::SixTetBlock(2, 2, 2, {0.5f, 0.5f, 0.5f});
        SoftActorParams params;
        params.shape = context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
        params.worldFromLocal.translation = {0.0f, 0.0f, 1.0f};
        auto tet = std::dynamic_pointer_cast<const TetrahedralMeshShape>(
            static_cast<const ContextImpl*>(context.get())->GetShapeSharedPtr(params.shape));
        // W is the 3 x 3 identity and the position weights are 0, so every node moves by exactly
        // the latent vector. The 27 nodes are those of a block with two cells per edge.
        rom::NeuralNetCromData identity = NeuralModel(3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, false, 27);
        // The model is added to the data of the finished shape, which is reachable only as const.
        // It must be there before CreateSoftActor, which looks up the name given in the adaptivity
        // settings.
        const_cast<ExperimentalModelData&>(tet->GetExperimentalData())
            .rom.emplace("identity", rom::RomData{std::in_place_index<2>, std::move(identity)});
        experimental::ExperimentalSoftActorParams e;
        e.isRom = true;
        e.rom.romSource = "polynomial_crom_order_0";
        if (neural) {
            e.useRecentering = false;
            e.rom.romAdaptivity.emplace(
                experimental::NeuralAffineRomParams{"identity", experimental::NeuralAffineRomMethod::GaussNewton});
        }
        Actor* cube = experimental::CreateSoftActor(scene, params, e, error);
        EXPECT_NE(cube, nullptr) << error.GetMessage();
        std::vector<double> heights;
        if (cube == nullptr) {
            return heights;
        }
        auto& reg = static_cast<SceneImpl*>(scene)->GetRegistry();
        const entt::entity entity = static_cast<entt::entity>(cube->GetHandle().GetEntityValue());
        for (int step = 0; step < 24; ++step) {
            scene->Step(1.0 / 240.0);
            const float* u = reg.get<soft::SoftDisplacement>(entity).Data();
            double mean = 0.0;
            // The coordinates are a flat list with three floats per node, so the loop ends after
            // size / 3 nodes. Entry 3 * n + 2 is the vertical displacement of node n.
            for (size_t n = 0; 3 * n < mesh.coordinates.size(); ++n) {
                mean += u[3 * n + 2];
            }
            heights.push_back(mean / double(mesh.coordinates.size() / 3));
        }
        if (neural) {
            const RomRowMatrix& B = reg.get<CRomLinearBasis>(entity).ActiveBasis();
            const RomRowMatrix translations = Matrix3N(81, 3, [](int i, int j) { return i % 3 == j ? 1.0f : 0.0f; });
            EXPECT_EQ(B.Cols(), 3);
            // The columns of B need not be the axis directions themselves. Any three columns that
            // span the same translations move the cube alike, so the spans are compared both ways
            // instead of the entries.
            EXPECT_LT(OutsideSpan(translations, B), 1e-5);
            EXPECT_LT(OutsideSpan(B, translations), 1e-5);
        }
        return heights;
    };
    const std::vector<double> translation = fall(false);
    const std::vector<double> neural = fall(true);
    ASSERT_EQ(translation.size(), neural.size());
    // In 24 steps of 1/240 s a free fall covers about 0.05 m. This check rules out that the curves
    // agree merely because neither cube moved.
    ASSERT_LT(translation.back(), -0.01);
    for (size_t i = 0; i < translation.size(); ++i) {
        // The tolerance grows with the distance fallen, and the small fixed part covers values
        // close to zero.
        EXPECT_NEAR(neural[i], translation[i], 1e-4 * std::abs(translation[i]) + 1e-9) << "step " << i;
    }
}

// ---- dynamic sample mesh

class RomDynamicSampleMeshTest : public RomAdaptiveActorTest {
protected:
    Actor* Make(ActorBoundaryElementType type, float density, float activity) {
        const ShapeHandle shape = Block(2);
        // A block with two cells per edge has 6 * 4 * 2 = 48 boundary faces, one leaf each. The
        // hierarchy has to be attached before Create, which looks it up by name.
        ModelDataOf(shape).bsh.emplace("faces", FlatBsh(48));
        Error error;
        Actor* actor = Create(
            shape,
            [&](auto& e) {
                // Dynamic must run first: it creates the optional settings that the next line
                // reaches into.
                Dynamic(density, "faces")(e);
                std::get<0>(*e.rom.sampleMesh->dynamicSampleMesh).activityDistance = activity;
            },
            error, [&](auto& soft) { soft.boundaryElementType = type; });
        EXPECT_NE(actor, nullptr) << error.GetMessage();
        return actor;
    }

    // UpdateDynamicSampleMesh on the actor's components, with the given collisions.
    void Update(entt::entity e, const CActiveCollisions<ContactType::Async, TimeStep::Current>& async,
                const CActiveCollisions<ContactType::Sync, TimeStep::Current>& sync, int32_t numDofs = 12) {
        // The properties are built here and not read from the actor, so a test can pretend any
        // number of reduced unknowns. Everything else comes from the actor's own components, which
        // the call changes in place, while the collisions are supplied by hand and no scene step
        // is needed.
        CRomCommonProperties properties;
        properties.numDofs = numDofs;
        rom::UpdateDynamicSampleMesh(properties, Reg().get<rom::DynamicSampleMeshStrategy>(e),
                                     Reg().get<CTetrahedralMesh>(e), Reg().get<CActiveVolumeElements>(e),
                                     Reg().get<CActiveBoundaryFaces>(e), Reg().get<CActiveUniqueNodes>(e),
                                     Reg().get<CFemBoundaryDiscretization>(e), Reg().get<soft::SoftDisplacement>(e),
                                     Reg().get<CRootTransform>(e), Reg().ctx().get<CSceneTime>(), async, sync,
                                     Reg().get<CRequiresFarSdfEvaluation>(e),
                                     Reg().get<rom::hyper::CDynamicSampleMeshBshManager>(e));
    }
};

constexpr const char* kKindWarning =
    "Dynamic BSH Hyper-Reduction: FEM boundary discretization is not P1Q1_1. This is incompatible with dynamic "
    "BSH-based hyper-reduction. Please pass P1Q1 as the desired boundary element to SoftActorParams upon actor "
    "creation. Dynamic BSH Hyper-Reduction is disabled.";

TEST_F(RomDynamicSampleMeshTest, AnotherBoundaryKindWarnsAtEveryStepAndKeepsTheFaces) {
    Actor* actor = Make(ActorBoundaryElementType::P1Q3, 1.0f, 10.0f);
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    // A copy, because the check at the end needs the faces as they were before the three steps.
    const auto faces = Reg().get<CActiveBoundaryFaces>(e)._activeFaces;
    for (int i = 0; i < 3; ++i) {
        _scene->Step(1.0 / 240.0);
    }
    int warnings = 0;
    for (const std::string& text : Texts(LogChannel::Warning)) {
        // The comparison yields 0 or 1, so this counts exact matches and ignores other warnings in
        // the log.
        warnings += text == kKindWarning;
    }
    EXPECT_EQ(warnings, 3);
    EXPECT_EQ(Reg().get<CActiveBoundaryFaces>(e)._activeFaces, faces);
}

// The budget is the density times the face count, rounded down: of the 48 faces of the block,
// all within reach, 0.5 keeps 24 and 0.07 keeps 3 (3.36), each weighted found / kept.
TEST_F(RomDynamicSampleMeshTest, TheDensityBoundsTheActiveFaces) {
    for (const auto& [density, kept] : {std::pair{0.5f, 24}, std::pair{0.07f, 3}}) {
        Actor* actor = Make(ActorBoundaryElementType::P1Q1, density, 1e6f);
        ASSERT_NE(actor, nullptr);
        const entt::entity e = EntityOf(actor);
        _scene->Step(1.0 / 240.0);
        const auto& faces = Reg().get<CActiveBoundaryFaces>(e);
        ASSERT_EQ(faces._activeFaces.size(), size_t(kept)) << density;
        for (const int32_t f : faces._activeFaces) {
            // Weights are indexed by face number, not by position in the active list. With 24 of
            // 48 faces kept each weighs 2, with 3 kept each weighs 16, so the active weights add
            // up to 48 either way.
            EXPECT_NEAR(faces._weights[size_t(f)], 48.0f / float(kept), 1e-5f) << density;
        }
        // Removed before the next density is tried, so each pass looks at a scene with a single
        // actor.
        _scene->DestroyActor(actor->GetHandle());
    }
}

// A face both contact types measured keeps the smaller distance.
TEST_F(RomDynamicSampleMeshTest, AFaceInBothContactTypesKeepsTheSmallerDistance) {
    Actor* actor = Make(ActorBoundaryElementType::P1Q1, 1.0f, 1e6f);
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    const auto& active = Reg().get<CActiveBoundaryFaces>(e)._activeFaces;
    ASSERT_GE(active.size(), 2u);
    // The two indices are copied before Update, because active refers to the live list and that
    // call may rebuild it.
    const int a = active[0], b = active[1];
    CActiveCollisions<ContactType::Async, TimeStep::Current> async;
    CActiveCollisions<ContactType::Sync, TimeStep::Current> sync;
    async.value.emplace_back();
    // Sample indices and distances run in parallel: entry i of one belongs to entry i of the
    // other. Face a is reported as 0.04 here and 0.01 below, so 0.01 must win although it comes
    // from the other contact type. Face b has one measurement and keeps 0.02.
    async.value[0].result.sampleIndices = {a, b};
    async.value[0].result.sdfInfo.distances = {0.04f, 0.02f};
    sync.value.emplace_back();
    sync.value[0].result.sampleIndices = {a};
    sync.value[0].result.sdfInfo.distances = {0.01f};
    Update(e, async, sync);
    const auto& anchors = Reg().get<rom::hyper::CDynamicSampleMeshBshManager>(e).manager.GetSampleAnchors();
    EXPECT_EQ(anchors[size_t(a)].sdfValue, 0.01f);
    EXPECT_EQ(anchors[size_t(b)].sdfValue, 0.02f);
}

TEST_F(RomDynamicSampleMeshTest, AnUnderdeterminedSetWarnsAndStaysInForce) {
    // An activity distance of -1 lies below every distance of 1.0 reported further down, so no
    // face can qualify.
    Actor* actor = Make(ActorBoundaryElementType::P1Q1, 1.0f, -1.0f);
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    // Every face measured far from any collider: none stays within the activity distance.
    CActiveCollisions<ContactType::Async, TimeStep::Current> far;
    far.value.emplace_back();
    for (const int32_t f : Reg().get<CActiveBoundaryFaces>(e)._activeFaces) {
        far.value[0].result.sampleIndices.push_back(f);
        far.value[0].result.sdfInfo.distances.push_back(1.0f);
    }
    // The block has at most 81 node unknowns, so 100000 reduced ones make the problem
    // underdetermined whatever nodes remain. The empty face list is still put in force, and the
    // warning is the only sign of it.
    Update(e, far, {}, 100000);
    EXPECT_TRUE(Reg().get<CActiveBoundaryFaces>(e)._activeFaces.empty());
    const std::vector<std::string> warnings = Texts(LogChannel::Warning);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), "Underdetermined ROM problem after mesh swapping: Number of active node DoFs < ROM DoFs.");
}

// The sample-mesh systems draw what the hierarchy of the hyper-reduced actor holds, in world
// space: a sphere per sample node, a white line per parent link between two sample nodes. An actor
// without the hierarchy draws nothing.
TEST_F(RomDynamicSampleMeshTest, TheSampleMeshSystemsDrawTheHierarchyOfTheReducedActorOnly) {
    // A binary tree of the 48 face samples under the root: sample k hangs under sample (k - 1) / 2,
    // so 47 links join two samples and the root's one link does not.
    const ShapeHandle shape = Block(2);
    ContactSamplesBsh tree;
    for (int k = 0; k < 48; ++k) {
        // Index 0 is the root, so sample k becomes node k + 1 and the parent index is shifted by
        // one as well. Sample 5 hangs under sample 2, which is node 3. Parents come earlier in the
        // loop than their children, so the index passed refers to a node that exists.
        tree.AddNode({k, 0.0f, {}}, k == 0 ? 0 : (k - 1) / 2 + 1);
    }
    ModelDataOf(shape).bsh.emplace("tree", std::move(tree));
    Error error;
    Actor* actor = Create(
        shape, [](auto& e) { Dynamic(1.0f, "tree")(e); }, error,
        [](SoftActorParams& soft) {
            soft.boundaryElementType = ActorBoundaryElementType::P1Q1;
            soft.worldFromLocal.translation = {0.3f, -0.2f, 1.0f};
            // Turned and tilted, so the points make a real round trip through the actor frame.
            soft.worldFromLocal.rotation = Quaternion{0.1825742f, 0.0f, 0.6390097f, 0.7472906f}.Normalized();
        });
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    // A full-order block alongside, without a sample mesh.
    SoftActorParams plain;
    plain.shape = Block(1);
    plain.worldFromLocal.translation = {2.0f, 0.0f, 0.0f};
    ASSERT_NE(_scene->CreateSoftActor(plain, error), nullptr) << error.GetMessage();
    _scene->Step(1.0 / 240.0);

    const auto& bsh = Reg().get<rom::hyper::CDynamicSampleMeshBshManager>(EntityOf(actor)).manager.GetBsh();
    const auto& nodes = bsh.GetNodesData();
    // The 48 samples and the root make 49 nodes. The checks below depend on the resulting offset
    // of one between sample and node number.
    ASSERT_EQ(nodes.size(), 49u);
    DebugDraw* draw = _scene->GetDebugDraw();
    draw->SetEnabled(true);
    const auto collect = [&](const char* name) {
        const int index = draw->FindSystem(name);
        EXPECT_GE(index, 0) << name;
        // One system is switched on for one collection and off again afterwards, so each picture
        // holds only what that system drew. The positions, radii and colours are copied into
        // vectors, which keeps a picture independent of later collections.
        draw->SetSystemEnabled(index, true);
        const DebugDrawPrimitives primitives = draw->Collect();
        struct Picture {
            std::vector<NdArray<float, 3>> lines, spheres;
            std::vector<float> radii;
            std::vector<uint32_t> lineColors;
        } picture{{primitives.linePositions.begin(), primitives.linePositions.end()},
                  {primitives.spherePositions.begin(), primitives.spherePositions.end()},
                  {primitives.sphereRadii.begin(), primitives.sphereRadii.end()},
                  {primitives.lineColors.begin(), primitives.lineColors.end()}};
        draw->SetSystemEnabled(index, false);
        return picture;
    };
    const auto near = [](const NdArray<float, 3>& a, const NdArray<float, 3>& b) {
        // The tolerance applies to each axis and is absolute. It leaves room for float rounding
        // when the points pass through the actor's frame and back.
        return std::fabs(a[0] - b[0]) <= 1e-6f && std::fabs(a[1] - b[1]) <= 1e-6f && std::fabs(a[2] - b[2]) <= 1e-6f;
    };

    for (const char* name : {"Actor Bsh Distance Samples", "Actor Bsh Proxy Values"}) {
        SCOPED_TRACE(name);
        const auto picture = collect(name);
        EXPECT_TRUE(picture.lines.empty());
        ASSERT_EQ(picture.spheres.size(), 48u) << "one sphere per sample node";
        for (size_t k = 0; k < 48; ++k) {
            EXPECT_FLOAT_EQ(picture.radii[k], 0.01f);
            // Spheres must come in sample order, since sphere k is compared with node k + 1. The
            // root holds no sample and gets no sphere.
            EXPECT_TRUE(near(picture.spheres[k], nodes[k + 1].center)) << "sample " << k;
        }
    }

    const auto structure = collect("Actor Bsh");
    EXPECT_TRUE(structure.spheres.empty());
    ASSERT_EQ(structure.lines.size(), 2u * 47u) << "one line per link between two samples";
    // Starts at sample 1, because sample 0 hangs under the root and so has no line.
    for (size_t k = 1; k < 48; ++k) {
        // Each line takes two consecutive positions, the child first and then its parent. For k =
        // 5 these are entries 8 and 9, the centres of node 6 and of node (5 - 1) / 2 + 1 = 3.
        const size_t line = 2 * (k - 1);
        EXPECT_TRUE(near(structure.lines[line], nodes[k + 1].center)) << "sample " << k;
        EXPECT_TRUE(near(structure.lines[line + 1], nodes[(k - 1) / 2 + 1].center)) << "sample " << k;
        EXPECT_EQ(structure.lineColors[line], 0xFFFFFFFFu);
    }
}

#endif

} // namespace
} // namespace tarvo
