#include "app/app.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <filament/Engine.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <typeinfo>

#include "app/config_paths.h"
#include "app/help_menu.h"
#include "app/opening.h"
#include "app/settings_file.h"
#include "app/shell_open.h"
#include "assets/asset_manager.h"
#include "imguios/fonts.h"
#include "imguios/imgui_compat.h"
#include "imguios/theme.h"
#include "io/bot_loader.h"
#include "io/urdf_importer.h"
#include "ordwin_robotics/robotics.h"
#include "rendering/render_target.h"
#include "rendering/renderer.h"
#include "rendering/viewport.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_mesh/mesh_cli_client.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_renderer/image_io.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/tarvo_renderer.h"
#include "ui/asset_browser.h"
#include "ui/icons.h"
#include "ui/log_console.h"
#include "ui/studio_theme.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

namespace {

constexpr double kBatchFramePeriodSeconds = 1.0 / 20.0;

// The window opens within the screen it opens on: a window larger than the screen would leave
// part of the layout off it until a resize (without a window manager nothing maximises it).
std::unique_ptr<ImGuios::Window> MakeMainWindow(std::optional<WindowSize> requested) {
    const MainWindowPlacement placement =
        PlaceMainWindow(requested, requested ? std::nullopt : ImGuios::Window::GetPrimaryWorkArea());
    // A given size is in pixels: the monitor's scale does not enlarge it.
    ImGuios::WindowFlags flags = requested ? ImGuios::Msaa4x : ImGuios::Msaa4x | ImGuios::ScaleToMonitor;
    if (placement.maximised) {
        flags = flags | ImGuios::Maximized;
    }
    auto window =
        std::make_unique<ImGuios::Window>(placement.size.width, placement.size.height, "Ordwin Studio", flags);
    if (window->IsCreated() && placement.position) {
        window->SetPosition({static_cast<float>(placement.position->first),
                             static_cast<float>(placement.position->second)});
    }
    return window;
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

OrdwinStudio::OrdwinStudio(std::optional<WindowSize> windowSize)
    : ImGuios::Application(MakeMainWindow(windowSize)), openInShell(OpenInShell) {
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
    // The batch thread uses the engine context: it ends before the context goes.
    _taskExecutor.CancelAndJoin();
    _guardContinuation = nullptr;
    _guardEntries.clear();
    _guardReadOnly.clear();
    _editors.clear();
    _logConsole.reset();
    // A loop that never ran (or was left by an exception) still releases what it made.
    _roboticsContext.reset();
    if (_context != nullptr) {
        tarvo::DestroyContext(_context);
        _context = nullptr;
    }
    _assetBrowser.reset();
    // The assets hold objects of the renderer's engine: they go before the studio renderer and the
    // facade.
    _assetManager.reset();
    _studioRenderer.reset();
    DetachRenderer();
    _renderer.reset();
}

tarvo::Path OrdwinStudio::GetDialogStartFolder() const {
    if (const AssetEditor* active = GetActiveEditor(); active != nullptr && active->GetAsset() != nullptr) {
        return active->GetAsset()->GetPath().GetParentPath();
    }
    return _assetBrowser != nullptr ? _assetBrowser->GetCurrentFolder() : tarvo::Path();
}

tarvo_renderer::ResourceManager* OrdwinStudio::GetResourceManager() const {
    return _renderer != nullptr ? _renderer->GetResourceManager() : nullptr;
}

filament::Engine* OrdwinStudio::GetEngine() const { return _renderer != nullptr ? _renderer->GetEngine() : nullptr; }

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

    _assetManager = AssetManager::Create(this);
    if (_assetManager == nullptr) {
        TARVO_LOG_ERROR("Failed to create AssetManager.");
        std::abort();
    }
    _assetBrowser = AssetBrowser::Create(this, _assetManager.get());
    if (_assetBrowser == nullptr) {
        TARVO_LOG_ERROR("Failed to create AssetBrowser.");
        std::abort();
    }
    // Dialogs start beside the asset at hand, and what a save or folder dialog's answer wrote
    // shows in the browser.
    _fileDialog.startFolder = [this] { return GetDialogStartFolder(); };
    _fileDialog.afterSave = [this] {
        if (_assetBrowser != nullptr) {
            _assetBrowser->RequestRescan();
        }
    };
    // The folder open when the studio last ended; nothing was open when it is empty.
    if (!_settings.assetBrowser.lastPath.empty()) {
        _assetBrowser->NavigateTo(tarvo::Path(_settings.assetBrowser.lastPath));
    }

    // One driver for every off-screen picture, sharing the facade's renderer (and so its clear
    // colour) with the window's frame.
    _studioRenderer = Renderer::Create(_renderer->GetEngine(), _renderer->GetRenderer(), 1920, 1080);

    // Files dropped on the window open like File > Open, in the order given; a close of the window
    // with unsaved work waits for the user's answer.
    GetWindow()->onDrop = [this](const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
            Open(tarvo::Path(path));
        }
    };
    GetWindow()->onClose = [this] { return RequestAppClose(); };

