// Drags in the model editor's "Model Viewer" window, in frames built by hand with the studio's
// browser beside it: the model slots and a reference model's card take an asset browser tile of
// their kind and refuse another; reference cards are dragged by their handle to a new place.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

    // "Model Viewer" at the top left, 520 wide and _viewerHeight high, the browser right of it.
    void Frame(ImVec2 mouse, bool down) {
        SetFrameInput(ImVec2(1280.0f, _viewerHeight + 10.0f), mouse, down);
        ImGui::NewFrame();
        bool open = true;
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(520.0f, _viewerHeight));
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
    // The item in the viewer, found as a user finds it (with the viewer scrolled to its end when
    // asked); none when it does not show.
    std::optional<ImVec2> FindInViewer(ImGuiID item, bool scrolledDown = false) {
        Frame(ImVec2(-50.0f, -50.0f), false);
        if (scrolledDown) {
            ImGui::SetScrollY(ImGui::FindWindowByName("Model Viewer"), 10000.0f);
            Frame(ImVec2(-50.0f, -50.0f), false);
            Frame(ImVec2(-50.0f, -50.0f), false);
        }
        for (float y = 4.0f; y < _viewerHeight; y += 8.0f) {
            for (float x = 4.0f; x < 520.0f; x += 16.0f) {
                Frame(ImVec2(x, y), false);
                if (ImGui::GetCurrentContext()->HoveredId == item) {
                    return ImVec2(x + 1.0f, y + 1.0f);
                }
            }
        }
        return std::nullopt;
    }
    // The crate tile dragged onto the item; false when the item does not show.
    bool DropCrateOn(ImGuiID item, bool scrolledDown = false) {
        const std::optional<ImVec2> at = FindInViewer(item, scrolledDown);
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

    float _viewerHeight = 790.0f;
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

// Three cards, told apart by their colours, in a viewer tall enough to show them all without
// scrolling: a drag must not shift the list under the pointer.
class ReferenceCardDragTest : public ModelEditorDropTest {
protected:
    void SetUp() override {
        ModelEditorDropTest::SetUp();
        _viewerHeight = 1590.0f;
        for (const float shade : {0.125f, 0.25f, 0.375f}) {
            ReferenceModel& reference = _editor->AddReferenceModel(false);
            reference.color = {shade, shade, shade};
            _ids.push_back(reference.id);
        }
        _editor->SaveProcessingPipeline();
        Frame(ImVec2(-50.0f, -50.0f), false);
        ASSERT_EQ(ImGui::FindWindowByName("Model Viewer")->ScrollMax.y, 0.0f) << "all cards show";
    }
    ImGuiID Handle(uint64_t id) const {
        return Hash("=", Hash(static_cast<int>(id), Hash("ReferenceModels", Viewer())));
    }
    // The card's handle pressed, dragged to the point and let go there, with the frames at which
    // the pipeline file was written.
    std::vector<int> DragCard(uint64_t id, ImVec2 to) {
        const std::optional<ImVec2> handle = FindInViewer(Handle(id));
        EXPECT_TRUE(handle.has_value()) << "card " << id;
        if (!handle) {
            return {};
        }
        const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
        fs::last_write_time(_pipeline, old);
        const ImVec2 moved(handle->x, handle->y + 12.0f);
        const std::pair<ImVec2, bool> frames[] = {{*handle, false}, {*handle, true}, {moved, true}, {moved, true},
                                                  {to, true},       {to, true},      {to, false},   {to, false}};
        std::vector<int> writes;
        auto last = old;
        for (int i = 0; i < static_cast<int>(std::size(frames)); ++i) {
            Frame(frames[i].first, frames[i].second);
            if (fs::last_write_time(_pipeline) != last) {
                last = fs::last_write_time(_pipeline);
                writes.push_back(i);
            }
        }
        EXPECT_EQ(_editor->ReferenceDragState().draggedId, 0u) << "the drag ended";
        return writes;
    }
    std::vector<uint64_t> Order() const {
        std::vector<uint64_t> ids;
        for (const ReferenceModel& reference : _editor->GetReferenceModels()) {
            ids.push_back(reference.id);
        }
        return ids;
    }
    std::string Saved() const {
        std::ifstream in(_pipeline);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<uint64_t> _ids;
};

TEST_F(ReferenceCardDragTest, TheLastCardDraggedOntoTheFirstGoesFirstAndIsWrittenOnRelease) {
    const std::optional<ImVec2> first = FindInViewer(Handle(_ids[0]));
    ASSERT_TRUE(first.has_value());
    const std::vector<int> writes = DragCard(_ids[2], *first);
    EXPECT_EQ(writes, std::vector<int>{6}) << "once, at the release";
    EXPECT_EQ(Order(), (std::vector<uint64_t>{_ids[2], _ids[0], _ids[1]}));
    // Each card keeps its id and its colour.
    const float shades[] = {0.375f, 0.125f, 0.25f};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(_editor->GetReferenceModels()[i].color[0], shades[i]) << i;
    }
    const std::string saved = Saved();
    const size_t moved = saved.find("0.375");
    ASSERT_NE(moved, std::string::npos) << saved;
    EXPECT_LT(moved, saved.find("0.125")) << "saved in the new order: " << saved;
    EXPECT_LT(saved.find("0.125"), saved.find("0.25")) << saved;
}

TEST_F(ReferenceCardDragTest, ACardDroppedOnItsOwnPlaceChangesNothing) {
    const std::optional<ImVec2> own = FindInViewer(Handle(_ids[1]));
    ASSERT_TRUE(own.has_value());
    const std::string before = Saved();
    EXPECT_TRUE(DragCard(_ids[1], ImVec2(own->x, own->y + 2.0f)).empty()) << "nothing written";
    EXPECT_EQ(Order(), _ids);
    EXPECT_EQ(Saved(), before);
}

} // namespace
} // namespace ordwin::studio::testing
