#include "tarvo_core/ecs/type_info.h"

#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "../utils/never_destroyed.h"

namespace tarvo::entity_store::detail {

namespace {

// std::type_index compares types by identity across libraries (libstdc++ compares the mangled
// names, and distinguishes types of anonymous namespaces by address), so every library of the
// process finds the same number for the same type.
struct TypeIndexTable {
    std::mutex mutex;
    std::unordered_map<std::type_index, id_type> indices;
};
struct TypeIndexTableTag {};

} // namespace

id_type TypeIndexOf(const std::type_info& type) {
    TypeIndexTable& table = tarvo::detail::NeverDestroyed<TypeIndexTable, TypeIndexTableTag>();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto [entry, added] =
        table.indices.emplace(std::type_index(type), static_cast<id_type>(table.indices.size()));
    return entry->second;
}

} // namespace tarvo::entity_store::detail
