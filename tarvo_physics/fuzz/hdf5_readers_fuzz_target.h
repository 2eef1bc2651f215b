#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo::fuzz {

// Runs every reader of HDF5 data over one file image: the articulated parameter readers, the
// experimental model data reader (which reaches the decoder network loader) and a walk of the
// group reader over everything in the file. Malformed input must only ever give error records.
// Returns how many of the readers succeeded: the articulated reader, the experimental data
// reader and the opening of a group reader.
int RunHdf5Readers(const uint8_t* data, size_t size);

} // namespace tarvo::fuzz
