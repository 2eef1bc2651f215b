/*
 * Tests how mesh sections become a binary glTF container, in memory through
 * BuildGlbFromMeshSections and on disk through WriteGlbToFile. One shared set of sections feeds
 * both a hand-assembled expected container and the writer, so layout, JSON text and numbering are
 * compared byte for byte. Further tests use small sections for edge values, missing materials,
 * refused input and failed writes, and read files back with ReadGlbFromFile. The last one hands
 * written files to an external validator in a child process. File tests work inside the fixture's
 * folder, whose entry count also shows whether the writer left anything beside its target.
 */
#include <gtest/gtest.h>

#include <picojson.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mesh_file_test_util.h"
#include "tarvo_renderer/utils/glb_reader.h"
#include "tarvo_renderer/utils/glb_writer.h"
#include "utils/assert_recorder.h"

// POSIX leaves this declaration to the program. Validate passes it to posix_spawn so the validator
// process gets the same environment as the test.
extern char** environ;

namespace tarvo_renderer {
namespace {

namespace fs = std::filesystem;
using testing::Section;

// Copies the value in host byte order, which gives the little-endian fields of GLB on a
// little-endian host: 2 becomes the bytes 02 00 00 00. The explicit length of 4 keeps the zero
// bytes, where a C string would stop at the first.
std::string U32(uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), 4);
}

// Views the elements as plain bytes, so T must be trivially copyable. Nine floats give 36 bytes
// and three 32-bit indices give 12, which is what the offsets in FixtureGlb count on.
template <typename T> std::string Raw(const std::vector<T>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// Two primitives, the first with normals, and an unusable section between them that takes no
// number.
std::vector<MeshSection> FixtureSections() {
    MeshSection first = Section({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {0, 0, 1, 0, 0, 1, 0, 0, 1});
    // These values have no exact float form, so the expected JSON shows them with nine significant
    // digits, 0.1f as 0.100000001. That many digits are enough to read the same float back. The
    // 0.25 and 0.875 below are exact and stay short.
    first.baseColor = {0.1f, 0.2f, 0.3f, 1.0f};
    first.metallic = 0.25f;
    first.roughness = 0.875f;
    // One vertex but no indices, so there is nothing to draw and the writer drops it.
    MeshSection unusable = Section({5, 5, 5}, {});
    // Its material fields are left untouched, so the second material in the expected JSON shows
    // the default values.
    MeshSection second = Section({-1, -2, -3, 4, 0, 0, 4, 5, 0, -1, 5, 6}, {0, 1, 2, 0, 2, 3});
    // Normals without hasNormals are not written.
    second.normals = {1, 0, 0};
    // The unusable section keeps its place in this vector, so callers find the two written
    // sections at indices 0 and 2.
    return {first, unusable, second};
}

// The container of FixtureSections, checked by hand against the format.
std::string FixtureGlb() {
    // Accessors and buffer views share one numbering: positions, then normals if present, then
    // indices, giving 0, 1, 2 for the first primitive and 3, 4 for the second. Only position
    // accessors carry min and max. Key order and number formatting matter here, because the result
    // is compared as bytes.
    const std::string json =
        R"({"asset":{"version":"2.0","generator":"tarvo_renderer"},"scene":0,"scenes":[{"nodes":[0]}],)"
        R"("nodes":[{"mesh":0}],"meshes":[{"primitives":[)"
        R"({"attributes":{"POSITION":0,"NORMAL":1},"indices":2,"material":0},)"
        R"({"attributes":{"POSITION":3},"indices":4,"material":1}]}],)"
        R"("materials":[{"pbrMetallicRoughness":{"baseColorFactor":[0.100000001,0.200000003,0.300000012,1],)"
        R"("metallicFactor":0.25,"roughnessFactor":0.875},"doubleSided":true},)"
        R"({"pbrMetallicRoughness":{"baseColorFactor":[0.5,0.5,0.5,1],"metallicFactor":0,"roughnessFactor":0.5},)"
        R"("doubleSided":true}],)"
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},)"
        R"({"bufferView":1,"componentType":5126,"count":3,"type":"VEC3"},)"
        R"({"bufferView":2,"componentType":5125,"count":3,"type":"SCALAR"},)"
        R"({"bufferView":3,"componentType":5126,"count":4,"type":"VEC3","min":[-1,-2,-3],"max":[4,5,6]},)"
        R"({"bufferView":4,"componentType":5125,"count":6,"type":"SCALAR"}],)"
        R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":36},)"
        R"({"buffer":0,"byteOffset":72,"byteLength":12},{"buffer":0,"byteOffset":84,"byteLength":48},)"
        R"({"buffer":0,"byteOffset":132,"byteLength":24}],"buffers":[{"byteLength":156}]})";
    const std::vector<MeshSection> s = FixtureSections();
    // The order must follow the buffer views in the JSON. The blocks take 36, 36, 12, 48 and 24
    // bytes, which puts them at offsets 0, 36, 72, 84 and 132 and ends at 156.
    const std::string binary = Raw(s[0].positions) + Raw(s[0].normals) + Raw(s[0].indices) + Raw(s[2].positions) +
                               Raw(s[2].indices);
    EXPECT_EQ(binary.size(), 156u);
    // The outer remainder turns a padding of 4 into 0. A length with remainder 1 gets 3 spaces,
    // one with remainder 0 gets none.
    const size_t jsonPadding = (4 - json.size() % 4) % 4;
    EXPECT_NE(jsonPadding, 0u); // the fixture exercises the space padding
    const std::string jsonChunk = json + std::string(jsonPadding, ' ');
    // The total counts the 12-byte file header itself, an 8-byte header per chunk, and the JSON
    // with its padding. The binary part adds no padding because 156 is already a multiple of 4.
    const uint32_t total = static_cast<uint32_t>(12 + 8 + jsonChunk.size() + 8 + binary.size());
    // The chunk type ends in a zero byte, so it needs the explicit length; the bare literal would
    // lose that byte when converted to a string.
    return "glTF" + U32(2) + U32(total) + U32(static_cast<uint32_t>(jsonChunk.size())) + "JSON" + jsonChunk +
           U32(static_cast<uint32_t>(binary.size())) + std::string("BIN\0", 4) + binary;
}

