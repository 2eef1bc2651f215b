#pragma once

#include <cstddef>

#include "tarvo_core/reflection/type_info.h"

namespace ordwin::studio {

// Draws the field itself and returns true, or returns false to let the editor draw it.
using ReflectedFieldDrawer = bool (*)(const char* displayName, const RIdidive::FieldTypeInfo& field, void* value);
// True shows the field disabled.
using ReflectedReadOnlyPredicate = bool (*)(const RIdidive::FieldTypeInfo& field);

// One widget per field of a reflected struct, in field order, labelled by the field's display name
// (or a label made from its name); edits the instance in place and returns true in the frame a
// default-drawn field changed.
bool ShowReflectedProperties(const RIdidive::StructTypeInfo& type, void* instance,
                             ReflectedFieldDrawer drawer = nullptr, ReflectedReadOnlyPredicate readOnly = nullptr);

// One value by its reflected type, recursively; the field, when given, supplies units and ranges.
bool ShowReflectedValue(const char* label, const RIdidive::TypeInfo& type, void* value,
                        const RIdidive::FieldTypeInfo* field);

// A combo of the enum's items in registration order.
bool EnumCombo(const char* label, const RIdidive::EnumTypeInfo& type, void* value);
// A "True"/"False" combo.
bool BoolCombo(const char* label, bool* value);

// The default-constructed instance of the type, made once and kept for the run; null when the
// type cannot be default-constructed. Unset optionals show it, disabled.
void* GetDefaultInstance(const RIdidive::TypeInfo& type);

// The field's description as a tooltip while the last item is hovered (also when disabled).
void ShowFieldDescriptionTooltip(const RIdidive::FieldTypeInfo& field);

// The label made from a field name: leading underscores dropped, the first letter upper-cased, a
// blank before an upper-case letter that follows a lower-case one or that starts a word after an
// acronym ("CPUTime" gives "CPU Time"); at most size - 1 characters.
void MakeDisplayName(const char* fieldName, char* buffer, size_t size);

} // namespace ordwin::studio
