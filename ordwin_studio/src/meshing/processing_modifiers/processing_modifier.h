#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace picojson {
class value;
}

namespace tarvo_renderer {
class SceneObject;
}

// The modifier stack of the model editor: a modifier is one instance of a registry entry ("Refine
// Mesh", ...), owns every method the entry offers and applies the selected one to the output of the
// enabled modifier above it. Methods keep their settings in one reflected struct, which is what the
// processing-pipeline file stores.
namespace ordwin::studio {

class AssetManager;
class IAssetBrowserHost;

// What a run of a method may read, built by the editor for each generation (the task works on its
// own copy).
struct ModifierRunContext {
    // The reference modifier's output for methods that use one, else empty.
    tarvo::MeshData referenceMesh;
    std::string cadModelPath;
    std::string renderModelPath;
    std::string tarvoModelPath;
    // The editor's placement of the CAD model (the pipeline file's "editorState").
    tarvo::NdArray<float, 3> cadScale{{1.0f, 1.0f, 1.0f}};
    tarvo::Quaternion cadRotation = tarvo::Quaternion::Identity();
    tarvo::NdArray<float, 3> cadTranslation{{0.0f, 0.0f, 0.0f}};
};

// What the stack panel hands each method's property panel, once a frame.
struct MethodPanelContext {
    // Shows the text as the tooltip of the widget drawn last.
    std::function<void(const char*)> showTooltip;
    // The studio as the slot pickers and the save dialog reach it.
    IAssetBrowserHost* studio = nullptr;
    AssetManager* assetManager = nullptr;
    std::string sourcePath;
    std::string modelFolder;
    std::string cadModelPath;
    // The row being drawn.
    size_t modifierIndex = 0;
    // The entry name of every modifier, in stack order.
    const std::vector<std::string>* modifierNames = nullptr;
    bool outputPathConflict = false;
    // The mean side of the bounding box of the row's input mesh in metres (what a size relative to
    // the mesh is a fraction of); 0 while no input has been generated.
    double inputMeshSize = 0.0;
};

// The tooltip of the widget just drawn, when the panel shows tooltips.
inline void ShowMethodTooltip(const MethodPanelContext& ctx, const char* text) {
    if (ctx.showTooltip) {
        ctx.showTooltip(text);
    }
}

// The statistics shown under a displayed mesh.
struct StageStatistics {
    std::string meshText;
    tarvo::NdArray<int32_t, 3> sdfGridSize{{0, 0, 0}};
    bool hasSdfGrid = false;
    int64_t fileSizeBytes = 0;
    bool hasFileSize = false;
    // Empty means "File Size".
    std::string fileSizeLabel;
    // Metres; negative means none.
    double hausdorffDistance = -1.0;
    std::string displayText;

    void Reset() { *this = StageStatistics(); }
};

// One visualised mesh: its sections and the viewer's objects drawn from them (owned by the viewer's
// scene, not by the buffer).
struct StageBuffer {
    std::vector<tarvo_renderer::MeshSection> sections;
    tarvo_renderer::SceneObject* surfaceObject = nullptr;
    tarvo_renderer::SceneObject* wireframeObject = nullptr;
    bool showSurface = false;
    bool showWireframe = false;
    bool showStats = false;
    float opacity = 1.0f;
    StageStatistics statistics;
};

// One processing method. Process may run on a batch thread: it reads only its arguments and its
// own properties and touches no editor or UI state.
class MeshProcessingMethod {
public:
    virtual ~MeshProcessingMethod() = default;

    // The display name, also the method's identity in the pipeline file (matched byte for byte).
    virtual const char* GetName() const = 0;
    // The tooltip; empty means none.
    virtual const char* GetDescription() const { return ""; }
    virtual void ShowProperties(MethodPanelContext& ctx) = 0;
    // On failure the error is set and the result is ignored.
    virtual tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx,
                                    tarvo::Error& error) = 0;

    // The properties as a JSON object; reading keeps the current value of every absent key.
    virtual void SavePropsJson(picojson::value& out) const = 0;
    virtual void LoadPropsJson(const picojson::value& in) = 0;
    // What identifies the current settings for staleness checks.
    virtual std::string GetPropsJson(const ModifierRunContext& ctx) const = 0;
    // Top-level property keys holding file paths, stored relative to the pipeline file.
    virtual std::vector<std::string_view> GetPathPropertyNames() const { return {}; }

    virtual bool UsesReferenceModifier() const { return false; }
    // The chosen reference modifier's stack index; -1 for the nearest source above.
    virtual int GetReferenceModifierIndex() const { return -1; }
    // Entry i is the new index of the modifier that was at i, -1 when it was removed.
    virtual void RemapModifierIndices(const std::vector<int>& newIndexOfOld) { (void)newIndexOfOld; }