    _logConsole = std::make_unique<LogConsole>();
    ApplyVerboseSetting(_settings.logConsole);
    ApplyGraphicsSettings();

    // Without the helper the studio still starts; mesh operations then fail when used.
    if (tarvo::mesh::ResolveMeshCliPath().empty()) {
        TARVO_LOG_WARNING("ordwin_mesh_cli helper not found, so mesh operations are unavailable. It ships separately "
                          "because it is GPL-licensed: install the ordwin-mesh-cli distribution, or set "
                          "ORDWIN_MESH_CLI_PATH to point at the executable.");
    }

    _context = tarvo::CreateContext(-1);
    if (_context != nullptr) {
        _context->EnableFileCache(true);
    }
    _roboticsContext = robotics::CreateRoboticsContext();
    // The bot loader answers from the loaded assets, so it comes after the asset manager.
    _botLoader = std::make_unique<OrdwinStudioBotLoader>(_assetManager.get());
    _importers.push_back(std::make_unique<UrdfImporter>(this));

    // Set even to an empty text, the variable is still tried.
    if (const char* autoLoad = std::getenv("TARVO_AUTO_LOAD"); autoLoad != nullptr) {
        TARVO_LOG_INFO("Auto-loading: %s", autoLoad);
        if (!Open(tarvo::Path(std::string(autoLoad)))) {
            TARVO_LOG_INFO("Failed to load: %s", autoLoad);
        }
    }
}

void OrdwinStudio::OnFrame() {
    // Keys that arrive while a menu, popup or text field has the keyboard are that widget's, also
    // when it closes during this frame: Escape that closes a menu never stops the live run.
    _keyboardHeldByUi = ImGuios::IsKeyboardHeldByUi();
    ImGuios::CloseMenusOnEscape();
    _assetManager->BeginFrame();
    GetResourceManager()->PumpAsyncLoad();
    // No thumbnail while the primary button is held: dragging stays smooth.
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        _assetManager->RenderAssetThumbnails(*_studioRenderer, 1);
    }
    HandleWindowKeyChords();
    UpdateLayout();
    ShowMainMenu();
    CommitPendingSettings();
    // The editor area is begun before the tool windows so that, without docking, it stays behind
    // them from the first frame on.
    ShowEditorTabs();
    if (!_focusMode) {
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
        ShowAssetBrowser();
        if (AssetEditor* active = GetActiveEditor()) {
            active->ShowAuxiliaryWindows();
        }
        ShowLogConsole();
    }
    ShowDocumentationWindow();
    ShowActiveImporter();
    // While a batch runs the frames slow to 20 a second: its tasks (mesh helpers, grid bakes) get
    // the processors that drawing the same picture again would take.
    SetFramePeriod(_taskExecutor.Show() ? kBatchFramePeriodSeconds : 0.0);
    _fileDialog.Show();
    ShowUnsavedAssetsModal();
    ShowReadOnlyNotice();
    HandleFileKeyChords();
    if (AssetEditor* active = GetActiveEditor()) {
        if (!_keyboardHeldByUi && !ImGui::GetIO().WantCaptureKeyboard) {
            active->OnHandleInputs();
        }
        active->OnRender(*_studioRenderer);
    }
    RefocusToolWindows();
    _applyDefaultLayout = false;
}

