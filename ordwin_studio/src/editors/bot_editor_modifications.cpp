// The modifications editor of a mod bot's "Bot Details": the base bot, the list of modifications
// with their enable, reorder and delete controls, new modifications with generated names, link
// pickers that offer the links existing at that point of the list, and the search for the
// modification that breaks the build.

#include <imgui.h>

#include <cstdio>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "app/app.h"
#include "assets/asset_manager.h"
#include "assets/bot_asset.h"
#include "editors/array_clipboard_popup.h"
#include "editors/bot_editor.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/log.h"
#include "ui/asset_tiles.h"
#include "ui/bot_panels.h"
#include "ui/icons.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

namespace {

constexpr const char* kTrashGlyph = icons::kTrash;
constexpr const char* kUpGlyph = icons::kUp;
constexpr const char* kDownGlyph = icons::kDown;
// Looked up with the variant's index(), so the order has to match the order of the alternatives in
// robotics::BotModification, and the switch in MakeNewModification as well.
constexpr const char* kHeaderLabels[] = {"Attach Bot", "Attach Link", "Replace Link", "Replace Link With Bot"};
// Used both as the entries of the "New Mod Type" list and as the stem of generated names, so
// changing an entry also changes what new modifications are called.
constexpr const char* kKindNames[] = {"AttachBot", "AttachLink", "ReplaceLink", "ReplaceLinkWithBot"};
const ImVec4 kFailureColor(1.0f, 1.0f, 0.0f, 1.0f);

// The kind chosen for new modifications, shared by every bot editor until the studio exits.
int gNewModificationKind = 0;

std::string Text(const tarvo::DynamicString& text) { return std::string(text.begin(), text.end()); }

// The trailing return type is needed: without it the lambda would return a different type for each
// alternative, and std::visit requires a single one. The reference points into the variant and
// holds only while the modification stays in place.
const robotics::BotModBase& Base(const robotics::BotModification& modification) {
    return std::visit([](const auto& mod) -> const robotics::BotModBase& { return mod; }, modification);
}

// The bot the modifications before the index make (all of them for -1); an empty bot, logged,
// when that build fails.
robotics::BotPrefab BuildUpTo(const robotics::ModBotPrefab& modBot, int32_t count, robotics::IBotLoader& loader) {
    // Shortening happens on a copy, so the list being edited keeps its length. With three
    // modifications, a count of 2 keeps entries 0 and 1, while 3 or -1 keeps them all.
    robotics::ModBotPrefab copy = modBot;
    if (count >= 0 && static_cast<size_t>(count) < copy.modifications.size()) {
        copy.modifications.resize(static_cast<size_t>(count));
    }
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    std::shared_ptr<robotics::BotPrefab> built = robotics::BuildBot(copy, loader, false, error);
    return built != nullptr ? *built : robotics::BotPrefab{};
}

// A text field over a record's text member.
bool TextField(const char* label, tarvo::DynamicString& text) {
    // The widget edits a std::string copy, and the record is written only when the widget reports
    // a change.
    std::string value = Text(text);
    if (!InputText(label, &value)) {
        return false;
    }
    text.assign(value.begin(), value.end());
    return true;
}

bool NameField(tarvo::DynamicString& name) { return ActorNameInput("Name", &name, false); }

bool BotSlot(const char* label, tarvo::DynamicString& path, OrdwinStudio* studio, AssetManager& manager) {
    std::string value = Text(path);
    if (!ShowAssetSlotPicker(label, &value, &manager, studio, AssetKind::Bot, true, true)) {
        return false;
    }
    path.assign(value.begin(), value.end());
    return true;
}

} // namespace

// ImGui derives the id from the part starting at "###", so a renamed or newly failing modification
// keeps its header open or closed as it was. Kind 1 at index 2 named "arm" reads "Attach Link
// (arm)"; without a name it reads "Attach Link #2". A kind outside 0 to 3 gets an empty title.
std::string FormatModificationHeader(int kind, const tarvo::DynamicString& name, size_t index, bool failing) {
    char label[128];
    const char* header = kind >= 0 && kind < 4 ? kHeaderLabels[kind] : "";
    const std::string mark = failing ? std::string(" ") + icons::kWarning : std::string();
    if (!name.empty()) {
        std::snprintf(label, sizeof(label), "%s (%s)%s###Mod%zu", header, Text(name).c_str(), mark.c_str(), index);
    } else {
        std::snprintf(label, sizeof(label), "%s #%zu%s###Mod%zu", header, index, mark.c_str(), index);
    }
    return label;
}

