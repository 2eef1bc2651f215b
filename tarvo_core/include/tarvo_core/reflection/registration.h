#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/reflection/container_type_info.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_core/reflection/type_info_builder.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/nd_array.h"

namespace picojson {
class value;
}

// RIdidiveTypeTraits<T>::GetTypeInfo() gives T's one type information object, built on the first
// call under thread-safe one-time initialisation (see TypeInfoSlot) and the same object ever after.
// Primitives, std::string, picojson::value and the standard containers over reflected types are
// described here; every other type has a registration written with the SR_ macros below.
//
// The traits are exported (default visibility) so that a description built from a template here
// is one object per process, whichever library asked for it first.
template <typename T> struct RIdidiveTypeTraits;

namespace RIdidive {

// Sets the construct, copy and destroy functions of info for T; construction is left null when T
// cannot be default-constructed, copying when it cannot be copy-constructed.
template <typename T> void InitTypeInfoFunctionPointers(TypeInfo& info) {
    if constexpr (std::is_array_v<T>) {
        // Element by element: placement array new may put a cookie in front of the elements.
        using E = std::remove_extent_t<T>;
        constexpr size_t N = std::extent_v<T>;
        if constexpr (std::is_default_constructible_v<E>) {
            info._constructInPlace = [](void* object) {
                std::uninitialized_value_construct_n(static_cast<E*>(object), N);
            };
        } else {
            info._constructInPlace = nullptr;
        }
        if constexpr (std::is_copy_constructible_v<E>) {
            info._constructInPlaceByCopy = [](void* object, const void* source) {
                std::uninitialized_copy_n(static_cast<const E*>(source), N, static_cast<E*>(object));
            };
        } else {
            info._constructInPlaceByCopy = nullptr;
        }
        info._destructInPlace = [](void* object) { std::destroy_n(static_cast<E*>(object), N); };
    } else {
        if constexpr (std::is_default_constructible_v<T>) {
            info._constructInPlace = [](void* object) { ::new (object) T(); };
        } else {
            info._constructInPlace = nullptr;
        }
        if constexpr (std::is_copy_constructible_v<T>) {
            info._constructInPlaceByCopy = [](void* object, const void* source) {
                ::new (object) T(*static_cast<const T*>(source));
            };
        } else {
            info._constructInPlaceByCopy = nullptr;
        }
        info._destructInPlace = [](void* object) { static_cast<T*>(object)->~T(); };
    }
}

} // namespace RIdidive

namespace RIdidive::detail {

// Where a GetTypeInfo keeps its description. Descriptions are built under one process-wide
// recursive lock, so two threads that first ask for types referring to each other (a structure and
// the vector of it) cannot wait on each other's one-time initialisation. A description becomes
// readable without the lock (published) only when the outermost build on the building thread has
// finished, so no thread sees a structure while its fields are still being added.
struct TypeInfoSlot {
    // Read without the lock.
    std::atomic<const TypeInfo*> published{nullptr};
    // Guarded by the build lock: the finished description, before and after publication.
    const TypeInfo* built = nullptr;
    // Guarded by the build lock: a structure under construction, given to requests for it from its
    // own registration (a field of type std::vector<T> inside T).
    const TypeInfo* building = nullptr;
};

// Holds the process-wide build lock; publishes the descriptions finished meanwhile when the
// outermost scope of the thread ends (also when a registration throws).
class TARVO_CORE_API TypeInfoBuildScope {
public:
    TypeInfoBuildScope();
    ~TypeInfoBuildScope();
    TypeInfoBuildScope(const TypeInfoBuildScope&) = delete;
    TypeInfoBuildScope& operator=(const TypeInfoBuildScope&) = delete;

