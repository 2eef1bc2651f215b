#include "app/app.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <filament/Engine.h>

#include <filesystem>
#include <system_error>

#include "app/config_paths.h"
#include "app/settings_file.h"
#include "app/shell_open.h"
#include "imguios/fonts.h"
#include "imguios/imgui_compat.h"
#include "imguios/theme.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/tarvo_renderer.h"
#include "ui/log_console.h"
#include "ui/studio_theme.h"

namespace ordwin::studio {

namespace {

std::unique_ptr<ImGuios::Window> MakeMainWindow() {
    return std::make_unique<ImGuios::Window>(1920, 1080, "Ordwin Studio",
                                             ImGuios::Maximized | ImGuios::Msaa4x | ImGuios::ScaleToMonitor);
}

} // namespace

const std::string& GetExecutableDirectory() {
    static const std::string folder = [] {
        std::error_code error;
        const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
        return error ? std::string() : executable.parent_path().string();
    }();
    return folder;
}

std::string GetDefaultIblPath() {
    return (std::filesystem::path(GetExecutableDirectory()) / "assets" / "ibl" / "studio_small_08_1k.hdr").string();
}

OrdwinStudio::OrdwinStudio() : ImGuios::Application(MakeMainWindow()), openInShell(OpenInShell) {
    const struct {
        const char* name;
        ImGuios::EmbeddedFont font;
        float size;
    } fonts[] = {
        {"Roboto Regular Small", ImGuios::RobotoRegular(), 14.0f},
        {"Roboto Bold Small", ImGuios::RobotoBold(), 14.0f},
        {"Roboto Regular Large", ImGuios::RobotoRegular(), 20.0f},
        {"Roboto Bold Large", ImGuios::RobotoBold(), 20.0f},
        {"Asset Tile Icons", ImGuios::RobotoBold(), 50.0f},
        {"Folder Tile Icons", ImGuios::RobotoBold(), 80.0f},
        {"Roboto Mono", ImGuios::RobotoMonoRegular(), 17.0f},
    };
    for (const auto& entry : fonts) {
        AddFont(entry.name, entry.font.data, entry.font.size, entry.size);
    }

    ImGuiIO& io = ImGui::GetIO();
    // The library keeps the pointer: the text lives as long as the studio.
    _layoutFilePath = GetLayoutFilePath().ToString();
    io.IniFilename = _layoutFilePath.c_str();
    if (!std::filesystem::exists(GetLayoutFilePath().AsFilesystemPath())) {
        TARVO_LOG_INFO("%s layout not found.", _layoutFilePath.c_str());
        _needDefaultLayout = true;
    }
    io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
    ApplyStudioTheme(ImGuios::kDefaultAccent);
    ImGui::GetStyle().CircleTessellationMaxError = 0.1f;
}

OrdwinStudio::~OrdwinStudio() {
    _editors.clear();
    _logConsole.reset();
    // A loop that never ran (or was left by an exception) still releases what it made.
    if (_context != nullptr) {
        tarvo::DestroyContext(_context);
        _context = nullptr;
    }
    DetachRenderer();
    _renderer.reset();
}

void OrdwinStudio::OnInitialize() {
    tarvo_renderer::TarvoRenderer::Config config;
    config.backend = static_cast<uint8_t>(filament::Engine::Backend::OPENGL);
    config.featureLevel = 3;
    config.commandBufferSizeMB = 64;
    config.driverHandleArenaSizeMB = 32;
    _renderer = tarvo_renderer::TarvoRenderer::Create(config);
    if (_renderer == nullptr) {
        // Everything after this point draws with the facade's engine.
        TARVO_LOG_ERROR("Failed to create the renderer.");
        _exitCode = 1;
        RequestStop();
        return;
    }
    AttachRenderer(_renderer->GetEngine(), _renderer->GetRenderer());
    LoadSettings();
    _settingsLoaded = true;

    for (const char* name : {"Asset Browser", "Log Console"}) {
        _settings.windowVisibility.try_emplace(name, true);
    }
    for (const char* name : {"Settings", "ImGui Demo", "ImPlot Demo"}) {
        _settings.windowVisibility.try_emplace(name, false);
    }

    const std::string iblPath = GetDefaultIblPath();
    _defaultIbl = _renderer->GetResourceManager()->LoadIbl(tarvo::Path(iblPath));
    if (_defaultIbl == nullptr) {
        TARVO_LOG_ERROR("Failed to load default IBL: %s", iblPath.c_str());
    }

    _logConsole = std::make_unique<LogConsole>();
    ApplyVerboseSetting(_settings.logConsole);

    _context = tarvo::CreateContext(-1);
    if (_context != nullptr) {
        _context->EnableFileCache(true);
    }
}

void OrdwinStudio::OnFrame() {
    HandleWindowKeyChords();
    ShowMainMenu();
    CommitPendingSettings();
    if (bool& open = GetWindowOpenFlag("ImGui Demo"); open) {
        ImGui::ShowDemoWindow(&open);
    }
    // No plot library is available here: the window exists under its name, empty.
    if (bool& open = GetWindowOpenFlag("ImPlot Demo"); open) {
        ImGui::Begin("ImPlot Demo", &open);
        ImGui::End();
    }
    if (bool& open = GetWindowOpenFlag("Settings"); open) {
        ShowSettingsWindow(&open);
    }
    ShowLogConsole();
}

void OrdwinStudio::ShowLogConsole() {
    if (_logConsole == nullptr) {
        return;
    }
    bool& open = GetWindowOpenFlag("Log Console");
    if (_logConsole->TakeErrorFlag() && _settings.logConsole.focusOnError) {
        open = true;
        ImGui::SetNextWindowFocus();
    }
    if (open) {
        // Until a layout file exists the console takes the strip along the bottom.
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        ImGui::SetNextWindowPos(ImVec2(0.0f, display.y * 0.7f), ImGuiCond_FirstUseEver);
        ImGui::SetNextWindowSize(ImVec2(display.x, display.y * 0.3f), ImGuiCond_FirstUseEver);
        _logConsole->Show(&open, _settings.logConsole);
    }
}

void OrdwinStudio::HandleWindowKeyChords() {
    if (ImGuios::IsKeyChordPressed(ImGuios::KeyF10)) {
        _focusMode = !_focusMode;
    }
    if (ImGuios::IsKeyChordPressed(ImGuios::KeyF11)) {
        GetWindow()->SetFullscreen(!GetWindow()->IsFullscreen());
    }
}

namespace {

// Menu separators in the window colour: a line lighter than the popup behind it.
void MenuSeparator() {
    ImGui::PushStyleColor(ImGuiCol_Separator, ImGui::GetStyle().Colors[ImGuiCol_WindowBg]);
    ImGui::Separator();
    ImGui::PopStyleColor();
}

} // namespace

void OrdwinStudio::ShowMainMenu() {
    if (!ImGui::BeginMainMenuBar()) {
        return;
    }
    if (ImGui::BeginMenu("File")) {
        if (ImGui::MenuItem("Settings...")) {
            GetWindowOpenFlag("Settings") = true;
            ImGui::SetWindowFocus("Settings");
        }
        MenuSeparator();
        if (ImGui::MenuItem("Exit")) {
            RequestStop();
        }
        ImGui::EndMenu();
    }
    ShowWindowMenu();
    ImGui::EndMainMenuBar();
}

void OrdwinStudio::ShowWindowMenu() {
    if (!ImGui::BeginMenu("Window")) {
        return;
    }
    // Focus mode hides the tool windows: their toggles wait until it is left.
    ImGui::BeginDisabled(_focusMode);
    ImGui::MenuItem("Asset Browser", nullptr, &GetWindowOpenFlag("Asset Browser"));
    ImGui::MenuItem("Log Console", nullptr, &GetWindowOpenFlag("Log Console"));
    MenuSeparator();
    if (ImGui::BeginMenu("Debug")) {
        ImGui::MenuItem("ImGui Demo", nullptr, &GetWindowOpenFlag("ImGui Demo"));
        ImGui::MenuItem("ImPlot Demo", nullptr, &GetWindowOpenFlag("ImPlot Demo"));
        ImGui::EndMenu();
    }
    ImGui::EndDisabled();
    MenuSeparator();
    ImGui::MenuItem("Focus Mode", "F10", &_focusMode);
    if (ImGui::MenuItem("Borderless Fullscreen", "F11", GetWindow()->IsFullscreen())) {
        GetWindow()->SetFullscreen(!GetWindow()->IsFullscreen());
    }
    MenuSeparator();
    if (ImGui::MenuItem("Reset Layout")) {
        _needDefaultLayout = true;
    }
    ImGui::EndMenu();
    // Window toggles change the layout: the library writes its layout file after its usual delay.
    ImGui::MarkIniSettingsDirty();
}

void OrdwinStudio::LoadSettings() {
    const tarvo::Path& path = GetSettingsFilePath();
    std::error_code ignored;
    if (!std::filesystem::exists(path.AsFilesystemPath(), ignored)) {
        return;
    }
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    _settings = LoadParamsFile<AppSettings>(path, error, true);
    // Entries deleted since the last run are dropped; after a failed load the lists are defaults.
    if (error.error.IsOK()) {
        PruneRecentEntries(_settings.recentEntries);
    }
}

void OrdwinStudio::SaveSettings() {
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    SaveParamsFile(_settings, GetSettingsFilePath(), error);
}

void OrdwinStudio::OnShutdown() {
    // A start-up that ended before the settings were read must not overwrite the file with defaults.
    if (_settingsLoaded) {
        SaveSettings();
    }
    _editors.clear();
    _logConsole.reset();
    if (_context != nullptr) {
        tarvo::DestroyContext(_context);
        _context = nullptr;
    }
    DetachRenderer();
    _defaultIbl = nullptr;
    _renderer.reset();
}

} // namespace ordwin::studio
