#pragma once

#include <imgui.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_settings.h"
#include "app/asset_editor.h"
#include "app/file_dialog.h"
#include "app/main_window_size.h"
#include "core/async_task.h"
#include "imguios/application.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_renderer/path.h"
#include "ui/asset_browser_host.h"

namespace filament {
class Engine;
}
namespace tarvo {
class Context;
}
namespace tarvo_renderer {
class TarvoRenderer;
class IBL;
class ResourceManager;
} // namespace tarvo_renderer

namespace ordwin::robotics {
class IBotLoader;
class RoboticsContext;
} // namespace ordwin::robotics

namespace ordwin::studio {

class Asset;
class AssetBrowser;
class AssetManager;
class Importer;
class IAssetReferencer;
class LogConsole;
class Renderer;

// Where the fixed layout puts a tool window: the slots of the editors' window records (1 right
// column top, 2 right column bottom, 3 bottom strip), the centre that holds "Editor" and the
// bottom strip's right end that holds "Log Console".
enum class LayoutSlot { Centre = 0, RightTop = 1, RightBottom = 2, BottomStrip = 3, BottomStripEnd = 4 };

// The default layout's rectangles over the area below the menu bar: a right column 576 s wide
// split 0.4 / 0.6 from the top, and a bottom strip 237.6 s high under the centre only, whose
// right 40 % is the log console's (without docking, windows sharing a place hide each other). s is
// the UI scale (1 on a high-density framebuffer, else the content scale). In a small window the
// column takes at most 45 % of the width and the strip 35 % of the height, so that the centre
// keeps room for the editor's view.
struct LayoutRect {
    ImVec2 pos;
    ImVec2 size;
};
LayoutRect ComputeLayoutRect(LayoutSlot slot, ImVec2 workPos, ImVec2 workSize, float scale);

// The studio program: one object that owns every studio-wide service, creates them in order when
// the frame loop starts, draws the whole UI once per frame and tears the services down when the
// loop ends.
class OrdwinStudio : public ImGuios::Application, public IAssetBrowserHost {
public:
    // Throws std::runtime_error("Failed to initialize GLFW!") without an X display. The window opens
    // at the size given, else as PlaceMainWindow chooses for the screen.
    explicit OrdwinStudio(std::optional<WindowSize> windowSize = std::nullopt);
    ~OrdwinStudio() override;

    // The window's, as the asset browser reaches them.
    ImFont* GetFont(const std::string& name) const override { return Application::GetFont(name); }
    float GetContentScale() const override { return Application::GetContentScale(); }

