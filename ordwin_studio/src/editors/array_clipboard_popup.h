#pragma once

#include <imgui.h>

#include <string>

#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/utils/dynamic_array.h"

namespace ordwin::studio {

// The "Copy" and "Paste" menu of a whole list, opened by a right click on the item drawn just
// before. Copy puts the list's compact reflection JSON (an array of its elements) on the
// clipboard; Paste replaces the list by the clipboard's list when that reads without an issue (a
// member the element type does not have is one), else changes nothing. True in the frame a paste
// replaced the list.
template <typename T> bool ShowArrayClipboardPopup(const char* popupId, tarvo::DynamicArray<T>& list) {
    if (!ImGui::BeginPopupContextItem(popupId)) {
        return false;
    }
    const RIdidive::TypeInfo& type = RIdidiveTypeTraits<tarvo::DynamicArray<T>>::GetTypeInfo();
    bool changed = false;
    if (ImGui::MenuItem("Copy")) {
        const std::string text = RIdidive::detail::SaveToJsonString(&list, type, false);
        ImGui::SetClipboardText(text.c_str());
    }
    if (ImGui::MenuItem("Paste")) {
        const char* text = ImGui::GetClipboardText();
        if (text != nullptr && *text != '\0') {
            tarvo::DynamicArray<T> pasted;
            int issues = 0;
            RIdidive::detail::LoadFromJsonString(&pasted, type, text, RIdidive::DeserializeFlags::ReportUnknownFields,
                                                 issues);
            if (issues == 0) {
                list = std::move(pasted);
                changed = true;
            }
        }
    }
    ImGui::EndPopup();
    return changed;
}

} // namespace ordwin::studio
