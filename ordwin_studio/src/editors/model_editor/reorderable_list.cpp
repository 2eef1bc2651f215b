/*
 * Draws the rows of a list and turns a drag of a row's handle into a moveItem call on release.
 * ShowReorderableList finds the dragged item again by id, draws the rows while noting their
 * vertical spans, and builds from those spans the boundaries that FindDropSlot searches with the
 * pointer's height. The slot is kept in the caller's ReorderDragState for the next frame, and
 * DropSlotToIndex converts it when the button is let go. A new drag is stored only after the rows
 * are drawn, so its placeholder appears one frame later.
 */
#include "editors/model_editor/reorderable_list.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "ui/studio_widgets.h"

namespace ordwin::studio {

namespace {

constexpr float kRowRounding = 6.0f;
constexpr float kRowMargin = 4.0f;
constexpr float kPlaceholderHeight = 0.35f;
// Above one half, so the switch points of neighbouring slots overlap and a pointer resting near
// the middle keeps its slot.
constexpr float kSlotStep = 0.6f;
constexpr ImU32 kDropLineColor = IM_COL32(77, 191, 255, 255);
constexpr float kDropLineThickness = 3.0f;
constexpr ImU32 kLabelBackground = IM_COL32(64, 64, 71, 230);
constexpr float kLabelRounding = 4.0f;

struct RowSpan {
    float top;
    float bottom;
};

} // namespace

// With item 1 dragged, slot 3 gives index 2, while slots 1 and 2 both give 1, its own place.
size_t DropSlotToIndex(size_t slot, size_t dragged) { return slot > dragged ? slot - 1 : slot; }

size_t FindDropSlot(const std::vector<float>& boundaries, float y, size_t start) {
    if (boundaries.empty()) {
        return 0;
    }
    const size_t last = boundaries.size() - 1;
    size_t slot = std::min(start, last);
    // With boundaries 0, 10 and 20, a search from slot 0 moves to 1 once y passes 6, but one from
    // slot 1 returns to 0 only below 4; from 4 to 6 the earlier slot stays.
    while (slot < last && y > boundaries[slot] + kSlotStep * (boundaries[slot + 1] - boundaries[slot])) {
        ++slot;
    }
    while (slot > 0 && y < boundaries[slot] - kSlotStep * (boundaries[slot] - boundaries[slot - 1])) {
        --slot;
    }
    return slot;
}

void ShowReorderableList(ReorderDragState& state, const ReorderableList& list) {
    if (state.draggedId != 0) {
        // The list may have changed since the last frame, so the index is looked up anew; if the
        // id is gone, the drag ends without a move.
        state.draggedIndex = -1;
        for (size_t i = 0; i < list.count; ++i) {
            if (list.itemId(i) == state.draggedId) {
                state.draggedIndex = static_cast<int>(i);
                break;
            }
        }
        if (state.draggedIndex < 0) {
            state = ReorderDragState{};
        }
    }
    const bool dragging = state.draggedId != 0;
    const size_t dragged = dragging ? static_cast<size_t>(state.draggedIndex) : 0;

    ImDrawList* drawList = ImGui::GetWindowDrawList();
    // Row backgrounds go under the rows' own drawing.
    ImDrawListSplitter splitter;
    // A row's height is known only once it is drawn, so its background is added afterwards to
    // channel 0, which Merge puts beneath channel 1.
    splitter.Split(drawList, 2);
    splitter.SetCurrentChannel(drawList, 1);
    const float left = ImGui::GetCursorScreenPos().x;
    const float right = left + ImGui::GetContentRegionAvail().x;
    std::vector<RowSpan> rows;
    rows.reserve(list.count);
    uint64_t candidateId = 0;
    int candidateIndex = -1;
    for (size_t i = 0; i < list.count; ++i) {
        // The dragged row submits no handle, so no active item carries the drag; its end is read
        // from the mouse button below.
        if (dragging && i == dragged) {
            const ImVec2 at = ImGui::GetCursorScreenPos();
            const float height = kPlaceholderHeight * ImGui::GetFrameHeight();
            ImGui::Dummy(ImVec2(right - left, height));
            splitter.SetCurrentChannel(drawList, 0);
            drawList->AddRectFilled(ImVec2(at.x - kRowMargin, at.y), ImVec2(right + kRowMargin, at.y + height),
                                    list.rowColor(i, true), kRowRounding);
            splitter.SetCurrentChannel(drawList, 1);
            rows.push_back({at.y, at.y + height});
            continue;
        }
        const uint64_t id = list.itemId(i);
        ImGui::PushID(static_cast<int>(id ^ (id >> 32)));
        ImGui::BeginGroup();
        ImGui::Button("=");
        HelpTooltip("Drag to reorder.");
        // IsMouseDragging waits for ImGui's drag threshold, so a plain click on the handle starts
        // nothing.
        if (!dragging && candidateId == 0 && ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
            candidateId = id;
            candidateIndex = static_cast<int>(i);
        }
        ImGui::SameLine();
        list.drawItem(i);
        ImGui::EndGroup();
        ImGui::PopID();
        const ImVec2 min = ImGui::GetItemRectMin();
        const ImVec2 max = ImGui::GetItemRectMax();
        splitter.SetCurrentChannel(drawList, 0);
        drawList->AddRectFilled(ImVec2(min.x - kRowMargin, min.y - kRowMargin),
                                ImVec2(right + kRowMargin, max.y + kRowMargin), list.rowColor(i, false), kRowRounding);
        splitter.SetCurrentChannel(drawList, 1);
        rows.push_back({min.y, max.y});
    }
    splitter.Merge(drawList);

    if (dragging) {
        if (rows.empty()) {
            if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
                state = ReorderDragState{};
            }
            return;
        }
        // With n rows there are n + 1 boundaries: slot k lies before row k, and slot n after the
        // last row.
        std::vector<float> boundaries;
        boundaries.reserve(rows.size() + 1);
        boundaries.push_back(rows.front().top);
        for (size_t k = 1; k < rows.size(); ++k) {
            boundaries.push_back(0.5f * (rows[k - 1].bottom + rows[k].top));
        }
        boundaries.push_back(rows.back().bottom);
        const ImVec2 mouse = ImGui::GetMousePos();
        const bool inside = mouse.x >= left - kRowMargin && mouse.x <= right + kRowMargin &&
                            mouse.y >= boundaries.front() && mouse.y <= boundaries.back();
        // With the pointer outside the list, the item's own slot is proposed.
        size_t slot = dragged;
        if (inside) {
            const size_t start = state.targetSlot >= 0 && static_cast<size_t>(state.targetSlot) < boundaries.size()
                                     ? static_cast<size_t>(state.targetSlot)
                                     : dragged;
            slot = FindDropSlot(boundaries, mouse.y, start);
        }
        // The result of clampTarget is bounded as well, because it indexes boundaries below.
        slot = std::min(list.clampTarget ? list.clampTarget(slot, dragged) : slot, boundaries.size() - 1);
        state.targetSlot = static_cast<int>(slot);

        ImDrawList* foreground = ImGui::GetForegroundDrawList();
        const auto markAt = [&](float y) {
            foreground->AddLine(ImVec2(left, y), ImVec2(right, y), kDropLineColor, kDropLineThickness);
        };
        // Either slot beside the placeholder leaves the item where it is, so both its edges are
        // marked.
        if (slot == dragged || slot == dragged + 1) {
            markAt(rows[dragged].top);
            markAt(rows[dragged].bottom);
        } else {
            markAt(boundaries[slot]);
        }
        const std::string label = list.itemLabel(dragged);
        const ImVec2 textSize = ImGui::CalcTextSize(label.c_str());
        const ImVec2 at(mouse.x + 14.0f, mouse.y + 6.0f);
        foreground->AddRectFilled(at, ImVec2(at.x + textSize.x + 12.0f, at.y + textSize.y + 8.0f), kLabelBackground,
                                  kLabelRounding);
        foreground->AddText(ImVec2(at.x + 6.0f, at.y + 4.0f), IM_COL32_WHITE, label.c_str());

        if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
            const size_t from = dragged;
            // The drag is already over when moveItem runs; the call is also made when both indices
            // are equal.
            state = ReorderDragState{};
            list.moveItem(from, DropSlotToIndex(slot, from));
        }
        return;
    }
    if (candidateId != 0) {
        state.draggedId = candidateId;
        state.draggedIndex = candidateIndex;
        state.targetSlot = candidateIndex;
    }
}

} // namespace ordwin::studio
