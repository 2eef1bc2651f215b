/*
 * Each builder owns one open HDF5 file held in memory; the chained calls add groups, datasets,
 * attributes and links to it, and Image() copies the result out as bytes. The public methods that
 * call HDF5 take hdf5::ScopedLock themselves or forward to one that does, while the private
 * WriteAttribute relies on its caller's lock. Identifiers opened along the way are closed before a
 * method returns, so just the file and the link-creation list live as long as the builder. Parents
 * may be left out for groups, datasets and soft links, but an attribute needs its object to exist
 * already.
 */
#pragma once

#include <H5Cpp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tarvo_core/utils/hdf5_utils.h"

namespace tarvo::testing {

// Builds small HDF5 file images in memory (core driver, no backing file) for reader fixtures,
// with full control over element types, string padding and shapes. Paths are absolute or
// relative to the root; missing intermediate groups are created.
class H5ImageBuilder {
public:
    H5ImageBuilder() {
        hdf5::ScopedLock lock;
        const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
        // The image grows in steps of 4096 bytes; the final 0 turns the backing store off, so
        // closing the file writes nothing to disk.
        H5Pset_fapl_core(fapl, 4096, 0);
        _file = H5Fcreate(UniqueName().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
        H5Pclose(fapl);
        _lcpl = H5Pcreate(H5P_LINK_CREATE);
        // Passed to each call that creates a link: a dataset at "/a/b/c" brings "/a" and "/a/b"
        // into being if they are absent.
        H5Pset_create_intermediate_group(_lcpl, 1);
    }
    // Closing the file discards its contents, so Image() has to be called while the builder is
    // alive.
    ~H5ImageBuilder() {
        hdf5::ScopedLock lock;
        H5Pclose(_lcpl);
        H5Fclose(_file);
    }
    // A copy would hold the same two identifiers and close them a second time.
    H5ImageBuilder(const H5ImageBuilder&) = delete;
    H5ImageBuilder& operator=(const H5ImageBuilder&) = delete;

    H5ImageBuilder& Group(const std::string& path) {
        hdf5::ScopedLock lock;
        // Closes just the returned identifier; the group itself stays linked in the file.
        H5Gclose(H5Gcreate2(_file, path.c_str(), _lcpl, H5P_DEFAULT, H5P_DEFAULT));
        return *this;
    }

    // Numbers written from memory type memType into a dataset of file type fileType.
    template <typename T>
    H5ImageBuilder& Numbers(const std::string& path, const std::vector<hsize_t>& dims, const std::vector<T>& values,
                            hid_t memType, hid_t fileType) {
        hdf5::ScopedLock lock;
        // Empty dims make a scalar dataset, which takes one value. Otherwise the product of dims
        // must equal values.size(), because the write covers the whole dataspace: {2, 3} reads six
        // values, the last dimension varying fastest.
        const hid_t space = dims.empty() ? H5Screate(H5S_SCALAR)
                                         : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
        const hid_t dataset = H5Dcreate2(_file, path.c_str(), fileType, space, _lcpl, H5P_DEFAULT, H5P_DEFAULT);
        // With no values the dataset still exists with its type and shape, but nothing is written
        // to it.
        if (!values.empty()) {
            H5Dwrite(dataset, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
        }
        H5Dclose(dataset);
        H5Sclose(space);
        return *this;
    }
    H5ImageBuilder& Floats(const std::string& path, const std::vector<hsize_t>& dims, const std::vector<float>& v) {
        return Numbers(path, dims, v, H5T_NATIVE_FLOAT, H5T_IEEE_F32LE);
    }
    H5ImageBuilder& Doubles(const std::string& path, const std::vector<hsize_t>& dims, const std::vector<double>& v) {
        return Numbers(path, dims, v, H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE);
    }
    H5ImageBuilder& Ints(const std::string& path, const std::vector<hsize_t>& dims, const std::vector<int32_t>& v) {
        return Numbers(path, dims, v, H5T_NATIVE_INT32, H5T_STD_I32LE);
    }

    // Fixed-length strings of the given element size (0: longest + 1) and padding.
    H5ImageBuilder& Strings(const std::string& path, const std::vector<std::string>& values,
                            H5T_str_t padding = H5T_STR_NULLTERM, size_t size = 0, std::vector<hsize_t> dims = {}) {
        if (size == 0) {
            // The extra byte leaves room for a terminator: {"a", "bcd"} gives size 4. The lower
            // bound of 1 below covers an empty list, since HDF5 refuses a string type of size
            // zero.
            for (const std::string& value : values) {
                size = std::max(size, value.size() + 1);
            }
            size = std::max<size_t>(size, 1);
        }
        // One block of equal slots, prefilled with the padding character so that short values need
        // no further work. With size 4, "bcd" starts at byte 4.
        std::vector<char> buffer(values.size() * size, padding == H5T_STR_SPACEPAD ? ' ' : '\0');
        for (size_t i = 0; i < values.size(); ++i) {
            // An explicit size shorter than a value cuts it off: "abcd" at size 2 is stored as
            // "ab".
            std::memcpy(buffer.data() + i * size, values[i].data(), std::min(size, values[i].size()));
        }
        // By default the strings form a one-dimensional dataset; dims given by the caller must
        // multiply to values.size().
        if (dims.empty()) {
            dims = {values.size()};
        }
        hdf5::ScopedLock lock;
        const hid_t type = H5Tcopy(H5T_C_S1);
        H5Tset_size(type, size);
        H5Tset_strpad(type, padding);
        const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
        const hid_t dataset = H5Dcreate2(_file, path.c_str(), type, space, _lcpl, H5P_DEFAULT, H5P_DEFAULT);
        if (!buffer.empty()) {
            H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer.data());
        }
        H5Dclose(dataset);
        H5Sclose(space);
        H5Tclose(type);
        return *this;
    }

    H5ImageBuilder& VariableLengthStrings(const std::string& path, const std::vector<std::string>& values) {
        // These point into the strings of `values`, which outlive the write below; HDF5 copies the
        // characters then.
        std::vector<const char*> pointers;
        for (const std::string& value : values) {
            pointers.push_back(value.c_str());
        }
        hdf5::ScopedLock lock;
        const hid_t type = H5Tcopy(H5T_C_S1);
        H5Tset_size(type, H5T_VARIABLE);
        const hsize_t count = values.size();
        const hid_t space = H5Screate_simple(1, &count, nullptr);
        const hid_t dataset = H5Dcreate2(_file, path.c_str(), type, space, _lcpl, H5P_DEFAULT, H5P_DEFAULT);
        H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, pointers.data());
        H5Dclose(dataset);
        H5Sclose(space);
        H5Tclose(type);
        return *this;
    }

