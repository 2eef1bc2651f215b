/*
 * Chooses unit texts and printf patterns for physical quantities and draws ImGui number fields
 * that edit a stored value in another display unit. UnitText feeds FormatUnits, which has
 * BuildNumberPattern pick the notation, and the drag fields take such a pattern as a plain string.
 * The scaled fields edit a multiplied copy and write back only when ImGui reports a change, so a
 * value that is merely shown picks up no rounding. The optional inputs put a checkbox in front of
 * those same fields.
 */
#include "ui/units.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace ordwin::studio {

namespace {

// The last pattern built by FormatUnits.
char g_formatBuffer[64];

struct QuantityUnits {
    const char* linear;
    const char* angular;
};

// Indexed by UnitQuantity, so the rows must stay in the enum's order: row 5 is Position, with m
// for a prismatic joint and ° for a revolute one. From row 7 on only the first text is read.
constexpr QuantityUnits kUnits[] = {
    {"N/m", "N·m/rad"},       {"N·s/m", "N·m·s/rad"}, {"N·s/m", "N·m·s/rad"}, {"N", "N·m"},
    {"kg", "kg·m²"},          {"m", "°"},             {"N", "N·m"},           {"°", "°"},
    {"m", "m"},               {"kg", "kg"},           {"kg/m³", "kg/m³"},
};

constexpr int kPrismatic = 1;
constexpr int kRevolute = 2;

} // namespace

const char* UnitText(int quantity, int jointType) {
    if (quantity < 0 || quantity > Density) {
        return nullptr;
    }
    const QuantityUnits& units = kUnits[quantity];
    // Quantities from Angle up have one unit whatever the joint, so this must come before the
    // joint checks: Mass with joint type 0 still gives kg.
    if (quantity >= Angle) {
        return units.linear;
    }
    if (jointType == kPrismatic) {
        return units.linear;
    }
    if (jointType == kRevolute) {
        return units.angular;
    }
    return nullptr;
}

// With precision 2 the fixed range is 0.01 to below 100, so 25 with unit m gives "%.2f m", while
// 250 gives "%.1e m" and prints as 2.5e+02 m. The unit becomes part of the pattern, so it must not
// hold a percent sign of its own.
void BuildNumberPattern(char* buffer, size_t size, int precision, float value, const char* unit) {
    char notation = 'f';
    int digits = precision;
    if (value != 0.0f && !std::isnan(value)) {
        double lo = 0.001;
        double hi = 10000.0;
        if (precision <= 9) {
            lo = std::max(std::pow(10.0, -precision), 0.001);
            hi = std::min(std::pow(10.0, precision), 10000.0);
        }
        const double magnitude = std::fabs(static_cast<double>(value));
        // The negated range test also sends infinity to scientific notation.
        if (!(magnitude >= lo && magnitude < hi)) {
            notation = 'e';
            digits = precision > 0 ? precision - 1 : 0;
        }
    }
    if (unit != nullptr && unit[0] != '\0') {
        std::snprintf(buffer, size, "%%.%d%c %s", digits, notation, unit);
    } else {
        std::snprintf(buffer, size, "%%.%d%c", digits, notation);
    }
}

const char* FormatUnits(int quantity, int jointType, int precision, float value) {
    BuildNumberPattern(g_formatBuffer, sizeof(g_formatBuffer), precision, value, UnitText(quantity, jointType));
    return g_formatBuffer;
}

const char* FormatAngularUnits(int quantity, int precision, float value) {
    return FormatUnits(quantity, kRevolute, precision, value);
}

bool DragFloatInUnits(const char* label, float* stored, const char* pattern, float speed, float min, float max,
                      float scale) {
    // With kRadiansToDegrees a stored 1.5707964 appears as about 90, and an edit to 45 stores
    // about 0.785398. The scale must not be 0, since the edit is divided by it.
    float displayed = *stored * scale;
    if (!ImGui::DragFloat(label, &displayed, speed, min, max, pattern)) {
        return false;
    }
    *stored = displayed / scale;
    return true;
}

