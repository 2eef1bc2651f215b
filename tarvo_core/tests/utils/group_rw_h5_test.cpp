/*
 * Tests the HDF5 group writers and readers by writing small files, reading them back and
 * inspecting them with the C interface or h5dump. Writers and readers keep a current group,
 * entered through scopes, and attribute calls address the dataset last written or read at that
 * level, or the group itself before that. Each call takes an Error and does nothing once it has
 * failed, so a chain of calls can share one Error while each expected failure needs a fresh one.
 * Further tests cover file replacement, refused input, readers over a byte image, forks and
 * threads.
 */
#include "tarvo_core/utils/group_rw_h5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "tarvo_core/utils/hdf5_utils.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ToVector(const DynamicArray<std::string>& names) {
    return std::vector<std::string>(names.begin(), names.end());
}

// Reads in binary mode so that two files can be compared byte for byte. A file that cannot be
// opened gives an empty vector.
std::vector<char> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The span does not own its values. Passing a temporary vector works because it lives until the
// end of the full call expression, so such a span must not be kept in a variable.
template <typename T> Span<const T> ConstSpan(const std::vector<T>& values) {
    return Span<const T>(values.data(), values.size());
}

// Storage facts of one dataset, looked up with the C interface.
struct DatasetLayout {
    // The defaults are HDF5's own error values, so a field that was never filled cannot pass for a
    // real answer. The chunk extents stay empty unless the dataset is chunked, and strpad is set
    // for string types only.
    H5D_layout_t layout = H5D_LAYOUT_ERROR;
    std::vector<H5Z_filter_t> filters;
    unsigned deflateLevel = 0;
    std::vector<hsize_t> chunk;
    size_t typeSize = 0;
    H5T_class_t typeClass = H5T_NO_CLASS;
    H5T_str_t strpad = H5T_STR_ERROR;
};

// Opens the file on its own, read-only, so the writer has to be gone and the file in place before
// the call. The result holds plain values and no handles, which lets the file be closed again
// before returning.
DatasetLayout InspectDataset(const fs::path& file, const char* path) {
    hdf5::ScopedLock lock;
    DatasetLayout result;
    const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t d = H5Dopen2(f, path, H5P_DEFAULT);
    const hid_t dcpl = H5Dget_create_plist(d);
    result.layout = H5Pget_layout(dcpl);
    const int numFilters = H5Pget_nfilters(dcpl);
    for (int i = 0; i < numFilters; ++i) {
        unsigned flags = 0;
        // H5Pget_filter2 reads this as the room in values and overwrites it with the number of
        // values the filter has, so it is set anew for each filter. Deflate keeps its level in the
        // first value.
        size_t numValues = 4;
        unsigned values[4] = {};
        char name[64];
        unsigned config = 0;
        const H5Z_filter_t filter = H5Pget_filter2(dcpl, i, &flags, &numValues, values, sizeof(name), name, &config);
        result.filters.push_back(filter);
        if (filter == H5Z_FILTER_DEFLATE) {
            result.deflateLevel = values[0];
        }
    }
    // Chunk extents exist only for the chunked layout; asking for them on a contiguous dataset is
    // an HDF5 error. The call returns the rank, which tells how many of the eight entries are
    // filled.
    if (result.layout == H5D_CHUNKED) {
        hsize_t chunk[8];
        const int rank = H5Pget_chunk(dcpl, 8, chunk);
        result.chunk.assign(chunk, chunk + rank);
    }
    const hid_t type = H5Dget_type(d);
    result.typeSize = H5Tget_size(type);
    result.typeClass = H5Tget_class(type);
    if (result.typeClass == H5T_STRING) {
        result.strpad = H5Tget_strpad(type);
    }
    H5Tclose(type);
    H5Pclose(dcpl);
    H5Dclose(d);
    H5Fclose(f);
    return result;
}

// Reads with the dataset's own file type as the memory type, so HDF5 converts nothing and the
// padding bytes arrive just as they are stored. Three strings of element size 4 give 12 bytes.
std::vector<char> RawStringElements(const fs::path& file, const char* path) {
    hdf5::ScopedLock lock;
    const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t d = H5Dopen2(f, path, H5P_DEFAULT);
    const hid_t type = H5Dget_type(d);
    const hid_t space = H5Dget_space(d);
    // The fill of 'x' differs from the expected zero padding, so bytes that the read did not
    // deliver show up in the comparison.
    std::vector<char> bytes(H5Tget_size(type) * H5Sget_simple_extent_npoints(space), 'x');
    H5Dread(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data());
    H5Sclose(space);
    H5Tclose(type);
    H5Dclose(d);
    H5Fclose(f);
    return bytes;
}

class GroupRwH5Test : public testing::LogCaptureTest {
protected:
    fs::path Path(const char* name) const { return _dir.path() / name; }

    // Leaves only the files the test wrote itself: a writer must not leave its side file.
    std::vector<std::string> FilesInDir() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(_dir.path())) {
            names.push_back(entry.path().filename().string());
        }
        // A directory iterator has no specified order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::Hdf5TestDir _dir;
};

// Two shapes for the same six values: 2 x 3 and a flat 6. The product of the extents must equal
// the number of values passed to WriteDataset.
const std::vector<uint64_t> k2x3 = {2, 3};
const std::vector<uint64_t> k6 = {6};