    // The renderer facade; the studio's own rendering driver is GetStudioRenderer.
    tarvo_renderer::TarvoRenderer* GetRenderer() const { return _renderer.get(); }
    tarvo_renderer::ResourceManager* GetResourceManager() const;
    filament::Engine* GetEngine() const;
    Renderer* GetStudioRenderer() const { return _studioRenderer.get(); }
    AssetManager* GetAssetManager() const { return _assetManager.get(); }
    // The workspace's browser; made right after the asset manager, so null only before that.
    AssetBrowser* GetAssetBrowser() const override { return _assetBrowser.get(); }
    tarvo_renderer::IBL* GetDefaultIbl() const { return _defaultIbl; }
    // Physics values are kept in FLU, rendered in FUR (both 1 unit a metre).
    const tarvo::CoordinateSpaceConverter& GetPhysicsToRenderConverter() const { return _physicsToRender; }
    const tarvo::CoordinateSpaceConverter& GetRenderToPhysicsConverter() const { return _renderToPhysics; }
    GraphicsSettings& GetGraphicsSettings() { return _settings.graphics; }
    tarvo::Context* GetContext() const { return _context; }
    robotics::RoboticsContext* GetRoboticsContext() const { return _roboticsContext.get(); }
    // What the robotics library reads a bot's files through; plain files until bots are assets.
    robotics::IBotLoader* GetBotLoader() const { return _botLoader.get(); }
    AppSettings& GetSettings() { return _settings; }
    AssetBrowserSettings& GetAssetBrowserSettings() override { return _settings.assetBrowser; }
    // Reads the settings file when there is one (a failed load leaves the defaults and logs why).
    void LoadSettings();
    // Writes the settings file; a failure is logged, the settings in memory stay as they are.
    void SaveSettings() override;
    // Loads the settings from a file. One that does not load is moved aside to "<file>.unreadable"
    // (replacing an older one) and the defaults stay; one with values the settings do not take is
    // copied there and what it held is kept. The log names both files.
    void LoadSettingsFrom(const tarvo::Path& path);
    LogConsole* GetLogConsole() const { return _logConsole.get(); }
    // A reference to the window's open flag, false when the name was not known yet.
    bool& GetWindowOpenFlag(const std::string& name) { return _settings.windowVisibility[name]; }
    bool NeedsDefaultLayout() const { return _needDefaultLayout; }
    // Whether the tool windows are brought forward at the end of this frame.
    bool IsToolWindowRefocusPending() const { return _refocusToolWindows; }
    bool IsFocusMode() const { return _focusMode; }
    // Whether a menu, popup or text field had the keyboard when this frame began: its keys are
    // not the editors' or the asset browser's shortcuts.
    bool IsKeyboardHeldByUi() const override { return _keyboardHeldByUi; }
    // One category of the Settings window: draw returns true when a value changed this frame;
    // apply runs after every change, commit once the change is finished.
    struct SettingsCategory {
        const char* name;
        bool (OrdwinStudio::*draw)();
        void (OrdwinStudio::*reset)();
        void (OrdwinStudio::*apply)();
        void (OrdwinStudio::*commit)();
    };
    static const SettingsCategory* GetSettingsCategories(int* count);
    bool ShowPhysicsSettings();
    bool ShowGraphicsSettings();
    // A category drawn by the property editor over one settings group, and its default reset.
    template <auto Member> bool ShowReflectedSettings();
    template <auto Member> void ResetSettingsGroup();
    void ResetPhysicsSettings();
    void ResetAssetBrowserSettings();
    // The "Asset Browser" settings changed: the browser scans again with them.
    void RescanAssetBrowser();
    void ApplyGraphicsSettings();
    void ApplyLogConsoleSettings();
    void ShowSettingsWindow(bool* open);
    // Saves a finished settings edit once no widget is active any more.
    void CommitPendingSettings();
    void ResetAllSettings();
    // Hands the whole settings record to every open editor, in tab order.
    void ApplySettingsToEditors();

    // Editor tabs. The open editors are kept in tab order and owned by the studio; each is an
    // asset referencer of the asset manager while open.
    // Brings forward the editor of the asset (which then hears OnAssetOpened) or opens a new one;
    // a null asset or a kind without an editor is logged at Error.
    void OpenAssetInEditor(Asset* asset) override;
    // Opens an editor made by other means (as OpenAssetInEditor does with a new one).
    void AddEditor(std::unique_ptr<AssetEditor> editor);
    const std::vector<std::unique_ptr<AssetEditor>>& GetEditors() const { return _editors; }
    // The first editor, in tab order, editing the asset; -1 for none or a null asset.
    int FindEditorIndex(const Asset* asset) const override;
    // Makes the editor the active one (none for an index out of range): the previous one stops
    // (OnDeactivate), the new one's tool windows get their defaults, and it hears OnActivate.
    void FocusEditor(int index);
    // Selects the tab and focuses its editor; nothing for an index out of range.
    void SelectEditor(int index) override;
    // Unregisters, shuts down and destroys the editor; the active index keeps its number,
    // clamped to the last tab. Nothing for an index out of range.
    void CloseEditor(int index);
    // The editor of the selected tab; null while no editor is open.
    AssetEditor* GetActiveEditor() const;
    int GetActiveEditorIndex() const { return _activeEditor; }
    // What a tab's context menu chose: closing that tab, the others, or all of them.
    enum class TabMenuChoice { None, Close, CloseOthers, CloseAll };
    void ApplyTabMenuChoice(TabMenuChoice choice, int index);
    // The asset manager repointed these referencers: open editors among them, or editing an asset
    // among them, are refreshed once each.
    void OnReferencersChanged(const std::vector<IAssetReferencer*>& changed);
    // Saves the active editor's asset (File > Save, Ctrl+S), and every dirty one in tab order. A
    // read-only asset is not saved: the "Read-Only" dialog says so and why.
    void SaveActiveEditor();
    void SaveAllEditors();
    // The text the "Read-Only" dialog shows (empty while none was asked for).
    const std::string& GetReadOnlyNotice() const { return _readOnlyNotice; }

