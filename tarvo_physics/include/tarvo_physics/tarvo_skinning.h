#pragma once

#include <vector>

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/dskinning.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/export.h"

// Skinning of a mesh to a skeleton: the mesh's per-node bone weights and the skeleton's bone
// frames turned into the linear-blend skinning transform that moves the nodes with the bones.
namespace tarvo {

// The bones' frames, one entry per bone in bone-index order; both lists have the same length.
struct SkinningReferenceFrames {
    // Each bone's reference frame relative to the skeleton's root.
    std::vector<TransformRT> referenceRootFromBone;
    // Each bone's world transform in the initial pose; its length is the skeleton's bone count.
    std::vector<TransformRT> initialWorldFromBone;
};

struct SkinningParams {
    // Passed unchanged to the bone parameterisation; 1 is classic linear blend skinning.
    float parameterizationScale = 1.0f;
    SkinningReferenceFrames referenceFrames;
    // false: a bone that influences no node is refused.
    bool allowUnusedBones = false;
};

namespace skinning {

// The skinning transform of a mesh: its per-node bone lists (sorted by bone, repeated bones merged,
// weight-0 slots dropped) and one bone parameterisation per bone. Fails, returning an empty
// transform, when the record already holds a failure, when a weight names a bone outside the
// skeleton ("Skinning data refers to a bone outside the skeleton."), when a bone has no weighted
// node and unused bones are not allowed ("Mesh skeleton has unused bones."), and when the two
// frame lists differ in length ("referenceFrames bone count doesn't match skinning data bone
// count."). The data's index and weight arrays must have the same length.
TARVO_PHYSICS_API DSkinningTransform CreateSkinningTransform(const SkinningData& data, const SkinningParams& params,
                                                             Error& error);

// The skeleton's initial pose: a copy of initialWorldFromBone.
TARVO_PHYSICS_API std::vector<TransformRT> CreateInitialSkinningPose(const SkinningParams& params);

// The bone parameterisation of the skeleton, built from referenceRootFromBone and the scale. The
// two frame lists must have the same length.
TARVO_PHYSICS_API DTransformParameterizationCollection CreateSkinningParameterization(const SkinningParams& params);

} // namespace skinning
} // namespace tarvo
