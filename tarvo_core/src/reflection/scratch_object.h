#pragma once

#include <stdexcept>

#include "tarvo_core/reflection/type_info.h"

namespace RIdidive::detail {

// An object of the type made with the library's default memory resource and destroyed (and its
// memory returned) when the scope ends, also when a failure passes. Readers use it as a scratch
// value that starts from the type's default for every entry.
class ScratchObject {
public:
    explicit ScratchObject(const TypeInfo& type) : _type(type) {
        if (type._constructInPlace == nullptr) {
            throw std::runtime_error("Type cannot be default-constructed");
        }
        _object = type.New(GetDefaultAllocator());
    }
    ~ScratchObject() { _type.Delete(_object, GetDefaultAllocator()); }
    ScratchObject(const ScratchObject&) = delete;
    ScratchObject& operator=(const ScratchObject&) = delete;

    void* Get() const { return _object; }
    // Back to a default-constructed value.
    void Reset() {
        if (_type._destructInPlace != nullptr) {
            _type._destructInPlace(_object);
        }
        _type._constructInPlace(_object);
    }

private:
    const TypeInfo& _type;
    void* _object = nullptr;
};

} // namespace RIdidive::detail
