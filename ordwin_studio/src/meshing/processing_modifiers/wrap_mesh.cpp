/*
 * Supplies the "Wrap Mesh" entry, whose three methods replace the input surface through the
 * tarvo::mesh helpers. Shrink Wrap and Convex Hull fill a MeshClosureParams and call CloseMesh,
 * while Alpha Wrap fills a SurfaceRemeshingParams and calls RemeshSurface. Panel edits land in a
 * method's props, and Process copies those props into a new parameter struct on every run. The
 * caller's error object goes straight to the helper, and the helper's mesh is returned with no
 * check in between.
 */
#include "meshing/processing_modifiers/wrap_mesh.h"

#include <imgui.h>

#include <algorithm>

#include "meshing/processing_modifiers/refine_mesh.h"
#include "meshing/processing_modifiers/remesh.h"
#include "tarvo_mesh/mesh_operations.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

struct WrapShrinkWrapProps {
    // 0 near the convex hull, 1 deflated onto the outer envelope.
    double tightness = 1.0;
    bool snap = true;
    // Millimetres, sent as typed; 0: from the fraction below.
    double targetEdgeLength = 0.0;
    // Of the bounding-box diagonal.
    double targetEdgeLengthFraction = 0.02;
};

// Alpha and offset scale with edgeSize, so editing the edge size moves both. With the defaults
// alpha is 1.0 x 0.025 = 0.025, in whichever unit relativeToMeshSize selects.
struct WrapAlphaWrapProps {
    // Multiples of the edge size; an offset of 0 lets the helper choose.
    double relativeAlpha = 1.0;
    double relativeOffset = 0.0;
    double edgeSize = 0.025;
    bool relativeToMeshSize = true;
};

} // namespace ordwin::studio

// A member added to either struct stays unknown to reflection until it gets its own SR_Field line
// below.
SR_DeclareTypeInfo(, ordwin::studio::WrapShrinkWrapProps)
SR_DeclareTypeInfo(, ordwin::studio::WrapAlphaWrapProps)

SR_BeginStructNamed("ordwin::studio::WrapShrinkWrapProps", ordwin::studio::WrapShrinkWrapProps)
    SR_Field(tightness)
    SR_Field(snap)
    SR_Field(targetEdgeLength)
    SR_Field(targetEdgeLengthFraction)
SR_EndStruct()

SR_BeginStructNamed("ordwin::studio::WrapAlphaWrapProps", ordwin::studio::WrapAlphaWrapProps)
    SR_Field(relativeAlpha)
    SR_Field(relativeOffset)
    SR_Field(edgeSize)
    SR_Field(relativeToMeshSize)
SR_EndStruct()

namespace ordwin::studio {

namespace {

class ShrinkWrapMethod : public ReflectedMethod<WrapShrinkWrapProps> {
public:
    const char* GetName() const override { return "Shrink Wrap"; }
    const char* GetDescription() const override {
        return "Build a fresh watertight envelope by shrinking a hull onto the surface, bridging concavities and "
               "covering holes.";
    }
    void ShowProperties(MethodPanelContext& ctx) override {
        // The slider works on a float while the property is a double. Writing back only on a
        // change keeps a stored value such as 0.3 from being rounded to float just because the
        // panel was drawn.
        float tightness = static_cast<float>(props.tightness);
        if (SliderFloatField("Tightness", &tightness, 0.0f, 1.0f, "%.2f")) {
            props.tightness = tightness;
        }
        ShowMethodTooltip(ctx, "Shrink-wrap tightness: low = near the convex hull; 1 = deflated onto the surface's "
                               "outer envelope (concavities bridged, holes covered).");
        ImGui::Checkbox("Snap to Surface", &props.snap);
        ShowMethodTooltip(ctx, "Final pass snaps wrap vertices onto the original surface for a closer fit.");
        ShowTargetEdgeLengthFields(props.targetEdgeLength, props.targetEdgeLengthFraction,
                                   "When target edge length is 0, the target is this fraction of the bbox diagonal.",
                                   ctx);
    }
    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)ctx;
        // Fields that are not assigned below keep the defaults of MeshClosureParams.
        tarvo::mesh::MeshClosureParams params;
        params.method = tarvo::mesh::MeshClosureMethod::ShrinkWrap;
        params.tightness = props.tightness;
        params.snap = props.snap;
        // The helper reads the length in its own unit: the millimetre number goes as it is.
        params.targetEdgeLength = props.targetEdgeLength;
        params.targetEdgeLengthFraction = props.targetEdgeLengthFraction;
        return tarvo::mesh::CloseMesh(tarvo::MakeMeshDataView(input), params, error);
    }
};

