#include "tarvo_core/utils/group_rw_h5.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <type_traits>
#include <vector>

#include "tarvo_core/utils/file_utils.h"
#include "tarvo_core/utils/hdf5_utils.h"
#include "utils/group_rw_h5_checked.h"

namespace tarvo {

GroupWriter::~GroupWriter() = default;
GroupReader::~GroupReader() = default;

namespace {

template <typename T> const H5::PredType& NativeType();
template <> const H5::PredType& NativeType<double>() {
    return H5::PredType::NATIVE_DOUBLE;
}
template <> const H5::PredType& NativeType<float>() {
    return H5::PredType::NATIVE_FLOAT;
}
template <> const H5::PredType& NativeType<int32_t>() {
    return H5::PredType::NATIVE_INT32;
}
template <> const H5::PredType& NativeType<uint8_t>() {
    return H5::PredType::NATIVE_UINT8;
}
template <> const H5::PredType& NativeType<uint64_t>() {
    return H5::PredType::NATIVE_UINT64;
}

// The fixed-length ASCII string type of the given size, NUL-terminated padding.
H5::StrType FixedStringType(size_t size) {
    H5::StrType type(H5::PredType::C_S1, size);
    type.setStrpad(H5T_STR_NULLTERM);
    type.setCset(H5T_CSET_ASCII);
    return type;
}

// Reports a failure of a C-interface call the same way as an exception of the class interface.
void ReportFailedCall(const char* function, const char* detail, Error& error) {
    hdf5::ReportException(H5::Exception(function, detail), error);
}

// The root group of an open file, or an empty handle when it cannot be opened.
H5::Group OpenRootGroup(hid_t file) {
    const hid_t id = H5Gopen2(file, "/", H5P_DEFAULT);
    if (id < 0) {
        return H5::Group();
    }
    H5::Group root(id);
    // The handle took its own reference.
    H5Idec_ref(id);
    return root;
}

// The file and the stack of entered groups, shared by the writer and the reader; the stack's
// first entry holds the root group. Every member function expects the HDF5 lock to be held.
class GroupH5Base {
protected:
    struct StackEntry {
        H5::Group group;
        // The dataset most recently written or read at this level: the attribute holder.
        std::optional<H5::DataSet> dataset;
    };

    // Takes a reference of its own to the file, which CloseAll gives back.
    explicit GroupH5Base(const H5::H5File& file) : _fileId(file.getId()) {
        if (H5Iinc_ref(_fileId) < 0) {
            _fileId = H5I_INVALID_HID;
        }
        _stack.emplace_back(StackEntry{OpenRootGroup(_fileId), std::nullopt});
    }

    // Closes every handle on the stack from the top down, then the file, each exactly once and
    // all under the lock: closing a file again after a failed close reaches state that HDF5 has
    // already freed. A group or dataset handle closes its object when it is destroyed.
    void CloseAll() {
        hdf5::ScopedLock lock;
        while (!_stack.empty()) {
            _stack.pop_back();
        }
        if (_fileId >= 0) {
            if (H5Fclose(_fileId) < 0) {
                TARVO_LOG_ERROR("HDF5 EXCEPTION: closing the file failed");
                _closeFailed = true;
            }
            _fileId = H5I_INVALID_HID;
        }
    }

    H5::Group& CurrentLocation() { return _stack.back().group; }

    H5::H5Object& CurrentAttributeHolder() {
        StackEntry& top = _stack.back();
        if (top.dataset) {
            return *top.dataset;
        }
        return CurrentLocation();
    }

    // Handles are copied, never assigned: assigning an empty handle throws.
    void PushGroup(const H5::Group& group) { _stack.emplace_back(StackEntry{group, std::nullopt}); }

    void HoldDataset(const H5::DataSet& dataset) { _stack.back().dataset.emplace(dataset); }

    void ExitGroupImpl(Error& error) {
        if (_stack.size() <= 1) {
            TARVO_SET_ERROR(error, "ExitGroup called too many times.");
        }
        if (!error.IsOK()) {
            return;
        }
        hdf5::ScopedLock lock;
        _stack.pop_back();
    }

