#include "mesh_cli_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "tarvo_mesh/mesh_cli_protocol.h"

extern char** environ;

namespace tarvo::mesh::process {

namespace {

void CloseIfOpen(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// A pipe whose two ends are close-on-exec from the start (no window in which another thread's
// spawn could inherit them) and numbered above the standard descriptors, so that placing them on
// the child's 0 and 1 never closes one through the other.
bool MakePipe(int& readEnd, int& writeEnd) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    for (int& end : ends) {
        if (end > STDERR_FILENO) {
            continue;
        }
        const int moved = fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(end);
        end = moved;
    }
    if (ends[0] < 0 || ends[1] < 0) {
        CloseIfOpen(ends[0]);
        CloseIfOpen(ends[1]);
        return false;
    }
    readEnd = ends[0];
    writeEnd = ends[1];
    return true;
}

void SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

// Milliseconds to the deadline for poll, rounded up; -1 without a deadline, 0 once it has passed.
int PollTimeout(Clock::time_point deadline) {
    if (deadline == kNoDeadline) {
        return -1;
    }
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
}

// A descriptor that turns readable when the process exits (close-on-exec); -1 where the kernel
// has none. Called directly: this glibc's header declares the wrapper without C linkage for C++.
int OpenProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

bool Passed(Clock::time_point deadline) {
    return deadline != kNoDeadline && Clock::now() >= deadline;
}

// Whether the child has exited, leaving it unreaped.
bool HasExited(pid_t pid) {
    siginfo_t info{};
    int result = 0;
    do {
        result = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result != 0 && errno == EINTR);
    // Not our child any more (reaped elsewhere) counts as gone.
    return result != 0 || info.si_pid == pid;
}

// How often the helper's exit is looked for where no process descriptor tells it.
constexpr std::chrono::milliseconds kExitCheckInterval{20};

uint64_t LittleEndianAt(const char* bytes, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        value |= uint64_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    return value;
}

// Whether the bytes received so far can still become a response frame.
bool CanBeginResponse(const std::vector<char>& output) {
    if (output.size() >= 4 && LittleEndianAt(output.data(), 4) != cli::kFrameMagic) {
        return false;
    }
    if (output.size() >= cli::kResponseHeaderSize) {
        const uint64_t declared = LittleEndianAt(output.data() + 8, 8);
        if (declared > kMaxResponsePayloadBytes || output.size() - cli::kResponseHeaderSize > declared) {
            return false;
        }
    }
    return true;
}

} // namespace

SpawnResult SpawnWithPipes(const std::string& program, const std::vector<std::string>& arguments,
                           SpawnedHelper& helper) {
    int stdinRead = -1;
    int stdinWrite = -1;
    int stdoutRead = -1;
    int stdoutWrite = -1;
    if (!MakePipe(stdinRead, stdinWrite)) {
        return SpawnResult::StdinPipeFailed;
    }
    if (!MakePipe(stdoutRead, stdoutWrite)) {
        CloseIfOpen(stdinRead);
        CloseIfOpen(stdinWrite);
        return SpawnResult::StdoutPipeFailed;
    }

    // The child's copies on 0 and 1 lose close-on-exec through the duplication; every other
    // descriptor of the four closes at exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdinRead, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stdoutWrite, STDOUT_FILENO);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawnError = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    CloseIfOpen(stdinRead);
    CloseIfOpen(stdoutWrite);
    if (spawnError != 0) {
        CloseIfOpen(stdinWrite);
        CloseIfOpen(stdoutRead);
        return SpawnResult::SpawnFailed;
    }
    // The parent never blocks on the pipes: waiting is poll's, against the request's deadline.
    SetNonBlocking(stdinWrite);
    SetNonBlocking(stdoutRead);
    helper = {pid, stdinWrite, stdoutRead};
    return SpawnResult::Spawned;
}

ExchangeResult Exchange(pid_t pid, int requestFd, int responseFd, tarvo::Span<const char> request,
                        Clock::time_point deadline) {
    ExchangeResult result;
    size_t written = 0;
    if (request.empty()) {
        CloseIfOpen(requestFd);
        result.requestWritten = true;
    }
    // A process the helper started may keep its output open after it exits (a background child
    // inherits the descriptor), so the end of output alone cannot tell that the answer is complete.
    int exitFd = OpenProcessDescriptor(pid);
    bool exited = false;
    Clock::time_point graceEnd = kNoDeadline;
    std::vector<char> chunk(64 * 1024);
    bool outputOpen = true;
    while (outputOpen) {
        // Once the helper has exited, the grace period bounds the wait, not the request's limit.
        const Clock::time_point waitEnd = exited ? graceEnd : deadline;
        if (Passed(waitEnd)) {
            result.end = exited ? ExchangeEnd::HelperExited : ExchangeEnd::TimedOut;
            break;
        }
        pollfd fds[3];
        nfds_t count = 0;
        const bool writing = requestFd >= 0;
        if (writing) {
            fds[count++] = {requestFd, POLLOUT, 0};
        }
        const nfds_t responseIndex = count;
        fds[count++] = {responseFd, POLLIN, 0};
        const bool watchingExit = !exited && exitFd >= 0;
        const nfds_t exitIndex = count;
        if (watchingExit) {
            fds[count++] = {exitFd, POLLIN, 0};
        }
        int timeout = PollTimeout(waitEnd);
        if (!exited && exitFd < 0) {
            const int check = static_cast<int>(kExitCheckInterval.count());
            timeout = timeout < 0 ? check : std::min(timeout, check);
        }
        const int ready = poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (!exited && (watchingExit ? fds[exitIndex].revents != 0 : exitFd < 0 && HasExited(pid))) {
            // What the helper wrote is in the pipe already; the reads below and the next rounds
            // take it.
            exited = true;
            graceEnd = Clock::now() + kOutputGraceAfterExit;
        }
        if (ready == 0) {
            continue; // the deadline check above ends the loop
        }
        if (writing && fds[0].revents != 0) {
            bool failed = false;
            while (written < request.size()) {
                const ssize_t n = write(requestFd, request.data() + written, request.size() - written);
                if (n > 0) {
                    written += static_cast<size_t>(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                } else {
                    // EPIPE: the helper is gone or closed its input.
                    failed = true;
                    break;
                }
            }
            if (failed || written == request.size()) {
                result.requestWritten = !failed;
                // End of input for the helper.
                CloseIfOpen(requestFd);
            }
        }
        if (fds[responseIndex].revents != 0) {
            for (;;) {
                const ssize_t n = read(responseFd, chunk.data(), chunk.size());
                if (n > 0) {
                    result.output.insert(result.output.end(), chunk.data(), chunk.data() + n);
                    if (!CanBeginResponse(result.output)) {
                        result.end = ExchangeEnd::MalformedResponse;
                        outputOpen = false;
                        break;
                    }
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                } else {
                    // End of file, or a read error: what was read is kept.
                    outputOpen = false;
                    break;
                }
            }
        }
    }
    CloseIfOpen(requestFd);
    CloseIfOpen(responseFd);
    CloseIfOpen(exitFd);
    return result;
}

namespace {

// Blocks until the child has exited, leaving it unreaped.
void WaitExitedUnreaped(pid_t pid) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

} // namespace

bool WaitForExit(pid_t pid, Clock::time_point deadline) {
    if (deadline == kNoDeadline) {
        WaitExitedUnreaped(pid);
        return true;
    }
    // A process descriptor turns readable when the child exits, so poll waits against the deadline.
    const int pidfd = OpenProcessDescriptor(pid);
    if (pidfd >= 0) {
        int ready = 0;
        do {
            pollfd fd = {pidfd, POLLIN, 0};
            ready = poll(&fd, 1, PollTimeout(deadline));
        } while ((ready < 0 && errno == EINTR) || (ready == 0 && !Passed(deadline)));
        close(pidfd);
        if (ready <= 0) {
            return false;
        }
        WaitExitedUnreaped(pid);
        return true;
    }
    // Without process descriptors (an old kernel or a sandbox), look again with growing pauses.
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
            if (errno == EINTR) {
                continue;
            }
            return true; // not our child any more: nothing to wait for
        }
        if (info.si_pid == pid) {
            return true;
        }
        if (Passed(deadline)) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

int Reap(pid_t pid) {
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) {
            return status;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

} // namespace tarvo::mesh::process
