#pragma once

#include <cstdint>

#include "tarvo_core/reflection/registration.h"

namespace reflection_test {

// A scoped enumeration over int32 with a negative item and an alias ("Old" for Previous); its
// registration is in scalar_type_info_test.cpp.
enum class Phase : int32_t { Current = 1, StageStart = 0, Previous = -1 };

// A small memcopy-safe structure; registered in type_names_test.cpp.
struct Point {
    float x = 0.0f;
    float y = 0.0f;
};

} // namespace reflection_test

SR_DeclareTypeInfo(, reflection_test::Phase)
SR_DeclareTypeInfo(, reflection_test::Point)