// Writes the reference file of the round-trip tests.
void WriteReferenceFile(const fs::path& path) {
    Error error;
    // One Error runs through the whole function. Since calls on a failed Error do nothing, the
    // first failure is still there when it is checked at the end. The ASSERT macros leave only
    // this helper, not the test that called it.
    std::unique_ptr<GroupWriter> writer = CreateGroupWriterHDF5(path.string(), error);
    ASSERT_TRUE(writer);
    // No dataset has been written at this level yet, so the attribute goes to the current group,
    // here the root.
    writer->WriteAttribute("format", "tarvo", error);
    {
        GroupWriter::GroupScope mesh = writer->EnterGroup("mesh", error);
        ASSERT_TRUE(mesh);
        const std::vector<double> coordinates = {0, 1, 2, 3, 4, 5};
        writer->WriteDataset("coordinates", ConstSpan(coordinates), ConstSpan(k2x3), error);
        // From here the attributes belong to \"coordinates\", the dataset just written. They are
        // added in the order units, zeta, alpha so that a listing sorted by name can be told from
        // one in order of creation.
        writer->WriteAttribute("units", "m", error);
        writer->WriteAttribute("zeta", ConstSpan(std::vector<int32_t>{7}), error);
        writer->WriteAttribute("alpha", ConstSpan(std::vector<int32_t>{1, 2, 3}), error);
        const std::vector<float> grid = {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f};
        const std::vector<uint64_t> k2x2x2 = {2, 2, 2};
        writer->WriteDataset("grid", ConstSpan(grid), ConstSpan(k2x2x2), error);
        // This value needs 41 bits, so a path that narrowed it to 32 bits anywhere would read back
        // 0.
        writer->WriteAttribute("count", ConstSpan(std::vector<uint64_t>{uint64_t(1) << 40}), error);
        writer->WriteAttribute("spacing", ConstSpan(std::vector<float>{0.25f, 0.5f}), error);
        writer->WriteAttribute("origin", ConstSpan(std::vector<double>{-1.0}), error);
        const std::vector<int32_t> connectivity = {0, 1, 2, -3};
        writer->WriteDataset("connectivity", ConstSpan(connectivity), ConstSpan(std::vector<uint64_t>{4}), error);
        const std::vector<uint8_t> flags = {0, 255, 7};
        writer->WriteDataset("flags", ConstSpan(flags), ConstSpan(std::vector<uint64_t>{3}), error);
        const std::vector<std::string> names = {"a", "abc", ""};
        writer->WriteDataset("names", ConstSpan(names), ConstSpan(std::vector<uint64_t>{3}), error);
        // An empty text is a case of its own, because an HDF5 string type cannot have size zero.
        writer->WriteAttribute("empty", "", error);
        {
            // Inside the child group, attributes go to the child until a dataset is written there.
            // When the scope ends, the parent's own last dataset becomes the target again.
            GroupWriter::GroupScope skinning = writer->EnterGroup("skinning", error);
            writer->WriteAttribute("kind", "linear", error);
        }
        // The parent's last dataset ("names") holds attributes again.
        writer->WriteAttribute("after", "x", error);
    }
    { GroupWriter::GroupScope visual = writer->EnterGroup("visual_mesh", error); }
    { GroupWriter::GroupScope sdf = writer->EnterGroup("sdf", error); }
    const std::vector<float> root = {1, 2, 3, 4, 5, 6};
    // The names run against the alphabet on purpose: readers must list datasets in order of
    // creation, zz_root before aa_root.
    writer->WriteDataset("zz_root", ConstSpan(root), ConstSpan(k6), error);
    writer->WriteDataset("aa_root", ConstSpan(root), ConstSpan(k2x3), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    // Finishing takes the writer over and puts the file under its final name, and it can still
    // fail, hence the second check of the same Error.
    FinishGroupWriter(std::move(writer), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
}

TEST_F(GroupRwH5Test, WrittenFileReadsBackWithEveryTypeRankAndAttribute) {
    const fs::path path = Path("model.tarvo.h5");
    WriteReferenceFile(path);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(FilesInDir(), std::vector<std::string>{"model.tarvo.h5"});

    Error error;
    std::unique_ptr<GroupReader> reader = CreateGroupReaderHDF5(path.string(), error, nullptr);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->GetAllocator(), GetDefaultAllocator());
    // Order of creation again: sorted by name, \"sdf\" would come before \"visual_mesh\".
    EXPECT_EQ(ToVector(reader->GetGroupNames(error)), (std::vector<std::string>{"mesh", "visual_mesh", "sdf"}));
    EXPECT_EQ(ToVector(reader->GetDatasetNames(error)), (std::vector<std::string>{"zz_root", "aa_root"}));
    EXPECT_TRUE(reader->HasAttribute("format"));
    EXPECT_EQ(ReadStringAttribute(*reader, "format", error), "tarvo");
    EXPECT_TRUE(reader->HasGroup("mesh"));
    // The queries look at the kind of object as well as the name, so a group is not reported as a
    // dataset, nor a dataset as a group.
    EXPECT_FALSE(reader->HasDataset("mesh"));
    EXPECT_TRUE(reader->HasDataset("zz_root"));
    EXPECT_FALSE(reader->HasGroup("zz_root"));
    {
        GroupReader::GroupScope mesh = reader->EnterGroup("mesh", error);
        ASSERT_TRUE(mesh);
        EXPECT_EQ(ToVector(reader->GetGroupNames(error)), std::vector<std::string>{"skinning"});
        EXPECT_EQ(ToVector(reader->GetDatasetNames(error)),
                  (std::vector<std::string>{"coordinates", "grid", "connectivity", "flags", "names"}));
        EXPECT_TRUE(ToVector(reader->GetAttributeNames(error)).empty()) << "no dataset read yet: the group's";

        DynamicArray<uint64_t> dims = reader->GetDatasetDims("coordinates", error);
        EXPECT_EQ(std::vector<uint64_t>(dims.begin(), dims.end()), k2x3);
        std::vector<double> coordinates(6);
        reader->ReadDataset("coordinates", Span<double>(coordinates.data(), 6), error);
        EXPECT_EQ(coordinates, (std::vector<double>{0, 1, 2, 3, 4, 5}));
        // Attributes of the dataset just read; written in reverse alphabetical order, listed by name.
        EXPECT_EQ(ToVector(reader->GetAttributeNames(error)), (std::vector<std::string>{"alpha", "units", "zeta"}));
        EXPECT_EQ(reader->GetAttributeNumElements("zeta", error), 1u);
        EXPECT_EQ(reader->GetAttributeNumElements("alpha", error), 3u);
        EXPECT_EQ(ReadSingleValueAttributeInt32(*reader, "zeta", error), 7);
        std::array<int32_t, 3> alpha{};
        reader->ReadAttribute("alpha", Span<int32_t>(alpha.data(), 3), error);
        EXPECT_EQ(alpha, (std::array<int32_t, 3>{1, 2, 3}));
        // An int32 attribute may be read into doubles: numbers are converted when the requested
        // type can take them. The opposite direction, floating point into integers, is refused in
        // a later test.
        std::array<double, 3> alphaAsDouble{};
        reader->ReadAttribute("alpha", Span<double>(alphaAsDouble.data(), 3), error);
        EXPECT_EQ(alphaAsDouble[2], 3.0);
        EXPECT_EQ(reader->GetStringAttributeSize("units", error), 1u);
        ASSERT_TRUE(error.IsOK()) << error.ToString();

        // A double dataset read as floats, a rank-3 float dataset, int32, uint8 and strings.
        std::vector<float> coordinatesAsFloat(6);
        reader->ReadDataset("coordinates", Span<float>(coordinatesAsFloat.data(), 6), error);
        EXPECT_EQ(coordinatesAsFloat[5], 5.0f);
        DynamicArray<float> grid;
        // ReadDatasetOfRank sizes the output itself and returns the extents: 2 x 2 x 2 gives 8
        // values. The caller states only the rank it expects.
        dims = ReadDatasetOfRank(*reader, "grid", 3, grid, error);
        EXPECT_EQ(std::vector<uint64_t>(dims.begin(), dims.end()), (std::vector<uint64_t>{2, 2, 2}));
        ASSERT_EQ(grid.size(), 8u);
        EXPECT_EQ(grid[7], 7.5f);
        std::array<uint64_t, 1> count{};
        // \"count\", \"spacing\" and \"origin\" were written after \"grid\", so they can be found
        // only while \"grid\" is the dataset read last.
        reader->ReadAttribute("count", Span<uint64_t>(count.data(), 1), error);
        EXPECT_EQ(count[0], uint64_t(1) << 40);
        std::array<float, 2> spacing{};
        reader->ReadAttribute("spacing", Span<float>(spacing.data(), 2), error);
        EXPECT_EQ(spacing[1], 0.5f);
        EXPECT_EQ(ReadSingleValueAttributeDouble(*reader, "origin", error), -1.0);
        DynamicArray<int32_t> connectivity;
        ReadDatasetOfRank(*reader, "connectivity", 1, connectivity, error);
        EXPECT_EQ(std::vector<int32_t>(connectivity.begin(), connectivity.end()), (std::vector<int32_t>{0, 1, 2, -3}));
        std::vector<uint8_t> flags(3);
        reader->ReadDataset("flags", Span<uint8_t>(flags.data(), 3), error);
        EXPECT_EQ(flags, (std::vector<uint8_t>{0, 255, 7}));
        // The old contents must be replaced in all three places, also by the stored empty string,
        // which would otherwise leave \"old\" behind.
        std::vector<std::string> names(3, "old");
        reader->ReadDataset("names", Span<std::string>(names.data(), 3), error);
        EXPECT_EQ(names, (std::vector<std::string>{"a", "abc", ""}));
        EXPECT_EQ(ToVector(reader->GetAttributeNames(error)), (std::vector<std::string>{"after", "empty"}));
        // The empty text is stored as one zero byte, so its size is 1, not 0, and the read must
        // overwrite the 'x' with that byte.
        std::vector<char> empty(reader->GetStringAttributeSize("empty", error), 'x');
        reader->ReadAttribute("empty", Span<char>(empty.data(), empty.size()), error);
        EXPECT_EQ(empty, std::vector<char>{'\0'});
        ASSERT_TRUE(error.IsOK()) << error.ToString();
        {
            // Entering a group starts with no dataset read at that level, so attribute queries
            // address \"skinning\" itself and no longer see those of \"names\".
            GroupReader::GroupScope skinning = reader->EnterGroup("skinning", error);
            EXPECT_TRUE(reader->HasAttribute("kind"));
            EXPECT_FALSE(reader->HasAttribute("after"));
            std::vector<char> kind(reader->GetStringAttributeSize("kind", error));
            reader->ReadAttribute("kind", Span<char>(kind.data(), kind.size()), error);
            EXPECT_EQ(std::string(kind.begin(), kind.end()), "linear") << "stored without a terminator";
        }
        EXPECT_TRUE(reader->HasAttribute("after")) << "back to the dataset read last at this level";
        EXPECT_FALSE(reader->HasAttribute("kind"));
    }
    EXPECT_TRUE(reader->HasAttribute("format"));
    EXPECT_TRUE(error.IsOK()) << error.ToString();
}

TEST_F(GroupRwH5Test, StorageFollowsTheFileConventions) {
    const fs::path path = Path("layout.h5");
    Error error;
    {
        // The block ends the writer's life before the file is inspected. With an Error that has
        // not failed, destroying the writer is enough to put the file in place; FinishGroupWriter
        // is not called here.
        std::unique_ptr<GroupWriter> writer = CreateGroupWriterHDF5(path.string(), error);
        const std::vector<double> values = {1, 2, 3, 4, 5, 6};
        writer->WriteDataset("level6", ConstSpan(values), ConstSpan(k2x3), error);
        // Levels are clamped to the range deflate knows: 12 is stored as 9, and the -3 further
        // down counts as 0, which turns compression off.
        writer->SetCompressionLevel(12);
        writer->WriteDataset("level9", ConstSpan(values), ConstSpan(k6), error);
        writer->SetCompressionLevel(6);
        // An extent of zero makes the element count 0 x 3 = 0, which matches the empty span. HDF5
        // does not allow chunk extents of zero, so this dataset is stored contiguous even at level
        // 6.
        const std::vector<uint64_t> k0x3 = {0, 3};
        writer->WriteDataset("empty", Span<const double>(), ConstSpan(k0x3), error);
        writer->SetCompressionLevel(-3);
        writer->WriteDataset("level0", ConstSpan(values), ConstSpan(k2x3), error);
        // The element size is the longest string plus a terminator: \"abc\" gives 3 + 1 = 4, and
        // shorter strings are padded with zeros to that size.
        const std::vector<std::string> strings = {"a", "abc", ""};
        writer->WriteDataset("strings", ConstSpan(strings), ConstSpan(std::vector<uint64_t>{3}), error);
        writer->WriteAttribute("three", "abc", error);
        writer->WriteAttribute("none", "", error);
        writer->WriteAttribute("scalar", ConstSpan(std::vector<int32_t>{4}), error);
        writer->WriteAttribute("vector", ConstSpan(std::vector<int32_t>{4, 5, 6}), error);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
    }
    DatasetLayout layout = InspectDataset(path, "level6");
    EXPECT_EQ(layout.layout, H5D_CHUNKED);
    EXPECT_EQ(layout.chunk, (std::vector<hsize_t>{2, 3})) << "one chunk of the whole extent";
    // The order matters: filters run in this sequence when writing. Shuffle first groups bytes of
    // equal significance, which gives deflate longer runs to compress.
    EXPECT_EQ(layout.filters, (std::vector<H5Z_filter_t>{H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE}));
    EXPECT_EQ(layout.deflateLevel, 6u);
    EXPECT_EQ(layout.typeSize, 8u);
    EXPECT_EQ(InspectDataset(path, "level9").deflateLevel, 9u);
    layout = InspectDataset(path, "empty");
    EXPECT_EQ(layout.layout, H5D_CONTIGUOUS);
    EXPECT_TRUE(layout.filters.empty());
    // Without compression there is no need for chunks, and shuffle is dropped along with deflate.
    layout = InspectDataset(path, "level0");
    EXPECT_EQ(layout.layout, H5D_CONTIGUOUS);
    EXPECT_TRUE(layout.filters.empty());

    layout = InspectDataset(path, "strings");
    EXPECT_EQ(layout.typeClass, H5T_STRING);
    EXPECT_EQ(layout.typeSize, 4u);
    EXPECT_EQ(layout.strpad, H5T_STR_NULLTERM);
    const std::vector<char> expected = {'a', 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 0};
    EXPECT_EQ(RawStringElements(path, "strings"), expected);

    hdf5::ScopedLock lock;
    const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t d = H5Dopen2(f, "strings", H5P_DEFAULT);
    // Returns the size of one element and the class of the dataspace, the two facts that tell a
    // single value from an array.
    const auto attributeFacts = [&](const char* name) {
        const hid_t a = H5Aopen(d, name, H5P_DEFAULT);
        const hid_t type = H5Aget_type(a);
        const hid_t space = H5Aget_space(a);
        const std::pair<size_t, H5S_class_t> facts = {H5Tget_size(type), H5Sget_simple_extent_type(space)};
        H5Sclose(space);
        H5Tclose(type);
        H5Aclose(a);
        return facts;
    };
    // An attribute text is stored without a terminator, so \"abc\" takes 3 bytes, while the empty
    // text still needs 1. One number becomes a scalar and three numbers become a simple array
    // whose elements stay 4 bytes each.
    EXPECT_EQ(attributeFacts("three"), std::make_pair(size_t(3), H5S_SCALAR));
    EXPECT_EQ(attributeFacts("none"), std::make_pair(size_t(1), H5S_SCALAR));
    EXPECT_EQ(attributeFacts("scalar"), std::make_pair(size_t(4), H5S_SCALAR));
    EXPECT_EQ(attributeFacts("vector"), std::make_pair(size_t(4), H5S_SIMPLE));
    H5Dclose(d);
    H5Fclose(f);
}

TEST_F(GroupRwH5Test, FileOpensInH5dump) {
    const fs::path path = Path("dump.h5");
    WriteReferenceFile(path);
    const fs::path out = Path("dump.txt");
    // The quotes keep a path with spaces in one piece, and error output goes to the same text
    // file. An exit status of 0 is the first check, as the shell also returns nonzero when h5dump
    // is not installed.
    const std::string command = "h5dump \"" + path.string() + "\" > \"" + out.string() + "\" 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "h5dump (Debian hdf5-tools) must read the file";
    const std::vector<char> text = ReadAll(out);
    const std::string dump(text.begin(), text.end());
    EXPECT_NE(dump.find("GROUP \"visual_mesh\""), std::string::npos);
    // The element size of the \"names\" dataset: its longest string \"abc\" plus the terminator.
    EXPECT_NE(dump.find("STRSIZE 4;"), std::string::npos);
    EXPECT_NE(dump.find("\"abc\""), std::string::npos);
}

TEST_F(GroupRwH5Test, WriterRecordsItsFailures) {
    Error error;
    std::unique_ptr<GroupWriter> writer = CreateGroupWriterHDF5(Path("errors.h5").string(), error);
    const std::vector<double> values = {1, 2, 3, 4, 5, 6};

    // A dataset needs at least one extent. The refused call creates nothing, and each following
    // case starts with its own Error, because this one would turn later calls into no-ops.
    writer->WriteDataset("a", ConstSpan(values), Span<const uint64_t>(), error);
    EXPECT_STREQ(error.GetMessage(), "Invalid dims.");
    EXPECT_STREQ(error.GetFile(), "tarvo_core/src/utils/group_rw_h5");

    Error mismatch;
    // Six values against an extent of 4: the count is compared with the product of the extents
    // before anything is written.
    writer->WriteDataset("a", ConstSpan(values), ConstSpan(std::vector<uint64_t>{4}), mismatch);
    EXPECT_STREQ(mismatch.GetMessage(), "Total data size does not match the given dimensions.");

    Error tooMany;
    // The writer is at the root, so there is no entered group to leave.
    writer->ExitGroup(tooMany);
    EXPECT_STREQ(tooMany.GetMessage(), "ExitGroup called too many times.");

    Error duplicate;
    { GroupWriter::GroupScope first = writer->EnterGroup("g", duplicate); }
    {
        // HDF5 refuses to create a link whose name is taken, so the group cannot be made twice.
        // The end of this scope must still leave the levels balanced, which the last check of the
        // test relies on.
        GroupWriter::GroupScope second = writer->EnterGroup("g", duplicate);
        EXPECT_STREQ(duplicate.GetMessage(), "Failed to create group");
        EXPECT_TRUE(second) << "a scope is returned all the same";
    }
    Error again;
    writer->WriteDataset("b", ConstSpan(values), ConstSpan(k6), again);
    // The first write of \"b\" succeeds and the second meets the existing name. Datasets, and
    // attributes below, are not overwritten. The Error carries only a general text; the HDF5
    // details go to the log.
    writer->WriteDataset("b", ConstSpan(values), ConstSpan(k6), again);
    EXPECT_STREQ(again.GetMessage(), "HDF5 EXCEPTION (see log for details)");
    Error attribute;
    writer->WriteAttribute("x", "1", attribute);
    writer->WriteAttribute("x", "2", attribute);
    EXPECT_STREQ(attribute.GetMessage(), "HDF5 EXCEPTION (see log for details)");

    // Operations against a failed error do nothing.
    Error failed;
    TARVO_SET_ERROR(failed, "earlier");
    EXPECT_FALSE(writer->EnterGroup("never", failed));
    writer->WriteDataset("never", ConstSpan(values), ConstSpan(k6), failed);
    writer->WriteAttribute("never", "x", failed);
    EXPECT_STREQ(failed.GetMessage(), "earlier");
    Error check;
    // Back at the root, a further exit must fail. Had the refused EnterGroup pushed a level, this
    // call would have succeeded by popping it.
    writer->ExitGroup(check);
    EXPECT_STREQ(check.GetMessage(), "ExitGroup called too many times.") << "nothing was pushed";
}

TEST_F(GroupRwH5Test, FailedWriteKeepsThePreviousFile) {
    using Create = std::unique_ptr<GroupWriter> (*)(std::string_view, Error&);
    struct Case {
        const char* name;
        Create create;
    };
    // Both writers must give the same guarantees, so they run through the same steps. The earlier
    // file is written anew in each round because the last step of the round replaces it.
    for (const Case& c : {Case{"in memory", &CreateGroupWriterHDF5}, Case{"on disk", &CreateStreamingGroupWriterHDF5}}) {
        SCOPED_TRACE(c.name);
        const fs::path path = Path("keep.h5");
        WriteReferenceFile(path);
        const std::vector<char> before = ReadAll(path);

        Error error;
        {
            std::unique_ptr<GroupWriter> writer = c.create(path.string(), error);
            ASSERT_TRUE(writer);
            // Two values for an extent of 6 make the write fail. The writer is then merely
            // destroyed, without finishing, and has to remove its own traces.
            writer->WriteDataset("a", ConstSpan(std::vector<double>{1, 2}), ConstSpan(k6), error);
            EXPECT_FALSE(error.IsOK());
        }
        EXPECT_EQ(ReadAll(path), before);
        EXPECT_EQ(FilesInDir(), std::vector<std::string>{"keep.h5"});

        // An abandoned write (the caller's error failed elsewhere) keeps it too.
        Error other;
        std::unique_ptr<GroupWriter> writer = c.create(path.string(), other);
        writer->WriteDataset("partial", ConstSpan(std::vector<double>{1}), ConstSpan(std::vector<uint64_t>{1}), other);
        TARVO_SET_ERROR(other, "caller failed");
        // The writer itself met no error here. Finishing with an Error that failed elsewhere must
        // discard the new data rather than replace the good file.
        FinishGroupWriter(std::move(writer), other);
        EXPECT_EQ(ReadAll(path), before);
        EXPECT_EQ(FilesInDir(), std::vector<std::string>{"keep.h5"});

        // A complete write replaces it.
        Error ok;
        writer = c.create(path.string(), ok);
        writer->WriteDataset("only", ConstSpan(std::vector<double>{1}), ConstSpan(std::vector<uint64_t>{1}), ok);
        FinishGroupWriter(std::move(writer), ok);
        ASSERT_TRUE(ok.IsOK());
        std::unique_ptr<GroupReader> reader = CreateGroupReaderHDF5(path.string(), ok, nullptr);
        EXPECT_EQ(ToVector(reader->GetDatasetNames(ok)), std::vector<std::string>{"only"});
        EXPECT_EQ(FilesInDir(), std::vector<std::string>{"keep.h5"});

        Error folder;
        // A path that names a folder must fail when the writer is created, not only after all the
        // data has been written.
        EXPECT_FALSE(c.create(_dir.path().string(), folder));
        EXPECT_STREQ(folder.GetMessage(), "Failed to create HDF5 file");
    }
}

// A streaming writer's file is on disk beside the target from the start and grows as it is
// written; the target appears (or is replaced) only when the writer finishes.
TEST_F(GroupRwH5Test, StreamingWriterWritesBesideTheTargetUntilItFinishes) {
    // Finds the writer's temporary file by the start of its name and returns an empty path when
    // there is none. It iterates over \"out\", so that folder has to exist when this is called.
    const auto sideFile = [this]() -> fs::path {
        for (const auto& entry : fs::directory_iterator(Path("out"))) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".rec.h5.tarvo-", 0) == 0) {
                return entry.path();
            }
        }
        return {};
    };
    // Through a link, and keeping the earlier file's permissions.
    const fs::path target = Path("out/rec.h5");
    const fs::path link = Path("link.h5");
    Error error;
    std::unique_ptr<GroupWriter> writer = CreateStreamingGroupWriterHDF5(target.string(), error);
    ASSERT_TRUE(writer) << error.GetMessage();
    const fs::path side = sideFile();
    ASSERT_FALSE(side.empty()) << "the missing folder was created and the file made in it";
    EXPECT_FALSE(fs::exists(target));
    // At level 0 the bytes on disk equal the raw data. A constant block would otherwise compress
    // to almost nothing and the growth checks below could not hold.
    writer->SetCompressionLevel(0);
    // 4 MiB per dataset: far beyond what HDF5 caches of raw data.
    const std::vector<float> block(size_t(1) << 20, 1.5f);
    const std::vector<uint64_t> extents = {block.size()};
    uintmax_t last = fs::file_size(side);
    for (int i = 0; i < 3; ++i) {
        writer->WriteDataset("block" + std::to_string(i), ConstSpan(block), ConstSpan(extents), error);
        ASSERT_TRUE(error.IsOK());
        const uintmax_t size = fs::file_size(side);
        // 2^20 floats are 4,194,304 bytes, so the file must grow by at least that much with each
        // dataset. This shows that data reaches the disk during the write and is not gathered in
        // memory until the end.
        EXPECT_GE(size, last + block.size() * sizeof(float)) << i;
        last = size;
    }
    EXPECT_FALSE(fs::exists(target));
    FinishGroupWriter(std::move(writer), error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_FALSE(fs::exists(side));
    EXPECT_TRUE(sideFile().empty());
    std::unique_ptr<GroupReader> reader = CreateGroupReaderHDF5(target.string(), error, nullptr);
    ASSERT_TRUE(reader);
    EXPECT_EQ(ToVector(reader->GetDatasetNames(error)), (std::vector<std::string>{"block0", "block1", "block2"}));
    std::vector<float> back(block.size());
    reader->ReadDataset("block2", Span<float>(back.data(), back.size()), error);
    EXPECT_EQ(back, block);
    // Lets go of the target before it is changed and replaced below.
    reader.reset();

    // This is mode 0640, which differs from the 0644 that the common umask of 022 would give, so
    // permissions carried over from the old file can be told from fresh ones.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(target, link);
    writer = CreateStreamingGroupWriterHDF5(link.string(), error);
    ASSERT_TRUE(writer);
    EXPECT_FALSE(sideFile().empty()) << "beside the file the link names";
    writer->WriteAttribute("again", "yes", error);
    FinishGroupWriter(std::move(writer), error);
    ASSERT_TRUE(error.IsOK());
    // Finishing must replace the file the link points to. Putting the new file at the given path
    // would turn the link itself into a regular file and leave the target unchanged.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    reader = CreateGroupReaderHDF5(target.string(), error, nullptr);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->HasAttribute("again"));
    // The new file takes the place of the old one as a whole: nothing is merged, so the three
    // blocks are gone.
    EXPECT_TRUE(reader->GetDatasetNames(error).empty());
}

