/*
 * Maps asset kinds to names and colours and file names to kinds through two constant tables, and
 * holds the parts of Asset that need complete types. The kind table is indexed by the enum's
 * value, while the position of a row in the suffix table doubles as the preference rank among
 * competing files. Kind and rank both come from the same row lookup, so they cannot disagree about
 * a file name. Reference queries on an asset are passed on to its manager by path.
 */
#include "assets/asset.h"

#include <array>
#include <cctype>

#include "app/asset_editor.h"
#include "assets/asset_manager.h"
#include "rendering/render_target.h"

namespace ordwin::studio {

namespace {

struct KindInfo {
    const char* identifier;
    const char* displayName;
    uint32_t color;
};

// Red lands in the lowest byte: (134, 197, 62, 255) packs to 0xFF3EC586. Nothing is masked, so
// each channel must be within 0 to 255 or it spills into the next one.
constexpr uint32_t PackColor(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return r | (g << 8) | (b << 16) | (a << 24);
}

// Row i describes the AssetKind with value i, and Unknown must stay last because Info falls back
// to the last row.
constexpr std::array<KindInfo, 7> kKinds = {{
    {"RenderModel", "Render Model", PackColor(134, 197, 62, 255)},
    {"TarvoModel", "Collision Model", PackColor(0, 128, 255, 255)},
    {"TarvoPrefab", "Prefab", PackColor(128, 128, 255, 255)},
    {"Bot", "Bot", PackColor(255, 165, 0, 255)},
    {"BotScene", "Bot Scene", PackColor(255, 96, 96, 255)},
    {"CadModel", "CAD Model", PackColor(0, 206, 209, 255)},
    {"Unknown", "(Unknown)", PackColor(192, 192, 192, 192)},
}};

// The unsigned cast turns a negative value into a huge index, so one comparison sends both
// negative and too large values to the Unknown row.
const KindInfo& Info(AssetKind kind) {
    const auto index = static_cast<uint32_t>(kind);
    return kKinds[index < kKinds.size() ? index : kKinds.size() - 1];
}

struct SuffixRow {
    std::string_view suffix;
    AssetKind kind;
};

// In rank order: where several files compete, the earlier row is preferred.
constexpr std::array<SuffixRow, 16> kSuffixes = {{
    {".glb", AssetKind::RenderModel},
    {".gltf", AssetKind::RenderModel},
    {".dae", AssetKind::RenderModel},
    {".obj", AssetKind::RenderModel},
    {".stp", AssetKind::CadModel},
    {".step", AssetKind::CadModel},
    {".stl", AssetKind::CadModel},
    {".tarvo.h5", AssetKind::TarvoModel},
    {".tarvo_bot_scene", AssetKind::BotScene},
    {".tarvo_bot_scene_archive", AssetKind::BotScene},
    {".ordwin_bot_archive", AssetKind::Bot},
    {".ordwin_bot", AssetKind::Bot},
    {".tarvo_bot_archive", AssetKind::Bot},
    {".tarvo_bot", AssetKind::Bot},
    {".tarvo_scene", AssetKind::TarvoPrefab},
    {".tarvo_prefab", AssetKind::TarvoPrefab},
}};

// Only the name is lowered, so the suffix must already be lower case: "Arm.GLB" matches ".glb",
// but nothing would match ".GLB".
bool EndsWithLowered(std::string_view name, std::string_view lowerSuffix) {
    if (lowerSuffix.size() > name.size()) {
        return false;
    }
    const std::string_view tail = name.substr(name.size() - lowerSuffix.size());
    for (size_t i = 0; i < tail.size(); ++i) {
        // tolower is undefined for negative values other than EOF, which a plain char can hold for
        // non-ASCII bytes; hence the cast.
        if (std::tolower(static_cast<unsigned char>(tail[i])) != static_cast<unsigned char>(lowerSuffix[i])) {
            return false;
        }
    }
    return true;
}

// The first matching row of the table, bot-scene rows skipped; the table's size when none matches.
size_t FindSuffixRow(std::string_view filename) {
    for (size_t row = 0; row < kSuffixes.size(); ++row) {
        if (kSuffixes[row].kind != AssetKind::BotScene && EndsWithLowered(filename, kSuffixes[row].suffix)) {
            return row;
        }
    }
    return kSuffixes.size();
}

} // namespace

std::string_view AssetKindToString(AssetKind kind) { return Info(kind).identifier; }

AssetKind AssetKindFromString(std::string_view text) {
    // Stops before the last row, as Unknown is the result for unmatched text anyway. The cast
    // relies on the table following the enum's order.
    for (size_t i = 0; i + 1 < kKinds.size(); ++i) {
        if (text == kKinds[i].identifier) {
            return static_cast<AssetKind>(i);
        }
    }
    return AssetKind::Unknown;
}

const char* GetAssetKindDisplayName(AssetKind kind) { return Info(kind).displayName; }

uint32_t GetAssetKindColor(AssetKind kind) { return Info(kind).color; }

AssetKind GetAssetKindFromFilename(std::string_view filename) {
    const size_t row = FindSuffixRow(filename);
    return row < kSuffixes.size() ? kSuffixes[row].kind : AssetKind::Unknown;
}

AssetKind GetAssetKind(const tarvo::Path& path) { return GetAssetKindFromFilename(path.GetFilename()); }

int GetAssetFileRank(std::string_view filename) { return static_cast<int>(FindSuffixRow(filename)); }

std::string GetAssetStem(const tarvo::Path& path) {
    std::string stem = path.GetStem();
    const size_t dot = stem.rfind('.');
    // For a stem "arm.tarvo", the last dot is at 3 and 9 - 3 = 6, the length of ".tarvo", leaving
    // "arm". Other dotted stems such as "arm.v2" stay whole.
    if (dot != std::string::npos && stem.size() - dot == 6 && EndsWithLowered(stem, ".tarvo")) {
        stem.resize(dot);
    }
    return stem;
}

Asset::Asset(std::string name, tarvo::Path path, AssetKind kind, AssetManager* manager)
    : _manager(manager), _name(std::move(name)), _path(std::move(path)), _kind(kind) {}

// Defined here because the header only forward-declares RenderTarget, and destroying the
// unique_ptr needs the complete type.
Asset::~Asset() = default;

std::unique_ptr<AssetEditor> Asset::CreateEditor(OrdwinStudio& studio) {
    (void)studio;
    return nullptr;
}

filament::Texture* Asset::GetThumbnailTexture() const {
    return SupportsThumbnail() && _hasThumbnail && _thumbnailTarget != nullptr ? _thumbnailTarget->GetTexture()
                                                                               : nullptr;
}

// An asset without a manager counts as unreferenced.
int Asset::GetReferenceCount() const { return _manager != nullptr ? _manager->GetReferenceCount(_path) : 0; }

std::vector<IAssetReferencer*> Asset::GetReferencers() const {
    return _manager != nullptr ? _manager->GetReferencers(_path) : std::vector<IAssetReferencer*>{};
}

} // namespace ordwin::studio
