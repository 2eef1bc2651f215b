/*
 * Draws the browser's tiles and the asset slot picker straight into ImGui's draw list. A labelled
 * tile first reserves its rectangle as one button, then paints background, picture, colour strip
 * and label, and reports a click unless its name is being edited. The label code wraps or shortens
 * the name, or puts an inline rename field in its place without disturbing the layout. The slot
 * picker combines such a thumbnail with a drop target, a popup list and buttons; the popup's
 * filter and asset list are shared by all slots and refilled whenever a popup appears.
 */
#include "ui/asset_tiles.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <memory>

#include "assets/asset_manager.h"
#include "ui/asset_browser.h"
#include "ui/asset_browser_host.h"
#include "ui/icons.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {
namespace {

constexpr const char* kLockGlyph = icons::kLock;
constexpr const char* kAsteriskGlyph = icons::kAsterisk;
constexpr const char* kFolderGlyph = icons::kFolder;
constexpr const char* kSearchGlyph = icons::kSearch;
constexpr const char* kTrashGlyph = icons::kTrash;

constexpr float kSlotThumbnailSize = 64.0f;
constexpr int kSlotCheckerCount = 10;
// Serves both as the height of the selectable row and as the side of the square thumbnail drawn on
// it.
constexpr float kPickerRowHeight = 48.0f;

// The caller colour with its alpha multiplied by the style's alpha (truncated), so disabled tiles
// fade.
ImU32 Faded(ImU32 color) {
    const unsigned alpha = (color >> IM_COL32_A_SHIFT) & 0xFF;
    // An alpha of 192 under a style alpha of 0.5 becomes 96.
    const unsigned faded = static_cast<unsigned>(static_cast<float>(alpha) * ImGui::GetStyle().Alpha);
    return (color & ~IM_COL32_A_MASK) | (std::min(faded, 255u) << IM_COL32_A_SHIFT);
}

// Each channel raised by the amount, clamped, made opaque.
ImU32 Brightened(ImU32 color, int amount) {
    const auto channel = [&](int shift) {
        // Clamped per channel before the shift, so an overflow cannot run into the next channel:
        // 197 + 60 = 257 is stored as 255.
        return static_cast<ImU32>(std::min(255, static_cast<int>((color >> shift) & 0xFF) + amount)) << shift;
    };
    return channel(IM_COL32_R_SHIFT) | channel(IM_COL32_G_SHIFT) | channel(IM_COL32_B_SHIFT) | IM_COL32_A_MASK;
}

// The kind-text size: the kind-text font's size times the UI's global font scale.
float KindTextSize(ImFont* kindTextFont) {
    return kindTextFont != nullptr ? kindTextFont->FontSize * ImGui::GetIO().FontGlobalScale : ImGui::GetFontSize();
}

// Half-transparent black that fades along with the style: 128 at full alpha, 64 at a style alpha
// of 0.5.
ImU32 ShadowColor() {
    return IM_COL32(0, 0, 0, static_cast<int>(128.0f * ImGui::GetStyle().Alpha));
}

// The rectangle and button state of one tile.
struct TileFrame {
    ImRect rect;
    bool hovered = false;
    bool held = false;
    bool clicked = false;
};

// Reserves the tile at the cursor as one item with button behaviour; false when the window skips
// items or the tile is clipped away (nothing is drawn then).
bool BeginTile(const char* label, const ImVec2& size, TileFrame& frame) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) {
        return false;
    }
    const ImGuiID id = window->GetID(label);
    // Taken before ItemSize, which moves the cursor on to the next item.
    frame.rect = ImRect(window->DC.CursorPos, ImVec2(window->DC.CursorPos.x + size.x, window->DC.CursorPos.y + size.y));
    // Comes before the clip test, so a tile that is clipped away still takes its place in the
    // layout and the scroll range.
    ImGui::ItemSize(size);
    if (!ImGui::ItemAdd(frame.rect, id)) {
        return false;
    }
    frame.clicked = ImGui::ButtonBehavior(frame.rect, id, &frame.hovered, &frame.held);
    return true;
}

void DrawOutline(const TileFrame& frame) {
    // A tile outlined because it is selected, without the mouse over it, gets the active colour,
    // as does one being pressed.
    const ImGuiCol slot = frame.hovered && !frame.held ? ImGuiCol_FrameBgHovered : ImGuiCol_FrameBgActive;
    ImGui::GetWindowDrawList()->AddRect(frame.rect.Min, frame.rect.Max, ImGui::GetColorU32(slot),
                                        ImGui::GetStyle().FrameRounding, ImDrawFlags_RoundCornersAll, 2.0f);
}

// The 2-pixel band in the colour right under the square picture.
void DrawStrip(const TileFrame& frame, float size, ImU32 color) {
    const ImVec2 min(frame.rect.Min.x, frame.rect.Min.y + size);
    ImGui::GetWindowDrawList()->AddRectFilled(min, ImVec2(min.x + frame.rect.GetWidth(), min.y + 2.0f), Faded(color));
}

