/*
 * Draws translate, rotate or scale handles over a viewport and edits a 4 by 4 matrix as the user
 * drags one. SetRect, and SetDrawlist where wanted, come before Manipulate, which in one call
 * finds the handle under the pointer, starts, continues or ends a drag, writes the matrix and
 * draws. What a drag needs between frames sits in one static state, so a single drag exists at a
 * time. Each step is computed from the matrix at the click, not the last frame's, which keeps
 * rounding from building up and lets snapping count from the start.
 */
#include "ui/transform_gizmo.h"

#include <math/mat3.h>
#include <math/mat4.h>
#include <math/quat.h>
#include <math/vec2.h>
#include <math/vec3.h>
#include <math/vec4.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ordwin::studio::gizmo {

using filament::math::float2;
using filament::math::float3;
using filament::math::float4;
using filament::math::mat3f;
using filament::math::mat4f;
using filament::math::quatf;

namespace {

constexpr float kPi = 3.14159265358979f;
// Handle size on screen and how near the pointer must come to one, in points.
constexpr float kAxisLengthPoints = 90.0f;
constexpr float kPickDistancePoints = 7.0f;
// Shared by picking and drawing, so the ring that reacts is the ring that shows; each segment
// spans 7.5 degrees.
constexpr int kRingSegments = 48;

enum class Kind { None, Translate, Rotate, Scale };

// Lives across frames. The fields from startMatrix to axisScreenDirection are set at the click and
// stay fixed until the next one, while over is worked out again on each Manipulate call.
struct State {
    ImDrawList* drawList = nullptr;
    ImVec2 rectMin{0.0f, 0.0f};
    ImVec2 rectSize{1.0f, 1.0f};
    bool orthographic = false;
    bool over = false;
    bool using_ = false;
    Kind kind = Kind::None;
    int axis = -1;
    mat4f startMatrix;
    float3 startAxis{0.0f};
    float startParameter = 0.0f;
    // From the origin to the clicked point on the rotation plane. It is zero when the plane was
    // seen edge-on, and the drag then turns nothing.
    float3 startVector{0.0f};
    ImVec2 startMouse{0.0f, 0.0f};
    float axisScreenLength = 1.0f;
    ImVec2 axisScreenDirection{1.0f, 0.0f};
    // The matrix last written out, or the one at the click before that; changes are detected
    // against it and the delta is measured from it.
    mat4f lastMatrix;
};

State& GetState() {
    static State state;
    return state;
}

ImU32 ToU32(const ImVec4& c) { return ImGui::ColorConvertFloat4ToU32(c); }

// Copies 16 floats column by column, so elements 12 to 14 are the translation, read elsewhere as
// column 3.
mat4f Load(const float* m) {
    mat4f result;
    std::memcpy(&result[0][0], m, sizeof(float) * 16);
    return result;
}

void Store(const mat4f& m, float* out) { std::memcpy(out, &m[0][0], sizeof(float) * 16); }

// Maps between world space and the viewport rectangle in screen points. Clip y points up and
// screen y points down, which is why both directions flip it.
struct Projector {
    mat4f viewProjection;
    ImVec2 rectMin;
    ImVec2 rectSize;