    // The unsaved-work guard. True when no loaded asset is dirty: the caller goes ahead and the
    // continuation is dropped. Otherwise the "Save Assets" modal asks (on the next frame) and the
    // continuation runs after the chosen saves succeeded or "Don't Save", never after "Cancel".
    bool GuardUnsavedAssets(const char* message, std::function<void()> continuation);
    // The guard for quitting (the window's close and File > Exit): the continuation stops the loop.
    bool RequestAppClose();
    // What File > "Reset Studio" does once nothing unsaved holds it back: every tab closes, the
    // workspace is emptied (in the settings too) and every asset is unloaded.
    void ResetStudio();
    bool IsUnsavedAssetsModalPending() const { return _guardOpenRequest || static_cast<bool>(_guardContinuation); }
    const std::vector<std::pair<Asset*, bool>>& GetUnsavedAssetEntries() const { return _guardEntries; }
    // The unsaved assets that cannot be saved, listed apart by the guard.
    const std::vector<Asset*>& GetUnsavedReadOnlyAssets() const { return _guardReadOnly; }

    // Renders one asset's thumbnail into a square PNG of the size.
    void ExportThumbnail(Asset* asset, int size, const tarvo::Path& path, tarvo::Error& error) override;
    int GetSelectedSettingsCategory() const { return _selectedSettingsCategory; }
    void SelectSettingsCategory(int index) { _selectedSettingsCategory = index; }

    // Runs a named batch of tasks on the background thread with the progress window; false (and a
    // Warning) while another batch runs, when the tasks are dropped. onComplete runs on the UI
    // thread with true when every task succeeded. lanes > 1 lets that many independent tasks run at
    // once (AsyncTaskBatchConfig::lanes).
    bool BeginAsyncTasks(std::string name, std::vector<AsyncTask> tasks, std::function<void(bool)> onComplete,
                         bool flag = false, int lanes = 1);
    bool IsTaskBatchRunning() const { return _taskExecutor.IsRunning(); }
    AsyncTaskExecutor& GetTaskExecutor() { return _taskExecutor; }

