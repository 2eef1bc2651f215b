#pragma once

#include <string_view>

#include "tarvo_core/export.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"

// The HDF5 form of an engine model file (conventionally "*.tarvo.h5"). Neither function repairs
// nor validates what it reads: callers run AutoCorrect and Validate.
namespace tarvo::model {

// Writes the model as a new HDF5 file at path. The file is written beside the target and moved
// over it only when complete, so a failed save keeps the previous file.
TARVO_CORE_API void SaveToFileH5(const ModelDataView& model, std::string_view path, Error& error);

// Reads the model file at path into out (reset first; on failure out keeps what was read), in this
// process: no child process reads it first.
TARVO_CORE_API void LoadFromFileUnvalidatedH5(ModelData& out, std::string_view path, Error& error);

// The same over an HDF5 file image in memory; the bytes must outlive the call. The reading runs
// in a child process first: an image that breaks the HDF5 library is refused with "The HDF5
// library could not read the file.".
TARVO_CORE_API void LoadFromBytesUnvalidatedH5(ModelData& out, Span<const char> bytes, Error& error);
// The same, with what the bytes are (a file's path) in the check's log lines.
TARVO_CORE_API void LoadFromBytesUnvalidatedH5(ModelData& out, Span<const char> bytes, std::string_view what,
                                               Error& error);

// Logs a Warning when the HDF5 file at path holds data (groups "rom", "sample_meshes", "bsh")
// that a ModelData cannot carry and that an HDF5 save would therefore drop. Never fails.
TARVO_CORE_API void WarnIfOverwritingExperimentalDataH5(std::string_view path);

} // namespace tarvo::model
