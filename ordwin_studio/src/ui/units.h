#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <imgui.h>

#include "tarvo_core/utils/nd_array.h"

namespace ordwin::studio {

// The colours of the X, Y and Z axes wherever the studio draws them.
inline constexpr ImU32 kAxisColors[3] = {IM_COL32(233, 55, 81, 255), IM_COL32(131, 204, 15, 255),
                                         IM_COL32(46, 134, 233, 255)};

// What a number measures. Codes 0 to 6 take the linear unit for a prismatic joint, the angular
// unit for a revolute one and none for other joints; 7 to 10 have one unit; other codes none.
enum UnitQuantity : int {
    Stiffness = 0,
    Damping = 1,
    ViscousFriction = 2,
    CoulombFriction = 3,
    Inertia = 4,
    Position = 5,
    Effort = 6,
    Angle = 7,
    Length = 8,
    Mass = 9,
    Density = 10,
};

// Stored radians shown as degrees.
inline constexpr float kRadiansToDegrees = 57.295776f;

// The unit text of a quantity for a joint type (a tarvo::ArticulatedJointType value); null when it
// has none.
const char* UnitText(int quantity, int jointType);

// Writes the printf pattern for showing value with the given precision into buffer: fixed
// notation from max(10^-p, 0.001) to below min(10^p, 10000) (and for 0 and NaN), else
// scientific with one digit less; a non-empty unit follows after a blank.
void BuildNumberPattern(char* buffer, size_t size, int precision, float value, const char* unit);

// The pattern for a quantity of a joint type, in the one process-wide format buffer (valid until
// the next call; UI thread only).
const char* FormatUnits(int quantity, int jointType, int precision, float value);
const char* FormatAngularUnits(int quantity, int precision, float value);

// Numeric inputs: each shows stored x scale, writes displayed / scale back and returns true in the
// frame the value changed. min = max = 0 means unbounded; both are in displayed units.
bool DragFloatInUnits(const char* label, float* stored, const char* pattern, float speed, float min, float max,
                      float scale);
// The pattern an axis field of the width shows the value with: the pattern itself when its text
// fits beside the axis stripe, else the number alone, else the number moved clear of the stripe
// (cut on the right, never before its sign).
std::string AxisFieldPattern(const char* pattern, float value, float fieldWidth, float stripeWidth);
bool DragFloat3Colored(const char* label, float* values, const char* pattern, ImGuiSliderFlags flags, float speed,
                       float min, float max);
bool DragFloat3InUnits(const char* label, float* stored, const char* pattern, ImGuiSliderFlags flags, float speed,
                       float min, float max, float scale);
bool DragFloat3PlainInUnits(const char* label, float* stored, const char* pattern, float speed, float min, float max,
                            float scale);
bool OptionalFloatInput(const char* label, std::optional<float>* value, const char* pattern, float speed, float min,
                        float max, float scale);
bool OptionalVector3Input(const char* label, std::optional<tarvo::NdArray<float, 3>>* value, const char* pattern,
                          ImGuiSliderFlags flags, float speed, float min, float max, float scale);
// Precision 4 chosen from the current value; speed 0.01.
bool DragFloatWithUnits(const char* label, float* value, const char* unit, float min, float max);
bool DragDoubleWithUnits(const char* label, double* value, const char* unit, double min, double max);

} // namespace ordwin::studio