    // Opens a folder, a workspace root marker (its folder) or a file; true when something was
    // opened or handed on. Failures are logged by the operations it calls.
    bool Open(const tarvo::Path& path);
    // Adds the folder to the asset browser's workspace and opens it there (recorded as a recent
    // folder, the browser brought forward); false when the browser refuses it.
    bool OpenFolder(const tarvo::Path& folder);
    // Brings forward the tab already editing the file, hands it to its importer, or loads it: the
    // asset's folder (a bot's bots root) joins the workspace, the asset is selected there and
    // opens in its editor. A file that does not exist is an Error "File not found: <path>" and
    // opens nothing, no importer's window either.
    bool OpenFile(const tarvo::Path& path);
    // The loaded asset's folder (a bot's bots root) joins the workspace and the asset is selected
    // there.
    void ShowInWorkspace(Asset* asset);
    // Importers: each takes the files whose lower-case extension it lists. The first that lists the
    // path's extension, or null.
    Importer* FindImporterForPath(const tarvo::Path& path) const override;
    // Makes the importer the active one and starts it on the file, writing into the asset
    // browser's current folder; refused (with a Warning) without one, while an import is active or
    // while a batch runs.
    void StartImport(Importer* importer, const tarvo::Path& source) override;
    // The asset browser has a current folder and no batch runs.
    bool CanStartImport() const;
    Importer* GetActiveImporter() const { return _activeImporter; }
    const std::vector<std::unique_ptr<Importer>>& GetImporters() const { return _importers; }
    // Records the path at the front of its recent list and saves the settings.
    void AddRecentFile(const tarvo::Path& path);
    void AddRecentFolder(const tarvo::Path& path);
    // The in-app file, folder and save dialog (one at a time).
    FileDialog& GetFileDialog() override { return _fileDialog; }
    // Where a dialog without a default path starts: the folder of the active editor's asset, else
    // the asset browser's current folder (empty when there is neither).
    tarvo::Path GetDialogStartFolder() const;
    // Forgets the layout: the tool windows go back to their default places and open flags on the
    // next frame.
    void RequestDefaultLayout() { _needDefaultLayout = true; }
    LayoutRect GetLayoutRect(LayoutSlot slot) const;
    // What choosing a tool window's entry in the Window menu does: a window that is open but
    // hidden under other windows comes to the front (the log console whenever it is open);
    // otherwise the window opens or closes.
    void ChooseWindowMenuEntry(const char* name);
    // Whether the window is open but other windows drawn over it cover most of it.
    static bool IsWindowCovered(const char* name);
    // Places the next window in its slot: every frame of a layout rebuild, otherwise only when the
    // layout file does not know the window yet. Editors place their tool windows with it.
    void PlaceNextWindow(LayoutSlot slot);

    // Opens a folder in the desktop's file manager ("Open Settings File Location"); tests replace it.
    std::function<bool(const std::string&)> openInShell;
    // Through openInShell, nothing while it is unset.
    void OpenInFileManager(const std::string& folder) override;

    // Non-zero when start-up failed (the program's exit status).
    int GetExitCode() const { return _exitCode; }

protected:
    void OnInitialize() override;
    void OnFrame() override;
    void OnShutdown() override;

private:
    void ShowMainMenu();
    void ShowFileMenu();
    void ShowOpenRecentMenu();
    void ShowEditMenu();
    void ShowWindowMenu();
    // Help > "Documentation": the documentation folder opened in the file manager and the
    // "Documentation" window with the guides and the key list.
    void ShowHelpMenu();
    void ShowDocumentationWindow();
    void ShowOpenFileDialog();
    // File > "Import": one entry per importer, each through the file dialog.
    void ShowImportMenu();
    // The active importer's modal window; the importer is dropped once it closes.
    void ShowActiveImporter();
    // File > "Save Screenshot...": the active editor's viewport image as a PNG.
    void ShowSaveScreenshotDialog();
    void ShowUnsavedAssetsModal();
    // The dialog of a save refused because the document is read-only.
    void ShowReadOnlyNotice();
    void ReportReadOnlySave(const std::vector<const Asset*>& assets);
    void ShowEditorTabs();
    void ShowEditorTabContextMenu(int index, TabMenuChoice& choice, int& choiceIndex);
    // Rebuilds the default layout when asked, puts the tool windows back in their places when the
    // studio's window changed size (or the layout file's places lie outside it), and brings the
    // tool windows forward on the first frame and after the layout or focus mode changed.
    void UpdateLayout();
    // Whether a window the layout file remembers reaches outside the area below the menu bar.
    bool SavedWindowOutsideWorkArea() const;
    void BuildDefaultLayout();
    void RefocusToolWindows();
    // Ctrl+O, the save, close and tab chords, and undo and redo, tested after the modal windows.
    void HandleFileKeyChords();
    void HandleUndoKeyChords();
    // The Window menu's check items of the active editor's tool windows (debug ones or not).
    void ShowEditorWindowToggles(bool debugOnly);
    // One tool window's check item of the Window menu (ChooseWindowMenuEntry when chosen).
    void WindowMenuEntry(const char* name);
    // F10 flips focus mode (leaving it re-focuses the tool windows), F11 the borderless full screen.
    void HandleWindowKeyChords();
    void ShowLogConsole();
    void ShowAssetBrowser();
    // Brings the log console forward after an error, unless that would disturb the user.
    void RevealLogConsole();

