#include "meshing/processing_modifiers/transform_srt.h"

#include <cmath>

#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "tarvo_core/reflection/core_types.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "ui/rotation_inputs.h"
#include "ui/units.h"

namespace ordwin::studio {

struct TransformSrtProps {
    tarvo::NdArray<float, 3> scale{{1.0f, 1.0f, 1.0f}};
    tarvo::Quaternion rotation = tarvo::Quaternion::Identity();
    tarvo::NdArray<float, 3> translation{{0.0f, 0.0f, 0.0f}};
};

} // namespace ordwin::studio

SR_DeclareTypeInfo(, ordwin::studio::TransformSrtProps)
SR_BeginStructNamed("ordwin::studio::TransformSrtProps", ordwin::studio::TransformSrtProps)
    SR_Field(scale)
    SR_Field(rotation)
    SR_Field(translation)
SR_EndStruct()

namespace ordwin::studio {

namespace {

// The properties are in the axes the viewport shows, the studio's physics space ("FLU": z up, the
// orientation gizmo's blue axis), the mesh in the processing space ("FUR": y up). The converter's
// matrix is a signed permutation: the scale's components only change places, and the quaternion's
// axis turns with the space while its length stays as stored.
void ApplySrtInViewAxes(tarvo::MeshData& mesh, const TransformSrtProps& props) {
    const tarvo::CoordinateSpaceConverter& toMesh = FileToProcessing();
    const tarvo::NdArray<float, 3, 3>& axes = toMesh.GetRotation();
    tarvo::NdArray<float, 3> scale{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            scale[i] += std::fabs(axes(i, j)) * props.scale[j];
        }
    }
    const tarvo::NdArray<float, 3> axis = toMesh.RotateVector({props.rotation.x, props.rotation.y, props.rotation.z});
    const float sign = toMesh.FlipsHandedness() ? -1.0f : 1.0f;
    const tarvo::Quaternion rotation{sign * axis[0], sign * axis[1], sign * axis[2], props.rotation.w};
    ApplySrtTransform(mesh, scale, rotation, toMesh.RotateVector(props.translation));
}

class SrtTransformMethod : public ReflectedMethod<TransformSrtProps> {
public:
    const char* GetName() const override { return "SRT Transform"; }
    const char* GetDescription() const override {
        return "Apply a scale, then rotation, then translation to the mesh.";
    }

    void ShowProperties(MethodPanelContext& ctx) override {
        DragFloat3InUnits("Scale", props.scale.data(), "%.4f", 0, 0.01f, 0.0f, 0.0f, 1.0f);
        ShowMethodTooltip(ctx, "Per-axis scale applied to the input mesh first.");
        TransformInput("Transform", &props.rotation, &props.translation);
        ShowMethodTooltip(ctx, "Rotation then translation applied after scaling.");
    }

    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)ctx;
        (void)error;
        tarvo::MeshData output = input;
        ApplySrtInViewAxes(output, props);
        return output;
    }
};

} // namespace

ModifierEntry MakeTransformEntry() {
    return {"Apply SRT Transformation", ModifierCategory::Process, [] {
                MethodList methods;
                methods.push_back(std::make_unique<SrtTransformMethod>());
                return methods;
            }};
}

} // namespace ordwin::studio
