/*
 * Checks the studio's settings structs for their reflected attributes and defaults in memory, for
 * a save and load through a parameter file, and for the clean-up of recent entries when the studio
 * starts. The file tests use the StudioTest fixture and create the config folder before saving
 * into it. The start-up test must also save its file before the studio runs, because the studio
 * takes its settings from there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/app_settings.h"
#include "app/settings_file.h"
#include "studio_fixture.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/json_form.h"

namespace ordwin::studio::testing {
namespace {

namespace fs = std::filesystem;
using namespace RIdidive;

// The cast is unchecked, so T must be a type reflected as a struct; FindField is then available on
// the result.
template <typename T> const StructTypeInfo& Info() {
    return static_cast<const StructTypeInfo&>(RIdidiveTypeTraits<T>::GetTypeInfo());
}

// The attributes the editor and the file read, on the fields where they change what the user sees.
TEST(AppSettings, FieldsCarryTheirEditorAttributes) {
    struct Case {
        const StructTypeInfo& type;
        const char* field;
        TypeId attribute;
    };
    // Fields are named by string, so a renamed member needs its row changed here too; otherwise
    // the lookup finds nothing and the test stops at the ASSERT.
    const Case cases[] = {
        {Info<AppSettings>(), "recentEntries", AttributeTypeId<Attribute_HideFromEditor>()},
        {Info<AppSettings>(), "windowVisibility", AttributeTypeId<Attribute_HideFromEditor>()},
        {Info<PhysicsDebugSettings>(), "features", AttributeTypeId<Attribute_HideFromEditor>()},
        {Info<AssetBrowserSettings>(), "rootPaths", AttributeTypeId<Attribute_HideFromEditor>()},
        {Info<AssetBrowserSettings>(), "lastPath", AttributeTypeId<Attribute_HideFromEditor>()},
        {Info<GraphicsSettings>(), "clearColor", AttributeTypeId<Attribute_Color>()},
        {Info<GroundGridSettings>(), "gridColor", AttributeTypeId<Attribute_Color>()},
        {Info<TransmissionVisualizationSettings>(), "spatialTendonCompressedColor", AttributeTypeId<Attribute_Color>()},
        {Info<PhysicsDragSettings>(), "softGrabMaxNodes", AttributeTypeId<Attribute_IntRange>()},
        {Info<AssetBrowserSettings>(), "fileFolderLimit", AttributeTypeId<Attribute_IntRange>()},
        {Info<PhysicsDragSettings>(), "softGrabRadiusFraction", AttributeTypeId<Attribute_FloatRange>()},
        {Info<StudioPhysicsSettings>(), "groundPlane", AttributeTypeId<Attribute_Description>()},
    };
    for (const Case& c : cases) {
        const FieldTypeInfo* field = c.type.FindField(c.field);
        ASSERT_NE(field, nullptr) << c.field;
        EXPECT_TRUE(field->HasAttribute(c.attribute)) << c.field;
    }
    // GetAttribute is asked for the Attribute_IntRange id, which is what makes the downcast fit.
    // The loop above has already checked that both fields exist and carry it.
    const auto* nodes = static_cast<const Attribute_IntRange*>(
        Info<PhysicsDragSettings>().FindField("softGrabMaxNodes")->GetAttribute(AttributeTypeId<Attribute_IntRange>()));
    EXPECT_EQ(nodes->min, 1);
    EXPECT_EQ(nodes->max, 1024);
    const auto* limit = static_cast<const Attribute_IntRange*>(
        Info<AssetBrowserSettings>().FindField("fileFolderLimit")->GetAttribute(AttributeTypeId<Attribute_IntRange>()));
    EXPECT_EQ(limit->max, 1000000);
}

TEST(AppSettings, DefaultsAsStored) {
    const AppSettings defaults;
    // The size is asserted first, so an empty map ends the test before at() could throw.
    ASSERT_EQ(defaults.physics.debug.features.size(), 1u);
    EXPECT_TRUE(defaults.physics.debug.features.at("Actor Mesh"));
    EXPECT_TRUE(defaults.windowVisibility.empty());
    // The link axes use the same 233 as kAxisColors, for the red of X and the blue of Z, as
    // fractions of 255. The comparison is exact, so a default rounded to 0.914 would fail.
    EXPECT_EQ(defaults.botVisualization.link.xAxisColor[0], 233.0f / 255.0f);
    EXPECT_EQ(defaults.botVisualization.link.zAxisColor[2], 233.0f / 255.0f);
    EXPECT_EQ(defaults.physics.scene.gravity[2], -9.81f);

    // The bot editor's member keeps its lower-case "l"; the solver is written in its own form.
    const std::string json = detail::SaveToJsonString(&defaults, RIdidiveTypeTraits<AppSettings>::GetTypeInfo(), false);
    // Searching for the quoted name checks the key's exact spelling and not its value.
    EXPECT_NE(json.find("\"showlinkTreeHierarchical\""), std::string::npos);
    EXPECT_NE(json.find("\"integrationMethod\""), std::string::npos);
}

// A value changed in each group survives a save and a load.
TEST_F(StudioTest, EveryGroupRoundTripsThroughTheFile) {
    AppSettings settings;
    // The floating-point values used here (-3, 2.5, 0.75 and 0.5) are exact in binary, so the
    // equality checks after the load need no tolerance.
    settings.physics.scene.gravity[2] = -3.0f;
    settings.physics.solver.integrationMethod = tarvo::IntegrationMethod::BDF2;
    // Added beside the default Actor Mesh entry; the checks below expect both, so the map must
    // come back whole.
    settings.physics.debug.features["Contacts"] = false;
    settings.physics.studio.groundPlane = false;
    settings.physicsDrag.softGrabMaxNodes = 7;
    settings.viewport.camera.flySpeed = 2.5;
    settings.viewport.groundGrid.gridColor[3] = 0.75f;
    settings.assetBrowser.rootPaths = {"/data/robots"};
    settings.assetBrowser.fileFolderLimit = 12;
    settings.botEditor.showlinkTreeHierarchical = false;
    settings.botVisualization.transmission.spatialTendonColor[1] = 0.5f;
    settings.recentEntries.recentFiles = {"/data/a.urdf", "/data/b.urdf"};
    fs::create_directories(ConfigFolder());
    const tarvo::Path file((ConfigFolder() / "round_trip.json").string());
    tarvo::Error error;
    SaveParamsFile(settings, file, error);
    // A separate object, so the checks below look at what came through the file and not at the
    // settings that were saved.
    const AppSettings loaded = LoadParamsFile<AppSettings>(file, error, false);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(loaded.physics.scene.gravity[2], -3.0f);
    EXPECT_EQ(loaded.physics.solver.integrationMethod, tarvo::IntegrationMethod::BDF2);
    EXPECT_FALSE(loaded.physics.debug.features.at("Contacts"));
    EXPECT_TRUE(loaded.physics.debug.features.at("Actor Mesh"));
    EXPECT_FALSE(loaded.physics.studio.groundPlane);
    EXPECT_EQ(loaded.physicsDrag.softGrabMaxNodes, 7);
    EXPECT_EQ(loaded.viewport.camera.flySpeed, 2.5);
    EXPECT_EQ(loaded.viewport.groundGrid.gridColor[3], 0.75f);
    EXPECT_EQ(loaded.assetBrowser.rootPaths, settings.assetBrowser.rootPaths);
    EXPECT_EQ(loaded.assetBrowser.fileFolderLimit, 12);
    EXPECT_FALSE(loaded.botEditor.showlinkTreeHierarchical);
    EXPECT_EQ(loaded.botVisualization.transmission.spatialTendonColor[1], 0.5f);
    EXPECT_EQ(loaded.recentEntries.recentFiles, settings.recentEntries.recentFiles);
}

// Recent entries deleted between runs are dropped at start-up; the others keep their order.
TEST_F(StudioTest, StartUpDropsRecentEntriesThatNoLongerExist) {
    const fs::path kept1 = _configHome / "kept1";
    const fs::path kept2 = _configHome / "kept2";
    fs::create_directories(kept1);
    fs::create_directories(kept2);
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // studio looks for it.
    std::ofstream(_configHome / "model.urdf") << "<robot/>";
    AppSettings settings;
    // kept2 stands before kept1, so a result sorted by name would fail the check at the end.
    settings.recentEntries.recentFolders = {kept2.string(), (_configHome / "deleted").string(), kept1.string()};
    settings.recentEntries.recentFiles = {(_configHome / "gone.urdf").string(), (_configHome / "model.urdf").string()};
    fs::create_directories(ConfigFolder());
    tarvo::Error error;
    // The studio loads OrdwinStudio.json from the config folder at start-up; a file saved under
    // another name would not reach it.
    SaveParamsFile(settings, tarvo::Path((ConfigFolder() / "OrdwinStudio.json").string()), error);
    ASSERT_TRUE(error.IsOK());

    TestStudio studio;
    // One frame is enough, since the entries are dropped at start-up; the settings are read after
    // Run has returned.
    studio.framesToRun = 1;
    studio.Run();
    const RecentEntriesSettings& recent = studio.GetSettings().recentEntries;
    EXPECT_EQ(recent.recentFolders, (std::vector<std::string>{kept2.string(), kept1.string()}));
    EXPECT_EQ(recent.recentFiles, (std::vector<std::string>{(_configHome / "model.urdf").string()}));
}

} // namespace
} // namespace ordwin::studio::testing
