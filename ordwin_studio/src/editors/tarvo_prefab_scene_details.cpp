// The prefab editor's prefab-wide windows: "Prefab Details" (the scene section, kept in the
// asset's stash while switched off) and "Contact Filter" (actor and layer pair tables). Neither
// restages: the scene settings and the filter take effect when the prefab is next simulated.

#include <imgui.h>

#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "assets/tarvo_prefab_asset.h"
#include "editors/prefab_contact_tables.h"
#include "editors/tarvo_prefab_editor.h"
#include "tarvo_physics/tarvo_prefab_types.h"
#include "ui/icons.h"
#include "ui/property_editor.h"
#include "ui/studio_widgets.h"
#include "ui/units.h"

namespace ordwin::studio {

using tarvo::prefab::ActorContactEntry;
using tarvo::prefab::LayerContactEntry;

namespace {

constexpr const char* kTrashGlyph = icons::kTrash;
constexpr const char* kDefaultLayer = "Layer";
constexpr float kAddButtonWidth = 120.0f;

tarvo::DynamicString ToDynamic(const std::string& text) { return tarvo::DynamicString(text.begin(), text.end()); }

template <typename Entry> tarvo::DynamicArray<tarvo::DynamicString>& NamesOf(Entry& entry);
template <> tarvo::DynamicArray<tarvo::DynamicString>& NamesOf(ActorContactEntry& entry) { return entry.actors; }
template <> tarvo::DynamicArray<tarvo::DynamicString>& NamesOf(LayerContactEntry& entry) { return entry.layers; }

// The columns of both tables after the two name columns: the list the row is in, its switch and
// its remove button.
template <typename Entry, typename NameCell>
void ShowContactRows(ContactTableContext& context, tarvo::DynamicArray<Entry>& entries, bool symmetric,
                     const NameCell& nameCell) {
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        tarvo::DynamicArray<tarvo::DynamicString>& names = NamesOf(entry);
        while (names.size() < 2) {
            names.emplace_back();
        }
        const int row = static_cast<int>(i);
        ImGui::TableNextRow();
        ImGui::PushID(symmetric ? row + 1 : ~row);
        ImGui::TableSetColumnIndex(0);
        context.changed |= nameCell("##a", &names[0]);
        ImGui::TableSetColumnIndex(1);
        context.changed |= nameCell("##b", &names[1]);
        ImGui::TableSetColumnIndex(2);
        ImGui::SetNextItemWidth(-1.0f);
        int type = symmetric ? 1 : 0;
        const char* types[] = {"Asymmetric", "Symmetric"};
        if (ImGui::Combo("##type", &type, types, 2) && type != (symmetric ? 1 : 0)) {
            context.pending = {symmetric ? ContactRowAction::Kind::MakeAsymmetric : ContactRowAction::Kind::MakeSymmetric,
                               symmetric, row};
        }
        ImGui::TableSetColumnIndex(3);
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() +
                             (ImGui::GetContentRegionAvail().x - ImGui::GetFrameHeight()) * 0.5f);
        context.changed |= ImGui::Checkbox("##enable", &entry.enable);
        ImGui::TableSetColumnIndex(4);
        if (IconButton(kTrashGlyph, "Remove this pair.")) {
            context.pending = {ContactRowAction::Kind::Remove, symmetric, row};
        }
        ImGui::PopID();
    }
}

// The row action of the frame, applied to its list once the table is drawn.
template <typename Entry>
void ApplyRowAction(ContactTableContext& context, std::optional<tarvo::DynamicArray<Entry>>& symmetricList,
                    std::optional<tarvo::DynamicArray<Entry>>& asymmetricList) {
    const ContactRowAction action = context.pending;
    if (action.action == ContactRowAction::Kind::None) {
        return;
    }
    auto& from = action.symmetricList ? symmetricList : asymmetricList;
    if (!from || action.row < 0 || static_cast<size_t>(action.row) >= from->size()) {
        return;
    }
    const auto position = from->begin() + action.row;
    if (action.action != ContactRowAction::Kind::Remove) {
        auto& to = action.action == ContactRowAction::Kind::MakeSymmetric ? symmetricList : asymmetricList;
        if (!to) {
            to.emplace();
        }
        Entry moved = std::move(*position);
        from->erase(from->begin() + action.row);
        to->push_back(std::move(moved));
    } else {
        from->erase(position);
    }
    context.changed = true;
}