// The glyph centred in the square, over a black copy 2 pixels right and down.
void DrawShadowedGlyph(const char* glyph, ImFont* font, ImU32 color, const ImVec2& squareMin, float size) {
    if (font == nullptr) {
        font = ImGui::GetFont();
    }
    const float textSize = font->FontSize * ImGui::GetIO().FontGlobalScale;
    const ImVec2 extent = font->CalcTextSizeA(textSize, FLT_MAX, 0.0f, glyph);
    // Half of the unused room goes to each side: a glyph 40 wide in a square of 128 starts 44
    // pixels in.
    const ImVec2 at(squareMin.x + (size - extent.x) * 0.5f, squareMin.y + (size - extent.y) * 0.5f);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddText(font, textSize, ImVec2(at.x + 2.0f, at.y + 2.0f), ShadowColor(), glyph);
    list->AddText(font, textSize, at, color, glyph);
}

void DrawPicture(ImDrawList* list, const ImVec2& min, float size, filament::Texture* texture, const ImVec2& uv0,
                 const ImVec2& uv1, int checkerCount) {
    const float rounding = ImGui::GetStyle().FrameRounding;
    // The checkerboard is painted first, whatever follows: it shows through the transparent parts
    // of a picture and stands alone while there is no texture.
    DrawCheckerboard(list, checkerCount, min.x, min.y, size, rounding);
    if (texture != nullptr) {
        list->AddImageRounded(static_cast<ImTextureID>(texture), min, ImVec2(min.x + size, min.y + size), uv0, uv1,
                              IM_COL32(255, 255, 255, static_cast<int>(255.0f * ImGui::GetStyle().Alpha)), rounding,
                              ImDrawFlags_RoundCornersTop);
    }
}

// The shadow and background that asset tiles share.
void DrawTileBackground(const TileFrame& frame, bool selected) {
    const ImGuiStyle& style = ImGui::GetStyle();
    ImDrawList* list = ImGui::GetWindowDrawList();
    // Painted before the background so that only the offset edge shows, 3 pixels beyond the tile
    // to the right and below. That edge lies outside the reserved rectangle.
    list->AddRectFilled(ImVec2(frame.rect.Min.x + 3.0f, frame.rect.Min.y + 3.0f),
                        ImVec2(frame.rect.Max.x + 3.0f, frame.rect.Max.y + 3.0f), ShadowColor(), style.FrameRounding);
    // Pressed beats hovered, and hovered beats selected: a selected tile under the mouse shows the
    // hover colour.
    ImGuiCol background = ImGuiCol_FrameBg;
    if (frame.hovered && frame.held) {
        background = ImGuiCol_FrameBgActive;
    } else if (frame.hovered) {
        background = ImGuiCol_FrameBgHovered;
    } else if (selected) {
        background = ImGuiCol_FrameBgActive;
    }
    list->AddRectFilled(frame.rect.Min, frame.rect.Max, ImGui::GetColorU32(background), style.FrameRounding);
}

// Hands the tile's metrics to TileLabel, with the vertical frame padding as inset on all sides.
// The result is true while the rename field is shown, which the tiles use to ignore clicks.
bool DrawLabel(const TileFrame& frame, float size, ImFont* kindTextFont, const char* name, const char* kindText,
               ImU32 kindColor, TileRenameState* rename) {
    const ImGuiStyle& style = ImGui::GetStyle();
    return TileLabel(frame.rect, kindTextFont, name, kindText, Faded(kindColor), rename, frame.rect.Min.y + size,
                     style.FramePadding.y, ImGui::GetFontSize(), KindTextSize(kindTextFont));
}

// Text with a black copy 2 pixels right and down behind it.
void DrawShadowedText(const ImVec2& at, ImU32 color, const char* text) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddText(ImVec2(at.x + 2.0f, at.y + 2.0f), ShadowColor(), text);
    list->AddText(at, color, text);
}

// The label's horizontal extent, kept by TileLabel for DrawElidedText.
struct LabelExtent {
    float left = 0.0f;
    float right = 0.0f;
};
// Written by TileLabel before any text is drawn. DrawElidedText depends on it and would otherwise
// place its text in the extent of the label drawn last.
LabelExtent gLabel;

} // namespace

// Picture, 2-pixel strip, padding above and below, two name lines and one line of kind text. With
// size 128, padding 3, font 13 and kind text 11 this is 128 + 2 + 6 + 26 + 11 = 173. TileLabel
// places its lines by the same sum, so the two have to change together.
float LabelledTileHeight(float size, ImFont* kindTextFont) {
    const ImGuiStyle& style = ImGui::GetStyle();
    return size + 2.0f + 2.0f * style.FramePadding.y + 2.0f * ImGui::GetFontSize() + KindTextSize(kindTextFont);
}

// Paints one full square and then every second cell over it, starting with the cell at the top
// left.
void DrawCheckerboard(ImDrawList* drawList, int count, float x, float y, float size, float rounding) {
    drawList->AddRectFilled(ImVec2(x, y), ImVec2(x + size, y + size), ImGui::GetColorU32(ImGuiCol_PopupBg), rounding,
                            ImDrawFlags_RoundCornersTop);
    // Leaves a plain square for fewer than two cells a side, and keeps a count of zero out of the
    // division below.
    if (count < 2) {
        return;
    }
    const ImU32 cellColor = ImGui::GetColorU32(ImGuiCol_FrameBg);
    const float cell = size / static_cast<float>(count);
    for (int row = 0; row < count; ++row) {
        for (int column = 0; column < count; ++column) {
            if ((row + column) % 2 != 0) {
                continue;
            }
            ImDrawFlags corners = ImDrawFlags_RoundCornersNone;
            if (row == 0 && column == 0) {
                corners = ImDrawFlags_RoundCornersTopLeft;
            } else if (row == 0 && column == count - 1) {
                corners = ImDrawFlags_RoundCornersTopRight;
            }
            const ImVec2 min(x + cell * static_cast<float>(column), y + cell * static_cast<float>(row));
            drawList->AddRectFilled(min, ImVec2(min.x + cell, min.y + cell), cellColor,
                                    corners == ImDrawFlags_RoundCornersNone ? 0.0f : rounding, corners);
        }
    }
}

