/*
 * Checks how settings travel between memory and disk, and what a reset changes. Whole studio runs
 * cover saving at shut-down, reading at the next start and setting an unreadable file aside, while
 * SettingsFileTest calls the load and save functions directly. The reset tests change values in a
 * live studio's settings record, reset them, and compare the record with the defaults.
 * RecordingEditor stands in as an open editor to show what a reset passes on. Steps within a test
 * share one configuration folder, so their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_settings.h"
#include "app/settings_file.h"
#include "studio_fixture.h"

namespace ordwin::studio::testing {
namespace {

namespace fs = std::filesystem;

// Returns the whole text, or an empty string when the file cannot be opened. Comparing the result
// with non-empty text therefore also fails for a missing file.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A changed graphics and log-console value is saved as OrdwinStudio.json at shut-down and comes
// back with the next start; window visibility read from the file wins over the start-up defaults.
TEST_F(StudioTest, SettingsSurviveARestart) {
    {
        // The inner scope destroys this studio before the second one starts, so values can reach
        // the second only through the files.
        TestStudio studio;
        studio.framesToRun = 2;
        studio.onFrame = [](TestStudio& s) {
            // 0.5 and 0.25 are exact in binary floating point, so writing them as text and reading
            // them back costs no precision.
            s.GetSettings().graphics.view.bloomStrength = 0.5f;
            s.GetSettings().graphics.clearColor[0] = 0.25f;
            s.GetSettings().logConsole.showInfo = false;
            // The flag is returned by reference, so assigning to it closes the window.
            s.GetWindowOpenFlag("Log Console") = false;
        };
        studio.Run();
    }
    const fs::path file = ConfigFolder() / "OrdwinStudio.json";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_NE(ReadFile(file).find("\"bloomStrength\""), std::string::npos);

    TestStudio again;
    again.framesToRun = 1;
    again.Run();
    EXPECT_FLOAT_EQ(again.GetSettings().graphics.view.bloomStrength, 0.5f);
    EXPECT_FLOAT_EQ(again.GetSettings().graphics.clearColor[0], 0.25f);
    EXPECT_FALSE(again.GetSettings().logConsole.showInfo);
    EXPECT_FALSE(again.GetWindowOpenFlag("Log Console"));
    // This window was not touched in the first run, so closing one window must not close another
    // after the restart.
    EXPECT_TRUE(again.GetWindowOpenFlag("Asset Browser"));
    EXPECT_FALSE(again.NeedsDefaultLayout()) << "the first run wrote the layout file";
}

// The file is kept aside, never overwritten by the defaults the studio then goes on with.
TEST_F(StudioTest, InvalidSettingsFileGivesTheDefaults) {
    fs::create_directories(ConfigFolder());
    // The text breaks off inside the word false. Had any of it been applied, showInfo would be
    // false, so the true expected below shows that the default was used.
    const std::string broken = "{ \"logConsole\": { \"showInfo\": fal";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the studio starts.
    std::ofstream(ConfigFolder() / "OrdwinStudio.json") << broken;
    {
        TestStudio studio;
        studio.framesToRun = 1;
        studio.Run();
        EXPECT_TRUE(studio.GetSettings().logConsole.showInfo);
    }
    // Checked once the studio is gone, so the copy must also have survived its shut-down.
    const fs::path kept = ConfigFolder() / "OrdwinStudio.json.unreadable";
    EXPECT_EQ(ReadFile(kept), broken);
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error,
                       "could not be read; it was kept as '" + kept.string() +
                           "' and the studio starts with the default settings."));
}

// Adds nothing to StudioTest; it only gives the direct file tests a suite name of their own.
class SettingsFileTest : public StudioTest {};

TEST_F(SettingsFileTest, LoadAndSaveReportTheirFailures) {
    const fs::path folder = ConfigFolder();
    fs::create_directories(folder);
    const tarvo::Path file((folder / "settings.json").string());

    AppSettings settings;
    settings.logConsole.showWarning = false;
    settings.windowVisibility["Settings"] = true;
    tarvo::Error error;
    SaveParamsFile(settings, file, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::string saved = ReadFile(file.AsFilesystemPath());

    // An extra member is an issue: accepted when issues are allowed, refused otherwise; a missing
    // member keeps its default.
    std::ofstream(folder / "extra.json") << R"({"logConsole": {"showError": false, "colour": 3}})";
    const tarvo::Path extra((folder / "extra.json").string());
    tarvo::Error allowed;
    // The last argument says whether issues are allowed. The same file is loaded with true here
    // and with false below.
    const AppSettings lenient = LoadParamsFile<AppSettings>(extra, allowed, true);
    EXPECT_TRUE(allowed.IsOK());
    EXPECT_FALSE(lenient.logConsole.showError);
    EXPECT_TRUE(lenient.logConsole.showInfo);
    tarvo::Error strictError;
    const AppSettings strict = LoadParamsFile<AppSettings>(extra, strictError, false);
    EXPECT_STREQ(strictError.GetMessage(), "Params file has issues (unrecognized or missing fields)");
    // The file says false for showError, yet the result is true: a refused file yields the
    // defaults and not the part that could be read.
    EXPECT_TRUE(strict.logConsole.showError);

    tarvo::Error roundTrip;
    // Loading strictly also shows that a saved file is complete, since an unrecognized or missing
    // field would be refused.
    const AppSettings loaded = LoadParamsFile<AppSettings>(file, roundTrip, false);
    EXPECT_TRUE(roundTrip.IsOK());
    EXPECT_FALSE(loaded.logConsole.showWarning);
    EXPECT_TRUE(loaded.windowVisibility.at("Settings"));

    // A save that cannot replace the target (a folder stands in its way) fails and changes nothing.
    fs::create_directories(folder / "blocked.json" / "inside");
    // The blocking folder has a folder inside it, so neither a rename over it nor a plain remove
    // can clear the way.
    tarvo::Error failed;
    SaveParamsFile(settings, tarvo::Path((folder / "blocked.json").string()), failed);
    EXPECT_STREQ(failed.GetMessage(), "Failed to save params to file");
    EXPECT_TRUE(fs::is_directory(folder / "blocked.json" / "inside"));
    EXPECT_EQ(ReadFile(file.AsFilesystemPath()), saved);
}

} // namespace
} // namespace ordwin::studio::testing

namespace ordwin::studio::testing {
namespace {

// Records what the studio hands to an open editor.
class RecordingEditor : public AssetEditor {
public:
    // Both base arguments are null, which is enough here because the overrides touch only the
    // recorder's own members.
    RecordingEditor() : AssetEditor(nullptr, nullptr) {}
    void ShowTabContents() override {}
    // Counts the call and copies one value out of the record. The count shows how often a reset
    // reached the editor, the copy shows which state it was given.
    void ApplySettings(const AppSettings& settings) override {
        ++settingsApplied;
        lastDragNodes = settings.physicsDrag.softGrabMaxNodes;
    }
    void ApplyViewSettings(const tarvo_renderer::SceneViewSettings& view) override {
        ++viewsApplied;
        lastExposure = view.exposure;
    }
    int settingsApplied = 0;
    int viewsApplied = 0;
    int lastDragNodes = 0;
    float lastExposure = 0.0f;
};

TEST_F(StudioTest, ResetAllRestoresDefaultsButKeepsWhatIsNotAPreference) {
    TestStudio studio;
    auto owned = std::make_unique<RecordingEditor>();
    // Ownership moves to the studio on the next line. This plain pointer is for reading the
    // counters and is valid only while the studio keeps the editor.
    RecordingEditor* editor = owned.get();
    studio.AddEditor(std::move(owned));
    // This reference is read again after the reset, so ResetAllSettings has to change the record
    // in place.
    AppSettings& settings = studio.GetSettings();
    settings.graphics.view.exposure = 3.0f;
    settings.physicsDrag.softGrabMaxNodes = 5;
    settings.viewport.camera.flySpeed = 4.0;
    settings.assetBrowser.showFilters = false;
    settings.assetBrowser.rootPaths = {"/data/robots"};
    settings.assetBrowser.lastPath = "/data/robots/arm";
    settings.recentEntries.recentFiles = {"/data/robots/arm/arm.urdf"};
    settings.logConsole.showVerbose = true;
    // Changing showVerbose alters only the record; this call carries it over to the log channel.
    // The assertion below makes sure the channel is on, as otherwise finding it off after the
    // reset would prove nothing.
    studio.ApplyLogConsoleSettings();
    ASSERT_TRUE(tarvo::log_impl::IsLogChannelEnabled(tarvo::LogChannel::Verbose));
    studio.GetWindowOpenFlag("Settings") = true;
    studio.ResetAllSettings();

    // Comparing with a freshly made struct keeps the check right if the default changes. The
    // literal 1.0 for flySpeed has to be updated by hand.
    EXPECT_EQ(settings.graphics.view.exposure, GraphicsSettings{}.view.exposure);
    EXPECT_EQ(settings.physicsDrag.softGrabMaxNodes, PhysicsDragSettings{}.softGrabMaxNodes);
    EXPECT_EQ(settings.viewport.camera.flySpeed, 1.0);
    EXPECT_TRUE(settings.assetBrowser.showFilters);
    EXPECT_FALSE(settings.logConsole.showVerbose);
    EXPECT_FALSE(tarvo::log_impl::IsLogChannelEnabled(tarvo::LogChannel::Verbose));
    // Workspace, recent entries and window visibility are kept.
    EXPECT_EQ(settings.assetBrowser.rootPaths, std::vector<std::string>{"/data/robots"});
    EXPECT_EQ(settings.assetBrowser.lastPath, "/data/robots/arm");
    EXPECT_EQ(settings.recentEntries.recentFiles.size(), 1u);
    EXPECT_TRUE(studio.GetWindowOpenFlag("Settings"));
    // The open editor gets the default view and then the whole record, once each.
    EXPECT_EQ(editor->viewsApplied, 1);
    EXPECT_EQ(editor->lastExposure, GraphicsSettings{}.view.exposure);
    // The counters run from construction, so a count of one also shows that adding the editor
    // applied nothing.
    EXPECT_EQ(editor->settingsApplied, 1);
    EXPECT_EQ(editor->lastDragNodes, PhysicsDragSettings{}.softGrabMaxNodes);
    // Saved at once.
    tarvo::Error error;
    // The studio still exists here, so the file cannot come from its shut-down. Strict loading
    // also requires that no field is missing.
    const AppSettings saved =
        LoadParamsFile<AppSettings>(tarvo::Path((ConfigFolder() / "OrdwinStudio.json").string()), error, false);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(saved.windowVisibility.at("Settings"));
    EXPECT_EQ(saved.graphics.view.exposure, GraphicsSettings{}.view.exposure);
    EXPECT_EQ(saved.assetBrowser.rootPaths, std::vector<std::string>{"/data/robots"});
}

TEST_F(StudioTest, SettingsCategoriesInDisplayOrderWithTheirResets) {
    int count = 0;
    // Called before any studio is made: the table is static and its length comes back through
    // count.
    const OrdwinStudio::SettingsCategory* categories = OrdwinStudio::GetSettingsCategories(&count);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back(categories[i].name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Physics", "Graphics", "Viewport", "Asset Browser", "Log Console",
                                               "Bot Editor", "Bot Visualization"}));

    TestStudio studio;
    AppSettings& settings = studio.GetSettings();
    settings.physics.studio.groundPlane = false;
    settings.physicsDrag.maxStretch = 2.0f;
    // Two fields of one section with different fates: the limit goes from 10 back to 5000, while
    // rootPaths keeps "/data" because the workspace is no preference.
    settings.assetBrowser.fileFolderLimit = 10;
    settings.assetBrowser.rootPaths = {"/data"};
    settings.botVisualization.joint.jointColor[0] = 0.0f;
    settings.graphics.view.exposure = 2.0f;
    // Each reset is a pointer to a member function, so it needs a studio to be called on. Running
    // them all in turn also shows that no later reset undoes an earlier one.
    for (int i = 0; i < count; ++i) {
        (studio.*categories[i].reset)();
    }
    EXPECT_TRUE(settings.physics.studio.groundPlane);
    // maxStretch lives in physicsDrag, which has no category of its own in the list above.
    EXPECT_EQ(settings.physicsDrag.maxStretch, 0.25f) << "Physics resets the drag spring too";
    EXPECT_EQ(settings.assetBrowser.fileFolderLimit, 5000);
    EXPECT_EQ(settings.assetBrowser.rootPaths, std::vector<std::string>{"/data"});
    EXPECT_EQ(settings.botVisualization.joint.jointColor[0], 0.6f);
    EXPECT_EQ(settings.graphics.view.exposure, GraphicsSettings{}.view.exposure);
}

} // namespace
} // namespace ordwin::studio::testing
