// One UI frame of the prefab editor's "Prefab Hierarchy" window over a prefab of 1000 rigid actors
// and a robot of 50 links (its node and link tree open), sorted by name, against plain Dear ImGui
// drawing a sortable two-column table of the same 1051 rows (the 1000 actors, the robot and its
// 50 links, flat) in a window of the same size.
//
// Ours: the window as the studio draws it every frame: the row list rebuilt from the document and
// sorted, one selectable, hover test and context-menu test a row, the robot's tree node and its
// link tree.
// Plain: one selectable and one text a row, the rows sorted only when the sort changes.
// Both are one NewFrame ... Render() of the UI library's context (the draw lists built, nothing
// submitted to the GPU), the pointer outside the window. Needs an X display (the studio's window):
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/release/bin/ordwin_studio_prefab_hierarchy_bench
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
//     --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_studio.h"
#include "editors/tarvo_prefab_editor.h"

namespace {

using ordwin::studio::StageSourceKind;
using ordwin::studio::TarvoPrefabEditor;

constexpr int kRigidActors = 1000;
constexpr int kLinks = 50;

struct PlainRow {
    std::string name;
    const char* type;
};

struct Fixture {
    std::unique_ptr<ordwin::studio::bench::StartedStudio> studio;
    TarvoPrefabEditor* editor = nullptr;
    std::vector<PlainRow> plainRows;
    std::string error;
};

// The window's place and size: the studio's right column, upper part, on a 1920 x 1080 screen.
void Frame(const std::function<void()>& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1920.0f, 1080.0f);
    io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = ImVec2(-100.0f, -100.0f);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(1344.0f, 27.0f));
    ImGui::SetNextWindowSize(ImVec2(576.0f, 421.0f));
    draw();
    ImGui::Render();
}

std::string WritePrefab() {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "ordwin_prefab_hierarchy_bench";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / ".ordwin_root").flush();
    // The links have a model of their own: one render model has at most 1024 instances.
    for (const char* name : {"box.obj", "link.obj"}) {
        std::ofstream cube(folder / name);
        cube << "v -0.1 -0.1 -0.1\nv 0.1 -0.1 -0.1\nv 0.1 0.1 -0.1\nv -0.1 0.1 -0.1\n"
                "v -0.1 -0.1 0.1\nv 0.1 -0.1 0.1\nv 0.1 0.1 0.1\nv -0.1 0.1 0.1\n"
                "f 1 3 2\nf 1 4 3\nf 5 6 7\nf 5 7 8\nf 1 2 6\nf 1 6 5\n"
                "f 4 8 7\nf 4 7 3\nf 1 5 8\nf 1 8 4\nf 2 3 7\nf 2 7 6\n";
    }
    std::ofstream prefab(folder / "hierarchy.tarvo_prefab");
    // Names in an order the sort must change: box_999 first.
    prefab << "{\"actors\": {\"rigid\": [";
    for (int i = 0; i < kRigidActors; ++i) {
        prefab << (i > 0 ? ", " : "") << "{\"name\": \"box_" << (kRigidActors - 1 - i)
               << "\", \"renderModel\": \"./box.obj\", \"translation\": [" << 0.3 * (i % 40) << ", " << 0.3 * (i / 40)
               << ", 0.1]}";
    }
    // A robot of 50 links as a binary tree, each link a box.
    prefab << "], \"articulated\": [{\"name\": \"robot\", \"translation\": [0.0, -2.0, 1.0], \"links\": [";
    for (int k = 0; k < kLinks; ++k) {
        prefab << (k > 0 ? ", " : "") << "{\"name\": \"link_" << k << "\", \"parentLink\": " << (k == 0 ? -1 : (k - 1) / 2)
               << ", \"renderModel\": \"./link.obj\", \"parentJointFromLink\": {\"rotation\": [0, 0, 0, 1], "
                  "\"translation\": [0.0, 0.0, 0.25]}}";
    }
    prefab << "], \"joints\": [";
    for (int k = 0; k < kLinks; ++k) {
        prefab << (k > 0 ? ", " : "") << "{\"name\": \"joint_" << k << "\", \"type\": \"Hard\"}";
    }
    prefab << "]}]}}";
    prefab.close();
    return (folder / "hierarchy.tarvo_prefab").string();
}

