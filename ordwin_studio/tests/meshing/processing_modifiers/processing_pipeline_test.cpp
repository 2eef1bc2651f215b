// The processing-pipeline file: its exact text, a round trip that keeps entries of a newer build,
// the reads that fail, paths stored relative to the file, and the safe replacement.

#include <gtest/gtest.h>

#include <picojson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "meshing/processing_modifiers/processing_serialization.h"
#include "processing_test_util.h"
#include "tarvo_core/reflection/json_form.h"
#include "ui/icons.h"
#include "utils/log_capture.h"

namespace ordwin::studio::testing {
namespace {

using Modifiers = std::vector<std::unique_ptr<MeshProcessingModifier>>;

// The comparison is byte for byte, so the layout counts: keys in alphabetical order, two spaces
// per level, one array element per line and a newline at the end. An empty stack still writes
// every section, with the CAD placement at identity.
constexpr const char* kEmptyPipeline = R"({
  "editorState": {
    "cadRotation": [
      0,
      0,
      0,
      1
    ],
    "cadScale": [
      1,
      1,
      1
    ],
    "cadTranslation": [
      0,
      0,
      0
    ]
  },
  "modifiers": [],
  "referenceModels": [],
  "version": 1
}
)";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so the callers compare with text that is not empty.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets a new temporary folder and captured log texts. _pipelinePath is both the file
// some tests write and the base that relative paths are stored and resolved against.
class ProcessingPipelineTest : public tarvo::testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        char pattern[] = "/tmp/ordwin_pipeline_test_XXXXXX";
        // mkdtemp writes the chosen name over the X's, which is why pattern is a writable array
        // and not a pointer to a literal. _folder is set only after it has succeeded.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _folder = pattern;
        // Only the path is put together; the folders "model" and "intermediates" are not created,
        // which leaves that to the writer under test.
        _pipelinePath = _folder / "model" / "intermediates" / "part.StudioProcessing.json";
    }
    void TearDown() override {
        std::filesystem::remove_all(_folder);
        LogCaptureTest::TearDown();
    }

    // Writes the text to a file of the folder and loads it against the pipeline path.
    bool LoadText(const std::string& text, ProcessingPipeline& out, tarvo::Error& error) {
        // The file read and the base for relative paths are deliberately different: a relative
        // path in the text resolves against the folder of _pipelinePath, not against _folder. Each
        // call overwrites the same "loaded.json", and a later load can open it again by that name.
        const std::filesystem::path file = _folder / "loaded.json";
        std::ofstream(file, std::ios::binary) << text;
        return LoadProcessingPipeline(file.string(), _pipelinePath, out, error);
    }

    std::filesystem::path _folder;
    std::filesystem::path _pipelinePath;
};

TEST_F(ProcessingPipelineTest, EmptyPipelineText) {
    // With no modifiers and no references there is no path to convert, so the text is the same
    // with and without a pipeline path.
    EXPECT_EQ(SerializeProcessingPipeline({}, {}, {}, _pipelinePath), kEmptyPipeline);
    EXPECT_EQ(SerializeProcessingPipeline({}, {}, {}, {}), kEmptyPipeline);
}

// Refine Mesh collapsing at 2.5 mm, a transform scaling by 2 and an entry of a newer build.
Modifiers MixedStack() {
    Modifiers stack;
    stack.push_back(MakeModifier("Refine Mesh", "Edge Collapse (Simplification)", R"({"collapseDistanceMm": 2.5})"));
    // The first entry is unfolded and the second disabled, each against the default, while the
    // third keeps both defaults. A flag that was lost or swapped in the file would therefore show.
    stack.back()->collapsed = false;
    stack.push_back(MakeModifier("Apply SRT Transformation", "SRT Transform", R"({"scale": [2, 2, 2]})"));
    stack.back()->enabled = false;
    stack.push_back(MakeUnknownModifier("Future", "X", R"({"a":[1,2]})"));
    return stack;
}

