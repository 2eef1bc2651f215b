#pragma once

#include "tarvo_core/export.h"

namespace tarvo::log_impl {

// Whether a sink other than the default one is in force (log.cpp): a library that must not write
// to standard output sends its lines elsewhere while the default sink is.
TARVO_CORE_API bool IsOwnLogFnInstalled();

} // namespace tarvo::log_impl
