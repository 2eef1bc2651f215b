/*
 * Draws short texts over the viewport image at points of the 3D scene, from a list that the caller
 * owns. DrawWorldLabels combines the two matrices once, measures each text and asks
 * ProjectWorldLabel for its corner. Labels stay in the list until ClearWorldLabels empties it.
 */
#include "rendering/world_labels.h"

namespace ordwin::studio {

using filament::math::double4;
using filament::math::mat4;

namespace {
// Black at alpha 160, one point down and right of the text.
constexpr ImU32 kShadowColor = 0xA0000000;
} // namespace

void AddWorldLabel(std::vector<WorldLabel>& labels, const std::string& text, const filament::math::float3& position,
                   const filament::math::float4& color, const filament::math::float2& screenOffset) {
    labels.push_back(WorldLabel{position, text, color, screenOffset});
}

std::optional<ImVec2> ProjectWorldLabel(const WorldLabel& label, const mat4& viewProjection, ImVec2 imageMin,
                                        ImVec2 imageSize, ImVec2 textSize) {
    const double4 clip = viewProjection * double4(label.position.x, label.position.y, label.position.z, 1.0);
    // A w of zero would divide by zero, and a negative one would mirror a point behind the camera
    // into the image.
    if (clip.w <= 0.0) {
        return std::nullopt;
    }
    // With clip x 1 and w 2, an image 800 wide starting at 0 and text 40 wide, ndcX is 0.25 and x
    // is 800 * 0.75 - 20 = 580. For y the sign flips, because clip space points up and the UI
    // down.
    const double ndcX = clip.x / clip.w * 0.5;
    const double ndcY = clip.y / clip.w * 0.5;
    const double x = imageMin.x + imageSize.x * (ndcX + 0.5) - 0.5 * textSize.x + label.screenOffset.x;
    const double y = imageMin.y + imageSize.y * (0.5 - ndcY) - 0.5 * textSize.y + label.screenOffset.y;
    return ImVec2(static_cast<float>(x), static_cast<float>(y));
}

void DrawWorldLabels(const std::vector<WorldLabel>& labels, const mat4& viewMatrix, const mat4& projectionMatrix,
                     ImVec2 imageMin, ImVec2 imageSize) {
    if (labels.empty()) {
        return;
    }
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    const mat4 viewProjection = projectionMatrix * viewMatrix;
    for (const WorldLabel& label : labels) {
        const char* text = label.text.c_str();
        const ImVec2 textSize = ImGui::CalcTextSize(text, nullptr, false, -1.0f);
        const std::optional<ImVec2> at = ProjectWorldLabel(label, viewProjection, imageMin, imageSize, textSize);
        if (!at) {
            continue;
        }
        // The shadow goes in first so that the text covers it.
        drawList->AddText(ImVec2(at->x + 1.0f, at->y + 1.0f), kShadowColor, text);
        const ImVec4 color(label.color.x, label.color.y, label.color.z, label.color.w);
        drawList->AddText(*at, ImGui::ColorConvertFloat4ToU32(color), text);
    }
}

void ClearWorldLabels(std::vector<WorldLabel>& labels) { labels.clear(); }

} // namespace ordwin::studio
