#pragma once

#include <imgui.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_settings.h"
#include "app/asset_editor.h"
#include "app/file_dialog.h"
#include "core/async_task.h"
#include "imguios/application.h"
#include "tarvo_renderer/path.h"

namespace tarvo {
class Context;
}
namespace tarvo_renderer {
class TarvoRenderer;
class IBL;
} // namespace tarvo_renderer

namespace ordwin::robotics {
class RoboticsContext;
}

namespace ordwin::studio {

class LogConsole;

// Where the fixed layout puts a tool window: the slots of the editors' window records (1 right
// column top, 2 right column bottom, 3 bottom strip) and the centre that holds "Editor".
enum class LayoutSlot { Centre = 0, RightTop = 1, RightBottom = 2, BottomStrip = 3 };

// The default layout's rectangles over the area below the menu bar: a right column 576 s wide
// split 0.4 / 0.6 from the top, and a bottom strip 237.6 s high under the centre only. s is the
// UI scale (1 on a high-density framebuffer, else the content scale).
struct LayoutRect {
    ImVec2 pos;
    ImVec2 size;
};
LayoutRect ComputeLayoutRect(LayoutSlot slot, ImVec2 workPos, ImVec2 workSize, float scale);

// The studio program: one object that owns every studio-wide service, creates them in order when
// the frame loop starts, draws the whole UI once per frame and tears the services down when the
// loop ends.
class OrdwinStudio : public ImGuios::Application {
public:
    // Throws std::runtime_error("Failed to initialize GLFW!") without an X display.
    OrdwinStudio();
    ~OrdwinStudio() override;

    tarvo_renderer::TarvoRenderer* GetRenderer() const { return _renderer.get(); }
    tarvo_renderer::IBL* GetDefaultIbl() const { return _defaultIbl; }
    tarvo::Context* GetContext() const { return _context; }
    robotics::RoboticsContext* GetRoboticsContext() const { return _roboticsContext.get(); }
    AppSettings& GetSettings() { return _settings; }
    // Reads the settings file when there is one (a failed load leaves the defaults and logs why).
    void LoadSettings();
    // Writes the settings file; a failure is logged, the settings in memory stay as they are.
    void SaveSettings();
    // Loads the settings from a file. One that does not load is moved aside to "<file>.unreadable"
    // (replacing an older one) and the defaults stay; one with values the settings do not take is
    // copied there and what it held is kept. The log names both files.
    void LoadSettingsFrom(const tarvo::Path& path);
    LogConsole* GetLogConsole() const { return _logConsole.get(); }
    // A reference to the window's open flag, false when the name was not known yet.
    bool& GetWindowOpenFlag(const std::string& name) { return _settings.windowVisibility[name]; }
    bool NeedsDefaultLayout() const { return _needDefaultLayout; }
    bool IsFocusMode() const { return _focusMode; }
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
    void ApplyGraphicsSettings();
    void ApplyLogConsoleSettings();
    void ShowSettingsWindow(bool* open);
    // Saves a finished settings edit once no widget is active any more.
    void CommitPendingSettings();
    void ResetAllSettings();
    // Hands the whole settings record to every open editor, in tab order.
    void ApplySettingsToEditors();
    // The open editors in tab order; the studio owns them. A new editor becomes the active one.
    void AddEditor(std::unique_ptr<AssetEditor> editor);
    const std::vector<std::unique_ptr<AssetEditor>>& GetEditors() const { return _editors; }
    // The editor of the selected tab; null while no editor is open.
    AssetEditor* GetActiveEditor() const;
    int GetActiveEditorIndex() const { return _activeEditor; }
    // Selects a tab (clamped to the open tabs); the tool windows are brought forward when the
    // active editor's kind changes.
    void SelectEditor(int index);
    void CloseEditor(int index);
    // Saves the active editor's asset (File > Save, Ctrl+S), and every dirty one in tab order.
    void SaveActiveEditor();
    void SaveAllEditors();
    int GetSelectedSettingsCategory() const { return _selectedSettingsCategory; }
    void SelectSettingsCategory(int index) { _selectedSettingsCategory = index; }