class ConvexHullMethod : public ReflectedMethod<EmptyMethodProps> {
public:
    const char* GetName() const override { return "Convex Hull"; }
    const char* GetDescription() const override { return "Replace the surface with its convex hull (remeshed)."; }
    void ShowProperties(MethodPanelContext& ctx) override {
        (void)ctx;
        ImGui::TextUnformatted("Replace the surface with its convex hull (remeshed).");
        ImGui::TextUnformatted("No parameters.");
    }
    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)ctx;
        // Starts from the hole-filling preset and swaps the method, so every other closure setting
        // is the one FillHolesClosureParams chooses. A change to that preset therefore reaches the
        // convex hull too.
        tarvo::mesh::MeshClosureParams params = FillHolesClosureParams();
        params.method = tarvo::mesh::MeshClosureMethod::ConvexHull;
        return tarvo::mesh::CloseMesh(tarvo::MakeMeshDataView(input), params, error);
    }
};

class AlphaWrapMethod : public ReflectedMethod<WrapAlphaWrapProps> {
public:
    const char* GetName() const override { return "Alpha Wrap"; }
    const char* GetDescription() const override {
        return "Build a fresh watertight envelope by alpha-wrapping the surface; alpha sets the finest captured "
               "detail.";
    }
    void ShowProperties(MethodPanelContext& ctx) override {
        ImGui::InputDouble("Alpha (x Edge Size)", &props.relativeAlpha, 0.0, 0.0, "%.4f");
        ShowMethodTooltip(ctx, "Alpha as a multiple of edge size. Smaller alpha captures finer detail (more "
                               "triangles); it is the detail floor for everything downstream.");
        ImGui::InputDouble("Offset (x Edge Size, 0=auto)", &props.relativeOffset, 0.0, 0.0, "%.4f");
        ShowMethodTooltip(ctx, "Offset distance from the surface as a multiple of edge size. 0 = automatic.");
        ShowEdgeSizeProperties(props.edgeSize, props.relativeToMeshSize, ctx);
    }
    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)ctx;
        // The studio's shared remeshing settings come first and the assignments below override
        // them; in the reverse order the panel's values would be lost.
        tarvo::mesh::SurfaceRemeshingParams params = StudioRemeshingParams();
        params.method = tarvo::mesh::SurfaceRemeshingMethod::AlphaWrap;
        params.edgeSize = props.edgeSize;
        params.relativeToMeshSize = props.relativeToMeshSize;
        params.relativeAlpha = props.relativeAlpha;
        params.relativeOffset = props.relativeOffset;
        return tarvo::mesh::RemeshSurface(tarvo::MakeMeshDataView(input), params, error);
    }
};

} // namespace

// Edits both values in place. Limits are applied only when a field reports an edit, so an
// out-of-range value that was stored earlier is shown and sent unchanged until somebody edits it.
void ShowTargetEdgeLengthFields(double& targetEdgeLength, double& fraction, const char* fractionTooltip,
                                MethodPanelContext& ctx) {
    if (ImGui::InputDouble("Target Edge Length mm (0=auto)", &targetEdgeLength, 0.0, 0.0, "%.4f")) {
        // A negative entry becomes 0, which means automatic: typing -3 stores 0 and enables the
        // fraction field again.
        targetEdgeLength = std::max(targetEdgeLength, 0.0);
    }
    ShowMethodTooltip(ctx, "Desired triangle edge length (mm). 0 = auto from the bounding-box fraction below.");
    // Kept and still sent while a length is set: the helper decides which one counts.
    ImGui::BeginDisabled(targetEdgeLength != 0.0);
    if (ImGui::InputDouble("Edge Length Fraction", &fraction, 0.0, 0.0, "%.4f")) {
        // Typing 2 stores 0.5, and typing 0 stores 0.001, so an edit cannot leave a zero or
        // negative fraction.
        fraction = std::clamp(fraction, 0.001, 0.5);
    }
    ShowMethodTooltip(ctx, fractionTooltip);
    // Must run on every path after BeginDisabled, even when the condition was false, because ImGui
    // keeps these scopes on a stack.
    ImGui::EndDisabled();
}

ModifierEntry MakeWrapMeshEntry() {
    // The lambda creates new method objects on each call, so two modifiers made from this entry do
    // not share props.
    return {"Wrap Mesh", ModifierCategory::Process, [] {
                MethodList methods;
                methods.push_back(std::make_unique<ShrinkWrapMethod>());
                methods.push_back(std::make_unique<ConvexHullMethod>());
                methods.push_back(std::make_unique<AlphaWrapMethod>());
                return methods;
            }};
}

} // namespace ordwin::studio
