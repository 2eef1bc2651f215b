#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"

// Hierarchical files of nested named groups, typed n-dimensional datasets and small attributes,
// written and read through HDF5. Model files and scene recordings are written this way.
//
// Conventions of every file written here: groups (and the root group) track and index link
// creation order, so children list back in the order written; datasets have the native element
// type and row-major extents; string datasets are fixed-length, NUL-padded ASCII with room for
// a terminator; attributes attach to the dataset written (or read) last at the current level,
// else to the current group.
namespace tarvo {

// Leaves the group entered when it was made, on destruction. Null when entering was refused.
// Scopes nest like the groups they enter and must end before their writer or reader.
template <typename Owner> class [[nodiscard]] GroupScopeT {
public:
    GroupScopeT() = default;
    explicit GroupScopeT(Owner* owner) : _owner(owner) {}
    GroupScopeT(GroupScopeT&& other) noexcept : _owner(std::exchange(other._owner, nullptr)) {}
    GroupScopeT& operator=(GroupScopeT&& other) noexcept {
        if (this != &other) {
            Exit();
            _owner = std::exchange(other._owner, nullptr);
        }
        return *this;
    }
    GroupScopeT(const GroupScopeT&) = delete;
    GroupScopeT& operator=(const GroupScopeT&) = delete;
    ~GroupScopeT() { Exit(); }

    bool IsNull() const { return _owner == nullptr; }
    explicit operator bool() const { return _owner != nullptr; }

private:
    void Exit() {
        if (_owner != nullptr) {
            Error error;
            std::exchange(_owner, nullptr)->ExitGroup(error);
            Error::AssertIsOK(error);
        }
    }

    Owner* _owner = nullptr;
};

// Every operation that takes an Error does nothing when it already holds a failure, so a whole
// sequence of writes can run against one Error that is tested once at the end.
class TARVO_CORE_API GroupWriter {
public:
    using GroupScope = GroupScopeT<GroupWriter>;

    virtual ~GroupWriter();

    // Deflate level of datasets written afterwards, clamped to 0 (no compression) to 9.
    virtual void SetCompressionLevel(int level) = 0;
    // Creates the group in the current location and makes it current until the scope ends.
    virtual GroupScope EnterGroup(std::string_view name, Error& error) = 0;
    virtual void WriteDataset(std::string_view name, Span<const double> data, Span<const uint64_t> extents,
                              Error& error) = 0;
    virtual void WriteDataset(std::string_view name, Span<const float> data, Span<const uint64_t> extents,
                              Error& error) = 0;
    virtual void WriteDataset(std::string_view name, Span<const int32_t> data, Span<const uint64_t> extents,
                              Error& error) = 0;
    virtual void WriteDataset(std::string_view name, Span<const uint8_t> data, Span<const uint64_t> extents,
                              Error& error) = 0;
    virtual void WriteDataset(std::string_view name, Span<const std::string> strings, Span<const uint64_t> extents,
                              Error& error) = 0;
    virtual void WriteAttribute(std::string_view name, std::string_view value, Error& error) = 0;
    virtual void WriteAttribute(std::string_view name, Span<const int32_t> values, Error& error) = 0;
    virtual void WriteAttribute(std::string_view name, Span<const uint64_t> values, Error& error) = 0;
    virtual void WriteAttribute(std::string_view name, Span<const float> values, Error& error) = 0;
    virtual void WriteAttribute(std::string_view name, Span<const double> values, Error& error) = 0;
    // Normally left to GroupScope.
    virtual void ExitGroup(Error& error) = 0;
};

// A writer of a new HDF5 file at path. The file is built in memory and written to path with
// WriteFile (file_utils.h) when the writer is finished without any failed operation: missing
// parent folders are created, a link at path is followed, the permissions of an earlier file are
// kept, and that file survives a failed, abandoned or interrupted write. Null on failure (a folder
// at path is refused here; other paths that cannot be written fail when the writer finishes).
TARVO_CORE_API std::unique_ptr<GroupWriter> CreateGroupWriterHDF5(std::string_view path, Error& error);

// A writer of a new HDF5 file at path that writes to disk as it goes, so its memory stays bounded
// however large the file grows (scene recordings). The file is made beside path (FileReplacement,
// file_utils.h: links at path followed, an earlier file's permissions kept, missing parent folders
// created) and put in place of path when the writer finishes without any failed operation; until
// then an earlier file at path is untouched, and a failed or discarded file is removed. Null on
// failure ("Failed to create HDF5 file" when the file cannot be made).
TARVO_CORE_API std::unique_ptr<GroupWriter> CreateStreamingGroupWriterHDF5(std::string_view path, Error& error);

// Finishes a writer made by either function above: closes the file and puts it at its path.
// Destroying the writer does the same; this form reports a failure to complete or write the file
// ("Failed to write HDF5 file"). When error already holds a failure the file is discarded. The
// writer is destroyed either way.
TARVO_CORE_API void FinishGroupWriter(std::unique_ptr<GroupWriter> writer, Error& error);

// Reads what GroupWriter writes. Operations that take an Error do nothing, and return an empty
// result, when it already holds a failure. Arrays returned live on the reader's allocator.
class TARVO_CORE_API GroupReader {
public:
    using GroupScope = GroupScopeT<GroupReader>;