    void Finished(TypeInfoSlot& slot, const TypeInfo& info);
};

// Keeps a description reachable for the life of the process. A registration that throws leaves its
// half-built description behind (descriptions built meanwhile may point to it); it is kept, never
// freed, like every other description.
TARVO_CORE_API void RetainTypeInfo(const TypeInfo* info);

// The description of slot, built by build() on the first request.
template <typename Build> const TypeInfo& GetTypeInfoOnce(TypeInfoSlot& slot, Build&& build) {
    if (const TypeInfo* published = slot.published.load(std::memory_order_acquire)) {
        return *published;
    }
    TypeInfoBuildScope scope;
    if (slot.built != nullptr) {
        return *slot.built;
    }
    if (slot.building != nullptr) {
        return *slot.building;
    }
    const TypeInfo& info = build();
    scope.Finished(slot, info);
    return info;
}

template <typename T> constexpr CoreType PrimitiveCoreType() {
    if constexpr (std::is_same_v<T, bool>) {
        return CT_bool;
    } else if constexpr (std::is_integral_v<T>) {
        constexpr bool isSigned = std::is_signed_v<T>;
        if constexpr (sizeof(T) == 1) {
            return isSigned ? CT_int8 : CT_uint8;
        } else if constexpr (sizeof(T) == 2) {
            return isSigned ? CT_int16 : CT_uint16;
        } else if constexpr (sizeof(T) == 4) {
            return isSigned ? CT_int32 : CT_uint32;
        } else {
            static_assert(sizeof(T) == 8, "No primitive kind for this integer type");
            return isSigned ? CT_int64 : CT_uint64;
        }
    } else if constexpr (std::is_same_v<T, float>) {
        return CT_float;
    } else {
        static_assert(std::is_same_v<T, double>, "No primitive kind for this floating type");
        return CT_double;
    }
}

// An enumeration value as the underlying type's ToUInt64 gives it.
template <typename E> uint64_t EnumValueToUInt64(E value) {
    using U = std::underlying_type_t<E>;
    if constexpr (std::is_signed_v<U>) {
        return static_cast<uint64_t>(static_cast<int64_t>(static_cast<U>(value)));
    } else {
        return static_cast<uint64_t>(static_cast<U>(value));
    }
}

// Scoped enumerations do not convert to their underlying type implicitly.
template <typename E>
constexpr bool IsScopedEnum =
    std::is_enum_v<E> && !std::is_convertible_v<E, int64_t> && !std::is_convertible_v<E, uint64_t>;

TARVO_CORE_API const StructTypeInfo& AsStructTypeInfo(const TypeInfo& type);
TARVO_CORE_API const EnumTypeInfo& AsEnumTypeInfo(const TypeInfo& type);

// Byte offset of base B inside T, without touching an object.
template <typename T, typename B> __attribute__((no_sanitize("vptr", "alignment", "null"))) uint64_t BaseClassOffset() {
    constexpr uintptr_t kProbe = 4096;
    T* derived = reinterpret_cast<T*>(kProbe);
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(static_cast<B*>(derived)) - kProbe);
}

// Registers T's structure description step by step (see SR_BeginStruct). While it runs, the slot
// names the description under construction, so that a request for T from T's own registration (a
// field of type std::vector<T>) gets the half-built description instead of recursing.
template <typename T> class StructRegistration {
public:
    StructRegistration(const char* name, TypeInfoSlot& slot, bool isMemCopySafe = std::is_trivially_copyable_v<T>)
        : _slot(slot) {
        _info = MakeStructImpl(name, typeid(T), sizeof(T), alignof(T), isMemCopySafe);
        InitTypeInfoFunctionPointers<T>(*_info);
        _slot.building = _info;
    }
    ~StructRegistration() {
        _slot.building = nullptr;
        if (!_finished) {
            RetainTypeInfo(_info);
        }
    }
    StructRegistration(const StructRegistration&) = delete;
    StructRegistration& operator=(const StructRegistration&) = delete;

    template <typename B> void Base() {
        static_assert(std::is_base_of_v<B, T>, "Not a base class of the registered type");
        AddBaseClass(*_info, AsStructTypeInfo(RIdidiveTypeTraits<B>::GetTypeInfo()), BaseClassOffset<T, B>());
    }
    void Field(const char* name, uint64_t offset, const TypeInfo& type) { AddField(*_info, name, offset, type); }
    void Remove(const char* name) { RemoveField(*_info, name); }
    void Attr(const Attribute* attribute) { AddAttribute(*_info, attribute); }
    const TypeInfo& Finish() {
        _finished = true;
        return FinalizeStruct(*_info);
    }

private:
    StructTypeInfo* _info = nullptr;
    TypeInfoSlot& _slot;
    bool _finished = false;
};

