#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/reflection/type_info.h"

// The kinds of type information that hold other reflected values: arrays, matrices, pairs, maps,
// optionals and variants. Each reaches its elements through virtual operations, so code walking a
// container needs only its description. Every kind passes the attribute list it is validated
// under on to its elements unchanged: a range on a field of array type bounds every element.

namespace RIdidive {

class TARVO_CORE_API ArrayTypeInfo : public TypeInfo {
public:
    virtual bool CanResize() const = 0;
    virtual uint64_t GetNumElements(const void* array) const = 0;
    // True when the array now has count elements.
    virtual bool SetNumElements(void* array, uint64_t count) const = 0;
    // Address of element index; the index is not checked against the count.
    virtual void* GetElement(void* array, uint64_t index) const = 0;
    virtual const void* GetElement(const void* array, uint64_t index) const = 0;

    // Sizes the destination like the source (throws when it cannot), then copies element by element
    // through the element type's Set.
    void SetInner(const void* source, void* destination) const override;
    bool IsValidInner(const void* object, const AttributeList& attributes) const override;
    // JSON: an array of the elements; bytes: u64 count, then the elements.
    SR_DETAIL_SERIALIZATION_OVERRIDES()

    const TypeInfo* _innerType = nullptr;
};

// Plain arrays, std::array and the engine's fixed vectors: _numElements elements stored
// contiguously from the object's address.
class TARVO_CORE_API FixedArrayTypeInfo final : public ArrayTypeInfo {
public:
    bool IsMemCopySafe() const override { return _isMemCopySafe; }
    bool CanResize() const override { return false; }
    // The object is not read and may be null.
    uint64_t GetNumElements(const void* array) const override { return _numElements; }
    bool SetNumElements(void* array, uint64_t count) const override { return count == _numElements; }
    void* GetElement(void* array, uint64_t index) const override {
        return static_cast<unsigned char*>(array) + index * _innerType->_sizeInBytes;
    }
    const void* GetElement(const void* array, uint64_t index) const override {
        return static_cast<const unsigned char*>(array) + index * _innerType->_sizeInBytes;
    }

    uint64_t _numElements = 0;
    bool _isMemCopySafe = false;
};

namespace detail {

// How VectorTypeInfo reaches a resizable sequence; specialise it for sequences whose interface is
// not that of std::vector.
template <typename V> struct SequenceAccess {
    static uint64_t Size(const V& sequence) { return sequence.size(); }
    static bool Resize(V& sequence, uint64_t count) {
        if constexpr (std::is_default_constructible_v<typename V::value_type>) {
            sequence.resize(count);
            return true;
        } else {
            if (count > sequence.size()) {
                return false;
            }
            sequence.erase(sequence.begin() + count, sequence.end());
            return true;
        }
    }
    static auto* Data(V& sequence) { return sequence.data(); }
    static const auto* Data(const V& sequence) { return sequence.data(); }
};

} // namespace detail

// Resizable sequences: std::vector and the engine's DynamicArray. New elements are
// default-constructed.
template <typename V> class TARVO_CORE_API VectorTypeInfo final : public ArrayTypeInfo {
    using Access = detail::SequenceAccess<V>;

public:
    bool IsMemCopySafe() const override { return false; }
    bool CanResize() const override { return true; }
    uint64_t GetNumElements(const void* array) const override { return Access::Size(*static_cast<const V*>(array)); }
    bool SetNumElements(void* array, uint64_t count) const override {
        return Access::Resize(*static_cast<V*>(array), count);
    }
    void* GetElement(void* array, uint64_t index) const override {
        return Access::Data(*static_cast<V*>(array)) + index;
    }
    const void* GetElement(const void* array, uint64_t index) const override {
        return Access::Data(*static_cast<const V*>(array)) + index;
    }
};

// The bit vector has no addressable elements: it is copied whole and validated bit by bit.
template <> class TARVO_CORE_API VectorTypeInfo<std::vector<bool>> final : public ArrayTypeInfo {
    using V = std::vector<bool>;

public:
    bool IsMemCopySafe() const override { return false; }
    bool CanResize() const override { return true; }
    uint64_t GetNumElements(const void* array) const override { return static_cast<const V*>(array)->size(); }
    bool SetNumElements(void* array, uint64_t count) const override {
        static_cast<V*>(array)->resize(count, false);
        return true;
    }
    void* GetElement(void* array, uint64_t index) const override {
        throw std::runtime_error("GetElement not supported for type std::vector<bool>");
    }
    const void* GetElement(const void* array, uint64_t index) const override {
        throw std::runtime_error("GetElement not supported for type std::vector<bool>");
    }
    void SetInner(const void* source, void* destination) const override {
        *static_cast<V*>(destination) = *static_cast<const V*>(source);
    }
    bool IsValidInner(const void* object, const AttributeList& attributes) const override {
        for (const bool bit : *static_cast<const V*>(object)) {
            if (!_innerType->IsValidInner(&bit, attributes)) {
                return false;
            }
        }
        return true;
    }
    // JSON: an array of booleans; bytes: u64 count, then one byte per bit.
    void SerializeInner(const void* object, picojson::value& out) const override;
    void DeserializeInner(const picojson::value& in, void* object, DeserializeFlags flags, int& issues) const override;
    bool SerializeToBytesInner(const void* object, StreamWriter& writer) const override;
    bool DeserializeFromBytesInner(StreamReader& reader, void* object) const override;
};

// Rows, columns and leading dimension of a matrix object: the distance in elements between the
// starts of consecutive rows (row-major) or columns (column-major); 0 stands for packed.
struct MatrixLayout {
    uint64_t numRows = 0;
    uint64_t numColumns = 0;
    uint64_t leadingDimension = 0;
};

// Matrices of a memcopy-safe element type; each matrix type supplies the three virtual operations.
class TARVO_CORE_API MatrixTypeInfo : public TypeInfo {
public:
    // Address of element (0, 0); null is allowed for an empty matrix.
    virtual void* GetDataPtr(const void* matrix) const = 0;
    // True when the matrix now has rows x columns.
    virtual bool TryResize(void* matrix, uint64_t rows, uint64_t columns) const = 0;
    virtual MatrixLayout GetRawLayout(const void* matrix) const = 0;

