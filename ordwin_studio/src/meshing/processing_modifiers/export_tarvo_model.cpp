/*
 * Turns the stack's surface into a model with a baked signed distance grid and saves that model on
 * export. Process does the baking and keeps the result in bakedModel; Export and AddStatistics
 * only read it, so a run has to succeed before there is anything to write. Two spaces are in play:
 * the baked model is in the engine's space, while the mesh handed back to the stack is converted
 * to the processing space. The path follows the source model while Auto is on.
 */
#include "meshing/processing_modifiers/export_tarvo_model.h"

#include <imgui.h>
#include <picojson.h>

#include <optional>
#include <string>
#include <vector>

#include "meshing/mesh_conversion.h"
#include "meshing/processing_modifiers/export_panel.h"
#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_mesh/mesh_operations.h"
#include "tarvo_renderer/utils/mesh_section.h"
#include "ui/property_editor.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

// The key "exportPath" is repeated in SavePropsJson and GetPathPropertyNames, so a renamed field
// must change there too.
struct TarvoModelExportProps {
    tarvo::GridSdfParams sdf;
    tarvo::DynamicString exportPath;
};

} // namespace ordwin::studio

SR_DeclareTypeInfo(, ordwin::studio::TarvoModelExportProps)
SR_BeginStructNamed("ordwin::studio::TarvoModelExportProps", ordwin::studio::TarvoModelExportProps)
    SR_Field(sdf)
    SR_Field(exportPath)
SR_EndStruct()

namespace ordwin::studio {

namespace {

constexpr const char* kCollisionRole = "collision";
constexpr const char* kTarvoH5Extension = ".tarvo.h5";

class TarvoModelExportMethod : public ReflectedMethod<TarvoModelExportProps> {
public:
    const char* GetName() const override { return "SDF"; }
    const char* GetDescription() const override {
        return "Bake a grid SDF from the input surface and export the mesh plus SDF as a .tarvo.h5.";
    }

    void ShowProperties(MethodPanelContext& ctx) override {
        if (std::optional<std::string> chosen = _browser.TakeAnswer()) {
            // The extension is completed here because the dialog's "*.h5" pattern admits a plain
            // .h5 name. Auto goes off so the derived path does not replace the choice.
            props.exportPath = EnsureTarvoH5Extension(*chosen).c_str();
            autoPath = false;
        }
        ShowReflectedProperties(
            static_cast<const RIdidive::StructTypeInfo&>(RIdidiveTypeTraits<tarvo::GridSdfParams>::GetTypeInfo()),
            &props.sdf);
        ImGui::TextUnformatted("Bakes a grid SDF from the input surface; the output buffer is its");
        ImGui::TextUnformatted("reconstructed surface (preview only).");
        SectionHeader("Tarvo Model Export");
        ShowAutoPathSwitch("##autoexportpath", autoPath,
                           "Keep the output path derived from the source model, and leave it out of the saved "
                           "pipeline. Turn this off (or press Browse) to choose the path yourself.",
                           *this, ctx);
        ImGui::SameLine();
        ImGui::BeginDisabled(autoPath);
        InputText("Path (.tarvo.h5)", &props.exportPath);
        // True once editing ends with a change, so the extension is not added between keystrokes.
        if (ImGui::IsItemDeactivatedAfterEdit()) {
            props.exportPath = EnsureTarvoH5Extension(props.exportPath.c_str()).c_str();
        }
        ShowMethodTooltip(ctx, "Export writes the input mesh plus this baked SDF to a .tarvo.h5 file.");
        ImGui::EndDisabled();
        if (ImGui::Button("Browse##sdfexport")) {
            const std::string derived = DefaultExportPath(ctx.sourcePath, kCollisionRole, kTarvoH5Extension);
            _browser.Open(ctx.studio, "Export Tarvo Model", {"*.h5"}, "Tarvo Model (*.tarvo.h5)",
                          ChooseBrowseStartPath(props.exportPath.c_str(), derived, ctx.modelFolder));
        }
        ShowMethodTooltip(ctx, "Choose the .tarvo.h5 output path.");
        ShowOutputPathConflict(ctx);
    }

    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)ctx;
        // A failed run leaves nothing for Export to write.
        bakedModel = tarvo::ModelData();
        if (!error.IsOK()) {
            return {};
        }
        // The engine keeps its models in "FLU".
        tarvo::ModelData model = MeshSectionsToModelData({MeshDataToMeshSection(input)}, ProcessingToFile());
        // No section had both positions and indices, so there is no surface to bake.
        if (!model.mesh.has_value()) {
            TARVO_SET_ERROR(error, "Export Tarvo Model: no input geometry.");
            return {};
        }
        tarvo::model_utils::BakeSdf(model, props.sdf, error);
        if (!error.IsOK()) {
            return {};
        }
        // The later steps dereference the grid, so its presence is checked apart from the error.
        if (!model.sdf.has_value()) {
            TARVO_SET_ERROR(error, "Export Tarvo Model: the SDF bake gave no grid.");
            return {};
        }
        const tarvo::ModelDataView view(model);
        // Rebuilt from the grid, so the preview shows what the bake captured rather than the input
        // triangles.
        const tarvo::MeshData surface = tarvo::mesh::ReconstructSurfaceFromSdf(*view.sdf, error);
        if (!error.IsOK()) {
            return {};
        }
        std::vector<tarvo_renderer::MeshSection> preview{MeshDataToMeshSection(surface)};
        // The grid was baked from engine-space geometry, so its surface has to go back to the
        // processing space the stack works in.
        tarvo_renderer::ConvertMeshSectionsSpace(preview, FileToProcessing());
        // Stored only after the last step that can report an error; a failure in the bake or the
        // reconstruction leaves bakedModel empty. The move also has to come after the uses of
        // view, which was built from model.
        bakedModel = std::move(model);
        return MeshSectionsToMeshData(preview);
    }