// A piece of the whole file, so it begins with the indentation of its level and ends with the
// comma before the next key. The raw string needs its own delimiter, because the method name "Edge
// Collapse (Simplification)" contains a closing parenthesis followed by a quote, which would end a
// plain one.
constexpr const char* kMixedModifiers = R"json(  "modifiers": [
    {
      "collapsed": false,
      "enabled": true,
      "method": "Edge Collapse (Simplification)",
      "modifier": "Refine Mesh",
      "properties": {
        "collapseDistanceMm": 2.5
      }
    },
    {
      "collapsed": true,
      "enabled": false,
      "method": "SRT Transform",
      "modifier": "Apply SRT Transformation",
      "properties": {
        "rotation": [
          0,
          0,
          0,
          1
        ],
        "scale": [
          2,
          2,
          2
        ],
        "translation": [
          0,
          0,
          0
        ]
      }
    },
    {
      "collapsed": true,
      "enabled": true,
      "method": "X",
      "modifier": "Future",
      "properties": {
        "a": [
          1,
          2
        ]
      }
    }
  ],
)json";

TEST_F(ProcessingPipelineTest, StackSurvivesWriteReadWriteByteForByte) {
    const std::string text = SerializeProcessingPipeline(MixedStack(), {}, {}, _pipelinePath);
    // Only this section is searched for; the sections around it are covered by the text of the
    // empty pipeline.
    EXPECT_NE(text.find(kMixedModifiers), std::string::npos) << text;
    tarvo::Error error;
    // The folders of the path do not exist yet, so this write also has to create them.
    ASSERT_TRUE(WriteProcessingPipelineFile(_pipelinePath.string(), text, error)) << error.GetMessage();
    EXPECT_EQ(ReadText(_pipelinePath), text);

    ProcessingPipeline loaded;
    ASSERT_TRUE(LoadProcessingPipeline(_pipelinePath.string(), _pipelinePath, loaded, error)) << error.GetMessage();
    ASSERT_EQ(loaded.modifiers.size(), 3u);
    ASSERT_TRUE(loaded.editorState.has_value());
    // What was read is written again, editor state and references included, so a value lost or
    // altered in loading would change the text.
    EXPECT_EQ(SerializeProcessingPipeline(loaded.modifiers, *loaded.editorState, loaded.referenceModels, _pipelinePath),
              text);

    const MeshProcessingModifier& refine = *loaded.modifiers[0];
    // The file stores the method's name and no index. The loader finds "Edge Collapse
    // (Simplification)" at position 3 of the entry's methods.
    EXPECT_EQ(refine.selectedMethod, 3);
    EXPECT_FALSE(refine.collapsed);
    EXPECT_TRUE(refine.enabled);
    // Only the selected method's properties are kept: the others come back at their defaults.
    const std::unique_ptr<MeshProcessingModifier> fresh = CreateModifier("Refine Mesh");
    // Index 3 is left out, as it is the method whose properties were saved.
    for (size_t i : {0u, 1u, 2u, 4u}) {
        EXPECT_EQ(refine.methods[i]->GetPropsJson({}), fresh->methods[i]->GetPropsJson({})) << i;
    }
    EXPECT_FALSE(loaded.modifiers[1]->enabled);

    const MeshProcessingModifier& future = *loaded.modifiers[2];
    EXPECT_EQ(future.GetDisplayName(), std::string(icons::kWarning) + " Future (unrecognized)");
    tarvo::MeshData mesh;
    mesh.nodesPerElement = 3;
    mesh.coordinates = {0, 0, 0, 2, 0, 0, 0, 2, 0};
    mesh.connectivity = {0, 1, 2};
    EXPECT_EQ(future.GetSelectedMethod()->Process(mesh, {}, error), mesh);
}

