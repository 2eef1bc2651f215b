#include "tarvo_mesh/mesh_cli_client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include "mesh_cli_client_internal.h"
#include "mesh_cli_messages.h"
#include "mesh_cli_process.h"
#include "tarvo_mesh/mesh_cli_adapter.h"
#include "tarvo_mesh/mesh_operations.h"

namespace tarvo::mesh {

namespace fs = std::filesystem;

namespace {

// Process-wide state, alive until the process exits (never destroyed, so a request still running
// on another thread while statics are torn down finds it intact).
struct ClientState {
    // Held from pipe creation until the new helper is registered in flight: a cancel then either
    // finds the helper in the list or has already advanced the generation the request started with.
    std::mutex spawnLock;
    std::mutex inFlightLock;
    std::vector<pid_t> inFlight;
    // Advanced by every cancel, under inFlightLock.
    uint64_t cancelGeneration = 0;
    std::once_flag sigpipeIgnored;
    std::atomic<int64_t> timeoutNanoseconds{int64_t(600) * 1000 * 1000 * 1000};
};

ClientState& State() {
    static ClientState* state = new ClientState();
    return *state;
}

// Whether the path names something that is there (a directory counts too); false when it is
// missing or cannot be queried.
bool IsPresent(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    return !error && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

std::string ExecutablePath() {
    std::error_code error;
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    const std::string text = path.string();
    return text.substr(0, text.find('\0'));
}

uint64_t CurrentCancelGeneration() {
    ClientState& state = State();
    std::lock_guard lock(state.inFlightLock);
    return state.cancelGeneration;
}

// Registers the new helper; kills it at once when a cancel came after its request began.
void RegisterInFlight(pid_t pid, uint64_t generationAtStart) {
    ClientState& state = State();
    std::lock_guard lock(state.inFlightLock);
    state.inFlight.push_back(pid);
    if (state.cancelGeneration != generationAtStart) {
        kill(pid, SIGKILL);
    }
}

void UnregisterInFlight(pid_t pid) {
    ClientState& state = State();
    std::lock_guard lock(state.inFlightLock);
    std::erase(state.inFlight, pid);
}

process::Clock::time_point RequestDeadline(process::Clock::time_point start) {
    const int64_t limit = State().timeoutNanoseconds.load();
    if (limit <= 0) {
        return process::kNoDeadline;
    }
    const auto left = process::kNoDeadline - start;
    const auto wanted = std::chrono::nanoseconds(limit);
    return wanted >= left ? process::kNoDeadline : start + std::chrono::duration_cast<process::Clock::duration>(wanted);
}

} // namespace

std::string FindMeshCliPathFor(const char* variable, const std::string& executablePath) {
    if (variable != nullptr && variable[0] != '\0') {
        // Set, the variable decides alone.
        std::error_code error;
        const fs::path canonical = fs::weakly_canonical(fs::path(variable), error);
        if (error) {
            return {};
        }
        const fs::file_status status = fs::status(canonical, error);
        return !error && fs::is_regular_file(status) ? canonical.string() : std::string();
    }
    if (executablePath.empty()) {
        return {};
    }
    const fs::path folder = fs::path(executablePath).parent_path();
    const fs::path beside = folder / "ordwin_mesh_cli";
    if (IsPresent(beside)) {
        return beside.string();
    }
    const fs::path packaged = folder / ".." / ".." / "ordwin_mesh_cli" / "_native" / "ordwin_mesh_cli";
    if (!IsPresent(packaged)) {
        return {};
    }
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(packaged, error);
    return error ? packaged.string() : canonical.string();
}

std::string FindMeshCliPath() {
    return FindMeshCliPathFor(std::getenv("ORDWIN_MESH_CLI_PATH"), ExecutablePath());
}

std::string ResolveMeshCliPath() {
    return FindMeshCliPath();
}

size_t CountInFlightMeshCli() {
    ClientState& state = State();
    std::lock_guard lock(state.inFlightLock);
    return state.inFlight.size();
}

void SetMeshCliTimeoutSeconds(double seconds) {
    int64_t nanoseconds = 0;
    if (seconds > 0.0 && std::isfinite(seconds)) {
        // Saturated, and at least 1 ns so that a tiny positive limit stays a limit.
        const double scaled = std::min(seconds * 1e9, 9.2e18);
        nanoseconds = std::max<int64_t>(static_cast<int64_t>(scaled), 1);
    }
    State().timeoutNanoseconds = nanoseconds;
}

void CancelInFlightMeshCli() {
    ClientState& state = State();
    std::lock_guard lock(state.inFlightLock);
    ++state.cancelGeneration;
    // Every id here belongs to a child that has not been reaped yet (a waiting thread removes its
    // id before it reaps), so no id can have been reused by another process.
    for (pid_t pid : state.inFlight) {
        kill(pid, SIGKILL);
    }
}

std::vector<char> InvokeMeshCli(cli::GeometryOp op, tarvo::Span<const char> payload, tarvo::Error& error) {
    return InvokeMeshCli(std::string(), op, payload, error);
}

std::vector<char> InvokeMeshCli(const std::string& extraArgument, cli::GeometryOp op, tarvo::Span<const char> payload,
                                tarvo::Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    const process::Clock::time_point deadline = RequestDeadline(process::Clock::now());
    const uint64_t generation = CurrentCancelGeneration();
    const std::string path = FindMeshCliPath();
    if (path.empty()) {
        TARVO_SET_ERROR(error, messages::kHelperNotFound);
        return {};
    }
    const std::vector<char> frame = cli::EncodeRequestFrame(op, payload);

    ClientState& state = State();
    // A helper that dies early turns a write into EPIPE instead of ending this process. Helpers
    // inherit the disposition.
    std::call_once(state.sigpipeIgnored, [] { signal(SIGPIPE, SIG_IGN); });

    process::SpawnedHelper helper;
    process::SpawnResult spawned;
    {
        std::lock_guard lock(state.spawnLock);
        std::vector<std::string> arguments;
        if (!extraArgument.empty()) {
            arguments.push_back(extraArgument);
        }
        spawned = process::SpawnWithPipes(path, arguments, helper);
        if (spawned == process::SpawnResult::Spawned) {
            RegisterInFlight(helper.pid, generation);
        }
    }
    switch (spawned) {
    case process::SpawnResult::Spawned:
        break;
    case process::SpawnResult::StdinPipeFailed:
        TARVO_SET_ERROR(error, messages::kStdinPipeFailed);
        return {};
    case process::SpawnResult::StdoutPipeFailed:
        TARVO_SET_ERROR(error, messages::kStdoutPipeFailed);
        return {};
    case process::SpawnResult::SpawnFailed:
        TARVO_SET_ERROR(error, messages::kSpawnFailed);
        return {};
    }

    process::ExchangeResult exchange =
        process::Exchange(helper.pid, helper.requestFd, helper.responseFd, frame, deadline);
    // Killing our own child before it is reaped cannot reach another process.
    bool killed =
        exchange.end == process::ExchangeEnd::TimedOut || exchange.end == process::ExchangeEnd::MalformedResponse;
    if (killed) {
        kill(helper.pid, SIGKILL);
    }
    bool timedOut = exchange.end == process::ExchangeEnd::TimedOut;
    if (!process::WaitForExit(helper.pid, killed ? process::kNoDeadline : deadline)) {
        // It closed its output but does not exit.
        kill(helper.pid, SIGKILL);
        timedOut = true;
        process::WaitForExit(helper.pid, process::kNoDeadline);
    }
    UnregisterInFlight(helper.pid);
    const int status = process::Reap(helper.pid);

    // Why this side killed the helper comes first; then how the helper ended, then what it said.
    const char* message = nullptr;
    std::vector<char> response;
    uint32_t responseStatus = 0;
    if (timedOut) {
        message = messages::kTimedOut;
    } else if (exchange.end == process::ExchangeEnd::MalformedResponse) {
        message = messages::kMalformedResponse;
    } else if (status != -1 && WIFSIGNALED(status)) {
        message = messages::SignalMessage(WTERMSIG(status));
    } else if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        message = messages::ExitStatusMessage(WEXITSTATUS(status));
    } else if (!exchange.requestWritten) {
        message = messages::kWriteFailed;
    } else if (!cli::DecodeResponseFrame(exchange.output, responseStatus, response)) {
        message = messages::kMalformedResponse;
    } else if (responseStatus != 0) {
        message = messages::HelperText(std::string_view(response.data(), response.size()));
    }
    if (message != nullptr) {
        TARVO_SET_ERROR(error, message);
        return {};
    }
    return response;
}

} // namespace tarvo::mesh

