#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvo_core/utils/span.h"

// One helper process: spawned on two pipes, fed its request while its answer is read, waited for
// and reaped. Nothing here keeps state between calls; the client holds the locks and the list of
// helpers in flight.

namespace tarvo::mesh::process {

using Clock = std::chrono::steady_clock;
// The deadline of a request without a time limit.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// The largest response payload a helper may announce.
inline constexpr uint64_t kMaxResponsePayloadBytes = uint64_t(1) << 30;

enum class SpawnResult { Spawned, StdinPipeFailed, StdoutPipeFailed, SpawnFailed };

struct SpawnedHelper {
    pid_t pid = -1;
    // The parent's ends: the helper's standard input and standard output.
    int requestFd = -1;
    int responseFd = -1;
};

// Spawns program (no shell, no PATH search) with the arguments after argv[0], this process's
// environment and standard error, its standard input and output on two new pipes. Every
// descriptor made here is close-on-exec, so a helper spawned concurrently inherits none of them. On
// failure nothing is left open.
SpawnResult SpawnWithPipes(const std::string& program, const std::vector<std::string>& arguments,
                           SpawnedHelper& helper);

// How long output is still waited for once the helper has exited. Its own output is in the pipe by
// then; only a process it left behind can hold the pipe open, and is not waited for.
inline constexpr std::chrono::milliseconds kOutputGraceAfterExit{100};

enum class ExchangeEnd {
    // The helper closed its standard output.
    EndOfOutput,
    // The helper exited, and its output stayed open (held by a process it started) until the
    // grace period after its exit ended.
    HelperExited,
    TimedOut,
    // The output cannot begin a response frame: a wrong magic, an announced payload above
    // kMaxResponsePayloadBytes, or bytes past the announced frame.
    MalformedResponse,
};

struct ExchangeResult {
    ExchangeEnd end = ExchangeEnd::EndOfOutput;
    bool requestWritten = false;
    std::vector<char> output;
};

// Writes the request and reads the response at the same time, so that neither side can block the
// other, until the helper's output ends, the helper has exited and kOutputGraceAfterExit has
// passed, the deadline passes (while the helper runs) or the output turns out malformed. The
// helper (pid, not yet reaped) is left unreaped. The request descriptor is closed once the whole
// request is written (or a write failed); both descriptors are closed on return. The output grows
// with the bytes received.
ExchangeResult Exchange(pid_t pid, int requestFd, int responseFd, tarvo::Span<const char> request,
                        Clock::time_point deadline);

// Waits until the child has exited, leaving it unreaped (its process id cannot be reused yet);
// false when the deadline passed first.
bool WaitForExit(pid_t pid, Clock::time_point deadline);
// Reaps the exited child and returns its wait status; -1 when it cannot be had (the child was
// reaped elsewhere).
int Reap(pid_t pid);

} // namespace tarvo::mesh::process
