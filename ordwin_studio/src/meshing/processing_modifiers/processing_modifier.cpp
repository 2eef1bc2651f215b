/*
 * Builds the modifiers of the stack and manages which of their methods is selected. CreateModifier
 * looks a name up in the registry and fills a modifier with fresh methods; MakeUnknownModifier
 * wraps an unrecognized entry so that it still displays, runs as a pass-through and saves. Titles
 * and settings keys both go through GetSelectedMethod, which copes with an index that fits no
 * method. The registry is the only state shared between modifiers.
 */
#include "meshing/processing_modifiers/processing_modifier.h"

#include <imgui.h>
#include <picojson.h>

#include <algorithm>
#include <utility>

#include "meshing/processing_modifiers/export_mesh_file.h"
#include "meshing/processing_modifiers/export_tarvo_model.h"
#include "meshing/processing_modifiers/refine_mesh.h"
#include "meshing/processing_modifiers/remesh.h"
#include "meshing/processing_modifiers/source_cad_model.h"
#include "meshing/processing_modifiers/source_render_model.h"
#include "meshing/processing_modifiers/source_tarvo_model.h"
#include "meshing/processing_modifiers/transform_srt.h"
#include "meshing/processing_modifiers/wrap_mesh.h"
#include "ui/icons.h"

// Registers the struct with no fields, giving ReflectedMethod type information to serialize it
// with.
SR_BeginStructNamed("ordwin::studio::EmptyMethodProps", ordwin::studio::EmptyMethodProps)
SR_EndStruct()

namespace ordwin::studio {

namespace {

// U+F071, the warning sign of the icon font.
constexpr const char* kWarningGlyph = icons::kWarning;

// Keeps an entry a newer build wrote exactly as it was read.
class UnknownMethod : public MeshProcessingMethod {
public:
    UnknownMethod(std::string methodName, std::string propertiesJson)
        : _methodName(std::move(methodName)), _propertiesJson(std::move(propertiesJson)) {}

    // The pointer reaches into the member string, so it is valid only while this method lives.
    const char* GetName() const override { return _methodName.c_str(); }
    void ShowProperties(MethodPanelContext& ctx) override {
        (void)ctx;
        ImGui::TextUnformatted("Unrecognized modifier/method (perhaps from a newer Studio).");
        ImGui::TextUnformatted("Passed through unchanged; its data is preserved on save.");
    }
    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)ctx;
        (void)error;
        return input;
    }
    void SavePropsJson(picojson::value& out) const override {
        // A non-empty result is taken as a parse failure; an empty object then stands in, so the
        // caller still gets an object to write.
        if (!RIdidive::detail::ParseJsonText(_propertiesJson, out).empty()) {
            out = picojson::value(picojson::object());
        }
    }
    void LoadPropsJson(const picojson::value& in) override {
        _propertiesJson = RIdidive::detail::WriteJsonText(in, false);
    }
    std::string GetPropsJson(const ModifierRunContext& ctx) const override {
        (void)ctx;
        // The stored text itself, so comparing settings involves no parsing.
        return _propertiesJson;
    }

private:
    std::string _methodName;
    std::string _propertiesJson;
};

class UnknownModifier : public MeshProcessingModifier {
public:
    using MeshProcessingModifier::MeshProcessingModifier;
    // The base title would be the bare entry name, as this modifier has a single method, and
    // nothing would mark it as unrecognized.
    std::string GetDisplayName() const override { return std::string(kWarningGlyph) + " " + name + " (unrecognized)"; }
};

} // namespace

MeshProcessingModifier::MeshProcessingModifier(std::string entryName, ModifierCategory entryCategory,
                                               MethodList entryMethods)
    : name(std::move(entryName)), category(entryCategory), methods(std::move(entryMethods)) {}

std::string MeshProcessingModifier::GetDisplayName() const {
    const MeshProcessingMethod* method = GetSelectedMethod();
    if (methods.size() < 2 || method == nullptr) {
        return name;
    }
    return std::string(method->GetName()) + " [" + name + "]";
}

bool MeshProcessingModifier::SelectMethod(std::string_view methodName) {
    for (size_t i = 0; i < methods.size(); ++i) {
        if (methodName == methods[i]->GetName()) {
            selectedMethod = static_cast<int32_t>(i);
            return true;
        }
    }
    return false;
}

void MeshProcessingModifier::SetSelectedMethodIndex(int index) {
    // With no methods the upper bound below would be -1, under the lower bound 0, which std::clamp
    // does not allow.
    if (methods.empty()) {
        return;
    }
    selectedMethod = std::clamp(index, 0, static_cast<int>(methods.size()) - 1);
}

MeshProcessingMethod* MeshProcessingModifier::GetSelectedMethod() const {
    // The index is a public field and may be out of range. Negative values are tested before the
    // cast, which would turn -1 into a huge number. The modifier keeps ownership of the method
    // returned.
    if (selectedMethod < 0 || static_cast<size_t>(selectedMethod) >= methods.size()) {
        return nullptr;
    }
    return methods[static_cast<size_t>(selectedMethod)].get();
}

std::string MeshProcessingModifier::GetSettingsKey(const ModifierRunContext& ctx) const {
    const MeshProcessingMethod* method = GetSelectedMethod();
    if (method == nullptr) {
        return {};
    }
    // The method name is part of the key because two methods can have equal properties, such as
    // "{}"; switching between them must still change the key.
    return std::string(method->GetName()) + "|" + method->GetPropsJson(ctx);
}

void MeshProcessingModifier::RemapModifierIndices(const std::vector<int>& newIndexOfOld) {
    for (const std::unique_ptr<MeshProcessingMethod>& method : methods) {
        method->RemapModifierIndices(newIndexOfOld);
    }
}

const std::vector<ModifierEntry>& GetModifierRegistry() {
    // Built once under the language's guard for local statics, so concurrent first calls are fine
    // and references to the entries stay valid.
    static const std::vector<ModifierEntry> registry{
        MakeCadModelSourceEntry(),
        MakeRenderModelSourceEntry(),
        MakeTarvoModelSourceEntry(),
        MakeRefineMeshEntry(),
        MakeWrapMeshEntry(),
        MakeRemeshEntry(),
        MakeTransformEntry(),
        MakeTarvoModelExportEntry(),
        MakeExportMeshFileEntry(),
    };
    return registry;
}

std::unique_ptr<MeshProcessingModifier> CreateModifier(std::string_view entryName) {
    for (const ModifierEntry& entry : GetModifierRegistry()) {
        if (entry.name == entryName) {
            // Calling makeMethods for each modifier gives it its own method objects, so two
            // modifiers of one entry do not share settings.
            return std::make_unique<MeshProcessingModifier>(entry.name, entry.category, entry.makeMethods());
        }
    }
    return nullptr;
}

std::unique_ptr<MeshProcessingModifier> MakeUnknownModifier(std::string modifierName, std::string methodName,
                                                            std::string propertiesJson) {
    MethodList methods;
    // Added with push_back because a braced list would have to copy the unique_ptr. As the only
    // method it sits at index 0, the default selection.
    methods.push_back(std::make_unique<UnknownMethod>(std::move(methodName), std::move(propertiesJson)));
    return std::make_unique<UnknownModifier>(std::move(modifierName), ModifierCategory::Process, std::move(methods));
}

} // namespace ordwin::studio
