/*
 * Reads the parameters of an articulated body from an HDF5 file image held in memory. Two count
 * functions report how many bodies and joints the image describes, so that a caller can size its
 * arrays; the full read then takes those array sizes as the dimensions the datasets must have.
 * Each public function opens the image afresh through WithFileImage, which holds the lock, and
 * does its work in a lambda on the open file. Failed checks and HDF5 exceptions both end up in the
 * caller's Error, and a failed step ends the read.
 */
#include "tarvo_physics/tarvo_hdf5.h"

#include <H5Cpp.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/hdf5_utils.h"

namespace tarvo::hdf5 {

namespace {

// ---------------------------------------------------------------------------------------------
// Shared steps

// Opens the image under the lock and runs body on the file; HDF5 exceptions become the error.
// The file is closed before the lock is released.
template <typename Body> void WithFileImage(Span<const char> bytes, Error& error, Body&& body) {
    // An error left over from an earlier call means the image is not opened at all, so calls can
    // be chained on one Error. It also means body starts with error OK, which ReadTable depends
    // on.
    if (!error.IsOK()) {
        return;
    }
    // Must stay declared ahead of file: locals are destroyed in reverse order, and that is what
    // closes the file while the lock is still held.
    ScopedLock lock;
    H5::H5File file = OpenFileBytesForRead(bytes, error);
    if (!error.IsOK()) {
        return;
    }
    // Body reports its own failed checks through the Error it captured; the catch covers what the
    // HDF5 calls inside it throw, such as opening a dataset that does not exist.
    try {
        body(file);
    } catch (const H5::Exception& exception) {
        ReportException(exception, error);
    }
}

// The extents of a dataset's dataspace, slowest first.
DynamicArray<hsize_t> Extents(const H5::DataSet& dataset) {
    const H5::DataSpace space = dataset.getSpace();
    const int rank = space.getSimpleExtentNdims();
    DynamicArray<hsize_t> dims;
    // A scalar dataset has rank 0 and gives an empty array, so the callers' tests on the number of
    // dimensions turn it away before they index the result.
    dims.Resize(static_cast<size_t>(std::max(rank, 0)));
    if (rank > 0) {
        space.getSimpleExtentDims(dims.data());
    }
    return dims;
}

// Picks between a dataset's name and its older name: the current one when both exist (with a
// warning), else whichever exists; null when neither does.
const char* ResolveName(const H5::H5File& file, const char* current, const char* older, const char* bothWarning) {
    const bool hasCurrent = file.nameExists(current);
    const bool hasOlder = file.nameExists(older);
    if (hasCurrent && hasOlder) {
        TARVO_LOG_WARNING("%s", bothWarning);
    }
    if (hasCurrent) {
        return current;
    }
    return hasOlder ? older : nullptr;
}

constexpr const char* kBothParentsWarning =
    "Both 'link_parents' and 'joint_parents' found in HDF5. Using 'link_parents'.";
constexpr const char* kBothAxesWarning = "Both 'joint_axes' and 'joint_axiss' found in HDF5. Using 'joint_axes'.";

// Reads a rank-2 table of exactly rows x cols numbers straight into out (rows x cols values of
// the memory type). Nothing is read when a check fails.
bool ReadTable(const H5::H5File& file, const char* name, uint64_t rows, uint64_t cols, const H5::PredType& memoryType,
               void* out, Error& error) {
    const H5::DataSet dataset = file.openDataSet(name);
    const DynamicArray<hsize_t> dims = Extents(dataset);
    // The rank comes first because both extents are indexed below.
    if (dims.size() != 2) {
        TARVO_SET_ERROR(error, "Dataset has incorrect number of dimensions.");
        return false;
    }
    // Neither extent check returns by itself; both lead to the common exit below. With 12 rows and
    // 3 columns expected, only a 12 x 3 dataset gets through, and a 3 x 12 one fails both.
    if (dims[0] != rows) {
        TARVO_SET_ERROR(error, "Invalid number of data set elements.");
    }
    if (dims[1] != cols) {
        TARVO_SET_ERROR(error, "Invalid number of dimension for data set.");
    }
    if (!error.IsOK()) {
        return false;
    }
    // HDF5 refuses a null buffer even for no elements.
    if (rows != 0 && cols != 0) {
        // HDF5 converts from the stored number type to memoryType and writes rows * cols values
        // without knowing the size of out. The caller must have made sure that out has that much
        // room.
        dataset.read(out, memoryType);
    }
    return true;
}

// Messages of a string table: "joint_types" has its own texts.
struct StringTableMessages {
    const char* notString;
    const char* wrongCount;
    const char* badPadding;
};

constexpr StringTableMessages kJointTypesMessages = {"Error: joint_types is not a string dataset.",
                                                     "Invalid number of joints.",
                                                     "Unsupported string padding mode in joint_types dataset."};
constexpr StringTableMessages kNameTableMessages = {"Error: Dataset is not a string dataset.",
                                                    "Invalid number of elements.",
                                                    "Unsupported string padding mode in dataset."};

// Reads a rank-1 fixed-length string dataset of exactly count elements and calls use(i, text)
// for each element with its padding removed. False (with the error set) when a check fails.
template <typename Use>
bool ReadStringTable(const H5::H5File& file, const char* name, uint64_t count, const StringTableMessages& messages,
                     Use&& use, Error& error) {
    const H5::DataSet dataset = file.openDataSet(name);
    const DynamicArray<hsize_t> dims = Extents(dataset);
    if (dims.size() != 1) {
        TARVO_SET_ERROR(error, "Dataset has incorrect number of dimensions.");
        return false;
    }
    // Tested before the string type is fetched, so that a numeric dataset gets its own message.
    if (dataset.getTypeClass() != H5T_STRING) {
        TARVO_SET_ERROR(error, messages.notString);
        return false;
    }
    if (dims[0] != count) {
        TARVO_SET_ERROR(error, messages.wrongCount);
        return false;
    }
    const H5::StrType type = dataset.getStrType();
    // Variable-length elements are read as pointers to separate strings, which the fixed stride
    // used below could not walk.
    if (type.isVariableStr()) {
        TARVO_SET_ERROR(error, "Variable-length string datasets are not supported.");
        return false;
    }
    const size_t size = type.getSize();
    if (size == 0) {
        TARVO_SET_ERROR(error, "String dataset has invalid string size.");
        return false;
    }
    // Beyond 64 bits, and beyond what one read may allocate for a file-controlled size.
    if (count > kMaxReadBytes / size) {
        TARVO_SET_ERROR(error, "String dataset is too large.");
        return false;
    }
    const H5T_str_t padding = type.getStrpad();
    // Past this check the mode is one of three, which lets the loop below treat everything that is
    // not space-padded as ending at a null.
    if (padding != H5T_STR_NULLTERM && padding != H5T_STR_NULLPAD && padding != H5T_STR_SPACEPAD) {
        TARVO_SET_ERROR(error, messages.badPadding);
        return false;
    }
    DynamicArray<char> buffer(GetDefaultAllocator());
    buffer.Resize(static_cast<size_t>(count) * size);
    if (count != 0) {
        // Reading with the dataset's own string type keeps its element size and padding, so
        // element i starts at byte i * size.
        dataset.read(buffer.data(), type);
    }
    for (size_t i = 0; i < count; ++i) {
        const char* element = buffer.data() + i * size;
        size_t length = size;
        // Only trailing spaces are dropped: "a b " in a 4-byte element gives length 3, and an
        // element of nothing but spaces gives an empty text.
        if (padding == H5T_STR_SPACEPAD) {
            while (length > 0 && element[length - 1] == ' ') {
                --length;
            }
        } else {
            // The search is bounded because a null-padded element that fills all its bytes has no
            // null; its length is then size.
            length = strnlen(element, size);
        }
        // The view points into buffer, which is freed on return, so use must copy whatever it
        // wants to keep. It cannot stop the loop either: its return value is ignored.
        use(i, std::string_view(element, length));
    }
    return true;
}

// The match is exact, including case. Both "fixed" and "hard" give Hard, and type is left as it
// was when the word is unknown.
bool ParseJointType(std::string_view word, ArticulatedJointType& type) {
    struct Entry {
        std::string_view word;
        ArticulatedJointType type;
    };
    static constexpr Entry kEntries[] = {
        {"free", ArticulatedJointType::Free},         {"prismatic", ArticulatedJointType::Prismatic},
        {"revolute", ArticulatedJointType::Revolute}, {"spherical", ArticulatedJointType::Spherical},
        {"fixed", ArticulatedJointType::Hard},        {"hard", ArticulatedJointType::Hard},
        {"cycle", ArticulatedJointType::Cycle},
    };
    for (const Entry& entry : kEntries) {
        if (entry.word == word) {
            type = entry.type;
            return true;
        }
    }
    return false;
}

// Copies at most 63 characters and zero-fills the rest, so the element is always terminated.
void StoreName(std::string_view text, const char* table, MeshTransformName& name) {
    name.fill('\0');
    // The last slot is held back for the terminator that the fill above put there. A text of 70
    // characters is copied up to 63, while one of exactly 63 fits whole and logs nothing.
    const size_t length = std::min(text.size(), name.size() - 1);
    std::memcpy(name.data(), text.data(), length);
    if (length < text.size()) {
        // The text is printed with an explicit length because a view into the string table need
        // not end in a null.
        TARVO_LOG_WARNING("Name '%.*s' in '%s' is longer than 63 characters and was cut to '%s'.",
                          static_cast<int>(text.size()), text.data(), table, name.data());
    }
}

// The span's size is the element count the dataset must have, so names[i] stays in range for each
// index the callback receives.
bool ReadNameTable(const H5::H5File& file, const char* name, Span<MeshTransformName> names, Error& error) {
    return ReadStringTable(
        file, name, names.size(), kNameTableMessages,
        [&](size_t i, std::string_view text) { StoreName(text, name, names[i]); }, error);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Articulated parameter files

int32_t ReadMeshTransformsBytesBodyCount(Span<const char> bytes, Error& error) {
    int32_t count = 0;
    WithFileImage(bytes, error, [&](const H5::H5File& file) {
        const char* name = ResolveName(file, "link_parents", "joint_parents", kBothParentsWarning);
        if (name == nullptr) {
            TARVO_SET_ERROR(error, "Missing 'link_parents' dataset");
            return;
        }
        // The parents dataset has one entry per body, so its extent alone gives the count and no
        // values are read.
        const DynamicArray<hsize_t> dims = Extents(file.openDataSet(name));
        if (dims.size() != 1) {
            TARVO_SET_ERROR(error, "Dataset has incorrect number of dimensions.");
            return;
        }
        // Checked before the cast below, which would otherwise narrow a larger extent to a wrong
        // count.
        if (dims[0] > static_cast<hsize_t>(INT32_MAX)) {
            TARVO_SET_ERROR(error, "Invalid number of bodies.");
            return;
        }
        count = static_cast<int32_t>(dims[0]);
    });
    // Zero is also the valid count of an empty dataset, so a caller has to look at error to tell
    // the two apart.
    return error.IsOK() ? count : 0;
}

// The joint count is the number of rows of the axes table. Its column count is not looked at here;
// the full read is what insists on 3.
int32_t ReadMeshTransformsBytesJointCount(Span<const char> bytes, Error& error) {
    int32_t count = 0;
    WithFileImage(bytes, error, [&](const H5::H5File& file) {
        const char* name = ResolveName(file, "joint_axes", "joint_axiss", kBothAxesWarning);
        if (name == nullptr) {
            TARVO_SET_ERROR(error, "Missing 'joint_axes' dataset");
            return;
        }
        const DynamicArray<hsize_t> dims = Extents(file.openDataSet(name));
        if (dims.size() != 2) {
            TARVO_SET_ERROR(error, "Dataset has incorrect number of dimensions.");
            return;
        }
        if (dims[0] > static_cast<hsize_t>(INT32_MAX)) {
            TARVO_SET_ERROR(error, "Invalid number of joints.");
            return;
        }
        count = static_cast<int32_t>(dims[0]);
    });
    return error.IsOK() ? count : 0;
}

// The body count comes from the size of rotations and the joint count from that of jointTypes.
// Tables go into the caller's arrays one after another, so a failure part way leaves earlier
// arrays filled and later ones untouched. The three has flags are written only when their step is
// reached. The outputs are complete only if error is OK on return.
void ReadMeshTransformsBytes(Span<const char> bytes, Span<Quaternion> rotations, Span<NdArray<float, 3>> translations,
                             Span<int32_t> linkParents, Span<ArticulatedJointType> jointTypes,
                             Span<ArticulatedCycleJoint> cycleJoints, Span<NdArray<float, 3>> jointAxes,
                             Span<NdArray<float, 3>> jointPositions, bool& hasJointLimits,
                             Span<NdArray<float, 3>> jointLowers, Span<NdArray<float, 3>> jointUppers,
                             bool& hasJointNames, Span<MeshTransformName> jointNames, bool& hasLinkNames,
                             Span<MeshTransformName> linkNames, Error& error) {
    static_assert(sizeof(Quaternion) == 4 * sizeof(float) && sizeof(NdArray<float, 3>) == 3 * sizeof(float),
                  "tables are read straight into the caller's arrays");
    WithFileImage(bytes, error, [&](const H5::H5File& file) {
        // The sizes first: nothing of the file is looked at when they disagree.
        const int64_t numBodies = static_cast<int64_t>(rotations.size());
        const int64_t numJoints = static_cast<int64_t>(jointTypes.size());
        // Records a mismatch without leaving the lambda; the single test after the last call does
        // that.
        const auto expect = [&](size_t size, int64_t expected) {
            if (static_cast<int64_t>(size) != expected) {
                TARVO_SET_ERROR(error, "Span size inconsistent.");
            }
        };
        if (numBodies > INT32_MAX || numJoints > INT32_MAX) {
            TARVO_SET_ERROR(error, "Span size inconsistent.");
        }
        expect(translations.size(), numBodies);
        expect(linkParents.size(), numBodies);
        // Joints beyond one per body are cycle joints: 5 bodies and 7 joints need 2 of them. The
        // subtraction is signed, so 5 bodies and 4 joints give -1, which no span size matches.
        // Fewer joints than bodies is thereby refused, and the unsigned J - B further down cannot
        // wrap.
        expect(cycleJoints.size(), numJoints - numBodies);
        expect(jointAxes.size(), numJoints);
        expect(jointPositions.size(), numJoints);
        // The limit and name spans need their full size even for a file without those datasets,
        // because their presence is only found out later.
        expect(jointLowers.size(), numJoints);
        expect(jointUppers.size(), numJoints);
        expect(jointNames.size(), numJoints);
        expect(linkNames.size(), numBodies);
        if (!error.IsOK()) {
            return;
        }
        const uint64_t B = static_cast<uint64_t>(numBodies);
        const uint64_t J = static_cast<uint64_t>(numJoints);
        const H5::PredType& floatType = H5::PredType::NATIVE_FLOAT;

        // The chain stops at the first table that fails, so later ones are not opened.
        if (!ReadTable(file, "rotations", B, 4, floatType, rotations.data(), error) ||
            !ReadTable(file, "translations", B, 3, floatType, translations.data(), error) ||
            !ReadTable(file, "joint_xyzs", J, 3, floatType, jointPositions.data(), error)) {
            return;
        }

        const char* axesName = ResolveName(file, "joint_axes", "joint_axiss", kBothAxesWarning);
        if (axesName == nullptr) {
            TARVO_SET_ERROR(error, "Missing both 'joint_axiss' and 'joint_axes' dataset");
            return;
        }
        if (!ReadTable(file, axesName, J, 3, floatType, jointAxes.data(), error)) {
            return;
        }

        // ReadStringTable goes through all elements and returns true even when a word is unknown.
        // This flag makes the callback report just the first bad word and skip the rest, and it is
        // why both results are tested afterwards.
        bool knownTypes = true;
        const bool typesRead = ReadStringTable(
            file, "joint_types", J, kJointTypesMessages,
            [&](size_t i, std::string_view word) {
                if (knownTypes && !ParseJointType(word, jointTypes[i])) {
                    TARVO_LOG_ERROR("Unknown joint type '%.*s' of joint %d.", static_cast<int>(word.size()),
                                    word.data(), static_cast<int>(i));
                    TARVO_SET_ERROR(error, "Unknown joint type");
                    knownTypes = false;
                }
            },
            error);
        if (!typesRead || !knownTypes) {
            return;
        }

        // The dataset is looked for only when there are cycle joints, so a file with as many
        // joints as bodies may lack it.
        if (J > B) {
            DynamicArray<int32_t> scratch(GetDefaultAllocator());
            scratch.Resize(static_cast<size_t>((J - B) * 2));
            if (!ReadTable(file, "cycle_joints", J - B, 2, H5::PredType::NATIVE_INT32, scratch.data(), error)) {
                return;
            }
            for (size_t i = 0; i < cycleJoints.size(); ++i) {
                // Each row holds two integers. With 7 joints and 5 bodies, scratch has 4 values,
                // and cycleJoints[1] is built from scratch[2] and scratch[3].
                cycleJoints[i] = ArticulatedCycleJoint(scratch[2 * i], scratch[2 * i + 1]);
            }
        }

        const char* parentsName = ResolveName(file, "link_parents", "joint_parents", kBothParentsWarning);
        if (parentsName == nullptr) {
            TARVO_SET_ERROR(error, "Missing 'link_parents' dataset");
            return;
        }
        const H5::DataSet parents = file.openDataSet(parentsName);
        const DynamicArray<hsize_t> parentDims = Extents(parents);
        if (parentDims.size() != 1) {
            TARVO_SET_ERROR(error, "Dataset has incorrect number of dimensions.");
            return;
        }
        if (parentDims[0] != B) {
            TARVO_SET_ERROR(error, "Invalid number of bodies.");
            return;
        }
        // The same guard against a null buffer as in ReadTable, which cannot be used here because
        // this dataset has rank 1.
        if (B != 0) {
            parents.read(linkParents.data(), H5::PredType::NATIVE_INT32);
        }

        // Limits count only as a pair: a file with just one of the two datasets is read as having
        // none, without an error, and both limit spans stay untouched.
        hasJointLimits = file.nameExists("joint_lowers") && file.nameExists("joint_uppers");
        if (hasJointLimits && (!ReadTable(file, "joint_lowers", J, 3, floatType, jointLowers.data(), error) ||
                               !ReadTable(file, "joint_uppers", J, 3, floatType, jointUppers.data(), error))) {
            return;
        }

        // Names are optional, but a table that is present must pass its checks, or the whole read
        // fails.
        hasJointNames = file.nameExists("joint_names");
        if (hasJointNames && !ReadNameTable(file, "joint_names", jointNames, error)) {
            return;
        }
        hasLinkNames = file.nameExists("link_names");
        if (hasLinkNames) {
            // The result can be dropped because this is the last step and a failure is already
            // recorded in error.
            ReadNameTable(file, "link_names", linkNames, error);
        }
    });
}

} // namespace tarvo::hdf5
