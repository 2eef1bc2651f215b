// The JSON form of every kind but structures and fields (struct_json_form.cpp), and the entry
// points that read and write JSON values, strings and files.

#include "tarvo_core/reflection/json_form.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "scratch_object.h"
#include "serialization_internal.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/container_type_info.h"
#include "tarvo_core/utils/file_utils.h"

namespace RIdidive {
namespace {

bool IsMarkedDoNotSerialize(const TypeInfo& type) {
    // Only the attribute's presence counts. The check is made in the outer Serialize and
    // Deserialize, and the containers below call the inner forms directly, so it does not apply to
    // their elements.
    return FindAttribute<Attribute_DoNotSerialize>(type._attributes) != nullptr;
}

const char* const kMatrixExpectedArrays = "Failed to deserialize matrix. Expected an array of arrays in JSON.";

// Element addressing of a matrix with a layout already checked.
struct MatrixAccess {
    // Stays null for a matrix with no rows or no columns, for which At must not be called.
    unsigned char* data = nullptr;
    MatrixLayout layout;
    uint64_t elementSize = 0;
    bool rowMajor = false;

    // Does no bounds check: the callers loop within the layout's row and column counts. Keeping
    // the layout here spares a GetLayout call for each element.
    unsigned char* At(uint64_t row, uint64_t column) const {
        const uint64_t index =
            rowMajor ? column + layout.leadingDimension * row : row + layout.leadingDimension * column;
        return data + elementSize * index;
    }
};

// The layout must come from GetLayout, which replaces a leading dimension of 0. With a raw 0,
// every row (or column) would start at the same element.
MatrixAccess MakeMatrixAccess(const MatrixTypeInfo& type, const void* matrix, const MatrixLayout& layout) {
    MatrixAccess access;
    access.layout = layout;
    access.elementSize = type._innerType->_sizeInBytes;
    access.rowMajor = type._isRowMajor;
    if (layout.numRows != 0 && layout.numColumns != 0) {
        access.data = static_cast<unsigned char*>(type.GetDataPtr(matrix));
        if (access.data == nullptr) {
            throw std::runtime_error("Nullptr detected on a matrix of non-zero size.");
        }
    }
    return access;
}

} // namespace

// Entry points of a type.

void TypeInfo::Serialize(const void* object, picojson::value& out) const {
    if (IsMarkedDoNotSerialize(*this)) {
        // Leaves out as the caller set it, so a marked type saves as a null document through
        // SaveToJsonString and as an empty object through SaveToJsonFile.
        return;
    }
    SerializeInner(object, out);
}

void TypeInfo::Deserialize(const picojson::value& in, void* object, DeserializeFlags flags, int& issues) const {
    // The count covers this call alone, and whatever the caller had in issues is dropped. The
    // inner forms only add to it.
    issues = 0;
    if (IsMarkedDoNotSerialize(*this)) {
        return;
    }
    // A std::runtime_error from any depth ends the read and becomes one reported issue. Nothing is
    // rolled back, so the object keeps what was read before it. Other exception types pass through
    // to the caller.
    try {
        DeserializeInner(in, object, flags, issues);
    } catch (const std::runtime_error& failure) {
        detail::ReportIssue(issues, "Failure while deserializing type '%s': %s", detail::NameOrUnknown(*this),
                            failure.what());
    }
}

// Strings.

void StringTypeInfo::SerializeInner(const void* object, picojson::value& out) const {
    const std::string_view text = GetStringView(object);
    out = picojson::value(std::string(text));
}

void StringTypeInfo::DeserializeInner(const picojson::value& in, void* object, DeserializeFlags flags,
                                      int& issues) const {
    const std::string& text = detail::JsonGet<std::string>(in);
    SetString(object, text.data(), text.size());
}

// Dynamic JSON values: stand in the document exactly as held.

void PicojsonValueTypeInfoImpl::SerializeInner(const void* object, picojson::value& out) const {
    out = *static_cast<const picojson::value*>(object);
}

void PicojsonValueTypeInfoImpl::DeserializeInner(const picojson::value& in, void* object, DeserializeFlags flags,
                                                 int& issues) const {
    if (&in != object) {
        *static_cast<picojson::value*>(object) = in;
    }
}

// Enumerations.

void EnumTypeInfo::SerializeInner(const void* object, picojson::value& out) const {
    // A combination of flags usually has no item of its own: with items for 1 and 2 only, the
    // value 3 is written as a number by the integer type.
    const EnumItem* item = FindItemByValue(GetValue(object));
    if (item != nullptr && item->_name != nullptr) {
        out = picojson::value(std::string(item->_name));
        return;
    }
    _innerType->SerializeInner(object, out);
}

void EnumTypeInfo::DeserializeInner(const picojson::value& in, void* object, DeserializeFlags flags,
                                    int& issues) const {
    if (!in.is<std::string>()) {
        if (HasFlag(flags, DeserializeFlags::EnumNamesOnly)) {
            // The input is known not to be a string here, so the result is dropped and the call
            // serves only for its failure on a mismatched type.
            detail::JsonGet<std::string>(in);
        }
        _innerType->DeserializeInner(in, object, flags, issues);
        return;
    }
    const std::string& name = in.get<std::string>();
    // An empty string leaves the current value in place and counts no issue.
    if (name.empty()) {
        return;
    }
    if (name[0] >= '0' && name[0] <= '9') {
        // Numbers are written as JSON numbers; a number in a string is refused by the integer type.
        _innerType->DeserializeInner(in, object, flags, issues);
        return;
    }
    const EnumItem* item = FindItemByName(name);
    if (item == nullptr) {
        // The object keeps the value it had, which is the default when the caller passed a fresh
        // object.
        detail::ReportIssue(issues, "Enum value '%s' not found, using default", name.c_str());
        return;
    }
    SetValue(object, item->_value);
}

// Arrays.

void ArrayTypeInfo::SerializeInner(const void* object, picojson::value& out) const {
    const uint64_t count = GetNumElements(object);
    // The array is created at full size, so each element is written straight into its slot.
    picojson::array elements(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        _innerType->SerializeInner(GetElement(object, i), elements[i]);
    }
    out = picojson::value(std::move(elements));
}

void ArrayTypeInfo::DeserializeInner(const picojson::value& in, void* object, DeserializeFlags flags,
                                     int& issues) const {
    const picojson::array& elements = detail::JsonGet<picojson::array>(in);
    // The size is settled before any element is read. If it is refused, as for a fixed array of
    // another length, the elements are not read at all.
    if (!SetNumElements(object, elements.size())) {
        detail::ReportIssue(issues, "Array is the wrong size (got:%zu, expected:%zu)", elements.size(),
                            static_cast<size_t>(GetNumElements(object)));
        return;
    }
    for (size_t i = 0; i < elements.size(); ++i) {
        _innerType->DeserializeInner(elements[i], GetElement(object, i), flags, issues);
    }
}

// std::vector<bool> packs its bits and has no addressable elements, so the pointer-based array
// code cannot serve it and the bits are handled by value.
void VectorTypeInfo<std::vector<bool>>::SerializeInner(const void* object, picojson::value& out) const {
    const std::vector<bool>& bits = *static_cast<const std::vector<bool>*>(object);
    picojson::array elements;
    elements.reserve(bits.size());
    for (const bool bit : bits) {
        elements.emplace_back(bit);
    }
    out = picojson::value(std::move(elements));
}

void VectorTypeInfo<std::vector<bool>>::DeserializeInner(const picojson::value& in, void* object,
                                                         DeserializeFlags flags, int& issues) const {
    const picojson::array& elements = detail::JsonGet<picojson::array>(in);
    std::vector<bool>& bits = *static_cast<std::vector<bool>*>(object);
    // The old content goes first, so if reading an element fails, the vector holds just the bits
    // before it.
    bits.clear();
    bits.reserve(elements.size());
    for (const picojson::value& element : elements) {
        bits.push_back(detail::JsonGet<bool>(element));
    }
}

// Matrices.

void MatrixTypeInfo::SerializeInner(const void* object, picojson::value& out) const {
    const MatrixLayout layout = GetLayout(object);
    const MatrixAccess access = MakeMatrixAccess(*this, object, layout);
    const uint64_t rows = layout.numRows;
    const uint64_t columns = layout.numColumns;
    picojson::array json;
    // The flat form is used only where the count of 1 is fixed by the type. A 1 x 3 matrix is
    // written as [1,2,3] with a fixed row count, but as [[1,2,3]] with a dynamic one, where a flat
    // list would not tell the reader its shape.
    if (rows == 1 && !_isNumRowsDynamic) {
        json.resize(static_cast<size_t>(columns));
        for (uint64_t j = 0; j < columns; ++j) {
            _innerType->SerializeInner(access.At(0, j), json[j]);
        }
    } else if (columns == 1 && !_isNumColumnsDynamic) {
        json.resize(static_cast<size_t>(rows));
        for (uint64_t i = 0; i < rows; ++i) {
            _innerType->SerializeInner(access.At(i, 0), json[i]);
        }
    } else {
        // Rows are kept even when they have no columns: 2 x 0 becomes [[],[]], from which the
        // reader recovers both counts.
        json.resize(static_cast<size_t>(rows));
        for (uint64_t i = 0; i < rows; ++i) {
            picojson::array row(static_cast<size_t>(columns));
            for (uint64_t j = 0; j < columns; ++j) {
                _innerType->SerializeInner(access.At(i, j), row[j]);
            }
            json[i] = picojson::value(std::move(row));
        }
    }
    out = picojson::value(std::move(json));
}

void MatrixTypeInfo::DeserializeInner(const picojson::value& in, void* object, DeserializeFlags flags,
                                      int& issues) const {
    if (!in.is<picojson::array>()) {
        detail::ReportIssue(issues, "%s", kMatrixExpectedArrays);
        return;
    }
    const picojson::array& json = in.get<picojson::array>();
    MatrixLayout layout = GetLayout(object);
    // These must match the conditions in SerializeInner, since they decide whether a flat array is
    // accepted and along which dimension it runs.
    const bool singleRow = layout.numRows == 1 && !_isNumRowsDynamic;
    const bool singleColumn = layout.numColumns == 1 && !_isNumColumnsDynamic;

    uint64_t rows = 0;
    uint64_t columns = 0;
    bool flat = false;
    if (json.empty()) {
        // A single row or column writes an empty one as the flat form "[]": reading it back asks
        // for no elements along the dynamic count, not for 0 x 0, which such a matrix cannot take.
        if (singleRow) {
            rows = 1;
        } else if (singleColumn) {
            columns = 1;
        }
    } else {
        // The first element decides between the flat and nested forms. A single-row or
        // single-column matrix accepts both.
        if (!json[0].is<picojson::array>()) {
            if (!singleRow && !singleColumn) {
                detail::ReportIssue(issues, "%s", kMatrixExpectedArrays);
                return;
            }
            flat = true;
            // For [1,2,3], a fixed single row gives 1 x 3 and a fixed single column gives 3 x 1. A
            // matrix fixed at one in both directions is treated as a row.
            rows = singleRow ? 1 : json.size();
            columns = singleRow ? json.size() : 1;
        } else {
            rows = json.size();
            columns = json[0].get<picojson::array>().size();
            // All rows are checked before the matrix is resized, so input such as [[1,2],[3]] is
            // reported with the matrix unchanged.
            for (const picojson::value& row : json) {
                if (!row.is<picojson::array>()) {
                    detail::ReportIssue(issues, "%s", kMatrixExpectedArrays);
                    return;
                }
                if (row.get<picojson::array>().size() != columns) {
                    detail::ReportIssue(issues, "Failed to deserialize matrix. Inconsistent row width.");
                    return;
                }
            }
        }
    }

    // A matrix that already has the right shape is not resized, so fixed-size types can be read
    // without supporting TryResize.
    if (rows != layout.numRows || columns != layout.numColumns) {
        if (!TryResize(object, rows, columns)) {
            detail::ReportIssue(issues, "Incompatible matrix dimensions. Expected (%zu x %zu) but got (%zu x %zu).",
                                static_cast<size_t>(layout.numRows), static_cast<size_t>(layout.numColumns),
                                static_cast<size_t>(rows), static_cast<size_t>(columns));
            return;
        }
        // The resize may have altered the leading dimension, and the element addresses below
        // depend on it.
        layout = GetLayout(object);
        if (layout.numRows != rows || layout.numColumns != columns) {
            throw std::runtime_error("TryResize reported success incorrectly. The dimensions were not resized.");
        }
    }
    if (rows == 0 || columns == 0) {
        return;
    }
    const MatrixAccess access = MakeMatrixAccess(*this, object, layout);
    for (uint64_t i = 0; i < rows; ++i) {
        for (uint64_t j = 0; j < columns; ++j) {
            // A flat array is indexed by whichever coordinate varies: the column for a single row,
            // the row for a single column.
            const picojson::value& element =
                flat ? json[static_cast<size_t>(singleRow ? j : i)] : json[i].get<picojson::array>()[j];
            // A separate counter shows whether this element failed, whatever issues already held.
            // The first bad element ends the read, so a long matrix of the wrong type gives one
            // set of reports, and the elements before it stay written.
            int elementIssues = 0;
            _innerType->DeserializeInner(element, access.At(i, j), flags, elementIssues);
            if (elementIssues != 0) {
                issues += elementIssues;
                return;
            }
        }
    }
}

// Pairs.

void PairTypeInfo::SerializeInner(const void* object, picojson::value& out) const {
    // An object already in out is kept, so its other members survive and only "key" and "value"
    // are overwritten.
    if (!out.is<picojson::object>()) {
        out = picojson::value(picojson::object());
    }
    const unsigned char* pair = static_cast<const unsigned char*>(object);
    picojson::object& members = out.get<picojson::object>();
    // operator[] creates the member as null and yields a reference, so the inner type writes
    // directly into the object.
    _typeT->SerializeInner(pair + _offsetT, members["key"]);
    _typeU->SerializeInner(pair + _offsetU, members["value"]);
}

void PairTypeInfo::DeserializeInner(const picojson::value& in, void* object, DeserializeFlags flags,
                                    int& issues) const {
    const picojson::object& members = detail::JsonGet<picojson::object>(in);
    const auto key = members.find("key");
    const auto value = members.find("value");
    // Nothing is read unless both members are there.
    if (key == members.end() || value == members.end()) {
        throw std::runtime_error("Failed to deserialize pair. Expected a JSON object like { \"key\": value, "
                                 "\"value\": value }.");
    }
    unsigned char* pair = static_cast<unsigned char*>(object);
    _typeT->DeserializeInner(key->second, pair + _offsetT, flags, issues);
    _typeU->DeserializeInner(value->second, pair + _offsetU, flags, issues);
}

// Maps.

void MapTypeInfo::SerializeInner(const void* object, picojson::value& out) const {
    picojson::object members;
    Enumerate(object, [&](const void* key, const void* value) {
        picojson::value keyJson;
        _keyType->SerializeInner(key, keyJson);
        picojson::value valueJson;
        _valueType->SerializeInner(value, valueJson);
        // JSON member names must be strings. A string key is used as it is, and any other key
        // becomes its compact JSON text, so the integer 5 becomes "5". If two keys give the same
        // text, the one enumerated last is kept.
        std::string name =
            keyJson.is<std::string>() ? keyJson.get<std::string>() : detail::WriteJsonText(keyJson, false);
        members.insert_or_assign(std::move(name), std::move(valueJson));
        return true;
    });
    out = picojson::value(std::move(members));
}

void MapTypeInfo::DeserializeInner(const picojson::value& in, void* object, DeserializeFlags flags, int& issues) const {
    // Cleared before the input is checked, so input that is not an object still leaves the map
    // empty.
    Clear(object);
    const picojson::object& members = detail::JsonGet<picojson::object>(in);
    // Key and value are built outside the map and handed over only when both have been read, so an
    // entry that throws is not inserted. Entries before it remain.
    detail::ScratchObject key(*_keyType);
    detail::ScratchObject value(*_valueType);
    bool first = true;
    for (const auto& [name, member] : members) {
        // Each entry starts from default values: parts that one member leaves unread must not
        // inherit the previous member's content.
        if (!first) {
            key.Reset();
            value.Reset();
        }
        first = false;
        picojson::value keyJson;
        // A string key is taken literally. Parsing it would turn a key such as 12 or null into
        // something other than text.
        if (_keyType->_coreType == CT_string) {
            keyJson = picojson::value(name);
        } else {
            // Other keys reverse the writer's conversion: the name "5" parses to the number 5. An
            // enumeration value written without a name takes this path as well.
            const std::string error = detail::ParseJsonText(name, keyJson);
            if (!error.empty() && _keyType->_coreType == CT_enum) {
                // Enumeration keys are written as their item names, which are not JSON text.
                keyJson = picojson::value(name);
            } else if (!error.empty() || keyJson.is<picojson::null>()) {
                detail::ReportIssue(issues, "Attempting to parse malformed JSON in map key.\n  JSON: %s\n  error: %s\n",
                                    name.c_str(), error.empty() ? "unknown" : error.c_str());
                // The loop goes on with a null key, and the key type decides whether to accept it.
                // If that throws, the rest of the map is not read.
                keyJson = picojson::value();
            }
        }
        _keyType->DeserializeInner(keyJson, key.Get(), flags, issues);
        _valueType->DeserializeInner(member, value.Get(), flags, issues);
        // Different names can give equal keys, for instance two spellings of an enumeration item
        // that differ in case. The entry visited later then replaces the earlier one.
        InsertOrAssign(object, key.Get(), value.Get());
    }
}

// Optionals.

void OptionalTypeInfo::SerializeInner(const void* object, picojson::value& out) const {
    const void* value = GetValue(object);
    if (value == nullptr) {
        // Null is the mark of an empty optional, so a held value that itself writes null reads
        // back as empty.
        out = picojson::value();
        return;
    }
    _innerType->SerializeInner(value, out);
}

void OptionalTypeInfo::DeserializeInner(const picojson::value& in, void* object, DeserializeFlags flags,
                                        int& issues) const {
    if (in.is<picojson::null>()) {
        SetValue(nullptr, object);
        return;
    }
    // A value that cannot be read leaves the optional empty, as a missing key would, rather than
    // set to a default no file wrote. A record keeps what it could read of its fields.
    const int before = issues;
    try {
        // Emplace creates the value before anything is read, which is why both failure paths below
        // have to empty the optional again.
        _innerType->DeserializeInner(in, Emplace(object), flags, issues);
    } catch (...) {
        SetValue(nullptr, object);
        // Rethrown so that the enclosing Deserialize still reports the failure.
        throw;
    }
    // issues may already hold counts from earlier siblings, so only a change since before shows
    // that this value had trouble.
    if (issues != before && _innerType->_coreType != CT_struct) {
        SetValue(nullptr, object);
    }
}

// Variants.

void VariantTypeInfo::SerializeInner(const void* object, picojson::value& out) const {
    const uint64_t index = GetTypeIndex(object);
    if (index >= _innerTypes.size()) {
        throw std::runtime_error("Invalid type index");
    }
    const TypeInfo& alternative = *_innerTypes[index];
    picojson::value value;
    alternative.SerializeInner(GetInnerObjectPtr(object), value);
    picojson::object members;
    // The single member's name says which alternative is held, using _name without the namespace.
    // Reading compares against the same field.
    members.emplace(std::string(detail::NameView(alternative._name)), std::move(value));
    out = picojson::value(std::move(members));
}

void VariantTypeInfo::DeserializeInner(const picojson::value& in, void* object, DeserializeFlags flags,
                                       int& issues) const {
    if (!in.is<picojson::object>()) {
        detail::ReportIssue(issues, "Failed to deserialize variant. Expected {} braces.");
        return;
    }
    const picojson::object& members = in.get<picojson::object>();
    if (members.size() != 1) {
        detail::ReportIssue(issues,
                            "Failed to deserialize variant. Expected a JSON object like { \"TypeName\": value }.");
        return;
    }
    const auto& [name, value] = *members.begin();
    uint64_t index = 0;
    // Alternatives without a name are skipped, and the first one with a matching name is taken, so
    // alternatives need distinct names to be read back correctly.
    while (index < _innerTypes.size() && (_innerTypes[index]->_name == nullptr || name != _innerTypes[index]->_name)) {
        ++index;
    }
    if (index == _innerTypes.size()) {
        detail::ReportIssue(issues, "Failed to deserialize variant. \"%s\" is not one of the supported types.",
                            name.c_str());
        return;
    }
    const uint64_t active = GetTypeIndex(object);
    if (active >= _innerTypes.size()) {
        throw std::runtime_error("Invalid type index");
    }
    // When the wanted alternative is already active it is not set again, so parts that the JSON
    // leaves out keep their present content. Up to this point the errors leave the variant
    // unchanged.
    if (index != active && !SetTypeIndex(object, index)) {
        detail::ReportIssue(issues,
                            "Failed to deserialize variant. The inner type \"%s\" could not be changed to \"%s\".",
                            detail::NameOrUnknown(*_innerTypes[active]), name.c_str());
        return;
    }
    // The inner pointer is fetched after the switch, so it refers to the alternative that is now
    // active.
    _innerTypes[index]->DeserializeInner(value, GetInnerObjectPtr(object), flags, issues);
}

// Strings, files and documents.

namespace detail {

std::string SaveToJsonString(const void* object, const TypeInfo& type, bool prettify) {
    picojson::value document;
    // Exceptions from writing reach the caller here, whereas SaveToJsonFile turns them into a
    // false result.
    type.Serialize(object, document);
    return WriteJsonText(document, prettify);
}

void LoadFromJsonString(void* object, const TypeInfo& type, const std::string& text, DeserializeFlags flags,
                        int& issues) {
    picojson::value document;
    const std::string error = ParseJsonText(text, document);
    if (!error.empty()) {
        ConsolePrint("Attempting to parse malformed JSON.\n  error: %s\n", error.c_str());
        // A parse failure adds to the caller's count, while Deserialize starts from zero, so
        // issues must be initialized before the call. The object is not touched on this path.
        ++issues;
        return;
    }
    type.Deserialize(document, object, flags, issues);
}

bool SaveToJsonFile(const void* object, const TypeInfo& type, const char* path, bool reportFailure) {
    // A null path fails without a message, whatever reportFailure says.
    if (path == nullptr) {
        return false;
    }
    // The whole text first: a value that cannot be written must not cost the previous file.
    std::string text;
    try {
        // Starting from an empty object means that a type which writes nothing still produces an
        // object in the file.
        picojson::value document{picojson::object()};
        type.Serialize(object, document);
        text = WriteJsonText(document, true);
    } catch (const std::exception& failure) {
        if (reportFailure) {
            ConsolePrint("Failed to write JSON file %s: %s", path, failure.what());
        }
        return false;
    }
    tarvo::Error error;
    tarvo::WriteFile(path, tarvo::Span<const char>(text.data(), text.size()), error);
    if (!error.IsOK()) {
        if (reportFailure) {
            ConsolePrint("Failed to open JSON file for writing: %s", path);
        }
        return false;
    }
    return true;
}

bool LoadFromJsonFile(void* object, const TypeInfo& type, const char* path, DeserializeFlags flags, int& issues) {
    issues = 0;
    // unique_ptr does not call its deleter on null, so a failed open never reaches fclose. Binary
    // mode keeps the bytes as stored.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(path != nullptr ? std::fopen(path, "rb") : nullptr,
                                                         &std::fclose);
    if (file == nullptr) {
        ConsolePrint("Failed to open JSON file for reading: %s", path != nullptr ? path : "(null)");
        ++issues;
        return false;
    }
    std::string text;
    char buffer[65536];
    size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0) {
        text.append(buffer, read);
    }
    // fread returns 0 both at the end of the file and on an error, so the error flag tells them
    // apart. It has to be read before reset closes the file.
    const bool readFailed = std::ferror(file.get()) != 0;
    file.reset();
    if (readFailed) {
        ConsolePrint("Failed to open JSON file for reading: %s", path);
        ++issues;
        return false;
    }
    picojson::value document;
    const std::string error = ParseJsonText(text, document);
    if (!error.empty()) {
        ConsolePrint("Attempting to parse malformed JSON.\n  file: %s\n  error: %s\n", path, error.c_str());
        ++issues;
        return false;
    }
    type.Deserialize(document, object, flags, issues);
    if ((HasFlag(flags, DeserializeFlags::ReportMissingFields) ||
         HasFlag(flags, DeserializeFlags::ReportUnknownFields)) &&
        issues > 0) {
        ConsolePrint("%d issues detected while deserializing from JSON file: %s", issues, path);
    }
    // True means that the file was read and parsed. Values that did not fit the type show only in
    // issues, so callers that care must check both.
    return true;
}

} // namespace detail
} // namespace RIdidive
