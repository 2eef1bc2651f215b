#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_settings.h"
#include "app/asset_editor.h"
#include "imguios/application.h"

namespace tarvo {
class Context;
}
namespace tarvo_renderer {
class TarvoRenderer;
class IBL;
} // namespace tarvo_renderer

namespace ordwin::studio {

class LogConsole;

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
    AppSettings& GetSettings() { return _settings; }
    // Reads the settings file when there is one (a failed load leaves the defaults and logs why).
    void LoadSettings();
    // Writes the settings file; a failure is logged, the settings in memory stay as they are.
    void SaveSettings();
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
    // The open editors in tab order; the studio owns them.
    void AddEditor(std::unique_ptr<AssetEditor> editor) { _editors.push_back(std::move(editor)); }
    const std::vector<std::unique_ptr<AssetEditor>>& GetEditors() const { return _editors; }
    int GetSelectedSettingsCategory() const { return _selectedSettingsCategory; }
    void SelectSettingsCategory(int index) { _selectedSettingsCategory = index; }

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
    void ShowWindowMenu();
    // F10 flips focus mode, F11 the borderless full screen.
    void HandleWindowKeyChords();
    void ShowLogConsole();

    std::unique_ptr<LogConsole> _logConsole;
    std::vector<std::unique_ptr<AssetEditor>> _editors;
    std::unique_ptr<tarvo_renderer::TarvoRenderer> _renderer;
    tarvo_renderer::IBL* _defaultIbl = nullptr;
    tarvo::Context* _context = nullptr;
    AppSettings _settings;
    std::string _layoutFilePath;
    bool _needDefaultLayout = false;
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
