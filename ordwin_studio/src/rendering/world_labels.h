#pragma once

#include <imgui.h>

#include <math/mat4.h>
#include <math/vec2.h>
#include <math/vec3.h>
#include <math/vec4.h>

#include <optional>
#include <string>
#include <vector>

namespace ordwin::studio {

// A short text pinned to a point of the 3D scene, drawn over the viewport image by the UI.
struct WorldLabel {
    filament::math::float3 position{0.0f};  // renderer space
    std::string text;
    filament::math::float4 color{1.0f};
    filament::math::float2 screenOffset{0.0f};  // UI points added to the centred position, y down
};

void AddWorldLabel(std::vector<WorldLabel>& labels, const std::string& text, const filament::math::float3& position,
                   const filament::math::float4& color, const filament::math::float2& screenOffset);

// Where a label's text of the given size goes (its top-left corner, in UI points) when the
// view-projection matrix projects its anchor into the image rectangle; none for an anchor in or
// behind the camera plane.
std::optional<ImVec2> ProjectWorldLabel(const WorldLabel& label, const filament::math::mat4& viewProjection,
                                        ImVec2 imageMin, ImVec2 imageSize, ImVec2 textSize);

// Draws every label, centred on its projected anchor with a dark shadow, into the current window's
// draw list. Labels outside the image are still submitted; the window clips them.
void DrawWorldLabels(const std::vector<WorldLabel>& labels, const filament::math::mat4& viewMatrix,
                     const filament::math::mat4& projectionMatrix, ImVec2 imageMin, ImVec2 imageSize);

void ClearWorldLabels(std::vector<WorldLabel>& labels);

} // namespace ordwin::studio
