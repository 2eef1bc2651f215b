/*
 * Turns a CAD file into the mesh a processing chain starts from, ignoring any incoming mesh. One
 * method takes the path and placement from the run context, the other a path from its own
 * properties; both hand the path and their STEP options to CadFileToMesh. That function picks the
 * route: an STL goes to the render-model loader, a STEP file to one of two helper requests
 * depending on the backend. The panels branch on the same IsStl test, so the options are drawn
 * only for a file that uses them.
 */
#include "meshing/processing_modifiers/source_cad_model.h"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <string>

#include "meshing/processing_modifiers/model_source.h"
#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "meshing/processing_modifiers/wrap_mesh.h"
#include "tarvo_mesh/mesh_operations.h"

namespace ordwin::studio {

// The values double as item indices in the backend combo, so they have to run from 0 without gaps
// and in the order of the labels in ShowStepOptions.
enum class CadTessellationBackend : int32_t {
    // The helper's body meshing: tessellation, then isotropic remeshing to the target edge length.
    Isotropic = 0,
    // The helper's plain tessellation, by the two deflections only.
    Delabella = 1,
};

// Reaches the helper as a bare number and also serves as a combo index, so renumbering the items
// would change both the request and the meaning of the labels.
enum class CadEdgeSampling : int32_t {
    Uniform = 0,
    Adaptive = 1,
};

// STEP options shared by both methods. The Delabella backend uses only the two deflections; the
// fields from combineTouchingSolids on matter to the Isotropic one.
struct CadStepToMeshProps {
    CadTessellationBackend backend = CadTessellationBackend::Isotropic;
    // Millimetres.
    double linearDeflection = 0.05;
    // Radians.
    double angularDeflection = 0.25;
    bool combineTouchingSolids = true;
    CadEdgeSampling edgeSampling = CadEdgeSampling::Uniform;
    // Millimetres; 0: targetEdgeLengthFraction of the bounding-box diagonal.
    double targetEdgeLength = 0.0;
    // Counts only while targetEdgeLength is 0: for a part with a 500 mm diagonal, 0.02 gives edges
    // of 10 mm.
    double targetEdgeLengthFraction = 0.02;
    bool allowPartialFailure = true;
};

// Keeps the options next to the path, so a file source has its own set, separate from that of the
// viewer source.
struct CadFileSourceProps {
    CadStepToMeshProps step;
    tarvo::DynamicString path;
};

} // namespace ordwin::studio

// Runs from the inner types to the outer: CadFileSourceProps contains CadStepToMeshProps, whose
// fields use the two enumerations.
SR_DeclareTypeInfo(, ordwin::studio::CadTessellationBackend)
SR_DeclareTypeInfo(, ordwin::studio::CadEdgeSampling)
SR_DeclareTypeInfo(, ordwin::studio::CadStepToMeshProps)
SR_DeclareTypeInfo(, ordwin::studio::CadFileSourceProps)

SR_BeginEnumNamed("ordwin::studio::CadTessellationBackend", ordwin::studio::CadTessellationBackend)
    SR_EnumItem(Isotropic)
    SR_EnumItem(Delabella)
SR_EndEnum()

SR_BeginEnumNamed("ordwin::studio::CadEdgeSampling", ordwin::studio::CadEdgeSampling)
    SR_EnumItem(Uniform)
    SR_EnumItem(Adaptive)
SR_EndEnum()

SR_BeginStructNamed("ordwin::studio::CadStepToMeshProps", ordwin::studio::CadStepToMeshProps)
    SR_Field(backend)
    SR_Field(linearDeflection)
    SR_Field(angularDeflection)
    SR_Field(combineTouchingSolids)
    SR_Field(edgeSampling)
    SR_Field(targetEdgeLength)
    SR_Field(targetEdgeLengthFraction)
    SR_Field(allowPartialFailure)
SR_EndStruct()

SR_BeginStructNamed("ordwin::studio::CadFileSourceProps", ordwin::studio::CadFileSourceProps)
    SR_Field(step)
    SR_Field(path)
SR_EndStruct()

