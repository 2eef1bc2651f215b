// One frame of a gizmo drag in the prefab editor: OnGizmoTransformDelta moving 10 selected boxes of
// a 1000-box prefab, with the restage it ends in. Compare with ordwin_studio_stage_bench's
// BM_ApplyWorldTransforms1000_Stage (one frame of poses to 1000 staged actors); the goal is a drag
// frame within 16.7 ms.
// Needs an X display (the studio's renderer is OpenGL; Xvfb: scripts/test's or xvfb-run -a):
//   build/release/bin/ordwin_studio_gizmo_drag_bench --benchmark_enable_random_interleaving=true \
//     --benchmark_repetitions=5 \
//     --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/app.h"
#include "bench_studio.h"
#include "editors/tarvo_prefab_editor.h"
#include "tarvo_renderer/utils/glb_writer.h"

namespace {

constexpr int kBoxes = 1000;
constexpr int kSelected = 10;

using ordwin::studio::TarvoPrefabEditor;

struct Fixture {
    std::unique_ptr<ordwin::studio::bench::StartedStudio> studio;
    TarvoPrefabEditor* editor = nullptr;
};

std::filesystem::path Folder() { return std::filesystem::temp_directory_path() / "ordwin_gizmo_drag_bench"; }

Fixture& Shared() {
    static Fixture fixture = [] {
        Fixture made;
        const std::filesystem::path folder = Folder() / "workspace";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / ".ordwin_root");
        if (!tarvo_renderer::WriteGlbToFile((folder / "cube.glb").string().c_str(),
                                            {ordwin::studio::bench::CubeSection(0.5f)})) {
            return made;
        }
        std::string json = R"({"actors": {"rigid": [)";
        for (int i = 0; i < kBoxes; ++i) {
            json += std::string(i > 0 ? ", " : "") + R"({"name": "box_)" + std::to_string(i) +
                    R"(", "renderModel": "./cube.glb", "translation": [)" + std::to_string(1.5 * (i % 32)) + ", " +
                    std::to_string(1.5 * (i / 32)) + ", 0.5]}";
        }
        json += "]}}";
        std::ofstream(folder / "boxes.tarvo_prefab") << json;
        made.studio = ordwin::studio::bench::StartStudio();
        if (made.studio == nullptr || !made.studio->OpenFile(tarvo::Path((folder / "boxes.tarvo_prefab").string()))) {
            return made;
        }
        made.editor = dynamic_cast<TarvoPrefabEditor*>(made.studio->GetEditors().back().get());
        if (made.editor != nullptr) {
            std::vector<TarvoPrefabEditor::Selection> selection;
            for (int i = 0; i < kSelected; ++i) {
                selection.push_back({TarvoPrefabEditor::Selection::Kind::Rigid, i * 97, -1});
            }
            made.editor->SetSelection(selection);
        }
        return made;
    }();
    return fixture;
}

void BM_GizmoDragFrame1000Boxes10Selected(benchmark::State& state) {
    Fixture& fixture = Shared();
    if (fixture.editor == nullptr || fixture.editor->GetStage().GetStagedActorCount() != kBoxes) {
        state.SkipWithError("no X display or nothing staged");
        return;
    }
    tarvo::TransformRT delta;
    float step = 0.01f;
    for (auto _ : state) {
        // Back and forth, so the boxes stay where they were.
        delta.translation = {step, 0.0f, 0.0f};
        fixture.editor->OnGizmoTransformDelta(delta, {1.0f, 1.0f, 1.0f});
        step = -step;
    }
}

BENCHMARK(BM_GizmoDragFrame1000Boxes10Selected)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    return ordwin::studio::bench::RunBenchmarks(argc, argv, [] {
        Fixture& fixture = Shared();
        fixture.editor = nullptr;
        if (fixture.studio != nullptr) {
            fixture.studio->Finish();
            fixture.studio.reset();
        }
        std::error_code ignored;
        std::filesystem::remove_all(Folder(), ignored);
    });
}