void OrdwinStudio::OpenInFileManager(const std::string& folder) {
    if (openInShell) {
        openInShell(folder);
    }
}

void OrdwinStudio::ExportThumbnail(Asset* asset, int size, const tarvo::Path& path, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (asset == nullptr || !asset->SupportsThumbnail()) {
        TARVO_SET_ERROR(error, "Asset does not render a thumbnail.");
    } else if (size < 1) {
        TARVO_SET_ERROR(error, "Thumbnail export size must be positive.");
    }
    if (!error.IsOK()) {
        return;
    }
    std::unique_ptr<RenderTarget> target =
        GetEngine() != nullptr ? RenderTarget::Create(GetEngine(), size, size) : nullptr;
    if (target == nullptr) {
        TARVO_SET_ERROR(error, "Failed to create render target for thumbnail export.");
        return;
    }
    _assetManager->RenderAssetThumbnail(asset, target.get(), *_studioRenderer);
    std::vector<uint8_t> pixels;
    _studioRenderer->ReadPixels(target.get(), pixels, error);
    if (error.IsOK()) {
        tarvo_renderer::WritePng(path, size, size, 4, tarvo::Span<const uint8_t>(pixels), error);
    }
}

bool OrdwinStudio::BeginAsyncTasks(std::string name, std::vector<AsyncTask> tasks, std::function<void(bool)> onComplete,
                                   bool flag, int lanes) {
    if (_taskExecutor.IsRunning()) {
        TARVO_LOG_WARNING("An async task batch is already running; ignoring '%s'.", name.c_str());
        return false;
    }
    AsyncTaskBatchConfig config;
    config.name = std::move(name);
    config.tasks = std::move(tasks);
    config.onComplete = std::move(onComplete);
    config.context = _context;
    // A task blocked on a mesh helper returns as soon as its helper is killed. This reaches every
    // helper the studio runs, also those of work outside the batch.
    config.onCancel = [] { tarvo::mesh::CancelInFlightMeshCli(); };
    config.flag = flag;
    config.lanes = lanes;
    _taskExecutor.Start(std::move(config));
    return true;
}

void OrdwinStudio::ShowLogConsole() {
    if (_logConsole == nullptr) {
        return;
    }
    bool& open = GetWindowOpenFlag("Log Console");
    if (_logConsole->TakeErrorFlag() && _settings.logConsole.focusOnError) {
        open = true;
        _revealLogConsole = true;
    }
    if (_revealLogConsole && open) {
        RevealLogConsole();
    }
    if (open) {
        PlaceNextWindow(LayoutSlot::BottomStripEnd);
        _logConsole->Show(&open, _settings.logConsole);
    }
}

void OrdwinStudio::ShowAssetBrowser() {
    bool& open = GetWindowOpenFlag("Asset Browser");
    if (_focusAssetBrowser) {
        _focusAssetBrowser = false;
        open = true;
        ImGui::SetNextWindowFocus();
    }
    if (open && _assetBrowser != nullptr) {
        PlaceNextWindow(LayoutSlot::BottomStrip);
        _assetBrowser->ShowWindow(&open);
    }
}

void OrdwinStudio::RevealLogConsole() {
    const auto now = std::chrono::steady_clock::now();
    // At most one reveal every half second, and never under a window the user is moving, while
    // the user types into a field or while a popup is open: the request waits for a calmer frame.
    if (now - _lastLogConsoleReveal < std::chrono::milliseconds(500)) {
        return;
    }
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    if (g.MovingWindow != nullptr || g.ActiveId != 0 || g.OpenPopupStack.Size > 0) {
        return;
    }
    ImGui::SetNextWindowFocus();
    _lastLogConsoleReveal = now;
    _revealLogConsole = false;
}

void OrdwinStudio::HandleWindowKeyChords() {
    if (ImGuios::IsKeyChordPressed(ImGuios::KeyF10)) {
        if (_focusMode) {
            _refocusToolWindows = true;
        }
        _focusMode = !_focusMode;
    }
    if (ImGuios::IsKeyChordPressed(ImGuios::KeyF11)) {
        GetWindow()->SetFullscreen(!GetWindow()->IsFullscreen());
    }
}