std::string AxisFieldPattern(const char* pattern, float value, float fieldWidth, float stripeWidth) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // The text is centred: it keeps clear of the stripe on the left when it keeps as clear of the
    // right edge.
    const float room = fieldWidth - 2.0f * (stripeWidth + style.FramePadding.x);
    // Measures the printed text in the current font, so the answer depends on the value: 5 may fit
    // with its unit where -1234.5 does not. The pattern must take a single floating-point
    // argument.
    const auto fits = [&](const std::string& format) {
        char text[128];
        std::snprintf(text, sizeof(text), format.c_str(), static_cast<double>(value));
        return ImGui::CalcTextSize(text).x <= room;
    };
    if (fits(pattern)) {
        return pattern;
    }
    // The number alone: its conversion, without the unit or other text around it.
    const std::string full(pattern);
    // A doubled percent sign prints as text, so the search steps over both characters to the first
    // real conversion.
    size_t begin = full.find('%');
    while (begin != std::string::npos && begin + 1 < full.size() && full[begin + 1] == '%') {
        begin = full.find('%', begin + 2);
    }
    // The conversion ends at its type letter: in "%.4f N·m" that is the f at index 3, which makes
    // number "%.4f".
    const size_t end = begin == std::string::npos ? begin : full.find_first_of("fFeEgGaAdi", begin + 1);
    if (end == std::string::npos) {
        return pattern;
    }
    const std::string number = full.substr(begin, end - begin + 1);
    if (fits(number)) {
        return number;
    }
    // Still too wide: the text starts at the frame's left edge and is cut on the right; spaces in
    // front move its sign out from under the stripe.
    const float space = std::max(ImGui::CalcTextSize(" ").x, 1.0f);
    // Rounded up so the blanks cover the whole distance: stripe 5, padding 4 and a blank 7 wide
    // need 2. The lower limit of 1 on space keeps the divisor above zero.
    const int spaces = static_cast<int>(std::ceil((stripeWidth + style.FramePadding.x) / space));
    return std::string(static_cast<size_t>(spaces), ' ') + number;
}

bool DragFloat3Colored(const char* label, float* values, const char* pattern, ImGuiSliderFlags flags, float speed,
                       float min, float max) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float spacing = style.ItemInnerSpacing.x;
    const float width = ImGui::CalcItemWidth();
    const float height = ImGui::GetFrameHeight();
    const float fieldWidth = (width - 2.0f * spacing) / 3.0f;
    bool changed = false;
    ImGui::PushID(label);
    ImGui::BeginGroup();
    for (int i = 0; i < 3; ++i) {
        ImGui::PushID(i);
        if (i > 0) {
            ImGui::SameLine(0.0f, spacing);
        }
        // Read before the field is drawn, because drawing it moves the cursor; the stripe starts
        // here and is added after the field to lie on top.
        const ImVec2 start = ImGui::GetCursorScreenPos();
        ImGui::SetNextItemWidth(fieldWidth);
        // A narrow field drops the unit rather than cut the number's sign under the axis stripe.
        const std::string shown = AxisFieldPattern(pattern, values[i], fieldWidth, height / 4.0f);
        changed |= ImGui::DragFloat("##v", &values[i], speed, min, max, shown.c_str(), flags);
        ImGui::GetWindowDrawList()->AddRectFilled(start, ImVec2(start.x + height / 4.0f, start.y + height),
                                                  kAxisColors[i], style.FrameRounding, ImDrawFlags_RoundCornersLeft);
        ImGui::PopID();
    }
    ImGui::EndGroup();
    // Follows ImGui's label rule: Gravity##a shows Gravity and ##a shows nothing. Without ##
    // strstr gives null, and TextUnformatted then runs to the end of the label.
    const char* labelEnd = std::strstr(label, "##");
    if (labelEnd != label && label[0] != '\0') {
        ImGui::SameLine(0.0f, spacing);
        ImGui::TextUnformatted(label, labelEnd);
    }
    ImGui::PopID();
    return changed;
}