// Builds ever longer prefixes of the list from scratch and blames the last modification of the
// first prefix that fails or draws a validation message. With three modifications where the second
// breaks the build, lengths 0 and 1 pass, length 2 fails and the result is 1. A result of -1 means
// either the base bot itself or no problem at all; buildFailed and message tell these apart. Both
// pointers must be valid. A list of n modifications costs up to n + 1 builds.
int32_t ComputeFirstFailingModIndex(const robotics::ModBotPrefab& modBot, robotics::IBotLoader& loader,
                                    bool* buildFailed, tarvo::DynamicString* message) {
    // Every return goes through here, so both outputs are set on each path and no text from an
    // earlier search survives.
    const auto report = [&](bool failed, const std::string& text, int32_t index) {
        *buildFailed = failed;
        message->assign(text.begin(), text.end());
        return index;
    };
    // i is the number of modifications kept, not an index, hence the <=: 0 tests the bare base bot
    // and size() the complete list.
    for (size_t i = 0; i <= modBot.modifications.size(); ++i) {
        robotics::ModBotPrefab copy = modBot;
        copy.modifications.resize(i);
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        std::shared_ptr<robotics::BotPrefab> built = robotics::BuildBot(copy, loader, false, error);
        if (!error.error.IsOK() || built == nullptr) {
            // The message may be null, and a std::string must not be built from a null pointer.
            const char* text = error.error.GetMessage();
            return report(true, text != nullptr ? text : "", static_cast<int32_t>(i) - 1);
        }
        robotics::ValidateResults results;
        tarvo::Error ignored;
        robotics::Validate(*built, &results, ignored);
        // The bot's own messages first, then those of the first link and joint that have any.
        std::string first;
        if (!results.messages.empty()) {
            first = Text(results.messages[0]);
        }
        // The inner condition also tests first, so once a text is found the remaining link and
        // joint lists are passed over.
        for (const auto* lists : {&results.linkMessages, &results.jointMessages}) {
            for (size_t k = 0; first.empty() && k < lists->size(); ++k) {
                if (!(*lists)[k].empty()) {
                    first = Text((*lists)[k][0]);
                }
            }
        }
        // The bot did build here, so buildFailed is false even though a modification is singled
        // out.
        if (!first.empty()) {
            return report(false, first, static_cast<int32_t>(i) - 1);
        }
    }
    return report(false, "", -1);
}

// Only reads the bot; the caller appends the result. The first leaf link of the current bot
// becomes the parent of an attachment or the link to replace, and that name stays empty when no
// leaf is found.
robotics::BotModification MakeNewModification(const robotics::ModBotPrefab& modBot, int kind,
                                              robotics::IBotLoader& loader) {
    // The new entry goes to the end of the list, so its links are looked up in the bot that all
    // present modifications make.
    const robotics::BotPrefab built = BuildUpTo(modBot, -1, loader);
    const tarvo::DynamicArray<int32_t> leaves = robotics::FindLeafLinkIndices(built);
    const std::string parent = leaves.empty() ? std::string() : built.links[static_cast<size_t>(leaves[0])].name;
    std::set<std::string> taken;
    for (const robotics::BotModification& existing : modBot.modifications) {
        taken.insert(Text(Base(existing).name));
    }
    const int chosen = kind >= 0 && kind < 4 ? kind : 0;
    std::string name;
    // Takes the lowest free number, counting names typed by hand too: with "AttachLink1" and
    // "AttachLink3" present, the next one is "AttachLink2". The set is finite, so the loop ends.
    for (int n = 1;; ++n) {
        name = std::string(kKindNames[chosen]) + std::to_string(n);
        if (taken.count(name) == 0) {
            break;
        }
    }
    const tarvo::DynamicString generated(name.begin(), name.end());
    const tarvo::DynamicString parentName(parent.begin(), parent.end());
    switch (chosen) {
    case 1: {
        robotics::AttachLink mod;
        mod.name = generated;
        mod.parentLinkName = parentName;
        // Joint and link names extend the generated one, as in "AttachLink2_joint" and
        // "AttachLink2_link".
        mod.joint.name = name + "_joint";
        mod.joint.type = tarvo::ArticulatedJointType::Hard;
        mod.link.name = name + "_link";
        return mod;
    }
    case 2: {
        robotics::ReplaceLink mod;
        mod.name = generated;
        mod.linkToReplace = parentName;
        mod.link.name = name + "_link";
        return mod;
    }
    case 3: {
        robotics::ReplaceLinkWithBot mod;
        mod.name = generated;
        mod.linkToReplace = parentName;
        return mod;
    }
    // Reached for kind 0 only, since chosen was already limited to 0 to 3.
    default: {
        robotics::AttachBot mod;
        mod.name = generated;
        mod.parentLinkName = parentName;
        mod.joint.name = name + "_joint";
        mod.joint.type = tarvo::ArticulatedJointType::Hard;
        return mod;
    }
    }
}

