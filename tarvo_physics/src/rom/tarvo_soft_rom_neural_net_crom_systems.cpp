/*
 * Runs the decoder network over a batch of mesh nodes and turns its output into full-length
 * displacements and, on request, their Jacobian with respect to the latent state. Both entry
 * points check sizes, fit the matrices in the decoder data to the batch, fill the input, evaluate
 * the network and scatter the rescaled results to each node's rows. The optional rigid motion
 * comes last because it starts from these local-frame results. The decoder data is scratch that
 * the next call overwrites, so two evaluations must not share it at the same time.
 */
#include "rom/tarvo_soft_rom_neural_net_crom_systems.h"

#include <cmath>
#include <cstring>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"

namespace tarvo::rom::neural_net_crom {
namespace {

Span<const NdArray<float, 3>> Positions(const TetrahedralMesh& mesh) {
    const std::vector<NdArray<float, 3>>& coordinates = mesh.GetCoordinates();
    return Span<const NdArray<float, 3>>(coordinates.data(), coordinates.size());
}

// An empty list stands for the whole mesh, so it cannot be used to ask for no nodes at all.
int32_t NodeCount(Span<const int> nodes, Span<const NdArray<float, 3>> positions) {
    return nodes.empty() ? isize(positions) : isize(nodes);
}

// Maps batch column s to its mesh node: with the list {4, 7}, s = 1 gives 7, and with an empty
// list it gives 1. The 64-bit result keeps the row offsets built from it, such as 3 * q + k, from
// overflowing 32 bits.
inline int64_t NodeAt(Span<const int> nodes, int32_t s) {
    return nodes.empty() ? int64_t(s) : int64_t(nodes[size_t(s)]);
}

// Clears row by row because a view's row stride may exceed its column count; whatever lies between
// the rows stays untouched.
void ZeroRows(RowMatrixView<float> m) {
    for (int32_t i = 0; i < m.rows; ++i) {
        std::memset(m.Row(i), 0, sizeof(float) * size_t(m.cols));
    }
}

// outDisplacements[3q + k] = y(k, s) s_k + m_k for every decoded sample s of node q.
void WriteDisplacements(Span<const int> nodes, const Matrix<float, -1, -1>& output, const RomVector& invStandardize,
                        RomVectorView outDisplacements) {
    // The first three entries are the per-axis means and the next three the per-axis deviations,
    // so the vector must hold at least six.
    const float* mean = invStandardize.Data();
    const float* deviation = invStandardize.Data() + 3;
    float* u = outDisplacements.Data();
    // The batch width is taken from the output matrix, so it must already have been resized to
    // this node list; extra columns would index past the list's end.
    for (int32_t s = 0; s < output.Cols(); ++s) {
        const int64_t q = NodeAt(nodes, s);
        for (int k = 0; k < 3; ++k) {
            // An output of 2 with deviation 0.5 and mean 0.1 gives a displacement of 1.1.
            u[3 * q + k] = std::fma(output(k, s), deviation[k], mean[k]);
        }
    }
}

// Moves the decoded displacements of the node set rigidly about the pivot.
void MoveAboutPivot(Span<const NdArray<float, 3>> positions, NodeSet set, const TransformRT& rigid,
                    const NdArray<float, 3>& c, RomVectorView displacementBuffer, RomVectorView outDisplacements) {
    // The rotation has to act on positions, not displacements, so the local positions go to the
    // buffer first. With the pivot at (1, 0, 0), a node at (2, 0, 0) without local displacement
    // and a quarter turn about z, the offset (1, 0, 0) becomes (0, 1, 0) and the position (1, 1,
    // 0).
    rigid_transform::details::ComputePositions(positions, set, outDisplacements, displacementBuffer);
    rigid_transform::details::TransformPositions(rigid, displacementBuffer, outDisplacements,
                                                 rigid_transform::ScaledTransform::Translation({-c[0], -c[1], -c[2]}),
                                                 rigid_transform::ScaledTransform::Translation(c), set);
    // Until this step outDisplacements holds moved positions; taking off the reference coordinates
    // makes them displacements again, (-1, 1, 0) in the example above.
    rigid_transform::details::SubtractMeshCoordinates(positions, set, outDisplacements);
}

NodeSet SetOf(Span<const int> nodes) {
    return NodeSet{nodes.data(), static_cast<int32_t>(nodes.size())};
}

} // namespace

void AssembleDecoderInput(Span<const NdArray<float, 3>> meshNodesPositions, Span<const int> nodes,
                          RomConstVectorView latentState, Matrix<float, -1, -1>& X) {
    const int32_t nodeCount = NodeCount(nodes, meshNodesPositions);
    TARVO_ASSERT_MSG(X.Rows() == latentState.Rows() + 3, "Inconsistent sizes.");
    TARVO_ASSERT_MSG(X.Cols() == nodeCount, "Inconsistent sizes.");
    // The asserted conditions are tested again as a plain branch, so a mismatch that gets past the
    // assertions leaves X unwritten instead of writing out of bounds.
    if (X.Rows() != latentState.Rows() + 3 || X.Cols() != nodeCount) {
        return;
    }
    const int32_t L = latentState.Rows();
    for (int32_t s = 0; s < nodeCount; ++s) {
        // Storage is column by column: with L = 4 a column has 7 entries, so column 2 starts at 14
        // and its position fills 18 to 20.
        float* column = X.Data() + int64_t(s) * X.Rows();
        // memcpy requires valid pointers even for zero bytes, so an empty latent state skips it.
        if (L > 0) {
            std::memcpy(column, latentState.Data(), sizeof(float) * size_t(L));
        }
        const NdArray<float, 3>& p = meshNodesPositions[size_t(NodeAt(nodes, s))];
        column[L] = p[0];
        column[L + 1] = p[1];
        column[L + 2] = p[2];
    }
}

void ResolveDisplacement(const TetrahedralMesh& mesh, Span<const int> nodes, const NeuralNetCromData& model,
                         CNeuralNetCromDecoderData& decoderData, RomConstVectorView latentState,
                         RomVectorView outDisplacements, const TransformRT* rigidTransform, const CMeshPivot* pivot,
                         RomVectorView displacementBuffer) {
    const Span<const NdArray<float, 3>> meshNodesPositions = Positions(mesh);
    const MLP& decoder = model.decoder.decoder;
    const bool sizes = latentState.Rows() + 3 == decoder.InputDim() &&
                       latentState.Rows() + 3 == decoderData.inputMatrix.Rows() &&
                       outDisplacements.Rows() == 3 * isize(meshNodesPositions);
    TARVO_ASSERT_MSG(latentState.Rows() + 3 == decoder.InputDim(), "Inconsistent sizes.");
    TARVO_ASSERT_MSG(latentState.Rows() + 3 == decoderData.inputMatrix.Rows(), "Inconsistent sizes.");
    TARVO_ASSERT_MSG(outDisplacements.Rows() == 3 * isize(meshNodesPositions), "Inconsistent sizes.");
    TARVO_ASSERT_MSG((rigidTransform != nullptr) == (pivot != nullptr),
                     "Either none or both of rigid transform and pivot must be provided.");
    // The second test is an exclusive or: it rejects a transform without a pivot, which would be
    // dereferenced as null below, and a pivot without a transform. Returning here leaves the
    // outputs and the decoder data as they were.
    if (!sizes || (rigidTransform != nullptr) != (pivot != nullptr)) {
        return;
    }
    const int32_t n = NodeCount(nodes, meshNodesPositions);
    // Only the column count follows the batch. The row counts are kept, and the check above has
    // tied the input's to the network.
    decoderData.inputMatrix.Resize(decoderData.inputMatrix.Rows(), n);
    decoderData.outputMatrix.Resize(decoderData.outputMatrix.Rows(), n);
    AssembleDecoderInput(meshNodesPositions, nodes, latentState, decoderData.inputMatrix);
    decoder.Forward(decoderData.inputMatrix, decoderData.outputMatrix);
    // Must precede the scatter, which writes listed nodes only. Without a list every entry is
    // overwritten, so clearing would be wasted work.
    if (!nodes.empty()) {
        outDisplacements.SetZero();
    }
    WriteDisplacements(nodes, decoderData.outputMatrix, model.decoder.invStandardizeQ, outDisplacements);
    if (rigidTransform == nullptr) {
        return;
    }
    TARVO_ASSERT_MSG(displacementBuffer.Size() > 0, "displacementBuffer required for local frame transformation");
    TARVO_ASSERT_MSG(displacementBuffer.Rows() == outDisplacements.Rows(), "Inconsistent sizes.");
    // By now outDisplacements holds the local-frame displacements, and returning here leaves them
    // without the rigid motion.
    if (displacementBuffer.Rows() != outDisplacements.Rows()) {
        return;
    }
    MoveAboutPivot(meshNodesPositions, SetOf(nodes), *rigidTransform, pivot->value, displacementBuffer,
                   outDisplacements);
}

void ResolveDisplacementAndJacobian(const TetrahedralMesh& mesh, Span<const int> nodes, const NeuralNetCromData& model,
                                    CNeuralNetCromDecoderData& decoderData, RomConstVectorView latentState,
                                    RomVectorView outDisplacements, RowMatrixView<float> outJacobian,
                                    const TransformRT* rigidTransform, const CMeshPivot* pivot,
                                    RomVectorView displacementBuffer, RowMatrixView<float> basisJacobian) {
    const Span<const NdArray<float, 3>> meshNodesPositions = Positions(mesh);
    const MLP& decoder = model.decoder.decoder;
    const int32_t L = latentState.Rows();
    const int32_t fullRows = 3 * isize(meshNodesPositions);
    const bool sizes = L + 3 == decoder.InputDim() && L + 3 == decoderData.inputMatrix.Rows() &&
                       outDisplacements.Rows() == fullRows && outJacobian.rows == fullRows && outJacobian.cols == L;
    TARVO_ASSERT_MSG(latentState.Rows() + 3 == decoder.InputDim(), "Inconsistent sizes.");
    TARVO_ASSERT_MSG(latentState.Rows() + 3 == decoderData.inputMatrix.Rows(), "Inconsistent sizes.");
    TARVO_ASSERT_MSG(outDisplacements.Rows() == 3 * isize(meshNodesPositions), "Inconsistent sizes.");
    TARVO_ASSERT_MSG(outJacobian.rows == 3 * isize(meshNodesPositions), "Inconsistent sizes.");
    TARVO_ASSERT_MSG(outJacobian.cols == latentState.Rows(), "Inconsistent sizes.");
    TARVO_ASSERT_MSG((rigidTransform != nullptr) == (pivot != nullptr),
                     "Either none or both of rigid transform and pivot must be provided.");
    if (!sizes || (rigidTransform != nullptr) != (pivot != nullptr)) {
        return;
    }
    if (rigidTransform != nullptr) {
        // The decoded Jacobian goes to basisJacobian first: its shape must be right before that.
        TARVO_ASSERT_MSG(displacementBuffer.Size() > 0, "displacementBuffer required for local frame transformation");
        TARVO_ASSERT_MSG(!basisJacobian.Empty(), "basisJacobian required for local frame transformation");
        TARVO_ASSERT_MSG(displacementBuffer.Rows() == outDisplacements.Rows(), "Inconsistent sizes.");
        TARVO_ASSERT_MSG(outJacobian.rows == basisJacobian.rows && outJacobian.cols == basisJacobian.cols,
                         "Inconsistent sizes.");
        if (displacementBuffer.Rows() != outDisplacements.Rows() || outJacobian.rows != basisJacobian.rows ||
            outJacobian.cols != basisJacobian.cols) {
            return;
        }
    }
    const int32_t n = NodeCount(nodes, meshNodesPositions);
    decoderData.inputMatrix.Resize(decoderData.inputMatrix.Rows(), n);
    decoderData.outputMatrix.Resize(decoderData.outputMatrix.Rows(), n);
    // One row per decoded displacement component and one column per network input: two nodes with
    // L = 4 give 6 x 7, where columns 0 to 3 belong to the latent state and 4 to 6 to the
    // position.
    decoderData.jacobianMatrix.Resize(3 * n, decoderData.inputMatrix.Rows());
    AssembleDecoderInput(meshNodesPositions, nodes, latentState, decoderData.inputMatrix);
    decoder.ForwardAndJacobian(decoderData.inputMatrix, decoderData.outputMatrix, decoderData.jacobianMatrix);

    // With a rigid transform the local Jacobian needs storage of its own, since the rotation reads
    // it while filling outJacobian.
    const RowMatrixView<float> destination = rigidTransform != nullptr ? basisJacobian : outJacobian;
    if (!nodes.empty()) {
        outDisplacements.SetZero();
        ZeroRows(destination);
    }
    WriteDisplacements(nodes, decoderData.outputMatrix, model.decoder.invStandardizeQ, outDisplacements);
    // Differentiating y * s + m leaves s times the derivative of y, so only the deviation is
    // needed here and the mean drops out.
    const float* deviation = model.decoder.invStandardizeQ.Data() + 3;
    const RomRowMatrix& J = decoderData.jacobianMatrix;
    // Batch row 3s + k goes to mesh row 3q + k: for the list {4, 7}, s = 1 and k = 2 move row 5 to
    // row 23.
    for (int32_t s = 0; s < n; ++s) {
        const int64_t q = NodeAt(nodes, s);
        for (int k = 0; k < 3; ++k) {
            // The position columns (c >= L) are not derivatives with respect to the state.
            const float* from = J.Data() + (3 * int64_t(s) + k) * J.Cols();
            float* to = destination.Row(3 * q + k);
            for (int32_t c = 0; c < L; ++c) {
                // The factor must stay the one WriteDisplacements applies, or the Jacobian no
                // longer matches the displacements: a network derivative of 0.8 with deviation 0.5
                // gives 0.4.
                to[c] = from[c] * deviation[k];
            }
        }
    }
    if (rigidTransform == nullptr) {
        return;
    }
    // Only basisJacobian was cleared above in this case, so the unlisted rows of outJacobian still
    // hold old values.
    if (!nodes.empty()) {
        ZeroRows(outJacobian);
    }
    const RowMatrixView<const float> in{basisJacobian.data, basisJacobian.rows, basisJacobian.cols,
                                        basisJacobian.rowStride};
    // outDisplacements is both input and result here, while the Jacobian is read from
    // basisJacobian and written to outJacobian. The pivot and the translation do not depend on the
    // latent state, so only the rotation acts on the derivative.
    rigid_transform::ApplyLocalFrameTransform(meshNodesPositions, SetOf(nodes), pivot->value, *rigidTransform,
                                              displacementBuffer, outDisplacements, &in, &outJacobian, false);
}

} // namespace tarvo::rom::neural_net_crom