bool DragFloat3InUnits(const char* label, float* stored, const char* pattern, ImGuiSliderFlags flags, float speed,
                       float min, float max, float scale) {
    float displayed[3] = {stored[0] * scale, stored[1] * scale, stored[2] * scale};
    if (!DragFloat3Colored(label, displayed, pattern, flags, speed, min, max)) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        stored[i] = displayed[i] / scale;
    }
    return true;
}

bool DragFloat3PlainInUnits(const char* label, float* stored, const char* pattern, float speed, float min, float max,
                            float scale) {
    float displayed[3] = {stored[0] * scale, stored[1] * scale, stored[2] * scale};
    if (!ImGui::DragFloat3(label, displayed, speed, min, max, pattern)) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        stored[i] = displayed[i] / scale;
    }
    return true;
}

namespace {

// The checkbox and the input after it that both optional inputs share. drawValue draws the value
// field (disabled while off) and returns whether it changed.
template <typename T, typename DrawValue>
bool OptionalInput(const char* label, std::optional<T>* value, const T& zero, DrawValue drawValue) {
    ImGui::PushID(label);
    const float width = ImGui::CalcItemWidth();
    const float height = ImGui::GetFrameHeight();
    const float spacing = ImGui::GetStyle().ItemInnerSpacing.x;
    bool engaged = value->has_value();
    bool changed = false;
    if (ImGui::Checkbox("##toggle", &engaged)) {
        changed = true;
        if (engaged) {
            *value = zero;
        } else {
            value->reset();
        }
    }
    ImGui::SameLine(0.0f, spacing);
    // The checkbox with its hidden label is a square of the frame height, so width 200, height 20
    // and spacing 4 leave 176 for the field.
    ImGui::SetNextItemWidth(width - height - spacing);
    // Held in a variable because an edit may fill the optional further down; BeginDisabled and
    // EndDisabled must follow the same answer.
    const bool off = !value->has_value();
    if (off) {
        ImGui::BeginDisabled();
    }
    // A copy, so showing zero for an empty optional does not engage it.
    T shown = value->has_value() ? **value : zero;
    if (drawValue(shown)) {
        *value = shown;
        changed = true;
    }
    if (off) {
        ImGui::EndDisabled();
    }
    ImGui::PopID();
    return changed;
}

} // namespace

bool OptionalFloatInput(const char* label, std::optional<float>* value, const char* pattern, float speed, float min,
                        float max, float scale) {
    // The lambda gets the copy in stored units and DragFloatInUnits does the scaling, so the
    // optional does not receive display units.
    return OptionalInput<float>(label, value, 0.0f, [&](float& shown) {
        return DragFloatInUnits(label, &shown, pattern, speed, min, max, scale);
    });
}

bool OptionalVector3Input(const char* label, std::optional<tarvo::NdArray<float, 3>>* value, const char* pattern,
                          ImGuiSliderFlags flags, float speed, float min, float max, float scale) {
    return OptionalInput<tarvo::NdArray<float, 3>>(label, value, tarvo::NdArray<float, 3>{},
                                                   [&](tarvo::NdArray<float, 3>& shown) {
                                                       return DragFloat3InUnits(label, &shown[0], pattern, flags,
                                                                                speed, min, max, scale);
                                                   });
}

bool DragFloatWithUnits(const char* label, float* value, const char* unit, float min, float max) {
    char pattern[64];
    // Chosen from the value before this frame's drag, so the notation switches a frame later: 9999
    // shows with %.4f, 10000 with %.3e.
    BuildNumberPattern(pattern, sizeof(pattern), 4, *value, unit);
    return ImGui::DragScalar(label, ImGuiDataType_Float, value, 0.01f, &min, &max, pattern);
}

bool DragDoubleWithUnits(const char* label, double* value, const char* unit, double min, double max) {
    char pattern[64];
    // Narrowing to float only affects the choice of notation; the edit below works on the full
    // double.
    BuildNumberPattern(pattern, sizeof(pattern), 4, static_cast<float>(*value), unit);
    return ImGui::DragScalar(label, ImGuiDataType_Double, value, 0.01f, &min, &max, pattern);
}

} // namespace ordwin::studio