bool BeginContactTable(const char* id, const char* first, const char* second) {
    const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders;
    if (!ImGui::BeginTable(id, 5, flags)) {
        return false;
    }
    ImGui::TableSetupColumn(first, ImGuiTableColumnFlags_WidthStretch, 1.0f);
    ImGui::TableSetupColumn(second, ImGuiTableColumnFlags_WidthStretch, 1.0f);
    ImGui::TableSetupColumn("Type", ImGuiTableColumnFlags_WidthFixed, 110.0f);
    ImGui::TableSetupColumn("Enable", ImGuiTableColumnFlags_WidthFixed, 55.0f);
    ImGui::TableSetupColumn("##remove", ImGuiTableColumnFlags_WidthFixed, 30.0f);
    ImGui::TableHeadersRow();
    PushTransparentFrameStyle();
    return true;
}

void EndContactTable() {
    PopTransparentFrameStyle();
    ImGui::EndTable();
}

} // namespace

void ShowActorContactRows(ContactTableContext& context, tarvo::DynamicArray<ActorContactEntry>& entries,
                          bool symmetric) {
    static const std::vector<std::string> none;
    const std::vector<std::string>& staged = context.stagedNames != nullptr ? *context.stagedNames : none;
    ShowContactRows(context, entries, symmetric, [&](const char* label, tarvo::DynamicString* name) {
        return ShowActorNameCombo(staged, label, name);
    });
}

void ShowLayerContactRows(ContactTableContext& context, tarvo::DynamicArray<LayerContactEntry>& entries,
                          bool symmetric) {
    ShowContactRows(context, entries, symmetric,
                    [](const char* label, tarvo::DynamicString* name) { return InputLayerName(label, name); });
}

bool ShowActorNameCombo(const std::vector<std::string>& stagedNames, const char* label, tarvo::DynamicString* name) {
    const std::string stored(name->begin(), name->end());
    bool known = stored.empty();
    for (const std::string& staged : stagedNames) {
        known |= staged == stored;
    }
    if (!known) {
        ImGui::PushStyleColor(ImGuiCol_FrameBg, kNameConflictColor);
        ImGui::PushStyleColor(ImGuiCol_Button, kNameConflictColor);
    }
    ImGui::SetNextItemWidth(-1.0f);
    const bool open = ImGui::BeginCombo(label, stored.c_str());
    if (!known) {
        ImGui::PopStyleColor(2);
    }
    if (!open) {
        return false;
    }
    bool changed = false;
    for (size_t i = 0; i < stagedNames.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        const bool current = stagedNames[i] == stored;
        if (ImGui::Selectable(stagedNames[i].c_str(), current)) {
            *name = ToDynamic(stagedNames[i]);
            changed = true;
        }
        if (current) {
            ImGui::SetItemDefaultFocus();
        }
        ImGui::PopID();
    }
    ImGui::EndCombo();
    return changed;
}

bool InputLayerName(const char* label, tarvo::DynamicString* name) {
    ImGui::SetNextItemWidth(-1.0f);
    bool changed = InputText(label, name, ImGuiInputTextFlags_CharsNoBlank);
    if (ImGui::IsItemDeactivatedAfterEdit() && name->empty()) {
        *name = ToDynamic(kDefaultLayer);
        changed = true;
    }
    return changed;
}

void TarvoPrefabEditor::ShowPrefabDetailsWindow(bool* open) {
    if (ImGui::Begin("Prefab Details", open, 0)) {
        ImFont* font = _studio->GetFont("Roboto Bold Large");
        if (font != nullptr) {
            ImGui::PushFont(font);
        }
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(_prefabAsset->GetName().c_str());
        if (font != nullptr) {
            ImGui::PopFont();
        }
        ImGui::Separator();
        ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
        ImGui::BeginChild("PrefabDetailsScroll", ImVec2(0.0f, 0.0f), false, 0);
        ImGui::BeginDisabled(IsSimulating());
        ShowScenePrefabDetails();
        ImGui::EndDisabled();
        ImGui::EndChild();
        ImGui::PopStyleColor();
    }
    ImGui::End();
}

