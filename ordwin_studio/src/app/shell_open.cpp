#include "app/shell_open.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace ordwin::studio {

bool OpenInShell(const std::string& path) {
    std::string program = "xdg-open";
    std::string argument = path;
    char* const argv[] = {program.data(), argument.data(), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
        return false;
    }
    // xdg-open may take its time: it is reaped on a thread of its own instead of holding the UI.
    std::thread([child] { waitpid(child, nullptr, 0); }).detach();
    return true;
}

} // namespace ordwin::studio