TEST_F(ProcessingPipelineTest, EntriesWithUnknownMethodsOrMissingKeys) {
    ProcessingPipeline loaded;
    tarvo::Error error;
    // The unfamiliar version number and the extra key do not stop the load, and neither do the odd
    // entries, which are checked one by one below.
    ASSERT_TRUE(LoadText(R"({"modifiers": [
        {"modifier": "Refine Mesh", "method": "Laplacian", "properties": {"k": 1}, "enabled": false},
        {"modifier": "Wrap Mesh", "method": "Alpha Wrap"},
        {"modifier": "Source from CAD Model", "method": "From File", "properties": {"path": "a.step"}},
        {"modifier": "Remesh", "method": "Incremental Isotropic Remesh", "properties": 7}
    ], "referenceModels": ["a string", {"type": "RenderModel"}, 3], "version": 99, "extra": true})",
                         loaded, error))
        << error.GetMessage();
    ASSERT_EQ(loaded.modifiers.size(), 4u);
    // A method the entry does not have keeps the whole entry, enabled flag and all.
    EXPECT_EQ(loaded.modifiers[0]->GetDisplayName(), std::string(icons::kWarning) + " Refine Mesh (unrecognized)");
    EXPECT_FALSE(loaded.modifiers[0]->enabled);
    EXPECT_EQ(loaded.modifiers[0]->GetSettingsKey({}), R"(Laplacian|{"k":1})");
    // Without "enabled", "collapsed" and "properties": enabled, collapsed, defaults.
    EXPECT_EQ(loaded.modifiers[1]->GetDisplayName(), "Alpha Wrap [Wrap Mesh]");
    EXPECT_TRUE(loaded.modifiers[1]->enabled && loaded.modifiers[1]->collapsed);
    // The expected key is put together from a new modifier instead of a literal, so the test still
    // holds when a default changes. Index 2 is "Alpha Wrap".
    EXPECT_EQ(loaded.modifiers[1]->GetSettingsKey({}), CreateModifier("Wrap Mesh")->methods[2]->GetName() +
                                                           std::string("|") +
                                                           CreateModifier("Wrap Mesh")->methods[2]->GetPropsJson({}));
    // A source's own file is resolved against the pipeline file; the absent "step" keeps its defaults.
    EXPECT_EQ(loaded.modifiers[2]->GetDisplayName(), "From File [Source from CAD Model]");
    // The file says "a.step" and the method already holds the full path after loading, so an empty
    // run context is enough to ask for it.
    EXPECT_EQ(loaded.modifiers[2]->GetSelectedMethod()->GetSourcePath({}),
              (_pipelinePath.parent_path() / "a.step").string());
    // Properties that are not an object change nothing.
    EXPECT_EQ(loaded.modifiers[3]->GetSettingsKey({}), CreateModifier("Remesh")->methods[2]->GetName() +
                                                           std::string("|") +
                                                           CreateModifier("Remesh")->methods[2]->GetPropsJson({}));
    // Of the three array items only the object is taken; the string and the number are skipped
    // without an error. The keys it lacks, such as the opacity, keep their defaults.
    ASSERT_EQ(loaded.referenceModels.size(), 1u);
    EXPECT_EQ(std::string(loaded.referenceModels[0].type.c_str()), "RenderModel");
    EXPECT_EQ(loaded.referenceModels[0].opacity, 1.0);
    // An absent editor state stays an empty optional and is not filled with defaults, so a caller
    // can tell that the file had none.
    EXPECT_FALSE(loaded.editorState.has_value());
}