    // GetRawLayout with a packed leading dimension made explicit; a leading dimension below the
    // row length (row-major) or column height (column-major) throws.
    MatrixLayout GetLayout(const void* matrix) const;
    void* GetData(void* matrix) const { return GetDataPtr(matrix); }
    const void* GetData(const void* matrix) const { return GetDataPtr(matrix); }
    // Address of element (row, column); throws "Coordinates out-of-bounds" outside the matrix.
    void* GetElement(void* matrix, uint64_t row, uint64_t column) const;
    const void* GetElement(const void* matrix, uint64_t row, uint64_t column) const;

    bool IsMemCopySafe() const override { return false; }
    // Resizes the destination to the source's dimensions when needed, then copies the elements as
    // raw bytes (one block when both are packed, else line by line).
    void SetInner(const void* source, void* destination) const override;
    bool IsValidInner(const void* object, const AttributeList& attributes) const override;
    // JSON: rows of elements (a flat array for a single fixed row or column); bytes: the dynamic
    // counts, then the elements as raw bytes in storage order.
    SR_DETAIL_SERIALIZATION_OVERRIDES()

    const TypeInfo* _innerType = nullptr;
    bool _isRowMajor = false;
    bool _isNumRowsDynamic = false;
    bool _isNumColumnsDynamic = false;
    // The fixed counts; 0 when dynamic.
    uint64_t _numRows = 0;
    uint64_t _numColumns = 0;
};

// std::pair and other two-element records (kind CT_other).
class TARVO_CORE_API PairTypeInfo final : public TypeInfo {
public:
    // Both elements memcopy-safe and filling the storage exactly.
    bool IsMemCopySafe() const override;
    // Each element's SetInner (no change notification of the element types).
    void SetInner(const void* source, void* destination) const override;
    bool IsValidInner(const void* object, const AttributeList& attributes) const override;
    // JSON: the members "key" and "value"; bytes: the first element, then the second.
    SR_DETAIL_SERIALIZATION_OVERRIDES()

    const TypeInfo* _typeT = nullptr;
    const TypeInfo* _typeU = nullptr;
    uint64_t _offsetT = 0;
    uint64_t _offsetU = 0;
};
using PairTypeInfoImpl = PairTypeInfo;

// Called with the addresses of an entry's key and value.
using MapEnumerateFn = std::function<bool(const void* key, const void* value)>;

class TARVO_CORE_API MapTypeInfo : public TypeInfo {
public:
    virtual uint64_t GetNumEntries(const void* map) const = 0;
    // Calls fn for every entry in the map's own order, whatever fn returns.
    virtual void EnumerateInner(const void* map, const MapEnumerateFn& fn) const = 0;
    virtual void Enumerate(const void* map, const MapEnumerateFn& fn) const { EnumerateInner(map, fn); }
    virtual bool Clear(void* map) const = 0;
    // Inserts the key when absent and assigns the value; true.
    virtual bool InsertOrAssign(void* map, const void* key, const void* value) const = 0;
    // True when the key had an entry.
    virtual bool Erase(void* map, const void* key) const = 0;

    bool IsMemCopySafe() const override { return false; }
    // Keys, then values, entry by entry; no entry after the first invalid one is validated.
    bool IsValidInner(const void* object, const AttributeList& attributes) const override;
    // JSON: an object whose member names are the keys' texts; bytes: u64 count, then key and value
    // of each entry.
    SR_DETAIL_SERIALIZATION_OVERRIDES()

