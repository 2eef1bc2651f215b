// The asset browser over one folder of 10,000 files (the entry limit raised to 20,000, 200 of the
// files loaded as render model assets):
// - one frame of its window (`AssetBrowser::ShowWindow` in a 1280 x 720 UI frame: the folder tree,
//   the filter pane, the breadcrumb, the tile list rebuilt from the folder model with an asset
//   look-up a tile, and the grid of 10,000 tiles) beside plain Dear ImGui drawing 10,000 buttons of
//   the same tile size in the same grid of a scrolling child window; one iteration is one UI frame
//   (new frame to draw data, nothing presented);
// - its rescan (`RequestRescan` and `RescanIfNeeded`: the bounded scan with kinds, importers, root
//   markers and the sorted lists) beside `std::filesystem::recursive_directory_iterator` counting
//   the regular files of the same tree.
// - the tile menu's facts of a selection of one folder of 5,000 files (`ComputeSelectionFacts`,
//   which the menu recomputes every frame it is open: a status query and the bounded listing of
//   the folder with a reference look-up per file) beside one bare
//   `std::filesystem::recursive_directory_iterator` walk of that folder.
// Needs an X display (Xvfb: scripts/test's or xvfb-run -a):
//   build/release/bin/ordwin_studio_asset_browser_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <imgui.h>

#include <cfloat>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>

#include "app/app_settings.h"
#include "assets/asset_manager.h"
#include "bench_studio.h"
#include "ui/asset_browser.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr int kLoaded = 200;
constexpr int kLimit = 20000;
constexpr int kSelectedFiles = 5000;
constexpr float kWindowWidth = 1280.0f;
constexpr float kWindowHeight = 720.0f;

struct Fixture {
    std::unique_ptr<ordwin::studio::bench::StartedStudio> studio;
    ordwin::studio::AssetBrowser* browser = nullptr;
    fs::path folder;
};

// A folder of count small OBJ files named prefix_%05d.obj, written once and kept between runs.
fs::path WriteFolder(const char* bench, const char* prefix, int count) {
    const fs::path folder = fs::temp_directory_path() / bench / "models";
    std::error_code error;
    if (fs::is_directory(folder, error) &&
        std::distance(fs::directory_iterator(folder, error), fs::directory_iterator()) == count) {
        return folder;
    }
    fs::remove_all(folder.parent_path(), error);
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        char name[48];
        std::snprintf(name, sizeof(name), "%s_%05d.obj", prefix, i);
        std::ofstream(folder / name) << "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n";
    }
    return folder;
}

// The folder the menu's selection holds, beside the browsed one.
fs::path WriteSelectedFolder() {
    return WriteFolder("ordwin_asset_browser_menu_bench", "piece", kSelectedFiles);
}

Fixture& Shared() {
    static Fixture fixture = [] {
        Fixture made;
        made.folder = WriteFolder("ordwin_asset_browser_bench", "part", kFiles);
        made.studio = ordwin::studio::bench::StartStudio();
        if (made.studio == nullptr) {
            return made;
        }
        ImGui::GetIO().IniFilename = nullptr;
        ordwin::studio::AssetBrowserSettings& settings = made.studio->GetSettings().assetBrowser;
        settings = ordwin::studio::AssetBrowserSettings{};
        settings.fileFolderLimit = kLimit;
        made.browser = made.studio->GetAssetBrowser();
        made.browser->ClearRoots();
        if (!made.browser->AddRoot(tarvo::Path(made.folder))) {
            made.browser = nullptr;
            return made;
        }
        made.browser->RescanIfNeeded();
        for (int i = 0; i < kLoaded; ++i) {
            char name[32];
            std::snprintf(name, sizeof(name), "part_%05d.obj", i);
            made.studio->GetAssetManager()->LoadAsset(tarvo::Path(made.folder / name));
        }
        return made;
    }();
    return fixture;
}

void BeginUiFrame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(kWindowWidth, kWindowHeight);
    io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImVec2(kWindowWidth, kWindowHeight));
}

