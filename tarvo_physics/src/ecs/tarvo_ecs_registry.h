#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>

#include "tarvo_core/ecs/component_enums.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/span.h"

// The component table of a scene registry: every component type that the engine's modules
// register, with what type-independent code (state capture, debugging) needs to reach its data.
//
// A table is open from InitializeComponentRegistryOnce until FinalizeComponentRegistration, which
// sorts it by name and builds its indexes; look-ups need a final table. The table is built on the
// thread that constructs the scene, before the registry is shared, and only read afterwards.
namespace tarvo::ecs {

// One registered component type.
struct ComponentTypeInfo : NoCopy {
    using GetStorageFn = std::function<entt::basic_sparse_set&(entt::basic_registry<entt::entity>&)>;
    using GetComponentFn = std::function<void*(entt::basic_sparse_set&, entt::entity)>;
    using GetComponentPagesFn = std::function<void*(entt::basic_sparse_set&)>;
    using TryCtxFn = std::function<void*(entt::basic_registry<entt::entity>&)>;

    ComponentTypeInfo(std::string&& name, const RIdidive::TypeInfo* reflectionInfo, const uint32_t& enttId,
                      GetStorageFn&& getStorage, GetComponentFn&& getComponent, GetComponentPagesFn&& getComponentPages,
                      TryCtxFn&& tryCtx)
        : name(std::move(name)), reflectionInfo(reflectionInfo), enttId(enttId), getStorage(std::move(getStorage)),
          getComponent(std::move(getComponent)), getComponentPages(std::move(getComponentPages)),
          tryCtx(std::move(tryCtx)) {}

