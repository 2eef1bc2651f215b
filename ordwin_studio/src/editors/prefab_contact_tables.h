#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/dynamic_string.h"

namespace tarvo::prefab {
struct ActorContactEntry;
struct LayerContactEntry;
} // namespace tarvo::prefab

namespace ordwin::studio {

// What a row of a contact table asked for in this frame: at most one per table, a later row's
// overwriting an earlier one's.
struct ContactRowAction {
    enum class Kind : int32_t { None = 0, Remove = 1, MakeSymmetric = 2, MakeAsymmetric = 3 };
    Kind action = Kind::None;
    bool symmetricList = false;
    int32_t row = -1;
};

// One frame of a contact table: whether any row changed, the pending row action and the names the
// actor combos offer (the staged actors', in stage order).
struct ContactTableContext {
    bool changed = false;
    ContactRowAction pending;
    const std::vector<std::string>* stagedNames = nullptr;
};

// The name of a new layer row, and of a layer name emptied by an edit.
inline constexpr const char* kDefaultLayer = "Layer";

// A table of the two name columns titled first and second, the list's type, the switch and the
// remove button; false when it is not shown. EndContactTable closes a shown one.
bool BeginContactTable(const char* id, const char* first, const char* second);
void EndContactTable();

// The rows of one list (symmetric rows take IDs 1, 2, ..., asymmetric ones -1, -2, ...). An entry
// with fewer than two names is padded with empty ones; names past the second are kept, not shown.
void ShowActorContactRows(ContactTableContext& context, tarvo::DynamicArray<tarvo::prefab::ActorContactEntry>& entries,
                          bool symmetric);
void ShowLayerContactRows(ContactTableContext& context, tarvo::DynamicArray<tarvo::prefab::LayerContactEntry>& entries,
                          bool symmetric);

// A combo of the staged names over the column's width; a stored name that no staged actor has is
// drawn on the conflict colour. True when a name was chosen.
bool ShowActorNameCombo(const std::vector<std::string>& stagedNames, const char* label, tarvo::DynamicString* name);
// A layer name without blanks over the column's width; an edit that leaves it empty makes it
// kDefaultLayer.
bool InputLayerName(const char* label, tarvo::DynamicString* name);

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

} // namespace ordwin::studio