    virtual bool CanRun(const ModifierRunContext& ctx) const {
        (void)ctx;
        return true;
    }
    virtual std::string GetSourcePath(const ModifierRunContext& ctx) const {
        (void)ctx;
        return {};
    }
    virtual bool IsExport() const { return false; }
    virtual std::string GetOutputPath() const { return {}; }
    virtual void Export(const tarvo::MeshData& mesh, tarvo::Error& error) {
        (void)mesh;
        (void)error;
    }
    virtual void UpdateDefaultOutputPath(const std::string& sourcePath) { (void)sourcePath; }
    // Empty: the colour derived from the modifier.
    virtual std::optional<tarvo::NdArray<float, 3>> GetDisplayColor() const { return std::nullopt; }
    virtual void AddStatistics(StageStatistics& stats) { (void)stats; }
    virtual bool HasInputVisualization() const { return false; }
    virtual const char* GetInputVisualizationLabel() const { return "Input Visualization"; }
    virtual const char* GetOutputVisualizationLabel() const { return "Output Visualization"; }
};

// A method whose properties are one reflected struct, registered as "ordwin::studio::<Props>".
template <typename Props> class ReflectedMethod : public MeshProcessingMethod {
public:
    void SavePropsJson(picojson::value& out) const override { PropsTypeInfo().Serialize(&props, out); }
    // Keys Props does not have are reported by the reflection layer and skipped.
    void LoadPropsJson(const picojson::value& in) override {
        int issues = 0;
        PropsTypeInfo().Deserialize(in, &props, RIdidive::DeserializeFlags::ReportUnknownFields, issues);
    }
    std::string GetPropsJson(const ModifierRunContext& ctx) const override {
        (void)ctx;
        return RIdidive::detail::SaveToJsonString(&props, PropsTypeInfo(), false);
    }

    Props props{};

protected:
    static const RIdidive::TypeInfo& PropsTypeInfo() { return RIdidiveTypeTraits<Props>::GetTypeInfo(); }
};

// The properties of a method with nothing to set: "{}" in the file.
struct EmptyMethodProps {};

enum class ModifierCategory : int32_t {
    // Makes a mesh from a model or file; runs without input.
    Source = 0,
    Process = 1,
    // Writes its input to a file.
    Export = 2,
};

using MethodList = std::vector<std::unique_ptr<MeshProcessingMethod>>;

// One registry row.
struct ModifierEntry {
    std::string name;
    ModifierCategory category = ModifierCategory::Process;
    // A fresh set of the entry's methods in display order, each at its defaults.
    std::function<MethodList()> makeMethods;
};

class MeshProcessingModifier {
public:
    MeshProcessingModifier(std::string name, ModifierCategory category, MethodList methods);
    virtual ~MeshProcessingModifier() = default;
    MeshProcessingModifier(const MeshProcessingModifier&) = delete;
    MeshProcessingModifier& operator=(const MeshProcessingModifier&) = delete;

    // The panel title: the entry name alone for fewer than two methods, else
    // "<method> [<entry>]".
    virtual std::string GetDisplayName() const;

    // Selects the first method of that exact name; false, selection kept, when there is none.
    bool SelectMethod(std::string_view methodName);
    // Clamped to the methods there are; nothing happens without methods.
    void SetSelectedMethodIndex(int index);
    // Null only for a modifier without methods.
    MeshProcessingMethod* GetSelectedMethod() const;
    // "<method name>|<its props JSON>"; a modifier without methods gives "".
    std::string GetSettingsKey(const ModifierRunContext& ctx) const;
    // Passed to every method, selected or not, so that each follows the stack.
    void RemapModifierIndices(const std::vector<int>& newIndexOfOld);

    bool enabled = true;
    bool collapsed = true;
    StageBuffer stageBuffer;
    StageBuffer inputBuffer;
    // Unique while the editor is open; set when the modifier enters the stack, never stored.
    uint64_t id = 0;
    int32_t generation = 0;
    int32_t inputGeneration = 0;
    int32_t referenceGeneration = 0;
    std::string settingsKey;
    std::string name;
    ModifierCategory category;
    MethodList methods;
    int32_t selectedMethod = 0;
};

// The nine entries, sources first, then the processing entries, then the exports; built on the first
// call from any thread and read-only afterwards.
const std::vector<ModifierEntry>& GetModifierRegistry();

// A new modifier of the entry whose name matches exactly, with fresh methods, method 0 selected;
// null when no entry has that name.
std::unique_ptr<MeshProcessingModifier> CreateModifier(std::string_view entryName);

// The stand-in for a pipeline entry this build does not know (a newer build wrote it): titled with a
// warning sign, passing its input through, written back under the same names and properties.
std::unique_ptr<MeshProcessingModifier> MakeUnknownModifier(std::string modifierName, std::string methodName,
                                                            std::string propertiesJson);

} // namespace ordwin::studio

SR_DeclareTypeInfo(, ordwin::studio::EmptyMethodProps)
