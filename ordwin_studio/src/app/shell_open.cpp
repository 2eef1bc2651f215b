#include "app/shell_open.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "tarvo_core/utils/log.h"

extern char** environ;

namespace ordwin::studio {

bool OpenInShell(const std::string& path) {
    std::string program = "xdg-open";
    std::string argument = path;
    char* const argv[] = {program.data(), argument.data(), nullptr};
    pid_t child = 0;
    if (const int failure = posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ); failure != 0) {
        TARVO_LOG_WARNING("Cannot open %s: xdg-open could not be started (%s).", path.c_str(), std::strerror(failure));
        return false;
    }
    // xdg-open may take its time: it is reaped on a thread of its own instead of holding the UI.
    std::thread([child, path] {
        int status = 0;
        if (waitpid(child, &status, 0) == child && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            TARVO_LOG_WARNING("xdg-open could not open %s.", path.c_str());
        }
    }).detach();
    return true;
}

} // namespace ordwin::studio
