// Frame time of the idle studio shell against a bare filagui program drawing the same windows:
// the main menu bar, a log window of 1000 rows and a settings window of two panes with the
// graphics controls; and the idle studio with a prefab of 1000 boxes open in its editor tab (its
// viewport rendered and shown every frame). One benchmark iteration is one presented frame. Run under an X server with a
// 1920x1080 screen, for example
//   Xvfb :7 -screen 0 1920x1080x24 & DISPLAY=:7 build/release/bin/ordwin_studio_bench
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui.h>

#include <filagui/ImGuiHelper.h>
#include <filament/Engine.h>
#include <filament/Renderer.h>
#include <filament/SwapChain.h>
#include <filament/View.h>
#include <filament/Viewport.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "imguios/window.h"
#include "ui/log_console.h"

namespace {

constexpr int kLogEntries = 1000;
constexpr int kWarmUpFrames = 10;

// The studio with its log console filled and the Settings window open, counting frames against
// the benchmark state.
class BenchStudio : public ordwin::studio::OrdwinStudio {
public:
    // At the size the figures were first measured at, whatever the screen.
    explicit BenchStudio(benchmark::State& state, std::string prefab = {})
        : OrdwinStudio(ordwin::studio::kDefaultWindowSize), _state(state), _prefab(std::move(prefab)) {}

protected:
    void OnFrame() override {
        if (_frames == 0 && !_prefab.empty()) {
            OpenFile(tarvo::Path(_prefab));
        }
        if (_frames == 0 && _prefab.empty()) {
            for (int i = 0; i < kLogEntries; ++i) {
                GetLogConsole()->GetView()->AddEntry(tarvo::LogChannel::Info, "log line " + std::to_string(i),
                                                     nullptr, 0);
            }
            GetWindowOpenFlag("Settings") = true;
        }
        OrdwinStudio::OnFrame();
        if (++_frames > kWarmUpFrames && !_state.KeepRunning()) {
            RequestStop();
        }
    }

private:
    benchmark::State& _state;
    std::string _prefab;
    int _frames = 0;
};

// A workspace prefab of 1000 boxes of 0.2 m on a 40 x 25 grid; its path.
std::string WriteBoxesPrefab() {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "ordwin_studio_bench_boxes";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / ".ordwin_root").flush();
    std::ofstream cube(folder / "box.obj");
    cube << "v -0.1 -0.1 -0.1\nv 0.1 -0.1 -0.1\nv 0.1 0.1 -0.1\nv -0.1 0.1 -0.1\n"
            "v -0.1 -0.1 0.1\nv 0.1 -0.1 0.1\nv 0.1 0.1 0.1\nv -0.1 0.1 0.1\n"
            "f 1 3 2\nf 1 4 3\nf 5 6 7\nf 5 7 8\nf 1 2 6\nf 1 6 5\n"
            "f 4 8 7\nf 4 7 3\nf 1 5 8\nf 1 8 4\nf 2 3 7\nf 2 7 6\n";
    cube.close();
    std::ofstream prefab(folder / "boxes.tarvo_prefab");
    prefab << "{\"actors\": {\"rigid\": [";
    for (int i = 0; i < 1000; ++i) {
        prefab << (i > 0 ? ", " : "") << "{\"name\": \"box_" << i << "\", \"renderModel\": \"./box.obj\", \"translation\": ["
               << 0.3 * (i % 40) - 6.0 << ", " << 0.3 * (i / 40) - 3.75 << ", 0.1]}";
    }
    prefab << "]}}";
    return (folder / "boxes.tarvo_prefab").string();
}

void BM_IdleStudioShell(benchmark::State& state) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config == nullptr) {
        // Keep the benchmark's settings out of the user's own.
        setenv("XDG_CONFIG_HOME", "/tmp/ordwin_studio_bench", 1);
    }
    BenchStudio studio(state);
    studio.Run();
}

void BM_IdleStudioPrefabTab(benchmark::State& state) {
    if (std::getenv("XDG_CONFIG_HOME") == nullptr) {
        setenv("XDG_CONFIG_HOME", "/tmp/ordwin_studio_bench", 1);
    }
    BenchStudio studio(state, WriteBoxesPrefab());
    studio.Run();
}