TEST_F(ProcessingPipelineTest, ReadFailures) {
    // The last column is the number of modifiers in the result after the load. In the final case
    // the "Remesh" entry is already there when the number 3 fails, so 1 remains: a failed load can
    // leave a partly filled pipeline. Values of the wrong type for "editorState" and "modifiers"
    // count as absent, while a root that is not an object fails.
    const struct {
        const char* text;
        bool loads;
        const char* message;
        size_t modifiers;
    } cases[] = {
        {"{}", true, "", 0},
        {"  {\"editorState\": 4, \"modifiers\": {}}\n", true, "", 0},
        {"[{\"modifiers\": []}]", false, "Processing-pipeline file is not valid JSON.", 0},
        {"{\"modifiers\": [{\"modifier\": \"Remesh\"", false, "Processing-pipeline file is not valid JSON.", 0},
        {"", false, "Processing-pipeline file is not valid JSON.", 0},
        {"{} {}", false, "Processing-pipeline file is not valid JSON.", 0},
        {R"({"modifiers": [{"modifier": "Remesh", "method": "Incremental Isotropic Remesh"}, 3]})", false,
         "Processing-pipeline modifier entry is not an object.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ProcessingPipeline loaded;
        tarvo::Error error;
        EXPECT_EQ(LoadText(c.text, loaded, error), c.loads);
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_EQ(loaded.modifiers.size(), c.modifiers);
        EXPECT_FALSE(loaded.editorState.has_value());
    }
    // A FIFO and a device would never end (or never open), a huge file would fill the memory.
    ASSERT_EQ(::mkfifo((_folder / "fifo.json").c_str(), 0600), 0);
    std::ofstream(_folder / "huge.json").close();
    // The file is extended to one byte more than the limit without writing its contents, so it is
    // the smallest size that has to be refused.
    std::filesystem::resize_file(_folder / "huge.json", kMaxProcessingFileBytes + 1);
    for (const std::filesystem::path& unreadable : {_folder / "missing.json", _folder, _folder / "fifo.json",
                                                    std::filesystem::path("/dev/zero"), _folder / "huge.json"}) {
        SCOPED_TRACE(unreadable.string());
        // The load runs in a child process, so one that crashes or exhausts memory fails this case
        // and not the whole test program. The child exits with 0 only if the load failed with the
        // expected message, and prints both results for the log.
        EXPECT_EXIT(
            {
                ProcessingPipeline loaded;
                tarvo::Error error;
                const bool read = LoadProcessingPipeline(unreadable.string(), _pipelinePath, loaded, error);
                std::fprintf(stderr, "read: %d, error: %s\n", read, error.GetMessage());
                std::_Exit(!read && std::string(error.GetMessage()) == "Processing-pipeline file could not be opened."
                               ? 0
                               : 1);
            },
            ::testing::ExitedWithCode(0), "read: 0");
    }
    // An editor state that is an object replaces the defaults key by key.
    ProcessingPipeline loaded;
    tarvo::Error error;
    ASSERT_TRUE(LoadText(R"({"editorState": {"cadScale": [2, 2, 2]}})", loaded, error));
    // The object has just one key, yet the optional is filled: the scale comes from the file and
    // the rotation stays at identity.
    ASSERT_TRUE(loaded.editorState.has_value());
    EXPECT_EQ(loaded.editorState->cadScale, (tarvo::NdArray<float, 3>{{2.0f, 2.0f, 2.0f}}));
    EXPECT_EQ(loaded.editorState->cadRotation, tarvo::Quaternion::Identity());
}

// Makes a reference with the given path and leaves the fields it does not set at their defaults.
ReferenceModelState Reference(const std::string& path) {
    ReferenceModelState reference;
    reference.type = "TarvoModel";
    reference.path = path.c_str();
    return reference;
}

// The "path" of each reference model as written.
std::vector<std::string> WrittenPaths(const std::string& text) {
    std::vector<std::string> paths;
    // The text is parsed and not searched, so the result does not depend on the layout. Each
    // reference must have a "path" that is a string, as get fails on any other type.
    const picojson::value root = ParseJson(text);
    for (const picojson::value& reference : root.get("referenceModels").get<picojson::array>()) {
        paths.push_back(reference.get("path").get<std::string>());
    }
    return paths;
}

TEST_F(ProcessingPipelineTest, ReferencePathsAreStoredRelativeToTheFile) {
    // One path lies under the pipeline file's folder and one outside it, which takes a step up:
    // from "model/intermediates" to "model/render" is "../render". The third is empty and must
    // stay so, not turn into the folder itself.
    const std::string below = (_pipelinePath.parent_path() / "refs" / "wheel.glb").string();
    const std::string beside = (_folder / "model" / "render" / "part.glb").string();
    const std::vector<ReferenceModelState> references{Reference(below), Reference(beside), Reference("")};
    const std::string text = SerializeProcessingPipeline({}, {}, references, _pipelinePath);
    EXPECT_EQ(WrittenPaths(text), (std::vector<std::string>{"refs/wheel.glb", "../render/part.glb", ""}));

    tarvo::Error error;
    ASSERT_TRUE(WriteProcessingPipelineFile(_pipelinePath.string(), text, error));
    ProcessingPipeline loaded;
    // Reading with the same base undoes the conversion, so the original absolute paths come back
    // exactly.
    ASSERT_TRUE(LoadProcessingPipeline(_pipelinePath.string(), _pipelinePath, loaded, error));
    ASSERT_EQ(loaded.referenceModels.size(), 3u);
    EXPECT_EQ(std::string(loaded.referenceModels[0].path.c_str()), below);
    EXPECT_EQ(std::string(loaded.referenceModels[1].path.c_str()), beside);
    EXPECT_EQ(std::string(loaded.referenceModels[2].path.c_str()), "");
    // A preset read for this model resolves against the model's own pipeline file.
    const std::filesystem::path preset = _folder / "presets" / "with_reference.json";
    std::filesystem::create_directories(preset.parent_path());
    std::ofstream(preset) << text;
    ProcessingPipeline fromPreset;
    ASSERT_TRUE(LoadProcessingPipeline(preset.string(), _pipelinePath, fromPreset, error));
    // Resolved against the preset's own folder this would be "presets/refs/wheel.glb". The base is
    // the second argument of the load, so a preset may lie anywhere.
    EXPECT_EQ(std::string(fromPreset.referenceModels[0].path.c_str()), below);
    EXPECT_TRUE(Texts(tarvo::LogChannel::Warning).empty());

    // Without a pipeline path every path stays as it is, both ways.
    const std::string absolute = SerializeProcessingPipeline({}, {}, references, {});
    EXPECT_EQ(WrittenPaths(absolute), (std::vector<std::string>{below, beside, ""}));
    ProcessingPipeline unresolved;
    std::ofstream(_folder / "relative.json") << text;
    ASSERT_TRUE(LoadProcessingPipeline((_folder / "relative.json").string(), {}, unresolved, error));
    // Without a base there is nothing to resolve against, so the relative path is handed out as
    // written, and this is not worth a warning.
    EXPECT_EQ(std::string(unresolved.referenceModels[0].path.c_str()), "refs/wheel.glb");
    EXPECT_TRUE(Texts(tarvo::LogChannel::Warning).empty());
}

TEST_F(ProcessingPipelineTest, PathsThatDoNotConvertAreKeptWithAWarning) {
    // The path is relative while the pipeline path is absolute, so no relative path between them
    // can be worked out. It is written as it came.
    const std::string text = SerializeProcessingPipeline({}, {}, {Reference("refs/wheel.glb")}, _pipelinePath);
    EXPECT_EQ(WrittenPaths(text), std::vector<std::string>{"refs/wheel.glb"});
    ProcessingPipeline loaded;
    tarvo::Error error;
    ASSERT_TRUE(LoadText(text, loaded, error));
    // The same file is loaded again, this time with a relative base that cannot give an absolute
    // path. Loading adds to the pipeline it is given, so the new reference stands at index 1,
    // after the one from the first load.
    ASSERT_TRUE(LoadProcessingPipeline((_folder / "loaded.json").string(), "relative/part.StudioProcessing.json",
                                       loaded, error));
    EXPECT_EQ(std::string(loaded.referenceModels[1].path.c_str()), "refs/wheel.glb");
    // One warning comes from the write and one from the second load. The first load has an
    // absolute base, resolves the path and adds none.
    EXPECT_EQ(Texts(tarvo::LogChannel::Warning),
              (std::vector<std::string>{"Could not store processing-pipeline path 'refs/wheel.glb' relative to '" +
                                            _pipelinePath.string() + "'; keeping it absolute.",
                                        "Could not resolve processing-pipeline path 'refs/wheel.glb' against "
                                        "'relative/part.StudioProcessing.json'; leaving it unchanged."}));
    // No warning at all while the channel is off.
    tarvo::log_impl::EnableLogChannel(tarvo::LogChannel::Warning, false);
    // The same write that warned above is repeated, and the count stays at two.
    SerializeProcessingPipeline({}, {}, {Reference("refs/wheel.glb")}, _pipelinePath);
    EXPECT_EQ(Texts(tarvo::LogChannel::Warning).size(), 2u);
}

// A method whose "file" property names a file.
class FileMethod : public ReflectedMethod<EmptyMethodProps> {
public:
    const char* GetName() const override { return "File"; }
    void ShowProperties(MethodPanelContext&) override {}
    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext&, tarvo::Error&) override {
        return input;
    }
    // The same path is written under "file" and "other" so the test can tell conversion by name
    // from conversion of everything that looks like a path. The path goes into the JSON text as it
    // is, so it must not contain quotes or backslashes.
    void SavePropsJson(picojson::value& out) const override {
        out = ParseJson(R"({"file": ")" + file + R"(", "count": 3, "other": ")" + file + R"("})");
    }
    // Covers three cases: a key with a string, a key with a number and a key that is not in the
    // saved object. The views point to string literals, which outlive the call.
    std::vector<std::string_view> GetPathPropertyNames() const override { return {"file", "count", "absent"}; }
    std::string file;
};

