// The bot editor's "Bot Details" and "Bot Link Details" windows: the bot's name, placement, cycle
// joints and default pose, and the selected link's parent, joint and link parameters.

#include <imgui.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "assets/asset_manager.h"
#include "assets/bot_asset.h"
#include "editors/array_clipboard_popup.h"
#include "editors/bot_editor.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/log.h"
#include "ui/bot_panels.h"
#include "ui/icons.h"
#include "ui/rotation_inputs.h"
#include "ui/studio_widgets.h"
#include "ui/units.h"

namespace ordwin::studio {

namespace {

constexpr const char* kTrashGlyph = icons::kTrash;
constexpr const char* kUnboundedGlyph = icons::kInfinity;
constexpr const char* kBoundedGlyph = icons::kAtMost;
constexpr const char* kPassiveGlyph = icons::kLeftRight;
// Passed by ReparentBotLink to ComputeLinkTransformsFromPose, whose results it then uses as link
// placements that share one frame.
constexpr int kLinkTransformWorld = 1;

// A negative index, such as the parent of a root link, is rejected before the cast to an unsigned
// type; with a count of 0 nothing passes. Callers rely on this to test for a missing parent and a
// stale selection alike.
bool ValidIndex(int32_t index, size_t count) { return index >= 0 && static_cast<size_t>(index) < count; }

// The links below the link, with it, depth first.
void CollectSubtree(const robotics::BotPrefab& bot, int32_t link, std::vector<char>& inside) {
    // The mark doubles as the end of the recursion: a link already marked is not entered again, so
    // even a loop of parents terminates. The caller must size the list to one zeroed entry per
    // link.
    if (!ValidIndex(link, bot.links.size()) || inside[static_cast<size_t>(link)]) {
        return;
    }
    inside[static_cast<size_t>(link)] = 1;
    // Scanning the whole list for children makes this independent of the links' order. With
    // parents {-1, 0, 1, 0}, starting at link 1 marks links 1 and 2 and leaves 0 and 3 unmarked.
    for (size_t i = 0; i < bot.links.size(); ++i) {
        if (bot.links[i].parentLink == link) {
            CollectSubtree(bot, static_cast<int32_t>(i), inside);
        }
    }
}

} // namespace

// The sign of the limit carries the mode: -1 reads as unbounded, 0 as passive and 50 as bounded.
// The glyph and tooltip follow the stored value directly, so no separate mode has to be kept in
// step with it.
EffortLimitMode GetEffortLimitMode(float effortLimit) {
    if (effortLimit < 0.0f) {
        return {kUnboundedGlyph, "Unbounded: no effort limit is applied to this joint."};
    }
    if (effortLimit == 0.0f) {
        return {kPassiveGlyph,
                "Non-actuated: no effort can be applied, but the joint still moves freely within its range."};
    }
    // Above 0, and NaN.
    return {kBoundedGlyph, "Finite effort limit: applied effort is clamped to this magnitude."};
}

// An index out of range is shown as "<invalid>" and left untouched until an entry is picked.
// Picking the entry that is already current also returns true, unlike the "Parent" combo of the
// link window.
bool ShowLinkIndexCombo(const robotics::BotPrefab& bot, const char* label, int32_t& linkIndex) {
    const char* preview = ValidIndex(linkIndex, bot.links.size()) ? bot.links[linkIndex].name.c_str() : "<invalid>";
    bool changed = false;
    if (ImGui::BeginCombo(label, preview)) {
        for (size_t i = 0; i < bot.links.size(); ++i) {
            // The position serves as the id, so that links of equal name stay separate entries for
            // ImGui.
            ImGui::PushID(static_cast<int>(i));
            const bool current = static_cast<int32_t>(i) == linkIndex;
            if (ComboEntry(bot.links[i].name.c_str(), current)) {
                linkIndex = static_cast<int32_t>(i);
                changed = true;
            }
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    return changed;
}

// The "Joint" id scope keeps these labels apart from equal ones elsewhere in the window.
// ShowJointInfo runs first and outside the disabled block, so it stays usable on a hard joint, and
// the type and limit read below already include its edits of this frame.
bool ShowBotJointEditorWidgets(robotics::BotJointPrefab& joint, bool isWorldJoint) {
    ImGui::PushID("Joint");
    bool changed = ShowJointInfo(joint, isWorldJoint);
    // A hard joint has no motion for an effort to act on, so its limit is greyed out.
    ImGui::BeginDisabled(joint.type == tarvo::ArticulatedJointType::Hard);
    const EffortLimitMode mode = GetEffortLimitMode(joint.effortLimit);
    IconLabelColumn(mode.glyph, mode.tooltip);
    changed |= DragFloatInUnits("Effort Limit", &joint.effortLimit,
                                FormatUnits(Effort, static_cast<int>(joint.type), 4, joint.effortLimit), 0.5f, 0.0f,
                                0.0f, 1.0f);
    ImGui::EndDisabled();
    ImGui::PopID();
    return changed;
}

// Edits the prefab in place and reports whether anything changed; rebuilding and undo are left to
// the caller. Results are gathered with |=, which evaluates its right side each time. With || a
// change in one widget would keep the later ones from being drawn in that frame.
bool BotEditor::ShowBotPrefabEditorWidgets(robotics::BotPrefab& bot) {
    bool changed = false;
    SectionHeader("World Transform (World From Root)");
    changed |= TransformRTInput("World Transform", &bot.worldFromRoot);

    SectionHeader("Cycle Joints");
    changed |= ShowArrayClipboardPopup("CycleJointsPopup", bot.cycles);
    // The removal waits until the loop is over, because erasing inside it would shift the entries
    // while the reference to the current one is still in use.
    int32_t deleted = -1;
    for (size_t i = 0; i < bot.cycles.size(); ++i) {
        tarvo::ArticulatedCycleJointParams& cycle = bot.cycles[i];
        ImGui::PushID(static_cast<int>(i));
        // The tight spacing is meant for the button and its header; it is popped before the body
        // is drawn, whether the header is open or not.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(1.0f, 0.0f));
        if (IconButton(kTrashGlyph, "Remove this cycle joint.")) {
            deleted = static_cast<int32_t>(i);
        }
        ImGui::SameLine();
        char header[64];
        // ImGui shows the text before ### and takes the id from the rest. Ids go by position, so
        // after cycle 1 is removed, the former cycle 2 takes over cycle 1's open or closed state.
        std::snprintf(header, sizeof(header), "Cycle %zu###Cycle%zu", i, i);
        const bool open = ImGui::CollapsingHeader(header);
        ImGui::PopStyleVar();
        if (open) {
            changed |= ShowLinkIndexCombo(bot, "Parent Link", cycle.parentLink);
            changed |= ShowLinkIndexCombo(bot, "Child Link", cycle.childLink);
            changed |= TransformRTInput("Joint From Child Link", &cycle.jointFromChildLink);
            // Equal minimum and maximum mean no bounds to ImGui, so dragging does not clamp the
            // stiffness.
            changed |= ImGui::DragFloat("Stiffness", &cycle.stiffness, 1.0f, 0.0f, 0.0f, "%.1f");
        }
        ImGui::PopID();
    }
    if (deleted >= 0) {
        bot.cycles.erase(bot.cycles.begin() + deleted);
        changed = true;
    }
    // The button is tested first so that it is drawn for any bot; with fewer than two links a
    // click does nothing, since the new cycle starts out joining links 0 and 1.
    if (ImGui::Button("Add Cycle Joint") && bot.links.size() >= 2) {
        tarvo::ArticulatedCycleJointParams& cycle = bot.cycles.emplace_back();
        cycle.parentLink = 0;
        cycle.childLink = 1;
        cycle.jointFromChildLink = tarvo::TransformRT{};
        cycle.stiffness = 50000.0f;
        changed = true;
    }
    if (bot.links.size() < 2) {
        ImGui::TextDisabled("Add at least two links to create a cycle joint.");
    }

    if (!bot.dofJointIndices.empty()) {
        SectionHeader("Default Pose");
        changed |= ShowArrayClipboardPopup("DefaultPosePopup", bot.defaultPose);
        changed |= BotPosePanel(bot, &bot.defaultPose);
    }
    return changed;
}

// Called after the edit is already in the prefab. The rebuild acts as a gate: when it fails, the
// asset is not marked dirty, no undo change is recorded and the stage is left alone, while the
// edited values stay in the prefab.
void BotEditor::ApplyBotParamsEdit() {
    if (!RecomputeModBuildStatus()) {
        return;
    }
    _botAsset->SetDirty(!IsReadOnly());
    _undoHistory.MarkChanged();
    _botAsset->RequestThumbnailRefresh();
    RestageBot();
}

bool BotEditor::CanEditDetails() const { return !IsReadOnly() && !IsSimulating(); }

void BotEditor::ShowBotDetailsWindow(bool* open) {
    // ImGui requires End even when Begin returns false for a collapsed window.
    if (!ImGui::Begin("Bot Details", open, GetBotWindowFlags())) {
        ImGui::End();
        return;
    }
    // A read-only bot's edits could never be saved; a running bot is not edited.
    ImGui::BeginDisabled(!CanEditDetails());
    const bool renamed = ActorNameInput("Name", &_botAsset->GetBotName(), false);
    AssetManager* manager = _studio->GetAssetManager();
    if (_botAsset->GetBotFileType() == 1 && manager != nullptr) {
        ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
        ImGui::BeginChild("Bot Details");
        const bool modified = ShowModBotPrefabEditorWidgets(_botAsset->GetModBotPrefab(), *manager);
        ImGui::EndChild();
        ImGui::PopStyleColor();
        if (renamed) {
            ApplyBotParamsEdit();
        }
        // Unlike ApplyBotParamsEdit, this marks the asset and the undo history before the rebuild,
        // so a mod edit that does not build yet is still recorded; the thumbnail and stage wait
        // for a build that succeeds.
        if (modified) {
            _botAsset->SetDirty(!IsReadOnly());
            _undoHistory.MarkChanged();
            if (RecomputeModBuildStatus()) {
                _botAsset->RequestThumbnailRefresh();
                RestageBot();
            }
        }
    } else if (_botAsset->GetBotFileType() != 1 && (ShowBotPrefabEditorWidgets(_botAsset->GetBotPrefab()) || renamed)) {
        // In the condition above the panel call stands before the rename flag, so the panel is
        // drawn even in the frame of a rename.
        ApplyBotParamsEdit();
    }
    ImGui::EndDisabled();
    ImGui::End();
}

// The widgets write joint and link values in place, but a new parent, a picked model and the
// rebuild are noted in locals and acted on after the child window and id scopes are closed. A
// rebuild can reorder the links, which would invalidate the link reference used while drawing.
void BotEditor::ShowBotLinkDetailsWindow(bool* open) {
    if (!ImGui::Begin("Bot Link Details", open, GetBotWindowFlags())) {
        ImGui::End();
        return;
    }
    robotics::BotPrefab& bot = _botAsset->GetBotPrefab();
    const int32_t selected = _selectedLink;
    if (!ValidIndex(selected, bot.links.size())) {
        ImGui::TextDisabled("Select a link to view details");
        ImGui::End();
        return;
    }
    const bool modBot = _botAsset->GetBotFileType() == 1;
    robotics::BotLinkPrefab& link = bot.links[static_cast<size_t>(selected)];
    ImFont* title = _studio->GetFont("Roboto Bold Large");
    if (title != nullptr) {
        ImGui::PushFont(title);
    }
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(link.name.c_str());
    if (title != nullptr) {
        ImGui::PopFont();
    }
    ImGui::Separator();

    // Scoping ids by link keeps ImGui's widget state of one link from carrying over to the next
    // one selected.
    ImGui::PushID(selected);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    ImGui::BeginChild("Bot Link Details");
    // While the bot runs nothing is edited (its built copy is what runs).
    ImGui::BeginDisabled(IsSimulating());
    int32_t reparentTo = -1;
    // Link 0 is the root and gets no parent choice. For the others, the link and all its
    // descendants are left out of the list, since hanging a link below itself would close a loop.
    if (selected >= 1 && !modBot) {
        std::vector<char> inside(bot.links.size(), 0);
        CollectSubtree(bot, selected, inside);
        ImGui::BeginDisabled(IsReadOnly());
        const char* preview = ValidIndex(link.parentLink, bot.links.size()) ? bot.links[link.parentLink].name.c_str() : "";
        if (ImGui::BeginCombo("Parent", preview)) {
            for (size_t i = 0; i < bot.links.size(); ++i) {
                if (inside[i]) {
                    continue;
                }
                ImGui::PushID(static_cast<int>(i));
                const bool current = static_cast<int32_t>(i) == link.parentLink;
                if (ComboEntry(bot.links[i].name.c_str(), current) && !current) {
                    reparentTo = static_cast<int32_t>(i);
                }
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
        ImGui::EndDisabled();
    }
    bool changed = false;
    bool modelPicked = false;
    const bool locked = modBot || IsReadOnly();
    if (ImGui::CollapsingHeader(selected == 0 ? "World Joint" : "Joint", ImGuiTreeNodeFlags_DefaultOpen) &&
        static_cast<size_t>(selected) < bot.joints.size()) {
        ImGui::BeginDisabled(locked);
        changed |= ShowBotJointEditorWidgets(bot.joints[static_cast<size_t>(selected)], selected == 0);
        ImGui::EndDisabled();
    }
    if (ImGui::CollapsingHeader("Link", ImGuiTreeNodeFlags_DefaultOpen)) {
        ImGui::BeginDisabled(locked);
        ImGui::PushID("Link");
        // ShowLinkInfo edits the shape in place, so the old value has to be copied beforehand to
        // detect a change.
        const std::string shapeBefore = link.shape;
        changed |= ShowLinkInfo(link, _studio, _studio->GetAssetManager(), !modBot, &modelPicked);
        // A collision model the user picks replaces the colliders the link's URDF gave.
        if (link.shape != shapeBefore) {
            link.urdfColliders.clear();
        }
        ImGui::PopID();
        ImGui::EndDisabled();
    }
    ImGui::EndDisabled();
    ImGui::EndChild();
    ImGui::PopStyleColor();
    ImGui::PopID();

    // A reparent comes first because ReparentBotLink does its own rebuild, dirty mark and undo
    // commit.
    if (reparentTo >= 0) {
        ReparentBotLink(selected, reparentTo, true);
    } else if (modelPicked) {
        if (AssetManager* manager = _studio->GetAssetManager()) {
            manager->ResyncReferencer(_botAsset);
        }
        RestageBot();
        ApplyBotParamsEdit();
    } else if (changed) {
        ApplyBotParamsEdit();
    }
    ImGui::End();
}

void BotEditor::ReparentBotLink(int32_t link, int32_t newParent, bool keepWorldPlacement) {
    robotics::BotPrefab& bot = _botAsset->GetBotPrefab();
    if (_stage.IsEmpty() || _botAsset->GetBotFileType() == 1 || IsSimulating() || link <= 0 ||
        !ValidIndex(link, bot.links.size()) || newParent == link || !ValidIndex(newParent, bot.links.size()) ||
        static_cast<size_t>(link) >= bot.joints.size()) {
        return;
    }
    // Copied by value because the rebuild may move the link to another index; the selection is
    // found again by this name afterwards.
    const std::string name = bot.links[static_cast<size_t>(link)].name;
    const int32_t oldParent = bot.links[static_cast<size_t>(link)].parentLink;
    const tarvo::TransformRT oldJoint = bot.joints[static_cast<size_t>(link)].parentLinkFromJoint;
    // A second root (no old parent) keeps its joint transform: there is no placement to carry over.
    if (keepWorldPlacement && ValidIndex(oldParent, bot.links.size())) {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        // Must run while the link still has its old parent, as the placements are derived from the
        // present tree at the default pose.
        const tarvo::DynamicArray<tarvo::TransformRT> world = robotics::ComputeLinkTransformsFromPose(
            bot, {bot.defaultPose.data(), bot.defaultPose.size()}, kLinkTransformWorld, -1, error);
        if (world.size() == bot.links.size()) {
            // Solves newParent * joint = oldParent * oldJoint for the joint. Along one axis
            // without rotation, with the old parent at 1, the new one at 3 and an old offset of
            // 0.5, the joint sits at 1.5 and its new offset is -1.5. If the transforms could not
            // be computed, the old offset is kept.
            bot.joints[static_cast<size_t>(link)].parentLinkFromJoint =
                world[static_cast<size_t>(newParent)].Inverse() * world[static_cast<size_t>(oldParent)] * oldJoint;
        }
    }
    bot.links[static_cast<size_t>(link)].parentLink = newParent;
    if (RecomputeModBuildStatus()) {
        _selectedLink = robotics::FindLinkIndexByName(bot, name);
        _botAsset->SetDirty(true);
        _botAsset->RequestThumbnailRefresh();
        RestageBot();
        // A reparent is one finished step, so it is committed at once rather than marked as a
        // change.
        _undoHistory.Commit();
        return;
    }
    // The rebuild refused the move (the links kept their order): back as it was.
    bot.links[static_cast<size_t>(link)].parentLink = oldParent;
    bot.joints[static_cast<size_t>(link)].parentLinkFromJoint = oldJoint;
    // Runs again so that the build status matches the restored tree rather than the refused one.
    RecomputeModBuildStatus();
}

} // namespace ordwin::studio