    // Scalar attributes on the object at path ("/" for the root group).
    H5ImageBuilder& StringAttribute(const std::string& path, const std::string& name, const std::string& value) {
        hdf5::ScopedLock lock;
        const hid_t type = H5Tcopy(H5T_C_S1);
        // The type is as long as the value, with no byte added for a terminator: "abc" takes 3. An
        // empty value takes the minimum of 1 and is stored as a single zero byte.
        H5Tset_size(type, std::max<size_t>(value.size(), 1));
        const hid_t space = H5Screate(H5S_SCALAR);
        const char zero = 0;
        WriteAttribute(path, name, type, space, value.empty() ? &zero : value.data());
        H5Sclose(space);
        H5Tclose(type);
        return *this;
    }
    H5ImageBuilder& IntAttribute(const std::string& path, const std::string& name, int32_t value) {
        return NumberAttribute(path, name, H5T_NATIVE_INT32, &value, 1, true);
    }
    H5ImageBuilder& FloatAttribute(const std::string& path, const std::string& name, float value) {
        return NumberAttribute(path, name, H5T_NATIVE_FLOAT, &value, 1, true);
    }
    // A one-dimensional attribute, even of one value.
    H5ImageBuilder& FloatArrayAttribute(const std::string& path, const std::string& name,
                                        const std::vector<float>& values) {
        return NumberAttribute(path, name, H5T_NATIVE_FLOAT, values.data(), values.size(), false);
    }

    // Removes the link at path; soft links that name it stay behind and no longer resolve.
    H5ImageBuilder& Remove(const std::string& path) {
        hdf5::ScopedLock lock;
        H5Ldelete(_file, path.c_str(), H5P_DEFAULT);
        return *this;
    }

    // The target comes first and is stored as text without being looked up, so it may be missing
    // or be created later.
    H5ImageBuilder& SoftLink(const std::string& target, const std::string& path) {
        hdf5::ScopedLock lock;
        H5Lcreate_soft(target.c_str(), _file, path.c_str(), _lcpl, H5P_DEFAULT);
        return *this;
    }

    // The builder keeps ownership: callers must not close this identifier or use it after the
    // builder is gone.
    hid_t File() const { return _file; }

    // The complete file image as it stands.
    std::vector<char> Image() {
        hdf5::ScopedLock lock;
        // Brings buffered changes into the image before it is measured and copied. The file stays
        // open, so building can go on and a later call returns the newer state.
        H5Fflush(_file, H5F_SCOPE_GLOBAL);
        const ssize_t size = H5Fget_file_image(_file, nullptr, 0);
        // The first call, with a null buffer, reports the size alone. A negative result means
        // failure and is clamped to 0, which would otherwise convert to a huge length.
        std::vector<char> bytes(static_cast<size_t>(std::max<ssize_t>(size, 0)));
        H5Fget_file_image(_file, bytes.data(), bytes.size());
        return bytes;
    }

private:
    static std::string UniqueName() {
        // Shared by all builders in the process; the constructor calls this with the lock held,
        // which also guards the increment.
        static int counter = 0;
        return "tarvo_image_builder_" + std::to_string(counter++) + ".h5";
    }

    // The caller holds the lock and owns type and space; type describes both the stored attribute
    // and the memory at data.
    void WriteAttribute(const std::string& path, const std::string& name, hid_t type, hid_t space, const void* data) {
        const hid_t object = H5Oopen(_file, path.c_str(), H5P_DEFAULT);
        const hid_t attribute = H5Acreate2(object, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT);
        H5Awrite(attribute, type, data);
        H5Aclose(attribute);
        H5Oclose(object);
    }

    // The native type passed in is also the stored one, so attributes take the host's byte order,
    // whereas Floats, Doubles and Ints fix little-endian. count matters only when scalar is false:
    // one value then gives shape {1} instead of a scalar.
    H5ImageBuilder& NumberAttribute(const std::string& path, const std::string& name, hid_t type, const void* data,
                                    size_t count, bool scalar) {
        hdf5::ScopedLock lock;
        const hsize_t dims = count;
        const hid_t space = scalar ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &dims, nullptr);
        WriteAttribute(path, name, type, space, data);
        H5Sclose(space);
        return *this;
    }

    hid_t _file = -1;
    hid_t _lcpl = -1;
};

} // namespace tarvo::testing