using GlbWriterTest = testing::MeshFileTest;

TEST_F(GlbWriterTest, ContainerMatchesTheFixtureByteForByte) {
    const std::vector<uint8_t> glb = BuildGlbFromMeshSections(FixtureSections());
    EXPECT_EQ(std::string(glb.begin(), glb.end()), FixtureGlb());
}

TEST_F(GlbWriterTest, SmallestContainerAndEdgeValues) {
    // One triangle without normals: accessors 0 and 1, views at 0 and 36, binary length 48.
    const std::vector<uint8_t> one = BuildGlbFromMeshSections({Section({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2})});
    const std::string text(one.begin(), one.end());
    uint32_t jsonLength = 0;
    // The JSON length sits right after the 12-byte file header. Its chunk type follows at 16, so
    // the JSON text starts at 20.
    std::memcpy(&jsonLength, one.data() + 12, 4);
    EXPECT_EQ(jsonLength % 4, 0u);
    EXPECT_NE(text.find(R"("attributes":{"POSITION":0},"indices":1,"material":0)"), std::string::npos);
    EXPECT_NE(text.find(R"({"buffer":0,"byteOffset":36,"byteLength":12})"), std::string::npos);
    // The binary chunk header begins where the padded JSON ends, and its length is 36 bytes of
    // positions plus 12 of indices.
    EXPECT_EQ(text.substr(20 + jsonLength, 8), U32(48) + std::string("BIN\0", 4));
    EXPECT_EQ(one.size(), 20u + jsonLength + 8u + 48u);

    // Two position values: no whole vertex, an 8-byte block and bounds left at their start values.
    // Non-finite coordinates stay out of the bounds, non-finite factors become the defaults.
    MeshSection odd = Section({1, 2}, {0, 0, 0});
    // The first vertex is (inf, 1, NaN) and the second (2, 3, 4). Coordinates are filtered one by
    // one rather than by vertex, so the finite 1 still counts and the bounds become min [2,1,4]
    // and max [2,3,4].
    MeshSection infinite = Section({std::numeric_limits<float>::infinity(), 1, std::nanf(""), 2, 3, 4}, {0, 1, 0});
    infinite.roughness = std::nanf("");
    infinite.baseColor[3] = -std::numeric_limits<float>::infinity();
    const std::vector<uint8_t> edge = BuildGlbFromMeshSections({odd, infinite});
    const std::string edgeText(edge.begin(), edge.end());
    // Two floats divided by three per vertex give a count of 0. With no vertex to narrow them, the
    // minimum stays at the largest float and the maximum at its negative.
    EXPECT_NE(edgeText.find(R"("count":0,"type":"VEC3","min":[3.40282347e+38,3.40282347e+38,3.40282347e+38],)"
                            R"("max":[-3.40282347e+38,-3.40282347e+38,-3.40282347e+38])"),
              std::string::npos);
    // The view still spans both floats, 8 bytes, although the accessor counts no vertex in it.
    EXPECT_NE(edgeText.find(R"({"buffer":0,"byteOffset":0,"byteLength":8})"), std::string::npos);
    EXPECT_NE(edgeText.find(R"("min":[2,1,4],"max":[2,3,4])"), std::string::npos);
    EXPECT_NE(edgeText.find(R"("baseColorFactor":[0.5,0.5,0.5,1],"metallicFactor":0,"roughnessFactor":0.5)"),
              std::string::npos);
    // JSON has no literal for NaN or infinity, so either word in the text would make the file
    // unparsable.
    EXPECT_EQ(edgeText.find("nan"), std::string::npos);
    EXPECT_EQ(edgeText.find("inf"), std::string::npos);
}

