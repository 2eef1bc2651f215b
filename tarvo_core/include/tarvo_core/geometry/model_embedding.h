#pragma once

#include "tarvo_core/export.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/error.h"

namespace tarvo::model {

// Embeds every visual node in the closest tetrahedron of the simulation mesh: the visual mesh's
// skinning becomes four node indices of that tetrahedron (in connectivity order) and the node's
// four barycentric weights, negative for a node outside the mesh (linear extrapolation). A node
// more than one element height outside draws a Warning. On failure the model is unchanged.
TARVO_CORE_API void GenerateVisualMeshEmbedding(ModelData& model, Error& error);

// The largest negated weight, at least 0: how many element heights the worst node lies outside
// the face opposite the corner of that weight.
TARVO_CORE_API float MaxVisualMeshExtrapolation(const SkinningDataView& skinning);

} // namespace tarvo::model
