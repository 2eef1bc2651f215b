#pragma once

#include <memory>
#include <optional>

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/geometry/simplicial_mesh.h"
#include "tarvo_core/utils/mesh_embedding.h"
#include "tarvo_core/utils/span.h"

// Views of a shape's own meshes as model data: handed out by the context's queries and copied by
// the shapes' model export, so that both describe a mesh the same way.

namespace tarvo {

inline Span<const float> FlatCoordinates(Span<const NdArray<float, 3>> points) {
    static_assert(sizeof(NdArray<float, 3>) == 3 * sizeof(float));
    return Span<const float>(reinterpret_cast<const float*>(points.data()), points.size() * 3);
}

inline MeshDataView ViewOfMesh(const SimplicialMesh& mesh) {
    MeshDataView view;
    view.nodesPerElement = mesh.GetNumNodesPerElement();
    view.coordinates = FlatCoordinates(mesh.GetCoordinates());
    view.connectivity = mesh.GetElementConnectivity();
    return view;
}

// Only a linear embedding reads as skinning; empty for any other kind.
inline std::optional<SkinningDataView> ViewOfEmbedding(const std::shared_ptr<const MeshEmbedding>& embedding) {
    const auto* linear = dynamic_cast<const LinearMeshEmbedding*>(embedding.get());
    if (linear == nullptr) {
        return std::nullopt;
    }
    SkinningDataView view;
    view.weightsPerNode = static_cast<int32_t>(linear->GetNodesPerEmbeddedNode());
    view.indices = linear->GetIndices();
    view.weights = linear->GetWeights();
    return view;
}

} // namespace tarvo
