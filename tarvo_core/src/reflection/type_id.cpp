#include "tarvo_core/reflection/type_id.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "tarvo_core/reflection/type_info.h"
#include "tarvo_core/utils/format_string.h"

namespace RIdidive {
namespace {

// One per process (this library owns it): type ids of every library meet here. Never destroyed,
// so registrations that run late in process exit still find it.
struct TypeIdRegistry {
    std::mutex mutex;
    std::unordered_map<TypeId, std::string> identityNames;
};

TypeIdRegistry& GetTypeIdRegistry() {
    static TypeIdRegistry* registry = new TypeIdRegistry();
    return *registry;
}

constexpr char kFooterText[8] = {'E', 'n', 'd', 'A', 'l', 'l', 'o', 'c'};
constexpr size_t kFooterSize = 16;

} // namespace

TypeId ComputeTypeId(const char* name) {
    return detail::CityHash64(name, std::strlen(name));
}

uint64_t CalcHash64(const void* data, uint64_t size) {
    if (size == 0) {
        throw std::runtime_error("Requires at least one byte");
    }
    return detail::CityHash64(data, static_cast<size_t>(size));
}

void VerifyTypeIdIsUnique(const TypeInfo& info, const std::type_info& cppType) {
    TypeIdRegistry& registry = GetTypeIdRegistry();
    std::string firstIdentity;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto [it, inserted] = registry.identityNames.try_emplace(info._typeId, cppType.name());
        if (inserted || it->second == cppType.name()) {
            return;
        }
        firstIdentity = it->second;
    }
    detail::ConsolePrint("Attempting to declare type \"%s\" with TypeId %llu, but type \"%s\" is already declared with "
                         "the same TypeId. If either of these names are in an anonymous namespace, then please give "
                         "the namespace a name in order to disambiguate.",
                         info._nameWithNamespace != nullptr ? info._nameWithNamespace : "",
                         static_cast<unsigned long long>(info._typeId), firstIdentity.c_str());
}

std::pmr::memory_resource* GetDefaultAllocator() {
    // Never destroyed: reflected instances released during static destruction (caches in other
    // libraries, destroyed in an order this library does not control) still find their allocator.
    static detail::DefaultAllocator* const allocator = new detail::DefaultAllocator();
    return allocator;
}

namespace detail {

void ConsolePrint(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string line = "[Zedeve Zeziduziri] ";
    line += tarvo::FormatStringV(format, arguments);
    va_end(arguments);
    line += '\n';
    // One write per line keeps lines of concurrent readers whole.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void* DefaultAllocator::do_allocate(size_t bytes, size_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        throw std::runtime_error("Alignment must be a power of two");
    }
    if (bytes == 0) {
        throw std::bad_alloc();
    }
    if (alignment <= 8) {
        void* block = std::malloc(bytes);
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        return block;
    }
    const size_t extra = alignment + kFooterSize - 1;
    if (bytes > SIZE_MAX - extra) {
        throw std::bad_alloc();
    }
    void* block = std::malloc(bytes + extra);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    const uintptr_t blockAddress = reinterpret_cast<uintptr_t>(block);
    const uintptr_t address = (blockAddress + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
    unsigned char* footer = reinterpret_cast<unsigned char*>(address) + bytes;
    const uint64_t offset = address - blockAddress;
    std::memcpy(footer, kFooterText, sizeof(kFooterText));
    std::memcpy(footer + sizeof(kFooterText), &offset, sizeof(offset));
    return reinterpret_cast<void*>(address);
}

void DefaultAllocator::do_deallocate(void* address, size_t bytes, size_t alignment) {
    if (address == nullptr) {
        return;
    }
    if (alignment <= 8) {
        std::free(address);
        return;
    }
    const unsigned char* footer = static_cast<const unsigned char*>(address) + bytes;
    if (std::memcmp(footer, kFooterText, sizeof(kFooterText)) != 0) {
        // Freeing through a damaged footer would release a wrong address: keep the block instead.
        throw std::runtime_error("Address is invalid or allocation footer was overwritten");
    }
    uint64_t offset;
    std::memcpy(&offset, footer + sizeof(kFooterText), sizeof(offset));
    std::free(static_cast<unsigned char*>(address) - offset);
}

bool DefaultAllocator::do_is_equal(const std::pmr::memory_resource& other) const noexcept {
    return dynamic_cast<const DefaultAllocator*>(&other) != nullptr;
}

} // namespace detail
} // namespace RIdidive