namespace {

// Menu separators in the window colour: a line lighter than the popup behind it.
void MenuSeparator() {
    ColoredSeparator(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]);
}

} // namespace

void OrdwinStudio::ShowMainMenu() {
    if (!ImGui::BeginMainMenuBar()) {
        return;
    }
    ShowFileMenu();
    ShowEditMenu();
    ShowWindowMenu();
    // The active editor's own menus follow the studio's.
    if (AssetEditor* active = GetActiveEditor()) {
        active->ShowMainMenuItems();
    }
    // Last, so that the editors' menus keep their places.
    ShowHelpMenu();
    ImGui::EndMainMenuBar();
}

void OrdwinStudio::ShowOpenFileDialog() {
    _fileDialog.OpenFile("Open File", OpenFilePatterns(), "Tarvo Files", false, tarvo::Path(),
                         [this](const tarvo::Path& path) {
                             if (!path.IsEmpty()) {
                                 Open(path);
                             }
                         });
}

void OrdwinStudio::ShowSaveScreenshotDialog() {
    AssetEditor* active = GetActiveEditor();
    // Beside the edited file, named after the asset ("part", not "part.tarvo", for part.tarvo.h5).
    tarvo::Path defaultPath;
    if (active != nullptr && active->GetAsset() != nullptr) {
        const Asset& asset = *active->GetAsset();
        defaultPath = asset.GetPath().GetParentPath() / (asset.GetName() + "_screenshot.png");
    }
    _fileDialog.OpenFile("Save Viewport Screenshot", {"*.png"}, "PNG Image (*.png)", true, defaultPath,
                         [this](const tarvo::Path& path) {
                             AssetEditor* editor = GetActiveEditor();
                             if (path.IsEmpty() || editor == nullptr || editor->GetViewport() == nullptr) {
                                 return;
                             }
                             tarvo::ScopedError error(tarvo::LogChannel::Error);
                             editor->GetViewport()->SaveViewportScreenshot(path, error.error);
                             if (error.error.IsOK()) {
                                 TARVO_LOG_INFO("Saved viewport screenshot: %s", path.ToString().c_str());
                             }
                         });
}

void OrdwinStudio::ShowFileMenu() {
    if (!ImGui::BeginMenu("File")) {
        return;
    }
    if (ImGui::MenuItem("Open...", "Ctrl+O")) {
        ShowOpenFileDialog();
    }
    if (ImGui::MenuItem("Add Folder to Workspace...")) {
        _fileDialog.OpenFolder("Add Folder to Workspace", tarvo::Path(), [this](const tarvo::Path& folder) {
            if (!folder.IsEmpty()) {
                OpenFolder(folder);
            }
        });
    }
    const RecentEntriesSettings& recent = _settings.recentEntries;
    if (ImGui::BeginMenu("Open Recent", !recent.recentFiles.empty() || !recent.recentFolders.empty())) {
        ShowOpenRecentMenu();
        ImGui::EndMenu();
    }
    ShowImportMenu();
    MenuSeparator();
    AssetEditor* active = GetActiveEditor();
    const bool activeReadOnly = active != nullptr && active->IsReadOnly();
    if (ImGui::MenuItem(activeReadOnly ? "Save (read-only)" : "Save", "Ctrl+S", false,
                        active != nullptr && active->IsDirty())) {
        SaveActiveEditor();
    }
    if (activeReadOnly && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::SetTooltip("This document is read-only: %s. Saving writes nothing.",
                          active->GetAsset()->GetReadOnlyReason().c_str());
    }
    if (ImGui::MenuItem("Save All", "Ctrl+Shift+S")) {
        SaveAllEditors();
    }
    MenuSeparator();
    if (ImGui::MenuItem("Save Screenshot...", nullptr, false, active != nullptr && active->GetViewport() != nullptr)) {
        ShowSaveScreenshotDialog();
    }
    MenuSeparator();
    if (ImGui::MenuItem("Settings...")) {
        GetWindowOpenFlag("Settings") = true;
        ImGui::SetWindowFocus("Settings");
    }
    MenuSeparator();
    if (ImGui::MenuItem("Reset Studio")) {
        if (GuardUnsavedAssets("Would you like to save your unsaved work before resetting?",
                               [this] { ResetStudio(); })) {
            ResetStudio();
        }
    }
    MenuSeparator();
    if (ImGui::MenuItem("Exit") && RequestAppClose()) {
        RequestStop();
    }
    ImGui::EndMenu();
}

