#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "utils/file_state_checks.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

#include "prefab/tarvo_prefab.h"
#include "testing/context_fixtures.h"
#include "testing/prefab_fixtures.h"

// Prefab and scene files on disk: how written paths resolve, what a shallow load accepts from a
// file and from a text, saves that never lose the earlier file, and outside files that try to make
// the loader hang, run out of memory or recurse without end.

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using prefab::GetPrefabFullPath;
using prefab::ScenePrefab;
using testing::ReadText;
using testing::WriteText;

constexpr const char* kFileLoadMessage = "Failed to open prefab file for reading. See log (above) for details.";
constexpr const char* kStringLoadMessage = "Failed to parse prefab from JSON string. See log (above) for details.";
constexpr const char* kNestingMessage = "Prefab nesting exceeds 64 levels or 65536 nested prefabs.";

class PrefabFilesTest : public testing::LogCaptureTest {
protected:
    fs::path Path(const std::string& name) const { return _dir.path() / name; }

    // The Error lines logged so far that contain text.
    size_t ErrorLinesWith(const std::string& text) {
        size_t count = 0;
        for (const std::string& line : Texts(LogChannel::Error)) {
            count += line.find(text) != std::string::npos;
        }
        return count;
    }

    testing::Hdf5TestDir _dir;
};