// A section whose source gave no material is written without one, so the file carries none of
// its own; the others keep theirs, numbered in order, and each reads back as written.
TEST_F(GlbWriterTest, ASectionWithoutAMaterialIsWrittenWithoutOne) {
    MeshSection bare = Section({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
    bare.hasMaterial = false;
    MeshSection red = bare;
    red.hasMaterial = true;
    red.baseColor = {1, 0, 0, 1};
    const std::vector<uint8_t> alone = BuildGlbFromMeshSections({bare});
    const std::string aloneText(alone.begin(), alone.end());
    // This search also rules out an empty "materials" array, since the shorter word is part of
    // that key.
    EXPECT_EQ(aloneText.find("material"), std::string::npos) << aloneText;
    const std::vector<uint8_t> mixed = BuildGlbFromMeshSections({bare, red, bare});
    const std::string mixedText(mixed.begin(), mixed.end());
    // The brace directly after the index accessor proves that no material key follows. The middle
    // primitive refers to material 0, not 1, because sections without a material use up no number,
    // while accessors keep counting: 0 and 1, 2 and 3, 4 and 5.
    EXPECT_NE(mixedText.find(R"("attributes":{"POSITION":0},"indices":1})"), std::string::npos) << mixedText;
    EXPECT_NE(mixedText.find(R"("attributes":{"POSITION":2},"indices":3,"material":0})"), std::string::npos);
    EXPECT_NE(mixedText.find(R"("attributes":{"POSITION":4},"indices":5})"), std::string::npos);
    EXPECT_NE(mixedText.find(R"("materials":[{"pbrMetallicRoughness":{"baseColorFactor":[1,0,0,1],)"),
              std::string::npos);
    const std::string path = PathOf("mixed.glb");
    ASSERT_TRUE(WriteGlbToFile(path.c_str(), {bare, red, bare}));
    const std::vector<MeshSection> back = ReadGlbFromFile(path.c_str());
    ASSERT_EQ(back.size(), 3u);
    EXPECT_FALSE(back[0].hasMaterial);
    EXPECT_TRUE(back[1].hasMaterial);
    EXPECT_EQ(back[1].baseColor, red.baseColor);
    EXPECT_FALSE(back[2].hasMaterial);
}

TEST_F(GlbWriterTest, NothingUsableWritesNothing) {
    EXPECT_TRUE(BuildGlbFromMeshSections({}).empty());
    // One section lacks indices and the other lacks positions; either gap alone makes a section
    // unusable.
    const std::vector<MeshSection> unusable = {Section({1, 2, 3}, {}), Section({}, {0, 1, 2})};
    EXPECT_TRUE(BuildGlbFromMeshSections(unusable).empty());
    // An existing file stays as it was; no file is created.
    const std::string existing = Write("existing.glb", std::string("previous"));
    EXPECT_FALSE(WriteGlbToFile(existing.c_str(), unusable));
    EXPECT_EQ(ReadBytes(existing), "previous");
    EXPECT_FALSE(WriteGlbToFile(PathOf("new.glb").c_str(), {}));
    EXPECT_FALSE(fs::exists(PathOf("new.glb")));
    // The parent folder does not exist, and the writer reports failure instead of creating it. A
    // null path is refused the same way.
    EXPECT_FALSE(WriteGlbToFile(PathOf("missing/out.glb").c_str(), FixtureSections()));
    EXPECT_FALSE(WriteGlbToFile(nullptr, FixtureSections()));
    EXPECT_TRUE(Messages().empty());
}

TEST_F(GlbWriterTest, MismatchedNormalsAreAProgrammerError) {
    // The reference is taken before the build, so the assertion recorded during it shows up in the
    // same vector. The section has nine position values but only three normal values.
    std::vector<tarvo::testing::RecordedAssertion>& reports = tarvo::testing::RecordAssertions();
    BuildGlbFromMeshSections({Section({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {0, 0, 1})});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "!s.hasNormals || s.normals.size() == s.positions.size()");
    EXPECT_EQ(reports[0].message, "MeshSection.hasNormals is set but normals do not match positions");
    EXPECT_EQ(reports[0].file, "tarvo_renderer/src/utils/glb_writer");
}

TEST_F(GlbWriterTest, WrittenFilesReadBackTheSameSections) {
    const std::string path = PathOf("round.glb");
    // The target already exists, so this also covers replacing a file with different contents.
    Write("round.glb", std::string("an older file"));
    ASSERT_TRUE(WriteGlbToFile(path.c_str(), FixtureSections()));
    EXPECT_EQ(ReadBytes(path), FixtureGlb());
    EXPECT_EQ(std::distance(fs::directory_iterator(_folder), fs::directory_iterator()), 1); // no sibling left

    const std::vector<MeshSection> back = ReadGlbFromFile(path.c_str());
    const std::vector<MeshSection> written = FixtureSections();
    ASSERT_EQ(back.size(), 2u);
    // The second section read back pairs with index 2 of the original, since the unusable one at
    // index 1 was never written. Pairs of pointers avoid copying the sections.
    for (const auto& [read, original] : {std::pair(&back[0], &written[0]), std::pair(&back[1], &written[2])}) {
        EXPECT_EQ(read->positions, original->positions);
        EXPECT_EQ(read->indices, original->indices);
        EXPECT_EQ(read->hasNormals, original->hasNormals);
        // The second original holds stray normals with hasNormals unset, so an empty vector is the
        // right result for it.
        EXPECT_EQ(read->normals, original->hasNormals ? original->normals : std::vector<float>());
        EXPECT_EQ(read->baseColor, original->baseColor);
        EXPECT_EQ(read->metallic, original->metallic);
        EXPECT_EQ(read->roughness, original->roughness);
    }
    EXPECT_TRUE(Messages().empty());
}

// The 3000 floats take 12000 bytes, far over the limit of 300, so the write must fail partway.
// Ignoring SIGXFSZ turns the overrun into a write error instead of killing the process. The limit
// is lowered in the child that EXPECT_EXIT starts, leaving the test process unrestricted, and the
// exit code carries the verdict back: 0 only if the write failed, the old contents survived and no
// extra file remains.
TEST_F(GlbWriterTest, AFailedWriteKeepsThePreviousFile) {
    const std::string path = Write("kept.glb", std::string("previous contents"));
    // A file size limit makes the disk look full to a child process.
    EXPECT_EXIT(
        {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = 300;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::vector<float> positions(3000, 1.0f);
            const bool written = WriteGlbToFile(path.c_str(), {Section(positions, {0, 1, 2})});
            const bool kept = ReadBytes(path) == "previous contents";
            const bool clean = std::distance(fs::directory_iterator(_folder), fs::directory_iterator()) == 1;
            std::error_code ec;
            fs::remove_all(_folder, ec); // the child skips TearDown
            std::_Exit(!written && kept && clean ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Runs the Khronos validator on a file; its issues object, or an explanation of the failure.
bool Validate(const std::string& file, picojson::object& issues, std::string& failure) {
    // On success only issues is set, on failure only failure is. A missing tool counts as a
    // failure, so the calling test fails rather than being skipped.
    const std::string node = TARVO_NODE_EXECUTABLE;
    const std::string validator = TARVO_GLTF_VALIDATOR_DIR;
    if (node.empty() || !fs::exists(node)) {
        failure = "Node.js was not found when the build was configured; run scripts/setup";
        return false;
    }
    if (!fs::exists(fs::path(validator) / "node_modules" / "gltf-validator")) {
        failure = "the glTF validator is not installed in " + validator + "; run scripts/setup";
        return false;
    }
    int out[2];
    if (::pipe(out) != 0) {
        failure = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, and it drops the read end it
    // has no use for.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = TARVO_GLTF_VALIDATE_SCRIPT;
    std::vector<std::string> arguments = {node, script, validator, file};
    std::vector<char*> argv;
    // The pointers refer to the strings' own storage, so arguments must stay unchanged until the
    // spawn call. argv needs the closing null pointer to mark its end.
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    // The parent closed its write end above, otherwise this loop would never see end of file.
    // Reading comes before waitpid because a child with a long report would block on a full pipe
    // while the parent waited for it.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    // The spawn result is tested first, since pid names no child to wait for if spawning failed.
    // Death by a signal and a nonzero exit code both count as failure.
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failure = "the validator did not run to the end";
        return false;
    }
    picojson::value report;
    // picojson returns an empty string on success. Valid JSON that is not an object is rejected
    // too, because the caller looks up keys in it.
    const std::string error = picojson::parse(report, output);
    if (!error.empty() || !report.is<picojson::object>()) {
        failure = "unreadable validator report: " + output;
        return false;
    }
    issues = report.get<picojson::object>();
    return true;
}

TEST_F(GlbWriterTest, KhronosValidatorFindsNoErrors) {
    // Unit normals, in-range indices, several materials, with and without normals.
    MeshSection quad = Section({0, 0, 0, 2, 0, 0, 2, 2, 0, 0, 2, 0}, {0, 1, 2, 0, 2, 3},
                               {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1});
    quad.baseColor = {0.8f, 0.1f, 0.1f, 0.5f};
    quad.metallic = 1.0f;
    quad.roughness = 0.1f;
    MeshSection tetra = Section({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3});
    tetra.baseColor = {0.2f, 0.9f, 0.3f, 1.0f};
    // The last file repeats a section, so equal geometry and equal materials within one container
    // are validated as well.
    const std::vector<std::vector<MeshSection>> files = {FixtureSections(), {quad}, {tetra, quad, tetra}};
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string path = PathOf("valid" + std::to_string(i) + ".glb");
        ASSERT_TRUE(WriteGlbToFile(path.c_str(), files[i]));
        picojson::object issues;
        std::string failure;
        ASSERT_TRUE(Validate(path, issues, failure)) << failure;
        // Looking up an absent key inserts a null value, so the type check comes before get and
        // fails with the whole report printed.
        const picojson::value& errors = issues["numErrors"];
        ASSERT_TRUE(errors.is<double>()) << picojson::value(issues).serialize();
        EXPECT_EQ(errors.get<double>(), 0.0) << picojson::value(issues).serialize(true);
        EXPECT_EQ(issues["numWarnings"].get<double>(), 0.0) << picojson::value(issues).serialize(true);
    }
}

} // namespace
} // namespace tarvo_renderer
