#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A list whose rows are dragged by their "=" handle to a new place: the dragged row leaves a thin
// placeholder, a line marks where it would land and its label follows the pointer. UI thread.

namespace ordwin::studio {

struct ReorderableList {
    size_t count = 0;
    // Stable and non-zero: a drag follows its item by id across frames, never by index.
    std::function<uint64_t(size_t index)> itemId;
    // Packed RGBA behind the row; dragging asks for the placeholder's colour.
    std::function<uint32_t(size_t index, bool dragging)> rowColor;
    std::function<std::string(size_t index)> itemLabel;
    std::function<void(size_t index)> drawItem;
    // The drop slot adjusted for the dragged item (for example kept below a fixed first row).
    std::function<size_t(size_t target, size_t dragged)> clampTarget;
    std::function<void(size_t from, size_t to)> moveItem;
};

// Kept by the list's owner between frames.
struct ReorderDragState {
    uint64_t draggedId = 0;
    int draggedIndex = -1;
    // The drop slot found last frame; the search starts from it, so the target does not flicker.
    int targetSlot = -1;
};

// The index a drop slot stands for once the dragged item has left its place: a slot below the
// dragged item is one less.
size_t DropSlotToIndex(size_t slot, size_t dragged);

// Where the mouse at y points among the slot boundaries (the first row's top, the midpoints
// between rows, the last row's bottom), starting from the slot found before: it moves one slot
// down while y lies more than 60 % of the way to the next boundary, then one up while more than
// 60 % of the way to the one above.
size_t FindDropSlot(const std::vector<float>& boundaries, float y, size_t start);

void ShowReorderableList(ReorderDragState& state, const ReorderableList& list);

} // namespace ordwin::studio
