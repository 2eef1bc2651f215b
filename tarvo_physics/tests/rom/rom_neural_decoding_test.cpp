/*
 * Checks the decoding of a latent state into nodal displacements, and into their Jacobian with
 * respect to that state, on a five-node mesh. Small networks are wrapped into a decoder model, and
 * a fixture struct owns the model, mesh, work matrices and output arrays and passes views of them
 * to the resolve functions. Outputs start from marker values, so the tests can tell zeroed entries
 * from untouched ones. The cases cover plain decoding, a rigid transform about a pivot, empty
 * input, and calls whose arguments do not fit together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tarvo_core/utils/rotation_utils.h"
#include "ai/mlp_test_networks.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "rom/tarvo_soft_rom_neural_net_crom_systems.h"

namespace tarvo::rom::neural_net_crom {
namespace {

using Vec3 = NdArray<float, 3>;

using testing::MakeLayer;

// The six values are three offsets followed by three scales: output k becomes y * scale[k] +
// offset[k]. The vector must hold at least six entries, since the loop reads that many without
// checking.
NeuralNetCromData Model(DynamicArray<ai::MlpLayer> layers, const std::vector<float>& invStandardize) {
    CromDecoderModel decoder{MLP(std::move(layers)), RomVector(6)};
    for (int i = 0; i < 6; ++i) {
        decoder.invStandardizeQ[i] = invStandardize[size_t(i)];
    }
    NeuralNetCromData model{false, 0, std::nullopt, std::nullopt, std::move(decoder), RomVector(0)};
    return model;
}

// The network of the perceptron's numpy reference (4 -> 3 ELU -> 3), read as latent size 1.
NeuralNetCromData ReferenceModel() {
    // Layers are copied one by one because the network exposes them as const, while Model takes
    // over a container of its own.
    MLP network = testing::ReferenceNetwork();
    DynamicArray<ai::MlpLayer> layers;
    for (const ai::MlpLayer& layer : network.Layers()) {
        layers.push_back(layer);
    }
    // Four inputs minus three position coordinates leave one latent value. The scales differ and
    // one is negative, so a swapped component or a lost sign changes the result.
    return Model(std::move(layers), {0.1f, -0.2f, 0.3f, 2.0f, 0.5f, -1.5f});
}

// A tetrahedron whose node 0 is at the reference sample's position, and one more node.
std::shared_ptr<TetrahedralMesh> Mesh() {
    const std::vector<Vec3> nodes = {Vec3{-0.4f, 0.6f, 0.1f}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1},
                                     Vec3{1, 1, 1}};
    // The second tetrahedron brings in node 4, so each of the five nodes belongs to an element.
    const std::vector<NdArray<int, 4>> tets = {NdArray<int, 4>{0, 1, 2, 3}, NdArray<int, 4>{1, 2, 3, 4}};
    return std::make_shared<TetrahedralMesh>(Span<const Vec3>(nodes.data(), nodes.size()),
                                             Span<const NdArray<int, 4>>(tets.data(), tets.size()));
}

// Sizes everything from the model and mesh. With five nodes and one latent value, u has 15 entries
// and J has 15 rows of one column, so tests can index J by row directly. The arrays live here, so
// the views handed out are valid only while the struct exists and its vectors are not resized.
struct Decoding {
    explicit Decoding(NeuralNetCromData m, std::shared_ptr<TetrahedralMesh> tetMesh = Mesh())
        : model(std::move(m)), mesh(std::move(tetMesh)) {
        // Reads the member, not the parameter, which has already been moved from.
        const int32_t n = mesh->GetNumNodes();
        // The work matrices start without columns; resolving gives them one column per decoded
        // node.
        data.inputMatrix.Resize(model.decoder.decoder.InputDim(), 0);
        data.outputMatrix.Resize(3, 0);
        latent.Resize(model.decoder.decoder.InputDim() - 3);
        latent.SetZero();
        u = std::vector<float>(size_t(3 * n), 99.0f);
        buffer = std::vector<float>(size_t(3 * n), 0.0f);
        J = std::vector<float>(size_t(3 * n) * size_t(latent.Rows()), 99.0f);
        local = J;
    }
    RowMatrixView<float> JView() { return {J.data(), int32_t(u.size()), latent.Rows(), latent.Rows()}; }
    RowMatrixView<float> LocalView() { return {local.data(), int32_t(u.size()), latent.Rows(), latent.Rows()}; }
    RomVectorView U() { return RomVectorView(u.data(), int32_t(u.size())); }
    RomVectorView Buffer() { return RomVectorView(buffer.data(), int32_t(buffer.size())); }
    RomConstVectorView Latent() const { return RomConstVectorView(latent.Data(), latent.Rows()); }

    // An empty node list means every node is decoded. With a list, the nodes outside it get zero
    // displacement and zero Jacobian rows. The rigid transform and the pivot must be given
    // together or both left out.
    void Resolve(Span<const int> nodes, const TransformRT* rigid = nullptr, const CMeshPivot* pivot = nullptr) {
        ResolveDisplacementAndJacobian(*mesh, nodes, model, data, Latent(), U(), JView(), rigid, pivot, Buffer(),
                                       LocalView());
    }

    NeuralNetCromData model;
    std::shared_ptr<TetrahedralMesh> mesh;
    CNeuralNetCromDecoderData data;
    RomVector latent;
    std::vector<float> u;
    // After a call with a rigid transform this holds the decoded positions, X + u, before that
    // transform is applied.
    std::vector<float> buffer;
    std::vector<float> J;
    // Keeps the Jacobian in the local frame, while J receives the rotated one.
    std::vector<float> local;
};

class NeuralDecodingTest : public testing::LogCaptureTest {};

TEST_F(NeuralDecodingTest, TheReferenceNetworkDecodesToItsDestandardisedOutputs) {
    Decoding d(ReferenceModel());
    d.latent[0] = 0.2f;
    const std::vector<int> first = {0};
    d.Resolve(Span<const int>(first.data(), first.size()));
    // The numpy reference's first sample is (0.2, -0.4, 0.6, 0.1): latent 0.2 at node 0; the
    // latent column of J is its derivative along input 0.
    const testing::ReferenceValues reference;
    const float* y = reference.outputs[0];
    // The reference Jacobian is 3 x 4 stored by rows, so entries 0, 4 and 8 form its first column,
    // the derivative along the latent input.
    const float dy[3] = {reference.jacobians[0][0], reference.jacobians[0][4], reference.jacobians[0][8]};
    const float mean[3] = {0.1f, -0.2f, 0.3f};
    const float deviation[3] = {2.0f, 0.5f, -1.5f};
    for (int k = 0; k < 3; ++k) {
        // The offset shifts the value but drops out of the derivative. A raw third output of 1.0
        // would give 1.0 * -1.5 + 0.3 = -1.2, and its derivative is only multiplied by -1.5.
        EXPECT_NEAR(d.u[size_t(k)], y[k] * deviation[k] + mean[k], 2e-5f) << k;
        EXPECT_NEAR(d.J[size_t(k)], dy[k] * deviation[k], 2e-5f) << k;
    }
    // Every other node is zero.
    for (size_t i = 3; i < d.u.size(); ++i) {
        EXPECT_EQ(d.u[i], 0.0f) << i;
        EXPECT_EQ(d.J[i], 0.0f) << i;
    }
    EXPECT_EQ(d.data.inputMatrix.Cols(), 1);
    // The network's Jacobian covers all four inputs, positions included; only the latent column is
    // carried over into J.
    EXPECT_EQ(d.data.jacobianMatrix.Rows(), 3);
    EXPECT_EQ(d.data.jacobianMatrix.Cols(), 4);

    // The displacement-only decode agrees on the same node.
    std::vector<float> u(d.u.size(), 7.0f);
    ResolveDisplacement(*d.mesh, Span<const int>(first.data(), first.size()), d.model, d.data, d.Latent(),
                        RomVectorView(u.data(), int32_t(u.size())), nullptr, nullptr, d.Buffer());
    for (size_t i = 0; i < u.size(); ++i) {
        EXPECT_EQ(u[i], d.u[i]) << i;
    }
}

TEST_F(NeuralDecodingTest, WithoutLatentStateOnlyPositionsGoIn) {
    // L = 0: y = W p + b, identity activation.
    DynamicArray<ai::MlpLayer> layers;
    layers.push_back(MakeLayer(3, 3, {1, 0, 0, 0, 2, 0, 0, 0, -1}, {0.5f, 0, 0}, {}));
    // The third output has offset 1, so the network's -z becomes 1 - z. Node 0 at (-0.4, 0.6, 0.1)
    // decodes to (0.1, 1.2, 0.9).
    Decoding d(Model(std::move(layers), {0, 0, 1, 1, 1, 1}));
    EXPECT_EQ(d.latent.Rows(), 0);
    d.Resolve({});
    for (int i = 0; i < d.mesh->GetNumNodes(); ++i) {
        const Vec3& X = d.mesh->GetCoordinates()[size_t(i)];
        EXPECT_FLOAT_EQ(d.u[3 * size_t(i)], X[0] + 0.5f);
        EXPECT_FLOAT_EQ(d.u[3 * size_t(i) + 1], 2.0f * X[1]);
        EXPECT_FLOAT_EQ(d.u[3 * size_t(i) + 2], 1.0f - X[2]);
    }
    // Fifteen rows of zero columns hold no floats, so the Jacobian view is empty and the call must
    // cope with that.
    EXPECT_TRUE(d.J.empty());
}

TEST_F(NeuralDecodingTest, ARigidTransformMovesOnlyTheListedNodesAboutThePivot) {
    Decoding d(ReferenceModel());
    d.latent[0] = -0.3f;
    // A first pass without a transform gives the local result for all nodes. It is copied because
    // the next call overwrites the same arrays.
    d.Resolve({});
    const std::vector<float> decoded = d.u;
    const std::vector<float> decodedJ = d.J;

    TransformRT rigid;
    rigid.rotation = AxisAngleToQuaternion(Vec3{1, 2, -1}, 0.6f);
    rigid.translation = Vec3{0.5f, -1.0f, 2.0f};
    CMeshPivot pivot;
    pivot.value = Vec3{0.2f, 0.3f, 0.4f};
    // Listed out of order on purpose of the check below: results must land at the node's own
    // index, not at its place in the list.
    const std::vector<int> listed = {4, 1};
    d.Resolve(Span<const int>(listed.data(), listed.size()), &rigid, &pivot);
    const NdArray<float, 3, 3> R = QuaternionToRotationMatrix(rigid.rotation);
    for (int i = 0; i < d.mesh->GetNumNodes(); ++i) {
        const bool on = i == 1 || i == 4;
        const Vec3& X = d.mesh->GetCoordinates()[size_t(i)];
        for (int k = 0; k < 3; ++k) {
            const size_t row = 3 * size_t(i) + size_t(k);
            if (!on) {
                EXPECT_EQ(d.u[row], 0.0f) << i;
                EXPECT_EQ(d.J[row], 0.0f) << i;
                continue;
            }
            // The expected displacement is R * (X + d - pivot) + pivot + translation - X, with d
            // the decoded one. Pivot, translation and X do not depend on the latent state, so the
            // Jacobian is only rotated.
            float moved = pivot.value[k] + rigid.translation[k] - X[k];
            float rotated = 0.0f;
            for (int e = 0; e < 3; ++e) {
                moved += R(k, e) * (X[e] + decoded[3 * size_t(i) + size_t(e)] - pivot.value[e]);
                rotated += R(k, e) * decodedJ[3 * size_t(i) + size_t(e)];
            }
            EXPECT_NEAR(d.u[row], moved, 1e-5f) << i << " " << k;
            EXPECT_NEAR(d.J[row], rotated, 1e-5f) << i << " " << k;
            // The local frame's Jacobian and positions stay behind.
            EXPECT_NEAR(d.local[row], decodedJ[row], 1e-6f);
            EXPECT_NEAR(d.buffer[row], X[k] + decoded[row], 1e-6f);
        }
    }

    // The identity transform leaves the decode as it was.
    const TransformRT identity;
    d.Resolve({}, &identity, &pivot);
    for (size_t i = 0; i < d.u.size(); ++i) {
        EXPECT_NEAR(d.u[i], decoded[i], 1e-6f);
        EXPECT_NEAR(d.J[i], decodedJ[i], 1e-6f);
    }
}

TEST_F(NeuralDecodingTest, AMeshWithoutNodesWritesNothing) {
    Decoding d(ReferenceModel(), std::make_shared<TetrahedralMesh>(Span<const Vec3>(), Span<const NdArray<int, 4>>()));
    EXPECT_TRUE(d.u.empty());
    // The views have no rows but point at this float, so any write through them would change it.
    float sentinel = 5.0f;
    ResolveDisplacementAndJacobian(*d.mesh, {}, d.model, d.data, d.Latent(), RomVectorView(&sentinel, 0),
                                   RowMatrixView<float>{&sentinel, 0, 1, 1}, nullptr, nullptr, RomVectorView(),
                                   RowMatrixView<float>{});
    EXPECT_EQ(sentinel, 5.0f);
    EXPECT_EQ(d.data.outputMatrix.Cols(), 0);
}

TEST_F(NeuralDecodingTest, ARigidTransformWithoutPivotIsRefusedBeforeAnyWork) {
    auto& reports = testing::RecordAssertions();
    Decoding d(ReferenceModel());
    const TransformRT rigid;
    d.Resolve({}, &rigid, nullptr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "(rigidTransform != nullptr) == (pivot != nullptr)");
    EXPECT_EQ(reports[0].message, "Either none or both of rigid transform and pivot must be provided.");
    // The marker values and the input matrix without columns show that the call returned before it
    // touched its outputs or gathered inputs.
    EXPECT_EQ(d.u, std::vector<float>(d.u.size(), 99.0f));
    EXPECT_EQ(d.data.inputMatrix.Cols(), 0);

    CMeshPivot pivot;
    // The opposite mismatch, a pivot without a transform, through the displacement-only function.
    // The recorded list is held by reference, so the new report appears behind the first.
    ResolveDisplacement(*d.mesh, {}, d.model, d.data, d.Latent(), d.U(), nullptr, &pivot, d.Buffer());
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].message, "Either none or both of rigid transform and pivot must be provided.");
}

TEST_F(NeuralDecodingTest, SizeMismatchesAreContracts) {
    auto& reports = testing::RecordAssertions();
    Decoding d(ReferenceModel());
    // The model takes one latent value and this vector has two, so the sizes cannot agree.
    RomVector wrongLatent(2);
    wrongLatent.SetZero();
    ResolveDisplacement(*d.mesh, {}, d.model, d.data, RomConstVectorView(wrongLatent.Data(), 2), d.U(), nullptr,
                        nullptr, d.Buffer());
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].message, "Inconsistent sizes.");
    EXPECT_EQ(d.u, std::vector<float>(d.u.size(), 99.0f)) << "nothing is written";
}

} // namespace
} // namespace tarvo::rom::neural_net_crom