    // Under a perspective projection w grows with the distance ahead of the camera, so a tiny or
    // negative w means the point is level with it or behind.
    bool InFront(const float3& p) const { return (viewProjection * float4(p, 1.0f)).w > 1e-6f; }
    ImVec2 operator()(const float3& p) const {
        const float4 clip = viewProjection * float4(p, 1.0f);
        // Keeps the division finite. A point with clip x and y of 0 lands in the middle of the
        // rectangle.
        const float w = std::fabs(clip.w) > 1e-9f ? clip.w : 1e-9f;
        return ImVec2(rectMin.x + (clip.x / w * 0.5f + 0.5f) * rectSize.x,
                      rectMin.y + (0.5f - clip.y / w * 0.5f) * rectSize.y);
    }
    // The ray under a screen point, from the near plane.
    void Ray(ImVec2 point, float3& origin, float3& direction) const {
        const mat4f inverted = inverse(viewProjection);
        const float x = (point.x - rectMin.x) / rectSize.x * 2.0f - 1.0f;
        const float y = 1.0f - (point.y - rectMin.y) / rectSize.y * 2.0f;
        // The same screen point at clip depths -1 and 1; both must be divided by their w before
        // their difference is a world direction.
        float4 nearPoint = inverted * float4(x, y, -1.0f, 1.0f);
        float4 farPoint = inverted * float4(x, y, 1.0f, 1.0f);
        nearPoint /= nearPoint.w;
        farPoint /= farPoint.w;
        origin = nearPoint.xyz;
        direction = normalize(farPoint.xyz - nearPoint.xyz);
    }
};

float DistanceToSegment(ImVec2 p, ImVec2 a, ImVec2 b) {
    const float abx = b.x - a.x;
    const float aby = b.y - a.y;
    const float lengthSquared = abx * abx + aby * aby;
    // Clamping keeps the nearest point on the segment: for a = (0, 0), b = (10, 0) and p = (13,
    // 4), t goes from 1.3 to 1 and the distance is 5. A segment of no length is measured from a.
    float t = lengthSquared > 0.0f ? ((p.x - a.x) * abx + (p.y - a.y) * aby) / lengthSquared : 0.0f;
    t = std::clamp(t, 0.0f, 1.0f);
    const float dx = p.x - (a.x + t * abx);
    const float dy = p.y - (a.y + t * aby);
    return std::sqrt(dx * dx + dy * dy);
}

// The parameter along the line origin + t * axis nearest to the ray.
float NearestOnAxis(const float3& origin, const float3& axis, const float3& rayOrigin, const float3& rayDirection) {
    // Both directions must have length 1, which the denominator relies on. For the x axis through
    // 0 and a ray from (3, 0, 5) along (0, 0, -1), b = 0, d = -3 and e = 5, giving 3. Nearly
    // parallel lines have no clear nearest point and yield 0.
    const float3 w = origin - rayOrigin;
    const float b = dot(axis, rayDirection);
    const float d = dot(axis, w);
    const float e = dot(rayDirection, w);
    const float denominator = 1.0f - b * b;
    if (std::fabs(denominator) < 1e-6f) {
        return 0.0f;
    }
    return (b * e - d) / denominator;
}

bool RayPlane(const float3& rayOrigin, const float3& rayDirection, const float3& point, const float3& normal,
              float3& hit) {
    // A ray almost parallel to the plane returns false and leaves hit untouched.
    const float facing = dot(rayDirection, normal);
    if (std::fabs(facing) < 1e-6f) {
        return false;
    }
    const float t = dot(point - rayOrigin, normal) / facing;
    hit = rayOrigin + rayDirection * t;
    return true;
}

float Snap(float value, const float* snap) {
    // Only the first element is read, and a null pointer or a step that is not positive turns
    // snapping off. With a step of 0.5, 0.7 becomes 0.5 and 0.8 becomes 1.
    if (snap == nullptr || !(snap[0] > 0.0f)) {
        return value;
    }
    return std::round(value / snap[0]) * snap[0];
}

// Turns the three basis columns and leaves the translation column alone, so the object spins about
// its own origin. The axis is given in world space, since the turn is applied from the left.
mat4f WithRotationAbout(const mat4f& start, const float3& axis, float angle) {
    const mat3f turn(quatf::fromAxisAngle(axis, angle));
    mat4f result = start;
    for (int c = 0; c < 3; ++c) {
        result[c].xyz = turn * start[c].xyz;
    }
    return result;
}

} // namespace

