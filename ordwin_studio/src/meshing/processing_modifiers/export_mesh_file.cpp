/*
 * Hands the stack's mesh on unchanged and writes it to a file in a separate export step. Process
 * keeps a copy of its input for the size estimate, while Export writes the mesh it is given. The
 * output path has two owners: with Auto on it is derived from the source model, and a browsed path
 * turns Auto off. The colour is derived once from the path and then left alone unless the user
 * edits it or a pipeline is loaded.
 */
#include "meshing/processing_modifiers/export_mesh_file.h"

#include <imgui.h>
#include <picojson.h>

#include <optional>
#include <string>

#include "meshing/processing_modifiers/export_panel.h"
#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

// The reflection block below lists these fields for saving and loading, and the key "path" is
// spelled out again in SavePropsJson and GetPathPropertyNames, so a renamed field must change
// there too.
struct ExportMeshFileProps {
    // The extension picks the format.
    tarvo::DynamicString path;
    tarvo::NdArray<float, 3> color{{0.5f, 0.5f, 0.5f}};
};

} // namespace ordwin::studio

SR_DeclareTypeInfo(, ordwin::studio::ExportMeshFileProps)
SR_BeginStructNamed("ordwin::studio::ExportMeshFileProps", ordwin::studio::ExportMeshFileProps)
    SR_Field(path)
    SR_Field(color)
SR_EndStruct()

namespace ordwin::studio {

namespace {

constexpr const char* kRenderRole = "render";
constexpr const char* kGlbExtension = ".glb";

// The node count is tested before the division, which could otherwise divide by zero. Only whole
// elements count: 2 indices at 3 nodes each give 0 and the mesh is empty, 7 give 2 and it is not.
bool HasElements(const tarvo::MeshData& mesh) {
    return !mesh.connectivity.empty() && mesh.nodesPerElement >= 1 &&
           mesh.connectivity.size() / static_cast<size_t>(mesh.nodesPerElement) > 0;
}

class MeshFileExportMethod : public ReflectedMethod<ExportMeshFileProps> {
public:
    const char* GetName() const override { return "Mesh File"; }
    const char* GetDescription() const override {
        return "Export the input mesh to a mesh file (.glb / .obj) in a chosen material color.";
    }

    void ShowProperties(MethodPanelContext& ctx) override {
        // Auto goes off with a browsed path, or the next UpdateDefaultOutputPath would replace it
        // with the derived one.
        if (std::optional<std::string> chosen = _browser.TakeAnswer()) {
            props.path = chosen->c_str();
            autoPath = false;
        }
        const std::string derived = DefaultExportPath(ctx.sourcePath, kRenderRole, kGlbExtension);
        if (!colorChosen) {
            // A new export takes a stable colour from the file it writes, once there is one.
            const std::string named = props.path.empty() ? derived : std::string(props.path.c_str());
            // With no path yet the flag stays false, so a later draw tries again.
            if (!named.empty()) {
                const ImVec4 color = ColorFromText(named.data(), named.size());
                props.color = tarvo::NdArray<float, 3>{{color.x, color.y, color.z}};
                colorChosen = true;
            }
        }
        ShowAutoPathSwitch("##autopath", autoPath,
                           "Keep the output path derived from the source model, and leave it out of the saved "
                           "pipeline. Turn this off (or press Browse) to choose the path yourself -- including to "
                           "export a .obj, since the derived path is always a .glb.",
                           *this, ctx);
        ImGui::SameLine();
        ImGui::BeginDisabled(autoPath);
        InputText("Path", &props.path);
        ShowMethodTooltip(ctx, "Output path; the extension selects the format (.obj or .glb). No/unknown suffix "
                               "defaults to .glb.");
        ImGui::EndDisabled();
        if (ImGui::Button("Browse##meshexport")) {
            _browser.Open(ctx.studio, "Export Mesh", {"*.obj", "*.glb"}, "Mesh (*.obj, *.glb)",
                          ChooseBrowseStartPath(props.path.c_str(), derived, ctx.modelFolder));
        }
        ShowMethodTooltip(ctx, "Choose the output file (the extension picks .obj or .glb).");
        ShowOutputPathConflict(ctx);
        if (ImGui::ColorEdit3("Material Color", props.color.data(),
                              ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoAlpha)) {
            colorChosen = true;
        }
        ShowMethodTooltip(ctx, "Base color written into the exported mesh's PBR material (the glTF "
                               "baseColorFactor). Only GLB stores materials; OBJ export ignores this.");
    }

    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)ctx;
        (void)error;
        // AddStatistics is given no mesh, so the estimate needs this copy.
        lastInput = input;
        return input;
    }

