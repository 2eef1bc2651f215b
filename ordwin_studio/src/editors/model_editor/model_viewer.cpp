// What the model editor shows: the tab's viewport, its windows, the "Model Viewer" with one
// section per slot, and the scene objects and statistics of every displayed model.

#include <imgui.h>

#include "app/app.h"
#include "assets/asset_manager.h"
#include "assets/cad_model_asset.h"
#include "assets/render_model_asset.h"
#include "assets/tarvo_model_asset.h"
#include "editors/model_editor/model_editor.h"
#include "editors/model_editor/model_statistics.h"
#include "editors/model_editor/stage_visualization.h"
#include "rendering/viewport.h"
#include "tarvo_mesh/mesh_operations.h"
#include "tarvo_renderer/mesh/mesh.h"
#include "tarvo_renderer/mesh/wireframe_mesh.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene.h"
#include "ui/asset_tiles.h"
#include "ui/rotation_inputs.h"
#include "ui/studio_widgets.h"
#include "ui/units.h"

namespace ordwin::studio {

namespace {

// Shared by the opaque and the see-through material, so both kinds have the same surface finish.
constexpr float kRoughness = 0.5f;
constexpr float kMetallic = 0.0f;

filament::math::float3 ToFloat3(const ModelColor& color) { return {color[0], color[1], color[2]}; }

// Lines take the complement of the surface color so that they stand out against it. Alpha stays 1,
// so the surface's opacity does not fade them.
filament::math::float4 WireColorOf(const ModelColor& color) {
    const ImVec4 wire = ComplementaryColor(color[0], color[1], color[2]);
    return {wire.x, wire.y, wire.z, 1.0f};
}

ImFont* StatsFont(OrdwinStudio* studio) { return studio != nullptr ? studio->GetFont("Roboto Mono") : nullptr; }

} // namespace

void ModelEditor::ShowTabContents() {
    if (!_viewport) {
        return;
    }
    // The zero size fills the space left in the tab, and NoMove keeps a mouse drag inside the
    // viewport from moving the window around it.
    ImGui::BeginChild("Viewport_Child", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_NoMove);
    _viewport->ShowViewportContents(true);
    _viewport->ShowStatsOverlay(std::nullopt, std::nullopt);
    ImGui::EndChild();
}

void ModelEditor::ShowAuxiliaryWindows() {
    if (!_viewport) {
        return;
    }
    ShowOpenToolWindows([this](const EditorWindowInfo& window, bool* open) {
        const std::string name = window.name;
        if (name == "Model Viewer") {
            ShowModelViewerWindow(open);
        } else if (name == "Model Processing") {
            ShowModelProcessingWindow(open);
        } else if (name == "Render Scene Hierarchy") {
            _viewport->ShowSceneObjectList(window.name, open);
        } else {
            // Takes whatever name the branches above did not match, so a new tool window needs its
            // own branch before this one.
            _viewport->ShowSelectionTransformPanel(window.name, open);
        }
    });
}

void ModelEditor::ShowModelViewerWindow(bool* open) {
    // ImGui requires End after Begin even when Begin returns false for a collapsed or hidden
    // window.
    if (!ImGui::Begin("Model Viewer", open)) {
        ImGui::End();
        return;
    }
    AssetManager* manager = Manager();
    ImFont* font = StatsFont(_studio);
    // A slot with a path starts open and an empty one closed. The flag counts only until the user
    // opens or closes the header, after which ImGui keeps that state.
    const auto header = [](const char* label, const std::string& path) {
        return ImGui::CollapsingHeader(label, path.empty() ? 0 : ImGuiTreeNodeFlags_DefaultOpen);
    };
    // Slot picks take effect at the next file poll.
    if (header("CAD Model", _cadModelPath)) {
        // The slots reuse labels such as "Color"; the pushed ID keeps ImGui from treating them as
        // the same widget.
        ImGui::PushID("CadModel");
        ShowAssetSlotPicker("##CadModel", &_cadModelPath, manager, _studio, AssetKind::CadModel, true, true);
        // The controls depend on the loaded asset, not on the path, so a fresh pick does not
        // change them until the asset itself does.
        if (_cadModelAsset != nullptr) {
            // A color change only swaps the surface material and recolors the lines; the geometry
            // and the statistics stay as they are.
            if (ImGui::ColorEdit3("Color", _cad.color.data(), ImGuiColorEditFlags_NoInputs)) {
                RefreshCadMaterial();
                SetWireframeColor(_cad.wireframeObject, _cad.color);
            }
            SeparatorText("Transform");
            bool placed = DragFloat3InUnits("Scale", _cadScale.data(), "%.4f", 0, 0.01f, 0.0f, 0.0f, 1.0f);
            HelpTooltip("Scale applied to the imported CAD geometry, before rotation and translation.");
            // The call stands on its own with |= so that it runs in every frame. Behind a
            // short-circuiting || the transform input would vanish while the scale is being
            // dragged.
            placed |= TransformInput("Transform", &_cadRotation, &_cadTranslation);
            HelpTooltip("Rigid transform applied to the imported CAD geometry. Affects the displayed CAD mesh and "
                        "every processed mesh.");
            // Placement is written into the vertices, so each change rebuilds the meshes and their
            // statistics; hence only in frames where a value was edited.
            if (placed) {
                ApplyCadTransform();
            }
            SeparatorText((std::string(_cadModelAsset->GetFormatName()) + "->Mesh").c_str());
            // The controls get pointers to the display fields and edit them in place; the
            // callbacks carry the field's value over to the scene object.
            ShowStageVisualizationControls(
                "cadViz", {&_cad.showSurface, &_cad.showWireframe, &_cad.showStats, &_cad.opacity,
                           &_cad.stats.displayText, font,
                           [this] { SetObjectVisible(_cad.surfaceObject, _cad.showSurface); },
                           [this] { SetObjectVisible(_cad.wireframeObject, _cad.showWireframe); },
                           [this] { RefreshCadMaterial(); }});
            ImGui::Separator();
            // Generating is blocked while a task batch is running.
            ImGui::BeginDisabled(_studio->IsTaskBatchRunning());
            if (ImGui::Button("Generate")) {
                RegenerateCadModel();
            }
            ImGui::EndDisabled();
        }
        ImGui::PopID();
    }
    if (header("Render Model", _renderModelPath)) {
        ImGui::PushID("RenderModel");
        ShowAssetSlotPicker("##RenderModel", &_renderModelPath, manager, _studio, AssetKind::RenderModel, true, true);
        if (_renderModelAsset != nullptr) {
            if (ImGui::ColorEdit3("Color", _render.color.data(), ImGuiColorEditFlags_NoInputs)) {
                // Unlike the CAD slot, this one rebuilds the object instead of swapping its
                // material: once the override is switched off, only a new instance from the asset
                // has the asset's own materials again.
                RebuildRenderObject();
                SetWireframeColor(_render.wireframeObject, _render.color);
            }
            ImGui::SameLine();
            if (ImGui::Checkbox("Override with color", &_overrideRenderColor)) {
                RebuildRenderObject();
            }
            SeparatorText("Render Model Visualization");
            ShowStageVisualizationControls(
                "renderViz", {&_render.showSurface, &_render.showWireframe, &_render.showStats, &_render.opacity,
                              &_render.stats.displayText, font,
                              [this] { SetObjectVisible(_render.surfaceObject, _render.showSurface); },
                              [this] { SetObjectVisible(_render.wireframeObject, _render.showWireframe); },
                              [this] { RebuildRenderObject(); }});
        }
        ImGui::PopID();
    }
    if (header("Collision Model", _tarvoModelPath)) {
        ImGui::PushID("TarvoModel");
        ShowAssetSlotPicker("##TarvoModel", &_tarvoModelPath, manager, _studio, AssetKind::TarvoModel, true, true);
        if (_tarvoModelAsset != nullptr) {
            if (ImGui::ColorEdit3("Color", _tarvo.color.data(), ImGuiColorEditFlags_NoInputs)) {
                RefreshTarvoMaterial();
                SetWireframeColor(_tarvo.wireframeObject, _tarvo.color);
            }
            SeparatorText("Tarvo Model Visualization");
            ShowStageVisualizationControls(
                "tarvoViz", {&_tarvo.showSurface, &_tarvo.showWireframe, &_tarvo.showStats, &_tarvo.opacity,
                             &_tarvo.stats.displayText, font,
                             [this] { SetObjectVisible(_tarvo.surfaceObject, _tarvo.showSurface); },
                             [this] { SetObjectVisible(_tarvo.wireframeObject, _tarvo.showWireframe); },
                             [this] { RefreshTarvoMaterial(); }});
            SeparatorText("SDF Visualization");
            // Without an SDF the controls stay in place but greyed out. BeginDisabled is called in
            // both cases, so the EndDisabled below always has its partner.
            ImGui::BeginDisabled(!_tarvoModelAsset->GetModelData().sdf.has_value());
            ShowStageVisualizationControls(
                "sdfViz", {&_sdf.showSurface, &_sdf.showWireframe, &_sdf.showStats, &_sdf.opacity,
                           &_sdf.stats.displayText, font,
                           [this] { SetObjectVisible(_sdf.surfaceObject, _sdf.showSurface); },
                           [this] { SetObjectVisible(_sdf.wireframeObject, _sdf.showWireframe); },
                           [this] { RefreshSdfMaterial(); }});
            ImGui::EndDisabled();
        }
        ImGui::PopID();
    }
    ShowReferenceModelsSection();
    ImGui::End();
}

std::shared_ptr<tarvo_renderer::MaterialInstance> ModelEditor::MakeSurfaceMaterial(const ModelColor& color,
                                                                                   float opacity) const {
    tarvo_renderer::ResourceManager* resources = _studio->GetResourceManager();
    if (opacity >= 1.0f) {
        return resources->CreateFlatLitOpaqueMaterial(ToFloat3(color), kRoughness, kMetallic);
    }
    return resources->CreateFlatLitSeeThroughMaterial(ToFloat3(color), opacity, kRoughness, kMetallic);
}

// Takes the pointer by reference and clears the caller's own field, even when there is no viewport
// or scene. A second call on the same field then does nothing, and later null checks see that the
// object is gone.
void ModelEditor::DestroyObject(tarvo_renderer::SceneObject*& object) {
    if (object != nullptr && _viewport && _viewport->GetScene() != nullptr) {
        _viewport->GetScene()->DestroySceneObject(object);
    }
    object = nullptr;
}

void ModelEditor::SetObjectVisible(tarvo_renderer::SceneObject* object, bool visible) {
    if (object != nullptr) {
        object->SetVisible(visible);
    }
}

// Returns an object that is already in the scene, or null when there is no whole triangle, no
// viewport or no wireframe. The scene takes ownership through the moved pointer; the caller only
// keeps a reference, to be given up through DestroyObject.
tarvo_renderer::SceneObject* ModelEditor::BuildWireframeObject(
    const std::vector<tarvo_renderer::MeshSection>& sections, const ModelColor& color, bool visible) {
    const DisplayMeshes meshes = BuildDisplayMeshes(sections);
    if (meshes.indices.size() < 3 || !_viewport) {
        return nullptr;
    }
    tarvo_renderer::ResourceManager* resources = _studio->GetResourceManager();
    // Drops trailing indices that do not complete a triangle: of 8 indices, 8 % 3 = 2 are cut and
    // 6 remain.
    std::vector<int32_t> whole(meshes.indices.begin(), meshes.indices.end() - meshes.indices.size() % 3);
    std::unique_ptr<tarvo_renderer::WireframeMesh> wireframe = tarvo_renderer::WireframeMesh::CreateWireframeMesh(
        _studio->GetEngine(), meshes.positions, meshes.normals, whole,
        resources->CreateWireframeMaterial(WireColorOf(color), 1.0f, 0.0005f), resources->CreateWireframeDepthMaterial(),
        true, false, false);
    if (wireframe == nullptr) {
        return nullptr;
    }
    tarvo_renderer::SceneObject* object = _viewport->GetScene()->AddSceneObject(std::move(wireframe));
    SetObjectVisible(object, visible);
    return object;
}

// Works like BuildWireframeObject, with normals recomputed from the faces. A null result can be
// stored as it is, because the methods that use the stored objects check for it.
tarvo_renderer::SceneObject* ModelEditor::BuildSurfaceObject(const std::vector<tarvo_renderer::MeshSection>& sections,
                                                             const ModelColor& color, float opacity, bool visible,
                                                             bool backFaceCulling) {
    const DisplayMeshes meshes = BuildDisplayMeshes(sections);
    if (meshes.indices.empty() || !_viewport) {
        return nullptr;
    }
    std::unique_ptr<tarvo_renderer::Mesh> mesh =
        tarvo_renderer::Mesh::CreateMesh(_studio->GetEngine(), meshes.positions, meshes.normals, meshes.indices,
                                         MakeSurfaceMaterial(color, opacity), false, backFaceCulling);
    if (mesh == nullptr) {
        return nullptr;
    }
    tarvo_renderer::SceneObject* object = _viewport->GetScene()->AddSceneObject(std::move(mesh));
    SetObjectVisible(object, visible);
    return object;
}

// Overwrites both object pointers without destroying what they pointed to, so the caller has to
// destroy the old objects first or they stay in the scene with nothing left to remove them by.
// Color, opacity and visibility are read from the display and must be set before the call.
void ModelEditor::BuildDisplayObjects(const std::vector<tarvo_renderer::MeshSection>& sections, ModelDisplay& display,
                                      bool backFaceCulling) {
    display.surfaceObject =
        BuildSurfaceObject(sections, display.color, display.opacity, display.showSurface, backFaceCulling);
    display.wireframeObject = BuildWireframeObject(sections, display.color, display.showWireframe);
}

void ModelEditor::ApplyMaterial(ModelDisplay& display) {
    if (display.surfaceObject != nullptr) {
        display.surfaceObject->SetMaterial(MakeSurfaceMaterial(display.color, display.opacity));
    }
}

void ModelEditor::RefreshCadMaterial() { ApplyMaterial(_cad); }
void ModelEditor::RefreshTarvoMaterial() { ApplyMaterial(_tarvo); }
void ModelEditor::RefreshSdfMaterial() { ApplyMaterial(_sdf); }

void ModelEditor::SetWireframeColor(tarvo_renderer::SceneObject* wireframe, const ModelColor& color) {
    // The cast gives null both for a null object and for one that is not a wireframe mesh, and
    // neither is touched.
    if (auto* mesh = dynamic_cast<tarvo_renderer::WireframeMesh*>(wireframe)) {
        mesh->SetColor(WireColorOf(color));
    }
}

void ModelEditor::RebuildCadDisplay() {
    DestroyObject(_cad.surfaceObject);
    DestroyObject(_cad.wireframeObject);
    // The mesh text and the file size must be in the record before the text is composed. The mesh
    // figures describe the transformed sections, while the size is that of the model file on disk.
    _cad.stats.meshText = FormatMeshStatistics(_cadSections);
    SetFileSizeStatistics(_cad.stats, _cadModelPath);
    ComposeStatisticsText(_cad.stats);
    BuildDisplayObjects(_cadSections, _cad, true);
}

void ModelEditor::ApplyCadTransform() {
    // Starts again from the untransformed source each time, because _cadSections already contains
    // the previous placement. Without the copy, setting the scale to 2 and then to 3 would enlarge
    // the model 6 times.
    _cadSections = _cadSourceSections;
    TransformSections(_cadSections, _cadScale, _cadRotation, _cadTranslation);
    RebuildCadDisplay();
}

// Replaces only the surface object; the wireframe stays. The old surface is removed before the
// checks, so a slot whose asset is gone ends up showing no surface.
void ModelEditor::RebuildRenderObject() {
    DestroyObject(_render.surfaceObject);
    if (_renderModelAsset == nullptr || !_viewport) {
        return;
    }
    std::unique_ptr<tarvo_renderer::SceneObject> instance = _renderModelAsset->CreateSceneObject();
    if (instance == nullptr) {
        return;
    }
    _render.surfaceObject = _viewport->GetScene()->AddSceneObject(std::move(instance));
    if (_render.surfaceObject == nullptr) {
        return;
    }
    // With no override and full opacity the instance keeps the asset's own materials. An opacity
    // of 0.5 replaces them even without the override, so the model is then drawn in the slot's
    // single color.
    if (_overrideRenderColor || _render.opacity < 1.0f) {
        _render.surfaceObject->SetMaterial(MakeSurfaceMaterial(_render.color, _render.opacity));
    }
    SetObjectVisible(_render.surfaceObject, _render.showSurface);
}

void ModelEditor::RebuildTarvoSurface() {
    if (_tarvoModelAsset == nullptr || _tarvoSections.empty() || !_viewport) {
        return;
    }
    const tarvo_renderer::MeshSection& section = _tarvoSections.front();
    // Built straight from the section with the normals it brings along, where BuildSurfaceObject
    // would recompute them from the faces.
    std::unique_ptr<tarvo_renderer::Mesh> mesh = tarvo_renderer::Mesh::CreateMesh(
        _studio->GetEngine(), section.positions, section.normals, section.indices,
        MakeSurfaceMaterial(_tarvo.color, _tarvo.opacity), false, true);
    if (mesh != nullptr) {
        _tarvo.surfaceObject = _viewport->GetScene()->AddSceneObject(std::move(mesh));
    }
    ApplyTarvoPlacement();
}

void ModelEditor::RebuildTarvoWireframe() {
    DestroyObject(_tarvo.wireframeObject);
    if (_tarvoModelAsset == nullptr || _tarvoSections.empty()) {
        return;
    }
    _tarvo.wireframeObject = BuildWireframeObject({_tarvoSections.front()}, _tarvo.color, _tarvo.showWireframe);
    // The placement lives on the scene object, not in the vertices, so a newly built object has to
    // be given it again.
    ApplyTarvoPlacement();
}

void ModelEditor::ClearSdfDisplay() {
    DestroyObject(_sdf.surfaceObject);
    _sdf.stats.Reset();
}

void ModelEditor::RebuildSdfDisplay() {
    ClearSdfDisplay();
    DestroyObject(_sdf.wireframeObject);
    if (_tarvoModelAsset == nullptr || !_tarvoModelAsset->GetModelData().sdf.has_value()) {
        return;
    }
    const tarvo::ModelDataView view(_tarvoModelAsset->GetModelData());
    tarvo::Error error;
    const tarvo::MeshData surface = tarvo::mesh::ReconstructSurfaceFromSdf(*view.sdf, error);
    // The statistics were reset above, so a failed reconstruction or one without a whole triangle
    // leaves the SDF text empty instead of showing old figures.
    if (!error.IsOK() || surface.connectivity.size() < 3) {
        return;
    }
    tarvo_renderer::MeshSection section;
    section.positions.assign(surface.coordinates.begin(), surface.coordinates.end());
    section.indices.assign(surface.connectivity.begin(), surface.connectivity.end());
    // Parts of the placement that the SDF leaves out fall back to values that change nothing:
    // scale 1, no rotation, no translation.
    const tarvo::NdArray<float, 3> scale = view.sdf->scale.value_or(tarvo::NdArray<float, 3>{{1.0f, 1.0f, 1.0f}});
    const tarvo::Quaternion rotation = view.sdf->rotation.value_or(tarvo::Quaternion::Identity());
    const tarvo::NdArray<float, 3> translation =
        view.sdf->translation.value_or(tarvo::NdArray<float, 3>{{0.0f, 0.0f, 0.0f}});
    std::vector<tarvo_renderer::MeshSection> sections{std::move(section)};
    // The SDF's own placement is in physics space, so it has to be applied before the sections are
    // converted to render space.
    TransformSections(sections, scale, rotation, translation);
    tarvo_renderer::ConvertMeshSectionsSpace(sections, _studio->GetPhysicsToRenderConverter());
    tarvo_renderer::ComputeVertexNormalsAreaWeighted(sections[0].positions, sections[0].indices, sections[0].normals);
    // Measured on the reconstructed surface after its scale and the conversion, so the figures
    // match what is drawn and not the stored collision mesh.
    _sdf.stats.meshText = FormatMeshStatistics(sections);
    const auto& dims = view.sdf->dims;
    _sdf.stats.sdfGridSize = tarvo::NdArray<int32_t, 3>{{dims[0], dims[1], dims[2]}};
    _sdf.stats.hasSdfGrid = true;
    ComposeStatisticsText(_sdf.stats);
    BuildDisplayObjects(sections, _sdf, true);
    ApplyTarvoPlacement();
}

// Puts one placement on the collision mesh, the SDF surface and both wireframes, so they stay
// aligned. Unlike the CAD transform it leaves the vertices alone, so it needs no rebuild and the
// statistics do not change with it. Objects that are not built are skipped, which lets the rebuild
// methods call it at any stage.
void ModelEditor::ApplyTarvoPlacement() {
    const filament::math::float3 scale{_tarvoScale[0], _tarvoScale[1], _tarvoScale[2]};
    const filament::math::float3 translation{_tarvoTranslation[0], _tarvoTranslation[1], _tarvoTranslation[2]};
    for (tarvo_renderer::SceneObject* object :
         {_tarvo.surfaceObject, _tarvo.wireframeObject, _sdf.surfaceObject, _sdf.wireframeObject}) {
        if (object != nullptr) {
            object->SetLocalTransform(_tarvoRotation, translation, scale, &_studio->GetPhysicsToRenderConverter());
        }
    }
}

void ModelEditor::RebuildStageDisplay(StageBuffer& buffer, const ModelColor& color) {
    DestroyStageDisplay(buffer);
    buffer.statistics.meshText = FormatMeshStatistics(buffer.sections);
    ComposeStatisticsText(buffer.statistics);
    // The buffer keeps its display settings in fields of its own, so a temporary ModelDisplay
    // carries them into BuildDisplayObjects and brings the two object pointers back. The scene
    // owns the objects, so they outlive the temporary.
    ModelDisplay display;
    display.color = color;
    display.opacity = buffer.opacity;
    display.showSurface = buffer.showSurface;
    display.showWireframe = buffer.showWireframe;
    // Culling is off here, while the CAD and SDF displays turn it on, so the triangles of an
    // intermediate mesh can be seen from both sides.
    BuildDisplayObjects(buffer.sections, display, false);
    buffer.surfaceObject = display.surfaceObject;
    buffer.wireframeObject = display.wireframeObject;
}

void ModelEditor::DestroyStageDisplay(StageBuffer& buffer) {
    DestroyObject(buffer.surfaceObject);
    DestroyObject(buffer.wireframeObject);
}

// The position in the stack is not part of the key, so moving a modifier keeps its derived color,
// and two modifiers with the same display name on the same model share it. Another primary model
// gives another key.
std::string ModelEditor::ModifierColorKey(const MeshProcessingModifier& modifier) const {
    return PrimaryModelPath() + "|" + modifier.GetDisplayName();
}

ModelColor ModelEditor::ModifierColor(const MeshProcessingModifier& modifier) const {
    return ModifierColorWithSuffix(modifier, "");
}

ModelColor ModelEditor::ModifierColorWithSuffix(const MeshProcessingModifier& modifier,
                                                const std::string& suffix) const {
    // A color set by the selected method wins, and the suffix then has no effect. Only without one
    // is the color derived from the key and the suffix.
    if (const MeshProcessingMethod* method = modifier.GetSelectedMethod()) {
        if (const std::optional<tarvo::NdArray<float, 3>> color = method->GetDisplayColor()) {
            return *color;
        }
    }
    return ColorFromTexts(ModifierColorKey(modifier), suffix);
}

ModelColor ModelEditor::ColorFromTexts(const std::string& a, const std::string& b) {
    // Only the joined text counts, so the same model, modifier name and suffix lead to the same
    // color without storing it anywhere.
    const std::string text = a + b;
    const ImVec4 color = ColorFromText(text.c_str(), text.size());
    return ModelColor{{color.x, color.y, color.z}};
}

} // namespace ordwin::studio