void OrdwinStudio::ShowOpenRecentMenu() {
    RecentEntriesSettings& recent = _settings.recentEntries;
    // The lists change only after the loops: an entry chosen this frame is handled once drawn.
    int chosenFile = -1;
    int chosenFolder = -1;
    const int fileCount = static_cast<int>(recent.recentFiles.size());
    for (int i = 0; i < fileCount; ++i) {
        ImGui::PushID(i);
        const tarvo::Path path(recent.recentFiles[static_cast<size_t>(i)]);
        const std::string label = std::string(icons::kFile) + "  " + path.GetFilename();
        if (ImGui::MenuItem(label.c_str())) {
            chosenFile = i;
        }
        if (ImGui::IsItemHovered()) {
            ImGui::SetTooltip("%s", path.ToString().c_str());
        }
        ImGui::PopID();
    }
    if (!recent.recentFiles.empty() && !recent.recentFolders.empty()) {
        MenuSeparator();
    }
    for (int i = 0; i < static_cast<int>(recent.recentFolders.size()); ++i) {
        ImGui::PushID(fileCount + i);
        const std::string label = std::string(icons::kFolder) + "  " + recent.recentFolders[static_cast<size_t>(i)];
        if (ImGui::MenuItem(label.c_str())) {
            chosenFolder = i;
        }
        ImGui::PopID();
    }
    MenuSeparator();
    if (ImGui::MenuItem("Clear Recently Opened...")) {
        recent.recentFiles.clear();
        recent.recentFolders.clear();
        SaveSettings();
        return;
    }
    if (chosenFile >= 0) {
        const std::string entry = recent.recentFiles[static_cast<size_t>(chosenFile)];
        if (!Open(tarvo::Path(entry))) {
            std::erase(recent.recentFiles, entry);
            SaveSettings();
        }
    }
    if (chosenFolder >= 0) {
        const std::string entry = recent.recentFolders[static_cast<size_t>(chosenFolder)];
        std::error_code error;
        if (!std::filesystem::is_directory(std::filesystem::path(entry), error) || !OpenFolder(tarvo::Path(entry))) {
            std::erase(recent.recentFolders, entry);
            SaveSettings();
        }
    }
}

void OrdwinStudio::ShowEditMenu() {
    if (!ImGui::BeginMenu("Edit")) {
        return;
    }
    // Undo and redo belong to the active editor's history; without an editor both are disabled.
    AssetEditor* active = GetActiveEditor();
    UndoHistory* history = active != nullptr && active->SupportsUndo() ? &active->GetUndoHistory() : nullptr;
    if (ImGui::MenuItem("Undo", "Ctrl+Z", false, history != nullptr && history->CanUndo())) {
        history->Undo();
    }
    if (ImGui::MenuItem("Redo", "Ctrl+Y", false, history != nullptr && history->CanRedo())) {
        history->Redo();
    }
    ImGui::EndMenu();
}

void OrdwinStudio::ResetStudio() {
    // Closed from the last tab to the first; then every asset that nothing open holds goes.
    while (!_editors.empty()) {
        CloseEditor(static_cast<int>(_editors.size()) - 1);
    }
    if (_assetBrowser != nullptr) {
        _assetBrowser->SelectAsset(nullptr);
        _assetBrowser->ClearRoots();
    }
    if (_assetManager != nullptr) {
        _assetManager->UnloadAllAssets();
    }
}