// The picture-only tile: no label, just the square and the 2 pixels of its strip. The click is
// reported in the frame ImGui's button behaviour detects it.
bool ThumbnailTile(const char* label, filament::Texture* texture, ImU32 kindColor, const ImVec2& uv0, const ImVec2& uv1,
                   int checkerCount, float size) {
    TileFrame frame;
    if (!BeginTile(label, ImVec2(size, size + 2.0f), frame)) {
        return false;
    }
    DrawPicture(ImGui::GetWindowDrawList(), frame.rect.Min, size, texture, uv0, uv1, checkerCount);
    // Under the mouse the strip gives way to the outline, which is drawn around the same edge.
    if (!frame.hovered && !frame.held) {
        DrawStrip(frame, size, kindColor);
    }
    if (frame.hovered) {
        DrawOutline(frame);
    }
    return frame.clicked;
}

bool GlyphTile(const char* label, const char* glyph, ImFont* glyphFont, ImU32 color, float size) {
    TileFrame frame;
    if (!BeginTile(label, ImVec2(size, size + 2.0f), frame)) {
        return false;
    }
    ImGui::GetWindowDrawList()->AddRectFilled(frame.rect.Min, ImVec2(frame.rect.Min.x + size, frame.rect.Min.y + size),
                                              ImGui::GetColorU32(ImGuiCol_PopupBg), ImGui::GetStyle().FrameRounding,
                                              ImDrawFlags_RoundCornersTop);
    DrawShadowedGlyph(glyph, glyphFont, Faded(color), frame.rect.Min, size);
    DrawStrip(frame, size, color);
    if (frame.hovered) {
        DrawOutline(frame);
    }
    return frame.clicked;
}

bool FolderGlyphTile(const char* label, ImFont* glyphFont, ImU32 color, float size) {
    TileFrame frame;
    if (!BeginTile(label, ImVec2(size, size), frame)) {
        return false;
    }
    // Brightened returns an opaque colour, so under the mouse the folder is shown at full alpha
    // even where the style fades it.
    const ImU32 shown = frame.hovered ? Brightened(color, frame.held ? 60 : 40) : Faded(color);
    DrawShadowedGlyph(kFolderGlyph, glyphFont, shown, frame.rect.Min, size);
    if (frame.hovered) {
        DrawOutline(frame);
    }
    return frame.clicked;
}

