#pragma once

#include <imgui.h>

namespace ordwin::studio {

// The studio's look, applied over the framework theme: the same sizes, bluer greys.
void ApplyStudioTheme(const ImVec4& accent);

} // namespace ordwin::studio
