#pragma once

// The target of the libFuzzer harness over the mesh helper protocol: the bytes go through both
// frame decoders and every payload reader. The same function runs over the checked-in corpus as an
// ordinary test.

#include <cstddef>
#include <cstdint>

namespace tarvo_fuzz::mesh_cli {

struct DecodeOutcome {
    bool requestDecoded = false;
    // The request's payload read exactly as its operation's request payload.
    bool requestPayloadRead = false;
    bool responseDecoded = false;
    // Bit k set: the response's payload reads exactly as the success payload of operation k.
    uint32_t responsePayloadOps = 0;
    // Every frame, element and payload that decoded was written back to the same bytes.
    bool roundTripsHeld = true;
};

// Decodes the bytes as a request frame, as a response frame, and from their first byte with each
// payload reader on its own.
DecodeOutcome DecodeFromMemory(const uint8_t* data, size_t size);

} // namespace tarvo_fuzz::mesh_cli