    void SavePropsJson(picojson::value& out) const override {
        ReflectedMethod::SavePropsJson(out);
        // Has to follow the base call, which writes the path that is removed here.
        DropAutoPath(out, autoPath, "path");
    }
    void LoadPropsJson(const picojson::value& in) override {
        ReflectedMethod::LoadPropsJson(in);
        // A loaded colour counts as chosen, so the next draw does not replace it with one derived
        // from the path.
        colorChosen = true;
        // Mirrors the key dropped on save: an empty path after loading means Auto.
        autoPath = props.path.empty();
    }
    std::vector<std::string_view> GetPathPropertyNames() const override { return {"path"}; }

    bool IsExport() const override { return true; }
    std::string GetOutputPath() const override {
        const std::string path(props.path.c_str());
        // Appends rather than replaces: "part" gives "part.glb" and "part.stl" gives
        // "part.stl.glb". Empty stays empty so that Export can report it.
        if (path.empty() || EndsWithNoCase(path, ".glb") || EndsWithNoCase(path, ".obj")) {
            return path;
        }
        return path + kGlbExtension;
    }
    void Export(const tarvo::MeshData& mesh, tarvo::Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        const std::string path = GetOutputPath();
        if (path.empty()) {
            TARVO_SET_ERROR(error, "Export Mesh File: set an output path first.");
            return;
        }
        if (!HasElements(mesh)) {
            TARVO_SET_ERROR(error, "Export Mesh File: input mesh is empty.");
            return;
        }
        // Folders are made only after the path and mesh checks, so an export refused by those
        // leaves none behind.
        if (!ordwin::robotics::EnsureDirectoriesCreated(path, error) || !error.IsOK()) {
            return;
        }
        if (EndsWithNoCase(path, ".obj")) {
            WriteMeshObj(path, mesh, error);
        } else {
            const float color[4] = {props.color[0], props.color[1], props.color[2], 1.0f};
            WriteMeshGlb(path, mesh, color, error);
        }
    }
    void UpdateDefaultOutputPath(const std::string& sourcePath) override {
        if (autoPath) {
            props.path = DefaultExportPath(sourcePath, kRenderRole, kGlbExtension).c_str();
        }
    }
    std::optional<tarvo::NdArray<float, 3>> GetDisplayColor() const override { return props.color; }
    void AddStatistics(StageStatistics& stats) override {
        // Testing the raw path agrees with GetOutputPath, since whatever does not end in .obj is
        // written as GLB.
        stats.fileSizeBytes =
            EndsWithNoCase(props.path.c_str(), ".obj") ? EstimateObjSize(lastInput) : EstimateGlbSize(lastInput);
        stats.hasFileSize = true;
        stats.fileSizeLabel = "Est. Export Size";
    }

    bool autoPath = true;
    // Set once the colour came from a path, a file or the user.
    bool colorChosen = false;
    tarvo::MeshData lastInput;

private:
    ExportPathBrowser _browser;
};

} // namespace

ModifierEntry MakeExportMeshFileEntry() {
    return {"Export Mesh File", ModifierCategory::Export, [] {
                MethodList methods;
                methods.push_back(std::make_unique<MeshFileExportMethod>());
                return methods;
            }};
}

} // namespace ordwin::studio
