#pragma once

// Descriptions of the core types a debug viewer reads (the debug protocol's log lines and
// coordinate space), kept apart from core_types.h so that only their users depend on them:
//   tarvo::LogChannel           enumeration over int32: "Verbose" 0, "Info" 1, "Warning" 2, "Error" 3
//   tarvo::CoordinateSpaceAxes  enumeration over uint16: the 48 conventions in the order of
//                               GetCoordinateSpaceAxesItems, each item followed by its display name
//   tarvo::CoordinateSpace      structure {axes, unitsPerMeter}, memcopy-safe

#include "tarvo_core/export.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_core/utils/log.h"

SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::LogChannel)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::CoordinateSpaceAxes)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::CoordinateSpace)
