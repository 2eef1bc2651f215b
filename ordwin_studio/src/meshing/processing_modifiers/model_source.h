#pragma once

#include <imgui.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset.h"
#include "meshing/processing_modifiers/processing_modifier.h"
#include "tarvo_core/utils/dynamic_string.h"

// What the three source entries ("Source from CAD Model", "... Render Model", "... Tarvo Model")
// share. Each offers "From Model Viewer", which reads the file slotted in the editor's viewer (its
// path comes in the run context), and "From File", which keeps a path of its own in its "path"
// property, stored relative to the pipeline file.

namespace ordwin::studio {

// The method name a new source modifier selects, then the other one.
inline constexpr const char* kFromModelViewer = "From Model Viewer";
inline constexpr const char* kFromFile = "From File";

// False, with the message (a text that lives as long as the process) set unless the error already
// holds one, when there is no path to read or an earlier failure is recorded: the source then
// returns an empty mesh.
bool SourcePathUsable(const std::string& path, const char* missingMessage, tarvo::Error& error);

// The modifier's own asset slot of the wanted kind (drops from the asset browser accepted, a clear
// button), then its tooltip; nothing without the studio or its asset manager.
void ShowSourceAssetSlot(const char* label, tarvo::DynamicString& path, AssetKind kind, const char* tooltip,
                         MethodPanelContext& ctx);

// A model kind whose file becomes the mesh by one reader, with the texts of its two methods.
struct ModelFileSource {
    const char* viewerDescription;
    const char* fileDescription;
    // The viewer method's panel line.
    const char* viewerText;
    const char* slotLabel;
    AssetKind slotKind;
    const char* slotTooltip;
    // The error when there is no path.
    const char* missingMessage;
    // The run-context field with the viewer's slotted file.
    std::string ModifierRunContext::*viewerPath;
    tarvo::MeshData (*read)(const std::string& path, tarvo::Error& error);
};

// "From Model Viewer" of a model kind: the file slotted in the viewer. Its settings key holds that
// path, so slotting another file makes the stage stale.
class ViewerModelSourceMethod : public ReflectedMethod<EmptyMethodProps> {
public:
    explicit ViewerModelSourceMethod(const ModelFileSource& source) : _source(source) {}

    const char* GetName() const override { return kFromModelViewer; }
    const char* GetDescription() const override { return _source.viewerDescription; }
    void ShowProperties(MethodPanelContext& ctx) override {
        (void)ctx;
        ImGui::TextUnformatted(_source.viewerText);
    }
    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)input;
        const std::string& path = ctx.*_source.viewerPath;
        return SourcePathUsable(path, _source.missingMessage, error) ? _source.read(path, error) : tarvo::MeshData();
    }
    std::string GetPropsJson(const ModifierRunContext& ctx) const override { return "|" + ctx.*_source.viewerPath; }
    bool CanRun(const ModifierRunContext& ctx) const override { return !(ctx.*_source.viewerPath).empty(); }
    std::string GetSourcePath(const ModifierRunContext& ctx) const override { return ctx.*_source.viewerPath; }

private:
    const ModelFileSource& _source;
};

// "From File" of a model kind: the file of its own "path" property (Props has that one field).
template <typename Props> class FileModelSourceMethod : public ReflectedMethod<Props> {
public:
    explicit FileModelSourceMethod(const ModelFileSource& source) : _source(source) {}

    const char* GetName() const override { return kFromFile; }
    const char* GetDescription() const override { return _source.fileDescription; }
    void ShowProperties(MethodPanelContext& ctx) override {
        ShowSourceAssetSlot(_source.slotLabel, this->props.path, _source.slotKind, _source.slotTooltip, ctx);
    }
    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)input;
        const std::string path = GetSourcePath(ctx);
        return SourcePathUsable(path, _source.missingMessage, error) ? _source.read(path, error) : tarvo::MeshData();
    }
    std::vector<std::string_view> GetPathPropertyNames() const override { return {"path"}; }
    bool CanRun(const ModifierRunContext& ctx) const override { return !GetSourcePath(ctx).empty(); }
    std::string GetSourcePath(const ModifierRunContext& ctx) const override {
        (void)ctx;
        return this->props.path.c_str();
    }

private:
    const ModelFileSource& _source;
};

// The entry of a model kind: "From Model Viewer", then "From File" with Props. The source lives as
// long as the process.
template <typename Props> ModifierEntry MakeModelFileSourceEntry(const char* name, const ModelFileSource& source) {
    return {name, ModifierCategory::Source, [&source] {
                MethodList methods;
                methods.push_back(std::make_unique<ViewerModelSourceMethod>(source));
                methods.push_back(std::make_unique<FileModelSourceMethod<Props>>(source));
                return methods;
            }};
}

} // namespace ordwin::studio