// The same windows drawn by plain ImGui calls through filagui, with no framework around them.
void DrawBareWindows(std::vector<std::string>& lines, bool settings[8], float values[3]) {
    if (ImGui::BeginMainMenuBar()) {
        if (ImGui::BeginMenu("File")) {
            ImGui::MenuItem("Settings...");
            ImGui::MenuItem("Exit");
            ImGui::EndMenu();
        }
        ImGui::EndMainMenuBar();
    }
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0.0f, display.y * 0.7f), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(display.x, display.y * 0.3f), ImGuiCond_FirstUseEver);
    if (ImGui::Begin("Log Console")) {
        for (const char* level : {"Verbose", "Info", "Warning", "Error"}) {
            ImGui::Button(level);
            ImGui::SameLine();
        }
        ImGui::NewLine();
        ImGui::BeginChild("ConsoleLog", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_HorizontalScrollbar);
        for (size_t i = 0; i < lines.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            const ImVec2 at = ImGui::GetCursorScreenPos();
            ImGui::Selectable("##row", false, ImGuiSelectableFlags_AllowItemOverlap,
                              ImVec2(0.0f, ImGui::GetTextLineHeight()));
            ImGui::GetWindowDrawList()->AddText(at, IM_COL32(46, 134, 233, 255), lines[i].c_str());
            ImGui::PopID();
        }
        ImGui::EndChild();
    }
    ImGui::End();
    ImGui::SetNextWindowSize(ImVec2(720.0f, 520.0f), ImGuiCond_FirstUseEver);
    if (ImGui::Begin("Settings")) {
        ImGui::BeginChild("##Categories", ImVec2(180.0f, -ImGui::GetFrameHeightWithSpacing()), true);
        ImGui::Selectable("Graphics", true);
        ImGui::Selectable("Log Console", false);
        ImGui::EndChild();
        ImGui::SameLine();
        ImGui::BeginChild("##Detail", ImVec2(0.0f, -ImGui::GetFrameHeightWithSpacing()), true);
        static const char* const kBool[] = {"True", "False"};
        for (int i = 0; i < 8; ++i) {
            ImGui::PushID(i);
            int item = settings[i] ? 0 : 1;
            ImGui::Combo("##flag", &item, kBool, 2);
            ImGui::PopID();
        }
        ImGui::SliderFloat("Bloom Strength", &values[0], 0.0f, 1.0f, "%.3f");
        ImGui::SliderFloat("Exposure", &values[1], -10.0f, 10.0f, "%.3f");
        ImGui::ColorEdit4("Clear Color", values, ImGuiColorEditFlags_AlphaPreview);
        ImGui::EndChild();
        ImGui::Button("Open Settings File Location");
    }
    ImGui::End();
}

void BM_BareFilaguiProgram(benchmark::State& state) {
    ImGuios::Window window(1920, 1080, "Bare filagui", ImGuios::WindowFlags_None);
    filament::Engine* engine = filament::Engine::create(filament::Engine::Backend::OPENGL);
    filament::Renderer* renderer = engine->createRenderer();
    filament::Renderer::ClearOptions clear;
    clear.clear = true;
    clear.discard = true;
    renderer->setClearOptions(clear);
    filament::SwapChain* swapChain = engine->createSwapChain(window.GetX11WindowHandle(), 0);
    filament::View* view = engine->createView();
    ImGuiContext* context = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplGlfw_InitForOther(window.GetNativeHandle(), true);
    auto helper = std::make_unique<filagui::ImGuiHelper>(engine, view, utils::Path(), context);

    std::vector<std::string> lines;
    for (int i = 0; i < kLogEntries; ++i) {
        lines.push_back("log line " + std::to_string(i));
    }
    bool settings[8] = {true, true, true, true, true, true, true, false};
    float values[4] = {0.05f, 0.0f, 0.056f, 1.0f};
    int frames = 0;
    while (true) {
        glfwPollEvents();
        int fbWidth = 0;
        int fbHeight = 0;
        glfwGetFramebufferSize(window.GetNativeHandle(), &fbWidth, &fbHeight);
        int width = 0;
        int height = 0;
        glfwGetWindowSize(window.GetNativeHandle(), &width, &height);
        ImGui_ImplGlfw_NewFrame();
        helper->setDisplaySize(width, height, static_cast<float>(fbWidth) / width, static_cast<float>(fbHeight) / height);
        view->setViewport({0, 0, static_cast<uint32_t>(fbWidth), static_cast<uint32_t>(fbHeight)});
        helper->render(ImGui::GetIO().DeltaTime,
                       [&](filament::Engine*, filament::View*) { DrawBareWindows(lines, settings, values); });
        if (renderer->beginFrame(swapChain, 0)) {
            renderer->render(view);
            renderer->endFrame();
        } else {
            // As the studio's frame loop does: a skipped frame's queued UI work goes to the driver
            // (without it the engine's handle arena fills over many skipped frames), and the wait
            // paces the loop, so both programs count the same kind of iteration.
            engine->flushAndWait();
        }
        if (++frames > kWarmUpFrames && !state.KeepRunning()) {
            break;
        }
    }
    ImGui_ImplGlfw_Shutdown();
    helper.reset(); // takes the UI context with it
    engine->destroy(view);
    engine->destroy(swapChain);
    engine->destroy(renderer);
    filament::Engine::destroy(&engine);
}

BENCHMARK(BM_IdleStudioShell)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_BareFilaguiProgram)->Unit(benchmark::kMillisecond)->Iterations(300);
// Software rendering draws the 1000 boxes in about a second a frame here: fewer frames.
BENCHMARK(BM_IdleStudioPrefabTab)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

} // namespace

BENCHMARK_MAIN();