namespace ordwin::studio {

namespace {

constexpr const char* kStlUsedDirectly = "STL: used directly; no tessellation options.";

// Ignores case, so "PART.STL" counts as well. A path with any other ending is treated as STEP, by
// the panels and by CadFileToMesh alike.
bool IsStl(const std::string& path) { return EndsWithNoCase(path, ".stl"); }

// An STL file is read as a render model; a STEP file goes to the helper with the options as entered.
tarvo::MeshData CadFileToMesh(const std::string& path, const CadStepToMeshProps& options, tarvo::Error& error) {
    // Tested before the backend, so an STL takes this route whatever the options hold.
    if (IsStl(path)) {
        return LoadRenderModelMesh(path, error);
    }
    if (options.backend == CadTessellationBackend::Delabella) {
        tarvo::mesh::StepTessellationParams params;
        params.linearDeflection = options.linearDeflection;
        params.angularDeflection = options.angularDeflection;
        return tarvo::mesh::TessellateStep(path, params, error);
    }
    tarvo::mesh::StepMeshBodyParams params;
    params.linearDeflection = options.linearDeflection;
    params.angularDeflection = options.angularDeflection;
    params.targetEdgeLength = options.targetEdgeLength;
    params.targetEdgeLengthFraction = options.targetEdgeLengthFraction;
    // The request takes a plain integer: Uniform is sent as 0, Adaptive as 1.
    params.edgeSampling = static_cast<uint32_t>(options.edgeSampling);
    params.allowPartialFailure = options.allowPartialFailure;
    params.combineTouchingSolids = options.combineTouchingSolids;
    return tarvo::mesh::MeshStepBody(path, params, error);
}

// A plain number field whose value is clamped only when the user changes it.
void ClampedInput(const char* label, double& value, const char* format, double low, double high) {
    if (ImGui::InputDouble(label, &value, 0.0, 0.0, format)) {
        value = std::clamp(value, low, high);
    }
}

// A combo over the items of a two-item enumeration, item index = value.
template <typename Enum> void ItemCombo(const char* label, Enum& value, std::array<const char*, 2> items) {
    int index = static_cast<int>(value);
    // The combo can only yield 0 or 1, and the cast back relies on the enumeration having exactly
    // these two values. The label array is a by-value parameter, so it lives until the call is
    // over.
    if (ImGui::Combo(label, &index, items.data(), static_cast<int>(items.size()))) {
        value = static_cast<Enum>(index);
    }
}

// Shared by both panels and edits the options in place. The order of the fields matters, since the
// backend chosen at the top decides whether the lower part is drawn.
void ShowStepOptions(CadStepToMeshProps& options, MethodPanelContext& ctx) {
    ItemCombo("Backend", options.backend, {"Isotropic (CGAL)", "Delabella (OCCT)"});
    ShowMethodTooltip(ctx, "Tessellation backend:\n\nIsotropic = Uses Constrained Delaunay Triangulation based on "
                           "uniformly sampled points along CAD faces. Provides highest quality for simple CAD "
                           "geometry. Prioritizes uniform edge length. \n\nDelabella = OpenCascade's fast BRepMesh "
                           "which aims for visual fidelity. Remeshing is highly recommended for physics simulation.");
    // Typing 0 stores 0.001 and typing 25 stores 10, so a zero deflection cannot be entered here.
    ClampedInput("Linear Deflection (mm)", options.linearDeflection, "%.3f", 0.001, 10.0);
    ShowMethodTooltip(ctx, "Maximum chord deviation between the mesh and the true surface (mm). Smaller = finer.");
    // The upper limit lies just below a quarter turn (about 1.5708 rad); the default of 0.25 rad
    // is roughly 14 degrees.
    ClampedInput("Angular Deflection (rad)", options.angularDeflection, "%.3f", 0.01, 1.57);
    ShowMethodTooltip(ctx, "Maximum angle between adjacent facets (rad). Smaller = finer on curved surfaces.");
    // Read after the combo, so a switch of backend changes the panel in the same frame. The hidden
    // values are kept, but CadFileToMesh does not send them for this backend.
    if (options.backend == CadTessellationBackend::Delabella) {
        return;
    }
    ImGui::Checkbox("Combine Touching Solids", &options.combineTouchingSolids);
    ShowMethodTooltip(ctx, "Attempts to fuse solid bodies that touch into one body before meshing. Not recommended "
                           "for complex assemblies with high part counts.");
    ItemCombo("Edge Sampling", options.edgeSampling, {"Uniform", "Adaptive"});
    ShowMethodTooltip(ctx, "How face boundary curves are sampled before triangulation. Both space their samples "
                           "evenly; Uniform takes the count from the target edge length alone, Adaptive respects "
                           "angular deflection at the cost of shorter edge lengths along curves.\n\nUse Adaptive to "
                           "preserve round holes or fillets.");
    ShowTargetEdgeLengthFields(options.targetEdgeLength, options.targetEdgeLengthFraction,
                               "Edge length is determined from the fraction of diagonal length of bounding-box of the "
                               "input geometry.",
                               ctx);
    ImGui::Checkbox("Allow Partial Failure", &options.allowPartialFailure);
    ShowMethodTooltip(ctx, "Output a mesh even if some faces fail to tessellate, instead of aborting.");
}

// The ten numbers of the viewer's CAD transform as the settings key holds them.
std::string TransformText(const ModifierRunContext& ctx) {
    std::string text;
    // std::to_string writes six decimals, so a scale of 1.5 becomes "1.500000,". The comma keeps
    // neighbouring numbers from running together.
    const auto append = [&text](float value) { text += std::to_string(value) + ","; };
    for (float value : ctx.cadScale) {
        append(value);
    }
    for (float value : {ctx.cadRotation.x, ctx.cadRotation.y, ctx.cadRotation.z, ctx.cadRotation.w}) {
        append(value);
    }
    for (float value : ctx.cadTranslation) {
        append(value);
    }
    return text;
}

// Its properties hold nothing but the STEP options; file and placement come from the run context
// on each call, so a change in the viewer takes effect without an edit to the modifier.
class CadFromViewerMethod : public ReflectedMethod<CadStepToMeshProps> {
public:
    const char* GetName() const override { return kFromModelViewer; }
    const char* GetDescription() const override {
        return "Uses the editor's current CAD Model (its Model Viewer slot) as the source. A STEP file is tessellated "
               "with the options below; an STL is read directly.";
    }
    void ShowProperties(MethodPanelContext& ctx) override {
        ImGui::TextUnformatted("Uses the editor's current CAD Model as the source.");
        if (ctx.cadModelPath.empty()) {
            ImGui::TextDisabled("Slot a CAD Model (STEP or STL) in the Model Viewer.");
        } else if (IsStl(ctx.cadModelPath)) {
            ImGui::TextDisabled("%s", kStlUsedDirectly);
        } else {
            ShowStepOptions(props, ctx);
        }
    }
    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)input;
        // CanRun only asks for a non-empty path and cannot give a reason; this check can, through
        // the error object.
        if (!SourcePathUsable(ctx.cadModelPath, "Source from CAD Model: no CAD file is slotted.", error)) {
            return {};
        }
        tarvo::MeshData mesh = CadFileToMesh(ctx.cadModelPath, props, error);
        // Has to come before the placement, so that only a mesh that loaded is transformed; after
        // a failure the caller gets an empty mesh and the error.
        if (!error.IsOK()) {
            return {};
        }
        // Placed as the viewer shows it.
        ApplySrtTransform(mesh, ctx.cadScale, ctx.cadRotation, ctx.cadTranslation);
        return mesh;
    }
    std::string GetPropsJson(const ModifierRunContext& ctx) const override {
        // Path and transform both shape the mesh Process returns but are no part of the
        // properties. Appending them makes the key differ when another file is slotted or the
        // model is moved while the options stay the same.
        return ReflectedMethod::GetPropsJson(ctx) + "|" + ctx.cadModelPath + "|" + TransformText(ctx);
    }
    bool CanRun(const ModifierRunContext& ctx) const override { return !ctx.cadModelPath.empty(); }
    std::string GetSourcePath(const ModifierRunContext& ctx) const override { return ctx.cadModelPath; }
};

