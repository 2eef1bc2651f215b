#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>
#include <vector>

#include "assets/asset.h"
#include "tarvo_renderer/path.h"

namespace filament {
class Texture;
}

namespace ImGui {

// The texture coordinates of a render-target thumbnail shown upright: Filament's targets keep
// their bottom row first on this platform, so the image is flipped vertically.
inline const ImVec2 kDefaultRenderTargetUV0(0.0f, 1.0f);
inline const ImVec2 kDefaultRenderTargetUV1(1.0f, 0.0f);

} // namespace ImGui

namespace ordwin::studio {

class AssetManager;
class IAssetBrowserHost;

// The drag-and-drop payload type of the asset browser's tiles. The payload data is a pointer to the
// browser's list of dragged entries (const std::vector<AssetBrowserDragItem>*).
inline constexpr const char* kAssetBrowserDragDropType = "AssetBrowserItem";

struct AssetBrowserDragItem {
    bool isFolder = false;
    AssetKind kind = AssetKind::Unknown;
    tarvo::Path path;
    // The loaded asset of the entry, or null.
    Asset* asset = nullptr;
};

// What a tile's inline rename field works on; owned by the caller for as long as the rename lasts.
struct TileRenameState {
    // The field's text, updated every frame from the field.
    std::string name;
    // Whether the caller accepts the current name; kept up to date by the caller.
    bool valid = true;
    // Why the caller refuses the name, shown under the field while it is refused.
    std::string refusal;
    std::function<void(TileRenameState&)> onCommit;
    std::function<void()> onCancel;
};

// Badges an asset tile shows in its top-right corner.
enum class TileBadge : int { None = 0, ReadOnly = 1, Unsaved = 2 };

// Tiles: each reserves its rectangle at the cursor and returns true in the frame it was clicked;
// the labelled ones return false while their rename field is shown. Caller colours are packed
// with red in the lowest byte and faded by the style's alpha.
bool ThumbnailTile(const char* label, filament::Texture* texture, ImU32 kindColor, const ImVec2& uv0, const ImVec2& uv1,
                   int checkerCount, float size);
bool GlyphTile(const char* label, const char* glyph, ImFont* glyphFont, ImU32 color, float size);
bool FolderGlyphTile(const char* label, ImFont* glyphFont, ImU32 color, float size);
bool AssetTile(const char* label, filament::Texture* texture, const char* name, const char* kindText,
               ImFont* kindTextFont, ImU32 kindColor, TileBadge badge, bool selected, float size,
               const char* cornerText, ImU32 cornerTextColor, const ImVec2& uv0, const ImVec2& uv1, int checkerCount,
               TileRenameState* rename);
bool GlyphAssetTile(const char* label, const char* glyph, ImFont* glyphFont, const char* name, const char* kindText,
                    ImFont* kindTextFont, ImU32 color, bool selected, float size, TileRenameState* rename);
// Only the kind-text font's size counts, for the tile height.
bool FolderTile(const char* label, ImFont* glyphFont, const char* name, ImFont* kindTextFont, ImU32 color,
                bool selected, TileRenameState* rename, float size);
// The height of a labelled tile (asset, glyph asset and folder tile) of the size: the picture, its
// strip, two name lines and one kind line in the kind-text font (the current font when null).
float LabelledTileHeight(float size, ImFont* kindTextFont);

// The square's background: PopupBg with its top corners rounded, and with count >= 2 the cells of
// a count x count grid whose row plus column is even in FrameBg.
void DrawCheckerboard(ImDrawList* drawList, int count, float x, float y, float size, float rounding);

// The name, kind text or rename field under a labelled tile's picture; true when the rename field
// was shown.
bool TileLabel(const ImRect& tile, ImFont* kindTextFont, const char* name, const char* kindText, ImU32 kindTextColor,
               TileRenameState* rename, float pictureBottom, float inset, float lineHeight, float kindTextSize);
// The text at the label's left edge on line y, ended by "..." when it does not fit the label.
void DrawElidedText(const char* text, float y);

// How a tile name falls on its two lines at the width, in the current font: the first line and
// the rest for the second; elided marks a name that had no break and goes whole on the first line,
// cut to fit.
struct TileNameLines {
    std::string first;
    std::string second;
    bool elided = false;
};
TileNameLines WrapTileName(const char* name, float width);
// The text as DrawElidedText shows it at the width: whole when it fits, else at most 256 bytes of
// it shortened until it fits with "..." appended.
std::string ElideText(const char* text, float width);

// Whether the engine reads the file as a shape itself (OBJ, STL, PLY, OFF; letter case ignored).
bool IsEngineShapeFile(const tarvo::Path& path);

// The one log row for a tile dropped on a viewport, which takes none: what the tile is and where
// such a tile goes.
std::string ViewportDropHint(const AssetBrowserDragItem& item);

// A slot naming an asset file: its thumbnail, a button with the file name that opens a filtered
// list of loaded assets of the wanted kind, a drop target for one asset browser tile of that kind
// (when drops are accepted; with takesShapeFiles also a mesh file the engine reads as a shape), a
// locate and (when allowed) a clear button. Rewrites the path and returns true in the frame it
// changed.
bool ShowAssetSlotPicker(const char* label, std::string* path, AssetManager* manager, IAssetBrowserHost* host,
                         AssetKind wantedKind, bool acceptDrops, bool allowClear, bool takesShapeFiles = false);

} // namespace ordwin::studio
