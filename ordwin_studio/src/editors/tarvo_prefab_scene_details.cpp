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
#include "ui/property_editor.h"
#include "ui/studio_widgets.h"
#include "ui/units.h"

namespace ordwin::studio {

using tarvo::prefab::ActorContactEntry;
using tarvo::prefab::LayerContactEntry;

namespace {

// Shared by the Add buttons of both contact tabs.
constexpr float kAddButtonWidth = 120.0f;

tarvo::DynamicString ToDynamic(const std::string& text) { return tarvo::DynamicString(text.begin(), text.end()); }

} // namespace

// Begin and End stay paired even when the window is collapsed, and the disabled block closes
// inside the child it was opened in.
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
        // A fully transparent background lets the window's own colour show through the scrolling
        // area.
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

// Edits the optional scene section in place. Each control reports into one flag, so several
// changes in a frame mark the asset and the undo history once.
void TarvoPrefabEditor::ShowScenePrefabDetails() {
    tarvo::prefab::ScenePrefab& prefab = Prefab();
    std::optional<tarvo::prefab::SceneParams>& stash = _prefabAsset->GetStashedScene();
    const PhysicsSettings& physics = _studio->GetSettings().physics;
    bool changed = false;

    // The checkbox flips this copy, so inside the branch it already holds the wanted state while
    // the document still has the old one.
    bool isScene = prefab.scene.has_value();
    if (ImGui::Checkbox("Scene Prefab", &isScene)) {
        if (!isScene) {
            // Moving from an optional leaves it engaged, so the reset is what really removes the
            // section. The same holds for the stash below.
            stash = std::move(prefab.scene);
            prefab.scene.reset();
        } else if (stash) {
            prefab.scene = std::move(stash);
            stash.reset();
        } else {
            // With nothing stashed, a new section starts from the studio's gravity and solver
            // settings.
            tarvo::prefab::SceneParams scene;
            scene.gravity = physics.scene.gravity;
            scene.solver = physics.solver;
            prefab.scene = std::move(scene);
        }
        changed = true;
    }
    // Tested again after the checkbox, so a section just switched on is shown in the same frame
    // and one just removed is not touched.
    if (prefab.scene) {
        tarvo::prefab::SceneParams& scene = *prefab.scene;
        if (ImGui::CollapsingHeader("Scene", ImGuiTreeNodeFlags_DefaultOpen)) {
            ImGui::Indent();
            changed |= InputText("Description", &scene.description);
            // Shows the studio's value when the scene has none. It is stored only on an edit, so
            // merely looking at the section leaves the field unset.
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
            // Changing a single property stores the whole solver block, including the values that
            // came from the studio settings. From then on the scene no longer follows those
            // settings.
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

// Edits the filter's optional lists through one table per tab. Both early exits call End
// themselves, since ImGui needs it after each Begin.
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
            // Creates an empty filter and leaves the function; the tables appear from the next
            // frame.
            prefab.contactFilter.emplace();
            _prefabAsset->SetDirty(true);
            _undoHistory.Commit();
        }
        ImGui::End();
        return;
    }
    tarvo::prefab::ContactFilter& filter = *prefab.contactFilter;
    // The names are copied for this frame, and the actor table's context holds a pointer to the
    // list, so it must outlive the tab.
    std::vector<std::string> staged;
    staged.reserve(_stage.GetStagedActors().size());
    for (const StagedActor& actor : _stage.GetStagedActors()) {
        staged.push_back(actor.name);
    }
    // Names for a new pair: with no staged actor both are empty, with one it is paired with
    // itself, and with more the first two are used.
    const std::string first = staged.empty() ? std::string() : staged.front();
    const std::string second = staged.size() >= 2 ? staged[1] : first;

    bool changed = false;
    if (ImGui::BeginTabBar("##ContactFilterTabs", 0)) {
        if (ImGui::BeginTabItem("Actors")) {
            ContactTableContext context;
            context.stagedNames = &staged;
            // Both lists share one table, and the flag tells the row code which of them it is
            // drawing. A list that does not exist adds no rows.
            if (BeginContactTable("##ActorContacts", "Actor A", "Actor B")) {
                if (filter.actorContactSymmetric) {
                    ShowActorContactRows(context, *filter.actorContactSymmetric, true);
                }
                if (filter.actorContactAsymmetric) {
                    ShowActorContactRows(context, *filter.actorContactAsymmetric, false);
                }
                EndContactTable();
            }
            // Runs after both lists have been drawn, and receives the optionals themselves, not
            // just their contents.
            ApplyRowAction(context, filter.actorContactSymmetric, filter.actorContactAsymmetric);
            changed |= context.changed;
            if (ImGui::Button("Add", ImVec2(kAddButtonWidth, 0.0f))) {
                // New pairs go to the asymmetric list, which is created when the first one is
                // added.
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
            // Works like the actor tab, but without staged names in the context; a new entry pairs
            // the default layer with itself.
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
    // Covers both tabs; creating the filter above records its own change.
    if (changed) {
        _prefabAsset->SetDirty(true);
        _undoHistory.MarkChanged();
    }
    ImGui::End();
}

} // namespace ordwin::studio