    // Runs a named batch of tasks on the background thread with the progress window; false (and a
    // Warning) while another batch runs, when the tasks are dropped. onComplete runs on the UI
    // thread with true when every task succeeded.
    bool BeginAsyncTasks(std::string name, std::vector<AsyncTask> tasks, std::function<void(bool)> onComplete,
                         bool flag = false);
    bool IsTaskBatchRunning() const { return _taskExecutor.IsRunning(); }
    AsyncTaskExecutor& GetTaskExecutor() { return _taskExecutor; }

    // Opens a folder, a workspace root marker (its folder) or a file; true when something was
    // opened or handed on. Failures are logged by the operations it calls.
    bool Open(const tarvo::Path& path);
    bool OpenFolder(const tarvo::Path& folder);
    bool OpenFile(const tarvo::Path& path);
    // Records the path at the front of its recent list and saves the settings.
    void AddRecentFile(const tarvo::Path& path);
    void AddRecentFolder(const tarvo::Path& path);
    // The in-app file, folder and save dialog (one at a time).
    FileDialog& GetFileDialog() { return _fileDialog; }
    // Forgets the layout: the tool windows go back to their default places and open flags on the
    // next frame.
    void RequestDefaultLayout() { _needDefaultLayout = true; }
    LayoutRect GetLayoutRect(LayoutSlot slot) const;

    // Opens a folder in the desktop's file manager ("Open Settings File Location"); tests replace it.
    std::function<bool(const std::string&)> openInShell;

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
    void ShowOpenFileDialog();
    void ResetStudio();
    // Rebuilds the default layout when asked, and brings the tool windows forward on the first
    // frame and after the layout or focus mode changed.
    void UpdateLayout();
    void BuildDefaultLayout();
    void RefocusToolWindows();
    // Places the next window in its slot: every frame of a layout rebuild, otherwise only when the
    // layout file does not know the window yet.
    void PlaceNextWindow(LayoutSlot slot);
    void ShowEditorArea();
    // Ctrl+O, the save, close and tab chords, and undo and redo, tested after the modal windows.
    void HandleFileKeyChords();
    void HandleUndoKeyChords();
    // The Window menu's check items of the active editor's tool windows (debug ones or not).
    void ShowEditorWindowToggles(bool debugOnly);
    // F10 flips focus mode (leaving it re-focuses the tool windows), F11 the borderless full screen.
    void HandleWindowKeyChords();
    void ShowLogConsole();
    // Brings the log console forward after an error, unless that would disturb the user.
    void RevealLogConsole();

    std::unique_ptr<LogConsole> _logConsole;
    std::vector<std::unique_ptr<AssetEditor>> _editors;
    int _activeEditor = -1;
    std::unique_ptr<tarvo_renderer::TarvoRenderer> _renderer;
    tarvo_renderer::IBL* _defaultIbl = nullptr;
    tarvo::Context* _context = nullptr;
    std::unique_ptr<robotics::RoboticsContext> _roboticsContext;
    AsyncTaskExecutor _taskExecutor;
    FileDialog _fileDialog;
    AppSettings _settings;
    // The settings file did not load fully and could not be kept aside: saving would overwrite it.
    bool _settingsFileKept = false;
    std::string _layoutFilePath;
    bool _needDefaultLayout = false;
    bool _applyDefaultLayout = false;
    bool _refocusToolWindows = false;
    bool _firstFrameDone = false;
    bool _revealLogConsole = false;
    std::chrono::steady_clock::time_point _lastLogConsoleReveal{};
    bool _focusMode = false;
    bool _settingsLoaded = false;
    int _selectedSettingsCategory = 0;
    int _pendingSettingsCategory = -1;
    bool _resetAllRequested = false;
    int _exitCode = 0;
};

// The folder of the running executable (empty when it cannot be read), computed once.
const std::string& GetExecutableDirectory();
// "assets"/"ibl"/"studio_small_08_1k.hdr" beside the executable.
std::string GetDefaultIblPath();

} // namespace ordwin::studio