// The order of the calls is the order of the layers: the badge and corner text lie over the
// picture, and the outline comes last so that nothing covers it.
bool AssetTile(const char* label, filament::Texture* texture, const char* name, const char* kindText,
               ImFont* kindTextFont, ImU32 kindColor, TileBadge badge, bool selected, float size,
               const char* cornerText, ImU32 cornerTextColor, const ImVec2& uv0, const ImVec2& uv1, int checkerCount,
               TileRenameState* rename) {
    TileFrame frame;
    if (!BeginTile(label, ImVec2(size, LabelledTileHeight(size, kindTextFont)), frame)) {
        return false;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    DrawTileBackground(frame, selected);
    DrawPicture(ImGui::GetWindowDrawList(), frame.rect.Min, size, texture, uv0, uv1, checkerCount);
    DrawStrip(frame, size, kindColor);
    const bool renaming = DrawLabel(frame, size, kindTextFont, name, kindText, kindColor, rename);
    // Any other badge value draws nothing. The lock or asterisk is measured first, since it is
    // aligned to the tile's right edge.
    if (badge == TileBadge::ReadOnly || badge == TileBadge::Unsaved) {
        const char* glyph = badge == TileBadge::ReadOnly ? kLockGlyph : kAsteriskGlyph;
        const float width = ImGui::CalcTextSize(glyph).x;
        DrawShadowedText(
            ImVec2(frame.rect.Max.x - style.FramePadding.y - width, frame.rect.Min.y + style.FramePadding.y),
            ImGui::GetColorU32(ImGuiCol_Text), glyph);
    }
    if (cornerText != nullptr) {
        DrawShadowedText(ImVec2(frame.rect.Min.x + style.FramePadding.y, frame.rect.Min.y + style.FramePadding.y),
                         Faded(cornerTextColor), cornerText);
    }
    if (selected || frame.hovered) {
        DrawOutline(frame);
    }
    // While the name is edited, clicks belong to the rename field lying over the tile and must not
    // select or open the asset.
    return frame.clicked && !renaming;
}

bool GlyphAssetTile(const char* label, const char* glyph, ImFont* glyphFont, const char* name, const char* kindText,
                    ImFont* kindTextFont, ImU32 color, bool selected, float size, TileRenameState* rename) {
    TileFrame frame;
    if (!BeginTile(label, ImVec2(size, LabelledTileHeight(size, kindTextFont)), frame)) {
        return false;
    }
    DrawTileBackground(frame, selected);
    ImGui::GetWindowDrawList()->AddRectFilled(frame.rect.Min, ImVec2(frame.rect.Min.x + size, frame.rect.Min.y + size),
                                              ImGui::GetColorU32(ImGuiCol_PopupBg), ImGui::GetStyle().FrameRounding,
                                              ImDrawFlags_RoundCornersTop);
    DrawShadowedGlyph(glyph, glyphFont, Faded(color), frame.rect.Min, size);
    DrawStrip(frame, size, color);
    const bool renaming = DrawLabel(frame, size, kindTextFont, name, kindText, color, rename);
    if (selected || frame.hovered) {
        DrawOutline(frame);
    }
    return frame.clicked && !renaming;
}

// Has neither background nor outline: hover, press and selection show only in how far the glyph is
// brightened. The height is that of an asset tile, so folders and assets line up in one grid.
bool FolderTile(const char* label, ImFont* glyphFont, const char* name, ImFont* kindTextFont, ImU32 color,
                bool selected, TileRenameState* rename, float size) {
    TileFrame frame;
    if (!BeginTile(label, ImVec2(size, LabelledTileHeight(size, kindTextFont)), frame)) {
        return false;
    }
    ImU32 shown = Faded(color);
    // The order of the tests matters: a pressed tile gets 60 whether it is selected or not, a
    // hovered one 80 if selected and 40 otherwise, and a selected one without the mouse 60.
    if (frame.hovered && frame.held) {
        shown = Brightened(color, 60);
    } else if (frame.hovered && selected) {
        shown = Brightened(color, 80);
    } else if (frame.hovered) {
        shown = Brightened(color, 40);
    } else if (selected) {
        shown = Brightened(color, 60);
    }
    DrawShadowedGlyph(kFolderGlyph, glyphFont, shown, frame.rect.Min, size);
    // A null kind text leaves the bottom line empty; the folder's colour is passed along but has
    // no text to colour.
    const bool renaming = DrawLabel(frame, size, kindTextFont, name, nullptr, color, rename);
    return frame.clicked && !renaming;
}

namespace {

// The inline rename field over the label's first line. The window's cursor and line records and
// the last-item record are restored afterwards, so the field leaves the tile layout and the
// caller's hover checks as they were.
void ShowRenameField(TileRenameState& rename, const ImVec2& firstLine, float width) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    struct {
        ImVec2 cursorPos, cursorPosPrevLine, cursorMaxPos, currLineSize, prevLineSize;
        float currLineTextBaseOffset, prevLineTextBaseOffset;
    } const kept = {window->DC.CursorPos,
                    window->DC.CursorPosPrevLine,
                    window->DC.CursorMaxPos,
                    window->DC.CurrLineSize,
                    window->DC.PrevLineSize,
                    window->DC.CurrLineTextBaseOffset,
                    window->DC.PrevLineTextBaseOffset};
    // Holds the tile's own ID, rectangle and hover status. The field replaces this record, and
    // callers that ask IsItemHovered after the tile would then get the field's answer.
    const ImGuiLastItemData keptItem = g.LastItemData;

    ImGui::SetCursorScreenPos(firstLine);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2.0f, 0.0f));
    if (!rename.valid) {
        ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0.5f, 0.0f, 0.0f, 1.0f));
    }
    ImGui::SetNextItemWidth(width);
    // Focus is requested in each frame until the field is the active item, so typing works without
    // a click, also after Enter was pressed on a refused name.
    if (ImGui::GetActiveID() != window->GetID("##rename")) {
        ImGui::SetKeyboardFocusHere();
    }
    char buffer[256];
    // At most 255 bytes fit beside the terminator. A longer name is cut here, and the cut text is
    // what goes back into rename.name below.
    const size_t length = std::min(rename.name.size(), sizeof(buffer) - 1);
    std::memcpy(buffer, rename.name.data(), length);
    buffer[length] = '\0';
    const bool entered = ImGui::InputText("##rename", buffer, sizeof(buffer),
                                          ImGuiInputTextFlags_AutoSelectAll | ImGuiInputTextFlags_EnterReturnsTrue);
    // Read before the tooltip is built, as later items would replace the last-item record that
    // these calls refer to.
    const bool fieldHovered = ImGui::IsItemHovered();
    const ImVec2 fieldBottom(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y);
    // Copied back in each frame, not just on Enter, so the state's owner sees every edit. This
    // function does not change rename.valid, which keeps the colour push and pop paired.
    rename.name = buffer;
    if (!rename.valid) {
        ImGui::PopStyleColor();
    }
    ImGui::PopStyleVar();
    // The red field says why: the refusal stays under it for as long as the name is refused.
    if (!rename.valid && !rename.refusal.empty()) {
        ImGui::SetNextWindowPos(ImVec2(fieldBottom.x, fieldBottom.y + 2.0f));
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(rename.refusal.c_str());
        ImGui::EndTooltip();
    }

    const auto commit = [&] {
        if (rename.onCommit) {
            rename.onCommit(rename);
        }
    };
    const auto cancel = [&] {
        if (rename.onCancel) {
            rename.onCancel();
        }
    };
    const bool clicked = ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    // Enter counts only for a valid name; on a refused one neither callback runs and the field
    // stays open for correction.
    if (entered && rename.valid) {
        commit();
    } else if (clicked && !fieldHovered) {
        // A click elsewhere ends the rename either way: it commits a valid name and drops a
        // refused one.
        if (rename.valid) {
            commit();
        } else {
            cancel();
        }
    } else if (clicked) {
        // A click inside the field only moves its text cursor.
    } else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
        cancel();
    }

    window->DC.CursorPos = kept.cursorPos;
    window->DC.CursorPosPrevLine = kept.cursorPosPrevLine;
    window->DC.CursorMaxPos = kept.cursorMaxPos;
    window->DC.CurrLineSize = kept.currLineSize;
    window->DC.PrevLineSize = kept.prevLineSize;
    window->DC.CurrLineTextBaseOffset = kept.currLineTextBaseOffset;
    window->DC.PrevLineTextBaseOffset = kept.prevLineTextBaseOffset;
    g.LastItemData = keptItem;
}