    const TypeInfo* _keyType = nullptr;
    const TypeInfo* _valueType = nullptr;
};

// std::map and std::unordered_map.
template <typename M> class TARVO_CORE_API StdMapTypeInfo final : public MapTypeInfo {
    using Key = typename M::key_type;
    using Value = typename M::mapped_type;

public:
    uint64_t GetNumEntries(const void* map) const override { return static_cast<const M*>(map)->size(); }
    void EnumerateInner(const void* map, const MapEnumerateFn& fn) const override {
        for (const auto& [key, value] : *static_cast<const M*>(map)) {
            fn(&key, &value);
        }
    }
    bool Clear(void* map) const override {
        static_cast<M*>(map)->clear();
        return true;
    }
    bool InsertOrAssign(void* map, const void* key, const void* value) const override {
        static_cast<M*>(map)->insert_or_assign(*static_cast<const Key*>(key), *static_cast<const Value*>(value));
        return true;
    }
    bool Erase(void* map, const void* key) const override {
        return static_cast<M*>(map)->erase(*static_cast<const Key*>(key)) > 0;
    }
    void SetInner(const void* source, void* destination) const override {
        *static_cast<M*>(destination) = *static_cast<const M*>(source);
    }
};

template <typename K, typename V> using UnorderedMapTypeInfo = StdMapTypeInfo<std::unordered_map<K, V>>;

class TARVO_CORE_API OptionalTypeInfo final : public TypeInfo {
public:
    // Engages the optional (default-constructing a value when empty) and gives the value's address.
    using EmplaceFn = void* (*)(void* optional);
    // The value's address, null when empty; the optional is not changed.
    using GetValueFn = void* (*)(void* optional);
    // Copies the value into the optional, or empties it when value is null.
    using SetValueFn = void (*)(const void* value, void* optional);

    virtual void* Emplace(void* object) const { return _emplace(object); }
    virtual void* GetValue(void* object) const { return _getValue(object); }
    virtual const void* GetValue(const void* object) const { return _getValue(const_cast<void*>(object)); }
    virtual void SetValue(const void* value, void* object) const { _setValue(value, object); }

    bool IsMemCopySafe() const override { return false; }
    // An empty source empties the destination.
    void SetInner(const void* source, void* destination) const override;
    // An empty optional is valid.
    bool IsValidInner(const void* object, const AttributeList& attributes) const override;
    // JSON: null or the value; bytes: an engaged byte (0 or 1), then the value when engaged.
    SR_DETAIL_SERIALIZATION_OVERRIDES()

    const TypeInfo* _innerType = nullptr;
    EmplaceFn _emplace = nullptr;
    GetValueFn _getValue = nullptr;
    SetValueFn _setValue = nullptr;
};
using OptionalTypeInfoImpl = OptionalTypeInfo;

class TARVO_CORE_API VariantTypeInfo : public TypeInfo {
public:
    // Index of the active alternative; 2^64 - 1 when the variant holds none.
    virtual uint64_t GetTypeIndex(const void* variant) const = 0;
    // Address of the active alternative.
    virtual void* GetInnerObjectPtr(const void* variant) const = 0;
    // True and no change for the active index; false beyond the alternatives; otherwise the
    // alternative becomes active, default-constructed.
    virtual bool SetTypeIndex(void* variant, uint64_t index) const = 0;

    void* GetInnerObject(const void* variant) const { return GetInnerObjectPtr(variant); }

    bool IsMemCopySafe() const override { return _isMemCopySafe; }
    // Switches the destination to the source's alternative, then copies that alternative.
    void SetInner(const void* source, void* destination) const override;
    bool IsValidInner(const void* object, const AttributeList& attributes) const override;
    // JSON: {"ShortName": value}; bytes: the index byte, then the alternative.
    SR_DETAIL_SERIALIZATION_OVERRIDES()

    // The alternatives in index order: 1 to 255 of them (the byte form stores the index in a byte).
    std::vector<const TypeInfo*> _innerTypes;
    bool _isMemCopySafe = false;
};

template <typename... Alternatives> class TARVO_CORE_API StdVariantTypeInfo final : public VariantTypeInfo {
    using V = std::variant<Alternatives...>;

public:
    uint64_t GetTypeIndex(const void* variant) const override {
        const V& v = *static_cast<const V*>(variant);
        return v.valueless_by_exception() ? UINT64_MAX : static_cast<uint64_t>(v.index());
    }
    void* GetInnerObjectPtr(const void* variant) const override {
        V& v = *static_cast<V*>(const_cast<void*>(variant));
        // std::visit throws std::bad_variant_access for a valueless variant.
        return std::visit([](auto& alternative) -> void* { return &alternative; }, v);
    }
    bool SetTypeIndex(void* variant, uint64_t index) const override {
        V& v = *static_cast<V*>(variant);
        if (!v.valueless_by_exception() && index == v.index()) {
            return true;
        }
        if (index >= sizeof...(Alternatives)) {
            return false;
        }
        return EmplaceAt(v, index, std::index_sequence_for<Alternatives...>{});
    }

private:
    template <size_t... I> static bool EmplaceAt(V& v, uint64_t index, std::index_sequence<I...>) {
        bool done = false;
        ((I == index ? (done = EmplaceOne<I>(v)) : false), ...);
        return done;
    }
    template <size_t I> static bool EmplaceOne(V& v) {
        if constexpr (std::is_default_constructible_v<std::variant_alternative_t<I, V>>) {
            v.template emplace<I>();
            return true;
        } else {
            return false;
        }
    }
};

} // namespace RIdidive