    virtual ~GroupReader();

    virtual bool HasGroup(std::string_view name) = 0;
    virtual bool HasDataset(std::string_view name) = 0;
    // On the current attribute holder.
    virtual bool HasAttribute(std::string_view name) = 0;
    virtual GroupScope EnterGroup(std::string_view name, Error& error) = 0;
    // Children of the current location in creation order when the file tracks it, else by name.
    virtual DynamicArray<std::string> GetGroupNames(Error& error) = 0;
    virtual DynamicArray<std::string> GetDatasetNames(Error& error) = 0;
    virtual DynamicArray<std::string> GetAttributeNames(Error& error) = 0;
    // Extents, slowest first; empty for a scalar dataset.
    virtual DynamicArray<uint64_t> GetDatasetDims(std::string_view name, Error& error) = 0;
    // The whole dataset, converted to the span's element type; the span must hold exactly as
    // many elements as the dataset.
    virtual void ReadDataset(std::string_view name, Span<double> out, Error& error) = 0;
    virtual void ReadDataset(std::string_view name, Span<float> out, Error& error) = 0;
    virtual void ReadDataset(std::string_view name, Span<int32_t> out, Error& error) = 0;
    virtual void ReadDataset(std::string_view name, Span<uint8_t> out, Error& error) = 0;
    virtual void ReadDataset(std::string_view name, Span<std::string> out, Error& error) = 0;
    // The raw bytes of a fixed-length string attribute; out holds GetStringAttributeSize bytes.
    virtual void ReadAttribute(std::string_view name, Span<char> out, Error& error) = 0;
    virtual void ReadAttribute(std::string_view name, Span<int32_t> out, Error& error) = 0;
    virtual void ReadAttribute(std::string_view name, Span<uint64_t> out, Error& error) = 0;
    virtual void ReadAttribute(std::string_view name, Span<float> out, Error& error) = 0;
    virtual void ReadAttribute(std::string_view name, Span<double> out, Error& error) = 0;
    virtual Allocator* GetAllocator() = 0;
    virtual size_t GetAttributeNumElements(std::string_view name, Error& error) = 0;
    virtual size_t GetStringAttributeSize(std::string_view name, Error& error) = 0;
    // Normally left to GroupScope.
    virtual void ExitGroup(Error& error) = 0;
};

// A reader of the HDF5 file at path; a null allocator means the default allocator. Null on
// failure.
TARVO_CORE_API std::unique_ptr<GroupReader> CreateGroupReaderHDF5(std::string_view path, Error& error,
                                                                  Allocator* allocator);

// A reader of an HDF5 file image in memory. The bytes are neither copied nor owned: they must stay
// alive and unchanged until the reader is destroyed. The image may come from outside, so a child
// process first reads all the reader lists in it, 16 levels deep, each dataset and attribute as
// every type the reader offers; an image that breaks the HDF5 library there is refused with "The
// HDF5 library could not read the file." (hdf5::CheckReadableInChildProcess). The reader opens
// only what the child walked (other names, such as soft or external links, paths, "." or "", and
// deeper groups are refused as missing ones are); a dataset too large for it is read in a child first.
TARVO_CORE_API std::unique_ptr<GroupReader> CreateGroupReaderFromBytesHDF5(Span<const char> bytes, Error& error,
                                                                           Allocator* allocator);

// Typed reads used by the file readers built on GroupReader.
//
// Reads a whole dataset of the expected rank ("Dataset has the wrong number of dimensions"
// otherwise) into out, resized to the product of its extents, and returns the extents. A
// dataset larger than hdf5::kMaxReadBytes records "Dataset is too large." and reads nothing.
TARVO_CORE_API DynamicArray<uint64_t> ReadDatasetOfRank(GroupReader& reader, std::string_view name, size_t rank,
                                                        DynamicArray<float>& out, Error& error);
TARVO_CORE_API DynamicArray<uint64_t> ReadDatasetOfRank(GroupReader& reader, std::string_view name, size_t rank,
                                                        DynamicArray<int32_t>& out, Error& error);

// Reads an attribute holding exactly one value ("Attribute is not a single value" otherwise);
// the value-initialised T on failure.
TARVO_CORE_API int32_t ReadSingleValueAttributeInt32(GroupReader& reader, std::string_view name, Error& error);
TARVO_CORE_API float ReadSingleValueAttributeFloat(GroupReader& reader, std::string_view name, Error& error);
TARVO_CORE_API double ReadSingleValueAttributeDouble(GroupReader& reader, std::string_view name, Error& error);

// Reads a string attribute whole (its bytes up to the first zero byte); empty on failure.
TARVO_CORE_API std::string ReadStringAttribute(GroupReader& reader, std::string_view name, Error& error);

} // namespace tarvo