void BM_AssetBrowserFrame_Studio(benchmark::State& state) {
    Fixture& fixture = Shared();
    if (fixture.browser == nullptr) {
        state.SkipWithError("no X display, or the folder was refused");
        return;
    }
    bool open = true;
    for (auto _ : state) {
        BeginUiFrame();
        fixture.browser->ShowWindow(&open);
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData());
    }
    state.counters["tiles"] = static_cast<double>(fixture.browser->GetVisibleTiles().size());
}

void BM_AssetBrowserFrame_PlainImGui(benchmark::State& state) {
    Fixture& fixture = Shared();
    if (fixture.browser == nullptr) {
        state.SkipWithError("no X display, or the folder was refused");
        return;
    }
    for (auto _ : state) {
        BeginUiFrame();
        ImGui::Begin("Plain Grid");
        ImGui::BeginChild("##Grid", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_AlwaysVerticalScrollbar);
        const ImGuiStyle& style = ImGui::GetStyle();
        const ordwin::studio::TileGrid grid =
            ordwin::studio::ComputeTileGrid(ImGui::GetContentRegionAvail().x, style.ItemSpacing.x, 1.0f, kFiles);
        // A labelled tile: the picture, its strip, two name lines and the kind line.
        const ImVec2 size(grid.tileSize,
                          grid.tileSize + 2.0f + 2.0f * style.FramePadding.y + 3.0f * ImGui::GetFontSize());
        for (int i = 0; i < kFiles; ++i) {
            ImGui::PushID(i);
            ImGui::Button("##tile", size);
            ImGui::PopID();
            if ((i + 1) % grid.columns != 0) {
                ImGui::SameLine();
            }
        }
        ImGui::EndChild();
        ImGui::End();
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData());
    }
}

void BM_AssetBrowserRescan_Studio(benchmark::State& state) {
    Fixture& fixture = Shared();
    if (fixture.browser == nullptr) {
        state.SkipWithError("no X display, or the folder was refused");
        return;
    }
    for (auto _ : state) {
        fixture.browser->RequestRescan();
        fixture.browser->RescanIfNeeded();
        benchmark::DoNotOptimize(fixture.browser->GetRootNodes().data());
    }
    state.counters["files"] = static_cast<double>(fixture.browser->GetRootNodes().at(0).files.size());
}

void BM_AssetBrowserRescan_RecursiveIterator(benchmark::State& state) {
    const fs::path folder = Shared().folder;
    for (auto _ : state) {
        std::error_code error;
        size_t files = 0;
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::error_code status;
            files += it->is_regular_file(status) ? 1 : 0;
        }
        benchmark::DoNotOptimize(files);
    }
}

void BM_TileMenuFacts_Studio(benchmark::State& state) {
    Fixture& fixture = Shared();
    if (fixture.browser == nullptr) {
        state.SkipWithError("no X display, or the folder was refused");
        return;
    }
    const tarvo::Path folder(WriteSelectedFolder());
    fixture.browser->SetSelection({folder});
    for (auto _ : state) {
        benchmark::DoNotOptimize(fixture.browser->ComputeSelectionFacts());
    }
    fixture.browser->ClearSelection();
}

void BM_TileMenuFacts_RecursiveIterator(benchmark::State& state) {
    const fs::path folder = WriteSelectedFolder();
    for (auto _ : state) {
        std::error_code error;
        size_t entries = 0;
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            ++entries;
        }
        benchmark::DoNotOptimize(entries);
    }
}

BENCHMARK(BM_AssetBrowserFrame_Studio)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssetBrowserFrame_PlainImGui)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssetBrowserRescan_Studio)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssetBrowserRescan_RecursiveIterator)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TileMenuFacts_Studio)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TileMenuFacts_RecursiveIterator)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return ordwin::studio::bench::RunBenchmarks(argc, argv, [] {
        // The studio and its engine go before static destruction tears the process down.
        Fixture& fixture = Shared();
        if (fixture.studio != nullptr) {
            fixture.browser = nullptr;
            fixture.studio->Finish();
            fixture.studio.reset();
        }
    });
}