// Returns the one shared instance by reference, so a caller's changes last for later frames.
Style& GetStyle() {
    static Style style{
        {ImVec4(233.0f / 255.0f, 55.0f / 255.0f, 81.0f / 255.0f, 1.0f),
         ImVec4(131.0f / 255.0f, 204.0f / 255.0f, 15.0f / 255.0f, 1.0f),
         ImVec4(46.0f / 255.0f, 134.0f / 255.0f, 233.0f / 255.0f, 1.0f)},
        {ImVec4(233.0f / 255.0f, 55.0f / 255.0f, 81.0f / 255.0f, 97.0f / 255.0f),
         ImVec4(131.0f / 255.0f, 204.0f / 255.0f, 15.0f / 255.0f, 97.0f / 255.0f),
         ImVec4(46.0f / 255.0f, 134.0f / 255.0f, 233.0f / 255.0f, 97.0f / 255.0f)},
        ImVec4(1.0f, 0.6f, 0.0f, 1.0f),
    };
    return style;
}

// Null picks the current window's list. Manipulate forgets the list once it has drawn, so a custom
// one is set again for each frame.
void SetDrawlist(ImDrawList* drawList) { GetState().drawList = drawList != nullptr ? drawList : ImGui::GetWindowDrawList(); }

void SetRect(float x, float y, float width, float height) {
    State& state = GetState();
    state.rectMin = ImVec2(x, y);
    // At least 1 by 1, since Projector::Ray divides by both sides.
    state.rectSize = ImVec2(std::max(width, 1.0f), std::max(height, 1.0f));
}

void SetOrthographic(bool orthographic) { GetState().orthographic = orthographic; }

bool IsUsing() { return GetState().using_; }
bool IsOver() { return GetState().over; }