// The operations answered by one mesh.

namespace tarvo::mesh {

namespace {

// Converts and writes one input mesh; on failure the error holds the engine's message and the
// request is never sent (InvokeMeshOp does nothing then).
void WriteInputMesh(cli::PayloadWriter& writer, const tarvo::MeshDataView& mesh, tarvo::Error& error) {
    const cli::MeshData wire = cli_adapter::ToCliMeshData(mesh, error);
    if (error.IsOK()) {
        writer.WriteMeshData(wire);
    }
}

void WritePath(cli::PayloadWriter& writer, std::string_view path) {
    writer.WriteByteArray(tarvo::Span<const char>(path.data(), path.size()));
}

} // namespace

tarvo::MeshData InvokeMeshOp(cli::GeometryOp op, const cli::PayloadWriter& request, tarvo::Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    const std::vector<char> response = InvokeMeshCli(op, request.Bytes(), error);
    if (!error.IsOK()) {
        return {};
    }
    cli::PayloadReader reader(response.data(), response.size());
    cli::MeshData mesh;
    if (!reader.ReadMeshData(mesh) || !reader.AtEnd()) {
        TARVO_SET_ERROR(error, messages::kMalformedMeshResponse);
        return {};
    }
    return cli_adapter::FromCliMeshData(mesh, error);
}

tarvo::MeshData ReconstructSurfaceFromSdf(const tarvo::GridSdfDataView& sdf, tarvo::Error& error) {
    const cli::ScalarField3d field = cli_adapter::ToCliScalarField(sdf, error);
    if (!error.IsOK()) {
        return {};
    }
    cli::PayloadWriter writer;
    writer.WriteScalarField3d(field);
    return InvokeMeshOp(cli::GeometryOp::ReconstructSurfaceFromSdf, writer, error);
}

tarvo::MeshData TessellateStep(std::string_view stepPath, const StepTessellationParams& params, tarvo::Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    cli::PayloadWriter writer;
    WritePath(writer, stepPath);
    writer.WriteStepTessellationParams(params);
    return InvokeMeshOp(cli::GeometryOp::TessellateStep, writer, error);
}

tarvo::MeshData MeshStepBody(std::string_view stepPath, const StepMeshBodyParams& params, tarvo::Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    cli::PayloadWriter writer;
    WritePath(writer, stepPath);
    writer.WriteStepMeshBodyParams(params);
    return InvokeMeshOp(cli::GeometryOp::MeshStepBody, writer, error);
}

tarvo::MeshData CleanupMesh(const tarvo::MeshDataView& mesh, tarvo::Error& error) {
    cli::PayloadWriter writer;
    WriteInputMesh(writer, mesh, error);
    return InvokeMeshOp(cli::GeometryOp::CleanupMesh, writer, error);
}

tarvo::MeshData CloseMesh(const tarvo::MeshDataView& mesh, const MeshClosureParams& params, tarvo::Error& error) {
    cli::PayloadWriter writer;
    WriteInputMesh(writer, mesh, error);
    writer.WriteMeshClosureParams(params);
    return InvokeMeshOp(cli::GeometryOp::CloseMesh, writer, error);
}

tarvo::MeshData EdgeSwapMesh(const tarvo::MeshDataView& mesh, const tarvo::MeshDataView& reference,
                             const MeshEdgeSwapParams& params, tarvo::Error& error) {
    cli::PayloadWriter writer;
    WriteInputMesh(writer, mesh, error);
    WriteInputMesh(writer, reference, error);
    writer.WriteMeshEdgeSwapParams(params);
    return InvokeMeshOp(cli::GeometryOp::EdgeSwapMesh, writer, error);
}

tarvo::MeshData DecimateMesh(const tarvo::MeshDataView& mesh, const MeshDecimateParams& params, tarvo::Error& error) {
    cli::PayloadWriter writer;
    WriteInputMesh(writer, mesh, error);
    writer.WriteMeshDecimateParams(params);
    return InvokeMeshOp(cli::GeometryOp::DecimateMesh, writer, error);
}

} // namespace tarvo::mesh