Fixture& Shared() {
    static Fixture fixture = [] {
        Fixture made;
        const std::string path = WritePrefab();
        made.studio = ordwin::studio::bench::StartStudio();
        if (made.studio == nullptr) {
            made.error = "needs an X display";
            return made;
        }
        if (!made.studio->OpenFile(tarvo::Path(path))) {
            made.error = "the prefab did not open";
            return made;
        }
        made.editor = dynamic_cast<TarvoPrefabEditor*>(made.studio->GetEditors().back().get());
        // A pick of the last link opens the robot's node and the link's ancestors; the others are
        // open by default.
        tarvo_renderer::SceneObject* link =
            made.editor->StagedObjectForSource(StageSourceKind::ArticulatedLink, 0, kLinks - 1);
        made.editor->OnSceneSelectionChanged({link});
        bool open = true;
        Frame([&] { made.editor->ShowPrefabHierarchyWindow(&open); });
        if (link == nullptr || made.editor->IsRevealRequested() ||
            made.editor->GetHierarchyRows().size() != static_cast<size_t>(kRigidActors + 1)) {
            made.error = "the robot's link tree did not open";
            return made;
        }
        for (const TarvoPrefabEditor::HierarchyRow& row : made.editor->GetHierarchyRows()) {
            made.plainRows.push_back({row.name, row.typeLabel});
        }
        for (int k = 0; k < kLinks; ++k) {
            made.plainRows.push_back({"link_" + std::to_string(k), "Articulated Link"});
        }
        return made;
    }();
    return fixture;
}

void BM_PrefabHierarchyWindow(benchmark::State& state) {
    Fixture& fixture = Shared();
    if (!fixture.error.empty()) {
        state.SkipWithError(fixture.error.c_str());
        return;
    }
    bool open = true;
    for (auto _ : state) {
        Frame([&] { fixture.editor->ShowPrefabHierarchyWindow(&open); });
    }
    state.counters["rows"] = static_cast<double>(fixture.editor->GetHierarchyRows().size() + kLinks);
}
BENCHMARK(BM_PrefabHierarchyWindow)->Unit(benchmark::kMicrosecond);

void BM_PlainImGuiSortableTable(benchmark::State& state) {
    Fixture& fixture = Shared();
    if (!fixture.error.empty()) {
        state.SkipWithError(fixture.error.c_str());
        return;
    }
    std::vector<PlainRow>& rows = fixture.plainRows;
    int selected = 0;
    for (auto _ : state) {
        Frame([&] {
            if (ImGui::Begin("Plain Hierarchy")) {
                const ImGuiTableFlags flags =
                    ImGuiTableFlags_Resizable | ImGuiTableFlags_Sortable | ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY;
                if (ImGui::BeginTable("##Plain", 2, flags)) {
                    ImGui::TableSetupScrollFreeze(0, 1);
                    ImGui::TableSetupColumn("Name", ImGuiTableColumnFlags_DefaultSort);
                    ImGui::TableSetupColumn("Type");
                    ImGui::TableHeadersRow();
                    if (ImGuiTableSortSpecs* specs = ImGui::TableGetSortSpecs(); specs != nullptr && specs->SpecsDirty) {
                        std::stable_sort(rows.begin(), rows.end(),
                                         [](const PlainRow& a, const PlainRow& b) { return a.name < b.name; });
                        specs->SpecsDirty = false;
                    }
                    for (size_t i = 0; i < rows.size(); ++i) {
                        ImGui::PushID(static_cast<int>(i));
                        ImGui::TableNextRow();
                        ImGui::TableNextColumn();
                        if (ImGui::Selectable(rows[i].name.c_str(), selected == static_cast<int>(i),
                                              ImGuiSelectableFlags_SpanAllColumns)) {
                            selected = static_cast<int>(i);
                        }
                        ImGui::TableNextColumn();
                        ImGui::TextUnformatted(rows[i].type);
                        ImGui::PopID();
                    }
                    ImGui::EndTable();
                }
            }
            ImGui::End();
        });
    }
    state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_PlainImGuiSortableTable)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    return ordwin::studio::bench::RunBenchmarks(argc, argv, [] {
        Fixture& fixture = Shared();
        if (fixture.studio != nullptr) {
            fixture.studio->Finish();
            fixture.studio.reset();
        }
    });
}