bool Manipulate(const float* view, const float* projection, int operation, int mode, float* matrix,
                float* deltaMatrix, const float* snap) {
    State& state = GetState();
    if (state.drawList == nullptr) {
        state.drawList = ImGui::GetWindowDrawList();
    }
    const mat4f model = Load(matrix);
    const Projector project{Load(projection) * Load(view), state.rectMin, state.rectSize};
    const float3 origin = model[3].xyz;
    state.over = false;
    // An origin behind the camera cannot be projected usefully, so a running drag ends here and
    // the matrix keeps its value.
    if (!project.InFront(origin)) {
        state.using_ = false;
        state.kind = Kind::None;
        return false;
    }

    // A world length that shows as kAxisLengthPoints at the origin, the same for every axis.
    const mat4f viewMatrix = Load(view);
    // The first row of the view matrix is the camera's right in world space. A step along it is
    // not foreshortened, so it measures the scale at the origin: 30 points per unit makes the
    // handles 3 units long.
    const float3 cameraRight = normalize(float3(viewMatrix[0][0], viewMatrix[1][0], viewMatrix[2][0]));
    const ImVec2 o = project(origin);
    const ImVec2 r = project(origin + cameraRight);
    const float pointsPerUnit = std::max(std::hypot(r.x - o.x, r.y - o.y), 1e-6f);
    const float size = kAxisLengthPoints / pointsPerUnit;

    // One kind is handled per call; when the operation mixes several, translate goes before rotate
    // and rotate before scale.
    const Kind kind = (operation & TRANSLATE) != 0 ? Kind::Translate
                      : (operation & (ROTATE_X | ROTATE_Y | ROTATE_Z)) != 0 ? Kind::Rotate
                      : (operation & SCALE) != 0 ? Kind::Scale
                                                 : Kind::None;
    const int firstBit = kind == Kind::Translate ? 0 : kind == Kind::Rotate ? 3 : 7;
    float3 axes[3];
    for (int k = 0; k < 3; ++k) {
        // Scaling multiplies the matrix's own columns, so it uses local axes even in world mode.
        const bool local = mode == LOCAL || kind == Kind::Scale;
        axes[k] = local ? normalize(model[k].xyz) : float3(k == 0, k == 1, k == 2);
    }

    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 mouse = io.MousePos;
    const bool inside = mouse.x >= state.rectMin.x && mouse.y >= state.rectMin.y &&
                        mouse.x <= state.rectMin.x + state.rectSize.x && mouse.y <= state.rectMin.y + state.rectSize.y;

    // The handle under the pointer.
    int hovered = -1;
    // Shrinks with each nearer handle, so the closest one wins, and on an exact tie the earlier
    // axis.
    float best = kPickDistancePoints;
    for (int k = 0; k < 3 && kind != Kind::None; ++k) {
        if ((operation & (1 << (firstBit + k))) == 0) {
            continue;
        }
        if (kind == Kind::Rotate) {
            for (int s = 0; s < kRingSegments; ++s) {
                // The helper vector must not be parallel to the axis, or the cross product would
                // vanish; an axis close to x takes y instead.
                const float3 u = normalize(cross(axes[k], std::fabs(axes[k].x) < 0.9f ? float3(1, 0, 0) : float3(0, 1, 0)));
                const float3 v = cross(axes[k], u);
                const float a0 = 2.0f * kPi * s / kRingSegments;
                const float a1 = 2.0f * kPi * (s + 1) / kRingSegments;
                const float3 p0 = origin + size * (std::cos(a0) * u + std::sin(a0) * v);
                const float3 p1 = origin + size * (std::cos(a1) * u + std::sin(a1) * v);
                const float d = DistanceToSegment(mouse, project(p0), project(p1));
                if (d < best) {
                    best = d;
                    hovered = k;
                }
            }
        } else {
            const float d = DistanceToSegment(mouse, o, project(origin + axes[k] * size));
            if (d < best) {
                best = d;
                hovered = k;
            }
        }
    }
    // Stops new drags from outside the rectangle; a drag already running goes on there.
    if (!inside) {
        hovered = -1;
    }

    // Start, run or end a manipulation.
    bool changed = false;
    mat4f result = model;
    // The click also runs the drag code below in this same frame, where a translation starts at
    // zero because both parameters come from the same ray.
    if (!state.using_ && hovered >= 0 && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        state.using_ = true;
        state.kind = kind;
        state.axis = hovered;
        state.startMatrix = model;
        state.lastMatrix = model;
        state.startAxis = axes[hovered];
        state.startMouse = mouse;
        float3 rayOrigin;
        float3 rayDirection;
        project.Ray(mouse, rayOrigin, rayDirection);
        state.startParameter = NearestOnAxis(origin, state.startAxis, rayOrigin, rayDirection);
        float3 hit;
        state.startVector = RayPlane(rayOrigin, rayDirection, origin, state.startAxis, hit) ? hit - origin : float3(0.0f);
        const ImVec2 end = project(origin + state.startAxis * size);
        // At least 1 point, so an axis that points at the camera does not divide by zero here or
        // in the scale factor.
        state.axisScreenLength = std::max(std::hypot(end.x - o.x, end.y - o.y), 1.0f);
        state.axisScreenDirection = ImVec2((end.x - o.x) / state.axisScreenLength, (end.y - o.y) / state.axisScreenLength);
    }
    // Tested before the update, so pointer movement in the release frame is not applied.
    if (state.using_ && !ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        state.using_ = false;
        state.kind = Kind::None;
    }
    // If the caller switches the operation during a drag, the matrix is left as it is until the
    // kinds agree again.
    if (state.using_ && state.kind == kind) {
        float3 rayOrigin;
        float3 rayDirection;
        project.Ray(mouse, rayOrigin, rayDirection);
        const float3 startOrigin = state.startMatrix[3].xyz;
        if (kind == Kind::Translate) {
            const float t = NearestOnAxis(startOrigin, state.startAxis, rayOrigin, rayDirection);
            const float moved = Snap(t - state.startParameter, snap);
            result = state.startMatrix;
            result[3].xyz = startOrigin + state.startAxis * moved;
        } else if (kind == Kind::Rotate) {
            float3 hit;
            if (RayPlane(rayOrigin, rayDirection, startOrigin, state.startAxis, hit) && length(state.startVector) > 1e-6f &&
                length(hit - startOrigin) > 1e-6f) {
                const float3 a = normalize(state.startVector);
                const float3 b = normalize(hit - startOrigin);
                // The signed angle from the clicked direction to the current one, positive
                // counter-clockwise when the axis points at the viewer.
                float angle = std::atan2(dot(cross(a, b), state.startAxis), dot(a, b));
                if (snap != nullptr && snap[0] > 0.0f) {
                    // The step is in degrees: with 15, an angle of 0.35 radians is about 20
                    // degrees and becomes 15, or 0.262 radians.
                    angle = Snap(angle * 180.0f / kPi, snap) * kPi / 180.0f;
                }
                result = WithRotationAbout(state.startMatrix, state.startAxis, angle);
            }
        } else if (kind == Kind::Scale) {
            // Pointer travel measured along the handle's direction on screen; sideways movement
            // adds nothing. On a handle of 90 points, 45 points outwards give a factor of 1.5.
            const float along = (mouse.x - state.startMouse.x) * state.axisScreenDirection.x +
                                (mouse.y - state.startMouse.y) * state.axisScreenDirection.y;
            float factor = 1.0f + along / state.axisScreenLength;
            if (snap != nullptr && snap[0] > 0.0f) {
                // Snaps the change, not the factor: with a step of 0.25, 1.6 becomes 1 + 0.5.
                factor = 1.0f + Snap(factor - 1.0f, snap);
            }
            // A factor of zero would flatten the column, leaving it without a direction and the
            // matrix without an inverse; a negative one would mirror it.
            factor = std::max(factor, 0.001f);
            result = state.startMatrix;
            result[state.axis].xyz = state.startMatrix[state.axis].xyz * factor;
        }
        if (result != state.lastMatrix) {
            if (deltaMatrix != nullptr) {
                // The delta multiplies from the left: delta times the previous matrix gives the
                // new one. It is written only on a change, so the caller should use it only when
                // true is returned.
                Store(result * inverse(state.lastMatrix), deltaMatrix);
            }
            state.lastMatrix = result;
            Store(result, matrix);
            changed = true;
        }
    }
    state.over = hovered >= 0 || state.using_;

    // Draw.
    const Style& style = GetStyle();
    const int active = state.using_ ? state.axis : hovered;
    // Taken from the result, so the handles follow a move in the same frame.
    const float3 drawOrigin = result[3].xyz;
    const ImVec2 centre = project(drawOrigin);
    for (int k = 0; k < 3 && kind != Kind::None; ++k) {
        if ((operation & (1 << (firstBit + k))) == 0) {
            continue;
        }
        const ImU32 color = ToU32(k == active ? style.selectionColor : style.axisColors[k]);
        if (kind == Kind::Rotate) {
            const float3 u = normalize(cross(axes[k], std::fabs(axes[k].x) < 0.9f ? float3(1, 0, 0) : float3(0, 1, 0)));
            const float3 v = cross(axes[k], u);
            ImVec2 points[kRingSegments];
            for (int s = 0; s < kRingSegments; ++s) {
                const float a = 2.0f * kPi * s / kRingSegments;
                points[s] = project(drawOrigin + size * (std::cos(a) * u + std::sin(a) * v));
            }
            state.drawList->AddPolyline(points, kRingSegments, color, ImDrawFlags_Closed, 2.5f);
        } else {
            const ImVec2 end = project(drawOrigin + axes[k] * size);
            state.drawList->AddLine(centre, end, color, 3.0f);
            if (kind == Kind::Translate) {
                state.drawList->AddCircleFilled(end, 6.0f, color);
            } else {
                state.drawList->AddRectFilled(ImVec2(end.x - 5.0f, end.y - 5.0f), ImVec2(end.x + 5.0f, end.y + 5.0f),
                                              color);
            }
        }
    }
    if (kind != Kind::None) {
        state.drawList->AddCircleFilled(centre, 4.0f, IM_COL32(255, 255, 255, 200));
    }
    state.drawList = nullptr;
    return changed;
}

} // namespace ordwin::studio::gizmo
