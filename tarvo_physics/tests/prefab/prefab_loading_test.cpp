/*
 * Writes small prefab and shape files into a temporary folder, runs them through the prefab
 * loaders, and checks the documents, error texts, log lines and live shape count that come out.
 * Most tests begin with a shallow read, in which references are still null pointers, and then run
 * one stage on it: nested documents, shapes, or a completion that fills only what is absent.
 * Others call the full loads, which run all stages and return an empty document on failure. The
 * fixture supplies the folder, the context that owns the shapes, and the captured log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

#include "prefab/tarvo_prefab.h"
#include "testing/context_fixtures.h"
#include "testing/prefab_fixtures.h"

// Completing documents: the prefab files their references name, read depth first with cycles
// refused, and the shape files their actors name, loaded through the context at the scales of the
// enclosing references, once per equal load within a document.

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using prefab::ScenePrefab;
using testing::WriteText;

// Compared with EXPECT_STREQ, so it must match the loader's text to the letter. Cycles through
// files and cycles of documents built in memory are expected to give this same message.
constexpr const char* kSelfReference = "A prefab references itself, directly or indirectly.";

// Locals of a test body are destroyed before the fixture, so documents holding shape handles are
// gone while the context still exists.
class PrefabLoadingTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(0));
    }

    // A name may contain folders, as in "c/d.tarvo_prefab". An absolute name would replace the
    // temporary folder instead of being joined to it, as std::filesystem defines for operator/.
    fs::path Path(const std::string& name) const { return _dir.path() / name; }
    std::string File(const std::string& name) const { return Path(name).string(); }

    // A prefab file whose references name the given paths, each with the given scale.
    void WritePrefab(const std::string& name, const std::vector<std::string>& references,
                     const std::string& actors = "{}", float scale = 1.0f) {
        // The JSON is pasted together without escaping, so reference paths must not contain quotes
        // or backslashes. One reference "./m" at scale 2 gives
        // {"actors":{},"prefabs":[{"name":"r0","path":"./m","scale":2.000000}]}. The actors
        // argument must itself be a complete JSON object.
        std::string text = R"({"actors":)" + actors + R"(,"prefabs":[)";
        for (size_t i = 0; i < references.size(); ++i) {
            text += (i > 0 ? "," : "") + std::string(R"({"name":"r)") + std::to_string(i) + R"(","path":")" +
                    references[i] + R"(","scale":)" + std::to_string(scale) + "}";
        }
        // Tests pass names such as "c/d.tarvo_prefab" without creating the folder first, so they
        // count on WriteText to make missing parent folders.
        WriteText(Path(name), text + "]}");
    }

    // Uses EXPECT because the ASSERT macros need a function that returns void. After a failed read
    // the test therefore carries on with whatever document came back.
    ScenePrefab Shallow(const std::string& name) {
        Error error;
        ScenePrefab document = prefab::ShallowLoadFromFile(File(name), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return document;
    }

    void WriteCube(const std::string& name) { WriteText(Path(name), testing::kCubeObj); }

    // The box comes from the context and not from the prefab record, so it shows the scale and
    // translation that really went into the shape.
    Aabb Bounds(const ShapeHandle& handle) {
        Error error;
        const Aabb box = _context->GetShapeAabb(handle, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return box;
    }

    // Members are destroyed in reverse order, so the context goes before the folder that its shape
    // files came from.
    testing::Hdf5TestDir _dir;
    testing::ContextPtr _context;
};

// The document handed to LoadNestedPrefabs does not count as an open file; the chain starts with
// the first file the call itself reads. For a file "a" naming itself, the call reads "a" once as a
// nested document, then meets "a" again inside it and refuses, leaving that inner reference null.
TEST_F(PrefabLoadingTest, AFileThatReferencesItselfIsReadOnceMoreAndRefused) {
    // By any path that names the same file: "./", absolute, through a detour and through a link.
    fs::create_directories(Path("sub"));
    // The link is made before its target exists, which create_symlink allows. The first
    // WritePrefab in the loop gives it something to point to.
    fs::create_symlink(Path("a.tarvo_prefab"), Path("link.tarvo_prefab"));
    // The four spellings differ as text, so comparing path strings would miss the cycle. The
    // detour needs a real "sub" folder, since POSIX looks up each folder on the way even when ".."
    // leaves it again.
    for (const std::string& self : {std::string("./a.tarvo_prefab"), File("a.tarvo_prefab"),
                                    std::string("./sub/../a.tarvo_prefab"), std::string("./link.tarvo_prefab")}) {
        SCOPED_TRACE(self);
        WritePrefab("a.tarvo_prefab", {self});
        ScenePrefab document = Shallow("a.tarvo_prefab");
        Error error;
        prefab::LoadNestedPrefabs(document, "", error);
        EXPECT_STREQ(error.GetMessage(), kSelfReference);
        // ASSERT, because the next line goes through this pointer.
        ASSERT_NE(document.prefabs[0].loadedPrefab, nullptr) << "read once more as its own nested document";
        EXPECT_EQ(document.prefabs[0].loadedPrefab->prefabs[0].loadedPrefab, nullptr);
    }
    // The indirect case. By the same rule "b" is read, then "a" inside it, and the second "b" is
    // refused.
    WritePrefab("a.tarvo_prefab", {"./b.tarvo_prefab"});
    WritePrefab("b.tarvo_prefab", {"./a.tarvo_prefab"});
    ScenePrefab document = Shallow("a.tarvo_prefab");
    Error error;
    prefab::LoadNestedPrefabs(document, "", error);
    EXPECT_STREQ(error.GetMessage(), kSelfReference);
    // A loaded document reached again through its own references.
    ScenePrefab loop;
    // These documents have no paths at all, so the cycle can only be noticed by recognising the
    // document object itself. The outer document is not part of the cycle; it merely leads into
    // it.
    loop.prefabs.emplace_back();
    auto nested = std::make_shared<ScenePrefab>();
    loop.prefabs[0].loadedPrefab = nested;
    nested->prefabs.emplace_back().loadedPrefab = nested;
    Error loopError;
    prefab::EnsureFullyLoaded(loop, "", _context.get(), loopError);
    EXPECT_STREQ(loopError.GetMessage(), kSelfReference);
    // The nested document holds a shared pointer to itself, so its count would never reach zero.
    // Dropping its references breaks that ownership loop and lets it be freed.
    nested->prefabs.clear();
}

// Only files open on the current chain are refused, not every file seen so far. In the diamond,
// "d" is finished under "c" before "e" reaches it, so the second read is no cycle.
TEST_F(PrefabLoadingTest, AFileNamedTwiceOrOnTwoBranchesIsReadForEachReference) {
    WritePrefab("twice.tarvo_prefab", {"./b.tarvo_prefab", "./b.tarvo_prefab"});
    WritePrefab("b.tarvo_prefab", {});
    WritePrefab("diamond.tarvo_prefab", {"./c.tarvo_prefab", "./e.tarvo_prefab"});
    WritePrefab("c.tarvo_prefab", {"./d.tarvo_prefab"});
    WritePrefab("e.tarvo_prefab", {"./d.tarvo_prefab"});
    WritePrefab("d.tarvo_prefab", {});
    ScenePrefab twice = Shallow("twice.tarvo_prefab");
    ScenePrefab diamond = Shallow("diamond.tarvo_prefab");
    Error error;
    prefab::LoadNestedPrefabs(twice, "", error);
    prefab::LoadNestedPrefabs(diamond, "", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_NE(twice.prefabs[0].loadedPrefab, nullptr);
    // Two references to one path get two separate objects, so a change made to one nested document
    // does not show in the other.
    EXPECT_NE(twice.prefabs[0].loadedPrefab, twice.prefabs[1].loadedPrefab);
    // The stored path has lost the "./" of the reference; otherwise it would not equal the plain
    // joined path.
    EXPECT_EQ(std::string(*twice.prefabs[1].loadedPrefab->filePath), File("b.tarvo_prefab"));
    EXPECT_NE(diamond.prefabs[0].loadedPrefab->prefabs[0].loadedPrefab, nullptr);
    EXPECT_NE(diamond.prefabs[1].loadedPrefab->prefabs[0].loadedPrefab, nullptr);
}

// A path starting with "./" is looked up beside the file that contains it, other relative paths
// under the root given by the caller. From c/d, "./b.tarvo_prefab" becomes c/b.tarvo_prefab, while
// "shared/r.tarvo_prefab" becomes root/shared/r.tarvo_prefab. The root reaches nested levels
// unchanged.
TEST_F(PrefabLoadingTest, NestedFilesResolveTheirOwnFolderAndTheCallersRoot) {
    WritePrefab("top.tarvo_prefab", {"./c/d.tarvo_prefab"});
    WritePrefab("c/d.tarvo_prefab", {"./b.tarvo_prefab", "shared/r.tarvo_prefab"});
    WritePrefab("c/b.tarvo_prefab", {});
    WritePrefab("root/shared/r.tarvo_prefab", {});
    ScenePrefab document = Shallow("top.tarvo_prefab");
    Error error;
    prefab::LoadNestedPrefabs(document, File("root"), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const ScenePrefab& d = *document.prefabs[0].loadedPrefab;
    EXPECT_EQ(std::string(*d.filePath), File("c/d.tarvo_prefab")) << "the resolved path, not its canonical form";
    EXPECT_EQ(std::string(*d.prefabs[0].loadedPrefab->filePath), File("c/b.tarvo_prefab"));
    EXPECT_EQ(std::string(*d.prefabs[1].loadedPrefab->filePath), File("root") + "/shared/r.tarvo_prefab");
}

// Sets two behaviours side by side. LoadNestedPrefabs and LoadShapes start over and replace what
// is there, while EnsureFullyLoaded keeps loaded documents and shapes and fills only the gaps.
TEST_F(PrefabLoadingTest, ReloadingReadsAgainWhileCompletingReadsOnlyWhatIsMissing) {
    WritePrefab("a.tarvo_prefab", {"./b.tarvo_prefab"});
    WritePrefab("b.tarvo_prefab", {}, R"({"rigid":[{"name":"box","shape":"./cube.obj"}]})");
    WriteCube("cube.obj");
    ScenePrefab document = Shallow("a.tarvo_prefab");
    Error error;
    // Taken before anything is loaded, as the baseline for the later check that saving ignores
    // nested documents and shape handles.
    const std::string unloaded(prefab::SaveToJsonString(document, error));
    prefab::LoadNestedPrefabs(document, "", error);
    // Holding this pointer keeps the old nested document alive, so the reloaded one cannot land at
    // the same address and make the comparison below fail by chance.
    const std::shared_ptr<ScenePrefab> first = document.prefabs[0].loadedPrefab;
    prefab::LoadNestedPrefabs(document, "", error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_NE(document.prefabs[0].loadedPrefab, first);
    prefab::EnsureFullyLoaded(document, "", _context.get(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::shared_ptr<ScenePrefab> nested = document.prefabs[0].loadedPrefab;
    // The qualified name selects the shape handle that belongs to RigidActorParams. Its value
    // stays zero until a shape has been loaded for the record.
    const uint64_t shape = nested->actors.rigid[0].RigidActorParams::shape.value;
    EXPECT_NE(shape, 0u);
    const int32_t shapes = _context->GetNumShapes();
    // Completed: a second completion opens no file.
    fs::remove(Path("a.tarvo_prefab"));
    fs::remove(Path("b.tarvo_prefab"));
    fs::remove(Path("cube.obj"));
    prefab::EnsureFullyLoaded(document, "", _context.get(), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(document.prefabs[0].loadedPrefab, nested);
    EXPECT_EQ(nested->actors.rigid[0].RigidActorParams::shape.value, shape);
    // An unchanged count rules out a shape having been loaded a second time beside the first.
    EXPECT_EQ(_context->GetNumShapes(), shapes);
    // Loaded state is never written.
    EXPECT_EQ(std::string(prefab::SaveToJsonString(document, error)), unloaded);
    // A reload of the shapes goes to the files, which are gone.
    prefab::LoadShapes(document, "", _context.get(), error);
    EXPECT_STREQ(error.GetMessage(), "File not found.");
}

// References are read in order and the first failure ends the loop. That leaves three states to
// tell apart: a loaded document in slot 0, an empty placeholder in slot 1, and a null pointer in
// slot 2.
TEST_F(PrefabLoadingTest, AMissingNestedFileLeavesTheLoadWhereItStopped) {
    WritePrefab("a.tarvo_prefab", {"./b.tarvo_prefab", "./missing.tarvo_prefab", "./c.tarvo_prefab"});
    WritePrefab("b.tarvo_prefab", {});
    WritePrefab("c.tarvo_prefab", {});
    ScenePrefab document = Shallow("a.tarvo_prefab");
    Error error;
    prefab::LoadNestedPrefabs(document, "", error);
    EXPECT_STREQ(error.GetMessage(), "Failed to open prefab file for reading. See log (above) for details.");
    EXPECT_NE(document.prefabs[0].loadedPrefab, nullptr);
    ASSERT_NE(document.prefabs[1].loadedPrefab, nullptr) << "an empty document stands for the failed read";
    // A document read from a file carries its path, so a missing path is how the placeholder
    // differs from a file that was read but had nothing in it.
    EXPECT_FALSE(document.prefabs[1].loadedPrefab->filePath.has_value());
    EXPECT_EQ(document.prefabs[2].loadedPrefab, nullptr);
    // Completion does not try the failed reference again, and goes on after it.
    WritePrefab("missing.tarvo_prefab", {}, R"({"rigid":[{"name":"late"}]})");
    // The file exists by now and holds one actor, so a retry would show up as a rigid record.
    // Completion takes any non-null pointer as done, and the placeholder is non-null. A fresh
    // Error is used because the first still holds the failure.
    Error completion;
    prefab::EnsureFullyLoaded(document, "", _context.get(), completion);
    EXPECT_TRUE(completion.IsOK()) << completion.GetMessage();
    EXPECT_TRUE(document.prefabs[1].loadedPrefab->actors.rigid.empty());
    EXPECT_NE(document.prefabs[2].loadedPrefab, nullptr);
    // The full loads never hand out a partial document.
    Error full;
    const ScenePrefab empty = prefab::LoadFromJsonString(R"({"prefabs":[{"path":"./gone.tarvo_prefab"}]})",
                                                         _dir.path().string(), _context.get(), full);
    EXPECT_FALSE(full.IsOK());
    // The JSON itself has one reference, so an empty list shows that the partly loaded document
    // was thrown away.
    EXPECT_TRUE(empty.prefabs.empty());
}

// The scales of the enclosing references multiply on the way down: 2 at the top times 3 in the
// middle gives 6 for everything in the leaf.
TEST_F(PrefabLoadingTest, ReferenceScalesMultiplyIntoEveryShapeLoad) {
    WriteCube("cube.obj");
    WritePrefab("top.tarvo_prefab", {"./middle.tarvo_prefab"}, "{}", 2.0f);
    WritePrefab("middle.tarvo_prefab", {"./leaf.tarvo_prefab"}, "{}", 3.0f);
    // Covers the scale forms a record can have: three factors for rigid and soft, and for the
    // articulated actor a single factor that applies to links and skin, with a further shapeScale
    // on the link.
    WritePrefab("leaf.tarvo_prefab", {}, R"({
        "rigid": [{"name": "r", "shape": "./cube.obj", "scale": [1, 0.5, 2], "shapeTranslation": [1, 0, -1]}],
        "soft": [{"name": "s", "shape": "./cube.obj", "scale": [0.5, 0.5, 0.5]}],
        "articulated": [{"name": "a", "scale": 0.5,
            "links": [{"shape": "./cube.obj", "shapeScale": [2, 1, 1], "shapeTranslation": [0, 1, 0]}, {}],
            "skin": {"shape": "./cube.obj"}}]})");
    Error error;
    const ScenePrefab document = prefab::LoadFromFile(File("top.tarvo_prefab"), "", _context.get(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const ScenePrefab& leaf = *document.prefabs[0].loadedPrefab->prefabs[0].loadedPrefab;
    // Holds a reference to the handle, so the loaded document must outlive the table.
    struct Expected {
        const ShapeHandle& handle;
        NdArray<float, 3> min;
        NdArray<float, 3> max;
    };
    // Unit cube scaled by the record's scale times 6, then moved by its shape translation times 6.
    const prefab::ArticulatedActorPrefab& arm = leaf.actors.articulated[0];
    // Rigid: size [1, 0.5, 2] * 6 = [6, 3, 12], moved by [1, 0, -1] * 6 = [6, 0, -6], so it spans
    // (6, 0, -6) to (12, 3, 6). The articulated actor's own 0.5 turns 6 into 3: the link has size
    // [2, 1, 1] * 3 = [6, 3, 3] and moves by [0, 3, 0], and the skin is a cube of side 3.
    const Expected expected[] = {
        {leaf.actors.rigid[0].RigidActorParams::shape, {6, 0, -6}, {12, 3, 6}},
        {leaf.actors.soft[0].SoftActorParams::shape, {0, 0, 0}, {3, 3, 3}},
        {arm.links[0].ArticulatedLinkParams::shape, {0, 3, 0}, {6, 6, 3}},
        {arm.skin->ArticulatedSkinParams::shape, {0, 0, 0}, {3, 3, 3}},
    };
    for (const Expected& e : expected) {
        const Aabb box = Bounds(e.handle);
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_FLOAT_EQ(box.min[axis], e.min[axis]) << axis;
            EXPECT_FLOAT_EQ(box.max[axis], e.max[axis]) << axis;
        }
    }
    EXPECT_EQ(arm.links[1].ArticulatedLinkParams::shape.value, 0u) << "a link without a shape path is skipped";
    // A load at a scale multiplies it in at the top.
    const ScenePrefab scaled =
        prefab::LoadFromFileWithScale(File("leaf.tarvo_prefab"), "", _context.get(), error, 4.0f);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The leaf is loaded directly here, so the references with 2 and 3 play no part: 0.5 * 4 = 2.
    EXPECT_FLOAT_EQ(Bounds(scaled.actors.soft[0].SoftActorParams::shape).max[0], 2.0f);
}

// Sharing depends on the resolved path text and the scale together, so records must agree in both
// to get the same handle.
TEST_F(PrefabLoadingTest, EqualLoadsInOneDocumentShareOneShape) {
    WriteCube("cube.obj");
    Error error;
    const ScenePrefab document = prefab::LoadFromJsonString(R"({"actors":{"rigid":[
        {"name": "a", "shape": "cube.obj"}, {"name": "b", "shape": "cube.obj"},
        {"name": "c", "shape": "cube.obj", "scale": [2, 2, 2]}, {"name": "d", "shape": "./cube.obj"}]}})",
                                                            _dir.path().string(), _context.get(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const auto& rigid = document.actors.rigid;
    EXPECT_EQ(rigid[0].RigidActorParams::shape.value, rigid[1].RigidActorParams::shape.value);
    EXPECT_NE(rigid[0].RigidActorParams::shape.value, rigid[2].RigidActorParams::shape.value);
    // "./" without a file to be relative to falls back to the root: another path text, another load.
    EXPECT_NE(rigid[0].RigidActorParams::shape.value, rigid[3].RigidActorParams::shape.value);
    // Four records but three loads: "a" and "b" share one, "c" differs by scale and "d" by path
    // text.
    EXPECT_EQ(_context->GetNumShapes(), 3);
}

// All references are read before any shape is loaded, and a document loads its own shapes before
// those of its nested documents. Within the leaf, rigid actors come before soft and soft skinned
// ones, so the broken second rigid record leaves everything after it without a shape.
TEST_F(PrefabLoadingTest, TheFirstShapeFailureStopsItsDocumentAndEveryLevelAboveLogsIt) {
    WriteCube("cube.obj");
    WritePrefab("top.tarvo_prefab", {"./middle.tarvo_prefab"});
    WritePrefab("middle.tarvo_prefab", {"./leaf.tarvo_prefab", "./other.tarvo_prefab"});
    WritePrefab("other.tarvo_prefab", {}, R"({"rigid":[{"name":"never","shape":"./cube.obj"}]})");
    WritePrefab("leaf.tarvo_prefab", {"./other.tarvo_prefab"}, R"({
        "rigid": [{"name": "first", "shape": "./cube.obj"}, {"name": "broken", "shape": "./nothing.obj"},
                  {"name": "after", "shape": "./cube.obj", "scale": [2, 2, 2]}],
        "soft": [{"name": "soft", "shape": "./cube.obj"}],
        "softSkinned": [{"softParams": [{"name": "part", "shape": "./cube.obj"}]}]})");
    ScenePrefab document = Shallow("top.tarvo_prefab");
    Error error;
    prefab::EnsureFullyLoaded(document, "", _context.get(), error);
    EXPECT_STREQ(error.GetMessage(), "File not found.");
    const ScenePrefab& leaf = *document.prefabs[0].loadedPrefab->prefabs[0].loadedPrefab;
    EXPECT_NE(leaf.actors.rigid[0].RigidActorParams::shape.value, 0u) << "loaded before the failure";
    EXPECT_EQ(leaf.actors.rigid[2].RigidActorParams::shape.value, 0u);
    EXPECT_EQ(leaf.actors.soft[0].SoftActorParams::shape.value, 0u);
    EXPECT_EQ(leaf.actors.softSkinned[0].softParams[0].SoftActorParams::shape.value, 0u);
    // "other" is a valid document with a valid shape, so a zero here shows that nested documents
    // are not visited once their parent's own shapes have failed.
    EXPECT_EQ(leaf.prefabs[0].loadedPrefab->actors.rigid[0].RigidActorParams::shape.value, 0u);
    // The lines come out innermost first, as the error travels back up. The top document adds
    // none, because the nested prefab line is written by the document holding the reference and
    // nothing refers to the top.
    const std::vector<std::string> expectedLines = {
        "Prefab failed to load shape \"" + _dir.path().string() +
            "/nothing.obj\", referenced by rigid actor "
            "\"broken\"",
        "Prefab failed to load shapes for nested prefab \"" + File("leaf.tarvo_prefab") + "\"",
        "Prefab failed to load shapes for nested prefab \"" + File("middle.tarvo_prefab") + "\"",
    };
    EXPECT_EQ(Texts(LogChannel::Error), expectedLines);
    // The full load gives nothing of it.
    Error fullError;
    const ScenePrefab full = prefab::LoadFromFile(File("top.tarvo_prefab"), "", _context.get(), fullError);
    EXPECT_STREQ(fullError.GetMessage(), "File not found.");
    EXPECT_TRUE(full.prefabs.empty());
    // Without the Error channel the failure reaches the caller through the error alone.
    log_impl::EnableLogChannel(LogChannel::Error, false);
    // Counted after the channel is switched off, so the comparison below sees only what the quiet
    // load writes, on whichever channel.
    const size_t lines = Messages().size();
    Error quiet;
    prefab::LoadFromFile(File("top.tarvo_prefab"), "", _context.get(), quiet);
    EXPECT_STREQ(quiet.GetMessage(), "File not found.");
    EXPECT_EQ(Messages().size(), lines);
}

// Each row breaks one kind of record and checks both the error handed to the caller and the single
// log line that names the record and its file.
TEST_F(PrefabLoadingTest, EachRecordKindReportsItsOwnShapeFailure) {
    WriteCube("cube.obj");
    // A folder with a shape file's extension, so it can only be turned down for not being a
    // regular file.
    fs::create_directories(Path("folder.obj"));
    // The actors text becomes the value of the document's "actors" key; message and line are
    // matched in full.
    struct Row {
        const char* label;
        std::string actors;
        const char* message;
        std::string line;
    };
    // An empty shape path resolves to the root alone, so the lines for records without a shape end
    // in this trailing slash.
    const std::string dir = _dir.path().string() + "/";
    // In the link row the skin is missing too, yet only the link is reported, because links are
    // loaded first. The Warp Flow rows use a valid shape so that the flow file is what fails; a
    // missing one gives "File not found." instead of the build message, so existence is checked
    // first. The build message is expected only while TARVO_ENABLE_WARP_FLOW_ACTORS is not
    // enabled.
    const std::vector<Row> rows = {
        {"rigid without a shape", R"({"rigid":[{"name":"r"}]})", "Empty shape file path.",
         "Prefab failed to load shape \"" + dir + "\", referenced by rigid actor \"r\""},
        {"soft without a shape", R"({"soft":[{"name":"s"}]})", "Empty shape file path.",
         "Prefab failed to load shape \"" + dir + "\", referenced by soft actor \"s\""},
        {"a missing link shape",
         R"({"articulated":[{"name":"a","links":[{"shape":"no.obj"}],"skin":{"shape":"no.obj"}}]})", "File not found.",
         "Prefab failed to load articulated link shape \"" + dir + "no.obj\", referenced by articulated actor \"a\""},
        {"a missing skin shape", R"({"articulated":[{"name":"a","links":[{}],"skin":{"shape":"no.obj"}}]})",
         "File not found.",
         "Prefab failed to load skin shape \"" + dir + "no.obj\", referenced by articulated actor \"a\""},
        {"a folder as shape", R"({"rigid":[{"name":"r","shape":"folder.obj"}]})", "Shape file is not a regular file.",
         "Prefab failed to load shape \"" + dir + "folder.obj\", referenced by rigid actor \"r\""},
        {"a scale the context refuses", R"({"rigid":[{"name":"r","shape":"cube.obj","scale":[0,1,1]}]})",
         "Invalid shape scale. Scale must be non-zero on all 3 axes.",
         "Prefab failed to load shape \"" + dir + "cube.obj\", referenced by rigid actor \"r\""},
        {"a Warp Flow file", R"({"soft":[{"name":"s","shape":"cube.obj","flow":"cube.obj"}]})",
         "Warp Flow shape creation is not supported in this build. To enable, define TARVO_ENABLE_WARP_FLOW_ACTORS=1",
         "Prefab failed to load Warp Flow file \"" + dir + "cube.obj\", referenced by soft actor \"s\""},
        {"a missing Warp Flow file", R"({"soft":[{"name":"s","shape":"cube.obj","flow":"no.flow"}]})",
         "File not found.",
         "Prefab failed to load Warp Flow file \"" + dir + "no.flow\", referenced by soft actor \"s\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Captured lines pile up over the rows, so each row is judged by growth. Exactly one new
        // line also makes back() valid and certain to be this row's.
        const size_t before = Texts(LogChannel::Error).size();
        Error error;
        ScenePrefab document = prefab::ShallowLoadFromJsonString(R"({"actors":)" + row.actors + "}", error);
        prefab::LoadShapes(document, _dir.path().string(), _context.get(), error);
        EXPECT_STREQ(error.GetMessage(), row.message);
        const std::vector<std::string> lines = Texts(LogChannel::Error);
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), row.line);
    }
    // Links and skins without a path, and soft actors without a Warp Flow file, are fine.
    Error error;
    ScenePrefab document = prefab::ShallowLoadFromJsonString(
        R"({"actors":{"articulated":[{"links":[{}],"skin":{}}],"soft":[{"shape":"cube.obj"}]}})", error);
    prefab::LoadShapes(document, _dir.path().string(), _context.get(), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    // Shapes of documents whose references were never read: only its own.
    document.prefabs.emplace_back().path = "./never-read.tarvo_prefab";
    // The path names a file that does not exist, so trying to read it would fail. Success shows
    // that LoadShapes passes over null nested documents and does not load them.
    prefab::LoadShapes(document, _dir.path().string(), _context.get(), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// Copying a document copies shared pointers and shape handles, not the nested documents or shapes
// behind them. A shape leaves the context when its last holder is destroyed.
TEST_F(PrefabLoadingTest, CopiesShareNestedDocumentsAndShapesUntilTheLastOneGoes) {
    WriteCube("cube.obj");
    WritePrefab("a.tarvo_prefab", {"./b.tarvo_prefab"}, R"({"rigid":[{"shape":"./cube.obj"}]})");
    WritePrefab("b.tarvo_prefab", {}, R"({"rigid":[{"shape":"./cube.obj","scale":[2,2,2]}]})");
    Error error;
    // Held through unique_ptr so that each copy can be destroyed at a chosen point in the test.
    auto first = std::make_unique<ScenePrefab>(prefab::LoadFromFile(File("a.tarvo_prefab"), "", _context.get(), error));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // One shape for "a" at scale 1 and one for "b" at scale 2, though both come from the same
    // file.
    EXPECT_EQ(_context->GetNumShapes(), 2);
    auto second = std::make_unique<ScenePrefab>(*first);
    EXPECT_EQ(second->prefabs[0].loadedPrefab, first->prefabs[0].loadedPrefab);
    first.reset();
    EXPECT_EQ(_context->GetNumShapes(), 2);
    EXPECT_NE(second->prefabs[0].loadedPrefab->actors.rigid[0].RigidActorParams::shape.value, 0u);
    // The last owner of the nested document goes here, so its shape is released along with the
    // outer one and the count falls from 2 to 0.
    second.reset();
    EXPECT_EQ(_context->GetNumShapes(), 0);
}

} // namespace
} // namespace tarvo
