// Asset kinds, their names and colours, the suffix rule and the asset stem; a new asset's flags.

#include <gtest/gtest.h>

#include <string>

#include "assets/asset.h"

namespace ordwin::studio::testing {
namespace {

// Each row runs in both directions: the kind gives its identifier, display name and colour, and
// the identifier leads back to the kind. The display name has no way back; "Collision Model"
// belongs to the identifier "TarvoModel".
TEST(AssetKinds, IdentifierAndDisplayNamesAndColours) {
    const struct {
        AssetKind kind;
        const char* identifier;
        const char* display;
        uint32_t color;
    } cases[] = {
        {AssetKind::RenderModel, "RenderModel", "Render Model", 0xFF3EC586u},
        {AssetKind::TarvoModel, "TarvoModel", "Collision Model", 0xFFFF8000u},
        {AssetKind::TarvoPrefab, "TarvoPrefab", "Prefab", 0xFFFF8080u},
        {AssetKind::Bot, "Bot", "Bot", 0xFF00A5FFu},
        {AssetKind::BotScene, "BotScene", "Bot Scene", 0xFF6060FFu},
        {AssetKind::CadModel, "CadModel", "CAD Model", 0xFFD1CE00u},
        {AssetKind::Unknown, "Unknown", "(Unknown)", 0xC0C0C0C0u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AssetKindToString(c.kind), c.identifier);
        // A C string needs EXPECT_STREQ, because EXPECT_EQ on two char pointers would compare
        // addresses instead of text.
        EXPECT_STREQ(GetAssetKindDisplayName(c.kind), c.display);
        EXPECT_EQ(GetAssetKindColor(c.kind), c.color) << c.identifier;
        EXPECT_EQ(AssetKindFromString(c.identifier), c.kind);
    }
    // A number cast to the enum still yields text: 100 gives the identifier "Unknown" and 7 the
    // display name "(Unknown)".
    EXPECT_EQ(AssetKindToString(static_cast<AssetKind>(100)), "Unknown");
    EXPECT_STREQ(GetAssetKindDisplayName(static_cast<AssetKind>(7)), "(Unknown)");
    // Exact text only.
    for (const char* text : {"bot", "renderModel", "Bot ", "", "CADModel"}) {
        EXPECT_EQ(AssetKindFromString(text), AssetKind::Unknown) << text;
    }
}

// The rank orders suffixes as well as kinds: .glb is 0 and .obj is 3, though both are render
// models. A name that fits no suffix gets 16, one past the highest rank listed here.
TEST(AssetKinds, FileNameSuffixRuleAndRank) {
    const struct {
        const char* name;
        AssetKind kind;
        int rank;
    } cases[] = {
        {"robot.glb", AssetKind::RenderModel, 0},
        {"M.GLTF", AssetKind::RenderModel, 1},
        {"m.dae", AssetKind::RenderModel, 2},
        {"m.Obj", AssetKind::RenderModel, 3},
        {"M.STP", AssetKind::CadModel, 4},
        {"M.STEP", AssetKind::CadModel, 5},
        {"m.stl", AssetKind::CadModel, 6},
        {"part.TARVO.H5", AssetKind::TarvoModel, 7},
        {"archive.ORDWIN_BOT_ARCHIVE", AssetKind::Bot, 10},
        {"arm.ordwin_bot", AssetKind::Bot, 11},
        {"arm.tarvo_bot_archive", AssetKind::Bot, 12},
        {"arm.tarvo_bot", AssetKind::Bot, 13},
        {"cell.tarvo_scene", AssetKind::TarvoPrefab, 14},
        {"cell.tarvo_prefab", AssetKind::TarvoPrefab, 15},
        // Bot scenes are recognised by no row.
        {"s.tarvo_bot_scene", AssetKind::Unknown, 16},
        {"s.tarvo_bot_scene_archive", AssetKind::Unknown, 16},
        {"m.h5", AssetKind::Unknown, 16},
        {"m.tarvo.json", AssetKind::Unknown, 16},
        {"glb", AssetKind::Unknown, 16},
        {"", AssetKind::Unknown, 16},
        // A pure suffix test: the name itself may be the suffix.
        {".glb", AssetKind::RenderModel, 0},
        {".tarvo.h5", AssetKind::TarvoModel, 7},
    };
    // The dot belongs to the suffix and letter case does not count. "s.tarvo_bot_scene" ends in
    // "_scene", not in ".tarvo_scene", and nothing may follow ".tarvo_bot", so it stays Unknown;
    // "glb" fails for want of its dot.
    for (const auto& c : cases) {
        EXPECT_EQ(GetAssetKindFromFilename(c.name), c.kind) << c.name;
        EXPECT_EQ(GetAssetFileRank(c.name), c.rank) << c.name;
    }
    EXPECT_EQ(GetAssetKind(tarvo::Path("/data/Arm.ORDWIN_BOT")), AssetKind::Bot);
    // A folder called x.glb has no say: only the end of the path counts, and ".h5" without
    // ".tarvo" before it is no asset.
    EXPECT_EQ(GetAssetKind(tarvo::Path("/data/x.glb/inside.h5")), AssetKind::Unknown);
}

// The last extension goes first, then one ".tarvo" in any letter case. "a.tarvo.tarvo.h5" becomes
// "a.tarvo.tarvo" and then "a.tarvo". "tarvo.h5" keeps "tarvo" because no dot precedes it, while
// ".tarvo.h5" ends up empty.
TEST(AssetKinds, AssetStemDropsOneTrailingTarvo) {
    const struct {
        const char* path;
        const char* stem;
    } cases[] = {
        {"/a/arm.tarvo.h5", "arm"},        {"/a/Arm.TARVO.h5", "Arm"},         {"/a/robot.glb", "robot"},
        {"/a/a.b.glb", "a.b"},             {"/a/a.tarvo.tarvo.h5", "a.tarvo"}, {"/a/cell.tarvo_prefab", "cell"},
        {"/a/x.tarvox.h5", "x.tarvox"},    {"/a/tarvo.h5", "tarvo"},           {"/a/.tarvo.h5", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetAssetStem(tarvo::Path(c.path)), c.stem) << c.path;
    }
}

// An asset of any kind, for the base class's own behaviour.
class PlainAsset : public Asset {
public:
    // The base gets a null last argument, so the operations tested below must work without that
    // object. In thumbnails(thumbnails) the outer name is the member and the inner one the
    // parameter.
    PlainAsset(AssetKind kind, bool thumbnails)
        : Asset("plain", tarvo::Path("/data/plain.glb"), kind, nullptr), thumbnails(thumbnails) {}
    bool SupportsThumbnail() const override { return thumbnails; }
    bool thumbnails;
};

// A new asset has no unsaved changes but a dirty thumbnail, since none has been drawn yet. The
// base class refuses Save and Reload by returning false.
TEST(AssetKinds, NewAssetFlagsAndBaseOperations) {
    PlainAsset asset(AssetKind::CadModel, true);
    EXPECT_FALSE(asset.IsReadOnly());
    EXPECT_FALSE(asset.IsDirty());
    EXPECT_TRUE(asset.IsThumbnailDirty());
    EXPECT_FALSE(asset.HasThumbnail());
    // This asset supports thumbnails, so the null texture here comes from nothing having been
    // drawn, unlike the unsupported case at the end.
    EXPECT_EQ(asset.GetThumbnailTexture(), nullptr);
    EXPECT_EQ(asset.GetThumbnailTarget(), nullptr);
    EXPECT_STREQ(asset.GetKindName(), "CAD Model");
    EXPECT_EQ(asset.GetKindColor(), GetAssetKindColor(AssetKind::CadModel));
    EXPECT_FALSE(asset.CanSave());
    EXPECT_FALSE(asset.Save());
    EXPECT_FALSE(asset.Reload());
    EXPECT_EQ(asset.GetReferenceCount(), 0);
    EXPECT_TRUE(asset.GetReferencers().empty());
    // The two flags are independent: marking the asset read-only afterwards does not clear its
    // dirty flag.
    asset.SetDirty(true);
    asset.SetReadOnly(true);
    EXPECT_TRUE(asset.IsDirty());
    EXPECT_TRUE(asset.IsReadOnly());
    // A kind that draws no thumbnail gives no texture, whatever its state.
    PlainAsset plain(AssetKind::Unknown, false);
    EXPECT_EQ(plain.GetThumbnailTexture(), nullptr);
}

} // namespace
} // namespace ordwin::studio::testing