template <typename E> class EnumRegistration {
    static_assert(std::is_enum_v<E>, "Not an enumeration");

public:
    explicit EnumRegistration(const char* name) {
        _info = MakeEnum(name, typeid(E), RIdidiveTypeTraits<std::underlying_type_t<E>>::GetTypeInfo());
        InitTypeInfoFunctionPointers<E>(*_info);
    }
    ~EnumRegistration() {
        if (!_finished) {
            RetainTypeInfo(_info);
        }
    }
    EnumRegistration(const EnumRegistration&) = delete;
    EnumRegistration& operator=(const EnumRegistration&) = delete;
    void Item(const char* name, E value) { AddEnumItem(*_info, name, EnumValueToUInt64(value)); }
    void Attr(const Attribute* attribute) { AddAttribute(*_info, attribute); }
    const TypeInfo& Finish() {
        _finished = true;
        return *_info;
    }

private:
    EnumTypeInfo* _info = nullptr;
    bool _finished = false;
};

// Template arguments of a reflected template instance (SR_BeginStructTemplate).
template <typename T> std::string TemplateTypeArg() {
    return RIdidiveTypeTraits<T>::GetTypeInfo()._nameWithNamespace;
}
template <typename E> std::string TemplateEnumArg(E value) {
    std::string text;
    AppendTemplateArgStr_EnumValue(AsEnumTypeInfo(RIdidiveTypeTraits<E>::GetTypeInfo()), EnumValueToUInt64(value),
                                   IsScopedEnum<E>, text);
    return text;
}
// Each argument followed by ",", as MakeTemplateTypeName expects.
inline std::string TemplateArgList(std::initializer_list<std::string> arguments) {
    std::string list;
    for (const std::string& argument : arguments) {
        list += argument;
        list += ',';
    }
    return list;
}

template <typename A, typename E>
const TypeInfo& BuildFixedArray(const char* name, bool isTemplate, uint64_t count, bool isMemCopySafe) {
    FixedArrayTypeInfo* info = MakeFixedArrayTypeInfoImpl(name, isTemplate, RIdidiveTypeTraits<E>::GetTypeInfo(),
                                                          typeid(A), sizeof(A), alignof(A), count, isMemCopySafe);
    InitTypeInfoFunctionPointers<A>(*info);
    return *info;
}

template <typename V, typename E> const TypeInfo& BuildVector(const char* name) {
    auto* info = new VectorTypeInfo<V>();
    InitDynamicArrayTypeInfoImpl(*info, name, true, RIdidiveTypeTraits<E>::GetTypeInfo(), typeid(V), sizeof(V),
                                 alignof(V));
    InitTypeInfoFunctionPointers<V>(*info);
    return *info;
}

template <typename M> const TypeInfo& BuildMap(const char* name) {
    auto* info = new StdMapTypeInfo<M>();
    InitMapTypeInfo(*info, name, typeid(M), sizeof(M), alignof(M),
                    RIdidiveTypeTraits<typename M::key_type>::GetTypeInfo(),
                    RIdidiveTypeTraits<typename M::mapped_type>::GetTypeInfo());
    InitTypeInfoFunctionPointers<M>(*info);
    return *info;
}

} // namespace RIdidive::detail

template <typename T>
requires std::is_arithmetic_v<T>
struct TARVO_CORE_API RIdidiveTypeTraits<T> {
    static const RIdidive::TypeInfo& GetTypeInfo() {
        return *RIdidive::GetPrimitiveInfo(RIdidive::detail::PrimitiveCoreType<T>());
    }
};

template <> struct RIdidiveTypeTraits<std::string> { TARVO_CORE_API static const RIdidive::TypeInfo& GetTypeInfo(); };

template <> struct RIdidiveTypeTraits<picojson::value> {
    TARVO_CORE_API static const RIdidive::TypeInfo& GetTypeInfo();
};

// Plain arrays: "E[N]".
template <typename T, size_t N> struct TARVO_CORE_API RIdidiveTypeTraits<T[N]> {
    static const RIdidive::TypeInfo& GetTypeInfo() {
        static RIdidive::detail::TypeInfoSlot slot;
        return RIdidive::detail::GetTypeInfoOnce(
            slot, [] { return std::cref(RIdidive::detail::BuildFixedArray<T[N], T>(nullptr, false, N, true)); });
    }
};

