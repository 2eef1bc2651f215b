#pragma once

#include <memory>

#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/group_rw_h5.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// CreateGroupReaderFromBytesHDF5 without its reading of the whole image in a child process, for
// callers whose own reading already ran there (hdf5::CheckReadableInChildProcess) or images the
// process wrote itself.
std::unique_ptr<GroupReader> CreateGroupReaderFromCheckedBytesHDF5(Span<const char> bytes, Error& error,
                                                                   Allocator* allocator);

} // namespace tarvo
