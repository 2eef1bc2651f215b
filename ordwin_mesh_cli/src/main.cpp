// ordwin_mesh_cli, our stand-in helper: reads one request frame from standard input until its end,
// writes one response frame to standard output and exits with code 0, a failure response included.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cleanup_mesh.h"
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

// False once the reader has gone away.
bool WriteAll(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, size);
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

std::vector<char> Failure(const std::string& text) {
    return cli::EncodeResponseFrame(1, tarvo::Span<const char>(text.data(), text.size()));
}

[[noreturn]] void SleepForEver() {
    for (;;) {
        pause();
    }
}

// The response frame to a request, as a helper that behaves would answer it.
std::vector<char> Answer(const std::vector<char>& input) {
    cli::GeometryOp op{};
    std::vector<char> payload;
    Request request;
    if (!cli::DecodeRequestFrame(input, op, payload) || !ReadRequest(op, payload, request)) {
        return Failure("Malformed request.");
    }
    std::string failure;
    if (op == cli::GeometryOp::CleanupMesh) {
        cli::MeshData cleaned;
        if (!CleanupMesh(request.meshes[0], cleaned, failure)) {
            return Failure(failure);
        }
        cli::PayloadWriter writer;
        writer.WriteMeshData(cleaned);
        return cli::EncodeResponseFrame(0, writer.Bytes());
    }
    return Failure(std::string(OperationName(op)) + " is not supported by this helper.");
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

} // namespace

int main(int argc, char** argv) {
    FaultMode mode;
    std::string failure;
    if (!ParseFaultMode(argc, argv, mode, failure)) {
        ReadAllInput();
        WriteAll(Failure(failure));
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
        std::vector<char> frame = Answer(input);
        frame.push_back('\0');
        WriteAll(frame);
        SleepForEver();
    }
    case Fault::FailExit2:
        WriteAll(Failure("The request failed on purpose."));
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
    case Fault::Slow:
        std::this_thread::sleep_for(std::chrono::milliseconds(mode.slowMilliseconds));
        break;
    default:
        break;
    }
    WriteAll(Answer(input));
    return 0;
}