template <typename T, size_t N> struct TARVO_CORE_API RIdidiveTypeTraits<std::array<T, N>> {
    static const RIdidive::TypeInfo& GetTypeInfo() {
        static RIdidive::detail::TypeInfoSlot slot;
        return RIdidive::detail::GetTypeInfoOnce(slot, [] {
            return std::cref(RIdidive::detail::BuildFixedArray<std::array<T, N>, T>("std::array", true, N, true));
        });
    }
};

template <typename T> struct TARVO_CORE_API RIdidiveTypeTraits<std::vector<T>> {
    static const RIdidive::TypeInfo& GetTypeInfo() {
        static RIdidive::detail::TypeInfoSlot slot;
        return RIdidive::detail::GetTypeInfoOnce(
            slot, [] { return std::cref(RIdidive::detail::BuildVector<std::vector<T>, T>("std::vector")); });
    }
};

template <typename T, typename U> struct TARVO_CORE_API RIdidiveTypeTraits<std::pair<T, U>> {
    static const RIdidive::TypeInfo& GetTypeInfo() {
        static RIdidive::detail::TypeInfoSlot slot;
        return RIdidive::detail::GetTypeInfoOnce(slot, [] { return std::cref(Build()); });
    }

private:
    static const RIdidive::TypeInfo& Build() {
        using P = std::pair<T, U>;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
        constexpr uint64_t offsetT = offsetof(P, first);
        constexpr uint64_t offsetU = offsetof(P, second);
#pragma GCC diagnostic pop
        RIdidive::PairTypeInfo* info = RIdidive::detail::MakePairTypeInfo(
            typeid(P), RIdidiveTypeTraits<T>::GetTypeInfo(), RIdidiveTypeTraits<U>::GetTypeInfo(), sizeof(P),
            alignof(P), offsetT, offsetU);
        RIdidive::InitTypeInfoFunctionPointers<P>(*info);
        return *info;
    }
};

template <typename K, typename V> struct TARVO_CORE_API RIdidiveTypeTraits<std::map<K, V>> {
    static const RIdidive::TypeInfo& GetTypeInfo() {
        static RIdidive::detail::TypeInfoSlot slot;
        return RIdidive::detail::GetTypeInfoOnce(
            slot, [] { return std::cref(RIdidive::detail::BuildMap<std::map<K, V>>("std::map")); });
    }
};

template <typename K, typename V> struct TARVO_CORE_API RIdidiveTypeTraits<std::unordered_map<K, V>> {
    static const RIdidive::TypeInfo& GetTypeInfo() {
        static RIdidive::detail::TypeInfoSlot slot;
        return RIdidive::detail::GetTypeInfoOnce(
            slot, [] { return std::cref(RIdidive::detail::BuildMap<std::unordered_map<K, V>>("std::unordered_map")); });
    }
};

template <typename T> struct TARVO_CORE_API RIdidiveTypeTraits<std::optional<T>> {
    static const RIdidive::TypeInfo& GetTypeInfo() {
        static RIdidive::detail::TypeInfoSlot slot;
        return RIdidive::detail::GetTypeInfoOnce(slot, [] { return std::cref(Build()); });
    }

private:
    using O = std::optional<T>;
    static const RIdidive::TypeInfo& Build() {
        RIdidive::OptionalTypeInfo* info = RIdidive::detail::MakeOptionalTypeInfo(
            typeid(O), RIdidiveTypeTraits<T>::GetTypeInfo(), sizeof(O), alignof(O),
            [](void* optional) -> void* {
                O& o = *static_cast<O*>(optional);
                if (!o.has_value()) {
                    o.emplace();
                }
                return &*o;
            },
            [](void* optional) -> void* {
                O& o = *static_cast<O*>(optional);
                return o.has_value() ? &*o : nullptr;
            },
            [](const void* value, void* optional) {
                O& o = *static_cast<O*>(optional);
                if (value == nullptr) {
                    o.reset();
                } else {
                    o = *static_cast<const T*>(value);
                }
            });
        RIdidive::InitTypeInfoFunctionPointers<O>(*info);
        return *info;
    }
};

template <typename... A> struct TARVO_CORE_API RIdidiveTypeTraits<std::variant<A...>> {
    static const RIdidive::TypeInfo& GetTypeInfo() {
        static RIdidive::detail::TypeInfoSlot slot;
        return RIdidive::detail::GetTypeInfoOnce(slot, [] { return std::cref(Build()); });
    }

private:
    using V = std::variant<A...>;
    static const RIdidive::TypeInfo& Build() {
        auto* info = new RIdidive::StdVariantTypeInfo<A...>();
        info->_innerTypes = {&RIdidiveTypeTraits<A>::GetTypeInfo()...};
        RIdidive::detail::InitVariantTypeInfo(*info, "std::variant", sizeof(V), alignof(V),
                                              std::is_trivially_copyable_v<V>);
        RIdidive::InitTypeInfoFunctionPointers<V>(*info);
        return *info;
    }
};