    // Before the asset manager: the browser's tiles look assets up until it goes.
    std::unique_ptr<AssetBrowser> _assetBrowser;
    std::unique_ptr<LogConsole> _logConsole;
    std::unique_ptr<AssetManager> _assetManager;
    std::unique_ptr<tarvo_renderer::TarvoRenderer> _renderer;
    tarvo_renderer::IBL* _defaultIbl = nullptr;
    std::unique_ptr<Renderer> _studioRenderer;
    std::vector<std::unique_ptr<AssetEditor>> _editors;
    // The unsaved-work guard: open request, message, (asset, save) entries, pending continuation.
    bool _guardOpenRequest = false;
    const char* _guardMessage = "";
    std::vector<std::pair<Asset*, bool>> _guardEntries;
    std::vector<Asset*> _guardReadOnly;
    std::string _readOnlyNotice;
    bool _readOnlyNoticeOpenRequest = false;
    std::function<void()> _guardContinuation;
    int _activeEditor = -1;
    tarvo::Context* _context = nullptr;
    std::unique_ptr<robotics::RoboticsContext> _roboticsContext;
    std::unique_ptr<robotics::IBotLoader> _botLoader;
    // Before the executor: a batch still running when the studio goes is joined before the
    // importer whose bot its tasks write into.
    std::vector<std::unique_ptr<Importer>> _importers;
    Importer* _activeImporter = nullptr;
    AsyncTaskExecutor _taskExecutor;
    FileDialog _fileDialog;
    AppSettings _settings;
    // The settings file did not load fully and could not be kept aside: saving would overwrite it.
    bool _settingsFileKept = false;
    std::string _layoutFilePath;
    bool _needDefaultLayout = false;
    bool _applyDefaultLayout = false;
    // The size of the main viewport the tool windows were last placed for; zero before the first
    // frame.
    ImVec2 _layoutViewportSize{0.0f, 0.0f};
    bool _refocusToolWindows = false;
    bool _firstFrameDone = false;
    bool _revealLogConsole = false;
    // A folder was opened: the asset browser comes forward on the next frame.
    bool _focusAssetBrowser = false;
    std::chrono::steady_clock::time_point _lastLogConsoleReveal{};
    bool _focusMode = false;
    bool _documentationOpen = false;
    tarvo::Path _documentationFolder;
    // What the documentation window could not open, shown there by its path.
    std::string _documentationNotOpened;
    bool _keyboardHeldByUi = false;
    bool _settingsLoaded = false;
    int _selectedSettingsCategory = 0;
    int _pendingSettingsCategory = -1;
    bool _resetAllRequested = false;
    int _exitCode = 0;
    tarvo::CoordinateSpace _physicsSpace{tarvo::CoordinateSpaceAxes::FLU, 1.0};
    tarvo::CoordinateSpace _renderSpace{tarvo::CoordinateSpaceAxes::FUR, 1.0};
    tarvo::CoordinateSpaceConverter _physicsToRender{_physicsSpace, _renderSpace};
    tarvo::CoordinateSpaceConverter _renderToPhysics{_renderSpace, _physicsSpace};
};

// The folder of the running executable (empty when it cannot be read), computed once.
const std::string& GetExecutableDirectory();
// "assets"/"ibl"/"studio_small_08_1k.hdr" beside the executable.
std::string GetDefaultIblPath();

} // namespace ordwin::studio