TEST_F(GroupRwH5Test, ReaderRecordsItsFailures) {
    const fs::path path = Path("reader.h5");
    WriteReferenceFile(path);
    Error error;
    std::unique_ptr<GroupReader> reader = CreateGroupReaderHDF5(path.string(), error, nullptr);
    // This scope stays open to the end of the test, so all names below are looked up relative to
    // \"mesh\".
    GroupReader::GroupScope mesh = reader->EnterGroup("mesh", error);

    // The value -1 does not occur in the data, so it reveals a partial read. The size is checked
    // before any transfer, since reading six values into room for five would run past the span.
    std::vector<float> tooShort(5, -1.0f);
    reader->ReadDataset("coordinates", Span<float>(tooShort.data(), 5), error);
    EXPECT_STREQ(error.GetMessage(), "Span size does not match dataset size.");
    EXPECT_EQ(tooShort, std::vector<float>(5, -1.0f)) << "the span stays as it was";

    struct Case {
        const char* name;
        std::function<void(Error&)> run;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"strings into a short span",
         [&](Error& e) {
             std::vector<std::string> out(2);
             reader->ReadDataset("names", Span<std::string>(out.data(), 2), e);
         },
         "Span size does not match dataset size."},
        {"missing dataset", [&](Error& e) { reader->GetDatasetDims("none", e); },
         "HDF5 EXCEPTION (see log for details)"},
        {"numbers as strings",
         [&](Error& e) {
             // Six strings match the six numbers in count, so it is the type check that has to
             // refuse this read and not the size check.
             std::vector<std::string> out(6);
             reader->ReadDataset("coordinates", Span<std::string>(out.data(), 6), e);
         },
         "Dataset is not a string dataset."},
        {"wrong rank",
         [&](Error& e) {
             // \"coordinates\" has the extents 2 x 3, thus rank 2, where the caller asks for rank
             // 1.
             DynamicArray<float> out;
             ReadDatasetOfRank(*reader, "coordinates", 1, out, e);
         },
         "Dataset has the wrong number of dimensions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Error for each case: a failed one would make the call return early and keep the
        // earlier message.
        Error e;
        c.run(e);
        EXPECT_STREQ(e.GetMessage(), c.message);
    }

    Error attributes;
    std::vector<float> coordinates(6);
    // A successful read makes \"coordinates\" the target of the attribute calls that follow;
    // \"zeta\", \"units\" and \"alpha\" are stored there.
    reader->ReadDataset("coordinates", Span<float>(coordinates.data(), 6), attributes);
    EXPECT_EQ(reader->GetStringAttributeSize("zeta", attributes), 0u);
    EXPECT_STREQ(attributes.GetMessage(), "Attribute is not a string type.");
    Error notString;
    std::vector<char> chars(4);
    reader->ReadAttribute("zeta", Span<char>(chars.data(), 4), notString);
    EXPECT_STREQ(notString.GetMessage(), "Attribute is not a string type.");
    Error stringSize;
    // \"m\" takes one byte and the span has four. The sizes must match exactly, so a span that is
    // too large is refused as well.
    reader->ReadAttribute("units", Span<char>(chars.data(), 4), stringSize);
    EXPECT_STREQ(stringSize.GetMessage(), "Span size does not match string attribute size.");
    Error numberSize;
    std::vector<int32_t> two(2);
    reader->ReadAttribute("alpha", Span<int32_t>(two.data(), 2), numberSize);
    EXPECT_STREQ(numberSize.GetMessage(), "Span size does not match attribute size.");
    Error single;
    ReadSingleValueAttributeInt32(*reader, "alpha", single);
    EXPECT_STREQ(single.GetMessage(), "Attribute is not a single value");
    Error missingAttribute;
    EXPECT_EQ(reader->GetAttributeNumElements("none", missingAttribute), 0u);
    EXPECT_STREQ(missingAttribute.GetMessage(), "HDF5 EXCEPTION (see log for details)");

    // Entering a missing group pushes nothing; later calls with the same error do nothing.
    Error enter;
    EXPECT_FALSE(reader->EnterGroup("missing", enter));
    EXPECT_STREQ(enter.GetMessage(), "HDF5 EXCEPTION (see log for details)");
    EXPECT_TRUE(reader->GetGroupNames(enter).empty());
    EXPECT_TRUE(reader->HasGroup("skinning")) << "still inside mesh";

    bool loggedDetail = false;
    // The Error holds only the fixed text, so the library's own description has to be looked for
    // in the log, on the error channel and at the start of a message.
    for (const auto& message : Messages()) {
        loggedDetail =
            loggedDetail || (message.channel == LogChannel::Error && message.message.rfind("HDF5 EXCEPTION: ", 0) == 0);
    }
    EXPECT_TRUE(loggedDetail);
}

