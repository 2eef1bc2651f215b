#pragma once

// Decoding of neural continuous reduced-order models: every node's displacement is the decoder
// network's output for [latent state; the node's reference position], destandardised
// (y_k s_k + m_k per axis), optionally moved rigidly about a pivot. All decoded nodes go through
// the network as one batch, one node per column of the decoder data's input matrix.
//
// Sizes are contracts between engine parts (assertions): the caller has checked the model
// against the mesh when the actor was made.

#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/utils/span.h"

#include "rom/tarvo_soft_rom_components.h"
#include "rom/tarvo_soft_rom_pivot.h"

namespace tarvo::rom::neural_net_crom {

// X(:, s) = [latentState; position of node nodes[s]] (node s for an empty list). X must have
// latent size + 3 rows and one column per decoded node.
void AssembleDecoderInput(Span<const NdArray<float, 3>> meshNodesPositions, Span<const int> nodes,
                          RomConstVectorView latentState, Matrix<float, -1, -1>& X);

// Writes the decoded displacements (3N entries) of the listed nodes, or of every node for an
// empty list; with a list the other nodes' entries are zero. With a rigid transform (and then a
// pivot) the displacements are moved about the pivot, displacementBuffer (3N) keeping the local
// positions.
void ResolveDisplacement(const TetrahedralMesh& mesh, Span<const int> nodes, const NeuralNetCromData& model,
                         CNeuralNetCromDecoderData& decoderData, RomConstVectorView latentState,
                         RomVectorView outDisplacements, const TransformRT* rigidTransform, const CMeshPivot* pivot,
                         RomVectorView displacementBuffer);

// The same, with the 3N x L Jacobian of the displacements with respect to the latent state in
// outJacobian (rows of unlisted nodes zero). With a rigid transform, basisJacobian (3N x L)
// receives the local-frame Jacobian and outJacobian its rotation.
void ResolveDisplacementAndJacobian(const TetrahedralMesh& mesh, Span<const int> nodes, const NeuralNetCromData& model,
                                    CNeuralNetCromDecoderData& decoderData, RomConstVectorView latentState,
                                    RomVectorView outDisplacements, RowMatrixView<float> outJacobian,
                                    const TransformRT* rigidTransform, const CMeshPivot* pivot,
                                    RomVectorView displacementBuffer, RowMatrixView<float> basisJacobian);

} // namespace tarvo::rom::neural_net_crom
