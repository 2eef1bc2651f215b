/*
 * The tests check the recording of scenes into HDF5 files from the bottom up: collections of named
 * entries written into a group, recorders that turn query results into such entries, and whole
 * scenes that are stepped while a recorder listens. Scene tests either step the scene itself or
 * drive a SceneRecorder by hand through OnStepBegin, filling and OnStepEnd. In both cases the
 * writer has to be finished before its file is read back with H5FileReader and compared with live
 * values taken during the run. FailingWriter stands between the recording code and a real writer
 * to produce errors at a chosen operation. Fixtures supply a test folder, and the scene tests
 * reach components directly through the registry.
 */
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/utils/group_rw_h5.h"
#include "tarvo_core/utils/mesh_embedding.h"
#include "utils/assert_recorder.h"
#include "utils/hdf5_test_dir.h"
#include "utils/reflection_checks.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_pose_control.h"
#include "actor/tarvo_discretization.h"
#include "rigid/tarvo_rigid.h"
#include "actor/tarvo_query.h"
#include "system/tarvo_scene_recorder.h"
#include "step/tarvo_island.h"
#include "step/tarvo_solve.h"
#include "system/tarvo_simulation.h"
#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"
#include "testing/rigid_fixtures.h"

namespace tarvo {
namespace {

// ---------------------------------------------------------------------------------------------
// Reading back through the HDF5 C interface, as users of the files do.

class H5Location {
public:
    // Takes over the id: the destructor closes it, so the caller must not. HDF5 reports a failed
    // open with a negative id, which is kept as it is and never closed.
    explicit H5Location(hid_t id) : _id(id) {}
    // Copying is ruled out because two holders of one id would both close it.
    H5Location(const H5Location&) = delete;
    H5Location& operator=(const H5Location&) = delete;
    ~H5Location() {
        if (_id >= 0) {
            H5Oclose(_id);
        }
    }
    hid_t id() const { return _id; }

private:
    hid_t _id;
};

// Owns the open file for its whole life. The methods that return values copy them into vectors or
// strings and close the attribute, dataset, type and dataspace ids they opened, so a result stays
// usable after the reader is gone.
class H5FileReader {
public:
    // The C interface does not throw. A file that can't be opened leaves a negative id here, which
    // IsOpen reports and the destructor skips.
    explicit H5FileReader(const std::filesystem::path& path)
        : _file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT)) {}
    ~H5FileReader() {
        if (_file >= 0) {
            H5Fclose(_file);
        }
    }
    bool IsOpen() const { return _file >= 0; }
    // H5Lexists gives a positive value for a link that exists, zero for none and a negative one on
    // error, for example when a parent group in the path does not exist. Comparing with > 0 turns
    // the last two into false.
    bool Has(const std::string& path) const { return H5Lexists(_file, path.c_str(), H5P_DEFAULT) > 0; }
    std::unique_ptr<H5Location> Open(const std::string& path) const {
        return std::make_unique<H5Location>(H5Oopen(_file, path.c_str(), H5P_DEFAULT));
    }
    // Number of links in a group.
    hsize_t NumChildren(const std::string& path) const {
        // Links are datasets and subgroups. Attributes are not links, so a group that holds
        // nothing but attributes counts 0 here.
        H5G_info_t info{};
        // A group that can't be looked up counts as having no children, so Children returns an
        // empty list for it as well.
        if (H5Gget_info_by_name(_file, path.c_str(), &info, H5P_DEFAULT) < 0) {
            return 0;
        }
        return info.nlinks;
    }
    bool HasAttribute(const std::string& object, const std::string& name) const {
        // The name is taken literally, with no path in it: a slash would be part of the
        // attribute's own name. The object is chosen by the first argument.
        return H5Aexists_by_name(_file, object.c_str(), name.c_str(), H5P_DEFAULT) > 0;
    }
    // The number of values and whether the attribute is scalar.
    std::pair<hsize_t, bool> AttributeShape(const std::string& object, const std::string& name) const {
        const hid_t attribute = H5Aopen_by_name(_file, object.c_str(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT);
        const hid_t space = H5Aget_space(attribute);
        // The count can't tell a scalar from an array of length one, since both hold one point.
        // The dataspace class can: a single value written as a scalar gives {1, true}, an array of
        // one would give {1, false}.
        const bool scalar = H5Sget_simple_extent_type(space) == H5S_SCALAR;
        const hsize_t count = static_cast<hsize_t>(H5Sget_simple_extent_npoints(space));
        H5Sclose(space);
        H5Aclose(attribute);
        return {count, scalar};
    }
    // HDF5 converts the stored numbers to memType while reading, so memType must describe exactly
    // the type T that the buffer holds. The named wrappers below keep the two in step.
    template <typename T>
    std::vector<T> Attribute(const std::string& object, const std::string& name, hid_t memType) const {
        const hid_t attribute = H5Aopen_by_name(_file, object.c_str(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT);
        if (attribute < 0) {
            // The test is marked as failed but goes on. The empty result then fails the caller's
            // comparison too, and an at(0) on it throws instead of reading outside the vector.
            ADD_FAILURE() << "no attribute " << object << " @ " << name;
            return {};
        }
        const hid_t space = H5Aget_space(attribute);
        // The number of points is the product of the dimensions, or 1 for a scalar, so the buffer
        // has the exact length that H5Aread fills.
        std::vector<T> values(static_cast<size_t>(H5Sget_simple_extent_npoints(space)));
        H5Aread(attribute, memType, values.data());
        H5Sclose(space);
        H5Aclose(attribute);
        return values;
    }
    std::vector<double> Doubles(const std::string& o, const std::string& n) const {
        return Attribute<double>(o, n, H5T_NATIVE_DOUBLE);
    }
    std::vector<float> Floats(const std::string& o, const std::string& n) const {
        return Attribute<float>(o, n, H5T_NATIVE_FLOAT);
    }
    std::vector<int32_t> Ints(const std::string& o, const std::string& n) const {
        return Attribute<int32_t>(o, n, H5T_NATIVE_INT32);
    }
    std::vector<uint64_t> U64(const std::string& o, const std::string& n) const {
        return Attribute<uint64_t>(o, n, H5T_NATIVE_UINT64);
    }
    std::string String(const std::string& object, const std::string& name) const {
        const hid_t attribute = H5Aopen_by_name(_file, object.c_str(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT);
        if (attribute < 0) {
            ADD_FAILURE() << "no attribute " << object << " @ " << name;
            return {};
        }
        // The attribute's own type is also used as the memory type, so its size gives the buffer
        // length. This fits strings stored in place with a fixed length.
        const hid_t type = H5Aget_type(attribute);
        std::string text(H5Tget_size(type), '\0');
        H5Aread(attribute, type, text.data());
        H5Tclose(type);
        H5Aclose(attribute);
        // Going through c_str() cuts the text at its first zero byte. A "Step" stored in five
        // bytes with its terminator would otherwise come back with length 5 and differ from the
        // literal.
        return std::string(text.c_str());
    }
    std::vector<hsize_t> DatasetDims(const std::string& path) const {
        const hid_t dataset = H5Dopen2(_file, path.c_str(), H5P_DEFAULT);
        if (dataset < 0) {
            ADD_FAILURE() << "no dataset " << path;
            return {};
        }
        const hid_t space = H5Dget_space(dataset);
        // The rank sizes the vector before the extents are read into it, so a {2, 3} dataset gives
        // two entries. The null argument leaves out the maximum extents.
        std::vector<hsize_t> dims(static_cast<size_t>(H5Sget_simple_extent_ndims(space)));
        H5Sget_simple_extent_dims(space, dims.data(), nullptr);
        H5Sclose(space);
        H5Dclose(dataset);
        return dims;
    }
    // Returns the elements flat in row-major order, so a {2, 3} dataset gives six values, the
    // first row before the second. It expects a path that exists; T and memType must agree as they
    // do for Attribute.
    template <typename T> std::vector<T> Dataset(const std::string& path, hid_t memType) const {
        const hid_t dataset = H5Dopen2(_file, path.c_str(), H5P_DEFAULT);
        const hid_t space = H5Dget_space(dataset);
        std::vector<T> values(static_cast<size_t>(H5Sget_simple_extent_npoints(space)));
        // H5S_ALL for both the memory and the file space reads the whole dataset in one go.
        H5Dread(dataset, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
        H5Sclose(space);
        H5Dclose(dataset);
        return values;
    }
    // The names of a group's children in creation order.
    std::vector<std::string> Children(const std::string& path) const {
        std::vector<std::string> names;
        const hsize_t count = NumChildren(path);
        for (hsize_t i = 0; i < count; ++i) {
            // The first call has no buffer and returns the length of the name without its
            // terminator. The second, with one byte more, fetches the text. Indexing by creation
            // order works only for groups created with that order tracked, so the tests that use
            // this also depend on the writer doing so. Ordering by name would put event "10"
            // before "2".
            const ssize_t size = H5Lget_name_by_idx(_file, path.c_str(), H5_INDEX_CRT_ORDER, H5_ITER_INC, i, nullptr,
                                                    0, H5P_DEFAULT);
            std::string name(static_cast<size_t>(size) + 1, '\0');
            H5Lget_name_by_idx(_file, path.c_str(), H5_INDEX_CRT_ORDER, H5_ITER_INC, i, name.data(), name.size(),
                               H5P_DEFAULT);
            // Built from the C string so that the extra byte for the terminator does not end up in
            // the name.
            names.emplace_back(name.c_str());
        }
        return names;
    }

private:
    hid_t _file;
};

// Events are groups numbered in plain decimal from 0, counted anew for each recording. Event(3) is
// "/events/3".
std::string Event(uint64_t number) {
    return "/events/" + std::to_string(number);
}

// ---------------------------------------------------------------------------------------------
// A writer that forwards to a real one until its budget of operations is spent, then fails every
// operation the way a full disk makes HDF5 fail.

class FailingWriter final : public GroupWriter {
public:
    // The inner writer may be null if the budget is 0, since no counted operation is then
    // forwarded. A budget of n lets n operations through and fails the one after them.
    FailingWriter(std::unique_ptr<GroupWriter> inner, int budget) : _inner(std::move(inner)), _budget(budget) {}

    // Takes nothing from the budget and is forwarded without a check, so it needs a real inner
    // writer.
    void SetCompressionLevel(int level) override { _inner->SetCompressionLevel(level); }
    GroupScope EnterGroup(std::string_view name, Error& error) override {
        if (!Spend(error)) {
            return GroupScope();
        }
        // The inner writer's scope has to stay open as long as the caller's does, but the caller
        // receives a scope bound to this writer. The inner one is therefore kept on a stack and
        // popped by ExitGroup.
        _innerScopes.push_back(_inner->EnterGroup(name, error));
        return GroupScope(this);
    }
    // One call costs one unit whatever the amount of data. The overloads for datasets and
    // attributes follow the same pattern, so the budget counts calls and not bytes.
    void WriteDataset(std::string_view n, Span<const double> d, Span<const uint64_t> e, Error& error) override {
        if (Spend(error)) {
            _inner->WriteDataset(n, d, e, error);
        }
    }
    void WriteDataset(std::string_view n, Span<const float> d, Span<const uint64_t> e, Error& error) override {
        if (Spend(error)) {
            _inner->WriteDataset(n, d, e, error);
        }
    }
    void WriteDataset(std::string_view n, Span<const int32_t> d, Span<const uint64_t> e, Error& error) override {
        if (Spend(error)) {
            _inner->WriteDataset(n, d, e, error);
        }
    }
    void WriteDataset(std::string_view n, Span<const uint8_t> d, Span<const uint64_t> e, Error& error) override {
        if (Spend(error)) {
            _inner->WriteDataset(n, d, e, error);
        }
    }
    void WriteDataset(std::string_view n, Span<const std::string> d, Span<const uint64_t> e, Error& error) override {
        if (Spend(error)) {
            _inner->WriteDataset(n, d, e, error);
        }
    }
    void WriteAttribute(std::string_view n, std::string_view v, Error& error) override {
        if (Spend(error)) {
            _inner->WriteAttribute(n, v, error);
        }
    }
    void WriteAttribute(std::string_view n, Span<const int32_t> v, Error& error) override {
        if (Spend(error)) {
            _inner->WriteAttribute(n, v, error);
        }
    }
    void WriteAttribute(std::string_view n, Span<const uint64_t> v, Error& error) override {
        if (Spend(error)) {
            _inner->WriteAttribute(n, v, error);
        }
    }
    void WriteAttribute(std::string_view n, Span<const float> v, Error& error) override {
        if (Spend(error)) {
            _inner->WriteAttribute(n, v, error);
        }
    }
    void WriteAttribute(std::string_view n, Span<const double> v, Error& error) override {
        if (Spend(error)) {
            _inner->WriteAttribute(n, v, error);
        }
    }
    // Leaving a group costs nothing and does not look at the error, so scopes still unwind after
    // the budget has run out. Popping destroys the innermost inner scope, which matches the
    // nesting of the caller's scopes.
    void ExitGroup(Error&) override {
        if (!_innerScopes.empty()) {
            _innerScopes.pop_back();
        }
    }

    // Counts the operations tried while no error was held, including the one that runs out of
    // budget. Tests read it to see how many operations an event takes.
    int calls = 0;

private:
    bool Spend(Error& error) {
        // An operation that arrives with an error already held does nothing and is not counted, so
        // the first error's message is kept.
        if (!error.IsOK()) {
            return false;
        }
        ++calls;
        // The old value is compared and then lowered. With a budget of 8 the calls see 8 down to 1
        // and pass, the ninth sees 0 and fails, and later ones see negative values and fail as
        // well, so the writer never recovers.
        if (_budget-- <= 0) {
            TARVO_SET_ERROR(error, "No space left on device");
            return false;
        }
        return true;
    }

    // Must stay declared above _innerScopes: members are destroyed in reverse order, and the
    // scopes still refer to this writer when they end.
    std::unique_ptr<GroupWriter> _inner;
    // Leave the inner writer's groups when this writer's scopes end; they go before the writer.
    std::vector<GroupScope> _innerScopes;
    int _budget;
};

// ---------------------------------------------------------------------------------------------
// Parameters

TEST(RecordingParams, DefaultsAndDescription) {
    const RecordingParams params;
    // The switches are copied into an array in the order of their declaration, so one loop can
    // compare them and name the index that differs.
    const bool values[9] = {params.recordActorMeshes,     params.recordActorLocalToGlobalMap,
                            params.recordActorMassMatrix, params.recordTargetState,
                            params.recordDynamicActorState, params.recordStaticActorState,
                            params.recordContactPoints,   params.recordNodeContactForces,
                            params.recordSdfDistances};
    // Meshes, target state and dynamic actor state are on by default, at indices 0, 3 and 4. The
    // other six must be asked for.
    const bool expected[9] = {true, false, false, true, true, false, false, false, false};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(values[i], expected[i]) << "field " << i;
    }
    // Nine one-byte switches leave no room for padding. A tenth field changes the size and fails
    // here, as a reminder to extend the lists in this test.
    EXPECT_EQ(sizeof(RecordingParams), 9u);
    const RIdidive::TypeInfo& info = RIdidiveTypeTraits<RecordingParams>::GetTypeInfo();
    EXPECT_STREQ(info._nameWithNamespace, "tarvo::RecordingParams");
    // The reflected names are compared in order as well, so renaming or moving a field fails even
    // if its default stays the same.
    EXPECT_EQ(testing::ReflectedFieldNames(info),
              (std::vector<std::string>{"recordActorMeshes", "recordActorLocalToGlobalMap", "recordActorMassMatrix",
                                        "recordTargetState", "recordDynamicActorState", "recordStaticActorState",
                                        "recordContactPoints", "recordNodeContactForces", "recordSdfDistances"}));
}

// ---------------------------------------------------------------------------------------------
// Collections written into a group

class RecordingDataTest : public testing::LogCaptureTest {
protected:
    // Writes the collection into group "g" of a new file (pass 0, then pass 1) and opens it.
    std::unique_ptr<H5FileReader> WriteAndOpen(const CRecordingData& data) {
        // The file name is the same for each call, so a test that writes two collections finishes
        // its checks on the first file before it writes the second.
        const std::filesystem::path path = _dir.path() / "data.h5";
        Error error;
        std::unique_ptr<GroupWriter> writer = CreateGroupWriterHDF5(path.string(), error);
        EXPECT_TRUE(error.IsOK());
        writer->SetCompressionLevel(0);
        {
            // Both passes run inside the same group, and the block ends the scope so that the
            // group is left before the writer is finished.
            const GroupWriter::GroupScope group = writer->EnterGroup("g", error);
            WriteRecordingEntries(data, 0, *writer, error);
            WriteRecordingEntries(data, 1, *writer, error);
        }
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        // The writer is given away and finished before the reader opens the path. An error that
        // shows up only at this point still reaches the check below.
        FinishGroupWriter(std::move(writer), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return std::make_unique<H5FileReader>(path);
    }

    testing::Hdf5TestDir _dir;
};

TEST_F(RecordingDataTest, AttributesLandOnTheGroupAndSlashedOnesOnTheirDataset) {
    CRecordingData data;
    const float single = 2.5f;
    const float triple[3] = {1.0f, 2.0f, 3.0f};
    const int32_t ints[2] = {7, 8};
    // A span of one value is to become a scalar attribute and a longer one an array. "single" and
    // "triple" cover the two shapes.
    RecordAttribute("single", Span<const float>(&single, 1), data);
    RecordAttribute("triple", Span<const float>(triple), data);
    RecordAttribute("ints", Span<const int32_t>(ints), data);
    // Replaced by the second call of the same step.
    RecordAttribute("ints", Span<const int32_t>(ints, 1), data);
    const float grid[6] = {1, 2, 3, 4, 5, 6};
    const int32_t gridDims[2] = {2, 3};
    RecordDataset("grid", Span<const int32_t>(gridDims), Span<const float>(grid), data);
    // In an attribute's name the part before the slash is the dataset and the part after it the
    // attribute, so this puts "scale" on "grid". The dataset has to be in the same collection.
    RecordAttribute("grid/scale", Span<const float>(&single, 1), data);
    const int32_t labels[4] = {4, 3, 2, 1};
    const int32_t labelDims[1] = {4};
    RecordDataset("labels", Span<const int32_t>(labelDims), Span<const int32_t>(labels), data);
    TransformRT transform;
    transform.translation = {1.0f, 2.0f, 3.0f};
    // Components are recorded in the order x, y, z, w. With only z set, a writer that put w first
    // would give {0, 0, 0, 1} and fail the comparison below.
    transform.rotation = {0.0f, 0.0f, 1.0f, 0.0f};
    WriteTransformAttributes("pivotEvalTranslation", "pivotEvalRotation", transform, data);

    const auto file = WriteAndOpen(data);
    ASSERT_TRUE(file->IsOpen());
    EXPECT_EQ(file->AttributeShape("/g", "single"), (std::pair<hsize_t, bool>{1, true}));
    EXPECT_EQ(file->Floats("/g", "single"), std::vector<float>{2.5f});
    EXPECT_EQ(file->AttributeShape("/g", "triple"), (std::pair<hsize_t, bool>{3, false}));
    EXPECT_EQ(file->Floats("/g", "triple"), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(file->Ints("/g", "ints"), std::vector<int32_t>{7});
    EXPECT_EQ(file->Floats("/g", "pivotEvalTranslation"), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(file->Floats("/g", "pivotEvalRotation"), (std::vector<float>{0, 0, 1, 0}));
    // The slashed entry must not reach the group, neither under its full name nor under the short
    // one.
    EXPECT_FALSE(file->HasAttribute("/g", "grid/scale"));
    EXPECT_FALSE(file->HasAttribute("/g", "scale"));
    EXPECT_EQ(file->DatasetDims("/g/grid"), (std::vector<hsize_t>{2, 3}));
    EXPECT_EQ(file->Dataset<float>("/g/grid", H5T_NATIVE_FLOAT), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(file->Floats("/g/grid", "scale"), std::vector<float>{2.5f});
    EXPECT_EQ(file->Dataset<int32_t>("/g/labels", H5T_NATIVE_INT32), (std::vector<int32_t>{4, 3, 2, 1}));
}

TEST_F(RecordingDataTest, SparseMatrixEntries) {
    // [[1 2 0] [0 3 0] [0 0 4]]
    CRecordingData data;
    // Row r owns the values from offsets[r] up to but not including offsets[r + 1]. Row 0 has
    // values 0 and 1 (1 and 2 in columns 0 and 1), row 1 has value 2 (3 in column 1), and row 2
    // has value 3 (4 in column 2).
    const int32_t offsets[4] = {0, 2, 3, 4};
    const int32_t columns[4] = {0, 1, 1, 2};
    const float values[4] = {1, 2, 3, 4};
    RecordSparseMatrix("massMatrix", 3, 3, Span<const int32_t>(offsets), Span<const int32_t>(columns),
                       Span<const float>(values), data);
    CRecordingData empty;
    // A matrix without values may also come without row offsets, although a filled one needs
    // numRows + 1 of them.
    RecordSparseMatrix("empty", 2, 5, {}, {}, {}, empty);

    const auto file = WriteAndOpen(data);
    // The children are listed in creation order, which here equals the alphabetical order of the
    // entries. The matrix becomes three flat datasets, with its counts as attributes on the one
    // holding the values.
    EXPECT_EQ(file->Children("/g"), (std::vector<std::string>{"massMatrix", "massMatrix_colIndices",
                                                              "massMatrix_rowOffsets"}));
    EXPECT_EQ(file->Dataset<float>("/g/massMatrix", H5T_NATIVE_FLOAT), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(file->Ints("/g/massMatrix", "numRows"), std::vector<int32_t>{3});
    EXPECT_EQ(file->Ints("/g/massMatrix", "numCols"), std::vector<int32_t>{3});
    EXPECT_EQ(file->Ints("/g/massMatrix", "numNonZeros"), std::vector<int32_t>{4});
    EXPECT_EQ(file->Dataset<int32_t>("/g/massMatrix_rowOffsets", H5T_NATIVE_INT32),
              (std::vector<int32_t>{0, 2, 3, 4}));
    EXPECT_EQ(file->Dataset<int32_t>("/g/massMatrix_colIndices", H5T_NATIVE_INT32),
              (std::vector<int32_t>{0, 1, 1, 2}));

    const auto emptyFile = WriteAndOpen(empty);
    EXPECT_EQ(emptyFile->Children("/g"), std::vector<std::string>{"empty"});
    // Datasets can't be empty, so a matrix without values is stored as a single 0. Readers have to
    // look at numNonZeros, which is 0, to tell it from a matrix with one stored zero.
    EXPECT_EQ(emptyFile->Dataset<float>("/g/empty", H5T_NATIVE_FLOAT), std::vector<float>{0.0f});
    EXPECT_EQ(emptyFile->Ints("/g/empty", "numRows"), std::vector<int32_t>{2});
    EXPECT_EQ(emptyFile->Ints("/g/empty", "numCols"), std::vector<int32_t>{5});
    EXPECT_EQ(emptyFile->Ints("/g/empty", "numNonZeros"), std::vector<int32_t>{0});
}

TEST_F(RecordingDataTest, EmptyCollectionWritesNothing) {
    const auto file = WriteAndOpen(CRecordingData{});
    EXPECT_EQ(file->NumChildren("/g"), 0u);
    // NumChildren counts links only, so the attributes of the group are counted separately through
    // its object info.
    H5O_info_t info{};
    ASSERT_GE(H5Oget_info_by_name(H5Fopen((_dir.path() / "data.h5").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "/g",
                                  &info, H5P_DEFAULT),
              0);
    EXPECT_EQ(info.num_attrs, 0u);
}

// Broken collections: each is an assertion of the writing or recording code.
TEST(RecordingDataDeathTest, BrokenCollectionsFailAssertions) {
    // The expected text is a regular expression matched against what the dying process prints on
    // stderr: the failed condition, a bar and the message. Parentheses and bars are therefore
    // escaped.
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* expected;
    };
    // No file is needed: the zero budget stops each operation before it reaches the null inner
    // writer, while the entry checks still run in both passes.
    const auto write = [](const CRecordingData& data) {
        auto writer = std::make_unique<FailingWriter>(nullptr, 0);
        Error error;
        WriteRecordingEntries(data, 0, *writer, error);
        WriteRecordingEntries(data, 1, *writer, error);
    };
    const float values[2] = {1.0f, 2.0f};
    const int32_t dims[1] = {2};
    const std::vector<Case> cases = {
        {"dataset recorded twice",
         [&] {
             // Recording a dataset is stricter than recording an attribute: a second attribute of
             // the same name replaces the first, a second dataset fails while it is being
             // recorded. Nothing has to be written to see it.
             CRecordingData data;
             RecordDataset("d", Span<const int32_t>(dims), Span<const float>(values), data);
             RecordDataset("d", Span<const int32_t>(dims), Span<const float>(values), data);
         },
         "outEntry.data.empty\\(\\) \\| RecordDataset called twice with the same key in a single step"},
        {"empty dataset",
         [&] {
             CRecordingData data;
             RecordDataset("d", Span<const int32_t>(dims), Span<const float>(), data);
         },
         "!values.empty\\(\\) \\| Empty datasets are not allowed"},
        {"empty name",
         [&] {
             // The name is not checked when it is recorded, only when the collection is written,
             // so this case needs the write.
             CRecordingData data;
             RecordAttribute("", Span<const float>(values), data);
             write(data);
         },
         "!name.empty\\(\\) \\| CRecordingData entries must have a name"},
        {"no data",
         [&] {
             CRecordingData data;
             // Indexing the map creates a bare entry, which the Record functions would not leave
             // behind.
             data.entries["a"].isAttribute = true;
             write(data);
         },
         "!entry.data.empty\\(\\) \\| CRecordingData entry has no data"},
        {"size mismatch",
         [&] {
             CRecordingData data;
             // The dimension claims three floats, 12 bytes, while the data holds two, 8 bytes.
             const int32_t three[1] = {3};
             RecordDataset("d", Span<const int32_t>(three), Span<const float>(values), data);
             write(data);
         },
         "entry.data.size\\(\\) == valueSize \\* totalDims \\| CRecordingData data size mismatch"},
        {"two-dimensional attribute",
         [&] {
             CRecordingData data;
             RecordAttribute("a", Span<const float>(values), data);
             // The product is still 2, so the size of the data is right and the number of
             // dimensions is what fails.
             data.entries["a"].dims = {1, 2};
             write(data);
         },
         "\\(entry.dims.size\\(\\) <= 1\\) \\|\\| !entry.isAttribute \\| Multi-dimensional attribute"},
        {"slash in a dataset name",
         [&] {
             CRecordingData data;
             RecordDataset("d/x", Span<const int32_t>(dims), Span<const float>(values), data);
             write(data);
         },
         "entry.isAttribute \\| Only attributes are allowed to contains a forward slash character"},
        {"attribute of a missing dataset",
         [&] {
             CRecordingData data;
             RecordAttribute("d/x", Span<const float>(values), data);
             write(data);
         },
         "prevDatasetName == datasetName \\| Dataset not found for attribute"},
        {"another dataset sorts between",
         [&] {
             CRecordingData data;
             // Entries are visited in name order, and '.' sorts just before '/', which gives "A",
             // "A.", "A/x". When "A/x" is reached the latest dataset is "A.", so the attribute is
             // refused although "A" exists. A dataset's attributes must follow it with no other
             // dataset between them.
             RecordDataset("A", Span<const int32_t>(dims), Span<const float>(values), data);
             RecordDataset("A.", Span<const int32_t>(dims), Span<const float>(values), data);
             RecordAttribute("A/x", Span<const float>(values), data);
             write(data);
         },
         "prevDatasetName == datasetName \\| Dataset not found for attribute"},
        {"unknown value type",
         [&] {
             CRecordingData data;
             RecordAttribute("a", Span<const float>(values), data);
             // The enum value is forced to a number the writer does not handle; the data and
             // dimensions stay valid, so no earlier check fires.
             data.entries["a"].valueType = static_cast<RecordingValueType>(3);
             write(data);
         },
         "false \\| CRecordingData entry has unknown value type"},
        {"sparse offsets",
         [&] {
             CRecordingData data;
             // Two rows need three offsets, but only two are given.
             const int32_t offsets[2] = {0, 2};
             const int32_t columns[2] = {0, 1};
             RecordSparseMatrix("m", 2, 2, Span<const int32_t>(offsets), Span<const int32_t>(columns),
                                Span<const float>(values), data);
         },
         "isize\\(rowOffsets\\) == \\(numRows \\+ 1\\) \\| Expected offsets for each row plus one"},
        {"sparse columns",
         [&] {
             CRecordingData data;
             const int32_t offsets[2] = {0, 2};
             // The offsets fit one row with two values this time, so the check on the number of
             // columns is the one that fails.
             const int32_t columns[1] = {0};
             RecordSparseMatrix("m", 1, 2, Span<const int32_t>(offsets), Span<const int32_t>(columns),
                                Span<const float>(values), data);
         },
         "isize\\(colIndices\\) == isize\\(nonZeroValues\\) \\| Expected 1 col index per value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, so one case's abort does not keep the loop from
        // reaching the next.
        EXPECT_DEATH(
            {
                testing::InstallStderrAssertHandler();
                c.run();
            },
            c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Query recorders

template <typename T> void Fill(DynamicArray<T>& out, std::initializer_list<T> values) {
    // Callers name T explicitly, as in Fill<float>(x, {1, 2, 3}), because deducing it from both
    // the array and the integer literals would conflict.
    for (const T& value : values) {
        out.push_back(value);
    }
}

ActorHandle HandleOf(uint64_t scene, uint32_t entity) {
    ActorHandle handle;
    // The scene takes the high 32 bits and the entity the low 32. Scene 7 with entity 9 gives 7 *
    // 4294967296 + 9 = 30064771081.
    handle.value = (scene << 32) | entity;
    return handle;
}

// Several fields are derived from base so that two contacts differ and a swapped field shows up.
// Base 1 gives posA {2, 3, 4}, posB {5, 6, 7}, sample index 11 and element index 21.
QueryContactPoint Contact(float base) {
    QueryContactPoint c;
    // This entity value has a bit set well above its low digits, and the scene half is not zero
    // either. The recorded number must keep the first and drop the second.
    c.actorA = HandleOf(7, 0x00100005u);
    c.actorB = HandleOf(7, 9);
    c.distance = base;
    c.posA = {base + 1, base + 2, base + 3};
    c.posB = {base + 4, base + 5, base + 6};
    c.normal = {0, 1, 0};
    c.force = {base, 0, 0};
    c.pointVelocityA = {1, 1, 1};
    c.pointVelocityB = {2, 2, 2};
    c.sampleIndex = int32_t(base) + 10;
    c.intWeight = 0.5f;
    c.elementIndex = int32_t(base) + 20;
    c.parametricCoords = {0.25f, 0.25f, 0.5f};
    return c;
}

TEST_F(RecordingDataTest, ContactPointsAreOneArrayPerField) {
    CQueryContactPoints query;
    query.isValid = true;
    query.contacts.push_back(Contact(1.0f));
    query.contacts.push_back(Contact(2.0f));
    CRecordingData data;
    // The recorders read their switches from the collection itself, so each new CRecordingData
    // needs them set again.
    data.params.recordContactPoints = true;
    RecordQueryContactPoints(query, data);
    std::vector<std::string> names;
    // The entries come out in name order, which is why the expected list is alphabetical and not
    // in the order of the contact's fields.
    for (const auto& [name, entry] : data.entries) {
        names.push_back(name);
        EXPECT_TRUE(entry.isAttribute) << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"contacts_actorA", "contacts_actorB", "contacts_distance",
                                               "contacts_elementIndex", "contacts_force", "contacts_intWeight",
                                               "contacts_normal", "contacts_parametricCoords", "contacts_pointVelocityA",
                                               "contacts_pointVelocityB", "contacts_posA", "contacts_posB",
                                               "contacts_sampleIndex"}));
    const auto file = WriteAndOpen(data);
    // The actors' entity values, the low 32 bits of their handles.
    EXPECT_EQ(file->Ints("/g", "contacts_actorA"), (std::vector<int32_t>{0x00100005, 0x00100005}));
    EXPECT_EQ(file->Ints("/g", "contacts_actorB"), (std::vector<int32_t>{9, 9}));
    EXPECT_EQ(file->Floats("/g", "contacts_distance"), (std::vector<float>{1, 2}));
    // Vectors are stored one contact after the other in a flat array: {2, 3, 4} from the first
    // contact and {3, 4, 5} from the second.
    EXPECT_EQ(file->Floats("/g", "contacts_posA"), (std::vector<float>{2, 3, 4, 3, 4, 5}));
    EXPECT_EQ(file->Floats("/g", "contacts_posB"), (std::vector<float>{5, 6, 7, 6, 7, 8}));
    EXPECT_EQ(file->Floats("/g", "contacts_force"), (std::vector<float>{1, 0, 0, 2, 0, 0}));
    EXPECT_EQ(file->Ints("/g", "contacts_sampleIndex"), (std::vector<int32_t>{11, 12}));
    EXPECT_EQ(file->Ints("/g", "contacts_elementIndex"), (std::vector<int32_t>{21, 22}));
    EXPECT_EQ(file->Floats("/g", "contacts_parametricCoords"),
              (std::vector<float>{0.25f, 0.25f, 0.5f, 0.25f, 0.25f, 0.5f}));
    EXPECT_EQ(file->Floats("/g", "contacts_pointVelocityB"), (std::vector<float>{2, 2, 2, 2, 2, 2}));

    // One contact: scalars for the per-contact values, three values for the triples.
    query.contacts.resize(1);
    CRecordingData one;
    one.params.recordContactPoints = true;
    RecordQueryContactPoints(query, one);
    const auto oneFile = WriteAndOpen(one);
    EXPECT_EQ(oneFile->AttributeShape("/g", "contacts_distance"), (std::pair<hsize_t, bool>{1, true}));
    EXPECT_EQ(oneFile->AttributeShape("/g", "contacts_actorA"), (std::pair<hsize_t, bool>{1, true}));
    EXPECT_EQ(oneFile->AttributeShape("/g", "contacts_intWeight"), (std::pair<hsize_t, bool>{1, true}));
    EXPECT_EQ(oneFile->AttributeShape("/g", "contacts_normal"), (std::pair<hsize_t, bool>{3, false}));
}

TEST(QueryRecorders, RecordNothingWhenOffInvalidOrEmpty) {
    CQueryContactPoints contacts;
    contacts.contacts.push_back(Contact(1.0f));
    CQueryNodeContactForces forces;
    forces.forces.push_back(NodeContactForce{3, {1, 2, 3}});
    CQuerySdfDistances sdf;
    sdf.distances.push_back(0.5f);
    sdf.sampleIndices.push_back(1);
    Fill<float>(sdf.worldPositions, {1, 2, 3});
    Fill<float>(sdf.distanceGrads, {0, 1, 0});
    // Starts with a fresh collection each time and sets all three switches and all three valid
    // flags together, so the returned count covers the three recorders at once. The queries are
    // captured by reference, so clearing them later affects the next call.
    const auto record = [&](bool on, bool valid) {
        CRecordingData data;
        data.params.recordContactPoints = on;
        data.params.recordNodeContactForces = on;
        data.params.recordSdfDistances = on;
        contacts.isValid = forces.isValid = sdf.isValid = valid;
        RecordQueryContactPoints(contacts, data);
        RecordQueryNodeContactForces(forces, data);
        RecordQuerySdfDistances(sdf, data);
        return data.entries.size();
    };
    EXPECT_EQ(record(false, true), 0u);
    EXPECT_EQ(record(true, false), 0u);
    // Thirteen entries for the contacts, two for the node forces and five for the distances.
    EXPECT_EQ(record(true, true), 13u + 2u + 5u);
    contacts.contacts.clear();
    forces.forces.clear();
    // Only the distances are cleared. The sample indices, positions and gradients keep their
    // values, so this shows that the recorder goes by the distances to decide whether there is
    // anything to record.
    sdf.distances.clear();
    EXPECT_EQ(record(true, true), 0u);
}

TEST_F(RecordingDataTest, NodeForcesAndSdfDistances) {
    CQueryNodeContactForces forces;
    forces.isValid = true;
    forces.forces.push_back(NodeContactForce{3, {1, 2, 3}});
    forces.forces.push_back(NodeContactForce{8, {4, 5, 6}});
    CQuerySdfDistances sdf;
    sdf.isValid = true;
    Fill<float>(sdf.distances, {0.5f, -0.25f});
    Fill<int32_t>(sdf.sampleIndices, {4, 6});
    Fill<float>(sdf.worldPositions, {1, 2, 3, 4, 5, 6});
    Fill<float>(sdf.distanceGrads, {0, 1, 0, 1, 0, 0});
    // This is one number for the whole query and not one per sample, so it is expected as a scalar
    // even with two samples.
    sdf.maxSdfFarDistanceEvaluation = 0.75f;
    CRecordingData data;
    data.params.recordNodeContactForces = true;
    data.params.recordSdfDistances = true;
    RecordQueryNodeContactForces(forces, data);
    RecordQuerySdfDistances(sdf, data);
    const auto file = WriteAndOpen(data);
    EXPECT_EQ(file->Floats("/g", "contact_forces_force"), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(file->Ints("/g", "contact_forces_node"), (std::vector<int32_t>{3, 8}));
    EXPECT_EQ(file->Floats("/g", "sdf_distances_world_positions"), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(file->Floats("/g", "sdf_distances_distance_grads"), (std::vector<float>{0, 1, 0, 1, 0, 0}));
    EXPECT_EQ(file->Floats("/g", "sdf_distances_distances"), (std::vector<float>{0.5f, -0.25f}));
    EXPECT_EQ(file->Ints("/g", "sdf_distances_sample_indices"), (std::vector<int32_t>{4, 6}));
    EXPECT_EQ(file->AttributeShape("/g", "max_sdf_far_distance_evaluation"), (std::pair<hsize_t, bool>{1, true}));
    EXPECT_EQ(file->Floats("/g", "max_sdf_far_distance_evaluation"), std::vector<float>{0.75f});
}

// ---------------------------------------------------------------------------------------------
// Scenes

class SceneRecorderTest : public testing::RigidSceneTest {
protected:
    std::filesystem::path Path(const char* name) const { return _dir.path() / name; }

    // ASSERT leaves only this helper, not the test that called it. After a failed start the test
    // runs on with its failure already noted.
    void Start(const std::filesystem::path& path, const RecordingParams& params = RecordingParams{}) {
        Error error;
        _scene->StartRecording(path.string(), params, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_TRUE(_scene->IsRecording());
    }

    Actor* Cube(const std::string& name, bool isStatic = false) {
        RigidActorParams params;
        params.name = name;
        params.isStatic = isStatic;
        Error error;
        Actor* actor = _scene->CreateRigidActorImpl(params, false, true, testing::MeshShape(testing::BoxMesh({1, 1, 1})),
                                                    error);
        // ASSERT can't be used in a function that returns a value, so a failed creation is noted
        // and the null pointer is returned.
        EXPECT_NE(actor, nullptr) << error.GetMessage();
        return actor;
    }

    // Lets the tests look up an actor's components in the registry directly.
    static entt::entity EntityOf(Actor* actor) {
        return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
    }

    // The tag sits in the registry's context, not on an entity, so it is visible even in a scene
    // without actors.
    bool Tagged() { return Reg().ctx().contains<TagSceneRecordingEnabled>(); }

    testing::Hdf5TestDir _dir;
};

TEST_F(SceneRecorderTest, EmptySceneStepsAndTheRecordingTag) {
    EXPECT_FALSE(Tagged());
    RecordingParams params;
    params.recordStaticActorState = true;
    Start(Path("empty.h5"), params);
    EXPECT_TRUE(Tagged());
    ASSERT_NE(Reg().ctx().find<RecordingParams>(), nullptr);
    EXPECT_TRUE(Reg().ctx().find<RecordingParams>()->recordStaticActorState);
    _scene->SetGravity({0.0f, 0.0f, -2.0f});
    // A step of 0 is recorded as an event of its own, while the negative one below leaves no
    // event. Four calls therefore give three events.
    _scene->Step(0.01);
    _scene->Step(0.0);
    _scene->Step(0.02);
    _scene->Step(-1.0);
    _scene->StopRecording();
    EXPECT_FALSE(_scene->IsRecording());
    EXPECT_FALSE(Tagged());
    // The switches stay in the context.
    EXPECT_NE(Reg().ctx().find<RecordingParams>(), nullptr);

    H5FileReader file(Path("empty.h5"));
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Children("/"), std::vector<std::string>{"events"});
    EXPECT_EQ(file.Children("/events"), (std::vector<std::string>{"0", "1", "2"}));
    // The total includes the step being recorded: 0.01, then unchanged after the zero step, then
    // 0.01 + 0.02.
    const double totals[3] = {0.01, 0.01, 0.03};
    const double steps[3] = {0.01, 0.0, 0.02};
    for (uint64_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(file.String(Event(i), "eventType"), "Step");
        EXPECT_EQ(file.AttributeShape(Event(i), "timeTotal"), (std::pair<hsize_t, bool>{1, true}));
        // The total is a sum and is compared with a tolerance of a few units in the last place.
        // The step size is stored as it was given and must match exactly.
        EXPECT_DOUBLE_EQ(file.Doubles(Event(i), "timeTotal").at(0), totals[i]);
        EXPECT_EQ(file.Doubles(Event(i), "timeStep"), std::vector<double>{steps[i]});
        EXPECT_EQ(file.Floats(Event(i), "gravity"), (std::vector<float>{0.0f, 0.0f, -2.0f}));
        // Without actors the step has no "actors" group at all, even with static actors switched
        // on, so readers must check for it.
        EXPECT_FALSE(file.Has(Event(i) + "/actors"));
    }
}

TEST_F(SceneRecorderTest, StartingAgainEndsTheFirstFileAndAnUnwritablePathStopsRecording) {
    Start(Path("first.h5"));
    _scene->Step(0.01);
    // No StopRecording comes before this: starting again has to finish the first file by itself.
    Start(Path("second.h5"));
    _scene->Step(0.01);
    _scene->Step(0.01);
    {
        // Read while the second recording is still running, which shows that the first file is
        // already complete and received none of the later steps.
        H5FileReader first(Path("first.h5"));
        ASSERT_TRUE(first.IsOpen());
        EXPECT_EQ(first.NumChildren("/events"), 1u);
    }

    // A folder where the file should go.
    std::filesystem::create_directories(Path("folder.h5"));
    Error error;
    _scene->StartRecording(Path("folder.h5").string(), RecordingParams{}, error);
    EXPECT_STREQ(error.GetMessage(), "Failed to create HDF5 file");
    // A start that fails still ends the recording that was active, so the scene is left without
    // one.
    EXPECT_FALSE(_scene->IsRecording());
    EXPECT_FALSE(Tagged());
    // The active recording was finished first; a new one counts from 0 again.
    H5FileReader second(Path("second.h5"));
    ASSERT_TRUE(second.IsOpen());
    EXPECT_EQ(second.Children("/events"), (std::vector<std::string>{"0", "1"}));

    // An error held on entry: nothing happens.
    Start(Path("third.h5"));
    Error held;
    // The start must return before it touches anything: the third recording goes on, and no fourth
    // file is created.
    TARVO_SET_ERROR(held, "earlier");
    _scene->StartRecording(Path("fourth.h5").string(), RecordingParams{}, held);
    EXPECT_TRUE(_scene->IsRecording());
    _scene->StopRecording();
    EXPECT_FALSE(std::filesystem::exists(Path("fourth.h5")));
    EXPECT_TRUE(std::filesystem::exists(Path("third.h5")));
}

TEST_F(SceneRecorderTest, ActorEventsAndStepGroups) {
    Actor* first = Cube("first");
    // The empty name is deliberate; it is written as "Unnamed".
    Actor* second = Cube("");
    Actor* ground = Cube("ground", true);
    const uint64_t sceneHandle = _scene->GetHandle().value;
    // The recorder over the scene's registry, stepped as the scene's Step steps it.
    Error error;
    std::unique_ptr<GroupWriter> writer = CreateGroupWriterHDF5(Path("actors.h5").string(), error);
    ASSERT_TRUE(error.IsOK());
    writer->SetCompressionLevel(0);
    auto recorder = std::make_unique<SceneRecorder>(std::move(writer), Reg(), RecordingParams{});
    ASSERT_TRUE(recorder->GetError().IsOK());
    // A hand-driven step. The state is recorded between begin and end, the place where the islands
    // would do it, and only for the first actor and only when asked.
    const auto step = [&](bool fill) {
        recorder->OnStepBegin(0.01, {0.0f, -9.8f, 0.0f});
        if (fill) {
            const entt::entity e = EntityOf(first);
            rigid::RecordState(Reg().get<CRigidState<TimeStep::Current>>(e),
                               Reg().get<CRigidVel<TimeStep::Current>>(e), Reg().get<CRecordingData>(e));
        }
        recorder->OnStepEnd();
    };
    // Each actor has a collection; what the islands would record is written and then emptied.
    for (Actor* actor : {first, second, ground}) {
        EXPECT_TRUE(Reg().all_of<CRecordingData>(EntityOf(actor)));
    }
    step(true);
    // The component stays on the actor, but its entries are dropped once written. Otherwise the
    // next step's datasets would be recorded twice under the same key.
    EXPECT_TRUE(Reg().get<CRecordingData>(EntityOf(first)).entries.empty());

    // Created and destroyed within one step: a DestroyActor event and no CreateActor event.
    Actor* brief = Cube("brief");
    // Handles are saved before the actors are destroyed, since the expected values are needed long
    // after that.
    const uint64_t briefHandle = brief->GetHandle().value;
    _scene->DestroyActor(brief->GetHandle());
    const uint64_t secondHandle = second->GetHandle().value;
    _scene->DestroyActor(second->GetHandle());
    Actor* late = Cube("late");
    step(false);
    // Buffered events are written when the recording stops.
    const uint64_t lateHandle = late->GetHandle().value;
    _scene->DestroyActor(late->GetHandle());
    Actor* last = Cube("last");
    // Destroying the recorder writes the events still waiting, finishes the file and takes the
    // collections and the tag off the registry. The file can't be read before this.
    recorder.reset();
    EXPECT_FALSE(Reg().all_of<CRecordingData>(EntityOf(first)));
    EXPECT_FALSE(Tagged());

    H5FileReader file(Path("actors.h5"));
    ASSERT_TRUE(file.IsOpen());
    std::vector<std::string> types;
    for (const std::string& event : file.Children("/events")) {
        types.push_back(file.String("/events/" + event, "eventType"));
    }
    // Events 0 to 2 are the actors that were there at the start and 3 is the first step. Then come
    // the ends of brief and second, the creation of late, and step 7. Events 8 and 9 were still
    // waiting when the recorder ended.
    EXPECT_EQ(types, (std::vector<std::string>{"CreateActor", "CreateActor", "CreateActor", "Step", "DestroyActor",
                                               "DestroyActor", "CreateActor", "Step", "DestroyActor", "CreateActor"}));
    // The storage's last element first.
    std::vector<uint64_t> created;
    for (uint64_t i = 0; i < 3; ++i) {
        created.push_back(file.U64(Event(i), "handle").at(0));
    }
    // The list runs opposite to the order of creation, so event 0 is the ground and event 2 the
    // first cube. The checks below rely on these positions.
    EXPECT_EQ(created, (std::vector<uint64_t>{ground->GetHandle().value, secondHandle,
                                              first->GetHandle().value}));
    EXPECT_EQ(file.String(Event(0), "type"), "Rigid");
    EXPECT_EQ(file.String(Event(0), "name"), "ground");
    EXPECT_EQ(file.Ints(Event(0), "static"), std::vector<int32_t>{1});
    EXPECT_EQ(file.Ints(Event(2), "static"), std::vector<int32_t>{0});
    EXPECT_EQ(file.String(Event(1), "name"), "Unnamed");
    // The identity rotation, with w last.
    EXPECT_EQ(file.Floats(Event(2), "rotation"), (std::vector<float>{0, 0, 0, 1}));
    // The box's surface and visual meshes; the surface counts sit on the group without a volume.
    EXPECT_EQ(file.Ints(Event(2), "numSurfNodes"), std::vector<int32_t>{8});
    EXPECT_EQ(file.Ints(Event(2), "numSurfFaces"), std::vector<int32_t>{12});
    EXPECT_EQ(file.DatasetDims(Event(2) + "/surfRefPositions"), (std::vector<hsize_t>{8, 3}));
    // Twelve triangles with three corners each, stored as one column of 36 indices.
    EXPECT_EQ(file.DatasetDims(Event(2) + "/surfFaceIndices"), (std::vector<hsize_t>{36, 1}));

    const std::string stepEvent = Event(3);
    EXPECT_EQ(file.Children(stepEvent), std::vector<std::string>{"actors"});
    const std::string firstGroup = stepEvent + "/actors/" + std::to_string(first->GetHandle().value);
    EXPECT_EQ(file.Children(stepEvent + "/actors"),
              (std::vector<std::string>{std::to_string(ground->GetHandle().value), std::to_string(secondHandle),
                                        std::to_string(first->GetHandle().value)}));
    EXPECT_EQ(file.U64(firstGroup, "handle"), std::vector<uint64_t>{first->GetHandle().value});
    EXPECT_EQ(file.String(firstGroup, "name"), "first");
    const entt::entity island = Reg().get<CIslandMemberInfo>(EntityOf(first)).island;
    // Packed like an actor handle: the scene in the high 32 bits and the island's entity in the
    // low 32.
    EXPECT_EQ(file.U64(firstGroup, "solverGroup"),
              std::vector<uint64_t>{(sceneHandle << 32) | entt::to_integral(island)});
    EXPECT_TRUE(file.HasAttribute(firstGroup, "solverDofOffset"));
    EXPECT_TRUE(file.HasAttribute(firstGroup, "solverPoseOffset"));
    EXPECT_EQ(file.Floats(firstGroup, "translation").size(), 3u);
    EXPECT_EQ(file.Floats(firstGroup, "vsym").size(), 9u);
    EXPECT_EQ(file.Floats(firstGroup, "translationCom").size(), 3u);
    // The static actor: identity only.
    const std::string groundGroup = stepEvent + "/actors/" + std::to_string(ground->GetHandle().value);
    EXPECT_TRUE(file.HasAttribute(groundGroup, "name"));
    EXPECT_FALSE(file.HasAttribute(groundGroup, "translation"));
    EXPECT_FALSE(file.HasAttribute(groundGroup, "solverGroup"));

    EXPECT_EQ(file.U64(Event(4), "handle"), std::vector<uint64_t>{briefHandle});
    EXPECT_EQ(file.U64(Event(5), "handle"), std::vector<uint64_t>{secondHandle});
    EXPECT_EQ(file.String(Event(6), "name"), "late");
    // The first cube, the ground and late are left: second and brief were gone before this step
    // began.
    EXPECT_EQ(file.NumChildren(Event(7) + "/actors"), 3u);
    EXPECT_EQ(file.U64(Event(8), "handle"), std::vector<uint64_t>{lateHandle});
    EXPECT_EQ(file.U64(Event(9), "handle"), std::vector<uint64_t>{last->GetHandle().value});

    // The file is an ordinary HDF5 file for the standard tools.
    const std::string command = "h5dump -H '" + Path("actors.h5").string() + "' > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(SceneRecorderTest, CreateActorMeshMapAndMassMatrixSections) {
    Actor* body = Cube("body");
    const entt::entity e = EntityOf(body);
    // A one-tetrahedron volume, its map and the rigid body's 6 x 6 mass matrix, and a visual mesh
    // embedded linearly.
    const std::vector<NdArray<float, 3>> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const std::vector<NdArray<int, 4>> tets = {{0, 1, 2, 3}};
    auto tet = std::make_shared<TetrahedralMesh>(Span<const NdArray<float, 3>>(nodes.data(), nodes.size()),
                                                 Span<const NdArray<int, 4>>(tets.data(), tets.size()));
    // The components are put on a rigid actor by hand and before the recorder exists, so that the
    // one CreateActor event has all of the optional sections to write.
    Reg().emplace_or_replace<CTetrahedralMesh>(e).mesh = tet;
    // With three degrees of freedom per node, the single element of four nodes maps to 12 global
    // indices, the size checked below.
    Reg().emplace_or_replace<CLocal2GlobalMap>(e).value.Initialize(*tet, 3);
    CMassMatrix& mass = Reg().emplace_or_replace<CMassMatrix>(e);
    // A dense 6 x 6 matrix, filled with its own indices from 0 to 35. It is written in the sparse
    // layout, with 36 values counted as non-zeros even though the first one is 0.
    for (int i = 0; i < 36; ++i) {
        mass.values.push_back(static_cast<float>(i));
    }
    const int indices[2] = {0, 1};
    const float weights[2] = {0.25f, 0.75f};
    Reg().emplace_or_replace<CVisualMesh>(
        e, testing::BoxMesh({1, 1, 1}),
        std::make_shared<LinearMeshEmbedding>(1, Span<const int>(indices), Span<const float>(weights)));

    RecordingParams params;
    params.recordActorLocalToGlobalMap = true;
    params.recordActorMassMatrix = true;
    Error error;
    auto recorder = std::make_unique<SceneRecorder>(CreateGroupWriterHDF5(Path("meshes.h5").string(), error), Reg(),
                                                    params);
    // One empty step is enough: the creation event waits until a step or the end of the recording
    // and comes out ahead of the step, as event 0.
    recorder->OnStepBegin(0.01, {0.0f, 0.0f, 0.0f});
    recorder->OnStepEnd();
    recorder.reset();

    H5FileReader file(Path("meshes.h5"));
    ASSERT_TRUE(file.IsOpen());
    const std::string event = Event(0);
    EXPECT_EQ(file.String(event, "eventType"), "CreateActor");
    EXPECT_EQ(file.Ints(event, "numNodes"), std::vector<int32_t>{4});
    EXPECT_EQ(file.Ints(event, "numEdges"), std::vector<int32_t>{6});
    EXPECT_EQ(file.Ints(event, "numPolys"), std::vector<int32_t>{1});
    // Six edges with two nodes each, stored as one column.
    EXPECT_EQ(file.DatasetDims(event + "/edgeIndices"), (std::vector<hsize_t>{12, 1}));
    EXPECT_EQ(file.Dataset<int32_t>(event + "/polyIndices", H5T_NATIVE_INT32), (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(file.DatasetDims(event + "/refPositions"), (std::vector<hsize_t>{4, 3}));
    // After the volume's datasets the surface counts sit on "refPositions".
    EXPECT_FALSE(file.HasAttribute(event, "numSurfNodes"));
    EXPECT_EQ(file.Ints(event + "/refPositions", "numSurfNodes"), std::vector<int32_t>{8});
    EXPECT_EQ(file.DatasetDims(event + "/surfNodeIndices"), (std::vector<hsize_t>{8, 1}));
    EXPECT_EQ(file.Dataset<float>(event + "/skinWeights", H5T_NATIVE_FLOAT), (std::vector<float>{0.25f, 0.75f}));
    EXPECT_EQ(file.Dataset<int32_t>(event + "/skinIndices", H5T_NATIVE_INT32), (std::vector<int32_t>{0, 1}));
    // Unlike refPositions, which keeps one row per node, the visual mesh is flattened: 8 corners
    // times 3 coordinates.
    EXPECT_EQ(file.DatasetDims(event + "/visualMeshPositions"), (std::vector<hsize_t>{24, 1}));
    EXPECT_EQ(file.DatasetDims(event + "/localToGlobal/globalIndices"), (std::vector<hsize_t>{12, 1}));
    EXPECT_EQ(file.DatasetDims(event + "/localToGlobal/elementOffsets"), (std::vector<hsize_t>{1, 1}));
    EXPECT_EQ(file.DatasetDims(event + "/massMatrix"), std::vector<hsize_t>{36});
    EXPECT_EQ(file.Ints(event + "/massMatrix", "numRows"), std::vector<int32_t>{6});
    EXPECT_EQ(file.Ints(event + "/massMatrix", "numNonZeros"), std::vector<int32_t>{36});
    // One offset for each of the six rows plus the end.
    EXPECT_EQ(file.DatasetDims(event + "/massMatrix_rowOffsets"), std::vector<hsize_t>{7});
    EXPECT_EQ(file.DatasetDims(event + "/massMatrix_colIndices"), std::vector<hsize_t>{36});
}

TEST_F(SceneRecorderTest, QueriesOnNonStaticActorsAreCancelledAtTheEnd) {
    Actor* body = Cube("body");
    Actor* ground = Cube("ground", true);
    RecordingParams params;
    params.recordContactPoints = true;
    Error error;
    std::unique_ptr<GroupWriter> writer = CreateGroupWriterHDF5(Path("queries.h5").string(), error);
    auto recorder = std::make_unique<SceneRecorder>(std::move(writer), Reg(), params);
    // Creating the recorder puts the query on the actors that exist already. Static ones are left
    // out even though the switch is on.
    EXPECT_TRUE(Reg().all_of<CQueryContactPoints>(EntityOf(body)));
    EXPECT_FALSE(Reg().all_of<CQueryContactPoints>(EntityOf(ground)));
    // Actors created while recording get theirs before the next step runs, once complete.
    Actor* later = Cube("later");
    Actor* laterGround = Cube("laterGround", true);
    // Created and destroyed before the recorder acts on it. The next step must get past the actor
    // that no longer exists.
    Actor* brief = Cube("brief");
    _scene->DestroyActor(brief->GetHandle());
    recorder->OnStepBegin(0.01, {0.0f, 0.0f, 0.0f});
    // The query is added by OnStepBegin and not when the actor is created, so it is there in time
    // for the step's own work.
    EXPECT_TRUE(Reg().all_of<CQueryContactPoints>(EntityOf(later)));
    EXPECT_FALSE(Reg().all_of<CQueryContactPoints>(EntityOf(laterGround)));
    recorder->OnStepEnd();
    // Destroyed meanwhile: skipped at the end.
    _scene->DestroyActor(later->GetHandle());
    // The end removes the queries the recorder asked for. It has to cope with later being gone and
    // still clean up body.
    recorder.reset();
    EXPECT_FALSE(Reg().all_of<CQueryContactPoints>(EntityOf(body)));
}

// The island step's recording stage fills the collections the recorder writes, under the
// recording's switches. Until the scene's step solves islands, the test steps the recorder and
// the island as the scene's step will.
TEST_F(SceneRecorderTest, TheIslandStepRecordsWhatTheSwitchesAskAndTheRecorderWritesIt) {
    struct Case {
        const char* name;
        bool dynamicState;
        bool contactPoints;
    };
    // Each switch is on alone once, and once both are off. A recorder that ignored one of them, or
    // mixed them up, would fail in at least one case.
    for (const Case& c : {Case{"state", true, false}, Case{"none", false, false}, Case{"contacts", false, true}}) {
        SCOPED_TRACE(c.name);
        // A fresh scene for each case, so no entries or queries carry over. Cube creates its
        // actors through _scene and so uses the new one.
        _scene = static_cast<SceneImpl*>(_context->CreateScene(c.name));
        Actor* body = Cube("body");
        const entt::entity e = EntityOf(body);
        // The sideways push makes the x coordinate change during the step, so the state after the
        // step can be told from the state before it.
        Reg().get<CRigidVel<TimeStep::Current>>(e).value.vcom = {1.0f, 0.0f, 0.0f, 0.0f};
        RecordingParams params;
        params.recordDynamicActorState = c.dynamicState;
        params.recordContactPoints = c.contactPoints;
        const std::filesystem::path path = Path((std::string(c.name) + ".h5").c_str());
        Error error;
        // This test goes through the streaming writer, while the other hand-driven ones use the
        // plain one. The file is read in the same way.
        std::unique_ptr<GroupWriter> writer = CreateStreamingGroupWriterHDF5(path.string(), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        writer->SetCompressionLevel(0);
        auto recorder = std::make_unique<SceneRecorder>(std::move(writer), Reg(), params);
        ASSERT_TRUE(recorder->GetError().IsOK());
        ASSERT_EQ(Reg().all_of<CQueryContactPoints>(e), c.contactPoints);
        if (c.contactPoints) {
            // No contact query runs in this test, so one result is placed by hand and marked
            // valid. Without the flag the recorder would skip it.
            auto& query = Reg().get<CQueryContactPoints>(e);
            query.contacts.push_back(Contact(1.0f));
            query.isValid = true;
        }
        recorder->OnStepBegin(0.01, {0.0f, -9.8f, 0.0f});
        // The time step goes into the scene's clock by hand here because the scene's own Step is
        // not called.
        Reg().ctx().get<CSceneTime>()._deltaSeconds = 0.01;
        rigid::EntityIncrementStep(Reg().get<CRigidState<TimeStep::Current>>(e),
                                   Reg().get<CRigidVel<TimeStep::Current>>(e),
                                   Reg().get<CRigidState<TimeStep::Previous>>(e),
                                   Reg().get<CRigidVel<TimeStep::Previous>>(e));
        island::PreStep(Reg());
        // Looked up after PreStep, and used below both for the solve and for recording the
        // queries.
        const entt::entity island = Reg().get<CIslandMemberInfo>(e).island;
        const bool solved = solver::StepIslandNewtonAsync(Reg(), island, Reg().get<CIslandDescendants>(island));
        ASSERT_TRUE(solved);
        // The query results are recorded once the step's query updates have run.
        solver::RecordIslandQueries(Reg(), Reg().get<CIslandDescendants>(island));
        // Copied before the step ends, so that the file is compared with the values the island
        // left behind.
        const TransformRT pose = Reg().get<CRigidState<TimeStep::Current>>(e).value;
        const RigidBodyVel vel = Reg().get<CRigidVel<TimeStep::Current>>(e).value;
        recorder->OnStepEnd();
        EXPECT_TRUE(Reg().get<CRecordingData>(e).entries.empty()) << "written and emptied at the step end";
        recorder.reset();

        H5FileReader file(path);
        ASSERT_TRUE(file.IsOpen());
        // Event 0 is the creation of the body, so the step is event 1.
        const std::string group = Event(1) + "/actors/" + std::to_string(body->GetHandle().value);
        ASSERT_EQ(file.String(Event(1), "eventType"), "Step");
        EXPECT_EQ(file.HasAttribute(group, "translationCom"), c.dynamicState);
        EXPECT_EQ(file.HasAttribute(group, "translation"), c.dynamicState);
        if (c.dynamicState) {
            // The state after the step, as the island left it.
            EXPECT_NE(pose.translation[0], 0.0f);
            // The comparison is exact: the recorded floats are meant to be copies of the state,
            // not values computed again.
            EXPECT_EQ(file.Floats(group, "translationCom"),
                      (std::vector<float>{pose.translation[0], pose.translation[1], pose.translation[2]}));
            EXPECT_EQ(file.Floats(group, "rotationCom"),
                      (std::vector<float>{pose.rotation.x, pose.rotation.y, pose.rotation.z, pose.rotation.w}));
            EXPECT_EQ(file.Floats(group, "vcom"), (std::vector<float>{vel.vcom[0], vel.vcom[1], vel.vcom[2]}));
            EXPECT_EQ(file.Floats(group, "omega").size(), 3u);
            EXPECT_EQ(file.Floats(group, "vsym").size(), 9u);
        }
        EXPECT_EQ(file.HasAttribute(group, "contacts_distance"), c.contactPoints);
        if (c.contactPoints) {
            EXPECT_EQ(file.Floats(group, "contacts_distance"), std::vector<float>{1.0f});
            EXPECT_EQ(file.Ints(group, "contacts_actorA"), std::vector<int32_t>{0x00100005});
        }
    }
}

// Through the scene's own step: a falling body's recorded centre of mass follows the state the
// step leaves, step by step, in a file read back after StopRecording.
TEST_F(SceneRecorderTest, TheScenesStepRecordsEachStepsState) {
    Actor* body = Cube("body");
    Cube("ground", true);
    Start(Path("falling.h5"));
    std::vector<float> heights;
    for (int i = 0; i < 3; ++i) {
        _scene->Step(0.01);
        Error error;
        // Read right after each step, because the next one moves the body on. Gravity acts along y
        // here, hence index 1.
        heights.push_back(body->GetCenterOfMassTransform(error).translation[1]);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }
    _scene->StopRecording();
    EXPECT_FALSE(_scene->IsRecording());
    // The heights must differ from step to step. If they did not, a recorder that wrote an older
    // state would pass the comparison below.
    EXPECT_GT(heights[0], heights[1]);
    EXPECT_GT(heights[1], heights[2]) << "the body falls";

    H5FileReader file(Path("falling.h5"));
    ASSERT_TRUE(file.IsOpen());
    std::vector<std::string> types;
    for (const std::string& event : file.Children("/events")) {
        types.push_back(file.String("/events/" + event, "eventType"));
    }
    ASSERT_EQ(types, (std::vector<std::string>{"CreateActor", "CreateActor", "Step", "Step", "Step"}));
    for (uint64_t i = 0; i < 3; ++i) {
        // Two creation events, for the body and the ground, come before the steps.
        const std::string group = Event(2 + i) + "/actors/" + std::to_string(body->GetHandle().value);
        const std::vector<float> com = file.Floats(group, "translationCom");
        ASSERT_EQ(com.size(), 3u);
        EXPECT_EQ(com[1], heights[i]) << "step " << i;
        EXPECT_TRUE(file.HasAttribute(group, "solverDofOffset"));
    }
}

// The seven-joint arm recorded for ten steps: each step's group holds the robot's state and,
// with a pose controller, its targets and gains; a robot without coordinates records no empty
// arrays.
TEST_F(SceneRecorderTest, RobotsRecordTheirStateAndTargets) {
    Error error;
    const ShapeHandle box =
        testing::BoxSurfaceShape(_context.get(), {0.0f, -0.02f, -0.02f}, {0.3f, 0.04f, 0.04f}, error);
    ArticulatedActorParams params = testing::SevenJointArm();
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = box;
        // The links get a shape but no collider.
        link.colliderType = ColliderType::None;
    }
    Actor* arm = _scene->CreateArticulatedActor(params, error);
    for (ArticulatedJointParams& joint : params.joints) {
        // The parameters are changed after the arm was created, so this applies to the second
        // robot. With all of its joints hard it has links but no coordinates.
        joint.type = ArticulatedJointType::Hard;
    }
    Actor* rigidRobot = _scene->CreateArticulatedActor(params, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    PoseControllerParams gains;
    // A single tracking entry is given for seven joints. The check on the last stiffness value
    // below shows that it reaches the last joint as well.
    gains.jointTracking.push_back({100.0f, 1.0f, -1.0f});
    articulated::compound::AddPoseController(Reg(), EntityOf(arm), _scene, gains, error);
    articulated::compound::AddPoseController(Reg(), EntityOf(rigidRobot), _scene, {}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    _scene->SetGravity({0.0f, 0.0f, -9.81f});
    Start(Path("robots.h5"));
    for (int i = 0; i < 10; ++i) {
        _scene->Step(0.01);
    }
    _scene->StopRecording();

    H5FileReader file(Path("robots.h5"));
    ASSERT_TRUE(file.IsOpen());
    std::vector<std::string> steps;
    for (const std::string& event : file.Children("/events")) {
        // Picks the steps by type, so the test does not depend on how many events come before
        // them.
        if (file.String("/events/" + event, "eventType") == "Step") {
            steps.push_back("/events/" + event);
        }
    }
    ASSERT_EQ(steps.size(), 10u);
    // Ends in a slash so that dataset names can be appended directly.
    const std::string group = steps.back() + "/actors/" + std::to_string(arm->GetHandle().value) + "/";
    using Dims = std::vector<hsize_t>;
    EXPECT_EQ(file.DatasetDims(group + "pose"), Dims{7});
    EXPECT_EQ(file.DatasetDims(group + "vcom"), (Dims{7, 3}));
    EXPECT_EQ(file.DatasetDims(group + "omega"), (Dims{7, 3}));
    EXPECT_EQ(file.DatasetDims(group + "vsym"), (Dims{7, 9}));
    EXPECT_EQ(file.DatasetDims(group + "oldTargetPose"), Dims{7});
    EXPECT_EQ(file.DatasetDims(group + "targetLinkRotations"), (Dims{7, 4}));
    EXPECT_EQ(file.DatasetDims(group + "targetLinkTranslations"), (Dims{7, 3}));
    EXPECT_EQ(file.DatasetDims(group + "targetPose"), Dims{7});
    // Fourteen values belong to the seven links and seven to the joint coordinates. The robot
    // without coordinates below confirms the split with its 14.
    EXPECT_EQ(file.DatasetDims(group + "poseTrackingStiffness"), Dims{21});
    EXPECT_EQ(file.DatasetDims(group + "poseTrackingSaturation"), Dims{21});
    const std::vector<float> stiffness = file.Dataset<float>(group + "poseTrackingStiffness", H5T_NATIVE_FLOAT);
    ASSERT_EQ(stiffness.size(), 21u);
    // Only joint tracking was given gains, so the links' part stays 0.
    EXPECT_EQ(stiffness[0], 0.0f) << "link positions come first";
    EXPECT_EQ(stiffness[20], 100.0f) << "joints last";
    // The recorded pose is the arm's pose after the step: the arm falls from rest.
    const std::vector<float> pose = file.Dataset<float>(group + "pose", H5T_NATIVE_FLOAT);
    std::vector<float> now(7);
    arm->GetArticulatedPose(Span<float>(now.data(), now.size()), error);
    // Ten steps have been recorded and none followed, so the live pose must equal the last
    // recorded one exactly.
    EXPECT_EQ(pose, now);
    // Link 0's target frame at rest: the base's place.
    const std::vector<float> translations = file.Dataset<float>(group + "targetLinkTranslations", H5T_NATIVE_FLOAT);
    ASSERT_EQ(translations.size(), 21u);
    // Index 2 is the z of the first link, which sits at height 1 with the arm's base; index 0 is
    // its x.
    EXPECT_NEAR(translations[2], 1.0f, 1e-6f);
    EXPECT_NEAR(translations[0], 0.0f, 1e-6f);

    // The robot without coordinates: its links' targets, and nothing of its empty arrays.
    const std::string rigid = steps.back() + "/actors/" + std::to_string(rigidRobot->GetHandle().value) + "/";
    EXPECT_EQ(file.DatasetDims(rigid + "vcom"), (Dims{7, 3}));
    EXPECT_EQ(file.DatasetDims(rigid + "targetLinkRotations"), (Dims{7, 4}));
    EXPECT_EQ(file.DatasetDims(rigid + "poseTrackingStiffness"), Dims{14});
    // Asking DatasetDims for a dataset that isn't there would itself fail the test, so its absence
    // is checked in the list of names.
    const std::vector<std::string> names = file.Children(rigid);
    EXPECT_EQ(std::count(names.begin(), names.end(), "pose"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "targetPose"), 0);
}

// A cube resting on the ground: each step's group holds the contacts, node forces and distances
// that the step itself left (what the getters return after it); a diverged step records none.
TEST_F(SceneRecorderTest, EachStepRecordsItsOwnContactsAndADivergedStepNone) {
    _scene->SetGravity({0.0f, 0.0f, -9.81f});
    Error error;
    RigidActorParams floor;
    floor.isStatic = true;
    // The plane has its normal along z and lies at height 0, which fits the gravity set above
    // along -z.
    floor.shape = _context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    _scene->CreateRigidActor(floor, error);
    RigidActorParams params;
    params.shape = testing::BoxSurfaceShape(_context.get(), {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
    params.mass = 1.0f;
    // The box reaches from -0.05 to 0.05 around its origin, so at height 0.05 its lower face just
    // touches the plane.
    params.worldFromLocal.translation = {0.0f, 0.0f, 0.05f};
    Actor* cube = _scene->CreateRigidActor(params, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    RecordingParams recording;
    recording.recordContactPoints = recording.recordNodeContactForces = recording.recordSdfDistances = true;
    Start(Path("resting.h5"), recording);
    struct Readings {
        std::vector<float> distances;
        std::vector<int32_t> nodes;
        std::vector<int32_t> samples;
    };
    std::vector<Readings> steps;
    for (int i = 0; i < 3; ++i) {
        if (i == 2) {
            // A non-finite force makes the step diverge.
            auto& forces = Reg().get<CExternalForces>(EntityOf(cube));
            forces.dofs = {2};
            forces.forces = {std::numeric_limits<float>::quiet_NaN()};
        }
        _scene->Step(0.002);
        // The results are copied out at once because the next step replaces what the getters
        // return.
        Readings r;
        Error read;
        for (const QueryContactPoint& c : cube->GetContactPoints(read)) {
            r.distances.push_back(c.distance);
        }
        for (const NodeContactForce& f : cube->GetNodeContactForces(read)) {
            r.nodes.push_back(f.node);
        }
        const SdfDistancesResult sdf = cube->GetSdfDistances(read);
        r.samples.assign(sdf.sampleIndices.begin(), sdf.sampleIndices.end());
        // After the diverged step the getters report an error, and the readings of that step are
        // not compared with anything.
        EXPECT_EQ(read.IsOK(), i < 2) << i;
        steps.push_back(r);
    }
    _scene->StopRecording();
    ASSERT_FALSE(steps[0].distances.empty());
    ASSERT_FALSE(steps[1].nodes.empty());
    // If two steps had equal distances, a recorder that wrote the previous step's contacts would
    // go unnoticed.
    ASSERT_NE(steps[0].distances, steps[1].distances) << "the cube settles: each step's readings differ";

    H5FileReader file(Path("resting.h5"));
    ASSERT_TRUE(file.IsOpen());
    for (uint64_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Events 0 and 1 create the floor and the cube, so step i is event 2 + i.
        const std::string group = Event(2 + i) + "/actors/" + std::to_string(cube->GetHandle().value);
        ASSERT_EQ(file.String(Event(2 + i), "eventType"), "Step");
        if (i == 2) {
            // One name from each of the three query recorders. The step event itself is still
            // written; only its query results are left out.
            for (const char* name : {"contacts_distance", "contact_forces_node", "sdf_distances_distances"}) {
                EXPECT_FALSE(file.HasAttribute(group, name)) << name;
            }
            continue;
        }
        const Readings& r = steps[size_t(i)];
        EXPECT_EQ(file.Floats(group, "contacts_distance"), r.distances);
        EXPECT_EQ(file.Ints(group, "contact_forces_node"), r.nodes);
        EXPECT_EQ(file.Ints(group, "sdf_distances_sample_indices"), r.samples);
        EXPECT_EQ(file.Floats(group, "sdf_distances_distances").size(), r.samples.size());
        // Three coordinates for each sample in one flat array.
        EXPECT_EQ(file.Floats(group, "sdf_distances_world_positions").size(), 3 * r.samples.size());
    }
}

TEST_F(SceneRecorderTest, AFailedWriteEndsTheRecordingAndIsLoggedOnce) {
    Error error;
    std::unique_ptr<GroupWriter> inner = CreateGroupWriterHDF5(Path("full.h5").string(), error);
    ASSERT_TRUE(error.IsOK());
    // Enough for "events", the first Step event and part of the second.
    auto writer = std::make_unique<FailingWriter>(std::move(inner), 8);
    // The scene takes over the writer, so this pointer is good only while the recording lasts. It
    // is last read before the step that ends it.
    FailingWriter* failing = writer.get();
    _scene->StartRecordingWithWriter(std::move(writer), RecordingParams{}, error);
    ASSERT_TRUE(error.IsOK());
    _scene->Step(0.01);
    EXPECT_TRUE(_scene->IsRecording());
    EXPECT_EQ(failing->calls, 6);
    _scene->Step(0.01);
    EXPECT_FALSE(_scene->IsRecording());
    EXPECT_FALSE(Tagged());
    // A step after the failed recording must run normally and add no second warning, as the count
    // below checks.
    _scene->Step(0.01);
    const std::vector<std::string> warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(warnings[0].rfind("Recording Failed! Reason: ", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("No space left on device"), std::string::npos);

    // Failing to make "events" fails the start.
    std::unique_ptr<GroupWriter> innerAgain = CreateGroupWriterHDF5(Path("none.h5").string(), error);
    Error startError;
    // With no budget at all the first operation fails, and the error comes back from the start
    // call itself instead of appearing at a later step.
    _scene->StartRecordingWithWriter(std::make_unique<FailingWriter>(std::move(innerAgain), 0), RecordingParams{},
                                     startError);
    EXPECT_STREQ(startError.GetMessage(), "No space left on device");
    EXPECT_FALSE(_scene->IsRecording());
    EXPECT_FALSE(Tagged());
}

} // namespace
} // namespace tarvo