void OrdwinStudio::HandleFileKeyChords() {
    using namespace ImGuios;
    if (IsKeyChordPressed(KeyChord(ModCtrl) | KeyO)) {
        ShowOpenFileDialog();
    }
    // Exact modifiers: Ctrl+S is not pressed while Shift is held as well.
    if (IsKeyChordPressed(KeyChord(ModCtrl) | ModShift | KeyS)) {
        SaveAllEditors();
    } else if (IsKeyChordPressed(KeyChord(ModCtrl) | KeyS)) {
        SaveActiveEditor();
    }
    if (IsKeyChordPressed(KeyChord(ModCtrl) | KeyW) && GetActiveEditor() != nullptr) {
        CloseEditor(_activeEditor);
    }
    if (!_editors.empty()) {
        const int last = static_cast<int>(_editors.size()) - 1;
        if (IsKeyChordPressed(KeyPageUp)) {
            SelectEditor(_activeEditor < 0 ? 0 : std::min(_activeEditor + 1, last));
        } else if (IsKeyChordPressed(KeyPageDown)) {
            SelectEditor(_activeEditor < 1 ? 0 : std::min(_activeEditor - 1, last));
        }
    }
    HandleUndoKeyChords();
}

void OrdwinStudio::HandleUndoKeyChords() {
    using namespace ImGuios;
    AssetEditor* active = GetActiveEditor();
    if (active == nullptr || !active->GetUndoHistory().IsEnabled()) {
        return;
    }
    UndoHistory& history = active->GetUndoHistory();
    if (!active->SupportsUndo()) {
        // No stepping now (a prefab running live), but edits still made meanwhile get their steps.
    } else if (IsKeyChordPressed(KeyChord(ModCtrl) | ModShift | KeyZ)) {
        history.Redo();
    } else if (IsKeyChordPressed(KeyChord(ModCtrl) | KeyZ)) {
        history.Undo();
    } else if (IsKeyChordPressed(KeyChord(ModCtrl) | KeyY)) {
        history.Redo();
    }
    // A drag becomes one undo step once the button is released, a typed value once its field is
    // left (a field applies every keystroke).
    history.CommitIfSettled(ImGui::IsMouseDown(ImGuiMouseButton_Left) || ImGui::IsAnyItemActive());
}

void OrdwinStudio::ShowEditorWindowToggles(bool debugOnly) {
    const AssetEditor* active = GetActiveEditor();
    if (active == nullptr) {
        return;
    }
    bool any = false;
    for (const EditorWindowInfo& info : active->GetDefaultWindows()) {
        if (info.debugOnly == debugOnly) {
            WindowMenuEntry(info.name);
            any = true;
        }
    }
    if (any) {
        MenuSeparator();
    }
}

void OrdwinStudio::WindowMenuEntry(const char* name) {
    if (ImGui::MenuItem(name, nullptr, GetWindowOpenFlag(name))) {
        ChooseWindowMenuEntry(name);
    }
}

void OrdwinStudio::ShowWindowMenu() {
    if (!ImGui::BeginMenu("Window")) {
        return;
    }
    // Focus mode hides the tool windows: their toggles wait until it is left.
    ImGui::BeginDisabled(_focusMode);
    WindowMenuEntry("Asset Browser");
    WindowMenuEntry("Log Console");
    MenuSeparator();
    ShowEditorWindowToggles(false);
    if (ImGui::BeginMenu("Debug")) {
        ShowEditorWindowToggles(true);
        WindowMenuEntry("ImGui Demo");
        WindowMenuEntry("ImPlot Demo");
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
        RequestDefaultLayout();
    }
    ImGui::EndMenu();
    // Window toggles change the layout: the library writes its layout file after its usual delay.
    ImGui::MarkIniSettingsDirty();
}

void OrdwinStudio::ShowHelpMenu() {
    if (!ImGui::BeginMenu("Help")) {
        return;
    }
    if (ImGui::MenuItem("Documentation")) {
        _documentationFolder = FindDocumentationFolder();
        _documentationOpen = true;
        if (_documentationFolder.IsEmpty()) {
            TARVO_LOG_WARNING("Documentation: no documentation folder beside the studio.");
        } else {
            TARVO_LOG_INFO("Documentation: %s", _documentationFolder.ToString().c_str());
            const std::string folder = _documentationFolder.ToString();
            _documentationNotOpened = openInShell && openInShell(folder) ? std::string() : folder;
        }
    }
    ImGui::EndMenu();
}