TEST_F(ProcessingPipelineTest, PathPropertiesOfTheSelectedMethodAreStoredRelative) {
    MethodList methods;
    auto method = std::make_unique<FileMethod>();
    method->file = (_pipelinePath.parent_path() / "out" / "part.glb").string();
    // The list takes ownership here and method is null from then on, so the check of "other" below
    // reaches the path through the stack.
    methods.push_back(std::move(method));
    Modifiers stack;
    // This modifier is made by hand and "Writer" is not in the registry, which shows that writing
    // relies on the methods in the stack and not on a lookup by name.
    stack.push_back(std::make_unique<MeshProcessingModifier>("Writer", ModifierCategory::Export, std::move(methods)));
    const picojson::value written = ParseJson(SerializeProcessingPipeline(stack, {}, {}, _pipelinePath));
    const picojson::value& properties = written.get("modifiers").get(0).get("properties");
    // The file lies in "out" under the pipeline file's folder, so just that part of the path is
    // left.
    EXPECT_EQ(properties.get("file").get<std::string>(), "out/part.glb");
    // Only the named keys, and only strings.
    EXPECT_EQ(properties.get("other").get<std::string>(), static_cast<FileMethod&>(*stack[0]->methods[0]).file);
    // "count" is named as a path property but holds a number, so it is written unchanged; the
    // missing "absent" does no harm either.
    EXPECT_EQ(properties.get("count").get<int64_t>(), 3);
}