void TarvoPrefabEditor::ShowScenePrefabDetails() {
    tarvo::prefab::ScenePrefab& prefab = Prefab();
    std::optional<tarvo::prefab::SceneParams>& stash = _prefabAsset->GetStashedScene();
    const PhysicsSettings& physics = _studio->GetSettings().physics;
    bool changed = false;

    bool isScene = prefab.scene.has_value();
    if (ImGui::Checkbox("Scene Prefab", &isScene)) {
        if (!isScene) {
            stash = std::move(prefab.scene);
            prefab.scene.reset();
        } else if (stash) {
            prefab.scene = std::move(stash);
            stash.reset();
        } else {
            tarvo::prefab::SceneParams scene;
            scene.gravity = physics.scene.gravity;
            scene.solver = physics.solver;
            prefab.scene = std::move(scene);
        }
        changed = true;
    }
    if (prefab.scene) {
        tarvo::prefab::SceneParams& scene = *prefab.scene;
        if (ImGui::CollapsingHeader("Scene", ImGuiTreeNodeFlags_DefaultOpen)) {
            ImGui::Indent();
            changed |= InputText("Description", &scene.description);
            tarvo::NdArray<float, 3> gravity = scene.gravity ? *scene.gravity : physics.scene.gravity;
            if (DragFloat3InUnits("Gravity", gravity.data(), "%.4f m/s^2", 0, 0.01f, 0.0f, 0.0f, 1.0f)) {
                scene.gravity = gravity;
                changed = true;
            }
            ImGui::Unindent();
        }
        if (ImGui::CollapsingHeader("Solver")) {
            ImGui::Indent();
            tarvo::SolverParams solver = scene.solver ? *scene.solver : physics.solver;
            const auto& type =
                static_cast<const RIdidive::StructTypeInfo&>(RIdidiveTypeTraits<tarvo::SolverParams>::GetTypeInfo());
            if (ShowReflectedProperties(type, &solver)) {
                scene.solver = std::move(solver);
                changed = true;
            }
            ImGui::Unindent();
        }
    }
    if (changed) {
        _prefabAsset->SetDirty(true);
        _undoHistory.MarkChanged();
    }
}

void TarvoPrefabEditor::ShowContactFilterWindow(bool* open) {
    // No disabled block: the filter may be edited while a simulation runs; it applies at the next
    // start.
    if (!ImGui::Begin("Contact Filter", open, 0)) {
        ImGui::End();
        return;
    }
    tarvo::prefab::ScenePrefab& prefab = Prefab();
    if (!prefab.contactFilter) {
        ImGui::TextDisabled("This prefab has no contact filter.");
        if (ImGui::Button("Add Contact Filter")) {
            prefab.contactFilter.emplace();
            _prefabAsset->SetDirty(true);
            _undoHistory.Commit();
        }
        ImGui::End();
        return;
    }
    tarvo::prefab::ContactFilter& filter = *prefab.contactFilter;
    std::vector<std::string> staged;
    staged.reserve(_stage.GetStagedActors().size());
    for (const StagedActor& actor : _stage.GetStagedActors()) {
        staged.push_back(actor.name);
    }
    const std::string first = staged.empty() ? std::string() : staged.front();
    const std::string second = staged.size() >= 2 ? staged[1] : first;

    bool changed = false;
    if (ImGui::BeginTabBar("##ContactFilterTabs", 0)) {
        if (ImGui::BeginTabItem("Actors")) {
            ContactTableContext context;
            context.stagedNames = &staged;
            if (BeginContactTable("##ActorContacts", "Actor A", "Actor B")) {
                if (filter.actorContactSymmetric) {
                    ShowActorContactRows(context, *filter.actorContactSymmetric, true);
                }
                if (filter.actorContactAsymmetric) {
                    ShowActorContactRows(context, *filter.actorContactAsymmetric, false);
                }
                EndContactTable();
            }
            ApplyRowAction(context, filter.actorContactSymmetric, filter.actorContactAsymmetric);
            changed |= context.changed;
            if (ImGui::Button("Add", ImVec2(kAddButtonWidth, 0.0f))) {
                if (!filter.actorContactAsymmetric) {
                    filter.actorContactAsymmetric.emplace();
                }
                ActorContactEntry entry;
                entry.actors.push_back(ToDynamic(first));
                entry.actors.push_back(ToDynamic(second));
                filter.actorContactAsymmetric->push_back(std::move(entry));
                changed = true;
            }
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("Layers")) {
            ContactTableContext context;
            if (BeginContactTable("##LayerContacts", "Layer A", "Layer B")) {
                if (filter.layerContactSymmetric) {
                    ShowLayerContactRows(context, *filter.layerContactSymmetric, true);
                }
                if (filter.layerContactAsymmetric) {
                    ShowLayerContactRows(context, *filter.layerContactAsymmetric, false);
                }
                EndContactTable();
            }
            ApplyRowAction(context, filter.layerContactSymmetric, filter.layerContactAsymmetric);
            changed |= context.changed;
            if (ImGui::Button("Add", ImVec2(kAddButtonWidth, 0.0f))) {
                if (!filter.layerContactAsymmetric) {
                    filter.layerContactAsymmetric.emplace();
                }
                LayerContactEntry entry;
                entry.layers.push_back(ToDynamic(kDefaultLayer));
                entry.layers.push_back(ToDynamic(kDefaultLayer));
                filter.layerContactAsymmetric->push_back(std::move(entry));
                changed = true;
            }
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    if (changed) {
        _prefabAsset->SetDirty(true);
        _undoHistory.MarkChanged();
    }
    ImGui::End();
}

} // namespace ordwin::studio