// The engine's growable array: "tarvo::DynamicArray<E>".
template <typename T> struct TARVO_CORE_API RIdidiveTypeTraits<tarvo::DynamicArray<T>> {
    static const RIdidive::TypeInfo& GetTypeInfo() {
        static RIdidive::detail::TypeInfoSlot slot;
        return RIdidive::detail::GetTypeInfoOnce(slot, [] {
            return std::cref(RIdidive::detail::BuildVector<tarvo::DynamicArray<T>, T>("tarvo::DynamicArray"));
        });
    }
};

// The engine's fixed arrays: "tarvo::NdArray<E,N>" (extents in order for more than one), stored
// contiguously, safe to copy as memory when the element is.
template <typename T, size_t... N> struct TARVO_CORE_API RIdidiveTypeTraits<tarvo::NdArray<T, N...>> {
    static const RIdidive::TypeInfo& GetTypeInfo() {
        static RIdidive::detail::TypeInfoSlot slot;
        return RIdidive::detail::GetTypeInfoOnce(slot, [] { return std::cref(Build()); });
    }

private:
    using A = tarvo::NdArray<T, N...>;
    static const RIdidive::TypeInfo& Build() {
        const RIdidive::TypeInfo& element = RIdidiveTypeTraits<T>::GetTypeInfo();
        std::string name = "tarvo::NdArray<";
        name += element._nameWithNamespace;
        ((name += ',', name += std::to_string(N)), ...);
        name += '>';
        return RIdidive::detail::BuildFixedArray<A, T>(RIdidive::detail::MakeTypeName(name.c_str(), ""), false,
                                                       A::kNumElements, true);
    }
};

// ---------------------------------------------------------------------------------------------
// Registration macros.
//
// In a header, at global scope, declare the registration with the library's export macro:
//     SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::Foo)
// In one source file, at global scope, define it:
//     SR_BeginStruct(tarvo::Foo)                       // full name "tarvo::Foo"
//         SR_Attribute(RIdidive::Attribute_DisplayName("Foo"))   // the structure's own attributes
//         SR_BaseClass(tarvo::FooBase)                 // bases, at offset 0
//         SR_Field(stiffness)                          // fields in declaration order, each
//         SR_Attribute(RIdidive::Attribute_Units("Pa")) //   followed by its attributes
//     SR_EndStruct()
//     SR_BeginEnum(tarvo::Mode)
//         SR_EnumItem(Fast)
//         SR_Attribute(RIdidive::Attribute_PreviouslyKnownAs({"Quick"}))
//     SR_EndEnum()
// A class whose reflected members are private befriends RIdidiveTypeTraits<Class>.
// Template instances are registered in headers with SR_BeginStructTemplate (see below).
// ---------------------------------------------------------------------------------------------

#define SR_DeclareTypeInfo(API, ...)                                                                                   \
    template <> struct RIdidiveTypeTraits<__VA_ARGS__> { API static const ::RIdidive::TypeInfo& GetTypeInfo(); };

#define SR_DETAIL_STRIP_I(...) __VA_ARGS__
#define SR_DETAIL_STRIP(x) SR_DETAIL_STRIP_I x

#define SR_DETAIL_BEGIN_STRUCT_BODY(name)                                                                              \
    static ::RIdidive::detail::TypeInfoSlot sr_slot;                                                                   \
    return ::RIdidive::detail::GetTypeInfoOnce(sr_slot, []() -> const ::RIdidive::TypeInfo& {                         \
        ::RIdidive::detail::StructRegistration<SR_Self> sr((name), sr_slot);

#define SR_DETAIL_END_BODY()                                                                                           \
    return sr.Finish();                                                                                                \
    });

