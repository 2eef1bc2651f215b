#include "ecs/tarvo_ecs_registry.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "tarvo_core/utils/log.h"

namespace tarvo::ecs {

namespace {

using Registry = entt::basic_registry<entt::entity>;

// The table; finalOnly asks for a sealed one. Null (after the assertion) when the table is
// missing, or still open when finalOnly is set.
const CComponentMetadata* FetchMetadata(const Registry& registry, bool finalOnly) {
    const CComponentMetadata* metadata = registry.ctx().find<CComponentMetadata>();
    TARVO_ASSERT_MSG(metadata != nullptr, "Please call InitializeComponentRegistryOnce first.");
    if (metadata == nullptr) {
        return nullptr;
    }
    TARVO_ASSERT_MSG(metadata->isFinal || !finalOnly, "You must call FinalizeComponentRegistration first.");
    if (!metadata->isFinal && finalOnly) {
        return nullptr;
    }
    return metadata;
}

CComponentMetadata* FetchMetadata(Registry& registry) {
    return const_cast<CComponentMetadata*>(FetchMetadata(std::as_const(registry), false));
}

// The platform's readable form of a type name, as libstdc++'s demangler prints it ("> >" between
// closing brackets, "(tarvo::GradTarget)0" for enumeration arguments).
std::string DemangleTypeName(const std::type_info& typeInfo) {
    const char* mangled = typeInfo.name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                          &std::free);
    if (status != 0 || demangled == nullptr) {
        TARVO_ASSERT_MSG(false, "Failed to demangle type name");
        return mangled;
    }
    return demangled.get();
}

} // namespace

void InitializeComponentRegistryOnce(Registry& reg) {
    TARVO_ASSERT_MSG(!reg.try_ctx<CComponentMetadata>(), "Redundant call to InitializeComponentRegistryOnce");
    reg.ctx().emplace<CComponentMetadata>();
}

namespace detail {

void RegisterComponentImpl(Registry& registry, const RIdidive::TypeInfo* reflectionInfo,
                           const entt::type_info& enttTypeInfo, const std::type_info& typeInfo,
                           ComponentTypeInfo::GetStorageFn&& getStorage,
                           ComponentTypeInfo::GetComponentFn&& getComponent,
                           ComponentTypeInfo::GetComponentPagesFn&& getComponentPages,
                           ComponentTypeInfo::TryCtxFn&& tryCtx,
                           ComponentTypeInfo::CheckRestoredValueFn checkRestoredValue,
                           ComponentTypeInfo::MayRestoreAtImageLengthsFn mayRestoreAtImageLengths) {
    TARVO_ASSERT_MSG(!!getStorage, "All components must implement this function.");
    TARVO_ASSERT_MSG(!!tryCtx, "All components must implement this function.");
    if (!getStorage || !tryCtx) {
        return;
    }
    TARVO_ASSERT_MSG(!reflectionInfo || (reflectionInfo->_constructInPlace && reflectionInfo->_destructInPlace),
                     "Please add a default constructor to %s for maximum compatibility with generic reflection-based "
                     "features.",
                     reflectionInfo->_nameWithNamespace);

    // The storage exists from registration on, so finalisation counts it as registered.
    getStorage(registry);

    CComponentMetadata* found = FetchMetadata(registry);
    if (found == nullptr) {
        return;
    }
    CComponentMetadata& metadata = *found;
    TARVO_ASSERT_MSG(!metadata.isFinal,
                     "It is illegal to register components after calling FinalizeComponentRegistration.");
    if (metadata.isFinal) {
        return;
    }

    std::string name =
        reflectionInfo != nullptr ? std::string(reflectionInfo->_nameWithNamespace) : DemangleTypeName(typeInfo);
    metadata.components.push_back(ComponentTypeInfo(std::move(name), reflectionInfo, enttTypeInfo.hash(),
                                                    std::move(getStorage), std::move(getComponent),
                                                    std::move(getComponentPages), std::move(tryCtx)));
    metadata.components.back().checkRestoredValue = checkRestoredValue;
    metadata.components.back().mayRestoreAtImageLengths = mayRestoreAtImageLengths;
}

} // namespace detail

