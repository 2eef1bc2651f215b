/*
 * Sets up and checks round trips of prefab documents by walking type descriptions instead of
 * naming fields. One recursive walk writes values that differ from a freshly built default
 * instance, and a second walks two objects in parallel and records where they differ. Both branch
 * on the kind of the type and recurse through structs, optionals and arrays down to plain values.
 * The filling walk carries a running counter, so the value a field gets depends on what was filled
 * before it. The file helpers work on raw bytes, so that a text comes back exactly as written.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo_core/reflection/container_type_info.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_prefab_types.h"

// What the prefab tests share: a document with every reflected value off its default, a bitwise
// comparison of two documents through their descriptions, and small files on disk.

namespace tarvo::testing {

namespace fs = std::filesystem;

// Missing parent directories are created first, because opening a stream does not create them. The
// temporary stream is closed at the end of its statement, so the text can be read back as soon as
// this returns.
inline void WriteText(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, the same result as an empty file.
inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A unit cube from (0, 0, 0) to (1, 1, 1) as a Wavefront OBJ text.
inline constexpr std::string_view kCubeObj = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                                             "v 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
                                             "f 1 3 2\nf 1 4 3\nf 5 6 7\nf 5 7 8\n"
                                             "f 1 2 6\nf 1 6 5\nf 2 3 7\nf 2 7 6\n"
                                             "f 3 4 8\nf 3 8 7\nf 4 1 5\nf 4 5 8\n";

// Gives every reflected value under a type a value other than its default: the floating values go
// through -0.0, the smallest subnormal, NaN, both infinities and ordinary numbers, the integers
// through INT32_MIN and INT32_MAX, strings through UTF-8, quotes, backslashes, control characters
// and a zero byte, enumerations through their items; every optional is set, every list of records
// holds one record and every other list two elements. Loaded state (not reflected) is left alone.
class OffDefaultFiller {
public:
    // The object must really be of the described type, since the void pointer carries no check. A
    // second, default-built instance serves as the reference to differ from and is released
    // afterwards.
    void Fill(void* object, const RIdidive::TypeInfo& type) {
        void* defaults = type.New();
        FillValue(object, defaults, type);
        type.Delete(defaults);
    }

private:
    // Takes the next value in rotation whose bits differ from the default. Bits are compared
    // because -0.0 == 0.0 would reject a wanted value and NaN never equals itself. With the int32
    // list, a counter of 2 and a default of 7, the 7 is skipped, -3 is returned and the counter
    // ends at 4.
    template <typename T> T Next(const std::vector<T>& values, const T& avoid) {
        for (size_t attempt = 0; attempt < values.size(); ++attempt) {
            const T value = values[_counter++ % values.size()];
            if (std::memcmp(&value, &avoid, sizeof(T)) != 0) {
                return value;
            }
        }
        // Reached only when every value in the list has the default's bits; the list must not be
        // empty.
        return values.front();
    }

    // Walks object and defaults in step, so both must have the given type; only object is written.
    void FillValue(void* object, const void* defaults, const RIdidive::TypeInfo& type) {
        using namespace RIdidive;
        switch (type._coreType) {
        case CT_struct: {
            for (const FieldTypeInfo* field : static_cast<const StructTypeInfo&>(type)._fields) {
                FillValue(field->GetFieldPtr(object), field->GetFieldPtr(defaults), *field->_innerType);
            }
            return;
        }
        case CT_optional: {
            const auto& optional = static_cast<const OptionalTypeInfo&>(type);
            void* inner = optional.Emplace(object);
            // The enclosing default may hold no value here, so the reference is a new instance of
            // the inner type.
            void* innerDefaults = optional._innerType->New();
            FillValue(inner, innerDefaults, *optional._innerType);
            optional._innerType->Delete(innerDefaults);
            return;
        }
        case CT_array: {
            const auto& array = static_cast<const ArrayTypeInfo&>(type);
            if (array.CanResize()) {
                // Lists of records hold one (records nest lists of records), others two elements.
                const uint64_t count = array._innerType->_coreType == CT_struct ? 1 : 2;
                // The list is resized before any element pointer is taken, since the elements have
                // to exist to be filled.
                array.SetNumElements(object, count);
                // One default element serves the whole list. Elements still differ from each other
                // because the counter moves on: two int32 with default 0, starting at counter 0,
                // become INT32_MIN and INT32_MAX.
                void* elementDefaults = array._innerType->New();
                for (uint64_t i = 0; i < count; ++i) {
                    FillValue(array.GetElement(object, i), elementDefaults, *array._innerType);
                }
                array._innerType->Delete(elementDefaults);
            } else {
                // A fixed array keeps its length, and each element is held against the default at
                // its own index, as those defaults may differ from one another.
                for (uint64_t i = 0; i < array.GetNumElements(object); ++i) {
                    FillValue(array.GetElement(object, i), array.GetElement(defaults, i), *array._innerType);
                }
            }
            return;
        }
        case CT_enum: {
            const auto& enumeration = static_cast<const EnumTypeInfo&>(type);
            const uint64_t current = enumeration.GetValue(defaults);
            // The item (that is first of its value, so that it is written back) after the last one
            // used, skipping the default.
            for (size_t attempt = 0; attempt < enumeration._items.size(); ++attempt) {
                const EnumItem& item = enumeration._items[_counter++ % enumeration._items.size()];
                // This compares addresses, so item must stay a reference into _items; a copy would
                // never match.
                if (item._value != current && enumeration.FindItemByValue(item._value) == &item) {
                    enumeration.SetValue(object, item._value);
                    return;
                }
            }
            // An enumeration with no item to switch to leaves the object as it was.
            return;
        }
        case CT_string: {
            const auto& string = static_cast<const StringTypeInfo&>(type);
            // The zero byte is appended as a character, since a literal converted to a string
            // would end there. The space after \x1f also matters: without it, the d and e of "del"
            // would be read as more hex digits.
            static const std::vector<std::string> texts = {
                "Gr\xc3\xbc\xc3\x9f Gott \xe2\x9c\x93 \xf0\x9d\x84\x9e",
                "quote \" backslash \\ slash / tab \t line\nfeed",
                std::string("control \x01\x1f del \x7f zero ") + '\0' + "byte", "./nested/actor name"};
            const std::string& text = texts[_counter++ % texts.size()];
            string.SetString(object, text.data(), text.size());
            return;
        }
        case CT_bool:
            *static_cast<bool*>(object) = !*static_cast<const bool*>(defaults);
            return;
        case CT_int32:
            *static_cast<int32_t*>(object) =
                Next<int32_t>({std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 7, -3},
                              *static_cast<const int32_t*>(defaults));
            return;
        case CT_float:
            *static_cast<float*>(object) =
                Next<float>({-0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 3.25f,
                             -1.0e30f, std::numeric_limits<float>::max(), 0.1f},
                            *static_cast<const float*>(defaults));
            return;
        case CT_double:
            *static_cast<double*>(object) =
                Next<double>({-0.0, std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0.1},
                             *static_cast<const double*>(defaults));
            return;
        default:
            // A kind without a case stops the test with the type's name, so a newly reflected kind
            // cannot stay at its default unnoticed.
            throw std::logic_error(std::string("no off-default value for the kind of ") + type._nameWithNamespace);
        }
    }

    // Shared by all kinds and never reset during a fill, so adding or moving a field shifts the
    // values of those after it.
    size_t _counter = 0;
};

// The round-trip document: every record kind, every reflected value off its default.
inline prefab::ScenePrefab MakeOffDefaultDocument() {
    prefab::ScenePrefab document;
    // A new filler starts counting at 0, so repeated calls give the same values.
    OffDefaultFiller().Fill(&document, RIdidiveTypeTraits<prefab::ScenePrefab>::GetTypeInfo());
    return document;
}

// Every place where two reflected values differ, bit for bit, as "path: reason" lines.
inline void CollectDifferences(const void* a, const void* b, const RIdidive::TypeInfo& type, const std::string& path,
                               std::vector<std::string>& out) {
    using namespace RIdidive;
    switch (type._coreType) {
    case CT_struct:
        for (const FieldTypeInfo* field : static_cast<const StructTypeInfo&>(type)._fields) {
            CollectDifferences(field->GetFieldPtr(a), field->GetFieldPtr(b), *field->_innerType,
                               path + "." + field->_name, out);
        }
        return;
    case CT_optional: {
        const auto& optional = static_cast<const OptionalTypeInfo&>(type);
        const void* va = optional.GetValue(a);
        const void* vb = optional.GetValue(b);
        // Two unset optionals count as equal; only when both are set are the inner values
        // compared, under the same path.
        if ((va == nullptr) != (vb == nullptr)) {
            out.push_back(path + ": present in one only");
        } else if (va != nullptr) {
            CollectDifferences(va, vb, *optional._innerType, path, out);
        }
        return;
    }
    case CT_array: {
        const auto& array = static_cast<const ArrayTypeInfo&>(type);
        const uint64_t n = array.GetNumElements(a);
        if (n != array.GetNumElements(b)) {
            // Lengths of 2 and 3 give this single line, and no elements are compared.
            out.push_back(path + ": lengths differ");
            return;
        }
        for (uint64_t i = 0; i < n; ++i) {
            CollectDifferences(array.GetElement(a, i), array.GetElement(b, i), *array._innerType,
                               path + "[" + std::to_string(i) + "]", out);
        }
        return;
    }
    case CT_string: {
        const auto& string = static_cast<const StringTypeInfo&>(type);
        // Views compare by length and content, so text after a zero byte counts too.
        if (string.GetStringView(a) != string.GetStringView(b)) {
            out.push_back(path + ": texts differ");
        }
        return;
    }
    case CT_enum: {
        const auto& enumeration = static_cast<const EnumTypeInfo&>(type);
        if (enumeration.GetValue(a) != enumeration.GetValue(b)) {
            out.push_back(path + ": items differ");
        }
        return;
    }
    default:
        // Plain values are compared as raw bytes: 0.0 and -0.0 differ, while NaNs with the same
        // bits match. A kind that keeps its content behind a pointer needs its own case, or
        // addresses would be compared.
        if (std::memcmp(a, b, type._sizeInBytes) != 0) {
            out.push_back(path + ": bits differ");
        }
        return;
    }
}

// An empty result means that all reflected values match; state outside the description is not
// looked at. The root path is empty, so reported paths start with a dot.
inline std::vector<std::string> Differences(const prefab::ScenePrefab& a, const prefab::ScenePrefab& b) {
    std::vector<std::string> out;
    CollectDifferences(&a, &b, RIdidiveTypeTraits<prefab::ScenePrefab>::GetTypeInfo(), "", out);
    return out;
}

} // namespace tarvo::testing
