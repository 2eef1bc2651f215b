#include "shape/tarvo_hdf5.h"

#include <H5Cpp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/utils/array_checks.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/hdf5_utils.h"
#include "tarvo_core/utils/rotation_utils.h"

namespace tarvo::hdf5 {

namespace {

// ---------------------------------------------------------------------------------------------
// Shared steps

// Opens the image under the lock and runs body on the file; HDF5 exceptions become the error.
// The file is closed before the lock is released. No child process reads the image first.
template <typename Body> void WithFileImageWithoutChildCheck(Span<const char> bytes, Error& error, Body&& body) {
    if (!error.IsOK()) {
        return;
    }
    ScopedLock lock;
    H5::H5File file = OpenFileBytesForRead(bytes, error);
    if (!error.IsOK()) {
        return;
    }
    try {
        body(file);
    } catch (const H5::Exception& exception) {
        ReportException(exception, error);
    }
}

// The same, with the reading run in a child process first: images come from outside the process,
// and Debian's HDF5 library can crash on a malformed one.
// `what` names the image in the check's log lines (a file's path).
template <typename Body>
void WithChildCheckedFileImage(Span<const char> bytes, std::string_view what, Error& error, Body&& body) {
    CheckReadableInChildProcess(
        what,
        [&] {
            Error ignored;
            WithFileImageWithoutChildCheck(bytes, ignored, body);
        },
        error);
    WithFileImageWithoutChildCheck(bytes, error, body);
}

template <typename Body> void WithChildCheckedFileImage(Span<const char> bytes, Error& error, Body&& body) {
    WithChildCheckedFileImage(bytes, kFileImageName, error, std::forward<Body>(body));
}

// A file on disk is read into memory once: the check and the reading use the same bytes, so a
// file replaced in between is never read unchecked.
template <typename Body> void WithFileOnDisk(std::string_view path, Error& error, Body&& body) {
    const std::string bytes = ReadFileImage(path, error);
    if (error.IsOK()) {
        WithChildCheckedFileImage(Span<const char>(bytes.data(), bytes.size()), path, error, std::forward<Body>(body));
    }
}

// The extents of a dataset's dataspace, slowest first. Empty, with the error set, when the file
// cannot hold the data they declare: every buffer of these readers is sized by them.
DynamicArray<hsize_t> Extents(const H5::DataSet& dataset, Error& error) {
    if (!DeclaredDataFitsFile(dataset)) {
        TARVO_LOG_ERROR("HDF5 dataset '%s' declares more data than the file can hold.", dataset.getObjName().c_str());
        TARVO_SET_ERROR(error, "Dataset is larger than the file can hold.");
        return DynamicArray<hsize_t>();
    }
    const H5::DataSpace space = dataset.getSpace();
    const int rank = space.getSimpleExtentNdims();
    DynamicArray<hsize_t> dims;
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
    const DynamicArray<hsize_t> dims = Extents(dataset, error);
    if (dims.size() != 2) {
        TARVO_SET_ERROR(error, "Dataset has incorrect number of dimensions.");
        return false;
    }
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
    const DynamicArray<hsize_t> dims = Extents(dataset, error);
    if (dims.size() != 1) {
        TARVO_SET_ERROR(error, "Dataset has incorrect number of dimensions.");
        return false;
    }
    if (dataset.getTypeClass() != H5T_STRING) {
        TARVO_SET_ERROR(error, messages.notString);
        return false;
    }
    if (dims[0] != count) {
        TARVO_SET_ERROR(error, messages.wrongCount);
        return false;
    }
    const H5::StrType type = dataset.getStrType();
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
    if (padding != H5T_STR_NULLTERM && padding != H5T_STR_NULLPAD && padding != H5T_STR_SPACEPAD) {
        TARVO_SET_ERROR(error, messages.badPadding);
        return false;
    }
    DynamicArray<char> buffer(GetDefaultAllocator());
    buffer.Resize(static_cast<size_t>(count) * size);
    if (count != 0) {
        dataset.read(buffer.data(), type);
    }
    for (size_t i = 0; i < count; ++i) {
        const char* element = buffer.data() + i * size;
        size_t length = size;
        if (padding == H5T_STR_SPACEPAD) {
            while (length > 0 && element[length - 1] == ' ') {
                --length;
            }
        } else {
            length = strnlen(element, size);
        }
        use(i, std::string_view(element, length));
    }
    return true;
}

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
    const size_t length = std::min(text.size(), name.size() - 1);
    std::memcpy(name.data(), text.data(), length);
    if (length < text.size()) {
        TARVO_LOG_WARNING("Name '%.*s' in '%s' is longer than 63 characters and was cut to '%s'.",
                          static_cast<int>(text.size()), text.data(), table, name.data());
    }
}

bool ReadNameTable(const H5::H5File& file, const char* name, Span<MeshTransformName> names, Error& error) {
    return ReadStringTable(
        file, name, names.size(), kNameTableMessages,
        [&](size_t i, std::string_view text) { StoreName(text, name, names[i]); }, error);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Articulated parameter files

namespace {

// The leading extent of a dataset that may also stand under a legacy name: the body count from
// the parents table, the joint count from the axes table.
int32_t ReadLeadingExtent(Span<const char> bytes, const char* name, const char* legacyName, const char* bothWarning,
                          const char* missingMessage, size_t rank, const char* tooManyMessage, Error& error) {
    int32_t count = 0;
    WithChildCheckedFileImage(bytes, error, [&](const H5::H5File& file) {
        const char* found = ResolveName(file, name, legacyName, bothWarning);
        if (found == nullptr) {
            TARVO_SET_ERROR(error, missingMessage);
            return;
        }
        const DynamicArray<hsize_t> dims = Extents(file.openDataSet(found), error);
        if (dims.size() != rank) {
            TARVO_SET_ERROR(error, "Dataset has incorrect number of dimensions.");
            return;
        }
        if (dims[0] > static_cast<hsize_t>(INT32_MAX)) {
            TARVO_SET_ERROR(error, tooManyMessage);
            return;
        }
        count = static_cast<int32_t>(dims[0]);
    });
    return error.IsOK() ? count : 0;
}

} // namespace

int32_t ReadMeshTransformsBytesBodyCount(Span<const char> bytes, Error& error) {
    return ReadLeadingExtent(bytes, "link_parents", "joint_parents", kBothParentsWarning,
                             "Missing 'link_parents' dataset", 1, "Invalid number of bodies.", error);
}

int32_t ReadMeshTransformsBytesJointCount(Span<const char> bytes, Error& error) {
    return ReadLeadingExtent(bytes, "joint_axes", "joint_axiss", kBothAxesWarning, "Missing 'joint_axes' dataset", 2,
                             "Invalid number of joints.", error);
}

MeshTransformTables::MeshTransformTables(size_t numBodies, size_t numJoints)
    : rotations(numBodies), translations(numBodies), linkParents(numBodies),
      jointTypes(numJoints, ArticulatedJointType::Invalid),
      cycleJoints(numJoints >= numBodies ? numJoints - numBodies : 0), jointAxes(numJoints), jointPositions(numJoints),
      jointLowers(numJoints), jointUppers(numJoints), jointNames(numJoints), linkNames(numBodies) {}

void MeshTransformTables::Read(Span<const char> bytes, Error& error) {
    ReadMeshTransformsBytes(
        bytes, Span<Quaternion>(rotations), Span<NdArray<float, 3>>(translations), Span<int32_t>(linkParents),
        Span<ArticulatedJointType>(jointTypes), Span<ArticulatedCycleJoint>(cycleJoints),
        Span<NdArray<float, 3>>(jointAxes), Span<NdArray<float, 3>>(jointPositions), hasJointLimits,
        Span<NdArray<float, 3>>(jointLowers), Span<NdArray<float, 3>>(jointUppers), hasJointNames,
        Span<MeshTransformName>(jointNames), hasLinkNames, Span<MeshTransformName>(linkNames), error);
}

void ReadMeshTransformsBytes(Span<const char> bytes, Span<Quaternion> rotations, Span<NdArray<float, 3>> translations,
                             Span<int32_t> linkParents, Span<ArticulatedJointType> jointTypes,
                             Span<ArticulatedCycleJoint> cycleJoints, Span<NdArray<float, 3>> jointAxes,
                             Span<NdArray<float, 3>> jointPositions, bool& hasJointLimits,
                             Span<NdArray<float, 3>> jointLowers, Span<NdArray<float, 3>> jointUppers,
                             bool& hasJointNames, Span<MeshTransformName> jointNames, bool& hasLinkNames,
                             Span<MeshTransformName> linkNames, Error& error) {
    static_assert(sizeof(Quaternion) == 4 * sizeof(float) && sizeof(NdArray<float, 3>) == 3 * sizeof(float),
                  "tables are read straight into the caller's arrays");
    WithChildCheckedFileImage(bytes, error, [&](const H5::H5File& file) {
        // The sizes first: nothing of the file is looked at when they disagree.
        const int64_t numBodies = static_cast<int64_t>(rotations.size());
        const int64_t numJoints = static_cast<int64_t>(jointTypes.size());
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
        expect(cycleJoints.size(), numJoints - numBodies);
        expect(jointAxes.size(), numJoints);
        expect(jointPositions.size(), numJoints);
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

        if (J > B) {
            DynamicArray<int32_t> scratch(GetDefaultAllocator());
            scratch.Resize(static_cast<size_t>((J - B) * 2));
            if (!ReadTable(file, "cycle_joints", J - B, 2, H5::PredType::NATIVE_INT32, scratch.data(), error)) {
                return;
            }
            for (size_t i = 0; i < cycleJoints.size(); ++i) {
                cycleJoints[i] = ArticulatedCycleJoint(scratch[2 * i], scratch[2 * i + 1]);
            }
        }

        const char* parentsName = ResolveName(file, "link_parents", "joint_parents", kBothParentsWarning);
        if (parentsName == nullptr) {
            TARVO_SET_ERROR(error, "Missing 'link_parents' dataset");
            return;
        }
        const H5::DataSet parents = file.openDataSet(parentsName);
        const DynamicArray<hsize_t> parentDims = Extents(parents, error);
        if (parentDims.size() != 1) {
            TARVO_SET_ERROR(error, "Dataset has incorrect number of dimensions.");
            return;
        }
        if (parentDims[0] != B) {
            TARVO_SET_ERROR(error, "Invalid number of bodies.");
            return;
        }
        if (B != 0) {
            parents.read(linkParents.data(), H5::PredType::NATIVE_INT32);
        }

        hasJointLimits = file.nameExists("joint_lowers") && file.nameExists("joint_uppers");
        if (hasJointLimits && (!ReadTable(file, "joint_lowers", J, 3, floatType, jointLowers.data(), error) ||
                               !ReadTable(file, "joint_uppers", J, 3, floatType, jointUppers.data(), error))) {
            return;
        }

        hasJointNames = file.nameExists("joint_names");
        if (hasJointNames && !ReadNameTable(file, "joint_names", jointNames, error)) {
            return;
        }
        hasLinkNames = file.nameExists("link_names");
        if (hasLinkNames) {
            ReadNameTable(file, "link_names", linkNames, error);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Decoder networks and experimental model data

namespace {

template <typename T> const H5::PredType& NativeType();
template <> const H5::PredType& NativeType<float>() {
    return H5::PredType::NATIVE_FLOAT;
}
template <> const H5::PredType& NativeType<int32_t>() {
    return H5::PredType::NATIVE_INT32;
}

// String attributes hold short words; a larger one is a damaged file.
constexpr size_t kMaxStringAttributeBytes = size_t(1) << 20;

// A scalar attribute: "Missing required H5 attribute" when absent, "Expected a scalar." when
// its dataspace is not scalar.
std::optional<H5::Attribute> OpenScalarAttribute(const H5::H5Object& object, const char* name, Error& error) {
    if (!object.attrExists(name)) {
        TARVO_LOG_ERROR("Missing required H5 attribute '%s'.", name);
        TARVO_SET_ERROR(error, "Missing required H5 attribute");
        return std::nullopt;
    }
    H5::Attribute attribute = object.openAttribute(name);
    if (attribute.getSpace().getSimpleExtentType() != H5S_SCALAR) {
        TARVO_LOG_ERROR("H5 attribute '%s' is not a scalar.", name);
        TARVO_SET_ERROR(error, "Expected a scalar.");
        return std::nullopt;
    }
    return attribute;
}

std::optional<std::string> ReadStringAttribute(const H5::H5Object& object, const char* name, Error& error) {
    std::optional<H5::Attribute> attribute = OpenScalarAttribute(object, name, error);
    if (!attribute) {
        return std::nullopt;
    }
    if (attribute->getTypeClass() != H5T_STRING) {
        throw H5::AttributeIException("ReadStringAttribute", std::string("attribute '") + name + "' is not a string");
    }
    const H5::StrType type = attribute->getStrType();
    if (!type.isVariableStr() && type.getSize() > kMaxStringAttributeBytes) {
        throw H5::AttributeIException("ReadStringAttribute", std::string("attribute '") + name + "' is too large");
    }
    std::string value;
    attribute->read(type, value);
    return value;
}

template <typename T> std::optional<T> ReadNumberAttribute(const H5::H5Object& object, const char* name, Error& error) {
    std::optional<H5::Attribute> attribute = OpenScalarAttribute(object, name, error);
    if (!attribute) {
        return std::nullopt;
    }
    T value{};
    attribute->read(NativeType<T>(), &value);
    return value;
}

using FloatVector = Matrix<float, -1, 1>;

// Room for count elements of a rank-1 read. The read cap keeps count below 2^28, within a float
// vector's 32-bit rows.
template <typename Out> Out NewRank1(size_t count) {
    if constexpr (std::is_same_v<Out, FloatVector>) {
        return FloatVector(static_cast<int32_t>(count));
    } else {
        Out values(GetDefaultAllocator());
        values.Resize(count);
        return values;
    }
}

inline float* ElementsOf(FloatVector& values) {
    return values.Data();
}
template <typename T> T* ElementsOf(DynamicArray<T>& values) {
    return values.data();
}

// A rank-1 dataset of T read whole into an array, or into a float vector
// ("Array has incorrect number of dimensions." for another rank). Empty exactly when the error
// was set; HDF5 exceptions are reported here.
template <typename T, typename Out = DynamicArray<T>>
std::optional<Out> LoadArray(const H5::Group& location, const char* name, Error& error) {
    try {
        const H5::DataSet dataset = location.openDataSet(name);
        const DynamicArray<hsize_t> dims = Extents(dataset, error);
        if (dims.size() != 1) {
            TARVO_SET_ERROR(error, "Array has incorrect number of dimensions.");
            return std::nullopt;
        }
        if (dims[0] > kMaxReadBytes / sizeof(T)) {
            TARVO_SET_ERROR(error, "Dataset is too large.");
            return std::nullopt;
        }
        Out values = NewRank1<Out>(static_cast<size_t>(dims[0]));
        if (dims[0] != 0) {
            dataset.read(ElementsOf(values), NativeType<T>());
        }
        return values;
    } catch (const H5::Exception& exception) {
        ReportException(exception, error);
        return std::nullopt;
    }
}

// LoadArray into an owned float vector.
std::optional<FloatVector> LoadVector(const H5::Group& location, const char* name, Error& error) {
    return LoadArray<float, FloatVector>(location, name, error);
}

// A rank-2 int table of K columns, read into K-element rows. Empty exactly when the error was set.
template <size_t K>
std::optional<DynamicArray<NdArray<int32_t, K>>> LoadVectorOfNdArray(const H5::Group& location, const char* name,
                                                                     Error& error) {
    try {
        const H5::DataSet dataset = location.openDataSet(name);
        const DynamicArray<hsize_t> dims = Extents(dataset, error);
        if (dims.size() != 2) {
            TARVO_SET_ERROR(error, "Array has incorrect number of dimensions.");
            return std::nullopt;
        }
        if (dims[1] != K) {
            TARVO_SET_ERROR(error, "Second dimension of array has wrong size.");
            return std::nullopt;
        }
        if (dims[0] > kMaxReadBytes / sizeof(NdArray<int32_t, K>)) {
            TARVO_SET_ERROR(error, "Dataset is too large.");
            return std::nullopt;
        }
        DynamicArray<NdArray<int32_t, K>> rows(GetDefaultAllocator());
        rows.Resize(static_cast<size_t>(dims[0]));
        if (!rows.empty()) {
            dataset.read(rows.data(), H5::PredType::NATIVE_INT32);
        }
        return rows;
    } catch (const H5::Exception& exception) {
        ReportException(exception, error);
        return std::nullopt;
    }
}

// Bounds of a walk over the objects below a group. The files hold networks of a few layers; a
// damaged or hostile file can nest groups thousands of levels deep, and libhdf5 then walks for
// minutes (with the file cache on, every later request for the file would wait as long).
constexpr size_t kMaxVisitDepth = 32;
constexpr size_t kMaxVisitedObjects = 4096;

// Calls visit(group, name) for every group below root (at any depth, each once), in HDF5's
// native order. The walk stops at the first failure: one that visit records in the error, an
// HDF5 exception it throws (reported), or a group nested deeper than kMaxVisitDepth or beyond
// kMaxVisitedObjects objects.
template <typename Visit> void VisitGroupsBelow(const H5::Group& root, Error& error, Visit&& visit) {
    struct Context {
        Error* error;
        Visit* visit;
        size_t numVisited = 0;
    };
    // A positive answer ends the walk at once; HDF5 then reports success.
    constexpr herr_t kStop = 1;
    constexpr herr_t kContinue = 0;
    const H5O_iterate_t callback = [](hid_t object, const char* name, const H5O_info_t* info, void* data) -> herr_t {
        Context& context = *static_cast<Context*>(data);
        Error& error = *context.error;
        if (!error.IsOK()) {
            return kStop;
        }
        if (++context.numVisited > kMaxVisitedObjects) {
            TARVO_LOG_ERROR("HDF5 group '%s' holds more than %zu objects.", name, kMaxVisitedObjects);
            TARVO_SET_ERROR(error, "HDF5 group holds too many objects.");
            return kStop;
        }
        if (std::strcmp(name, ".") == 0 || info->type != H5O_TYPE_GROUP) {
            return kContinue;
        }
        if (static_cast<size_t>(std::count(name, name + std::strlen(name), '/')) >= kMaxVisitDepth) {
            TARVO_LOG_ERROR("HDF5 groups are nested more than %zu levels deep.", kMaxVisitDepth);
            TARVO_SET_ERROR(error, "HDF5 groups are nested too deeply.");
            return kStop;
        }
        const bool group = H5Iget_type(object) == H5I_GROUP;
        TARVO_ASSERT_MSG(group, "Expected an H5::Group based on the type ID");
        // Nothing may unwind through HDF5's C frames.
        try {
            const hid_t id = H5Gopen2(object, name, H5P_DEFAULT);
            if (id < 0) {
                throw H5::GroupIException("VisitGroupsBelow", std::string("cannot open group '") + name + "'");
            }
            H5::Group visited(id);
            H5Idec_ref(id);
            (*context.visit)(visited, name);
        } catch (const H5::Exception& exception) {
            ReportException(exception, error);
        } catch (const std::exception& exception) {
            ReportException(H5::Exception("VisitGroupsBelow", exception.what()), error);
        }
        return error.IsOK() ? kContinue : kStop;
    };
    Context context{&error, &visit};
    if (H5Ovisit2(root.getId(), H5_INDEX_NAME, H5_ITER_NATIVE, callback, &context, H5O_INFO_BASIC) < 0 &&
        error.IsOK()) {
        throw H5::GroupIException("VisitGroupsBelow", "visiting the objects of the group failed");
    }
}

// The last component of an object path.
std::string_view LastComponent(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsFiniteNonZeroScale(float scale) {
    return std::isfinite(scale) && std::fabs(scale) > 1e-6f;
}

// A rank-2 float dataset read row-major into matrix, its extents checked for 32-bit sizes and
// the read cap before anything is allocated.
bool ReadFloatMatrix(const H5::DataSet& dataset, const char* rankMessage,
                     Matrix<float, -1, -1, krylov::Direction::RowMajor>& matrix, Error& error) {
    const DynamicArray<hsize_t> dims = Extents(dataset, error);
    if (dims.size() != 2) {
        TARVO_SET_ERROR(error, rankMessage);
        return false;
    }
    uint64_t count = 0;
    const uint64_t dimsArray[2] = {dims[0], dims[1]};
    if (dims[0] > INT32_MAX || dims[1] > INT32_MAX || !ProductOfExtents(Span<const uint64_t>(dimsArray, 2), count) ||
        count > kMaxReadBytes / sizeof(float)) {
        TARVO_SET_ERROR(error, "Dataset is too large.");
        return false;
    }
    matrix.Resize(static_cast<int32_t>(dims[0]), static_cast<int32_t>(dims[1]));
    if (count != 0) {
        dataset.read(matrix.Data(), H5::PredType::NATIVE_FLOAT);
    }
    return true;
}

// Reads one layer group: "index", "weight" (row-major in the file), "bias" and "activation".
std::optional<std::pair<int32_t, ai::MlpLayer>> ReadLayer(const H5::Group& group, Error& error) {
    const int32_t index = ReadNumberAttribute<int32_t>(group, "index", error).value_or(-1);
    if (index < 0) {
        TARVO_SET_ERROR(error, "Invalid MLP layer index");
    }
    if (!error.IsOK()) {
        return std::nullopt;
    }
    ai::MlpLayer layer;
    Matrix<float, -1, -1, krylov::Direction::RowMajor> weightRowMajor;
    if (!ReadFloatMatrix(group.openDataSet("weight"), "Dataset has incorrect number of dimensions.", weightRowMajor,
                         error)) {
        return std::nullopt;
    }
    layer.outputDim = weightRowMajor.Rows();
    layer.inputDim = weightRowMajor.Cols();
    // The layout conversion keeps element (r, c) at (r, c).
    layer.weight = weightRowMajor;
    std::optional<FloatVector> bias = LoadVector(group, "bias", error);
    if (!bias) {
        return std::nullopt;
    }
    layer.bias = std::move(*bias);
    if (group.nameExists("activation")) {
        const H5::Group activation = group.openGroup("activation");
        const std::optional<std::string> kind = ReadStringAttribute(activation, "kind", error);
        if (!kind) {
            return std::nullopt;
        }
        if (*kind == "elu") {
            const std::optional<float> alpha = ReadNumberAttribute<float>(activation, "alpha", error);
            if (!alpha) {
                return std::nullopt;
            }
            layer.activation = {*alpha, ai::ActivationType::Elu};
        } else if (*kind != "identity") {
            TARVO_SET_ERROR(error, "Only ELU and identity activation are supported.");
            return std::nullopt;
        }
    }
    return std::make_pair(index, std::move(layer));
}

// The layers of a network group by index: every group below it carries a "name"; those named
// "Linear" are layers (a repeated index keeps the layer visited last).
std::map<int32_t, ai::MlpLayer> CollectMlpLayers(const H5::Group& network, Error& error) {
    std::map<int32_t, ai::MlpLayer> layers;
    VisitGroupsBelow(network, error, [&](const H5::Group& group, const char*) {
        const std::optional<std::string> name = ReadStringAttribute(group, "name", error);
        if (!name) {
            return;
        }
        if (name->empty()) {
            TARVO_SET_ERROR(error, "Empty MLP layer name");
            return;
        }
        if (*name != "Linear") {
            return;
        }
        std::optional<std::pair<int32_t, ai::MlpLayer>> layer = ReadLayer(group, error);
        if (layer && error.IsOK()) {
            layers.insert_or_assign(layer->first, std::move(layer->second));
        }
    });
    return layers;
}

DynamicArray<ai::MlpLayer> ToLayerArray(std::map<int32_t, ai::MlpLayer>& layers) {
    DynamicArray<ai::MlpLayer> array(GetDefaultAllocator());
    array.Reserve(layers.size());
    for (auto& entry : layers) {
        array.push_back(std::move(entry.second));
    }
    return array;
}

// Evaluation walks the layers with no bounds checks of its own: refuse networks whose sizes do
// not fit together.
bool CheckLayerSizes(const DynamicArray<ai::MlpLayer>& layers, Error& error) {
    for (size_t i = 0; i < layers.size(); ++i) {
        if (layers[i].bias.Rows() != layers[i].outputDim) {
            TARVO_LOG_ERROR("MLP layer %d has %d outputs but %d bias values.", static_cast<int>(i), layers[i].outputDim,
                            layers[i].bias.Rows());
            TARVO_SET_ERROR(error, "MLP layer bias size does not match its weight rows.");
            return false;
        }
        if (i + 1 < layers.size() && layers[i].outputDim != layers[i + 1].inputDim) {
            TARVO_LOG_ERROR("MLP layer %d has %d outputs but the next layer %d inputs.", static_cast<int>(i),
                            layers[i].outputDim, layers[i + 1].inputDim);
            TARVO_SET_ERROR(error, "MLP layer sizes do not chain.");
            return false;
        }
    }
    return true;
}

// "mean" and "std" of a standardisation group as one vector of the n means then the n
// standard deviations, both multiplied by scale.
std::optional<FloatVector> LoadStandardization(const H5::Group& group, float scale, Error& error) {
    const std::optional<FloatVector> meanOpt = LoadVector(group, "mean", error);
    const std::optional<FloatVector> stdOpt = error.IsOK() ? LoadVector(group, "std", error) : std::nullopt;
    if (!error.IsOK()) {
        return std::nullopt;
    }
    TARVO_ASSERT_MSG(meanOpt.has_value() && stdOpt, "LoadArray should have returned a value or set an error.");
    if (meanOpt->Rows() != stdOpt->Rows()) {
        TARVO_SET_ERROR(error, "The \"mean\" and \"std\" datasets must be the same size");
        return std::nullopt;
    }
    const int32_t n = meanOpt->Rows();
    FloatVector values(2 * n);
    for (int32_t i = 0; i < n; ++i) {
        values[i] = (*meanOpt)[i] * scale;
        values[n + i] = (*stdOpt)[i] * scale;
    }
    return values;
}

// The decoder group of a continuous reduced-order model. The HDF5 lock is held by the caller;
// HDF5 exceptions propagate to it.
std::optional<CromDecoderModel> LoadCromDecoderGroup(const H5::Group& group, float scale, Error& error) {
    if (!error.IsOK()) {
        return std::nullopt;
    }
    if (!IsFiniteNonZeroScale(scale)) {
        TARVO_SET_ERROR(error, "CROM decoder scale must be finite and non-zero.");
        return std::nullopt;
    }
    std::map<int32_t, ai::MlpLayer> layers = CollectMlpLayers(group, error);
    if (error.IsOK() && layers.empty()) {
        TARVO_SET_ERROR(error, "No MLP layers found.");
    }
    if (!error.IsOK()) {
        return std::nullopt;
    }
    const H5::Group standardization = group.openGroup("invStandardizeQ");
    // Unscaled here: the scale is folded in once the network has been checked.
    std::optional<FloatVector> invStandardizeQ = LoadStandardization(standardization, 1.0f, error);
    if (!invStandardizeQ) {
        return std::nullopt;
    }
    DynamicArray<ai::MlpLayer> mlpLayers = ToLayerArray(layers);
    ai::MlpLayer& first = mlpLayers[0];
    if (first.inputDim < 3) {
        TARVO_SET_ERROR(error, "CROM decoder's first layer must have at least 3 input columns.");
        return std::nullopt;
    }
    if (!CheckLayerSizes(mlpLayers, error)) {
        return std::nullopt;
    }
    const int32_t n = invStandardizeQ->Rows() / 2;
    if (mlpLayers.back().outputDim != n) {
        TARVO_LOG_ERROR("CROM decoder has %d outputs but %d means and standard deviations.", mlpLayers.back().outputDim,
                        n);
        TARVO_SET_ERROR(error, "CROM decoder output size does not match the \"mean\" and \"std\" size.");
        return std::nullopt;
    }
    // The last three inputs are the reference position, given in the scaled model's units.
    const float inverseScale = 1.0f / scale;
    for (int32_t c = first.inputDim - 3; c < first.inputDim; ++c) {
        for (int32_t r = 0; r < first.outputDim; ++r) {
            first.weight(r, c) *= inverseScale;
        }
    }
    for (int32_t i = 0; i < invStandardizeQ->Rows(); ++i) {
        (*invStandardizeQ)[i] *= scale;
    }
    return CromDecoderModel{MLP(std::move(mlpLayers)), std::move(*invStandardizeQ)};
}

// "transform_layer": absent or "none" false, "pivot" true.
bool ReadTransformLayer(const H5::Group& group, Error& error) {
    if (!group.attrExists("transform_layer")) {
        return false;
    }
    const std::optional<std::string> value = ReadStringAttribute(group, "transform_layer", error);
    if (!value) {
        return false;
    }
    if (*value == "pivot") {
        return true;
    }
    if (*value != "none") {
        TARVO_SET_ERROR(error, "Unrecognized transform layer type.");
    }
    return false;
}

// Whether rotation times diag(scale) is a non-zero multiple of the identity (within 1e-6 of the
// largest scale magnitude).
bool ReducesToUniformScale(const NdArray<float, 3>& scale, const Quaternion& rotation) {
    float m = 0.0f;
    for (const float s : scale) {
        if (!std::isfinite(s)) {
            return false;
        }
        m = std::max(m, std::fabs(s));
    }
    if (m == 0.0f) {
        return false;
    }
    const float d = rotation.Norm() + std::numeric_limits<float>::min();
    const NdArray<float, 3, 3> q =
        QuaternionToRotationMatrix({rotation.x / d, rotation.y / d, rotation.z / d, rotation.w / d});
    float product[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            product[i][j] = q(i, j) * scale[j];
        }
    }
    const float c = (product[0][0] + product[1][1] + product[2][2]) / 3.0f;
    const float tolerance = 1e-6f * m;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const float target = i == j ? c : 0.0f;
            if (!(std::fabs(product[i][j] - target) <= tolerance)) {
                return false;
            }
        }
    }
    return true;
}

std::optional<rom::RomData> ReadLinearRom(const H5::Group& group, const NdArray<float, 3>& scale,
                                          const TransformRT& transform, Error& error) {
    if (!ReducesToUniformScale(scale, transform.rotation)) {
        TARVO_SET_ERROR(error, "Unsupported linear ROM bake transform: combined rotation and scale must reduce to a "
                               "nonzero uniform scale.");
        return std::nullopt;
    }
    rom::LinearRomData data;
    data.transformLayer = ReadTransformLayer(group, error);
    if (!error.IsOK()) {
        return std::nullopt;
    }
    if (!ReadFloatMatrix(group.openDataSet("basis"), "Basis has incorrect number of dimensions.", data.basis, error)) {
        return std::nullopt;
    }
    return rom::RomData(std::in_place_index<0>, std::move(data));
}

std::optional<rom::RomData> ReadNeuralCrom(const H5::Group& group, const NdArray<float, 3>& scale,
                                           const TransformRT& transform, int64_t nodeCount, Error& error) {
    if (!(scale[0] == scale[1] && scale[1] == scale[2])) {
        TARVO_SET_ERROR(error, "When baking scale into a Neural CROM, that scale must be uniform on all axes.");
        return std::nullopt;
    }
    const Quaternion& q = transform.rotation;
    const NdArray<float, 3>& t = transform.translation;
    if (!(q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 1.0f && t[0] == 0.0f && t[1] == 0.0f && t[2] == 0.0f)) {
        TARVO_SET_ERROR(error, "Cannot bake rotation nor translation into a Neural CROM.");
        return std::nullopt;
    }
    const bool transformLayer = ReadTransformLayer(group, error);
    if (!error.IsOK()) {
        return std::nullopt;
    }
    const std::optional<int32_t> latentStateSize = ReadNumberAttribute<int32_t>(group, "latent_state_size", error);
    if (!latentStateSize) {
        return std::nullopt;
    }
    std::optional<FloatVector> latentStateForZeroDisplacement =
        LoadVector(group, "latent_state_for_zero_displacement", error);
    if (!error.IsOK()) {
        return std::nullopt;
    }
    TARVO_ASSERT(latentStateForZeroDisplacement);
    if (!group.nameExists("decoder")) {
        TARVO_SET_ERROR(error, "Neural CROM must contain 'decoder' subgroup");
        return std::nullopt;
    }
    std::optional<CromDecoderModel> decoder = LoadCromDecoderGroup(group.openGroup("decoder"), scale[0], error);
    if (!decoder) {
        return std::nullopt;
    }
    // The decoder reads the latent state followed by a position: a latent state of another size
    // would be read out of bounds.
    if (*latentStateSize < 0 || int64_t(decoder->decoder.InputDim()) != int64_t(*latentStateSize) + 3 ||
        latentStateForZeroDisplacement->Rows() != *latentStateSize) {
        TARVO_LOG_ERROR("Neural CROM latent state size %d, zero-displacement state of %d values, decoder of %d inputs.",
                        *latentStateSize, latentStateForZeroDisplacement->Rows(), decoder->decoder.InputDim());
        TARVO_SET_ERROR(error, "Neural CROM latent state size does not match its decoder.");
        return std::nullopt;
    }
    std::optional<MLP> encoderMlp;
    std::optional<FloatVector> encoderStandardizeQ;
    if (group.nameExists("encoder")) {
        const H5::Group encoder = group.openGroup("encoder");
        std::map<int32_t, ai::MlpLayer> layers = CollectMlpLayers(encoder, error);
        if (error.IsOK() && layers.empty()) {
            TARVO_SET_ERROR(error, "No MLP layers found");
        }
        if (!error.IsOK()) {
            return std::nullopt;
        }
        std::optional<FloatVector> standardization =
            LoadStandardization(encoder.openGroup("standardizeQ"), scale[0], error);
        if (!standardization) {
            return std::nullopt;
        }
        DynamicArray<ai::MlpLayer> mlpLayersVec = ToLayerArray(layers);
        TARVO_ASSERT(!mlpLayersVec.empty());
        if (!CheckLayerSizes(mlpLayersVec, error)) {
            return std::nullopt;
        }
        // The encoder reads the whole displacement field (3 values per node of the model's mesh),
        // standardised per axis: three means and three deviations.
        if (standardization->Rows() != 6 || int64_t(mlpLayersVec[0].inputDim) != 3 * nodeCount ||
            mlpLayersVec.back().outputDim != *latentStateSize) {
            TARVO_LOG_ERROR("Neural CROM encoder of %d inputs and %d outputs for a mesh of %lld nodes, %d "
                            "standardisation values, latent state size %d.",
                            mlpLayersVec[0].inputDim, mlpLayersVec.back().outputDim,
                            static_cast<long long>(nodeCount), standardization->Rows(), *latentStateSize);
            TARVO_SET_ERROR(error, "Neural CROM encoder sizes do not match its standardization and latent state.");
            return std::nullopt;
        }
        encoderMlp.emplace(std::move(mlpLayersVec));
        encoderStandardizeQ = std::move(*standardization);
    }
    rom::NeuralNetCromData data{transformLayer,        *latentStateSize,
                                std::move(encoderMlp), std::move(encoderStandardizeQ),
                                std::move(*decoder),   std::move(*latentStateForZeroDisplacement)};
    return rom::RomData(std::in_place_index<2>, std::move(data));
}

std::optional<rom::RomData> ReadRomEntry(const H5::Group& group, const NdArray<float, 3>& scale,
                                         const TransformRT& transform, int64_t nodeCount, Error& error) {
    if (!group.attrExists("type")) {
        return std::nullopt;
    }
    const std::optional<std::string> type = ReadStringAttribute(group, "type", error);
    if (!type) {
        return std::nullopt;
    }
    if (*type == "linear" || *type == "linear biharmonic") {
        return ReadLinearRom(group, scale, transform, error);
    }
    if (*type == "neural_net_crom") {
        return ReadNeuralCrom(group, scale, transform, nodeCount, error);
    }
    if (*type != "polynomial_crom" && *type != "gmm") {
        TARVO_LOG_ERROR("Invalid ROM type '%s'.", type->c_str());
        TARVO_SET_ERROR(error, "Invalid ROM type.");
    }
    return std::nullopt;
}

// Whether values holds a repeated index (tested in order, stopping at the first).
bool HasRepeatedIndex(const DynamicArray<int32_t>& values) {
    std::unordered_set<int32_t> seen;
    for (const int32_t value : values) {
        if (!seen.insert(value).second) {
            return true;
        }
    }
    return false;
}

bool AllBelow(const DynamicArray<int32_t>& values, int64_t limit) {
    return std::all_of(values.begin(), values.end(), [&](int32_t value) { return value >= 0 && value < limit; });
}

// What the experimental groups need of the model's mesh. The tetrahedral mesh, whose boundary
// faces the sample and hierarchy indices refer to, is built on first use and shared by all
// entries of one load.
class ModelMesh {
public:
    explicit ModelMesh(const ModelData& model) : _mesh(model.mesh ? &*model.mesh : nullptr) {}

    int32_t NodesPerElement() const { return _mesh ? _mesh->nodesPerElement : 0; }
    int64_t NumNodes() const { return _mesh ? static_cast<int64_t>(_mesh->coordinates.size()) / 3 : 0; }

    // The number of elements; only meaningful with nodes per element above 0.
    int64_t NumElements() const {
        return NodesPerElement() > 0 ? static_cast<int64_t>(_mesh->connectivity.size()) / NodesPerElement() : 0;
    }

    // The boundary faces of the tetrahedral mesh in the mesh's own order; null (with the error
    // set) when the model's mesh cannot be built.
    const std::vector<NdArray<int, 3>>* BoundaryFaces(Error& error) {
        if (!_tetMesh) {
            if (NodesPerElement() != 4 || _mesh->coordinates.size() % 3 != 0 || _mesh->connectivity.size() % 4 != 0) {
                TARVO_SET_ERROR(error, "Model mesh is not a whole number of nodes and tetrahedra.");
                return nullptr;
            }
            _tetMesh.emplace(AsPoints(_mesh->coordinates), AsElements<4>(_mesh->connectivity), nullptr, nullptr, error);
        }
        return error.IsOK() ? &_tetMesh->GetBoundaryFacesConnectivity() : nullptr;
    }

private:
    const MeshData* _mesh;
    std::optional<TetrahedralMesh> _tetMesh;
};

std::optional<rom::SampleMesh> ReadSampleMesh(const H5::Group& group, ModelMesh& model, Error& error) {
    std::optional<DynamicArray<int32_t>> volumeElements = LoadArray<int32_t>(group, "volume_elements", error);
    std::optional<DynamicArray<int32_t>> boundaryElements;
    std::optional<DynamicArray<float>> volumeWeights;
    std::optional<DynamicArray<float>> boundaryWeights;
    if (error.IsOK()) {
        boundaryElements = LoadArray<int32_t>(group, "boundary_elements", error);
    }
    if (error.IsOK()) {
        volumeWeights = LoadArray<float>(group, "volume_element_weights", error);
    }
    if (error.IsOK()) {
        boundaryWeights = LoadArray<float>(group, "boundary_element_weights", error);
    }
    if (!error.IsOK()) {
        return std::nullopt;
    }
    if (volumeElements->size() != volumeWeights->size()) {
        TARVO_SET_ERROR(error, "Sample mesh volume element and weight counts must match.");
    } else if (boundaryElements->size() != boundaryWeights->size()) {
        TARVO_SET_ERROR(error, "Sample mesh boundary element and weight counts must match.");
    } else if (HasRepeatedIndex(*volumeElements)) {
        TARVO_SET_ERROR(error, "Sample mesh volume elements must be unique.");
    } else if (HasRepeatedIndex(*boundaryElements)) {
        TARVO_SET_ERROR(error, "Sample mesh boundary elements must be unique.");
    } else if (!AllFinite(*volumeWeights)) {
        TARVO_SET_ERROR(error, "Sample mesh volume element weights must be finite.");
    } else if (!AllFinite(*boundaryWeights)) {
        TARVO_SET_ERROR(error, "Sample mesh boundary element weights must be finite.");
    } else if (!AllBelow(*volumeElements, model.NodesPerElement() > 0 ? model.NumElements() : INT32_MAX)) {
        // Element indices are used to index the model's elements and boundary faces.
        TARVO_SET_ERROR(error, "Sample mesh volume element index out of range.");
    } else if (model.NodesPerElement() == 4 && !boundaryElements->empty()) {
        const std::vector<NdArray<int, 3>>* faces = model.BoundaryFaces(error);
        if (faces && !AllBelow(*boundaryElements, static_cast<int64_t>(faces->size()))) {
            TARVO_SET_ERROR(error, "Sample mesh boundary element index out of range.");
        }
    } else if (!AllBelow(*boundaryElements, INT32_MAX)) {
        TARVO_SET_ERROR(error, "Sample mesh boundary element index out of range.");
    }
    if (!error.IsOK()) {
        return std::nullopt;
    }
    rom::SampleMesh mesh;
    mesh.volumeElements = std::move(*volumeElements);
    mesh.volumeElementWeights = std::move(*volumeWeights);
    mesh.boundaryElements = std::move(*boundaryElements);
    mesh.boundaryElementWeights = std::move(*boundaryWeights);
    return mesh;
}

NdArray<int32_t, 3> Sorted(NdArray<int32_t, 3> face) {
    std::sort(face.begin(), face.end());
    return face;
}

struct FaceHash {
    size_t operator()(const NdArray<int32_t, 3>& face) const {
        uint64_t h = 1469598103934665603ull;
        for (const int32_t node : face) {
            h = (h ^ static_cast<uint32_t>(node)) * 1099511628211ull;
        }
        return static_cast<size_t>(h);
    }
};

std::optional<ContactSamplesBsh> ReadBsh(const H5::Group& group, ModelMesh& model, Error& error) {
    std::optional<DynamicArray<int32_t>> children = LoadArray<int32_t>(group, "children", error);
    std::optional<DynamicArray<NdArray<int32_t, 2>>> childrenRanges;
    std::optional<DynamicArray<int32_t>> ids;
    std::optional<DynamicArray<int32_t>> roots;
    if (error.IsOK()) {
        childrenRanges = LoadVectorOfNdArray<2>(group, "children_ranges", error);
    }
    if (error.IsOK()) {
        ids = LoadArray<int32_t>(group, "ids", error);
    }
    if (error.IsOK()) {
        roots = LoadArray<int32_t>(group, "roots", error);
    }
    if (!error.IsOK()) {
        return std::nullopt;
    }
    const std::vector<NdArray<int, 3>>* boundaryFaces = model.BoundaryFaces(error);
    if (!boundaryFaces) {
        return std::nullopt;
    }
    if (!group.nameExists("ids_to_triangle_elements")) {
        TARVO_SET_ERROR(error, "BSH is missing the dataset 'ids_to_triangle_elements'. This dataset is required to "
                               "map BSH face ids to tetrahedral-mesh triangle elements.");
        return std::nullopt;
    }
    std::optional<DynamicArray<NdArray<int32_t, 3>>> faces =
        LoadVectorOfNdArray<3>(group, "ids_to_triangle_elements", error);
    if (!faces) {
        return std::nullopt;
    }
    if (faces->size() != boundaryFaces->size()) {
        TARVO_SET_ERROR(error, "ids_to_triangle_elements length does not match the number of triangles on this "
                               "tetrahedral mesh.");
        return std::nullopt;
    }
    std::unordered_map<NdArray<int32_t, 3>, int32_t, FaceHash> faceIndices;
    faceIndices.reserve(boundaryFaces->size());
    for (size_t i = 0; i < boundaryFaces->size(); ++i) {
        faceIndices.emplace(Sorted((*boundaryFaces)[i]), static_cast<int32_t>(i));
    }
    DynamicArray<int32_t> relabelling(GetDefaultAllocator());
    relabelling.Resize(faces->size());
    for (size_t r = 0; r < faces->size(); ++r) {
        const auto found = faceIndices.find(Sorted((*faces)[r]));
        if (found == faceIndices.end()) {
            TARVO_SET_ERROR(error, "Face found in BSH that is not in tetrahedral mesh.");
        } else {
            relabelling[r] = found->second;
        }
    }
    for (int32_t& id : *ids) {
        if (id < 0 || static_cast<size_t>(id) >= relabelling.size()) {
            TARVO_SET_ERROR(error, "Invalid index found in BSH ids while trying to reindex.");
        } else {
            id = relabelling[static_cast<size_t>(id)];
        }
    }
    if (!error.IsOK()) {
        return std::nullopt;
    }
    // Node indices and ranges come from the file: the hierarchy build asserts on arrays that
    // would make it read out of bounds or never end, so they are rejected here first.
    if (!ContactSamplesBsh::CheckNumpyArrays(*children, *childrenRanges, *ids, *roots, error)) {
        return std::nullopt;
    }
    return ContactSamplesBsh::LoadFromNumpyArrays(*children, *childrenRanges, *ids, *roots);
}

// Visits every group below the named group of the root and stores each entry that read returns
// under the group's own name; the first of two equal names stays.
template <typename Map, typename Read>
void ReadEntries(const H5::H5File& file, const char* groupName, Map& map, Error& error, Read&& read) {
    if (!error.IsOK() || !file.nameExists(groupName)) {
        return;
    }
    const H5::Group root = file.openGroup(groupName);
    VisitGroupsBelow(root, error, [&](const H5::Group& group, const char* path) {
        auto entry = read(group);
        if (entry && error.IsOK()) {
            map.emplace(std::string(LastComponent(path)), std::move(*entry));
        }
    });
}

ExperimentalModelData LoadExperimentalModelData(const H5::H5File& file, const ModelData& modelData,
                                                const NdArray<float, 3>& scale, const TransformRT& transform,
                                                Error& error) {
    ExperimentalModelData data;
    ModelMesh model(modelData);
    try {
        ReadEntries(file, "rom", data.rom, error,
                    [&](const H5::Group& group) { return ReadRomEntry(group, scale, transform, model.NumNodes(), error); });
        ReadEntries(file, "sample_meshes", data.sampleMeshes, error,
                    [&](const H5::Group& group) { return ReadSampleMesh(group, model, error); });
        if (model.NodesPerElement() == 4) {
            ReadEntries(file, "bsh", data.bsh, error,
                        [&](const H5::Group& group) { return ReadBsh(group, model, error); });
        }
    } catch (const H5::Exception& exception) {
        ReportException(exception, error);
    }
    return data;
}

} // namespace

// Both files come from outside the process: Debian's HDF5 library can crash on a malformed one,
// so the same reading runs in a child process first.
std::optional<CromDecoderModel> LoadCromDecoderModel(std::string_view path, std::string_view groupName, float scale,
                                                     Error& error) {
    std::optional<CromDecoderModel> model;
    WithFileOnDisk(path, error, [&](const H5::H5File& file) {
        const std::string name(groupName);
        // A path through a missing group is no link either.
        if (name.empty() || H5Lexists(file.getId(), name.c_str(), H5P_DEFAULT) <= 0) {
            TARVO_SET_ERROR(error, "Group not found for CROM decoder model");
            return;
        }
        const H5::Group group = file.openGroup(name.c_str());
        model = LoadCromDecoderGroup(group, scale, error);
    });
    return error.IsOK() ? std::move(model) : std::nullopt;
}

ExperimentalModelData LoadExperimentalModelDataFromFile(std::string_view path, const ModelData& modelData,
                                                        const NdArray<float, 3>& scale, const TransformRT& transform,
                                                        Error& error) {
    ExperimentalModelData data;
    WithFileOnDisk(path, error, [&](const H5::H5File& file) {
        data = LoadExperimentalModelData(file, modelData, scale, transform, error);
    });
    return data;
}

ExperimentalModelData LoadExperimentalModelDataFromBytes(Span<const char> bytes, const ModelData& modelData,
                                                         const NdArray<float, 3>& scale, const TransformRT& transform,
                                                         Error& error) {
    ExperimentalModelData data;
    WithChildCheckedFileImage(bytes, error, [&](const H5::H5File& file) {
        data = LoadExperimentalModelData(file, modelData, scale, transform, error);
    });
    return data;
}

} // namespace tarvo::hdf5
