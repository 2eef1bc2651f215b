// Asset browser tiles dragged onto the model editor's slots: the "Model Viewer" window's model slots
// and a reference model's card take a tile of their kind and refuse another, in frames built by
// hand with the studio's browser beside the window.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app/app_settings.h"
#include "asset_browser_probe.h"
#include "assets/asset_manager.h"
#include "assets/render_model_asset.h"
#include "model_editor_test_util.h"

namespace ordwin::studio::testing {
namespace {

namespace fs = std::filesystem;

ImGuiID Hash(const char* label, ImGuiID seed) { return ImHashStr(label, 0, seed); }
ImGuiID Hash(int value, ImGuiID seed) { return ImHashData(&value, sizeof(value), seed); }

class ModelEditorDropTest : public StartedStudioTest {
protected:
    void SetUp() override {
        StartedStudioTest::SetUp();
        ImGui::GetIO().IniFilename = nullptr;
        const fs::path family = _workspace / "part";
        WriteGlbCube(family / "render" / "part.glb", 1.0f);
        WriteEngineModelWithSdf(family / "collision" / "part.tarvo.h5");
        WriteGlbCube(_workspace / "tiles" / "crate.glb", 2.0f);
        _pipeline = family / "intermediates" / "part.StudioProcessing.json";
        ASSERT_TRUE(_studio->OpenFile(tarvo::Path(family / "render" / "part.glb")));
        _editor = LastModelEditor(*_studio);
        ASSERT_NE(_editor, nullptr);
        _browser = _studio->GetAssetBrowser();
        ASSERT_NE(_browser, nullptr);
        _studio->GetSettings().assetBrowser.showDirectoryTree = false;
        _studio->GetSettings().assetBrowser.showFilters = false;
        ASSERT_TRUE(_browser->AddRoot(tarvo::Path(_workspace)));
        _browser->NavigateTo(Workspace("tiles"));
    }

    // "Model Viewer" at the top left, 520 x 790, the browser right of it.
    void Frame(ImVec2 mouse, bool down) {
        SetFrameInput(ImVec2(1280.0f, 800.0f), mouse, down);
        ImGui::NewFrame();
        bool open = true;
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(520.0f, 790.0f));
        _editor->ShowModelViewerWindow(&open);
        ImGui::SetNextWindowPos(ImVec2(560.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(700.0f, 420.0f));
        _browser->ShowWindow(&open);
        ImGui::EndFrame();
    }
    ProbeFrame Probe() {
        return [this](ImVec2 at, bool down) { Frame(at, down); };
    }
    // The thumbnail of the slot picker with the label inside the scope (an ID within the window).
    static ImGuiID Thumbnail(const char* picker, ImGuiID scope) { return Hash("##thumbnail", Hash(picker, scope)); }
    static ImGuiID Viewer() { return ImHashStr("Model Viewer"); }
    // The crate tile dragged onto the item, found as a user finds it (with the viewer scrolled to
    // its end when asked); false when it does not show.
    bool DropCrateOn(ImGuiID item, bool scrolledDown = false) {
        Frame(ImVec2(-50.0f, -50.0f), false);
        if (scrolledDown) {
            ImGui::SetScrollY(ImGui::FindWindowByName("Model Viewer"), 10000.0f);
            Frame(ImVec2(-50.0f, -50.0f), false);
            Frame(ImVec2(-50.0f, -50.0f), false);
        }
        std::optional<ImVec2> at;
        for (float y = 4.0f; y < 790.0f && !at; y += 8.0f) {
            for (float x = 4.0f; x < 520.0f && !at; x += 16.0f) {
                Frame(ImVec2(x, y), false);
                if (ImGui::GetCurrentContext()->HoveredId == item) {
                    at = ImVec2(x + 1.0f, y + 1.0f);
                }
            }
        }
        const int tile = AssetBrowserTileIndex(*_browser, "crate.glb");
        if (!at || tile < 0) {
            return false;
        }
        DragAcross(Probe(), AssetBrowserTileCentre(*_browser, tile), *at);
        Frame(ImVec2(-50.0f, -50.0f), false);
        return true;
    }
    // Slot changes take effect at the file poll, which runs at most every 100 ms.
    void Poll() {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        _editor->PollChangedFiles();
    }
    tarvo::Path Crate() const { return Workspace("tiles/crate.glb"); }

    ModelEditor* _editor = nullptr;
    AssetBrowser* _browser = nullptr;
    fs::path _pipeline;
};

TEST_F(ModelEditorDropTest, ViewerSlotsTakeATileOfTheirKindAtTheNextPoll) {
    const std::string collision = _editor->TarvoModelPath();
    // A render model is refused by the collision slot.
    ASSERT_TRUE(DropCrateOn(Thumbnail("##TarvoModel", Hash("TarvoModel", Viewer()))));
    EXPECT_EQ(_editor->TarvoModelPath(), collision);
    EXPECT_EQ(_browser->GetDragItems().size(), 1u) << "the browser's own payload";

    ASSERT_TRUE(DropCrateOn(Thumbnail("##RenderModel", Hash("RenderModel", Viewer()))));
    EXPECT_EQ(_editor->RenderModelPath(), Crate().ToString());
    ASSERT_NE(_manager->FindAsset(Crate(), true), nullptr) << "the drop loads the file";
    EXPECT_NE(_editor->GetRenderModelAsset()->GetPath(), Crate()) << "not before the poll";
    Poll();
    ASSERT_NE(_editor->GetRenderModelAsset(), nullptr);
    EXPECT_EQ(_editor->GetRenderModelAsset()->GetPath(), Crate());
    EXPECT_TRUE(HasLine(_editor->RenderDisplay().stats.displayText, "AABB (m):     2.0000 x 2.0000 x 2.0000"))
        << _editor->RenderDisplay().stats.displayText;
    EXPECT_EQ(_manager->GetReferenceCount(Crate()), 1) << "the editor counts its new slot file";
    EXPECT_EQ(_editor->TarvoModelPath(), collision);
}

TEST_F(ModelEditorDropTest, AReferenceCardTakesATileAndSavesItAtOnce) {
    const ReferenceModel& reference = _editor->AddReferenceModel(false);
    const uint64_t id = reference.id;
    const ImGuiID card = Hash(static_cast<int>(id), Hash("ReferenceModels", Viewer()));
    ASSERT_TRUE(DropCrateOn(Thumbnail("##refslot", card), true));
    const ReferenceModel* dropped = _editor->FindReferenceModel(id);
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(dropped->path, Crate().ToString());
    EXPECT_NE(dropped->surfaceObject, nullptr) << "loaded with the drop";
    EXPECT_EQ(_manager->GetReferenceCount(Crate()), 1);
    std::ifstream in(_pipeline);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(text.find("crate.glb"), std::string::npos) << text;
}

} // namespace
} // namespace ordwin::studio::testing