    void SavePropsJson(picojson::value& out) const override {
        ReflectedMethod::SavePropsJson(out);
        // Follows the base call, which writes the key that is dropped here.
        DropAutoPath(out, autoPath, "exportPath");
    }
    void LoadPropsJson(const picojson::value& in) override {
        ReflectedMethod::LoadPropsJson(in);
        // An empty path after loading turns Auto on, which matches the key left out on save.
        autoPath = props.exportPath.empty();
    }
    std::vector<std::string_view> GetPathPropertyNames() const override { return {"exportPath"}; }

    bool IsExport() const override { return true; }
    std::string GetOutputPath() const override { return EnsureTarvoH5Extension(props.exportPath.c_str()); }
    // Writes the baked model; the stage's mesh is only its preview.
    void Export(const tarvo::MeshData& mesh, tarvo::Error& error) override {
        (void)mesh;
        if (!error.IsOK()) {
            return;
        }
        const std::string path = GetOutputPath();
        if (path.empty()) {
            TARVO_SET_ERROR(error, "Export Tarvo Model: set a .tarvo.h5 export path first.");
            return;
        }
        // Holds when no run has been made or the last one failed, since Process clears the model
        // first.
        if (!bakedModel.mesh.has_value() || !bakedModel.sdf.has_value()) {
            TARVO_SET_ERROR(error, "Export Tarvo Model: generate the SDF before exporting.");
            return;
        }
        // Nothing is saved unless the folder step both returns true and leaves error clear.
        if (ordwin::robotics::EnsureDirectoriesCreated(path, error) && error.IsOK()) {
            tarvo::model_utils::SaveToFile(bakedModel, path, tarvo::FileFormat::Hdf5, error);
        }
    }
    void UpdateDefaultOutputPath(const std::string& sourcePath) override {
        if (autoPath) {
            props.exportPath = DefaultExportPath(sourcePath, kCollisionRole, kTarvoH5Extension).c_str();
        }
    }
    void AddStatistics(StageStatistics& stats) override {
        // After a failed run there is no grid, so no figures from an earlier bake are shown.
        if (!bakedModel.sdf.has_value()) {
            return;
        }
        stats.sdfGridSize = bakedModel.sdf->dims;
        stats.hasSdfGrid = true;
        if (bakedModel.mesh.has_value()) {
            stats.fileSizeBytes =
                EstimateTarvoModelSize(*bakedModel.mesh, static_cast<int64_t>(bakedModel.sdf->values.size()));
            stats.hasFileSize = true;
            stats.fileSizeLabel = "Est. Export Size";
        }
    }
    bool HasInputVisualization() const override { return true; }
    const char* GetInputVisualizationLabel() const override { return "Tarvo Model Visualization"; }
    const char* GetOutputVisualizationLabel() const override { return "SDF Visualization"; }

    bool autoPath = true;
    // The last successful run's model: the input in engine space with its grid.
    tarvo::ModelData bakedModel;

private:
    ExportPathBrowser _browser;
};

} // namespace

std::string EnsureTarvoH5Extension(const std::string& path) {
    // The full extension is tested first because it also ends in .h5: otherwise "a.tarvo.h5" would
    // become "a.tarvo.tarvo.h5".
    if (path.empty() || EndsWithNoCase(path, kTarvoH5Extension)) {
        return path;
    }
    if (EndsWithNoCase(path, ".h5")) {
        // Cuts the 3 characters of ".h5": "part.h5" has 7, so the first 4 are kept and the result
        // is "part.tarvo.h5".
        return path.substr(0, path.size() - 3) + kTarvoH5Extension;
    }
    return path + kTarvoH5Extension;
}

ModifierEntry MakeTarvoModelExportEntry() {
    return {"Export Tarvo Model", ModifierCategory::Export, [] {
                MethodList methods;
                methods.push_back(std::make_unique<TarvoModelExportMethod>());
                return methods;
            }};
}

} // namespace ordwin::studio
