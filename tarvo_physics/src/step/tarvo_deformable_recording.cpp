/*
 * Writes the state of deformable actors into their recording collections, as node-by-component
 * datasets and as attributes of the pivot transform. RecordingPipeline goes through the entities
 * twice, first with RecordState and then with RecordRigidTransformEval. RecordState derives one
 * shape from the displacement and reuses it for the velocity and the skinned layers, which is why
 * their lengths must agree with it.
 */
#include "step/tarvo_deformable_recording.h"

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"

namespace tarvo::deformable {
namespace {

// A view of the slice's own storage, valid only as long as the component stays where it is.
template <typename Slice> Span<const float> ValuesOf(const Slice& slice) {
    return Span<const float>(slice.Data(), size_t(slice.Size()));
}

} // namespace

void RecordState(const CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>* disp,
                 const CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>& vel,
                 const CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Skinned>, TimeStep::Current>*
                     dispSkinned,
                 const CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Skinned>, TimeStep::Current>*
                     velSkinned,
                 const CRodPose<TimeStep::Current>* rodPose, ecs::OptionalTag<TagSoftActor>,
                 ecs::OptionalTag<TagShellActor>, ecs::OptionalTag<TagRodActor> isRod, CRecordingData& data) {
    Span<const float> dispSpan;
    // The displacement vector wins when both sources are present; the rod pose is read only in its
    // absence.
    if (disp != nullptr) {
        dispSpan = ValuesOf(*disp);
    } else if (rodPose != nullptr) {
        dispSpan = Span<const float>(rodPose->value.displacements.Data(), size_t(rodPose->value.displacements.Rows()));
    } else {
        TARVO_ASSERT_MSG(false, "Expected either CDisplacementSlice or CRodPose");
        return;
    }
    // The recorder keeps no empty dataset: an actor without values has nothing to record.
    if (dispSpan.empty()) {
        return;
    }
    const int32_t dofsPerNode = isRod ? 4 : 3;
    TARVO_ASSERT_MSG(isize(dispSpan) % dofsPerNode == 0, "Unexpected number of displacement values per node");
    // Tested again so that a bad length cannot reach the division below, which would round down
    // and drop the last values.
    if (isize(dispSpan) % dofsPerNode != 0) {
        return;
    }
    // Twelve values give a shape of 3 x 4 for a rod and 4 x 3 for the other kinds.
    const int32_t shape[2] = {int32_t(isize(dispSpan) / dofsPerNode), dofsPerNode};
    const Span<const int32_t> dims(shape);
    RecordDataset("displacement", dims, dispSpan, data);

    const Span<const float> velocity = ValuesOf(vel);
    TARVO_ASSERT_MSG(vel.value.Rows() % dofsPerNode == 0, "Unexpected number of velocity values per node");
    TARVO_ASSERT_MSG(vel.value.Rows() == isize(dispSpan), "Displacement/velocity size mismatch");
    // The velocity is written with the displacement's shape, so an unequal length would not match
    // dims. The displacement is already recorded by then and stays in the collection.
    if (isize(velocity) != isize(dispSpan)) {
        return;
    }
    RecordDataset("velocity", dims, velocity, data);

    // The skinned layers: three values a node, as many as the displacement.
    const auto skinnedFits = [&dispSpan](const auto* layer) {
        TARVO_ASSERT_MSG(layer->value.Rows() % 3 == 0, "Expected 3 values per node");
        TARVO_ASSERT_MSG(layer->value.Rows() == isize(dispSpan), "Size mismatch");
        return layer->value.Rows() == isize(dispSpan);
    };
    if (dispSkinned != nullptr) {
        // A mismatch here also gives up the skinned velocity and the frame axes that would follow.
        if (!skinnedFits(dispSkinned)) {
            return;
        }
        RecordDataset("displacementSkinned", dims, ValuesOf(*dispSkinned), data);
    }
    if (velSkinned != nullptr) {
        if (!skinnedFits(velSkinned)) {
            return;
        }
        RecordDataset("velocitySkinned", dims, ValuesOf(*velSkinned), data);
    }
    if (rodPose != nullptr && !rodPose->value.frameAxes.empty()) {
        const auto& axes = rodPose->value.frameAxes;
        const int32_t axesShape[2] = {int32_t(axes.size()), 3};
        // The axes are passed as one run of floats, which relies on their lying next to each other
        // as three floats each: 8 axes make 24 values. The emptiness test above is what allows
        // axes[0].
        RecordDataset("elementFrameAxes", Span<const int32_t>(axesShape),
                      Span<const float>(axes[0].data(), 3 * axes.size()), data);
    }
}

void RecordRigidTransformEval(const CRigidTransformEval& eval, CRecordingData& data) {
    WriteTransformAttributes("pivotEvalTranslation", "pivotEvalRotation", eval.value, data);
}

void RecordingPipeline(entt::basic_registry<entt::entity>& registry, Span<entt::entity const> entities) {
    for (const entt::entity e : entities) {
        ecs::TryInvokeOnEntity(registry, e, &RecordState);
    }
    // A separate loop puts the pivot attributes of all entities after all the state datasets;
    // merging the loops would interleave them.
    for (const entt::entity e : entities) {
        ecs::TryInvokeOnEntity(registry, e, &RecordRigidTransformEval);
    }
}

} // namespace tarvo::deformable