    // The name of the type's reflection description, or its demangled type name.
    std::string name;
    // Not owned; null for types registered without a description.
    const RIdidive::TypeInfo* reflectionInfo = nullptr;
    // The registry's id of the type (entt::type_id<C>().hash()): valid for one run only.
    uint32_t enttId = 0;
    // The registry's storage of the type, made when missing. Always set.
    GetStorageFn getStorage;
    // The address of an entity's component, given the type's storage and an entity in it. Empty
    // for tags.
    GetComponentFn getComponent;
    // Compacts the storage and returns its page table (pointers to pages of 1024 components, in
    // packed order). Empty for tags. Compacting moves components, so the caller needs exclusive
    // access to the registry: no other thread may read or write it meanwhile, and earlier
    // component pointers and pages of the type are invalid afterwards.
    GetComponentPagesFn getComponentPages;
    // The address of the registry context's value of the type, or null. Always set.
    TryCtxFn tryCtx;
    // For a captured type whose byte form can hold values the engine cannot step from (a pose
    // that is not finite, a step size Scene::Step refuses, a force on a DOF the actor lacks): the
    // text of the first problem with a value a restored image would write, given the registry and
    // the entity it would be written to (null for a context value), else null. Null for types
    // that take any such value. Set from the component's static CheckRestoredValue(const C&), or
    // CheckRestoredValueIn(const Registry&, entt::entity, const C&) for checks against the scene.
    using CheckRestoredValueFn = const char* (*)(const entt::basic_registry<entt::entity>&, entt::entity, const void*);
    CheckRestoredValueFn checkRestoredValue = nullptr;
    // For a captured type holding a vector that the engine recomputes before it reads it, or that
    // the first step sizes: whether a decoded value may bring its vectors at the image's lengths
    // instead of the live ones (a restore otherwise refuses any other length), given the registry,
    // the entity (null for a context value), the decoded value and the live one. Null for types
    // whose vectors keep their lengths. Set from the component's static
    // MayRestoreAtImageLengths(const Registry&, entt::entity, const C& decoded, const C& live).
    using MayRestoreAtImageLengthsFn = bool (*)(const entt::basic_registry<entt::entity>&, entt::entity, const void*,
                                                const void*);
    MayRestoreAtImageLengthsFn mayRestoreAtImageLengths = nullptr;
};

// The registry's component table, held in the registry's context.
struct CComponentMetadata : NoCopy {
    bool isFinal = false;
    // In registration order while open; sorted by name from finalisation on (the index of a
    // record is its position after sorting).
    DynamicArray<ComponentTypeInfo> components;
    std::unordered_map<uint32_t, int32_t> indexByEnttId;
    // Records with a description only.
    std::unordered_map<RIdidive::TypeId, int32_t> indexByTypeId;
    // For each attribute type found on a registered description, the records carrying it, in
    // increasing index order.
    std::unordered_map<RIdidive::TypeId, DynamicArray<int32_t>> indicesByAttribute;
};

using ComponentTypeFn = std::function<void(const ComponentTypeInfo&)>;

// ---- registration

// Creates the registry's empty, open component table. Once per registry, before any registration.
void InitializeComponentRegistryOnce(entt::basic_registry<entt::entity>& reg);

// A component registers with its reflected description (which state capture and other
// type-independent code read) when its own definition says so:
//
//     struct CExternalForces : NoCopy {
//         using ReflectedComponent = CExternalForces;
//         ...
//     };
//     SR_DeclareTypeInfo(, tarvo::CExternalForces)   // next to the definition
//
// and without one otherwise, whatever the registering file happens to see. The member names the
// component itself, so a member inherited from a base does not count; a component that declares
// it must have a description of its own (RIdidiveTypeTraits<C>), and RegisterComponent refuses
// either mistake at compile time. Components described only by a base, or by a static
// GetTypeInfo() lent from elsewhere, register without a description.
template <typename C>
concept DeclaresReflectedComponent = requires {
    typename C::ReflectedComponent;
};

template <typename C>
concept HasOwnComponentDescription =
    DeclaresReflectedComponent<C> && std::is_same_v<typename C::ReflectedComponent, C> && requires {
    { RIdidiveTypeTraits<C>::GetTypeInfo() } -> std::convertible_to<const RIdidive::TypeInfo&>;
};

namespace detail {

// C's reflection description when C declares one (see ReflectedComponent), else none.
template <typename C> const RIdidive::TypeInfo* GetComponentReflectionInfo() {
    if constexpr (DeclaresReflectedComponent<C>) {
        static_assert(std::is_same_v<typename C::ReflectedComponent, C>,
                      "This component inherits ReflectedComponent from a base: a component registered with a "
                      "description declares its own (using ReflectedComponent = <the component>;).");
        static_assert(HasOwnComponentDescription<C>,
                      "A component that declares ReflectedComponent needs a description of its own: "
                      "SR_DeclareTypeInfo next to its definition, SR_BeginStruct in one source file.");
        return &RIdidiveTypeTraits<C>::GetTypeInfo();
    } else {
        return nullptr;
    }
}

// The storage of C that a registered type's functions are handed, checked as VerifiedCast checks
// it but by the storage's type tag (the storage class is final), without a cast's search: a
// restore reaches every record's storage this way.
template <typename C> entt::basic_storage<C>& StorageOf(entt::basic_sparse_set& storage) {
    if (storage.type() != entt::type_id<C>()) [[unlikely]] {
        if (assert_impl::ReportInvalidReferenceCast()) {
            TARVO_DEBUG_BREAK();
        }
    }
    return static_cast<entt::basic_storage<C>&>(storage);
}

// The type-independent part of RegisterComponent.
void RegisterComponentImpl(entt::basic_registry<entt::entity>& registry, const RIdidive::TypeInfo* reflectionInfo,
                           const entt::type_info& enttTypeInfo, const std::type_info& typeInfo,
                           ComponentTypeInfo::GetStorageFn&& getStorage,
                           ComponentTypeInfo::GetComponentFn&& getComponent,
                           ComponentTypeInfo::GetComponentPagesFn&& getComponentPages,
                           ComponentTypeInfo::TryCtxFn&& tryCtx,
                           ComponentTypeInfo::CheckRestoredValueFn checkRestoredValue = nullptr,
                           ComponentTypeInfo::MayRestoreAtImageLengthsFn mayRestoreAtImageLengths = nullptr);

} // namespace detail

// A component whose restored values are checked before a restore writes any (see
// ComponentTypeInfo::checkRestoredValue).
template <typename C>
concept ChecksRestoredValues = requires(const C& value) {
    { C::CheckRestoredValue(value) } -> std::convertible_to<const char*>;
};
template <typename C>
concept ChecksRestoredValuesInScene = requires(const entt::basic_registry<entt::entity>& registry, entt::entity e,
                                               const C& value) {
    { C::CheckRestoredValueIn(registry, e, value) } -> std::convertible_to<const char*>;
};

// A component whose restored vectors may take the image's lengths (see
// ComponentTypeInfo::mayRestoreAtImageLengths).
template <typename C>
concept RestoresAtImageLengths = requires(const entt::basic_registry<entt::entity>& registry, entt::entity e,
                                          const C& value) {
    { C::MayRestoreAtImageLengths(registry, e, value, value) } -> std::convertible_to<bool>;
};

// Registers component type C in the registry's open table and makes its storage. Each module's
// InitializeOnce calls it once per component type of the module; a type registered twice is
// reported at finalisation.
template <typename C> void RegisterComponent(entt::basic_registry<entt::entity>& registry) {
    static_assert(!std::is_const_v<C> && !std::is_reference_v<C>, "Register the plain component type");
    ComponentTypeInfo::GetStorageFn getStorage = [](entt::basic_registry<entt::entity>& r) -> entt::basic_sparse_set& {
        return r.storage<C>();
    };
    ComponentTypeInfo::GetComponentFn getComponent;
    ComponentTypeInfo::GetComponentPagesFn getComponentPages;
    if constexpr (!std::is_empty_v<C>) {
        // The entity's presence is not tested: callers pass entities of this storage only.
        getComponent = [](entt::basic_sparse_set& storage, entt::entity e) -> void* {
            return &detail::StorageOf<C>(storage).get(e);
        };
        getComponentPages = [](entt::basic_sparse_set& storage) -> void* {
            auto& typed = detail::StorageOf<C>(storage);
            typed.compact();
            return const_cast<C**>(typed.raw());
        };
    }
    ComponentTypeInfo::TryCtxFn tryCtx = [](entt::basic_registry<entt::entity>& r) -> void* {
        return r.ctx().find<C>();
    };
    ComponentTypeInfo::CheckRestoredValueFn checkRestoredValue = nullptr;
    static_assert(!(ChecksRestoredValues<C> && ChecksRestoredValuesInScene<C>), "One restore check per component");
    if constexpr (ChecksRestoredValues<C>) {
        checkRestoredValue = [](const entt::basic_registry<entt::entity>&, entt::entity, const void* value) -> const char* {
            return C::CheckRestoredValue(*static_cast<const C*>(value));
        };
    } else if constexpr (ChecksRestoredValuesInScene<C>) {
        checkRestoredValue = [](const entt::basic_registry<entt::entity>& r, entt::entity e,
                                const void* value) -> const char* {
            return C::CheckRestoredValueIn(r, e, *static_cast<const C*>(value));
        };
    }
    ComponentTypeInfo::MayRestoreAtImageLengthsFn mayRestoreAtImageLengths = nullptr;
    if constexpr (RestoresAtImageLengths<C>) {
        mayRestoreAtImageLengths = [](const entt::basic_registry<entt::entity>& r, entt::entity e, const void* decoded,
                                      const void* live) -> bool {
            return C::MayRestoreAtImageLengths(r, e, *static_cast<const C*>(decoded), *static_cast<const C*>(live));
        };
    }
    detail::RegisterComponentImpl(registry, detail::GetComponentReflectionInfo<C>(), entt::type_id<C>(), typeid(C),
                                  std::move(getStorage), std::move(getComponent), std::move(getComponentPages),
                                  std::move(tryCtx), checkRestoredValue, mayRestoreAtImageLengths);
}

// Seals the table: sorts it by name, builds the indexes (reporting a type registered twice) and
// warns about storages of types that were never registered.
void FinalizeComponentRegistration(entt::basic_registry<entt::entity>& registry);

// Does nothing: finalisation does the detection.
void DetectUnregisteredComponents(const entt::basic_registry<entt::entity>& registry);

// ---- look-ups (final table only)

// Every record, in index (name) order.
Span<const ComponentTypeInfo> GetAllComponentTypes(const entt::basic_registry<entt::entity>& registry);

// The record whose description has this type id, or null.
const ComponentTypeInfo* TryGetComponentTypeInfo(const entt::basic_registry<entt::entity>& registry,
                                                 RIdidive::TypeId typeId);
// The record with this registry id, or null.
const ComponentTypeInfo* TryGetComponentTypeInfo(const entt::basic_registry<entt::entity>& registry, uint32_t enttId);

// Calls function for each record whose description carries an attribute of this type, in index order.
void EnumerateComponentsWithAttribute(const entt::basic_registry<entt::entity>& registry,
                                      RIdidive::TypeId attributeType, const ComponentTypeFn& function);

// Calls function for each record whose storage holds the entity, in index order.
void EnumerateComponentTypesForEntity(const entt::basic_registry<entt::entity>& registry, entt::entity entity,
                                      const ComponentTypeFn& function);

// Calls function for each record that has a value in the registry context, in index order.
void EnumerateGlobalCtxComponentTypes(const entt::basic_registry<entt::entity>& registry,
                                      const ComponentTypeFn& function);

} // namespace tarvo::ecs