// The end of the longest prefix of text that fits the width (a code point boundary).
size_t FittingPrefix(const char* text, size_t length, float width) {
    // Grows the prefix by one whole code point at a time and keeps the last end that was still
    // within the width. If not even the first character fits, the result is 0.
    size_t fits = 0;
    size_t end = 0;
    while (end < length) {
        size_t next = end + 1;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so they are stepped over together
        // with its first byte.
        while (next < length && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) {
            ++next;
        }
        if (ImGui::CalcTextSize(text, text + next).x > width) {
            break;
        }
        fits = end = next;
    }
    return fits;
}

} // namespace

std::string ElideText(const char* text, float width) {
    if (ImGui::CalcTextSize(text).x <= width) {
        return text;
    }
    // Taking at most 256 bytes bounds the loop below, which measures the text again after each
    // character it drops.
    std::string copy(text, std::min<size_t>(std::strlen(text), 256));
    for (;;) {
        const std::string shown = copy + "...";
        // An empty copy ends the loop even if the dots alone are wider than the space, so the
        // function returns for any width, negative ones included.
        if (copy.empty() || ImGui::CalcTextSize(shown.c_str()).x <= width) {
            return shown;
        }
        copy.pop_back();
        // Never leave half of a multi-byte character behind.
        while (!copy.empty() && (static_cast<unsigned char>(copy.back()) & 0xC0) == 0x80) {
            copy.pop_back();
        }
        // After the continuation bytes are gone, a first byte of the form 11xxxxxx would stand
        // alone as invalid UTF-8, so it goes too.
        if (!copy.empty() && (static_cast<unsigned char>(copy.back()) & 0xC0) == 0xC0) {
            copy.pop_back();
        }
    }
}

// Splits a name over two lines at the last space, tab or underscore that keeps the first line
// within the width. A space or tab is dropped at the break, while an underscore moves to the
// second line.
TileNameLines WrapTileName(const char* name, float width) {
    TileNameLines lines;
    const size_t length = std::strlen(name);
    if (ImGui::CalcTextSize(name).x <= width) {
        lines.first = name;
        return lines;
    }
    const size_t fits = FittingPrefix(name, length, width);
    // The break may be the character right after the fitting prefix; a break at the very start
    // would leave the first line empty.
    for (size_t i = std::min(fits, length - 1); i >= 1; --i) {
        const char c = name[i];
        if (c == ' ' || c == '\t') {
            // "red box" becomes "red" and "box".
            lines.first.assign(name, i);
            lines.second.assign(name + i + 1);
            return lines;
        }
        if (c == '_') {
            // For "collision_box_large" with 12 fitting characters the search runs back from index
            // 12 to the underscore at 9, giving "collision" and "_box_large".
            lines.first.assign(name, i);
            lines.second.assign(name + i);
            return lines;
        }
    }
    // Without a place to break, the full name is returned with the flag set, and TileLabel
    // shortens it to a single line with dots.
    lines.first = name;
    lines.elided = true;
    return lines;
}

// Draws in the extent that TileLabel stored last, so it has to be called from within a label.
void DrawElidedText(const char* text, float y) {
    const std::string shown = ElideText(text, gLabel.right - gLabel.left);
    ImGui::GetWindowDrawList()->AddText(ImVec2(gLabel.left, y), ImGui::GetColorU32(ImGuiCol_Text), shown.c_str());
}

bool TileLabel(const ImRect& tile, ImFont* kindTextFont, const char* name, const char* kindText, ImU32 kindTextColor,
               TileRenameState* rename, float pictureBottom, float inset, float lineHeight, float kindTextSize) {
    const float left = tile.Min.x + inset;
    const float right = tile.Max.x - inset;
    // Below the strip and the inset. For a picture of 128 and an inset of 3 the first name line
    // starts at 133 and, with lines of 13, the second at 146, right above the kind text at 159 in
    // a tile 173 high.
    const float firstLine = pictureBottom + 2.0f + inset;
    gLabel = {left, right};
    ImDrawList* list = ImGui::GetWindowDrawList();
    // Intersected with the current clip rectangle, so the label stays inside the scrolled window
    // as well as inside its tile.
    ImGui::PushClipRect(ImVec2(left, pictureBottom + 2.0f), ImVec2(right, tile.Max.y), true);

    if (kindText != nullptr) {
        ImFont* font = kindTextFont != nullptr ? kindTextFont : ImGui::GetFont();
        const float width = font->CalcTextSizeA(kindTextSize, FLT_MAX, 0.0f, kindText).x;
        // Right-aligned while it fits: between 4 and 124 a text 30 wide starts at 94. A wider one
        // starts at the left edge and loses its end to the clip rectangle.
        const float x = std::max(left, right - width);
        list->AddText(font, kindTextSize, ImVec2(x, tile.Max.y - kindTextSize - inset), kindTextColor, kindText);
    }

    bool renaming = false;
    if (rename != nullptr) {
        // The field takes the place of the name lines; the kind text drawn above stays visible.
        ShowRenameField(*rename, ImVec2(left, firstLine), right - left);
        renaming = true;
    } else {
        const TileNameLines lines = WrapTileName(name, right - left);
        if (lines.elided) {
            DrawElidedText(lines.first.c_str(), firstLine);
        } else {
            list->AddText(ImVec2(left, firstLine), ImGui::GetColorU32(ImGuiCol_Text), lines.first.c_str());
            if (!lines.second.empty()) {
                // The second line is not wrapped again: what is too long for it ends in dots.
                DrawElidedText(lines.second.c_str(), firstLine + lineHeight);
            }
        }
    }
    ImGui::PopClipRect();
    return renaming;
}