TEST_F(PrefabFilesTest, WrittenPathsResolveByTheirForm) {
    struct Row {
        const char* path;
        const char* root;
        const char* referencing;
        const char* full;
    };
    const Row rows[] = {
        {"./a.tarvo_prefab", "/root", "/p/q/s.tarvo_scene", "/p/q/a.tarvo_prefab"},
        {"./a.tarvo_prefab", "/root", "s.tarvo_scene", "a.tarvo_prefab"},
        {"./a.tarvo_prefab", "/root", "", "/root/./a.tarvo_prefab"},
        {"meshes/a.obj", "/root/", "/p/s.tarvo_scene", "/root/meshes/a.obj"},
        {"meshes/a.obj", "/root", "/p/s.tarvo_scene", "/root/meshes/a.obj"},
        {"meshes/a.obj", "", "/p/s.tarvo_scene", "meshes/a.obj"},
        {"../a.obj", "/root", "/p/s.tarvo_scene", "/root/../a.obj"},
        {".\\a.obj", "/root", "/p/s.tarvo_scene", "/root/.\\a.obj"},
        {".", "/root", "/p/s.tarvo_scene", "/root/."},
        {"./", "/root", "/p/s.tarvo_scene", "/p/"},
        // The folder of a file at the root, a rest that is itself absolute, a root ending in "\".
        {"./a.obj", "/root", "/s.tarvo_scene", "/a.obj"},
        {".//a.obj", "/root", "/p/s.tarvo_scene", "/a.obj"},
        {"a.obj", "C:\\root\\", "", "C:\\root\\a.obj"},
        {"", "/root", "/p/s.tarvo_scene", "/root/"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(std::string(GetPrefabFullPath(row.path, row.root, row.referencing)), row.full)
            << row.path << " | " << row.root << " | " << row.referencing;
    }
    // Absolute forms are used as written, whatever the root and the referencing file.
    for (const char* absolute :
         {"/a.obj", "~/a.obj", "~", "C:/a.obj", "C:\\a.obj", "file://a.obj", "x:/", "\\\\server\\a.obj"}) {
        for (const char* referencing : {"", "/p/s.tarvo_scene"}) {
            EXPECT_EQ(std::string(GetPrefabFullPath(absolute, "/root", referencing)), absolute) << absolute;
            EXPECT_EQ(std::string(GetPrefabFullPath(absolute, "", referencing)), absolute) << absolute;
        }
    }
}

TEST_F(PrefabFilesTest, AFileLoadKeepsWhatItCanReadWhileATextLoadRefusesAnyProblem) {
    struct Row {
        const char* label;
        const char* text;
        // Problems a file load counts; a text load fails on any.
        int issues;
    };
    const Row rows[] = {
        {"an unknown key", R"({"actors":{"rigid":[{"name":"kept","colour":"red"}]}})", 1},
        {"a value of the wrong kind", R"({"actors":{"rigid":[{"name":"kept","isStatic":"yes"}]}})", 1},
        {"an array, not an object", "[1, 2]", 1},
        {"a number", "5", 1},
        {"no actors and no scene", R"({"actors":{"rigid":[{"name":"kept"}]}, "prefabs": []})", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const fs::path file = Path("doc.tarvo_prefab");
        WriteText(file, row.text);
        const size_t warningsBefore = Texts(LogChannel::Warning).size();
        Error error;
        const ScenePrefab document = prefab::ShallowLoadFromFile(file.string(), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_TRUE(document.filePath.has_value());
        EXPECT_EQ(std::string(*document.filePath), file.string());
        EXPECT_EQ(document.loadIssueCount, row.issues);
        const std::vector<std::string> warnings = Texts(LogChannel::Warning);
        ASSERT_EQ(warnings.size(), warningsBefore + (row.issues > 0 ? 1 : 0));
        if (row.issues > 0) {
            EXPECT_NE(warnings.back().find(file.string()), std::string::npos);
            EXPECT_NE(warnings.back().find(std::to_string(row.issues) + " issue"), std::string::npos);
        }
        if (row.text[0] == '{') {
            ASSERT_EQ(document.actors.rigid.size(), 1u);
            EXPECT_EQ(document.actors.rigid[0].name, "kept");
        }
        Error textError;
        const ScenePrefab fromText = prefab::ShallowLoadFromJsonString(row.text, textError);
        EXPECT_EQ(textError.IsOK(), row.issues == 0);
        if (row.issues > 0) {
            EXPECT_STREQ(textError.GetMessage(), kStringLoadMessage);
            EXPECT_TRUE(fromText.actors.rigid.empty());
            EXPECT_FALSE(fromText.filePath.has_value());
        }
    }
}

// An optional the file load cannot read stays empty, as a missing key would leave it: the cube
// then takes its mass and inertia from its density instead of being refused for a zero.
TEST_F(PrefabFilesTest, AnOptionalThatCannotBeReadStaysEmpty) {
    WriteText(Path("cube.obj"), testing::kCubeObj);
    struct Row {
        const char* label;
        const char* value;
    };
    const Row rows[] = {
        {"a word for a mass", R"("mass": "heavy")"},
        {"a moment beyond the floats", R"("momentOfInertia": [1e39, 0, 0, 1, 0, 1])"},
        {"a centre of the wrong length", R"("centerOfMass": [0.5, 0.5])"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const fs::path file = Path("heavy.tarvo_prefab");
        WriteText(file, std::string(R"({"actors":{"rigid":[{"name":"cube","shape":"./cube.obj","density":500,)") +
                            row.value + "}]}}");
        testing::ContextPtr context(CreateContext(0));
        Error error;
        const ScenePrefab document = prefab::LoadFromFile(file.string(), "", context.get(), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_EQ(document.loadIssueCount, 1);
        ASSERT_EQ(document.actors.rigid.size(), 1u);
        const prefab::RigidActorPrefab& cube = document.actors.rigid[0];
        EXPECT_FALSE(cube.mass.has_value());
        EXPECT_FALSE(cube.momentOfInertia.has_value());
        EXPECT_FALSE(cube.centerOfMass.has_value());
        Scene* scene = context->CreateScene("heavy");
        const prefab::AddToSceneResult added = prefab::AddToScene(document, scene, prefab::PrefabParams{}, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_EQ(added.actors.size(), 1u);
        EXPECT_NEAR(added.actors[0]->GetMass(error), 500.0f, 1e-3f);
    }
}

// A number beyond the double range is refused naming its key (the innermost one holding it), from
// a file with the file's name too; nothing is read.
TEST_F(PrefabFilesTest, ANumberOutOfRangeIsRefusedNamingItsKey) {
    struct Row {
        std::string text;
        const char* key; // null: at the top level, no key to name
    };
    const Row rows[] = {
        {R"({"scene":{"solver":{"nonLinearSolver":{"relTol":1e400}}}})", "relTol"},
        {R"({"actors":{"rigid":[{"name":"a","scale":[1,-1e999,1]}]}})", "scale"},
        {R"({"actors":{"rigid":[{"name":"a","mass":1)" + std::string(400, '0') + "}]}}", "mass"},
        {"1e400", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const fs::path file = Path("range.tarvo_prefab");
        WriteText(file, row.text);
        const std::string found = row.key != nullptr
                                      ? std::string("number out of range at key \"") + row.key + "\""
                                      : std::string("number out of range");
        Error error;
        const ScenePrefab document = prefab::ShallowLoadFromFile(file.string(), error);
        EXPECT_EQ(std::string(error.GetMessage()), "Prefab file \"" + file.string() + "\" holds a " + found + ".");
        EXPECT_FALSE(document.filePath.has_value());
        Error textError;
        prefab::ShallowLoadFromJsonString(row.text, textError);
        EXPECT_EQ(std::string(textError.GetMessage()), "Prefab text holds a " + found + ".");
    }
}

TEST_F(PrefabFilesTest, FilesThatCannotBeReadFailWithTheOpenMessageAndAReason) {
    WriteText(Path("broken.tarvo_prefab"), R"({"actors": )");
    fs::create_directories(Path("folder.tarvo_prefab"));
    WriteText(Path("zero.tarvo_prefab"), std::string("{\"a\":1}\0", 8));
    struct Row {
        std::string path;
        const char* reason;
    };
    const std::vector<Row> rows = {
        {Path("missing.tarvo_prefab").string(), "No such file"},
        {"", "No such file"},
        {Path("broken.tarvo_prefab").string(), "not valid JSON"},
        {Path("folder.tarvo_prefab").string(), "a folder, not a regular file"},
        {Path("zero.tarvo_prefab").string(), "not valid JSON"},
        {std::string("a\0b", 3), "holds a zero byte"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const size_t before = ErrorLinesWith(row.reason);
        Error error;
        const ScenePrefab document = prefab::ShallowLoadFromFile(row.path, error);
        EXPECT_STREQ(error.GetMessage(), kFileLoadMessage);
        EXPECT_FALSE(document.filePath.has_value());
        EXPECT_EQ(ErrorLinesWith(row.reason), before + 1);
    }
}

TEST_F(PrefabFilesTest, ARelativePathStaysAsGivenInFilePath) {
    const fs::path previous = fs::current_path();
    fs::current_path(_dir.path());
    WriteText("rel/p.tarvo_prefab", "{}");
    Error error;
    const ScenePrefab document = prefab::ShallowLoadFromFile("rel/p.tarvo_prefab", error);
    fs::current_path(previous);
    ASSERT_TRUE(error.IsOK());
    EXPECT_EQ(std::string(*document.filePath), "rel/p.tarvo_prefab");
}

// With a failure already held, every operation returns an empty result and touches no file.
TEST_F(PrefabFilesTest, AnErrorHeldOnEntryStopsEveryOperation) {
    const fs::path file = Path("doc.tarvo_prefab");
    WriteText(file, R"({"prefabs":[{"path":"./other.tarvo_prefab"}],"actors":{"rigid":[{"shape":"cube.obj"}]}})");
    const std::string before = ReadText(file);
    testing::ContextPtr context(CreateContext(0));
    Error failed;
    TARVO_SET_ERROR(failed, "earlier failure");
    ScenePrefab document;
    document.prefabs.emplace_back().path = "./other.tarvo_prefab";
    document.actors.rigid.emplace_back().shape = "cube.obj";
    EXPECT_TRUE(prefab::ShallowLoadFromFile(file.string(), failed).actors.rigid.empty());
    EXPECT_TRUE(prefab::ShallowLoadFromJsonString(before, failed).actors.rigid.empty());
    EXPECT_TRUE(prefab::LoadFromFile(file.string(), "", context.get(), failed).actors.rigid.empty());
    EXPECT_TRUE(prefab::LoadFromJsonString(before, "", context.get(), failed).actors.rigid.empty());
    EXPECT_TRUE(prefab::LoadFromFileWithScale(file.string(), "", context.get(), failed, 2.0f).actors.rigid.empty());
    EXPECT_TRUE(prefab::SaveToJsonString(document, failed).empty());
    prefab::SaveToJsonFile(document, file.string(), failed);
    prefab::SaveToJsonFile(document, Path("new/doc.tarvo_prefab").string(), failed);
    prefab::LoadNestedPrefabs(document, "", failed);
    prefab::LoadShapes(document, "", context.get(), failed);
    prefab::EnsureFullyLoaded(document, "", context.get(), failed);
    EXPECT_STREQ(failed.GetMessage(), "earlier failure");
    EXPECT_EQ(document.prefabs[0].loadedPrefab, nullptr);
    EXPECT_EQ(document.actors.rigid[0].RigidActorParams::shape.value, 0u);
    EXPECT_EQ(ReadText(file), before);
    EXPECT_FALSE(fs::exists(Path("new")));
    EXPECT_EQ(context->GetNumShapes(), 0);
}

TEST_F(PrefabFilesTest, SavingCreatesMissingFoldersAndRefusesAnEmptyPath) {
    ScenePrefab document;
    document.actors.rigid.emplace_back().name = "box";
    Error error;
    const fs::path file = Path("a/b/c.tarvo_scene");
    prefab::SaveToJsonFile(document, file.string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(ReadText(file), std::string(prefab::SaveToJsonString(document, error)));
    EXPECT_EQ(ReadText(file),
              "{\n  \"actors\": {\n    \"rigid\": [\n      {\n        \"name\": \"box\"\n      }\n    ]\n  }\n}\n");
    prefab::SaveToJsonFile(document, "", error);
    EXPECT_STREQ(error.GetMessage(), "Empty file path");
}

// A save that fails (a folder that may not be written, a write cut short) leaves the earlier file
// byte for byte, its link and its permissions, and no temporary file.
TEST_F(PrefabFilesTest, AFailingSaveKeepsTheEarlierFileItsLinkAndItsMode) {
    for (const testing::SaveFailure failure :
         {testing::SaveFailure::ReadOnlyFolder, testing::SaveFailure::FileSizeLimit}) {
        for (const bool throughLink : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << (failure == testing::SaveFailure::FileSizeLimit ? "size limit" : "read-only folder")
                         << (throughLink ? ", through the link" : ""));
            const fs::path folder = _dir.path();
            fs::remove_all(folder);
            fs::create_directories(folder);
            WriteText(folder / "scene.tarvo_scene", "{}\n");
            fs::permissions(folder / "scene.tarvo_scene", fs::perms(0640));
            fs::create_symlink("scene.tarvo_scene", folder / "link.tarvo_scene");
            const testing::FileBeforeSave before(folder / "scene.tarvo_scene", folder / "link.tarvo_scene");
            const ScenePrefab document = testing::MakeOffDefaultDocument();
            const auto saveAndCheck = [&]() -> int {
                testing::InjectSaveFailure(failure, folder);
                Error error;
                prefab::SaveToJsonFile(document, (throughLink ? before.link : before.target).string(), error);
                const std::string problems = before.Problems(!error.IsOK());
                std::fprintf(stderr, "problems:%s|\n", problems.c_str());
                fs::permissions(folder, fs::perms(0755));
                std::error_code ec;
                fs::remove_all(folder, ec);
                return problems.empty() ? 0 : 1;
            };
            EXPECT_EXIT(std::_Exit(saveAndCheck()), ::testing::ExitedWithCode(0), "problems:\\|");
        }
    }
}

// A document read with issues lacks what it could not read: it may not replace its own file until
// the caller says so, under any name of that file; other files it may always write.
TEST_F(PrefabFilesTest, ADocumentReadWithIssuesDoesNotOverwriteItsFileUntilTheCallerConfirms) {
    const fs::path file = Path("old.tarvo_prefab");
    const std::string original = R"({"actors":{"rigid":[{"name":"a","futureField":1}]}})";
    WriteText(file, original);
    fs::create_symlink("old.tarvo_prefab", Path("alias.tarvo_prefab"));
    Error error;
    ScenePrefab document = prefab::ShallowLoadFromFile(file.string(), error);
    ASSERT_TRUE(error.IsOK());
    ASSERT_EQ(document.loadIssueCount, 1);
    for (const fs::path& same : {file, Path("alias.tarvo_prefab"), Path("./sub/../old.tarvo_prefab")}) {
        Error refused;
        prefab::SaveToJsonFile(document, same.string(), refused);
        EXPECT_STREQ(refused.GetMessage(), "Prefab was loaded with issues; saving it over its file would drop data.")
            << same;
        EXPECT_EQ(ReadText(file), original);
    }
    Error elsewhere;
    prefab::SaveToJsonFile(document, Path("copy.tarvo_prefab").string(), elsewhere);
    EXPECT_TRUE(elsewhere.IsOK());
    EXPECT_EQ(ReadText(Path("copy.tarvo_prefab")), std::string(prefab::SaveToJsonString(document, elsewhere)));
    document.loadIssueCount = 0;
    Error confirmed;
    prefab::SaveToJsonFile(document, file.string(), confirmed);
    EXPECT_TRUE(confirmed.IsOK());
    EXPECT_EQ(ReadText(file), ReadText(Path("copy.tarvo_prefab")));
    EXPECT_TRUE(fs::is_symlink(Path("alias.tarvo_prefab")));
}

// Runs check in a child process; check tells on its own whether it passed. A timer ends a child
// that hangs (a load waiting on a FIFO, or reading a device without end) long after any load has
// finished, so the hang fails the test instead of stalling the suite.
void ExpectInChild(const std::function<bool()>& check) {
    EXPECT_EXIT(
        {
            ::alarm(120);
            std::_Exit(check() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A device that never ends and a FIFO that nobody writes: neither a prefab nor a shape path makes
// the loader wait or read without end (either would hang the child until its timer ends it).
TEST_F(PrefabFilesTest, DevicesAndFifosFailAtOnce) {
    const fs::path fifo = Path("pipe.tarvo_prefab");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& hostile : {std::string("/dev/zero"), fifo.string()}) {
        SCOPED_TRACE(hostile);
        ExpectInChild([&] {
            Error error;
            prefab::ShallowLoadFromFile(hostile, error);
            bool passed =
                std::string(error.GetMessage()) == kFileLoadMessage && ErrorLinesWith("not a regular file") == 1;
            testing::ContextPtr context(CreateContext(0));
            for (const char* key : {"shape", "flow"}) {
                ScenePrefab document;
                prefab::SoftActorPrefab& soft = document.actors.soft.emplace_back();
                soft.shape = Path("cube.obj").string();
                WriteText(soft.shape, testing::kCubeObj);
                (std::string(key) == "shape" ? soft.shape : soft.flow) = hostile;
                Error shapeError;
                prefab::LoadShapes(document, "", context.get(), shapeError);
                passed = passed && std::string(shapeError.GetMessage()) == "Shape file is not a regular file.";
            }
            return passed;
        });
    }
}

// The name of file number i of a chain or tree of prefab files.
std::string ChainFile(int i, const char* prefix) {
    std::string name = prefix;
    name += std::to_string(i);
    name += ".tarvo_prefab";
    return name;
}

// A chain of prefab files each naming the next: 64 levels below the first load, one more does not.
TEST_F(PrefabFilesTest, NestingStopsBelowSixtyFourLevels) {
    for (const int levels : {64, 65, 99}) {
        SCOPED_TRACE(levels);
        for (int i = 0; i <= levels; ++i) {
            const std::string next = i < levels ? ChainFile(i + 1, "./c") : "";
            WriteText(Path(ChainFile(i, "c")), next.empty() ? "{}" : R"({"prefabs":[{"path":")" + next + "\"}]}");
        }
        const size_t linesBefore = ErrorLinesWith("c65.tarvo_prefab\" would be nested 65 levels deep");
        Error error;
        ScenePrefab document = prefab::ShallowLoadFromFile(Path("c0.tarvo_prefab").string(), error);
        prefab::LoadNestedPrefabs(document, "", error);
        if (levels <= 64) {
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        } else {
            EXPECT_STREQ(error.GetMessage(), kNestingMessage);
            EXPECT_EQ(ErrorLinesWith("c65.tarvo_prefab\" would be nested 65 levels deep"), linesBefore + 1);
        }
    }
}

// Each level names the next twice: reading the whole tree would take 2^21 - 2 documents.
TEST_F(PrefabFilesTest, ATreeOfReferencesStopsAtTheNestedDocumentLimit) {
    constexpr int kLevels = 20;
    for (int i = 0; i <= kLevels; ++i) {
        const std::string next = ChainFile(i + 1, "./t");
        WriteText(Path(ChainFile(i, "t")), i < kLevels ? R"({"prefabs":[{"name":"a","path":")" + next +
                                                             R"("},{"name":"b","path":")" + next + "\"}]}"
                                                       : "{}");
    }
    Error error;
    ScenePrefab document = prefab::ShallowLoadFromFile(Path("t0.tarvo_prefab").string(), error);
    prefab::LoadNestedPrefabs(document, "", error);
    EXPECT_STREQ(error.GetMessage(), kNestingMessage);
    EXPECT_EQ(ErrorLinesWith("would be nested prefab number 65537"), 1u);
    // In memory a document may share one nested document between references: the completion walk
    // counts every way through such a graph, not the documents.
    auto shared = std::make_shared<ScenePrefab>();
    for (int i = 0; i < kLevels; ++i) {
        auto parent = std::make_shared<ScenePrefab>();
        for (const char* name : {"a", "b"}) {
            prefab::PrefabReference& reference = parent->prefabs.emplace_back();
            reference.name = name;
            reference.loadedPrefab = shared;
        }
        shared = parent;
    }
    testing::ContextPtr context(CreateContext(0));
    Error graphError;
    prefab::EnsureFullyLoaded(*shared, "", context.get(), graphError);
    EXPECT_STREQ(graphError.GetMessage(), kNestingMessage);
}

// Limits checked before any document is built from the text: its size, and the number of JSON
// array elements (each would become a record).
TEST_F(PrefabFilesTest, HugeTextsAreRefusedBeforeTheyAreRead) {
    std::string records = R"({"actors":{"rigid":[{})";
    for (int i = 1; i < 2000000; ++i) {
        records += ",{}";
    }
    records += "]}}";
    const fs::path recordsFile = Path("records.tarvo_prefab");
    WriteText(recordsFile, records);
    ExpectInChild([&] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const long peakBefore = usage.ru_maxrss;
        Error textError;
        const ScenePrefab fromText = prefab::ShallowLoadFromJsonString(records, textError);
        Error fileError;
        const ScenePrefab fromFile = prefab::ShallowLoadFromFile(recordsFile.string(), fileError);
        ::getrusage(RUSAGE_SELF, &usage);
        // The file's text is read (6 MB); a document of two million records would take hundreds.
        const long grownKb = usage.ru_maxrss - peakBefore;
        std::fprintf(stderr, "peak grew by %ld kB\n", grownKb);
        return std::string(textError.GetMessage()) == kStringLoadMessage &&
               std::string(fileError.GetMessage()) == kFileLoadMessage && fromText.actors.rigid.empty() &&
               fromFile.actors.rigid.empty() && ErrorLinesWith("more than 1048576 JSON array elements") == 2 &&
               grownKb < 64 * 1024;
    });
    // Just below the element limit the text is read.
    std::string allowed = R"({"actors":{"articulated":[{"jointVelocities":[0)";
    for (size_t i = 2; i < prefab::kMaxPrefabArrayElements; ++i) {
        allowed += ",0";
    }
    allowed += "]}]}}";
    Error allowedError;
    const ScenePrefab document = prefab::ShallowLoadFromJsonString(allowed, allowedError);
    ASSERT_TRUE(allowedError.IsOK());
    EXPECT_EQ(document.actors.articulated[0].jointVelocities->size(), prefab::kMaxPrefabArrayElements - 1);

    std::string large(prefab::kMaxPrefabTextBytes + 1, ' ');
    large.front() = '{';
    large.back() = '}';
    Error largeError;
    prefab::ShallowLoadFromJsonString(large, largeError);
    EXPECT_STREQ(largeError.GetMessage(), kStringLoadMessage);
    const fs::path largeFile = Path("large.tarvo_prefab");
    WriteText(largeFile, large);
    Error largeFileError;
    prefab::ShallowLoadFromFile(largeFile.string(), largeFileError);
    EXPECT_STREQ(largeFileError.GetMessage(), kFileLoadMessage);
    EXPECT_EQ(ErrorLinesWith("above the limit of 67108864 bytes (64 MiB)"), 2u);
    // Exactly at the limit the text is read.
    large.pop_back();
    large.back() = '}';
    Error atLimit;
    prefab::ShallowLoadFromJsonString(large, atLimit);
    EXPECT_TRUE(atLimit.IsOK());
}

} // namespace
} // namespace tarvo
