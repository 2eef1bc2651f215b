#pragma once

// Descriptions of the engine's core value types. Each one alone decides how the type looks in every
// JSON file and byte payload, and its full name feeds type ids and the protocol-version hash, so the
// names are spelled exactly as registered here:
//   tarvo::TimeStep          enumeration over int32: "Current" 1, "StageStart" 0, "Previous" -1
//   tarvo::Simd<float,4>     fixed array of 4 floats
//   tarvo::NdArray<float,3>  fixed array of 3 floats (registration.h)
//   tarvo::Quaternion        fixed array of 4 floats x, y, z, w
//   tarvo::TransformRT       structure {rotation, translation}, memcopy-safe (32 raw bytes)
//   tarvo::DynamicArray<E>   resizable array (registration.h), e.g. "tarvo::DynamicArray<int32>"
//   tarvo::DynamicString     string kind
//   tarvo::Handle            structure {value: uint64}; the typed handles derive from it and are
//                            written as its one field

#include "tarvo_core/export.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/time_step.h"
#include "tarvo_core/utils/transform.h"

SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::TimeStep)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::Simd<float, 4>)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::Quaternion)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::TransformRT)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::DynamicString)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::Handle)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::ShapeHandle)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::SceneHandle)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::QueryHandle)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::CallbackHandle)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::ActorHandle)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::ConstraintHandle)
