// The pair tables of the prefab editor's "Contact Filter" window: the table frame, one row per
// entry and the row actions.

#include "editors/prefab_contact_tables.h"

#include <imgui.h>

#include "tarvo_physics/tarvo_prefab_types.h"
#include "ui/icons.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

using tarvo::prefab::ActorContactEntry;
using tarvo::prefab::LayerContactEntry;

namespace {

constexpr const char* kTrashGlyph = icons::kTrash;

// Lets ShowContactRows serve both entry types. The general form has no body, so a further entry
// type needs its own specialization to link.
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
        // Padding comes before the cells take pointers to the first two names, since growing the
        // array later could move them. It does not count as a change.
        while (names.size() < 2) {
            names.emplace_back();
        }
        const int row = static_cast<int>(i);
        ImGui::TableNextRow();
        // Keeps the rows of both lists apart within one table: row 0 is 1 in the symmetric list
        // and ~0 = -1 in the asymmetric one.
        ImGui::PushID(symmetric ? row + 1 : ~row);
        ImGui::TableSetColumnIndex(0);
        // The |= evaluates the cell on each pass; a short-circuiting || would stop drawing the
        // later cells once something had changed.
        context.changed |= nameCell("##a", &names[0]);
        ImGui::TableSetColumnIndex(1);
        context.changed |= nameCell("##b", &names[1]);
        ImGui::TableSetColumnIndex(2);
        ImGui::SetNextItemWidth(-1.0f);
        int type = symmetric ? 1 : 0;
        const char* types[] = {"Asymmetric", "Symmetric"};
        if (ImGui::Combo("##type", &type, types, 2) && type != (symmetric ? 1 : 0)) {
            // The switch only records a request. Moving the entry here would alter the array this
            // loop walks and leave entry and names dangling, so ApplyRowAction does it afterwards
            // and sets changed itself.
            context.pending = {symmetric ? ContactRowAction::Kind::MakeAsymmetric : ContactRowAction::Kind::MakeSymmetric,
                               symmetric, row};
        }
        ImGui::TableSetColumnIndex(3);
        // Centres the checkbox, a square as wide as the frame is high: with 55 available and a
        // frame height of 19 it starts 18 further right.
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

} // namespace

// The five columns set up here are the indices 0 to 4 that ShowContactRows fills, so both must
// change together.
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
    // Pushed only when the table is open, so EndContactTable, which pops it, must not be called
    // after a false result.
    PushTransparentFrameStyle();
    return true;
}

void EndContactTable() {
    PopTransparentFrameStyle();
    ImGui::EndTable();
}

void ShowActorContactRows(ContactTableContext& context, tarvo::DynamicArray<ActorContactEntry>& entries,
                          bool symmetric) {
    // Static, so the reference below stays valid when no names are supplied; the combo then offers
    // nothing, and a non-empty stored name is marked as a conflict.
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
    // A copy, so the comparisons in the loop below still use the old name after a choice has
    // overwritten it.
    const std::string stored(name->begin(), name->end());
    // An empty name means nothing chosen yet and is not marked as a conflict.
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
    // Popped right after BeginCombo, before the early return, so the pushes stay balanced and the
    // open list keeps its normal colours.
    if (!known) {
        ImGui::PopStyleColor(2);
    }
    if (!open) {
        return false;
    }
    bool changed = false;
    for (size_t i = 0; i < stagedNames.size(); ++i) {
        // Two staged actors may share a name; the index keeps their entries' IDs distinct.
        ImGui::PushID(static_cast<int>(i));
        const bool current = stagedNames[i] == stored;
        // Choosing the current name again also reports a change.
        if (ImGui::Selectable(stagedNames[i].c_str(), current)) {
            name->assign(stagedNames[i].begin(), stagedNames[i].end());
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
    // Asks about the field just drawn, so no other widget may come between. The name may be empty
    // while typing; the default is filled in only when the edit ends.
    if (ImGui::IsItemDeactivatedAfterEdit() && name->empty()) {
        *name = kDefaultLayer;
        changed = true;
    }
    return changed;
}

} // namespace ordwin::studio
