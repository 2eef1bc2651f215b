/*
 * Turns skinning data and reference frames into the objects that the skinned actors work with: the
 * blend transform, the initial pose and the bone parameterization. CreateSkinningTransform reports
 * bad input through the Error and then returns an empty transform, never a partly built one, while
 * the parameterization function merely asserts that the two frame lists agree in length.
 */
#include "tarvo_physics/tarvo_skinning.h"

#include <utility>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/log.h"

namespace tarvo::skinning {
namespace {

DTransformParameterizationCollection ParameterizationOf(const SkinningParams& params) {
    // The rigid frames are converted one by one to TransformSRT, the element type handed to
    // FromRootFromBone.
    const std::vector<TransformRT>& frames = params.referenceFrames.referenceRootFromBone;
    const std::vector<TransformSRT> similar(frames.begin(), frames.end());
    return DTransformParameterizationCollection::FromRootFromBone(similar, params.parameterizationScale);
}

// No node, no bone, no influence.
DSkinningTransform EmptyTransform() {
    // The constructor needs a weights object, so one is made from empty spans and its leftovers
    // are then cleared by hand. Bone and influence counts have to end at zero to match the empty
    // lists.
    DSkinningTransform empty(SkinningWeightsByBone(Span<const int>(), Span<const float>(), 1, 1), std::nullopt);
    empty.perVertexBones.clear();
    empty.transforms.clear();
    empty.boneCount = 0;
    empty.numInfluences = 0;
    return empty;
}

} // namespace

DSkinningTransform CreateSkinningTransform(const SkinningData& data, const SkinningParams& params, Error& error) {
    if (!error.IsOK()) {
        return EmptyTransform();
    }
    const SkinningReferenceFrames& referenceFrames = params.referenceFrames;
    // The bone count given here is the length of initialWorldFromBone; the other frame list is
    // compared with the result further down.
    const SkinningWeightsByBone weights(Span<const int>(data.indices.data(), data.indices.size()),
                                        Span<const float>(data.weights.data(), data.weights.size()),
                                        data.weightsPerNode, int(referenceFrames.initialWorldFromBone.size()), error);
    if (!params.allowUnusedBones && weights.HasUnusedBones()) {
        TARVO_SET_ERROR(error, "Mesh skeleton has unused bones.");
    }
    if (!error.IsOK()) {
        return EmptyTransform();
    }
    // boneRanges holds one more entry than there are bones: 5 entries mean 4 bones.
    const int64_t boneCount = isize(weights.boneRanges) - 1;
    if (isize(referenceFrames.referenceRootFromBone) != boneCount) {
        TARVO_LOG_ERROR("%zu reference frames for a skeleton of %lld bones", referenceFrames.referenceRootFromBone.size(),
                        static_cast<long long>(boneCount));
        TARVO_SET_ERROR(error, "referenceFrames bone count doesn't match skinning data bone count.");
        return EmptyTransform();
    }
    TARVO_ASSERT(referenceFrames.initialWorldFromBone.size() == referenceFrames.referenceRootFromBone.size());
    return DSkinningTransform(weights, ParameterizationOf(params));
}

std::vector<TransformRT> CreateInitialSkinningPose(const SkinningParams& params) {
    return params.referenceFrames.initialWorldFromBone;
}

DTransformParameterizationCollection CreateSkinningParameterization(const SkinningParams& params) {
    // The attribute covers builds in which the assertion expands to nothing and the reference has
    // no other use.
    [[maybe_unused]] const SkinningReferenceFrames& referenceFrames = params.referenceFrames;
    TARVO_ASSERT(referenceFrames.initialWorldFromBone.size() == referenceFrames.referenceRootFromBone.size());
    return ParameterizationOf(params);
}

} // namespace tarvo::skinning