void FinalizeComponentRegistration(Registry& registry) {
    CComponentMetadata* found = FetchMetadata(registry);
    if (found == nullptr) {
        return;
    }
    CComponentMetadata& metadata = *found;
    TARVO_ASSERT_MSG(!metadata.isFinal, "FinalizeComponentRegistration has already been called.");
    if (metadata.isFinal) {
        return;
    }
    metadata.isFinal = true;

    // Byte order of the names (std::string's ordering); equal names keep registration order.
    std::stable_sort(metadata.components.begin(), metadata.components.end(),
                     [](const ComponentTypeInfo& a, const ComponentTypeInfo& b) { return a.name < b.name; });

    for (size_t i = 0; i < metadata.components.size(); ++i) {
        const ComponentTypeInfo& record = metadata.components[i];
        const int32_t index = static_cast<int32_t>(i);
        {
            const bool wasAdded = metadata.indexByEnttId.emplace(record.enttId, index).second;
            TARVO_ASSERT_MSG(wasAdded, "The ECS component %s has already been registered.", record.name.c_str());
        }
        if (record.reflectionInfo != nullptr) {
            const bool wasAdded = metadata.indexByTypeId.emplace(record.reflectionInfo->_typeId, index).second;
            TARVO_ASSERT_MSG(wasAdded,
                             "The RIdidive::TypeId for ECS component %s has already been registered. This should not "
                             "be possible unless the entt::id_type has also been registered. See assert above.",
                             record.reflectionInfo->_nameWithNamespace);
            for (const RIdidive::AttributeEntry& attribute : record.reflectionInfo->_attributes) {
                metadata.indicesByAttribute[attribute.typeId].push_back(index);
            }
        }
    }

    // The registry keeps no type names, so unregistered storages can only be counted.
    int32_t numUnregistered = 0;
    for (auto [id, storage] : registry.storage()) {
        if (!metadata.indexByEnttId.contains(id)) {
            ++numUnregistered;
        }
    }
    if (numUnregistered != 0) {
        TARVO_LOG_WARNING("There are %d ECS components that have been used with the entt::registry but not explicitly "
                          "registered via tarvo::ecs::RegisterComponent. Unfortunately, we don't know what they are "
                          "called. Please find them and register them.",
                          numUnregistered);
    }
}

void DetectUnregisteredComponents(const Registry& registry) {}

Span<const ComponentTypeInfo> GetAllComponentTypes(const Registry& registry) {
    const CComponentMetadata* metadata = FetchMetadata(registry, true);
    if (metadata == nullptr) {
        return {};
    }
    return Span<const ComponentTypeInfo>(metadata->components.data(), metadata->components.size());
}

const ComponentTypeInfo* TryGetComponentTypeInfo(const Registry& registry, RIdidive::TypeId typeId) {
    const CComponentMetadata* metadata = FetchMetadata(registry, true);
    if (metadata == nullptr) {
        return nullptr;
    }
    const auto it = metadata->indexByTypeId.find(typeId);
    return it == metadata->indexByTypeId.end() ? nullptr : &metadata->components[it->second];
}

const ComponentTypeInfo* TryGetComponentTypeInfo(const Registry& registry, uint32_t enttId) {
    const CComponentMetadata* metadata = FetchMetadata(registry, true);
    if (metadata == nullptr) {
        return nullptr;
    }
    const auto it = metadata->indexByEnttId.find(enttId);
    return it == metadata->indexByEnttId.end() ? nullptr : &metadata->components[it->second];
}

void EnumerateComponentsWithAttribute(const Registry& registry, RIdidive::TypeId attributeType,
                                      const ComponentTypeFn& function) {
    const CComponentMetadata* metadata = FetchMetadata(registry, true);
    if (metadata == nullptr) {
        return;
    }
    const auto it = metadata->indicesByAttribute.find(attributeType);
    if (it == metadata->indicesByAttribute.end()) {
        return;
    }
    for (const int32_t index : it->second) {
        function(metadata->components[index]);
    }
}

void EnumerateComponentTypesForEntity(const Registry& registry, entt::entity entity, const ComponentTypeFn& function) {
    const CComponentMetadata* metadata = FetchMetadata(registry, true);
    if (metadata == nullptr) {
        return;
    }
    for (const ComponentTypeInfo& record : metadata->components) {
        const entt::basic_sparse_set* storage = registry.storage(record.enttId);
        if (storage != nullptr && storage->contains(entity)) {
            function(record);
        }
    }
}

void EnumerateGlobalCtxComponentTypes(const Registry& registry, const ComponentTypeFn& function) {
    const CComponentMetadata* metadata = FetchMetadata(registry, true);
    if (metadata == nullptr) {
        return;
    }
    // The context look-up changes nothing; the callbacks take a mutable registry so that callers
    // holding one may write through the address.
    Registry& mutableRegistry = const_cast<Registry&>(registry);
    for (const ComponentTypeInfo& record : metadata->components) {
        if (record.tryCtx(mutableRegistry) != nullptr) {
            function(record);
        }
    }
}

} // namespace tarvo::ecs
