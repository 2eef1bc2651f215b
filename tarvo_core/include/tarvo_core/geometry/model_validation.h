#pragma once

#include <cstdint>

#include "tarvo_core/export.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

// Auto-correction tidies a model without changing its meaning; validation then refuses, rule by
// rule, everything the simulation cannot use. Every function does nothing when error already
// holds a failure, and keeps the first failure it finds.

namespace tarvo::model {

// Drops empty optionals, normalises skinning weights, frame axes, the box rotation, the plane
// normal and the grid rotation, sorts and de-duplicates constrained nodes and drops identity grid
// transforms. The model may be left partly corrected when it fails.
TARVO_CORE_API void AutoCorrect(ModelData& model, Error& error);

// The skinning step of AutoCorrect: scales each node's weights to sum to one.
TARVO_CORE_API void AutoCorrectSkinning(SkinningData& skinning, Error& error);

// Checks the whole model; never changes it.
TARVO_CORE_API void Validate(const ModelDataView& model, Error& error);

// Checks one mesh; maxSkinningIndex is the largest index the mesh's skinning may hold.
TARVO_CORE_API void ValidateMeshData(const MeshDataView& mesh, int32_t maxSkinningIndex, Error& error);

// Node count, element lengths and turns of a polyline (closed: the last node joins the first).
TARVO_CORE_API void ValidatePolylineGeometry(Span<const NdArray<float, 3>> nodes, bool closed, Error& error);

// One finite unit axis per polyline element, orthogonal to its element.
TARVO_CORE_API void ValidatePolylineElementFrameAxes(Span<const NdArray<float, 3>> axes,
                                                     Span<const NdArray<float, 3>> nodes, bool closed, Error& error);

// A polyline is closed when its connectivity is not empty and holds two indices per node.
inline bool IsClosedPolyline(size_t numConnectivity, size_t numNodes) {
    return numConnectivity != 0 && numConnectivity == 2 * numNodes;
}

// Elements of a polyline of numNodes nodes: one per node when closed, one fewer when open.
inline size_t NumPolylineElements(size_t numNodes, bool closed) {
    return closed ? numNodes : (numNodes > 0 ? numNodes - 1 : 0);
}

} // namespace tarvo::model