// A structure registered under the given full name.
#define SR_BeginStructNamed(name, ...)                                                                                 \
    const ::RIdidive::TypeInfo& RIdidiveTypeTraits<__VA_ARGS__>::GetTypeInfo() {                                       \
        using SR_Self = __VA_ARGS__;                                                                                   \
        SR_DETAIL_BEGIN_STRUCT_BODY(name)

#define SR_BeginStruct(...) SR_BeginStructNamed(#__VA_ARGS__, __VA_ARGS__)
#define SR_BeginClass(...) SR_BeginStruct(__VA_ARGS__)
#define SR_EndStruct()                                                                                                 \
    SR_DETAIL_END_BODY()                                                                                               \
    }
// clang-format off
#define SR_EndClass() SR_EndStruct()
// clang-format on

// A reflected template instance, in a header at global scope:
//     SR_BeginStructTemplate((tarvo::TimeStep S), (tarvo::CRigidVel<S>), "tarvo::CRigidVel", SR_EnumArg(S))
//         SR_Field(linear)
//     SR_EndStructTemplate()
// names tarvo::CRigidVel<tarvo::TimeStep::Current> for S = Current. Arguments: SR_TypeArg(T),
// SR_EnumArg(value), SR_ValueArg(integer).
#define SR_BeginStructTemplate(templateParameters, type, name, ...)                                                    \
    template <SR_DETAIL_STRIP(templateParameters)> struct RIdidiveTypeTraits<SR_DETAIL_STRIP(type)> {                  \
        static const ::RIdidive::TypeInfo& GetTypeInfo() {                                                             \
            using SR_Self = SR_DETAIL_STRIP(type);                                                                     \
            SR_DETAIL_BEGIN_STRUCT_BODY(::RIdidive::detail::MakeTemplateTypeName(                                      \
                (name), ::RIdidive::detail::TemplateArgList({__VA_ARGS__}).c_str()))
#define SR_BeginClassTemplate(templateParameters, type, name, ...)                                                     \
    SR_BeginStructTemplate(templateParameters, type, name, __VA_ARGS__)
#define SR_EndStructTemplate()                                                                                         \
    SR_DETAIL_END_BODY()                                                                                               \
    }                                                                                                                  \
    }                                                                                                                  \
    ;
// clang-format off
#define SR_EndClassTemplate() SR_EndStructTemplate()
// clang-format on

#define SR_TypeArg(...) ::RIdidive::detail::TemplateTypeArg<__VA_ARGS__>()
#define SR_EnumArg(value) ::RIdidive::detail::TemplateEnumArg(value)
#define SR_ValueArg(value) ::std::to_string(value)

#define SR_BaseClass(...) sr.template Base<__VA_ARGS__>();

// A field registered under another name than its member's.
#define SR_FieldNamed(name, member)                                                                                    \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")                            \
        sr.Field((name), offsetof(SR_Self, member),                                                                    \
                 RIdidiveTypeTraits<std::remove_cv_t<decltype(SR_Self::member)>>::GetTypeInfo());                      \
    _Pragma("GCC diagnostic pop")
#define SR_Field(member) SR_FieldNamed(#member, member)

// Removes an inherited field before the structure adds its own field of that name.
#define SR_RemoveField(name) sr.Remove(name);

// Attaches a new attribute object (never freed): to the structure or enumeration while it has no
// fields or items, else to the last field or item.
#define SR_Attribute(...) sr.Attr(new __VA_ARGS__);

#define SR_BeginEnumNamed(name, ...)                                                                                   \
    const ::RIdidive::TypeInfo& RIdidiveTypeTraits<__VA_ARGS__>::GetTypeInfo() {                                       \
        using SR_Self = __VA_ARGS__;                                                                                   \
        static ::RIdidive::detail::TypeInfoSlot sr_slot;                                                               \
        return ::RIdidive::detail::GetTypeInfoOnce(sr_slot, []() -> const ::RIdidive::TypeInfo& {                      \
            ::RIdidive::detail::EnumRegistration<SR_Self> sr(name);
#define SR_BeginEnum(...) SR_BeginEnumNamed(#__VA_ARGS__, __VA_ARGS__)
#define SR_EnumItem(item) sr.Item(#item, SR_Self::item);
#define SR_EndEnum()                                                                                                   \
    SR_DETAIL_END_BODY()                                                                                               \
    }

// The reflected enum "RIdidive::CoreType" (23 items, X_Invalid to X_Count), built on first use.
SR_DeclareTypeInfo(TARVO_CORE_API, RIdidive::CoreType)
