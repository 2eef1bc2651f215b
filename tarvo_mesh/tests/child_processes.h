#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::mesh::testing {

struct ChildProcess {
    pid_t pid = 0;
    // As /proc reports it: 'R', 'S', ..., 'Z' for a zombie.
    char state = '?';
    // The program's name, cut to 15 characters.
    std::string name;
};

// The child processes of parent (this process by default), alive or not yet reaped, from /proc.
inline std::vector<ChildProcess> ChildProcesses(pid_t parentOf = getpid()) {
    std::vector<ChildProcess> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) {
            continue; // ended meanwhile
        }
        // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(close + 1));
        char state = '?';
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == parentOf) {
            const size_t open = line.find('(');
            children.push_back({static_cast<pid_t>(std::stoi(name)), state, line.substr(open + 1, close - open - 1)});
        }
    }
    return children;
}

// Whether the process runs: false once it has ended, reaped or not.
inline bool ProcessRuns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) {
        return false;
    }
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    char state = '?';
    fields >> state;
    return state != 'Z' && state != 'X';
}

// Waits up to the limit until at least count children exist.
inline bool WaitForChildren(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (ChildProcesses().size() < count) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace tarvo::mesh::testing