TEST_F(ProcessingPipelineTest, ReplacingTheFileLeavesNoTemporaryFile) {
    tarvo::Error error;
    const std::string path = _pipelinePath.string();
    // The folders are made; writing the same text again replaces the file.
    ASSERT_TRUE(WriteProcessingPipelineFile(path, kEmptyPipeline, error)) << error.GetMessage();
    // The second write meets an existing file, which must not count as a failure.
    ASSERT_TRUE(WriteProcessingPipelineFile(path, kEmptyPipeline, error));
    EXPECT_EQ(ReadText(path), kEmptyPipeline);
    // A leftover of an interrupted run is removed, not written through: here it links to another file.
    const std::filesystem::path victim = _folder / "victim.txt";
    std::ofstream(victim) << "keep";
    // The link sits at the name the writer uses for its temporary file. Opening that name for
    // writing would follow the link and overwrite the other file, so the leftover has to be
    // removed first.
    std::filesystem::create_symlink(victim, path + ".tmp");
    ASSERT_TRUE(WriteProcessingPipelineFile(path, "{}\n", error));
    EXPECT_EQ(ReadText(path), "{}\n");
    EXPECT_EQ(ReadText(victim), "keep");
    // Both checks are needed: exists follows a link and is also false for one whose target is
    // gone, while is_symlink looks at the link itself.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_FALSE(std::filesystem::is_symlink(path + ".tmp"));

    const std::filesystem::path folderTarget = _folder / "taken" / "part.StudioProcessing.json";
    // A folder with something in it stands where the file should go, so the final replacement
    // cannot succeed, though everything before it can.
    std::filesystem::create_directories(folderTarget / "inside");
    // A regular file stands where a folder is needed, so nothing can be created below it and the
    // write fails at its first step.
    std::ofstream(_folder / "plain") << "x";
    const struct {
        std::filesystem::path target;
        const char* message;
    } failures[] = {
        {folderTarget, "Failed to replace the processing-pipeline file."},
        {_folder / "plain" / "sub" / "part.StudioProcessing.json",
         "Failed to create the processing-pipeline directory."},
    };
    for (const auto& f : failures) {
        // Each case needs an error object of its own, because one that already holds a failure
        // stops the write at once, as the end of this test shows.
        tarvo::Error failed;
        EXPECT_FALSE(WriteProcessingPipelineFile(f.target.string(), kEmptyPipeline, failed));
        EXPECT_STREQ(failed.GetMessage(), f.message);
        // After a failed replacement the temporary file has to be cleaned up too, not only after a
        // success.
        EXPECT_FALSE(std::filesystem::exists(f.target.string() + ".tmp"));
    }
    // The failed replacement must leave what stood at the target alone, contents included.
    EXPECT_TRUE(std::filesystem::is_directory(folderTarget / "inside"));
    // A failure already recorded stops the write before anything is touched.
    tarvo::Error earlier;
    TARVO_SET_ERROR(earlier, "earlier");
    EXPECT_FALSE(WriteProcessingPipelineFile((_folder / "never.json").string(), "{}", earlier));
    // The folder exists and could be written to, so the missing file shows that the earlier error
    // alone prevented the write.
    EXPECT_FALSE(std::filesystem::exists(_folder / "never.json"));
}

} // namespace
} // namespace ordwin::studio::testing