namespace {

// Shared by every slot picker: the filter and the list of the open popup.
struct SlotPickerState {
    ImGuiTextFilter filter;
    std::vector<Asset*> assets;
};
// Created at the first call and kept from then on. One instance is enough because the filter and
// list are set up afresh when a slot's popup appears.
SlotPickerState& PickerState() {
    static std::unique_ptr<SlotPickerState> state = std::make_unique<SlotPickerState>();
    return *state;
}

// Whether the tile fits a slot of the kind. A slot that takes shape files takes, besides its kind,
// the mesh files the engine reads as a shape itself (a rigid prop's shape straight from an OBJ).
bool FitsSlot(const AssetBrowserDragItem& item, AssetKind wantedKind, bool takesShapeFiles) {
    if (item.isFolder) {
        return false;
    }
    return item.kind == wantedKind || (takesShapeFiles && IsEngineShapeFile(item.path));
}

// Accepts one asset browser tile of the wanted kind dropped on the last item; shows the not-allowed
// cursor for anything else.
bool AcceptSlotDrop(std::string* path, AssetManager* manager, AssetKind wantedKind, bool takesShapeFiles) {
    if (!ImGui::BeginDragDropTarget()) {
        return false;
    }
    bool changed = false;
    // Accepting before delivery yields the payload while the mouse still hovers, which is what
    // allows the cursor to refuse a tile before it is dropped.
    const ImGuiPayload* payload =
        ImGui::AcceptDragDropPayload(kAssetBrowserDragDropType, ImGuiDragDropFlags_AcceptBeforeDelivery |
                                                                    ImGuiDragDropFlags_AcceptNoDrawDefaultRect);
    if (payload != nullptr) {
        const std::vector<AssetBrowserDragItem>* items = nullptr;
        // The payload carries a pointer to the list of dragged items, not the items themselves, so
        // the list has to stay alive for the whole drag. A payload of another size leaves the
        // pointer null and is refused.
        if (payload->DataSize == static_cast<int>(sizeof(items))) {
            std::memcpy(&items, payload->Data, sizeof(items));
        }
        const bool acceptable =
            items != nullptr && items->size() == 1 && FitsSlot((*items)[0], wantedKind, takesShapeFiles);
        // Also refuses a drag of several tiles, since a slot holds one path.
        if (!acceptable) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_NotAllowed);
        } else if (payload->IsDelivery()) {
            const AssetBrowserDragItem& item = (*items)[0];
            if (manager != nullptr) {
                // Loaded only at the drop, not while hovering. Without a manager the path is
                // stored all the same.
                manager->LoadAsset(item.path);
            }
            *path = item.asset != nullptr ? item.asset->GetPath().ToString() : item.path.ToString();
            changed = true;
        }
    }
    ImGui::EndDragDropTarget();
    return changed;
}

} // namespace

bool IsEngineShapeFile(const tarvo::Path& path) {
    const std::string lower = path.AsLowercaseString();
    for (const char* suffix : {".obj", ".stl", ".ply", ".off"}) {
        const size_t length = std::strlen(suffix);
        // The name must be longer than the suffix, so "box.OBJ" passes through its lowercase form
        // while the bare text ".obj" does not.
        if (lower.size() > length && lower.compare(lower.size() - length, length, suffix) == 0) {
            return true;
        }
    }
    return false;
}

std::string ViewportDropHint(const AssetBrowserDragItem& item) {
    const std::string name = item.path.GetFilename();
    const char* kind = item.isFolder ? "folder" : GetAssetKindDisplayName(item.kind);
    const std::string head = "'" + name + "' (" + kind + ") was dropped on a viewport, which takes no tile. ";
    const char* const createRigid = "right-click an empty place of the \"Prefab Hierarchy\", choose \"Create Rigid\"";
    // Folders are answered before the switch, so their kind value is not consulted.
    if (item.isFolder) {
        return head + "A folder opens in the \"Asset Browser\" with a double click.";
    }
    // Each kind names the slot or editor that does take the tile; the default covers the kinds for
    // which only opening is suggested.
    switch (item.kind) {
    case AssetKind::RenderModel:
        return head + "A model goes on an actor's model slot: in the prefab editor " + createRigid +
               ", then in \"Actor Details\" drop the tile on \"Render Model\" (what is drawn) and an OBJ, STL, PLY "
               "or OFF file on \"Tarvo Model\" (its collision shape).";
    case AssetKind::TarvoModel:
        return head + "A collision model goes on the \"Tarvo Model\" slot of a rigid actor (in the prefab editor " +
               createRigid + ", then \"Actor Details\") or of a bot link (\"Bot Link Details\").";
    case AssetKind::CadModel:
        return head +
               "A double click opens it in the model editor, which makes render and collision models of it; an STL "
               "file also goes on a rigid actor's \"Tarvo Model\" slot (in the prefab editor " +
               createRigid + ", then \"Actor Details\").";
    case AssetKind::TarvoPrefab:
        return head +
               "A prefab goes into another as a nested prefab: right-click an empty place of the \"Prefab "
               "Hierarchy\", choose \"Create Nested Prefab\", then drop the tile on its \"Prefab\" slot in \"Actor "
               "Details\"; a double click opens it in a tab of its own.";
    default:
        return head + "A double click opens it in its editor.";
    }
}