void OrdwinStudio::ShowDocumentationWindow() {
    if (!_documentationOpen) {
        return;
    }
    ImGui::SetNextWindowSize(ImVec2(640.0f, 560.0f), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_FirstUseEver, ImVec2(0.5f, 0.5f));
    if (ImGui::Begin("Documentation", &_documentationOpen)) {
        ShowDocumentationContents(
            _documentationFolder, [this](const std::string& path) { return openInShell && openInShell(path); },
            _documentationNotOpened);
    }
    ImGui::End();
}

void OrdwinStudio::LoadSettings() {
    LoadSettingsFrom(GetSettingsFilePath());
}

void OrdwinStudio::LoadSettingsFrom(const tarvo::Path& path) {
    std::error_code ignored;
    if (!std::filesystem::exists(path.AsFilesystemPath(), ignored)) {
        return;
    }
    tarvo::Error error;
    int issues = 0;
    _settings = LoadParamsFile<AppSettings>(path, error, true, &issues);
    if (error.IsOK()) {
        // Entries deleted since the last run are dropped.
        PruneRecentEntries(_settings.recentEntries);
    }
    if (error.IsOK() && issues == 0) {
        return;
    }
    // Saving over a file that did not load, or whose values did not all fit the settings, would
    // lose what the user had there: the file is kept aside first ("<file>.unreadable", replacing
    // an older one). One that did not load is moved away and the studio goes on with the defaults;
    // one with issues is copied and the studio goes on with what it read.
    const std::filesystem::path kept = path.AsFilesystemPath().string() + ".unreadable";
    std::error_code keepError;
    if (error.IsOK()) {
        std::filesystem::copy_file(path.AsFilesystemPath(), kept, std::filesystem::copy_options::overwrite_existing,
                                   keepError);
    } else {
        std::filesystem::rename(path.AsFilesystemPath(), kept, keepError);
    }
    const char* problem = error.IsOK() ? "has values the settings do not take" : "could not be read";
    if (keepError) {
        TARVO_LOG_ERROR("The settings file '%s' %s, and it could not be kept as '%s' (%s): the studio leaves the file "
                        "as it is and does not save its settings.",
                        path.ToString().c_str(), problem, kept.string().c_str(), keepError.message().c_str());
        _settingsFileKept = true;
        return;
    }
    TARVO_LOG_ERROR("The settings file '%s' %s; it was kept as '%s' and the studio starts with %s.",
                    path.ToString().c_str(), problem, kept.string().c_str(),
                    error.IsOK() ? "the settings it could read" : "the default settings");
}

void OrdwinStudio::SaveSettings() {
    // A settings file that could not be read nor moved aside is not overwritten.
    if (_settingsFileKept) {
        return;
    }
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    SaveParamsFile(_settings, GetSettingsFilePath(), error);
}

void OrdwinStudio::OnShutdown() {
    // A batch still running is cancelled and waited for: its thread uses the engine context.
    _taskExecutor.CancelAndJoin();
    GetWindow()->onDrop = nullptr;
    GetWindow()->onClose = nullptr;
    // A start-up that ended before the settings were read must not overwrite the file with defaults.
    if (_settingsLoaded) {
        SaveSettings();
    }
    _logConsole.reset();
    while (!_editors.empty()) {
        CloseEditor(static_cast<int>(_editors.size()) - 1);
    }
    _botLoader.reset();
    robotics::DestroyRoboticsContext(_roboticsContext);
    if (_context != nullptr) {
        tarvo::DestroyContext(_context);
        _context = nullptr;
    }
    _guardContinuation = nullptr;
    _guardEntries.clear();
    _guardReadOnly.clear();
    _assetBrowser.reset();
    _assetManager.reset();
    _studioRenderer.reset();
    DetachRenderer();
    _defaultIbl = nullptr;
    _renderer.reset();
}

} // namespace ordwin::studio
