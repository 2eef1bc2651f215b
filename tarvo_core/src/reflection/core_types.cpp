/*
 * Supplies the type information for the engine's basic types: the string, the 4-float vector, the
 * quaternion, the time step, the transform and the handles. The string has a hand-written
 * StringTypeInfo, the two float types are described as fixed arrays of 4 floats, and the rest is
 * registered with macros. The GetTypeInfo functions keep their result in function-local statics.
 * The specific handles register only their base, so the value field is described once, on
 * tarvo::Handle.
 */
#include "tarvo_core/reflection/core_types.h"

#include <string>
#include <string_view>

#include "tarvo_core/reflection/type_info_builder.h"

namespace RIdidive {
namespace {

// The engine string: the standard string over the engine's allocators. A default object uses the
// engine's default allocator, a copy its source's allocator, and assignments keep the target's.
class DynamicStringTypeInfo final : public StringTypeInfo {
public:
    DynamicStringTypeInfo() {
        _coreType = CT_string;
        _alignment = alignof(tarvo::DynamicString);
        _sizeInBytes = sizeof(tarvo::DynamicString);
        _name = "DynamicString";
        _nameWithNamespace = "tarvo::DynamicString";
        // The id is computed from _nameWithNamespace, which must therefore be set first. Changing
        // that name changes the id that files and payloads carry.
        _typeId = ComputeTypeId(_nameWithNamespace);
        _isNullTerminated = true;
        _isReadOnly = false;
        InitTypeInfoFunctionPointers<tarvo::DynamicString>(*this);
    }

    // The string manages its own storage, so a byte copy would leave two objects owning one
    // buffer.
    bool IsMemCopySafe() const override { return false; }
    void SetInner(const void* source, void* destination) const override {
        if (source != destination) {
            const auto& from = *static_cast<const tarvo::DynamicString*>(source);
            // Passing the pointer and size copies embedded zero bytes too.
            static_cast<tarvo::DynamicString*>(destination)->assign(from.data(), from.size());
        }
    }
    bool IsValidInner(const void* object, const AttributeList& attributes) const override { return true; }
    std::string_view GetStringView(const void* object) const override {
        const auto& text = *static_cast<const tarvo::DynamicString*>(object);
        // The view points into the string itself and is good only until the string is changed or
        // destroyed.
        return std::string_view(text.data(), text.size());
    }
    bool SetString(void* object, const char* data, size_t length) const override {
        static_cast<tarvo::DynamicString*>(object)->assign(data, length);
        return true;
    }
};

} // namespace
} // namespace RIdidive

const RIdidive::TypeInfo& RIdidiveTypeTraits<tarvo::DynamicString>::GetTypeInfo() {
    static const RIdidive::TypeInfo& info = []() -> const RIdidive::TypeInfo& {
        // The object is never deleted, so references to it stay good until the process ends. The
        // static's initializer runs once, even with concurrent first calls, and the uniqueness
        // check runs with it.
        auto* string = new RIdidive::DynamicStringTypeInfo();
        RIdidive::VerifyTypeIdIsUnique(*string, typeid(tarvo::DynamicString));
        return *string;
    }();
    return info;
}

const RIdidive::TypeInfo& RIdidiveTypeTraits<tarvo::Simd<float, 4>>::GetTypeInfo() {
    static RIdidive::detail::TypeInfoSlot slot;
    return RIdidive::detail::GetTypeInfoOnce(slot, [] {
        return std::cref(RIdidive::detail::BuildFixedArray<tarvo::Simd<float, 4>, float>("tarvo::Simd", true, 4, true));
    });
}

const RIdidive::TypeInfo& RIdidiveTypeTraits<tarvo::Quaternion>::GetTypeInfo() {
    static RIdidive::detail::TypeInfoSlot slot;
    return RIdidive::detail::GetTypeInfoOnce(slot, [] {
        return std::cref(
            RIdidive::detail::BuildFixedArray<tarvo::Quaternion, float>("tarvo::Quaternion", false, 4, true));
    });
}

// JSON writes a value by its item name, and a value with no item as a number.
SR_BeginEnum(tarvo::TimeStep)
    SR_EnumItem(Current)
    SR_EnumItem(StageStart)
    SR_EnumItem(Previous)
SR_EndEnum()

SR_BeginStruct(tarvo::TransformRT)
    SR_Field(rotation)
    SR_Field(translation)
SR_EndStruct()

SR_BeginStruct(tarvo::Handle)
    SR_Field(value)
SR_EndStruct()

SR_BeginStruct(tarvo::ShapeHandle)
    SR_BaseClass(tarvo::Handle)
SR_EndStruct()

SR_BeginStruct(tarvo::SceneHandle)
    SR_BaseClass(tarvo::Handle)
SR_EndStruct()

SR_BeginStruct(tarvo::QueryHandle)
    SR_BaseClass(tarvo::Handle)
SR_EndStruct()

SR_BeginStruct(tarvo::CallbackHandle)
    SR_BaseClass(tarvo::Handle)
SR_EndStruct()

SR_BeginStruct(tarvo::ActorHandle)
    SR_BaseClass(tarvo::Handle)
SR_EndStruct()

SR_BeginStruct(tarvo::ConstraintHandle)
    SR_BaseClass(tarvo::Handle)
SR_EndStruct()