namespace {

// The path on one line in the width: whole, or "..." and the longest tail that fits.
void ShowFittedPath(const std::string& path, float width) {
    // Keeps the end of the path, where the file name is, and drops the beginning.
    if (ImGui::CalcTextSize(path.c_str()).x <= width) {
        ImGui::Text("%s", path.c_str());
        return;
    }
    const float dots = ImGui::CalcTextSize("...").x;
    // The smallest start whose tail fits, by bisection (the empty tail always fits).
    size_t low = 0;
    size_t high = path.size();
    while (low < high) {
        // With 10 pixels a character, the 20 characters of "models/rigid/box.obj" and a width of
        // 120, the dots leave room for 9. The start moves through 10, 15, 13, 12 and 11, and
        // "...d/box.obj" is shown.
        const size_t middle = (low + high) / 2;
        if (ImGui::CalcTextSize(path.c_str() + middle).x + dots <= width) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    // The bisection may stop inside a multi-byte character. Moving forward to the next one makes
    // the tail shorter, so it still fits.
    while (low < path.size() && (static_cast<unsigned char>(path[low]) & 0xC0) == 0x80) {
        ++low;
    }
    ImGui::Text("...%s", path.c_str() + low);
}

// The popup's list rows; true when a row was picked.
bool ShowPickerRows(std::string* path, Asset* current, AssetManager* manager, AssetKind wantedKind,
                    IAssetBrowserHost* host) {
    SlotPickerState& state = PickerState();
    const ImGuiStyle& style = ImGui::GetStyle();
    ImFont* small = host != nullptr ? host->GetFont("Roboto Regular Small") : nullptr;
    // Assets unloaded while the popup is open drop out of the list.
    const std::vector<Asset*> live = manager != nullptr ? manager->GetAssetsOfKind(wantedKind) : std::vector<Asset*>{};
    bool changed = false;
    for (Asset* asset : state.assets) {
        // The pointer is looked up among the live assets before it is dereferenced; the order of
        // the two tests matters, because GetName on an unloaded asset would read freed memory.
        if (std::find(live.begin(), live.end(), asset) == live.end() ||
            !state.filter.PassFilter(asset->GetName().c_str())) {
            continue;
        }
        ImGui::PushID(asset);
        // The row is first laid out as one empty selectable, then the thumbnail and the two text
        // lines are placed over it from this saved corner.
        const ImVec2 row = ImGui::GetCursorScreenPos();
        const float rowWidth = ImGui::GetContentRegionAvail().x;
        if (ImGui::Selectable("##row", asset == current, 0, ImVec2(0.0f, kPickerRowHeight))) {
            *path = asset->GetPath().ToString();
            // The list is a child window within the popup, so picking a row closes the popup by
            // this explicit call.
            ImGui::CloseCurrentPopup();
            changed = true;
        }
        const ImVec2 below = ImGui::GetCursorScreenPos();
        if (filament::Texture* texture = asset->GetThumbnailTexture()) {
            ImGui::GetWindowDrawList()->AddImage(static_cast<ImTextureID>(texture), row,
                                                 ImVec2(row.x + kPickerRowHeight, row.y + kPickerRowHeight),
                                                 ImGui::kDefaultRenderTargetUV0, ImGui::kDefaultRenderTargetUV1);
        }
        const float smallSize = small != nullptr ? small->FontSize : ImGui::GetFontSize();
        const float blockHeight = ImGui::GetTextLineHeight() + smallSize;
        const float textX = row.x + kPickerRowHeight + style.ItemInnerSpacing.x;
        // Centres the two lines in the row: with heights of 16 and 14 the block starts (48 - 30) /
        // 2 = 9 pixels down.
        ImGui::SetCursorScreenPos(ImVec2(textX, row.y + (kPickerRowHeight - blockHeight) * 0.5f));
        ImGui::BeginGroup();
        ImGui::TextUnformatted(asset->GetName().c_str());
        if (small != nullptr) {
            ImGui::PushFont(small);
        }
        ImGui::PushStyleColor(ImGuiCol_Text, style.Colors[ImGuiCol_TextDisabled]);
        ShowFittedPath(asset->GetPath().ToString(), row.x + rowWidth - textX);
        ImGui::PopStyleColor();
        if (small != nullptr) {
            ImGui::PopFont();
        }
        ImGui::EndGroup();
        // Continues under the selectable, whatever height the text group had, so rows keep their
        // spacing.
        ImGui::SetCursorScreenPos(below);
        ImGui::PopID();
    }
    return changed;
}

} // namespace

// Edits the path in place by drop, by choice from the popup or by the clear button, and returns
// true in the frame one of these happened. The asset is looked up at the start, so a new path
// shows its name and thumbnail from the next frame on.
bool ShowAssetSlotPicker(const char* label, std::string* path, AssetManager* manager, IAssetBrowserHost* host,
                         AssetKind wantedKind, bool acceptDrops, bool allowClear, bool takesShapeFiles) {
    ImGui::PushID(label);
    const ImGuiStyle& style = ImGui::GetStyle();
    Asset* asset = manager != nullptr && !path->empty() ? manager->FindAsset(tarvo::Path(*path), true) : nullptr;
    bool changed = false;

    filament::Texture* texture = asset != nullptr ? asset->GetThumbnailTexture() : nullptr;
    // An empty slot, or one whose asset was not found, shows the colour of the kind it expects.
    const ImU32 color = asset != nullptr ? asset->GetKindColor() : GetAssetKindColor(wantedKind);
    ThumbnailTile("##thumbnail", texture, color, ImGui::kDefaultRenderTargetUV0, ImGui::kDefaultRenderTargetUV1,
                  kSlotCheckerCount, kSlotThumbnailSize);
    // Refers to the last item, as the drop target below does, so both have to come right after the
    // thumbnail.
    if (asset != nullptr && host != nullptr && ImGui::IsItemHovered() &&
        ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
        host->OpenAssetInEditor(asset);
    }
    if (acceptDrops) {
        changed |= AcceptSlotDrop(path, manager, wantedKind, takesShapeFiles);
    }

    ImGui::SameLine();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float lineStart = window->Pos.x + window->DC.Indent.x + window->DC.ColumnsOffset.x;
    // The thumbnail and its gap are taken off the usual item width: from 300, with 64 + 8 already
    // used on the line, 228 remain. The lower limit of 1 matters because ImGui reads a width of
    // zero or less as automatic or right-aligned.
    const float width = std::max(1.0f, ImGui::CalcItemWidth() - (window->DC.CursorPos.x - lineStart));
    ImGui::BeginGroup();
    // Everything before "###" is left out of the ImGui ID, so the button remains the same item
    // when the file name on it changes.
    const std::string text =
        (asset != nullptr ? asset->GetPath().GetFilename() : std::string("(None)")) + "###" + label;
    const std::string popupId = std::string("##AssetSlotPicker") + label;
    ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, ImVec2(0.0f, 0.5f));
    const bool open = ImGui::Button(text.c_str(), ImVec2(width, 0.0f));
    ImGui::PopStyleVar();
    // Read while the button is still the last item; the label text after it would give another
    // rectangle. The popup opens flush under the button and with its width.
    const ImVec2 popupAt(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y);
    // A label that is empty or begins with "##" serves as an ID and is not written out.
    if (label[0] != '\0' && std::strncmp(label, "##", 2) != 0) {
        ImGui::SameLine(0.0f, style.ItemInnerSpacing.x);
        ImGui::TextUnformatted(label);
    }
    if (open) {
        ImGui::OpenPopup(popupId.c_str());
    }