TEST_F(GroupRwH5Test, FailedReadsNameTheObjectByItsPath) {
    const fs::path path = Path("named.h5");
    WriteReferenceFile(path);
    Error error;
    std::unique_ptr<GroupReader> reader = CreateGroupReaderHDF5(path.string(), error, nullptr);
    ASSERT_TRUE(reader);
    std::vector<float> five(5);
    // Shared by the cases that must refuse to read integers; the check after the loop expects that
    // none of them has changed a value.
    std::vector<int32_t> ints(8, -1);
    struct Case {
        const char* name;
        std::function<void(Error&)> run;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"root dataset into a short span",
         [&](Error& e) { reader->ReadDataset("zz_root", Span<float>(five.data(), 5), e); },
         "HDF5 dataset '/zz_root': Span size does not match dataset size."},
        {"missing dataset", [&](Error& e) { reader->GetDatasetDims("none", e); },
         "HDF5 dataset '/none': the library refused the read"},
        {"missing group", [&](Error& e) { reader->EnterGroup("nowhere", e); },
         "HDF5 group '/nowhere': the library refused the read"},
        {"floats read as integers",
         [&](Error& e) {
             // The scope ends with the lambda, so the next case starts at the root again even
             // though this one fails.
             GroupReader::GroupScope mesh = reader->EnterGroup("mesh", e);
             reader->ReadDataset("grid", Span<int32_t>(ints.data(), 8), e);
         },
         "HDF5 dataset '/mesh/grid': Dataset is not an integer dataset."},
        {"wrong rank",
         [&](Error& e) {
             GroupReader::GroupScope mesh = reader->EnterGroup("mesh", e);
             DynamicArray<float> out;
             ReadDatasetOfRank(*reader, "coordinates", 1, out, e);
         },
         "HDF5 dataset '/mesh/coordinates': Dataset has the wrong number of dimensions"},
        {"attribute into a short span",
         [&](Error& e) {
             GroupReader::GroupScope mesh = reader->EnterGroup("mesh", e);
             std::vector<double> coordinates(6);
             reader->ReadDataset("coordinates", Span<double>(coordinates.data(), 6), e);
             reader->ReadAttribute("alpha", Span<int32_t>(ints.data(), 2), e);
         },
         "HDF5 attribute 'alpha' of '/mesh/coordinates': Span size does not match attribute size."},
        {"float attribute read as an integer",
         [&](Error& e) {
             GroupReader::GroupScope mesh = reader->EnterGroup("mesh", e);
             std::vector<float> grid(8);
             reader->ReadDataset("grid", Span<float>(grid.data(), 8), e);
             // \"origin\" holds one value, so the count is right and the refusal comes from its
             // floating-point type.
             ReadSingleValueAttributeInt32(*reader, "origin", e);
         },
         "HDF5 attribute 'origin' of '/mesh/grid': Attribute is not an integer attribute."},
        {"attribute of several values",
         [&](Error& e) {
             GroupReader::GroupScope mesh = reader->EnterGroup("mesh", e);
             std::vector<double> coordinates(6);
             reader->ReadDataset("coordinates", Span<double>(coordinates.data(), 6), e);
             ReadSingleValueAttributeInt32(*reader, "alpha", e);
         },
         "HDF5 attribute 'alpha' of '/mesh/coordinates': Attribute is not a single value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log keeps growing over the cases. Remembering its length limits the search to
        // messages of this case, so an earlier match cannot satisfy a later one.
        const size_t before = Messages().size();
        Error e;
        c.run(e);
        EXPECT_FALSE(e.IsOK());
        std::vector<std::string> logged;
        for (size_t i = before; i < Messages().size(); ++i) {
            logged.push_back(Messages()[i].message);
        }
        // Log messages end with a line break, which the expected texts leave out. The whole
        // message is compared, including the path from the root, while the Error's own text does
        // not name the object.
        EXPECT_NE(std::find(logged.begin(), logged.end(), std::string(c.logged) + "\n"), logged.end())
            << ::testing::PrintToString(logged);
    }
    EXPECT_EQ(ints, std::vector<int32_t>(8, -1)) << "refused reads leave the span as it was";
}

