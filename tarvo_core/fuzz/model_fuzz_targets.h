#pragma once

// Targets of the libFuzzer harnesses for the model file readers (HDF5 images and JSON text). The
// same functions run over the checked-in corpus as an ordinary test.

#include <cstddef>
#include <cstdint>

namespace tarvo_fuzz {

// Reads the input as an HDF5 model file image. When that succeeds, auto-corrects and validates a
// copy, writes the model as HDF5 and reads it back; false when the second read fails or differs.
bool LoadModelHdf5AndCheck(const uint8_t* data, size_t size);

// Reads the input as JSON model text. When that succeeds, auto-corrects and validates a copy and
// checks that the model's JSON text reads back into the same text; false when that fails.
bool LoadModelJsonAndCheck(const uint8_t* data, size_t size);

} // namespace tarvo_fuzz