    ImGui::SetNextWindowPos(popupAt, ImGuiCond_Always, ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImVec2(width, 0.0f));
    if (ImGui::BeginPopup(popupId.c_str())) {
        SlotPickerState& state = PickerState();
        // The shared state may still hold another slot's filter and list, so both are replaced
        // when the popup appears. Within one opening the list is kept, and ShowPickerRows filters
        // out what has been unloaded since.
        if (ImGui::IsWindowAppearing()) {
            state.filter.Clear();
            state.assets = manager != nullptr ? manager->GetAssetsOfKind(wantedKind) : std::vector<Asset*>{};
            // Puts the keyboard into the filter field that follows, so typing can start at once.
            ImGui::SetKeyboardFocusHere();
        }
        ImGui::SetNextItemWidth(-FLT_MIN);
        if (ImGui::InputTextWithHint("##AssetFilter", FilterHint(), state.filter.InputBuf,
                                     IM_ARRAYSIZE(state.filter.InputBuf))) {
            state.filter.Build();
        }
        ImGui::Separator();
        if (ImGui::BeginChild("##AssetList", ImVec2(0.0f, 300.0f))) {
            changed |= ShowPickerRows(path, asset, manager, wantedKind, host);
        }
        ImGui::EndChild();
        ImGui::EndPopup();
    }

    // Locating shows the slot's asset selected in its folder of the asset browser.
    if (IconButton(kSearchGlyph, "Show in the Asset Browser") && asset != nullptr && host != nullptr &&
        host->GetAssetBrowser() != nullptr) {
        host->GetAssetBrowser()->SelectAsset(asset);
    }
    if (allowClear) {
        ImGui::SameLine();
        if (IconButton(kTrashGlyph, "Clear")) {
            // An empty path is how a slot without an asset is stored; the lookup at the top skips
            // it.
            path->clear();
            changed = true;
        }
    }
    const ImVec2 lastRow = window->DC.CursorPosPrevLine;
    ImGui::EndGroup();
    // An item placed on the same line after the picker continues beside the bottom row of buttons.
    window->DC.CursorPosPrevLine = lastRow;
    // The height of the last row follows from the cursor below it: with the cursor at 200, a
    // spacing of 4 and the row at 176 it is 20. Left at the group's height, the next SameLine
    // would reserve a line as tall as the whole picker.
    window->DC.PrevLineSize.y = window->DC.CursorPos.y - style.ItemSpacing.y - lastRow.y;

    ImGui::PopID();
    return changed;
}

} // namespace ordwin::studio
