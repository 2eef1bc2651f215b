/*
 * Works out where the layout and settings files live by trying one folder after another; an empty
 * text from MakeConfigFolder means the folder could not be made, so the next candidate gets its
 * turn. Both paths are then kept in function-local statics, so a later change of the environment
 * does not move them.
 */
#include "app/config_paths.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tarvo_core/utils/log.h"

namespace ordwin::studio {

std::string MakeConfigFolder(const std::string& base) {
    const std::filesystem::path folder = std::filesystem::path(base) / "ordwin";
    try {
        std::filesystem::create_directories(folder);
    } catch (const std::filesystem::filesystem_error& error) {
        TARVO_LOG_ERROR("Config dir creation failed: %s", error.what());
        return {};
    }
    return (folder / "OrdwinStudio.ini").string();
}

tarvo::Path ComputeLayoutFilePath() {
    std::string layout;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] != '\0') {
        layout = MakeConfigFolder(xdg);
    }
    // Also reached when XDG_CONFIG_HOME is set but its folder could not be made.
    if (layout.empty()) {
        if (const char* home = std::getenv("HOME")) {
            layout = MakeConfigFolder((std::filesystem::path(home) / ".config").string());
        }
    }
    if (layout.empty()) {
        layout = "OrdwinStudio.ini";
    }
    return tarvo::Path(layout);
}

const tarvo::Path& GetLayoutFilePath() {
    static const tarvo::Path path = ComputeLayoutFilePath();
    return path;
}

const tarvo::Path& GetSettingsFilePath() {
    static const tarvo::Path path = GetLayoutFilePath().GetParentPath() / "OrdwinStudio.json";
    return path;
}

} // namespace ordwin::studio
