#pragma once

#include <string>
#include <unordered_map>

namespace ordwin::studio {

// The log console's level toggles and its error focus.
struct LogConsoleSettings {
    bool focusOnError = true;
    bool showVerbose = false;
    bool showInfo = true;
    bool showWarning = true;
    bool showError = true;
};

// The studio's settings record (the groups built so far).
struct AppSettings {
    LogConsoleSettings logConsole;
    // Window name to whether the window is open.
    std::unordered_map<std::string, bool> windowVisibility;
};

} // namespace ordwin::studio
