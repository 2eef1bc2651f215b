/*
 * Turns reflection data into editing widgets that write straight into the memory they are given.
 * ShowReflectedProperties walks a struct's fields and passes each one to ShowReflectedValue, which
 * tries the colour editor, then the geometric widgets, then picks a widget by core type. Structs,
 * longer arrays and optionals lead back into the same functions, so nesting is handled by
 * recursion, and each level passes up whether something changed. Everything runs inside an ImGui
 * frame, and ID scopes, disabled blocks and item widths must be opened and closed in matching
 * order. The only state kept here between frames is the cache of default instances.
 */
#include "ui/property_editor.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/container_type_info.h"
#include "tarvo_core/reflection/core_types.h"
#include "ui/rotation_inputs.h"
#include "ui/units.h"

namespace ordwin::studio {

namespace {

// The cast is valid because the lookup uses A's own type id. A null field gives null, so array
// elements and the contents of optionals, which are drawn without a field, have no unit, range or
// colour mark.
template <typename A> const A* FieldAttribute(const RIdidive::FieldTypeInfo* field) {
    if (field == nullptr) {
        return nullptr;
    }
    return static_cast<const A*>(field->GetAttribute(RIdidive::AttributeTypeId<A>()));
}

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Short numeric arrays become one multi-component drag.
bool ShowNumericArray(const char* label, const RIdidive::ArrayTypeInfo& array, void* value, uint64_t count,
                      const RIdidive::FieldTypeInfo* field, const char* unit) {
    const RIdidive::CoreType element = array._innerType->_coreType;
    const auto* floatRange = FieldAttribute<RIdidive::Attribute_FloatRange>(field);
    const auto* intRange = FieldAttribute<RIdidive::Attribute_IntRange>(field);
    char pattern[64];
    const bool withUnit = unit != nullptr && unit[0] != '\0';
    // DragScalarN reads and writes all components from this one pointer, so the array's elements
    // must lie next to each other in memory.
    void* first = array.GetElement(value, 0);
    const int components = static_cast<int>(count);
    if (element == RIdidive::CT_int32) {
        // The doubled percent sign survives this call as a single one, leaving a pattern for ImGui
        // to fill in: with the unit "mm" the result is "%d mm", without a unit "%d".
        std::snprintf(pattern, sizeof(pattern), withUnit ? "%%d %s" : "%%d", withUnit ? unit : "");
        // A range of 0 to 0 is ImGui's way of saying that a drag has no limits, so a field without
        // a range attribute can take any value.
        int min = intRange != nullptr ? static_cast<int>(intRange->min) : 0;
        int max = intRange != nullptr ? static_cast<int>(intRange->max) : 0;
        return ImGui::DragScalarN(label, ImGuiDataType_S32, first, components, 1.0f, &min, &max, pattern);
    }
    std::snprintf(pattern, sizeof(pattern), withUnit ? "%%.4f %s" : "%%.4f", withUnit ? unit : "");
    if (element == RIdidive::CT_float) {
        float min = floatRange != nullptr ? static_cast<float>(floatRange->min) : 0.0f;
        float max = floatRange != nullptr ? static_cast<float>(floatRange->max) : 0.0f;
        return ImGui::DragScalarN(label, ImGuiDataType_Float, first, components, 0.01f, &min, &max, pattern);
    }
    // What remains is treated as double without a test, so callers may pass only int32, float or
    // double elements; the array case in ShowReflectedValue checks this.
    double min = floatRange != nullptr ? floatRange->min : 0.0;
    double max = floatRange != nullptr ? floatRange->max : 0.0;
    return ImGui::DragScalarN(label, ImGuiDataType_Double, first, components, 0.01f, &min, &max, pattern);
}

// A field marked as a colour over three or four floats or doubles: a colour editor (alpha hidden
// for three). Returns false without drawing anything for any other value.
bool ShowColorValue(const char* label, const RIdidive::TypeInfo& type, void* value, bool* changed) {
    if (type._coreType != RIdidive::CT_array) {
        return false;
    }
    const auto& array = static_cast<const RIdidive::ArrayTypeInfo&>(type);
    const RIdidive::CoreType element = array._innerType->_coreType;
    const uint64_t count = array.GetNumElements(value);
    // Refusing here, before anything is drawn, lets the caller go on to its other widgets even
    // though the field is marked as a colour.
    if ((element != RIdidive::CT_float && element != RIdidive::CT_double) || (count != 3 && count != 4)) {
        return false;
    }
    // ImGui edits colours as floats, so the channels go through this copy. With three channels the
    // fourth entry is neither shown nor written back.
    float color[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    for (uint64_t i = 0; i < count; ++i) {
        const void* channel = array.GetElement(value, i);
        color[i] = element == RIdidive::CT_float ? *static_cast<const float*>(channel)
                                                 : static_cast<float>(*static_cast<const double*>(channel));
    }
    *changed = count == 3 ? ImGui::ColorEdit3(label, color) : ImGui::ColorEdit4(label, color, ImGuiColorEditFlags_AlphaPreview);
    // Writing back only after an edit keeps untouched doubles at full precision; otherwise merely
    // showing them would round them to float.
    if (*changed) {
        for (uint64_t i = 0; i < count; ++i) {
            void* channel = array.GetElement(value, i);
            if (element == RIdidive::CT_float) {
                *static_cast<float*>(channel) = color[i];
            } else {
                *static_cast<double*>(channel) = color[i];
            }
        }
    }
    return true;
}

// The engine's geometric types get their own widgets. Returns false for every other type.
bool ShowGeometricValue(const char* label, const RIdidive::TypeInfo& type, void* value, const char* unit,
                        float min, float max, bool* changed) {
    // Types are told apart by exact type id, not by shape. The return value says whether a widget
    // was drawn, while *changed says whether it was edited.
    const RIdidive::TypeId id = type._typeId;
    if (id == RIdidiveTypeTraits<tarvo::NdArray<float, 3>>::GetTypeInfo()._typeId) {
        char pattern[64];
        if (unit != nullptr && unit[0] != '\0') {
            // The number format is passed as an argument, so it is copied literally instead of
            // being expanded: with the unit "m" the pattern becomes "%.4f m".
            std::snprintf(pattern, sizeof(pattern), "%s %s", "%.4f", unit);
        } else {
            std::snprintf(pattern, sizeof(pattern), "%s", "%.4f");
        }
        *changed = DragFloat3Colored(label, static_cast<float*>(value), pattern, 0, 0.01f, min, max);
        return true;
    }
    if (id == RIdidiveTypeTraits<tarvo::NdArray<float, 6>>::GetTypeInfo()._typeId) {
        *changed = InertiaTensorInput(label, static_cast<float*>(value), 0.01f, min, max);
        return true;
    }
    // Mode 1 shows roll, pitch and yaw in degrees rather than raw components. The range and unit
    // are not used for rotations and transforms.
    if (id == RIdidiveTypeTraits<tarvo::Quaternion>::GetTypeInfo()._typeId) {
        *changed = QuaternionInput(label, static_cast<tarvo::Quaternion*>(value), 1);
        return true;
    }
    if (id == RIdidiveTypeTraits<tarvo::TransformRT>::GetTypeInfo()._typeId) {
        *changed = TransformRTInput(label, static_cast<tarvo::TransformRT*>(value));
        return true;
    }
    return false;
}

// A checkbox for whether the value is present, then the value; an absent value shows the type's
// default instance disabled.
bool ShowOptionalValue(const char* label, const RIdidive::OptionalTypeInfo& optional, void* value) {
    // The label's scope keeps the fixed "##toggle" ID apart from that of other optionals in the
    // same window.
    ImGui::PushID(label);
    // The width is read before the checkbox is drawn, because a width set for the next item would
    // be used up by it.
    const float width = ImGui::CalcItemWidth();
    const float height = ImGui::GetFrameHeight();
    const float spacing = ImGui::GetStyle().ItemInnerSpacing.x;
    bool present = optional.GetValue(value) != nullptr;
    bool changed = false;
    if (ImGui::Checkbox("##toggle", &present)) {
        changed = true;
        // Emplace creates a value in place and SetValue with null removes it. The value is fetched
        // again below, so the row already shows the new state in the frame of the click.
        if (present) {
            optional.Emplace(value);
        } else {
            optional.SetValue(nullptr, value);
        }
    }
    ImGui::SameLine(0.0f, spacing);
    // The checkbox is a square of one frame height, so checkbox, gap and value together fill the
    // normal item width: 200 wide with a height of 20 and a gap of 4 leaves 176.
    ImGui::SetNextItemWidth(width - height - spacing);
    if (void* inner = optional.GetValue(value); inner != nullptr) {
        changed |= ShowReflectedValue(label, *optional._innerType, inner, nullptr);
    } else {
        ImGui::BeginDisabled();
        if (void* defaults = GetDefaultInstance(*optional._innerType); defaults != nullptr) {
            // The result is dropped on purpose: this instance is shared by all unset optionals of
            // the type, and showing it is not an edit of the caller's value.
            ShowReflectedValue(label, *optional._innerType, defaults, nullptr);
        } else {
            ImGui::TextDisabled("%s (unset)", label);
        }
        ImGui::EndDisabled();
    }
    ImGui::PopID();
    return changed;
}

} // namespace

// The cache keeps ownership, so callers must not delete the result. The pointer stays valid as the
// map grows, because the instance lives on the heap and only its owner sits in the map.
void* GetDefaultInstance(const RIdidive::TypeInfo& type) {
    struct Deleter {
        const RIdidive::TypeInfo* type;
        void operator()(void* instance) const { type->Delete(instance); }
    };
    // The key is the address of the type description, and the deleter uses that address again when
    // the map is destroyed, so descriptions must outlive it.
    static std::unordered_map<const RIdidive::TypeInfo*, std::unique_ptr<void, Deleter>> cache;
    // The entry is made empty first and New runs only for a new key. A type for which New gives
    // null keeps its null entry, so creation is not tried again every frame.
    auto [entry, inserted] = cache.try_emplace(&type, nullptr, Deleter{&type});
    if (inserted) {
        entry->second.reset(type.New());
    }
    return entry->second.get();
}

// Works on whichever item ImGui handled last, so it has to be called directly after the field's
// widget.
void ShowFieldDescriptionTooltip(const RIdidive::FieldTypeInfo& field) {
    const auto* description = FieldAttribute<RIdidive::Attribute_Description>(&field);
    if (description == nullptr || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        return;
    }
    ImGui::BeginTooltip();
    // Wrapping follows the font size: with a 13 pixel font, lines break at 455 pixels.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
    ImGui::TextUnformatted(description->description.c_str());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

// Traced for "_maxCPUTime": the underscore goes, "m" becomes "M", "C" gets a blank because "x" is
// lower-case, "P" and "U" get none, and "T" gets one because "U" precedes it and "i" follows. The
// result is "Max CPU Time". A name made only of underscores gives an empty string.
void MakeDisplayName(const char* fieldName, char* buffer, size_t size) {
    if (size == 0) {
        return;
    }
    const char* source = fieldName;
    while (*source == '_') {
        ++source;
    }
    size_t out = 0;
    // One place is held back for the terminator, so a long name is cut rather than written past
    // the buffer.
    for (size_t i = 0; source[i] != '\0' && out + 1 < size; ++i) {
        const char c = source[i];
        // Handling the first character apart also guarantees that the look back at the previous
        // character below stays inside the name. The look ahead reaches the terminator at worst.
        if (i == 0) {
            buffer[out++] = IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
            continue;
        }
        const char before = source[i - 1];
        const char after = source[i + 1];
        // The size test asks for room for the blank, the letter and the terminator together, so a
        // cut label does not end in a blank added here. Digits count as neither case: "axis2D"
        // becomes "Axis2D".
        if (IsUpper(c) && (IsLower(before) || (IsUpper(before) && IsLower(after))) && out + 2 < size) {
            buffer[out++] = ' ';
        }
        buffer[out++] = c;
    }
    buffer[out] = '\0';
}

bool BoolCombo(const char* label, bool* value) {
    // Must be read before BeginCombo, which uses up a width set for the next item; the centring
    // below needs the same width.
    const float width = ImGui::CalcItemWidth();
    bool changed = false;
    if (ImGui::BeginCombo(label, "", ImGuiComboFlags_CustomPreview)) {
        for (const bool option : {true, false}) {
            const bool selected = *value == option;
            // Picking the value that is already set is not reported as a change.
            if (ImGui::Selectable(option ? "True" : "False", selected) && !selected) {
                *value = option;
                changed = true;
            }
            if (selected) {
                ImGui::SetItemDefaultFocus();
            }
        }
        ImGui::EndCombo();
    }
    // The preview text is an item of its own: the caller's hover checks must still see the combo.
    const ImGuiLastItemData comboItem = GImGui->LastItemData;
    if (ImGui::BeginComboPreview()) {
        const char* word = *value ? "True" : "False";
        // Centres the word: in a combo 100 wide a word of 30 starts 35 in. A word wider than the
        // combo starts at the left edge instead of at a negative offset.
        const float offset = std::max((width - ImGui::CalcTextSize(word).x) * 0.5f, 0.0f);
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + offset);
        ImGui::TextUnformatted(word);
        ImGui::EndComboPreview();
    }
    GImGui->LastItemData = comboItem;
    return changed;
}

bool EnumCombo(const char* label, const RIdidive::EnumTypeInfo& type, void* value) {
    // An enum without items draws nothing, and the fallback to the first item below relies on this
    // exit.
    if (type._items.empty()) {
        return false;
    }
    const uint64_t current = type.GetValue(value);
    const RIdidive::EnumItem* shown = type.FindItemByValue(current);
    // A value that matches no item is shown as the first one, but the stored value stays as it is
    // until the user picks something.
    if (shown == nullptr) {
        shown = &type._items[0];
    }
    bool changed = false;
    if (ImGui::BeginCombo(label, shown->_name)) {
        for (const RIdidive::EnumItem& item : type._items) {
            // Compared by address, so just one entry is highlighted even if two items share a
            // value.
            const bool selected = &item == shown;
            // The highlighted item can be picked too and counts as a change. That is how a value
            // matching no item can be replaced by the first item, which is already highlighted for
            // it.
            if (ImGui::Selectable(item._name, selected)) {
                type.SetValue(value, item._value);
                changed = true;
            }
            if (selected) {
                ImGui::SetItemDefaultFocus();
            }
        }
        ImGui::EndCombo();
    }
    return changed;
}

// The value must point to an object of exactly the described type, since the casts below trust the
// type's tag. Null is allowed for the field only.
bool ShowReflectedValue(const char* label, const RIdidive::TypeInfo& type, void* value,
                        const RIdidive::FieldTypeInfo* field) {
    const auto* units = FieldAttribute<RIdidive::Attribute_Units>(field);
    const char* unit = units != nullptr ? units->units.c_str() : nullptr;
    const auto* floatRange = FieldAttribute<RIdidive::Attribute_FloatRange>(field);
    const auto* intRange = FieldAttribute<RIdidive::Attribute_IntRange>(field);
    bool changed = false;
    // The colour mark comes first, as a colour may be stored in a type that would otherwise get a
    // geometric or plain numeric widget. A marked value of unsuitable shape falls through to the
    // steps below.
    if (FieldAttribute<RIdidive::Attribute_Color>(field) != nullptr && ShowColorValue(label, type, value, &changed)) {
        return changed;
    }
    if (ShowGeometricValue(label, type, value, unit, floatRange != nullptr ? static_cast<float>(floatRange->min) : 0.0f,
                           floatRange != nullptr ? static_cast<float>(floatRange->max) : 0.0f, &changed)) {
        return changed;
    }

    // The core type also decides which derived type description the casts in each case may assume.
    switch (type._coreType) {
    case RIdidive::CT_string: {
        const auto& stringType = static_cast<const RIdidive::StringTypeInfo&>(type);
        char buffer[256];
        const std::string_view text = stringType.GetStringView(value);
        const size_t length = std::min(text.size(), sizeof(buffer) - 1);
        // A string view need not end in a terminator, so the text is copied by length and
        // terminated by hand for InputText.
        std::memcpy(buffer, text.data(), length);
        buffer[length] = '\0';
        if (ImGui::InputText(label, buffer, sizeof(buffer))) {
            stringType.SetString(value, buffer, std::strlen(buffer));
            return true;
        }
        return false;
    }
    case RIdidive::CT_bool:
        return BoolCombo(label, static_cast<bool*>(value));
    case RIdidive::CT_int32: {
        const int min = intRange != nullptr ? static_cast<int>(intRange->min) : 0;
        const int max = intRange != nullptr ? static_cast<int>(intRange->max) : 0;
        return ImGui::DragInt(label, static_cast<int*>(value), 1.0f, min, max, "%d");
    }
    case RIdidive::CT_float:
        return DragFloatWithUnits(label, static_cast<float*>(value), unit,
                                  floatRange != nullptr ? static_cast<float>(floatRange->min) : 0.0f,
                                  floatRange != nullptr ? static_cast<float>(floatRange->max) : 0.0f);
    case RIdidive::CT_double:
        return DragDoubleWithUnits(label, static_cast<double*>(value), unit,
                                   floatRange != nullptr ? floatRange->min : 0.0,
                                   floatRange != nullptr ? floatRange->max : 0.0);
    case RIdidive::CT_enum:
        return EnumCombo(label, static_cast<const RIdidive::EnumTypeInfo&>(type), value);
    case RIdidive::CT_array: {
        const auto& array = static_cast<const RIdidive::ArrayTypeInfo&>(type);
        const uint64_t count = array.GetNumElements(value);
        const RIdidive::CoreType element = array._innerType->_coreType;
        // One to four numbers fit on a single row. An empty array, a longer one or one of other
        // elements becomes a tree node with a row per element.
        if ((element == RIdidive::CT_int32 || element == RIdidive::CT_float || element == RIdidive::CT_double) &&
            count >= 1 && count <= 4) {
            return ShowNumericArray(label, array, value, count, field, unit);
        }
        if (ImGui::TreeNode(label)) {
            for (uint64_t i = 0; i < count; ++i) {
                char elementLabel[32];
                std::snprintf(elementLabel, sizeof(elementLabel), "[%zu]", static_cast<size_t>(i));
                // Elements are edited in place. The drawing call stands to the right of |=, so it
                // runs for each element even after an earlier one has changed.
                changed |= ShowReflectedValue(elementLabel, *array._innerType, array.GetElement(value, i), nullptr);
            }
            ImGui::TreePop();
        }
        return changed;
    }
    case RIdidive::CT_struct: {
        if (ImGui::CollapsingHeader(label)) {
            ImGui::Indent();
            // Neither the custom drawer nor the read-only predicate is passed on, so both act only
            // on the fields of the outermost struct.
            changed = ShowReflectedProperties(static_cast<const RIdidive::StructTypeInfo&>(type), value);
            ImGui::Unindent();
        }
        return changed;
    }
    case RIdidive::CT_optional:
        return ShowOptionalValue(label, static_cast<const RIdidive::OptionalTypeInfo&>(type), value);
    default:
        ImGui::TextDisabled("%s (unsupported type)", label);
        return false;
    }
}

// The drawer and the predicate may both be null. A field handled by the drawer does not count
// towards the return value, so the drawer has to report its own edits.
bool ShowReflectedProperties(const RIdidive::StructTypeInfo& type, void* instance, ReflectedFieldDrawer drawer,
                             ReflectedReadOnlyPredicate readOnly) {
    bool changed = false;
    for (const RIdidive::FieldTypeInfo* field : type._fields) {
        if (FieldAttribute<RIdidive::Attribute_HideFromEditor>(field) != nullptr) {
            continue;
        }
        const auto* displayName = FieldAttribute<RIdidive::Attribute_DisplayName>(field);
        char derived[128];
        const char* label = derived;
        if (displayName != nullptr) {
            label = displayName->displayName.c_str();
        } else {
            MakeDisplayName(field->_name, derived, sizeof(derived));
        }
        void* value = field->GetFieldPtr(instance);
        // Scoping by the raw field name keeps widgets apart even when two fields have the same
        // display name.
        ImGui::PushID(field->_name);
        const bool disabled = FieldAttribute<RIdidive::Attribute_ReadOnly>(field) != nullptr ||
                              (readOnly != nullptr && readOnly(*field));
        if (disabled) {
            ImGui::BeginDisabled();
        }
        // The drawer runs inside the disabled block, so its widgets are greyed out for read-only
        // fields as well.
        if (drawer == nullptr || !drawer(label, *field, value)) {
            changed |= ShowReflectedValue(label, *field->_innerType, value, field);
        }
        if (disabled) {
            ImGui::EndDisabled();
        }
        // Comes after the widget, whose hover state it reads; the read-only case works because the
        // hover test accepts disabled items.
        ShowFieldDescriptionTooltip(*field);
        ImGui::PopID();
    }
    return changed;
}

} // namespace ordwin::studio