// Datasets whose declared extents need more data than the file holds: a file of a few kilobytes
// declaring hundreds of megabytes of never-written data.
TEST_F(GroupRwH5Test, DeclaredSizesTheFileCannotHoldAreRefusedBeforeAllocating) {
    const fs::path path = Path("declared.h5");
    // 2^24 rows of 3 floats declare 201,326,592 bytes, or 192 MiB.
    constexpr hsize_t kRows = hsize_t(1) << 24;
    {
        hdf5::ScopedLock lock;
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hsize_t dims[2] = {kRows, 3};
        const hid_t space = H5Screate_simple(2, dims, nullptr);
        // Contiguous, allocated only when written, and never written.
        const hid_t late = H5Pcreate(H5P_DATASET_CREATE);
        // With late allocation HDF5 reserves no file space for the contiguous data until the first
        // write, which never comes, so only the description is stored.
        H5Pset_alloc_time(late, H5D_ALLOC_TIME_LATE);
        H5Dclose(H5Dcreate2(file, "unwritten", H5T_NATIVE_FLOAT, space, H5P_DEFAULT, late, H5P_DEFAULT));
        // Compressed chunks of which only the first is written.
        const hid_t chunked = H5Pcreate(H5P_DATASET_CREATE);
        // Chunks of 1024 rows split the dataset into 16,384 chunks, of which a single one will
        // exist in the file.
        const hsize_t chunk[2] = {1024, 3};
        H5Pset_chunk(chunked, 2, chunk);
        H5Pset_deflate(chunked, 6);
        const hid_t sparse = H5Dcreate2(file, "sparse", H5T_NATIVE_FLOAT, space, H5P_DEFAULT, chunked, H5P_DEFAULT);
        const std::vector<float> first(1024 * 3, 1.0f);
        const hid_t memory = H5Screate_simple(2, chunk, nullptr);
        const hsize_t start[2] = {0, 0};
        // Selects the rows 0 to 1023 in the file. Without stride and block, the count equals the
        // number of elements along each extent, so the selection matches the memory space of 1024
        // x 3.
        H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, chunk, nullptr);
        H5Dwrite(sparse, H5T_NATIVE_FLOAT, memory, space, H5P_DEFAULT, first.data());
        H5Sclose(memory);
        H5Dclose(sparse);
        H5Pclose(chunked);
        H5Pclose(late);
        H5Sclose(space);
        H5Fclose(file);
    }
    // Makes sure the setup really gives a small file. The one chunk is 12,288 bytes even before
    // compression.
    ASSERT_LT(fs::file_size(path), 64u * 1024u);
    Error error;
    std::unique_ptr<GroupReader> reader = CreateGroupReaderHDF5(path.string(), error, nullptr);
    ASSERT_TRUE(reader);
    for (const char* name : {"unwritten", "sparse"}) {
        SCOPED_TRACE(name);
        Error dims;
        // The extents themselves are refused, so a caller that sizes its buffer from them never
        // sees the huge numbers.
        EXPECT_TRUE(reader->GetDatasetDims(name, dims).empty());
        EXPECT_STREQ(dims.GetMessage(), "Dataset is larger than the file can hold.");
        Error read;
        DynamicArray<float> out;
        ReadDatasetOfRank(*reader, name, 2, out, read);
        EXPECT_STREQ(read.GetMessage(), "Dataset is larger than the file can hold.");
        EXPECT_EQ(out.capacity(), 0u) << "nothing was allocated";
    }

    // Compressed data may legitimately expand a thousandfold: zeros written by the writer.
    const fs::path zerosPath = Path("zeros.h5");
    // 2^22 floats are 16 MiB of zeros, and the file must stay below a hundredth of that, 167,772
    // bytes. Comparing declared size with file size alone would refuse it, so the limit has to
    // allow for what deflate can achieve, roughly 1000 to 1.
    const std::vector<float> zeros(size_t(1) << 22, 0.0f);
    std::unique_ptr<GroupWriter> writer = CreateGroupWriterHDF5(zerosPath.string(), error);
    writer->WriteDataset("zeros", ConstSpan(zeros), ConstSpan(std::vector<uint64_t>{zeros.size()}), error);
    FinishGroupWriter(std::move(writer), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_LT(fs::file_size(zerosPath), zeros.size() * sizeof(float) / 100);
    reader = CreateGroupReaderHDF5(zerosPath.string(), error, nullptr);
    DynamicArray<float> back;
    ReadDatasetOfRank(*reader, "zeros", 1, back, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(back.size(), zeros.size());
}

TEST_F(GroupRwH5Test, QueriesAnswerFalseForNamesHdf5CannotLookUp) {
    const fs::path path = Path("links.h5");
    WriteReferenceFile(path);
    {
        hdf5::ScopedLock lock;
        const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        // HDF5 stores a soft link as plain text and does not look for its target, so a link to
        // nothing can be created.
        H5Lcreate_soft("/nowhere", f, "dangling", H5P_DEFAULT, H5P_DEFAULT);
        H5Lcreate_soft("/mesh", f, "soft_mesh", H5P_DEFAULT, H5P_DEFAULT);
        H5Fclose(f);
    }
    Error error;
    std::unique_ptr<GroupReader> reader = CreateGroupReaderHDF5(path.string(), error, nullptr);
    // H5Lexists reports an error, not false, when an earlier step of a path is missing, as in
    // \"missing/child\". The queries have no Error parameter, so they must turn such cases into a
    // plain false. The last two names denote the group itself, which is no dataset.
    for (const char* name : {"", "dangling", "missing/child", "mesh/missing/child", "/", "."}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(reader->HasDataset(name));
        EXPECT_FALSE(reader->HasAttribute(name));
    }
    EXPECT_FALSE(reader->HasGroup(""));
    EXPECT_FALSE(reader->HasGroup("dangling"));
    // A path of several steps is accepted by this reader when each step exists. The reader over
    // bytes, tested below, refuses such paths.
    EXPECT_TRUE(reader->HasGroup("mesh/skinning"));
    // Soft links are not listed as children.
    EXPECT_EQ(ToVector(reader->GetGroupNames(error)), (std::vector<std::string>{"mesh", "visual_mesh", "sdf"}));
    EXPECT_TRUE(error.IsOK());
}

// Whether the log holds an error containing text.
bool LoggedError(const std::vector<testing::LoggedMessage>& messages, const std::string& text) {
    return std::any_of(messages.begin(), messages.end(), [&](const testing::LoggedMessage& message) {
        return message.channel == LogChannel::Error && message.message.find(text) != std::string::npos;
    });
}

// Names that libhdf5 resolves but no listing shows (soft and external links, paths, the group
// itself) and a group deeper than the check of the image walks: a reader of the image's bytes
// refuses them as it refuses missing names, and still reads every listed name.
TEST_F(GroupRwH5Test, ReaderFromBytesOpensOnlyWhatItsCheckWalked) {
    const fs::path path = Path("unlisted.h5");
    const fs::path outside = Path("outside.h5");
    WriteReferenceFile(path);
    // \"chain\" is level 1 and the nested groups named \"c\" are levels 2 to 17, one level more
    // than the check enters.
    constexpr int kChainLevels = 17;
    {
        hdf5::ScopedLock lock;
        const hid_t other = H5Fcreate(outside.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t payload = H5Gcreate2(other, "payload", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        const hsize_t one = 1;
        const hid_t space = H5Screate_simple(1, &one, nullptr);
        const hid_t secret = H5Dcreate2(payload, "secret", H5T_NATIVE_FLOAT, space, H5P_DEFAULT, H5P_DEFAULT,
                                        H5P_DEFAULT);
        H5Dclose(secret);
        H5Sclose(space);
        H5Gclose(payload);
        H5Fclose(other);

        const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        H5Lcreate_soft("/mesh", f, "soft_mesh", H5P_DEFAULT, H5P_DEFAULT);
        H5Lcreate_soft("/zz_root", f, "soft_root", H5P_DEFAULT, H5P_DEFAULT);
        // An external link stores a file name and a path within that file, so following it opens a
        // second file on disk.
        H5Lcreate_external(outside.c_str(), "/payload", f, "outside", H5P_DEFAULT, H5P_DEFAULT);
        hid_t parent = H5Gcreate2(f, "chain", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        for (int level = 2; level <= kChainLevels; ++level) {
            const hid_t child = H5Gcreate2(parent, "c", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
            // The child holds its place in the file by its link, so the parent's handle can be
            // closed at once and only one handle is open at a time.
            H5Gclose(parent);
            parent = child;
        }
        H5Gclose(parent);
        H5Fclose(f);
    }
    const std::vector<char> bytes = ReadAll(path);
    Error error;
    std::unique_ptr<GroupReader> fromPath = CreateGroupReaderHDF5(path.string(), error, nullptr);
    std::unique_ptr<GroupReader> fromBytes = CreateGroupReaderFromBytesHDF5(Span<const char>(bytes), error, nullptr);
    ASSERT_TRUE(fromPath && fromBytes) << error.ToString();
    Error missing;
    // Records what a truly missing name gives. The refusals below are compared with this message,
    // so a caller cannot tell from the Error whether a name is absent or just not listed.
    EXPECT_FALSE(fromPath->EnterGroup("absent", missing));
    ASSERT_FALSE(missing.IsOK());

    for (const char* name : {"soft_mesh", "outside", "mesh/skinning", "/mesh", ".", "", "..", "absent"}) {
        SCOPED_TRACE(name);
        // libhdf5 resolves links, paths and \".\", but it has no name for the parent group, so
        // \"..\" fails like any missing name.
        const bool reachable = std::string(name) != "" && std::string(name) != ".." && std::string(name) != "absent";
        Error pathError;
        // The scope is a temporary that ends with this statement, so the reader is back at the
        // root before the next name is tried.
        EXPECT_EQ(bool(fromPath->EnterGroup(name, pathError)), reachable) << "libhdf5 resolves the name";
        EXPECT_FALSE(fromBytes->HasGroup(name));
        Error refused;
        EXPECT_FALSE(fromBytes->EnterGroup(name, refused));
        EXPECT_STREQ(refused.GetMessage(), missing.GetMessage());
    }
    EXPECT_TRUE(LoggedError(Messages(), "no group of that name is listed in the checked file image"));
    for (const char* name : {"soft_root", "outside/secret", "mesh/grid", "/zz_root", "", "absent"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fromBytes->HasDataset(name));
        Error dims;
        EXPECT_TRUE(fromBytes->GetDatasetDims(name, dims).empty());
        EXPECT_STREQ(dims.GetMessage(), missing.GetMessage());
        std::vector<float> one(1, -1.0f);
        Error numbers;
        // \"/zz_root\" holds six values, so a span of one would also fail the size check. The
        // expected message shows that the name is refused first, before the dataset is looked at.
        fromBytes->ReadDataset(name, Span<float>(one.data(), 1), numbers);
        EXPECT_STREQ(numbers.GetMessage(), missing.GetMessage());
        EXPECT_EQ(one[0], -1.0f);
        std::vector<std::string> strings(1);
        Error text;
        fromBytes->ReadDataset(name, Span<std::string>(strings.data(), 1), text);
        EXPECT_STREQ(text.GetMessage(), missing.GetMessage());
    }
    Error pathDims;
    // The link leads to \"zz_root\", which has the single extent 6.
    EXPECT_EQ(fromPath->GetDatasetDims("soft_root", pathDims).size(), 1u) << "libhdf5 resolves it";

    // The check enters the chain's first 16 levels and lists the 17th without entering it.
    {
        std::vector<GroupReader::GroupScope> scopes;
        scopes.push_back(fromBytes->EnterGroup("chain", error));
        // Starting from \"chain\" at level 1, the loop enters levels 2 to 16, which makes 16
        // scopes. It stops early if an entry fails, so the ASSERT after it reports the first one
        // refused.
        for (int level = 2; level < kChainLevels && scopes.back(); ++level) {
            scopes.push_back(fromBytes->EnterGroup("c", error));
        }
        ASSERT_TRUE(scopes.back()) << error.ToString();
        EXPECT_EQ(scopes.size(), size_t(kChainLevels - 1));
        // The 17th level is listed by its parent, so the query says yes, while entering it is
        // refused because its contents were not walked.
        EXPECT_TRUE(fromBytes->HasGroup("c"));
        Error deeper;
        EXPECT_FALSE(fromBytes->EnterGroup("c", deeper));
        EXPECT_STREQ(deeper.GetMessage(), missing.GetMessage());
        EXPECT_TRUE(LoggedError(Messages(), "the group lies deeper than the check of the file image reached"));
        // Scopes must end from the innermost outward. A vector does not specify the order in which
        // it destroys its elements, so they are taken off the back one by one.
        while (!scopes.empty()) {
            scopes.pop_back();
        }
    }

    // Listed names read as before, after the refusals and back at the root.
    EXPECT_EQ(ToVector(fromBytes->GetGroupNames(error)),
              (std::vector<std::string>{"mesh", "visual_mesh", "sdf", "chain"}));
    EXPECT_TRUE(fromBytes->HasGroup("mesh"));
    EXPECT_TRUE(fromBytes->HasDataset("zz_root"));
    std::vector<float> root(6);
    fromBytes->ReadDataset("zz_root", Span<float>(root.data(), root.size()), error);
    EXPECT_EQ(root, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    GroupReader::GroupScope mesh = fromBytes->EnterGroup("mesh", error);
    ASSERT_TRUE(mesh) << error.ToString();
    const DynamicArray<uint64_t> dims = fromBytes->GetDatasetDims("coordinates", error);
    EXPECT_EQ(std::vector<uint64_t>(dims.begin(), dims.end()), (std::vector<uint64_t>{2, 3}));
    std::vector<double> coordinates(6);
    fromBytes->ReadDataset("coordinates", Span<double>(coordinates.data(), coordinates.size()), error);
    EXPECT_EQ(coordinates, (std::vector<double>{0, 1, 2, 3, 4, 5}));
    std::vector<std::string> names(3);
    fromBytes->ReadDataset("names", Span<std::string>(names.data(), names.size()), error);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "abc", ""}));
    {
        // The inner block returns the reader to \"mesh\" before the last lookup, which would not
        // find \"grid\" from within \"skinning\".
        GroupReader::GroupScope skinning = fromBytes->EnterGroup("skinning", error);
        ASSERT_TRUE(skinning);
        EXPECT_EQ(ReadStringAttribute(*fromBytes, "kind", error), "linear");
    }
    EXPECT_TRUE(fromBytes->HasDataset("grid")) << "back in mesh";
    EXPECT_TRUE(error.IsOK()) << error.ToString();
}

// Processes this test process has started since it began, counted by a fork handler.
std::atomic<int> g_forks{0};

// The first call registers the handler, and the static keeps it from being registered twice, which
// would count each fork double. The counter rises in the parent after a fork. Only differences
// between two calls are meaningful, as forks before the first call are not counted.
int ForksSoFar() {
    static const bool registered = pthread_atfork(nullptr, [] { ++g_forks; }, nullptr) == 0;
    EXPECT_TRUE(registered);
    return g_forks.load();
}

// A dataset too large for the image's first check is read first in a child of its own, each time
// it is asked for; datasets the check read are read directly.
TEST_F(GroupRwH5Test, ReaderFromBytesReadsWhatItsCheckLeftOutInAChildFirst) {
    const fs::path path = Path("large.h5");
    // 16,777,217 elements of one byte each, one more than 2^24.
    const uint64_t kLarge = (uint64_t(1) << 24) + 1;
    {
        Error error;
        std::unique_ptr<GroupWriter> writer = CreateGroupWriterHDF5(path.string(), error);
        std::vector<uint8_t> large(kLarge, 0);
        // The last element differs from the rest, so a read that stops short is noticed. The zeros
        // keep the compressed file small.
        large.back() = 9;
        writer->WriteDataset("large", ConstSpan(large), ConstSpan(std::vector<uint64_t>{kLarge}), error);
        // Written before \"small\" so that it belongs to \"large\".
        writer->WriteAttribute("units", "mm", error);
        writer->WriteDataset("small", ConstSpan(std::vector<uint8_t>{1, 2}), ConstSpan(std::vector<uint64_t>{2}),
                             error);
        FinishGroupWriter(std::move(writer), error);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
    }
    const std::vector<char> bytes = ReadAll(path);
    Error error;
    std::unique_ptr<GroupReader> reader = CreateGroupReaderFromBytesHDF5(Span<const char>(bytes), error, nullptr);
    ASSERT_TRUE(reader) << error.ToString();

    // Taken after the reader exists, so that processes started while it was being created do not
    // count.
    int forks = ForksSoFar();
    std::vector<uint8_t> small(2);
    reader->ReadDataset("small", Span<uint8_t>(small.data(), small.size()), error);
    EXPECT_EQ(small, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(ForksSoFar(), forks) << "the check read it";

    // The second round must fork again: a successful first read is not remembered for the next
    // one.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        forks = ForksSoFar();
        // Filled with 7, which is neither the 0 expected at the front nor the 9 at the back, so
        // both ends must come from the read.
        std::vector<uint8_t> large(kLarge, 7);
        reader->ReadDataset("large", Span<uint8_t>(large.data(), large.size()), error);
        EXPECT_EQ(ForksSoFar(), forks + 1);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
        EXPECT_EQ(large.front(), 0);
        EXPECT_EQ(large.back(), 9);
        // The child did only a trial read. The reader in this process must still have made
        // \"large\" the target for attributes.
        EXPECT_EQ(ReadStringAttribute(*reader, "units", error), "mm");
    }
    EXPECT_TRUE(error.IsOK()) << error.ToString();
}

TEST_F(GroupRwH5Test, VariableLengthStringsAreRefused) {
    const fs::path path = Path("vlen.h5");
    {
        hdf5::ScopedLock lock;
        const hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t type = H5Tcopy(H5T_C_S1);
        // For a variable-length type the memory holds pointers to strings, so the array of two
        // pointers serves the dataset, and the scalar attribute below uses only the first of them.
        H5Tset_size(type, H5T_VARIABLE);
        const hsize_t two = 2;
        const hid_t space = H5Screate_simple(1, &two, nullptr);
        const char* values[2] = {"one", "two"};
        const hid_t d = H5Dcreate2(f, "strings", type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values);
        const hid_t scalar = H5Screate(H5S_SCALAR);
        const hid_t a = H5Acreate2(f, "text", type, scalar, H5P_DEFAULT, H5P_DEFAULT);
        H5Awrite(a, type, values);
        // An array of three fixed-length strings does not fit a span of one string's size.
        const hid_t fixed = H5Tcopy(H5T_C_S1);
        H5Tset_size(fixed, 4);
        const hsize_t three = 3;
        const hid_t space3 = H5Screate_simple(1, &three, nullptr);
        const hid_t a3 = H5Acreate2(f, "texts", fixed, space3, H5P_DEFAULT, H5P_DEFAULT);
        // Three elements of 4 bytes take 12 characters, filled without any terminator.
        H5Awrite(a3, fixed, "abcdefghijkl");
        H5Aclose(a3);
        H5Sclose(space3);
        H5Tclose(fixed);
        H5Aclose(a);
        H5Sclose(scalar);
        H5Dclose(d);
        H5Sclose(space);
        H5Tclose(type);
        H5Fclose(f);
    }
    Error error;
    const std::vector<char> bytes = ReadAll(path);
    std::unique_ptr<GroupReader> reader = CreateGroupReaderFromBytesHDF5(Span<const char>(bytes), error, nullptr);
    ASSERT_TRUE(reader);
    std::vector<std::string> out(2);
    reader->ReadDataset("strings", Span<std::string>(out.data(), 2), error);
    EXPECT_STREQ(error.GetMessage(), "Variable-length string datasets are not supported.");
    Error attribute;
    std::vector<char> text(8);
    // \"text\" belongs to the root group. It is found there because the refused dataset read did
    // not become the target for attributes.
    reader->ReadAttribute("text", Span<char>(text.data(), 8), attribute);
    EXPECT_STREQ(attribute.GetMessage(), "Variable-length string attributes are not supported.");
    Error array;
    std::vector<char> four(4, 'x');
    // The span has room for one element of 4 bytes, but the attribute has three. Comparing with
    // the element size alone would let HDF5 write 12 bytes into 4, so the number of elements has
    // to count too.
    reader->ReadAttribute("texts", Span<char>(four.data(), 4), array);
    EXPECT_STREQ(array.GetMessage(), "Span size does not match string attribute size.");
    EXPECT_EQ(four, std::vector<char>(4, 'x'));
}

TEST_F(GroupRwH5Test, ReaderFromBytesUsesTheGivenAllocator) {
    const fs::path path = Path("bytes.h5");
    WriteReferenceFile(path);
    const std::vector<char> bytes = ReadAll(path);
    // Declared before the reader so that it is destroyed after it; the reader and the arrays it
    // returns refer to this allocator by pointer.
    DefaultAllocator allocator;
    Error error;
    std::unique_ptr<GroupReader> reader = CreateGroupReaderFromBytesHDF5(Span<const char>(bytes), error, &allocator);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->GetAllocator(), &allocator);
    EXPECT_EQ(reader->GetGroupNames(error).GetAllocator(), &allocator);
    EXPECT_EQ(reader->GetDatasetDims("zz_root", error).GetAllocator(), &allocator);

    // The size includes the closing zero, 21 bytes in all. Bytes that are not HDF5 and a path that
    // does not exist each give a null reader with their own message.
    const char text[] = "plain text, not HDF5";
    Error notHdf5;
    EXPECT_FALSE(CreateGroupReaderFromBytesHDF5(Span<const char>(text, sizeof(text)), notHdf5, nullptr));
    EXPECT_STREQ(notHdf5.GetMessage(), "Not a valid HDF5 file");
    Error missing;
    EXPECT_FALSE(CreateGroupReaderHDF5(Path("none.h5").string(), missing, nullptr));
    EXPECT_STREQ(missing.GetMessage(), "File not found");
}

TEST_F(GroupRwH5Test, WritersAndReadersOnSeveralThreads) {
    // Every HDF5 call, handle closing included, runs under the process-wide lock, so writers and
    // readers of different files may work at the same time; each thread silences HDF5 itself.
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is not resized meanwhile, so no lock
    // is needed.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const fs::path path = _dir.path() / ("thread" + std::to_string(t) + ".h5");
            for (int round = 0; round < 5; ++round) {
                Error error;
                {
                    std::unique_ptr<GroupWriter> writer = CreateGroupWriterHDF5(path.string(), error);
                    // Declared after the writer and so destroyed before it: the group is left
                    // first, then the writer closes and puts the file in place for the reader
                    // below.
                    GroupWriter::GroupScope group = writer->EnterGroup("g", error);
                    // Thread and round are part of the data, so a file mixed up between threads or
                    // left from an earlier round does not compare equal.
                    const std::vector<int32_t> values = {t, round, 3};
                    writer->WriteDataset("v", ConstSpan(values), ConstSpan(std::vector<uint64_t>{3}), error);
                    writer->WriteAttribute("missing", "x", error);
                }
                std::unique_ptr<GroupReader> reader = CreateGroupReaderHDF5(path.string(), error, nullptr);
                // A reader that could not be created gives an empty scope, and the zeros in values
                // then count as a failure of this round.
                GroupReader::GroupScope group = reader ? reader->EnterGroup("g", error) : GroupReader::GroupScope();
                std::vector<int32_t> values(3);
                if (reader) {
                    reader->ReadDataset("v", Span<int32_t>(values.data(), 3), error);
                    Error missing;
                    reader->GetDatasetDims("absent", missing);
                    // Adds one when reading a missing dataset did not fail. Errors are thus
                    // provoked on all threads while the others work, and must stay with the thread
                    // that caused them.
                    failures[t] += missing.IsOK();
                }
                failures[t] += !error.IsOK() || values != std::vector<int32_t>{t, round, 3};
            }
        });
    }
    for (std::thread& thread : threads) {
        // All threads have to be joined before their counts are read.
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

TEST_F(GroupRwH5Test, ScopeWhoseExitFailsAsserts) {
    // The statement runs in a child process, since the assertion ends it with SIGTRAP. The group
    // is left by hand first, so the scope's own exit at the end of the block finds no level to
    // leave and fails.
    EXPECT_EXIT(
        {
            Error error;
            std::unique_ptr<GroupWriter> writer = CreateGroupWriterHDF5(Path("scope.h5").string(), error);
            GroupWriter::GroupScope scope = writer->EnterGroup("g", error);
            writer->ExitGroup(error);
        },
        ::testing::KilledBySignal(SIGTRAP), "");
}

} // namespace
} // namespace tarvo