    hid_t _fileId = H5I_INVALID_HID;
    DynamicArray<StackEntry> _stack;
    bool _closeFailed = false;
};

// The bytes of an open file; false after logging when HDF5 cannot give them. The file is flushed
// first: the image holds only what has reached the (memory) file, and metadata such as object
// headers stays in HDF5's cache until a flush or the close.
bool CopyFileImage(hid_t file, DynamicArray<char>& image) {
    if (H5Fflush(file, H5F_SCOPE_GLOBAL) < 0) {
        TARVO_LOG_ERROR("HDF5 EXCEPTION: flushing the file failed");
        return false;
    }
    const ssize_t size = H5Fget_file_image(file, nullptr, 0);
    if (size < 0) {
        TARVO_LOG_ERROR("HDF5 EXCEPTION: the size of the file image is not available");
        return false;
    }
    image.Resize(static_cast<size_t>(size));
    if (H5Fget_file_image(file, image.data(), static_cast<size_t>(size)) != size) {
        TARVO_LOG_ERROR("HDF5 EXCEPTION: copying the file image failed");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Writer

class GroupWriterH5 final : public GroupWriter, private GroupH5Base {
public:
    // A file in memory, written to target when finished.
    GroupWriterH5(const H5::H5File& file, std::filesystem::path target)
        : GroupH5Base(file), _target(std::move(target)) {}
    // A file on disk at the replacement's temporary path, put in place of target when finished.
    GroupWriterH5(const H5::H5File& file, std::filesystem::path target, FileReplacement replacement)
        : GroupH5Base(file), _target(std::move(target)), _replacement(std::move(replacement)) {}

    ~GroupWriterH5() override { Finish(); }

    // Completes the file and puts it in place of the target when nothing failed; false when the
    // file could not be completed (the target then stays as it was).
    bool Finish() {
        if (_finished) {
            return !_failed;
        }
        _finished = true;
        if (_replacement.IsOpen()) {
            return FinishOnDisk();
        }
        DynamicArray<char> image;
        if (!_failed) {
            hdf5::ScopedLock lock;
            _failed = !CopyFileImage(_fileId, image);
        }
        CloseAll();
        _failed = _failed || _closeFailed;
        if (!_failed) {
            // The one fail-safe write of the engine: a sibling file renamed over the target once
            // complete and flushed, through links, keeping the target's permissions.
            Error writeError;
            WriteFile(_target, Span<const char>(image.data(), image.size()), writeError);
            if (!writeError.IsOK()) {
                TARVO_LOG_ERROR("Writing the HDF5 file '%s' failed: %s", _target.c_str(), writeError.GetMessage());
                _failed = true;
            }
        }
        if (_failed) {
            TARVO_LOG_WARNING("HDF5 file '%s' was not written because writing it failed.", _target.c_str());
        }
        return !_failed;
    }

    // Closing flushes what HDF5 still caches; then the file is flushed to disk and renamed over
    // the target, or removed when anything failed.
    bool FinishOnDisk() {
        CloseAll();
        _failed = _failed || _closeFailed;
        Error commitError;
        if (_failed) {
            TARVO_SET_ERROR(commitError, "Writing the HDF5 file failed");
        }
        _replacement.Commit(commitError);
        if (!_failed && !commitError.IsOK()) {
            TARVO_LOG_ERROR("Writing the HDF5 file '%s' failed: %s", _target.c_str(), commitError.GetMessage());
            _failed = true;
        }
        if (_failed) {
            TARVO_LOG_WARNING("HDF5 file '%s' was not written because writing it failed.", _target.c_str());
        }
        return !_failed;
    }

    void MarkFailed() { _failed = true; }

    void SetCompressionLevel(int level) override { _compressionLevel = std::clamp(level, 0, 9); }

    GroupScope EnterGroup(std::string_view name, Error& error) override {
        if (!error.IsOK()) {
            _failed = true;
            return GroupScope();
        }
        hdf5::ScopedLock lock;
        const std::string nameText(name);
        H5::Group group = hdf5::CreateGroup(CurrentLocation(), nameText.c_str(), error);
        // Pushed also on failure, so that every non-null scope is matched by one entry.
        PushGroup(group);
        Track(error);
        return GroupScope(this);
    }

    void WriteDataset(std::string_view name, Span<const double> data, Span<const uint64_t> extents,
                      Error& error) override {
        WriteNumbers(name, data, extents, error);
    }
    void WriteDataset(std::string_view name, Span<const float> data, Span<const uint64_t> extents,
                      Error& error) override {
        WriteNumbers(name, data, extents, error);
    }
    void WriteDataset(std::string_view name, Span<const int32_t> data, Span<const uint64_t> extents,
                      Error& error) override {
        WriteNumbers(name, data, extents, error);
    }
    void WriteDataset(std::string_view name, Span<const uint8_t> data, Span<const uint64_t> extents,
                      Error& error) override {
        WriteNumbers(name, data, extents, error);
    }

    void WriteDataset(std::string_view name, Span<const std::string> strings, Span<const uint64_t> extents,
                      Error& error) override {
        size_t elementSize = 1;
        for (const std::string& text : strings) {
            elementSize = std::max(elementSize, text.size() + 1);
        }
        DynamicArray<char> buffer;
        if (!extents.empty() && error.IsOK()) {
            buffer.Resize(elementSize * strings.size());
            for (size_t i = 0; i < strings.size(); ++i) {
                std::memcpy(buffer.data() + i * elementSize, strings[i].data(), strings[i].size());
            }
        }
        hdf5::ScopedLock lock;
        try {
            const H5::StrType type = FixedStringType(elementSize);
            WriteRaw(name, buffer.data(), strings.size(), extents, type, error);
        } catch (const H5::Exception& exception) {
            hdf5::ReportException(exception, error);
            _failed = true;
        }
    }

    void WriteAttribute(std::string_view name, std::string_view value, Error& error) override {
        if (!error.IsOK()) {
            _failed = true;
            return;
        }
        hdf5::ScopedLock lock;
        const hid_t type = H5Tcopy(H5T_C_S1);
        if (type < 0 || H5Tset_size(type, std::max<size_t>(value.size(), 1)) < 0 ||
            H5Tset_strpad(type, H5T_STR_NULLTERM) < 0 || H5Tset_cset(type, H5T_CSET_ASCII) < 0) {
            ReportFailedCall("H5Tcopy", "making the string type failed", error);
        } else {
            const char zero = 0;
            WriteAttributeRaw(name, type, H5Screate(H5S_SCALAR), value.empty() ? &zero : value.data(), error);
        }
        if (type >= 0) {
            H5Tclose(type);
        }
        Track(error);
    }

    void WriteAttribute(std::string_view name, Span<const int32_t> values, Error& error) override {
        WriteNumberAttribute(name, values, error);
    }
    void WriteAttribute(std::string_view name, Span<const uint64_t> values, Error& error) override {
        WriteNumberAttribute(name, values, error);
    }
    void WriteAttribute(std::string_view name, Span<const float> values, Error& error) override {
        WriteNumberAttribute(name, values, error);
    }
    void WriteAttribute(std::string_view name, Span<const double> values, Error& error) override {
        WriteNumberAttribute(name, values, error);
    }

    void ExitGroup(Error& error) override {
        ExitGroupImpl(error);
        Track(error);
    }

private:
    void Track(const Error& error) {
        if (!error.IsOK()) {
            _failed = true;
        }
    }

    template <typename T>
    void WriteNumbers(std::string_view name, Span<const T> data, Span<const uint64_t> extents, Error& error) {
        hdf5::ScopedLock lock;
        WriteRaw(name, data.data(), data.size(), extents, NativeType<T>(), error);
    }

    // Steps shared by every dataset type: count elements, check the data size, create the
    // dataset (one whole-extent chunk with shuffle and deflate when compressing), write it and
    // make it the attribute holder.
    void WriteRaw(std::string_view name, const void* data, size_t numValues, Span<const uint64_t> extents,
                  const H5::DataType& type, Error& error) {
        if (extents.empty()) {
            TARVO_SET_ERROR(error, "Invalid dims.");
        }
        if (!error.IsOK()) {
            _failed = true;
            return;
        }
        uint64_t count = 0;
        if (!hdf5::ProductOfExtents(extents, count) || count != numValues) {
            TARVO_SET_ERROR(error, "Total data size does not match the given dimensions.");
            _failed = true;
            return;
        }
        try {
            const std::string nameText(name);
            const std::vector<hsize_t> hdf5Extents(extents.begin(), extents.end());
            const H5::DataSpace space(static_cast<int>(hdf5Extents.size()), hdf5Extents.data());
            H5::DSetCreatPropList properties;
            if (_compressionLevel > 0 && count != 0) {
                properties.setChunk(static_cast<int>(hdf5Extents.size()), hdf5Extents.data());
                properties.setShuffle();
                properties.setDeflate(_compressionLevel);
            }
            H5::DataSet dataset = CurrentLocation().createDataSet(nameText.c_str(), type, space, properties);
            if (count != 0) {
                dataset.write(data, type);
            }
            HoldDataset(dataset);
        } catch (const H5::Exception& exception) {
            hdf5::ReportException(exception, error);
            _failed = true;
        }
    }

    template <typename T> void WriteNumberAttribute(std::string_view name, Span<const T> values, Error& error) {
        if (!error.IsOK()) {
            _failed = true;
            return;
        }
        hdf5::ScopedLock lock;
        const hsize_t count = values.size();
        const hid_t space = count == 1 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &count, nullptr);
        WriteAttributeRaw(name, NativeType<T>().getId(), space, count != 0 ? values.data() : nullptr, error);
        Track(error);
    }

    // Attributes go through the C interface: a recording writes millions of them, and the class
    // interface's objects cost several extra identifier look-ups each. Takes the dataspace.
    void WriteAttributeRaw(std::string_view name, hid_t type, hid_t space, const void* data, Error& error) {
        const std::string nameText(name);
        const hid_t attribute =
            space < 0 ? H5I_INVALID_HID
                      : H5Acreate2(CurrentAttributeHolder().getId(), nameText.c_str(), type, space, H5P_DEFAULT,
                                   H5P_DEFAULT);
        if (attribute < 0) {
            ReportFailedCall("H5Acreate2", "creating the attribute failed", error);
        } else {
            if (data != nullptr && H5Awrite(attribute, type, data) < 0) {
                ReportFailedCall("H5Awrite", "writing the attribute failed", error);
            }
            H5Aclose(attribute);
        }
        if (space >= 0) {
            H5Sclose(space);
        }
    }

    std::filesystem::path _target;
    // Open while the file is written on disk; empty for a file in memory.
    FileReplacement _replacement;
    int _compressionLevel = 6;
    bool _failed = false;
    bool _finished = false;
};

// ---------------------------------------------------------------------------------------------
// Reader

struct LinkVisit {
    H5O_type_t wanted;
    DynamicArray<std::string>* names;
};

herr_t CollectLink(hid_t group, const char* name, const H5L_info_t* info, void* data) {
    LinkVisit& visit = *static_cast<LinkVisit*>(data);
    if (info->type != H5L_TYPE_HARD) {
        return 0;
    }
    H5O_info_t objectInfo;
    if (H5Oget_info_by_name2(group, name, &objectInfo, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
        return -1;
    }
    if (objectInfo.type == visit.wanted) {
        visit.names->emplace_back(name);
    }
    return 0;
}

herr_t CollectAttribute(hid_t, const char* name, const H5A_info_t*, void* data) {
    static_cast<DynamicArray<std::string>*>(data)->emplace_back(name);
    return 0;
}

// The value count of an attribute: the points of a simple dataspace, 1 for a scalar one.
size_t AttributeValueCount(const H5::Attribute& attribute) {
    const H5::DataSpace space = attribute.getSpace();
    if (space.getSimpleExtentType() == H5S_SIMPLE) {
        return static_cast<size_t>(space.getSimpleExtentNpoints());
    }
    return 1;
}

// Whether the object (a dataset or a group) tracks the creation order of its attributes.
bool TracksAttributeCreationOrder(hid_t object) {
    hid_t plist = -1;
    switch (H5Iget_type(object)) {
    case H5I_DATASET:
        plist = H5Dget_create_plist(object);
        break;
    case H5I_GROUP:
        plist = H5Gget_create_plist(object);
        break;
    default:
        break;
    }
    unsigned flags = 0;
    const bool ok = plist >= 0 && H5Pget_attr_creation_order(plist, &flags) >= 0;
    if (plist >= 0) {
        H5Pclose(plist);
    }
    return ok && (flags & H5P_CRT_ORDER_TRACKED) != 0;
}

// The path of an object in its file ("/mesh/coordinates"); "?" when HDF5 has none for it.
std::string ObjectPath(hid_t object) {
    const ssize_t length = H5Iget_name(object, nullptr, 0);
    if (length <= 0) {
        return "?";
    }
    std::string path(static_cast<size_t>(length) + 1, '\0');
    H5Iget_name(object, path.data(), path.size());
    path.resize(static_cast<size_t>(length));
    return path;
}

// The path of a child of a group, for messages.
std::string ChildPath(hid_t group, std::string_view name) {
    std::string path = ObjectPath(group);
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path.append(name);
    return path;
}

// Logs which object a read failed on ("HDF5 dataset '/mesh/connectivity': ..."), then records
// the fixed text, which must have static storage: the error keeps the pointer.
void RecordReadFailure(Error& error, const std::string& where, const char* text) {
    if (error.IsOK()) {
        TARVO_LOG_ERROR("HDF5 %s: %s", where.c_str(), text);
    }
    TARVO_SET_ERROR(error, text);
}

void ReportReadException(const H5::Exception& exception, const std::string& where, Error& error) {
    if (error.IsOK()) {
        TARVO_LOG_ERROR("HDF5 %s: the library refused the read", where.c_str());
    }
    hdf5::ReportException(exception, error);
}

// Links listed at once are capped so that a damaged count cannot reserve unbounded memory.
constexpr size_t kMaxReservedNames = 4096;

// One group of an image as the child process's check walked it, by the names its listings gave:
// a reader of unchecked bytes opens nothing else, since libhdf5 would resolve any other name
// (a soft or external link, a path) to objects the check never read.
struct CheckedGroup {
    // Listed datasets; true for those the check read (it leaves out large ones and those whose
    // extents it refused).
    std::map<std::string, bool, std::less<>> datasets;
    std::set<std::string, std::less<>> groups;
    // The listed groups the check entered: the others lie too deep or past its group budget.
    std::map<std::string, std::unique_ptr<CheckedGroup>, std::less<>> entered;
};

// Reported like HDF5's own refusal of a missing name, so callers see one error for both.
void RefuseUncheckedName(const char* function, const char* detail, const std::string& where, Error& error) {
    ReportReadException(H5::Exception(function, detail), where, error);
}

constexpr const char* kNotListedDataset = "no dataset of that name is listed in the checked file image";

void ReadEveryAttribute(GroupReader& reader);

class GroupReaderH5 final : public GroupReader, private GroupH5Base {
public:
    GroupReaderH5(const H5::H5File& file, Allocator* allocator)
        : GroupH5Base(file), _allocator(allocator ? allocator : GetDefaultAllocator()) {}

    ~GroupReaderH5() override { CloseAll(); }

    // From now on only what the check walked is entered and read; the reader must be at the root.
    void RestrictToChecked(std::unique_ptr<CheckedGroup> root) {
        _checkedRoot = std::move(root);
        _checked.assign(1, _checkedRoot.get());
    }

    bool HasGroup(std::string_view name) override {
        if (const CheckedGroup* checked = CurrentChecked()) {
            return checked->groups.contains(name);
        }
        return HasObject(name, H5O_TYPE_GROUP);
    }
    bool HasDataset(std::string_view name) override {
        if (const CheckedGroup* checked = CurrentChecked()) {
            return checked->datasets.contains(name);
        }
        return HasObject(name, H5O_TYPE_DATASET);
    }

    bool HasAttribute(std::string_view name) override {
        hdf5::ScopedLock lock;
        const std::string nameText(name);
        if (nameText.empty()) {
            return false;
        }
        return H5Aexists(CurrentAttributeHolder().getId(), nameText.c_str()) > 0;
    }

    GroupScope EnterGroup(std::string_view name, Error& error) override {
        if (!error.IsOK()) {
            return GroupScope();
        }
        hdf5::ScopedLock lock;
        const CheckedGroup* next = nullptr;
        if (const CheckedGroup* checked = CurrentChecked()) {
            const auto entered = checked->entered.find(name);
            if (entered == checked->entered.end()) {
                RefuseUncheckedName("EnterGroup",
                                    checked->groups.contains(name)
                                        ? "the group lies deeper than the check of the file image reached"
                                        : "no group of that name is listed in the checked file image",
                                    GroupWhere(name), error);
                return GroupScope();
            }
            next = entered->second.get();
        }
        try {
            const std::string nameText(name);
            H5::Group group = CurrentLocation().openGroup(nameText.c_str());
            PushGroup(group);
            if (_checkedRoot) {
                _checked.push_back(next);
            }
            return GroupScope(this);
        } catch (const H5::Exception& exception) {
            ReportReadException(exception, GroupWhere(name), error);
            return GroupScope();
        }
    }

    DynamicArray<std::string> GetGroupNames(Error& error) override { return ChildNames(H5O_TYPE_GROUP, error); }
    DynamicArray<std::string> GetDatasetNames(Error& error) override { return ChildNames(H5O_TYPE_DATASET, error); }

    DynamicArray<std::string> GetAttributeNames(Error& error) override {
        if (!error.IsOK()) {
            return DynamicArray<std::string>(_allocator);
        }
        hdf5::ScopedLock lock;
        DynamicArray<std::string> names(_allocator);
        const hid_t holder = CurrentAttributeHolder().getId();
        H5O_info_t info;
        if (H5Oget_info2(holder, &info, H5O_INFO_NUM_ATTRS) >= 0) {
            names.Reserve(std::min<size_t>(info.num_attrs, kMaxReservedNames));
        }
        // Attribute creation order is only listed when the holder tracks it, which files of
        // GroupWriter never do: then names give the order.
        const H5_index_t index = TracksAttributeCreationOrder(holder) ? H5_INDEX_CRT_ORDER : H5_INDEX_NAME;
        if (H5Aiterate2(holder, index, H5_ITER_INC, nullptr, CollectAttribute, &names) < 0) {
            names.Clear();
            if (H5Aiterate2(holder, H5_INDEX_NAME, H5_ITER_INC, nullptr, CollectAttribute, &names) < 0) {
                ReportFailedCall("GetAttributeNames", "H5Aiterate2 failed", error);
                return DynamicArray<std::string>();
            }
        }
        return names;
    }

    DynamicArray<uint64_t> GetDatasetDims(std::string_view name, Error& error) override {
        DynamicArray<uint64_t> dims(_allocator);
        if (!error.IsOK()) {
            return dims;
        }
        hdf5::ScopedLock lock;
        if (!IsCheckedDataset(name)) {
            RefuseUncheckedName("GetDatasetDims", kNotListedDataset, DatasetWhere(name), error);
            return dims;
        }
        try {
            const std::string nameText(name);
            const H5::DataSet dataset = CurrentLocation().openDataSet(nameText.c_str());
            // Callers size their buffers by these extents.
            if (!hdf5::DeclaredDataFitsFile(dataset)) {
                RecordReadFailure(error, DatasetWhere(name), "Dataset is larger than the file can hold.");
                return DynamicArray<uint64_t>(_allocator);
            }
            ReadExtents(dataset, dims);
        } catch (const H5::Exception& exception) {
            ReportReadException(exception, DatasetWhere(name), error);
            return DynamicArray<uint64_t>(_allocator);
        }
        return dims;
    }

    void ReadDataset(std::string_view name, Span<double> out, Error& error) override { ReadNumbers(name, out, error); }
    void ReadDataset(std::string_view name, Span<float> out, Error& error) override { ReadNumbers(name, out, error); }
    void ReadDataset(std::string_view name, Span<int32_t> out, Error& error) override { ReadNumbers(name, out, error); }
    void ReadDataset(std::string_view name, Span<uint8_t> out, Error& error) override { ReadNumbers(name, out, error); }

    void ReadDataset(std::string_view name, Span<std::string> out, Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        hdf5::ScopedLock lock;
        if (!CheckedBeforeRead(name, [&](Error& e) { ReadStrings(name, out, e); }, error)) {
            return;
        }
        ReadStrings(name, out, error);
    }

    void ReadStrings(std::string_view name, Span<std::string> out, Error& error) {
        try {
            const std::string nameText(name);
            H5::DataSet dataset = CurrentLocation().openDataSet(nameText.c_str());
            const H5::DataType type = dataset.getDataType();
            DynamicArray<uint64_t> dims(_allocator);
            ReadExtents(dataset, dims);
            uint64_t count = 0;
            if (!hdf5::ProductOfExtents(Span<const uint64_t>(dims.data(), dims.size()), count) || count != out.size()) {
                RecordReadFailure(error, DatasetWhere(name), "Span size does not match dataset size.");
            }
            // Only fixed-length strings are read as raw bytes: other element types (variable
            // length data above all) would need memory that HDF5 allocates and we must release.
            if (type.getClass() != H5T_STRING) {
                RecordReadFailure(error, DatasetWhere(name), "Dataset is not a string dataset.");
            } else if (type.isVariableStr()) {
                RecordReadFailure(error, DatasetWhere(name), "Variable-length string datasets are not supported.");
            }
            if (!error.IsOK()) {
                return;
            }
            const size_t size = type.getSize();
            if (size == 0 || count > hdf5::kMaxReadBytes / size) {
                RecordReadFailure(error, DatasetWhere(name), "Dataset is too large.");
                return;
            }
            if (!hdf5::DeclaredDataFitsFile(dataset)) {
                RecordReadFailure(error, DatasetWhere(name), "Dataset is larger than the file can hold.");
                return;
            }
            DynamicArray<char> buffer(_allocator);
            buffer.Resize(static_cast<size_t>(count) * size);
            if (count != 0) {
                dataset.read(buffer.data(), type);
            }
            for (size_t i = 0; i < count; ++i) {
                const char* element = buffer.data() + i * size;
                out[i].assign(element, strnlen(element, size));
            }
            HoldDataset(dataset);
        } catch (const H5::Exception& exception) {
            ReportReadException(exception, DatasetWhere(name), error);
        }
    }

    void ReadAttribute(std::string_view name, Span<char> out, Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        hdf5::ScopedLock lock;
        try {
            const std::string nameText(name);
            const H5::Attribute attribute = CurrentAttributeHolder().openAttribute(nameText.c_str());
            const H5::DataType type = attribute.getDataType();
            if (type.getClass() != H5T_STRING) {
                RecordReadFailure(error, AttributeWhere(name), "Attribute is not a string type.");
                return;
            }
            if (type.isVariableStr()) {
                RecordReadFailure(error, AttributeWhere(name), "Variable-length string attributes are not supported.");
                return;
            }
            // An array of strings would write past the span: only a single value fits it.
            if (out.size() != type.getSize() || AttributeValueCount(attribute) != 1) {
                RecordReadFailure(error, AttributeWhere(name), "Span size does not match string attribute size.");
                return;
            }
            attribute.read(type, out.data());
        } catch (const H5::Exception& exception) {
            ReportReadException(exception, AttributeWhere(name), error);
        }
    }

    void ReadAttribute(std::string_view name, Span<int32_t> out, Error& error) override {
        ReadNumberAttribute(name, out, error);
    }
    void ReadAttribute(std::string_view name, Span<uint64_t> out, Error& error) override {
        ReadNumberAttribute(name, out, error);
    }
    void ReadAttribute(std::string_view name, Span<float> out, Error& error) override {
        ReadNumberAttribute(name, out, error);
    }
    void ReadAttribute(std::string_view name, Span<double> out, Error& error) override {
        ReadNumberAttribute(name, out, error);
    }

    Allocator* GetAllocator() override { return _allocator; }

    size_t GetAttributeNumElements(std::string_view name, Error& error) override {
        if (!error.IsOK()) {
            return 0;
        }
        hdf5::ScopedLock lock;
        try {
            const std::string nameText(name);
            return AttributeValueCount(CurrentAttributeHolder().openAttribute(nameText.c_str()));
        } catch (const H5::Exception& exception) {
            ReportReadException(exception, AttributeWhere(name), error);
            return 0;
        }
    }

    size_t GetStringAttributeSize(std::string_view name, Error& error) override {
        if (!error.IsOK()) {
            return 0;
        }
        hdf5::ScopedLock lock;
        try {
            const std::string nameText(name);
            const H5::Attribute attribute = CurrentAttributeHolder().openAttribute(nameText.c_str());
            const H5::DataType type = attribute.getDataType();
            if (type.getClass() != H5T_STRING) {
                RecordReadFailure(error, AttributeWhere(name), "Attribute is not a string type.");
                return 0;
            }
            return type.getSize();
        } catch (const H5::Exception& exception) {
            ReportReadException(exception, AttributeWhere(name), error);
            return 0;
        }
    }

    void ExitGroup(Error& error) override {
        const size_t depth = _stack.size();
        ExitGroupImpl(error);
        if (_stack.size() < depth && _checked.size() > 1) {
            _checked.pop_back();
        }
    }

    // What messages name: the object a read is about, with its path in the file.
    std::string GroupWhere(std::string_view name) {
        return "group '" + ChildPath(CurrentLocation().getId(), name) + "'";
    }
    std::string DatasetWhere(std::string_view name) {
        return "dataset '" + ChildPath(CurrentLocation().getId(), name) + "'";
    }
    std::string AttributeWhere(std::string_view name) {
        return "attribute '" + std::string(name) + "' of '" + ObjectPath(CurrentAttributeHolder().getId()) + "'";
    }

private:
    // The checked group the reader is in; null when the reader is not restricted.
    const CheckedGroup* CurrentChecked() const { return _checkedRoot ? _checked.back() : nullptr; }

    bool IsCheckedDataset(std::string_view name) const {
        const CheckedGroup* checked = CurrentChecked();
        return checked == nullptr || checked->datasets.contains(name);
    }

    // Whether a read of the dataset may run here: a name no listing shows is refused, and a
    // listed dataset that the check did not read is read first, with its attributes, in a child
    // process of its own (whose writes to the output stay there).
    template <typename Read> bool CheckedBeforeRead(std::string_view name, const Read& read, Error& error) {
        const CheckedGroup* checked = CurrentChecked();
        if (checked == nullptr) {
            return true;
        }
        const auto dataset = checked->datasets.find(name);
        if (dataset == checked->datasets.end()) {
            RefuseUncheckedName("ReadDataset", kNotListedDataset, DatasetWhere(name), error);
            return false;
        }
        if (!dataset->second) {
            hdf5::CheckReadableInChildProcess(
                hdf5::kFileImageName,
                [&] {
                    Error readError;
                    read(readError);
                    if (readError.IsOK()) {
                        ReadEveryAttribute(*this);
                    }
                },
                error);
        }
        return error.IsOK();
    }

    // A plain link name in the current location that leads to an object of the type. Names HDF5
    // cannot look up (empty, through a missing group, a dangling link) answer false.
    bool HasObject(std::string_view name, H5O_type_t type) {
        hdf5::ScopedLock lock;
        const std::string nameText(name);
        if (nameText.empty()) {
            return false;
        }
        const hid_t location = CurrentLocation().getId();
        if (H5Lexists(location, nameText.c_str(), H5P_DEFAULT) <= 0) {
            return false;
        }
        H5O_info_t info;
        if (H5Oget_info_by_name2(location, nameText.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
            return false;
        }
        return info.type == type;
    }

    DynamicArray<std::string> ChildNames(H5O_type_t type, Error& error) {
        if (!error.IsOK()) {
            return DynamicArray<std::string>(_allocator);
        }
        hdf5::ScopedLock lock;
        DynamicArray<std::string> names(_allocator);
        const hid_t location = CurrentLocation().getId();
        hid_t group = -1;
        if (H5Iinc_ref(location) >= 0) {
            group = location;
        }
        bool ok = group >= 0;
        unsigned flags = 0;
        if (ok) {
            const hid_t gcpl = H5Gget_create_plist(group);
            ok = gcpl >= 0 && H5Pget_link_creation_order(gcpl, &flags) >= 0;
            if (gcpl >= 0) {
                H5Pclose(gcpl);
            }
            H5G_info_t info;
            if (ok && H5Gget_info(group, &info) >= 0) {
                names.Reserve(std::min<size_t>(info.nlinks, kMaxReservedNames));
            }
        }
        if (ok) {
            LinkVisit visit{type, &names};
            const H5_index_t index = (flags & H5P_CRT_ORDER_TRACKED) != 0 ? H5_INDEX_CRT_ORDER : H5_INDEX_NAME;
            ok = H5Literate(group, index, H5_ITER_INC, nullptr, CollectLink, &visit) >= 0;
        }
        if (group >= 0) {
            H5Idec_ref(group);
        }
        if (!ok) {
            ReportFailedCall(type == H5O_TYPE_GROUP ? "GetGroupNames" : "GetDatasetNames",
                             "listing the links of the group failed", error);
            return DynamicArray<std::string>();
        }
        return names;
    }

    static void ReadExtents(const H5::DataSet& dataset, DynamicArray<uint64_t>& dims) {
        const H5::DataSpace space = dataset.getSpace();
        const int rank = space.getSimpleExtentNdims();
        dims.Resize(static_cast<size_t>(std::max(rank, 0)));
        if (rank > 0) {
            std::vector<hsize_t> extents(static_cast<size_t>(rank));
            space.getSimpleExtentDims(extents.data());
            std::copy(extents.begin(), extents.end(), dims.begin());
        }
    }

    template <typename T> void ReadNumbers(std::string_view name, Span<T> out, Error& error) {
        if (!error.IsOK()) {
            return;
        }
        hdf5::ScopedLock lock;
        if (!CheckedBeforeRead(name, [&](Error& e) { ReadNumbersNow(name, out, e); }, error)) {
            return;
        }
        ReadNumbersNow(name, out, error);
    }

    template <typename T> void ReadNumbersNow(std::string_view name, Span<T> out, Error& error) {
        try {
            const std::string nameText(name);
            H5::DataSet dataset = CurrentLocation().openDataSet(nameText.c_str());
            DynamicArray<uint64_t> dims(_allocator);
            ReadExtents(dataset, dims);
            uint64_t count = 0;
            if (!hdf5::ProductOfExtents(Span<const uint64_t>(dims.data(), dims.size()), count) || count != out.size()) {
                RecordReadFailure(error, DatasetWhere(name), "Span size does not match dataset size.");
                return;
            }
            // HDF5 would convert 0.5 to the integer 0 without a word: indices and counts must be
            // stored as integers.
            if (std::is_integral_v<T> && dataset.getTypeClass() != H5T_INTEGER) {
                RecordReadFailure(error, DatasetWhere(name), "Dataset is not an integer dataset.");
                return;
            }
            if (count != 0) {
                dataset.read(out.data(), NativeType<T>());
            }
            HoldDataset(dataset);
        } catch (const H5::Exception& exception) {
            ReportReadException(exception, DatasetWhere(name), error);
        }
    }

    template <typename T> void ReadNumberAttribute(std::string_view name, Span<T> out, Error& error) {
        if (!error.IsOK()) {
            return;
        }
        hdf5::ScopedLock lock;
        try {
            const std::string nameText(name);
            const H5::Attribute attribute = CurrentAttributeHolder().openAttribute(nameText.c_str());
            if (AttributeValueCount(attribute) != out.size()) {
                RecordReadFailure(error, AttributeWhere(name), "Span size does not match attribute size.");
                return;
            }
            if (std::is_integral_v<T> && attribute.getTypeClass() != H5T_INTEGER) {
                RecordReadFailure(error, AttributeWhere(name), "Attribute is not an integer attribute.");
                return;
            }
            if (!out.empty()) {
                attribute.read(NativeType<T>(), out.data());
            }
        } catch (const H5::Exception& exception) {
            ReportReadException(exception, AttributeWhere(name), error);
        }
    }

    Allocator* _allocator;
    std::unique_ptr<CheckedGroup> _checkedRoot;
    // The checked group of every stack entry while restricted.
    std::vector<const CheckedGroup*> _checked;
};

// The object of a failed read as messages name it, with its path when the reader is ours.
std::string DatasetWhere(GroupReader& reader, std::string_view name) {
    if (auto* h5 = dynamic_cast<GroupReaderH5*>(&reader)) {
        hdf5::ScopedLock lock;
        return h5->DatasetWhere(name);
    }
    return "dataset '" + std::string(name) + "'";
}

std::string AttributeWhere(GroupReader& reader, std::string_view name) {
    if (auto* h5 = dynamic_cast<GroupReaderH5*>(&reader)) {
        hdf5::ScopedLock lock;
        return h5->AttributeWhere(name);
    }
    return "attribute '" + std::string(name) + "'";
}

template <typename T>
DynamicArray<uint64_t> ReadDatasetOfRankImpl(GroupReader& reader, std::string_view name, size_t rank,
                                             DynamicArray<T>& out, Error& error) {
    DynamicArray<uint64_t> dims = reader.GetDatasetDims(name, error);
    if (!error.IsOK()) {
        return DynamicArray<uint64_t>(reader.GetAllocator());
    }
    if (dims.size() != rank) {
        RecordReadFailure(error, DatasetWhere(reader, name), "Dataset has the wrong number of dimensions");
        return DynamicArray<uint64_t>(reader.GetAllocator());
    }
    uint64_t count = 0;
    if (!hdf5::ProductOfExtents(Span<const uint64_t>(dims.data(), dims.size()), count) ||
        count > hdf5::kMaxReadBytes / sizeof(T)) {
        RecordReadFailure(error, DatasetWhere(reader, name), "Dataset is too large.");
        return DynamicArray<uint64_t>(reader.GetAllocator());
    }
    out.Resize(static_cast<size_t>(count));
    reader.ReadDataset(name, Span<T>(out.data(), out.size()), error);
    return dims;
}

template <typename T> T ReadSingleValueAttribute(GroupReader& reader, std::string_view name, Error& error) {
    T value{};
    const size_t count = reader.GetAttributeNumElements(name, error);
    if (!error.IsOK()) {
        return T{};
    }
    if (count != 1) {
        RecordReadFailure(error, AttributeWhere(reader, name), "Attribute is not a single value");
        return T{};
    }
    reader.ReadAttribute(name, Span<T>(&value, 1), error);
    return error.IsOK() ? value : T{};
}

} // namespace

namespace {

// The target of a new writer; false with the error set when the path cannot be one.
bool CheckWriterTarget(std::string_view pathText, Error& error) {
    if (!error.IsOK()) {
        return false;
    }
    if (pathText.empty()) {
        TARVO_SET_ERROR(error, "Invalid file path");
        return false;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::path(pathText), ec)) {
        TARVO_LOG_ERROR("Cannot write HDF5 file '%s': a folder of that name exists.", std::string(pathText).c_str());
        TARVO_SET_ERROR(error, "Failed to create HDF5 file");
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<GroupWriter> CreateGroupWriterHDF5(std::string_view pathText, Error& error) {
    if (!CheckWriterTarget(pathText, error)) {
        return nullptr;
    }
    hdf5::ScopedLock lock;
    const H5::H5File file = hdf5::CreateFileInMemory(error);
    if (!error.IsOK()) {
        return nullptr;
    }
    return std::make_unique<GroupWriterH5>(file, std::filesystem::path(pathText));
}

std::unique_ptr<GroupWriter> CreateStreamingGroupWriterHDF5(std::string_view pathText, Error& error) {
    if (!CheckWriterTarget(pathText, error)) {
        return nullptr;
    }
    const std::filesystem::path target(pathText);
    Error fileError;
    FileReplacement replacement(target, fileError);
    if (!fileError.IsOK()) {
        TARVO_LOG_ERROR("Cannot create HDF5 file '%s': %s", target.c_str(), fileError.GetMessage());
        TARVO_SET_ERROR(error, "Failed to create HDF5 file");
        return nullptr;
    }
    hdf5::ScopedLock lock;
    const H5::H5File file = hdf5::OpenFileForWrite(replacement.GetTempPath().string(), error);
    if (!error.IsOK()) {
        // The replacement removes its file.
        return nullptr;
    }
    return std::make_unique<GroupWriterH5>(file, target, std::move(replacement));
}

void FinishGroupWriter(std::unique_ptr<GroupWriter> writer, Error& error) {
    GroupWriterH5* writerH5 = dynamic_cast<GroupWriterH5*>(writer.get());
    if (writerH5 == nullptr) {
        return;
    }
    if (!error.IsOK()) {
        writerH5->MarkFailed();
    }
    if (!writerH5->Finish() && error.IsOK()) {
        TARVO_SET_ERROR(error, "Failed to write HDF5 file");
    }
}

std::unique_ptr<GroupReader> CreateGroupReaderHDF5(std::string_view path, Error& error, Allocator* allocator) {
    if (!error.IsOK()) {
        return nullptr;
    }
    hdf5::ScopedLock lock;
    H5::H5File file = hdf5::OpenFileForRead(path, error);
    if (!error.IsOK()) {
        return nullptr;
    }
    return std::make_unique<GroupReaderH5>(file, allocator);
}

namespace {

// How deep, and through how many groups, the check of an image walks: links may loop back to a
// parent group.
constexpr int kMaxCheckedDepth = 16;
constexpr size_t kMaxCheckedGroups = size_t(1) << 14;
// Datasets of more elements are not read by the check: the reader reads each of them first in a
// child of its own when it is asked for.
constexpr uint64_t kMaxCheckedElements = uint64_t(1) << 24;

// Every attribute of the current holder, read the ways the reader offers.
void ReadEveryAttribute(GroupReader& reader) {
    Error error;
    for (const std::string& name : reader.GetAttributeNames(error)) {
        reader.HasAttribute(name);
        Error stringError;
        ReadStringAttribute(reader, name, stringError);
        Error intError;
        ReadSingleValueAttributeInt32(reader, name, intError);
        Error floatError;
        ReadSingleValueAttributeFloat(reader, name, floatError);
        Error doubleError;
        ReadSingleValueAttributeDouble(reader, name, doubleError);
        Error countError;
        const size_t count = reader.GetAttributeNumElements(name, countError);
        if (countError.IsOK() && count > 1 && count <= kMaxCheckedElements) {
            DynamicArray<uint64_t> values;
            values.Resize(count);
            reader.ReadAttribute(name, Span<uint64_t>(values.data(), values.size()), countError);
        }
    }
}

template <typename T> bool ReadAs(GroupReader& reader, const std::string& name, size_t rank) {
    Error error;
    DynamicArray<T> values;
    ReadDatasetOfRankImpl(reader, name, rank, values, error);
    return error.IsOK();
}

// A name that opens the link it names: libhdf5 reads one with '/' as a path and "." as the group
// itself.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name.find('/') == std::string::npos;
}

// How the check of an image walks it: the child process reads everything it lists; the caller
// then only lists again, in the same order and with the same extents queries, to learn what the
// child walked.
struct ImageWalk {
    bool read = true;
    size_t groupsLeft = kMaxCheckedGroups;
};

// Everything below the current group: each dataset as every element type and its attributes,
// then the group's own attributes and its groups; what was walked goes into checked.
void ReadEverythingBelow(GroupReader& reader, int depth, ImageWalk& walk, CheckedGroup& checked) {
    Error error;
    for (const std::string& name : reader.GetDatasetNames(error)) {
        if (!IsPlainName(name)) {
            continue;
        }
        if (walk.read) {
            reader.HasDataset(name);
        }
        Error dimsError;
        const DynamicArray<uint64_t> dims = reader.GetDatasetDims(name, dimsError);
        uint64_t count = 0;
        const bool readable = dimsError.IsOK() &&
                              hdf5::ProductOfExtents(Span<const uint64_t>(dims.data(), dims.size()), count) &&
                              count <= kMaxCheckedElements;
        checked.datasets.emplace(name, readable);
        if (!readable || !walk.read) {
            continue;
        }
        bool numbers = ReadAs<float>(reader, name, dims.size());
        numbers = ReadAs<double>(reader, name, dims.size()) || numbers;
        numbers = ReadAs<int32_t>(reader, name, dims.size()) || numbers;
        numbers = ReadAs<uint8_t>(reader, name, dims.size()) || numbers;
        // Strings do not convert to numbers: only data that is none is read as strings.
        if (!numbers) {
            std::vector<std::string> strings(static_cast<size_t>(count));
            Error stringError;
            reader.ReadDataset(name, Span<std::string>(strings.data(), strings.size()), stringError);
        }
        ReadEveryAttribute(reader);
    }
    for (const std::string& name : reader.GetGroupNames(error)) {
        if (!IsPlainName(name)) {
            continue;
        }
        checked.groups.insert(name);
        if (walk.read) {
            reader.HasGroup(name);
        }
        if (depth >= kMaxCheckedDepth || walk.groupsLeft == 0 || checked.entered.contains(name)) {
            continue;
        }
        --walk.groupsLeft;
        Error enterError;
        GroupReader::GroupScope scope = reader.EnterGroup(name, enterError);
        if (scope) {
            auto below = std::make_unique<CheckedGroup>();
            if (walk.read) {
                ReadEveryAttribute(reader);
            }
            ReadEverythingBelow(reader, depth + 1, walk, *below);
            checked.entered.emplace(name, std::move(below));
        }
    }
}

} // namespace

std::unique_ptr<GroupReader> CreateGroupReaderFromCheckedBytesHDF5(Span<const char> bytes, Error& error,
                                                                   Allocator* allocator) {
    if (!error.IsOK()) {
        return nullptr;
    }
    hdf5::ScopedLock lock;
    H5::H5File file = hdf5::OpenFileBytesForRead(bytes, error);
    if (!error.IsOK()) {
        return nullptr;
    }
    return std::make_unique<GroupReaderH5>(file, allocator);
}

// The reader reads on demand, so the child reads all of the image that the reader lists, and the
// reader then enters and reads nothing else.
std::unique_ptr<GroupReader> CreateGroupReaderFromBytesHDF5(Span<const char> bytes, Error& error,
                                                            Allocator* allocator) {
    hdf5::CheckReadableInChildProcess(
        hdf5::kFileImageName,
        [&] {
            Error ignored;
            std::unique_ptr<GroupReader> reader = CreateGroupReaderFromCheckedBytesHDF5(bytes, ignored, nullptr);
            if (reader) {
                ReadEveryAttribute(*reader);
                ImageWalk walk;
                CheckedGroup root;
                ReadEverythingBelow(*reader, 0, walk, root);
            }
        },
        error);
    std::unique_ptr<GroupReader> reader = CreateGroupReaderFromCheckedBytesHDF5(bytes, error, allocator);
    if (!reader) {
        return nullptr;
    }
    auto root = std::make_unique<CheckedGroup>();
    ImageWalk walk;
    walk.read = false;
    ReadEverythingBelow(*reader, 0, walk, *root);
    static_cast<GroupReaderH5&>(*reader).RestrictToChecked(std::move(root));
    return reader;
}

DynamicArray<uint64_t> ReadDatasetOfRank(GroupReader& reader, std::string_view name, size_t rank,
                                         DynamicArray<float>& out, Error& error) {
    return ReadDatasetOfRankImpl(reader, name, rank, out, error);
}

DynamicArray<uint64_t> ReadDatasetOfRank(GroupReader& reader, std::string_view name, size_t rank,
                                         DynamicArray<int32_t>& out, Error& error) {
    return ReadDatasetOfRankImpl(reader, name, rank, out, error);
}

int32_t ReadSingleValueAttributeInt32(GroupReader& reader, std::string_view name, Error& error) {
    return ReadSingleValueAttribute<int32_t>(reader, name, error);
}

float ReadSingleValueAttributeFloat(GroupReader& reader, std::string_view name, Error& error) {
    return ReadSingleValueAttribute<float>(reader, name, error);
}

double ReadSingleValueAttributeDouble(GroupReader& reader, std::string_view name, Error& error) {
    return ReadSingleValueAttribute<double>(reader, name, error);
}

std::string ReadStringAttribute(GroupReader& reader, std::string_view name, Error& error) {
    const size_t size = reader.GetStringAttributeSize(name, error);
    if (!error.IsOK()) {
        return std::string();
    }
    if (size > hdf5::kMaxReadBytes) {
        RecordReadFailure(error, AttributeWhere(reader, name), "Dataset is too large.");
        return std::string();
    }
    std::string bytes(size, '\0');
    reader.ReadAttribute(name, Span<char>(bytes.data(), bytes.size()), error);
    if (!error.IsOK()) {
        return std::string();
    }
    bytes.resize(strnlen(bytes.data(), bytes.size()));
    return bytes;
}

} // namespace tarvo