std::vector<std::string> ListModificationLinkNames(const robotics::ModBotPrefab& modBot, int32_t modificationIndex,
                                                   robotics::IBotLoader& loader) {
    // BuildUpTo reads a negative count as the whole list, so the index is raised to 0 first. Index
    // 0 yields the links of the base bot, index 2 those present after modifications 0 and 1. A
    // failed build yields an empty list.
    const robotics::BotPrefab built = BuildUpTo(modBot, std::max(modificationIndex, 0), loader);
    std::vector<std::string> names;
    for (const robotics::BotLinkPrefab& link : built.links) {
        names.push_back(link.name);
    }
    return names;
}

// Asks the studio on each call instead of keeping the pointer, and falls back to the editor's own
// file loader when the studio has none.
robotics::IBotLoader& BotEditor::GetLoader() {
    robotics::IBotLoader* loader = _studio->GetBotLoader();
    return loader != nullptr ? *loader : _fileLoader;
}

bool BotEditor::ShowModLinkNameCombo(const robotics::ModBotPrefab& modBot, const char* label,
                                     tarvo::DynamicString& linkName, int32_t modificationIndex) {
    bool changed = false;
    // A copy, so the comparisons in the loop still use the old name after a pick has overwritten
    // linkName. It also serves as the preview, which shows a name even if no such link exists at
    // this point.
    const std::string current = Text(linkName);
    if (ImGui::BeginCombo(label, current.c_str())) {
        // Built again every frame the list is open: only the links before this modification.
        const std::vector<std::string> names = ListModificationLinkNames(modBot, modificationIndex, GetLoader());
        for (size_t i = 0; i < names.size(); ++i) {
            // The position serves as id, which keeps entries apart even when two links have the
            // same name.
            ImGui::PushID(static_cast<int>(i));
            const bool selected = names[i] == current;
            // Picking the entry that is already selected does not count as a change.
            if (ComboEntry(names[i].c_str(), selected) && !selected) {
                linkName.assign(names[i].begin(), names[i].end());
                changed = true;
            }
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    return changed;
}

// Draws one row and edits its modification in place, but only records remove and move clicks in
// requests. The caller is still looping over the list, and erasing or swapping here would pull the
// references below from under the rest of the row. The return value covers edited fields, not
// requests. The index must be below the list's size.
bool BotEditor::ShowModificationEditor(robotics::ModBotPrefab& modBot, size_t index, AssetManager& manager,
                                       ModificationRequests& requests) {
    robotics::BotModification& modification = modBot.modifications[index];
    const int kind = static_cast<int>(modification.index());
    const bool failing = static_cast<int32_t>(index) == _failingModification;
    robotics::BotModBase& base = std::visit([](auto& mod) -> robotics::BotModBase& { return mod; }, modification);
    const std::string label = FormatModificationHeader(kind, base.name, index, failing);

    bool changed = false;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(1.0f, 0.0f));
    if (IconButton(kTrashGlyph, "Remove this modification.")) {
        requests.remove = static_cast<int32_t>(index);
    }
    ImGui::SameLine();
    changed |= ImGui::Checkbox("##Enabled", &base.enabled);
    ImGui::SameLine();
    ImGui::BeginDisabled(index == 0);
    if (IconButton(kUpGlyph, "Move up.")) {
        requests.up = static_cast<int32_t>(index);
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    // Written as index + 1 so that nothing is subtracted from an unsigned size. With a single
    // modification both arrows are disabled.
    ImGui::BeginDisabled(index + 1 >= modBot.modifications.size());
    if (IconButton(kDownGlyph, "Move down.")) {
        requests.down = static_cast<int32_t>(index);
    }
    ImGui::EndDisabled();
    ImGui::PopStyleVar();
    ImGui::SameLine();

    if (failing) {
        ImGui::PushStyleColor(ImGuiCol_Text, kFailureColor);
    }
    const bool open = ImGui::CollapsingHeader(label.c_str());
    // IsItemHovered refers to the last item drawn, so this has to follow the header directly. The
    // colour is popped afterwards, which gives the tooltip text the failure colour too.
    if (failing && ImGui::IsItemHovered() && !_failureMessage.empty()) {
        ImGui::SetTooltip("%s", Text(_failureMessage).c_str());
    }
    if (failing) {
        ImGui::PopStyleColor();
    }
    // A closed header skips the fields, but a click on the checkbox above is still reported.
    if (!open) {
        return changed;
    }
    const int32_t k = static_cast<int32_t>(index);
    // Picks the fields at compile time from the alternative held. The final else stands for
    // ReplaceLinkWithBot, so a further alternative needs a branch of its own. |= evaluates its
    // right side even when changed is already true; with || later widgets would vanish in the
    // frame of an edit.
    std::visit(
        [&](auto& mod) {
            using T = std::decay_t<decltype(mod)>;
            changed |= NameField(mod.name);
            if constexpr (std::is_same_v<T, robotics::AttachBot>) {
                changed |= BotSlot("Attach Bot", mod.path, _studio, manager);
                changed |= TextField("Prefix", mod.prefix);
                changed |= ShowModLinkNameCombo(modBot, "Parent Link", mod.parentLinkName, k);
                if (ImGui::CollapsingHeader("Joint", ImGuiTreeNodeFlags_DefaultOpen)) {
                    changed |= ShowBotJointEditorWidgets(mod.joint, false);
                }
            } else if constexpr (std::is_same_v<T, robotics::AttachLink>) {
                changed |= ShowModLinkNameCombo(modBot, "Parent Link", mod.parentLinkName, k);
                if (ImGui::CollapsingHeader("Joint", ImGuiTreeNodeFlags_DefaultOpen)) {
                    changed |= ShowBotJointEditorWidgets(mod.joint, false);
                }
                if (ImGui::CollapsingHeader("Link", ImGuiTreeNodeFlags_DefaultOpen)) {
                    // A separate id scope keeps the link's widgets from clashing with equally
                    // labelled ones of the modification itself.
                    ImGui::PushID("Link");
                    bool picked = false;
                    changed |= ShowLinkInfo(mod.link, _studio, &manager, true, &picked);
                    ImGui::PopID();
                }
            } else if constexpr (std::is_same_v<T, robotics::ReplaceLink>) {
                changed |= ShowModLinkNameCombo(modBot, "Link to Replace", mod.linkToReplace, k);
                ImGui::PushID("Link");
                bool picked = false;
                changed |= ShowLinkInfo(mod.link, _studio, &manager, true, &picked);
                ImGui::PopID();
            } else {
                changed |= BotSlot("Replace With", mod.path, _studio, manager);
                changed |= TextField("Prefix", mod.prefix);
                changed |= ShowModLinkNameCombo(modBot, "Link to Replace", mod.linkToReplace, k);
            }
        },
        modification);
    return changed;
}

// Draws all rows first, then applies the moves and the removal they asked for, and last the
// addition. Returns true when anything in modBot was changed in this frame.
bool BotEditor::ShowModBotPrefabEditorWidgets(robotics::ModBotPrefab& modBot, AssetManager& manager) {
    bool changed = false;
    SectionHeader("Base Bot");
    changed |= BotSlot("Base Bot", modBot.base, _studio, manager);
    SectionHeader("Modifications");
    changed |= ShowArrayClipboardPopup("ModificationsPopup", modBot.modifications);

    const ImGuiStyle& style = ImGui::GetStyle();
    ModificationRequests requests;
    for (size_t k = 0; k < modBot.modifications.size(); ++k) {
        // Each row repeats the same buttons and field labels, so the row number is needed to give
        // them distinct ids.
        ImGui::PushID(static_cast<int>(k));
        // After a build failure the later modifications were not applied.
        const bool faded = _failingModification != -1 && _modificationFailed &&
                           static_cast<int32_t>(k) > _failingModification;
        // With modification 1 of four failing to build, rows 2 and 3 fade. They stay editable, as
        // only the opacity changes. A mere validation message fades nothing.
        if (faded) {
            ImGui::PushStyleVar(ImGuiStyleVar_Alpha, style.Alpha * style.DisabledAlpha);
        }
        changed |= ShowModificationEditor(modBot, k, manager, requests);
        if (faded) {
            ImGui::PopStyleVar();
        }
        ImGui::PopID();
    }
    tarvo::DynamicArray<robotics::BotModification>& list = modBot.modifications;
    // Strictly above 0, because row 0 has no predecessor to swap with. A request of 2 swaps
    // entries 2 and 1.
    if (requests.up > 0 && static_cast<size_t>(requests.up) < list.size()) {
        std::swap(list[static_cast<size_t>(requests.up)], list[static_cast<size_t>(requests.up) - 1]);
        changed = true;
    }
    // The last row has no successor, so the index plus one must still lie inside the list.
    if (requests.down >= 0 && static_cast<size_t>(requests.down) + 1 < list.size()) {
        std::swap(list[static_cast<size_t>(requests.down)], list[static_cast<size_t>(requests.down) + 1]);
        changed = true;
    }
    if (requests.remove >= 0 && static_cast<size_t>(requests.remove) < list.size()) {
        list.erase(list.begin() + requests.remove);
        changed = true;
    }

    ImGui::Separator();
    // The count of 4 has to match the entries of kKindNames.
    ImGui::Combo("New Mod Type", &gNewModificationKind, kKindNames, 4);
    if (ImGui::Button("Add Modification")) {
        // The new modification is complete before the list grows, so it is built from and named
        // against the old entries only, including any move or removal applied just above.
        list.push_back(MakeNewModification(modBot, gNewModificationKind, GetLoader()));
        changed = true;
    }
    return changed;
}

} // namespace ordwin::studio