// Needs no GetPropsJson of its own: the path is a reflected property here, and no viewer transform
// enters the result.
class CadFromFileMethod : public ReflectedMethod<CadFileSourceProps> {
public:
    const char* GetName() const override { return kFromFile; }
    const char* GetDescription() const override {
        return "Uses a CAD Model from this modifier's own slot, independent of the editor's Model Viewer. A STEP file "
               "is tessellated with the options below; an STL is read directly.";
    }
    void ShowProperties(MethodPanelContext& ctx) override {
        // The slot needs both pointers; without either one the whole panel stays empty, STEP
        // options included.
        if (ctx.studio == nullptr || ctx.assetManager == nullptr) {
            return;
        }
        ShowSourceAssetSlot("##cadsocket", props.path, AssetKind::CadModel,
                            "Drop a CAD Model here (a STEP/STL in the 'cad' folder). This slot is independent of the "
                            "editor's own Model Viewer slots.",
                            ctx);
        // Taken after the slot is drawn, so a path changed by that call already decides which
        // branch below is shown.
        const std::string path(props.path.c_str());
        if (path.empty()) {
            return;
        }
        if (IsStl(path)) {
            ImGui::TextDisabled("%s", kStlUsedDirectly);
        } else {
            ShowStepOptions(props.step, ctx);
        }
    }
    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)input;
        const std::string path = GetSourcePath(ctx);
        if (!SourcePathUsable(path, "Source from CAD Model: no CAD file is set.", error)) {
            return {};
        }
        tarvo::MeshData mesh = CadFileToMesh(path, props.step, error);
        // No transform follows, so the mesh keeps the placement the file gives it. An error
        // replaces the result with an empty mesh.
        return error.IsOK() ? mesh : tarvo::MeshData();
    }
    // Must match the name in the SR_Field list of CadFileSourceProps; renaming the field means
    // changing this string too. The view points at a literal, which lives as long as the program.
    std::vector<std::string_view> GetPathPropertyNames() const override { return {"path"}; }
    bool CanRun(const ModifierRunContext& ctx) const override { return !GetSourcePath(ctx).empty(); }
    std::string GetSourcePath(const ModifierRunContext& ctx) const override {
        (void)ctx;
        // The return type turns the C string into a new std::string, so the caller's copy does not
        // depend on later edits to the property.
        return props.path.c_str();
    }
};

} // namespace

// Each call creates both methods afresh. They hold separate properties, so STEP options set for
// one do not carry over to the other.
ModifierEntry MakeCadModelSourceEntry() {
    return {"Source from CAD Model", ModifierCategory::Source, [] {
                MethodList methods;
                methods.push_back(std::make_unique<CadFromViewerMethod>());
                methods.push_back(std::make_unique<CadFromFileMethod>());
                return methods;
            }};
}

} // namespace ordwin::studio
