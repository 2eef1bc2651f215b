#pragma once

#include <string>

namespace ordwin::mesh_cli {

// Ways the helper misbehaves on request, one real process behind every failure path of the client.
enum class Fault {
    None,
    Crash,          // SIGSEGV after reading the request
    Hang,           // sleeps for ever after reading the request
    NoRead,         // sleeps for ever without reading
    Exit0NoRead,    // exits with code 0 without reading, after a pause that lets a small request land in the pipe
    Garbage,        // endless random bytes after reading the request
    Oversized,      // a response header announcing 2^40 bytes, then silence
    Truncated,      // a response header announcing more bytes than follow, then exit
    TrailingByte,   // the proper response and one byte more, then silence
    FailExit2,      // a valid failure response, then exit code 2
    EmptyFailure,   // a failure response without text
    BigResponse,    // a valid 8 MiB success response
    MeshExtraByte,  // the proper answer with one byte more in its payload, in a valid frame
    BadIndex,       // the proper mesh answer with its last index equal to the vertex count
    OneStatus,      // a success answer of one export status, whatever was asked
    Slow,           // waits slowMilliseconds after reading, then answers properly
    LeavesChild,    // answers properly and exits, leaving a child that holds its output open
};

struct FaultMode {
    Fault fault = Fault::None;
    int slowMilliseconds = 0;
};

// "--fault=<mode>" as the first argument, else ORDWIN_MESH_CLI_FAULT; false with the reason for a
// mode that does not exist or another argument.
bool ParseFaultMode(int argc, char** argv, FaultMode& mode, std::string& failure);

} // namespace ordwin::mesh_cli
