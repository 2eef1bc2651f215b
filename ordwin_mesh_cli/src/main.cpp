// ordwin_mesh_cli, our stand-in helper: reads one request frame from standard input until its end,
// writes one response frame to standard output and exits with code 0, a failure response included.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "cleanup_mesh.h"
#include "close_mesh.h"
#include "decimate_mesh.h"
#include "edge_swap.h"
#include "hausdorff.h"
#include "remesh_surface.h"
#include "sdf_surface.h"
#include "step_mesh.h"
#include "fault_modes.h"
#include "requests.h"
#include "tarvo_mesh/mesh_cli_protocol.h"

namespace {

using namespace ordwin::mesh_cli;
namespace cli = tarvo::mesh::cli;

std::vector<char> ReadAllInput() {
    std::vector<char> input;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
        if (n > 0) {
            input.insert(input.end(), chunk, chunk + n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return input;
        }
    }
}

// Where responses go: the process's standard output as it was at start. Standard output itself then
// points at standard error, so that whatever a library prints cannot mix into the response.
int responseFd = STDOUT_FILENO;

// False once the reader has gone away.
bool WriteAll(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(responseFd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool WriteAll(const std::vector<char>& bytes) {
    return WriteAll(bytes.data(), bytes.size());
}

struct Response {
    uint32_t status = 0;
    std::vector<char> payload;
};

Response Failure(const std::string& text) {
    return {1, std::vector<char>(text.begin(), text.end())};
}

std::vector<char> Frame(const Response& response) {
    return cli::EncodeResponseFrame(response.status, response.payload);
}

[[noreturn]] void SleepForEver() {
    for (;;) {
        pause();
    }
}

Response MeshAnswer(const cli::MeshData& mesh) {
    cli::PayloadWriter writer;
    writer.WriteMeshData(mesh);
    return {0, std::vector<char>(writer.Data(), writer.Data() + writer.Size())};
}

// The operation's answer, or false with the text of its failure.
bool Run(const Request& request, Response& response, std::string& failure) {
    const std::vector<cli::MeshData>& meshes = request.meshes;
    cli::MeshData mesh;
    bool done = false;
    switch (request.op) {
    case cli::GeometryOp::RemeshSurface:
        done = CheckMesh(meshes[0], failure) && RemeshSurface(meshes[0], request.remeshing, mesh, failure);
        break;
    case cli::GeometryOp::ReconstructSurfaceFromSdf:
        done = ReconstructSurfaceFromSdf(request.field, mesh, failure);
        break;
    case cli::GeometryOp::ApproximateHausdorffDistance: {
        double distance = 0.0;
        if (!CheckMesh(meshes[0], failure) || !CheckMesh(meshes[1], failure) ||
            !ApproximateHausdorffDistance(meshes[0], meshes[1], distance, failure)) {
            return false;
        }
        cli::PayloadWriter writer;
        writer.WriteDouble(distance);
        response = {0, std::vector<char>(writer.Data(), writer.Data() + writer.Size())};
        return true;
    }
    case cli::GeometryOp::TessellateStep:
        done = TessellateStep(request.stepPath, request.tessellation, mesh, failure);
        break;
    case cli::GeometryOp::MeshStepBody:
        done = MeshStepBody(request.stepPath, request.bodyMeshing, mesh, failure);
        break;
    case cli::GeometryOp::CleanupMesh:
        done = CleanupMesh(meshes[0], mesh, failure);
        break;
    case cli::GeometryOp::CloseMesh:
        done = CheckMesh(meshes[0], failure) && CloseMesh(meshes[0], request.closure, mesh, failure);
        break;
    case cli::GeometryOp::EdgeSwapMesh:
        done = CheckMesh(meshes[0], failure) && CheckMesh(meshes[1], failure) &&
               EdgeSwapMesh(meshes[0], meshes[1], request.edgeSwap, mesh, failure);
        break;
    case cli::GeometryOp::DecimateMesh:
        done = CheckMesh(meshes[0], failure) && DecimateMesh(meshes[0], request.decimation, mesh, failure);
        break;
    case cli::GeometryOp::ExportStepVisual:
        failure = "ExportStepVisual is not supported by this helper.";
        return false;
    }
    if (done) {
        response = MeshAnswer(mesh);
    }
    return done;
}

// The response to a request, as a helper that behaves would answer it.
Response Answer(const std::vector<char>& input) {
    cli::GeometryOp op{};
    std::vector<char> payload;
    Request request;
    if (!cli::DecodeRequestFrame(input, op, payload) || !ReadRequest(op, payload, request)) {
        return Failure("Malformed request.");
    }
    std::string failure;
    Response response;
    try {
        if (!Run(request, response, failure)) {
            return Failure(failure);
        }
    } catch (const std::exception& caught) {
        return Failure(std::string(OperationName(op)) + " failed: " + caught.what());
    }
    return response;
}

// The answer with its last index moved one past the vertices (answers that are not meshes stay).
Response WithBadIndex(Response response) {
    cli::MeshData mesh;
    cli::PayloadReader reader(response.payload.data(), response.payload.size());
    if (response.status == 0 && reader.ReadMeshData(mesh) && reader.AtEnd() && !mesh.connectivity.empty()) {
        mesh.connectivity.back() = static_cast<int32_t>(mesh.coordinates.size() / 3);
        return MeshAnswer(mesh);
    }
    return response;
}

Response OneStatus() {
    const tarvo::mesh::VisualExportStatus statuses[] = {tarvo::mesh::VisualExportStatus::Written};
    cli::PayloadWriter writer;
    writer.WriteVisualExportStatuses(statuses);
    return {0, std::vector<char>(writer.Data(), writer.Data() + writer.Size())};
}

// Bytes that never begin with the frame magic, from a fixed seed.
[[noreturn]] void WriteGarbageForEver() {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    std::vector<char> block(65536);
    for (;;) {
        for (char& byte : block) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            byte = static_cast<char>(state >> 56);
        }
        block[0] = 'x';
        if (!WriteAll(block)) {
            std::exit(0);
        }
    }
}

std::vector<char> Header(uint32_t status, uint64_t length) {
    cli::PayloadWriter writer;
    writer.WriteU32(cli::kFrameMagic);
    writer.WriteU32(status);
    writer.WriteU64(length);
    return std::vector<char>(writer.Data(), writer.Data() + writer.Size());
}

// Whether the reading end of the response pipe has been closed (nothing else tells a writer
// that is not writing).
bool ReaderGone() {
    struct stat status {};
    if (fstat(responseFd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
        return false;
    }
    pollfd output = {responseFd, 0, 0};
    return poll(&output, 1, 0) == 1 && (output.revents & POLLERR) != 0;
}

// The client waits on this process alone: when it dies (killed, crashed), nobody is left to read
// the answer or to reap us, so we are killed with it instead of computing on for nobody. A client
// that died before the request took effect has already closed its end of the output.
bool DieWithParent() {
    return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && !ReaderGone();
}

// A child that keeps the output open after this process exits, as a background process started by
// a real helper would, until the reader closes its end (at most a minute).
void LeaveChildHoldingOutput() {
    if (fork() != 0) {
        return;
    }
    for (int waited = 0; waited < 60 && !ReaderGone(); ++waited) {
        pollfd output = {responseFd, 0, 0};
        poll(&output, 1, 1000);
    }
    _exit(0);
}

} // namespace

int main(int argc, char** argv) {
    FaultMode mode;
    std::string failure;
    responseFd = dup(STDOUT_FILENO);
    if (responseFd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0 || !DieWithParent()) {
        return 1;
    }
    if (!ParseFaultMode(argc, argv, mode, failure)) {
        ReadAllInput();
        WriteAll(Frame(Failure(failure)));
        return 0;
    }
    switch (mode.fault) {
    case Fault::Exit0NoRead:
        // Whether a request fits the pipe, not how fast the client is scheduled, decides whether
        // its write fails.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return 0;
    case Fault::NoRead:
        SleepForEver();
    default:
        break;
    }

    const std::vector<char> input = ReadAllInput();
    switch (mode.fault) {
    case Fault::Crash:
        // The default action, not a sanitizer's handler, so the process ends by the signal.
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
        return 0;
    case Fault::Hang:
        SleepForEver();
    case Fault::Garbage:
        WriteGarbageForEver();
    case Fault::Oversized:
        WriteAll(Header(0, uint64_t(1) << 40));
        SleepForEver();
    case Fault::Truncated: {
        std::vector<char> frame = Header(0, 64);
        frame.resize(frame.size() + 32, '\0');
        WriteAll(frame);
        return 0;
    }
    case Fault::TrailingByte: {
        std::vector<char> frame = Frame(Answer(input));
        frame.push_back('\0');
        WriteAll(frame);
        SleepForEver();
    }
    case Fault::FailExit2:
        WriteAll(Frame(Failure("The request failed on purpose.")));
        return 2;
    case Fault::EmptyFailure:
        WriteAll(cli::EncodeResponseFrame(1, {}));
        return 0;
    case Fault::BigResponse: {
        // Byte i of the payload is i mod 251, so that the reader can tell a lost or repeated block.
        std::vector<char> payload(size_t(8) << 20);
        for (size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<char>(i % 251);
        }
        WriteAll(cli::EncodeResponseFrame(0, payload));
        return 0;
    }
    case Fault::MeshExtraByte: {
        Response response = Answer(input);
        response.payload.push_back('\0');
        WriteAll(Frame(response));
        return 0;
    }
    case Fault::BadIndex:
        WriteAll(Frame(WithBadIndex(Answer(input))));
        return 0;
    case Fault::OneStatus:
        WriteAll(Frame(OneStatus()));
        return 0;
    case Fault::Slow:
        std::this_thread::sleep_for(std::chrono::milliseconds(mode.slowMilliseconds));
        break;
    case Fault::LeavesChild:
        LeaveChildHoldingOutput();
        break;
    default:
        break;
    }
    WriteAll(Frame(Answer(input)));
    return 0;
}
