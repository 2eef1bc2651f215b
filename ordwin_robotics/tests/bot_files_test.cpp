// Bot files written and read back, the file loader's shapes, and the articulated actor a bot builds.

#include <limits>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "cube_model_test.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"
#include "utils/deep_json.h"

namespace ordwin::robotics {
namespace {

// Writes a value through its reflected type info, so two prefabs with equal text agree in the
// fields that info describes. The tests use this to compare whole bots at once.
template <typename T>
std::string ToJson(const T& value) {
    return RIdidive::detail::SaveToJsonString(&value, RIdidiveTypeTraits<T>::GetTypeInfo(), false);
}

// The folder, loader and context used by the tests (_folder, _loader, _context) are inherited from
// CubeModelTest; this class adds just the helpers for building its inputs.
class BotFilesTest : public CubeModelTest {
protected:
    // An ASSERT in a helper returns from the helper alone. A failed write is reported here, but
    // the calling test goes on.
    void WriteCubeModel(const std::filesystem::path& path) {
        tarvo::Error error;
        WriteUnitCubeModel(path, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }
    // A small arm for the tests to adapt: base is the root and upper hangs under it, with joint i
    // belonging to link i. Joint types stay at their default, so a test that depends on them sets
    // them itself.
    static BotPrefab TwoLinkBot() {
        BotPrefab bot;
        bot.name = "arm";
        bot.worldFromRoot.translation = {0.0f, 0.0f, 1.0f};
        for (const char* name : {"base", "upper"}) {
            BotLinkPrefab& link = bot.links.emplace_back();
            link.name = name;
        }
        bot.links[1].parentLink = 0;
        // A relative name that no helper creates a file for. Tests that build actors from this bot
        // replace it with an absolute path or clear it.
        bot.links[1].shape = "upper.tarvo.h5";
        // A scale other than 1 lets a test see that the link's own scale reaches the loader.
        bot.links[1].shapeScale = {2.0f, 2.0f, 2.0f};
        for (const char* name : {"root", "shoulder"}) {
            BotJointPrefab& joint = bot.joints.emplace_back();
            joint.name = name;
        }
        return bot;
    }

};

TEST_F(BotFilesTest, SavedBotsReadBackAsTheirKindAndBadFilesAreRefused) {
    const BotPrefab bot = TwoLinkBot();
    tarvo::Error error;
    SaveToFile(bot, _folder / "arm.ordwin_bot", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ModBotPrefab mod;
    mod.name = "long_arm";
    mod.base = "./arm.ordwin_bot";
    // Modifications are a variant, so which alternative is held must survive the file too; it is
    // checked after reading, besides the JSON comparison.
    mod.modifications.emplace_back(ReplaceLink{});
    SaveToFile(mod, _folder / "bots/long_arm.ordwin_bot", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    // The file type is 0 for a plain bot, 1 for a mod bot and -1 when the file cannot be told to
    // be either.
    EXPECT_EQ(_loader.GetBotFileType(_folder / "arm.ordwin_bot", error), 0);
    EXPECT_EQ(_loader.GetBotFileType(_folder / "bots/long_arm.ordwin_bot", error), 1);
    const std::shared_ptr<BotPrefab> readBot = _loader.LoadBotPrefab(_folder / "arm.ordwin_bot", error);
    const std::shared_ptr<ModBotPrefab> readMod = _loader.LoadModBotPrefab(_folder / "bots/long_arm.ordwin_bot", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_NE(readBot, nullptr);
    ASSERT_NE(readMod, nullptr);
    EXPECT_EQ(ToJson(*readBot), ToJson(bot));
    EXPECT_EQ(ToJson(*readMod), ToJson(mod));
    EXPECT_TRUE(std::holds_alternative<ReplaceLink>(readMod->modifications[0]));

    // A missing file, text that is no JSON object, and a key no bot has.
    std::ofstream(_folder / "broken.ordwin_bot") << "{\"name\": ";
    // Valid JSON, but an array at the top. The temporary stream closes at the end of the
    // statement, so the whole text is on disk before a reader opens it.
    std::ofstream(_folder / "list.ordwin_bot") << "[1, 2]";
    std::ofstream(_folder / "unknown.ordwin_bot") << "{\"name\": \"x\", \"wheels\": 4}";
    for (const char* name : {"missing.ordwin_bot", "broken.ordwin_bot", "list.ordwin_bot"}) {
        tarvo::Error refused;
        EXPECT_EQ(_loader.GetBotFileType(_folder / name, refused), -1) << name;
        EXPECT_FALSE(refused.IsOK()) << name;
    }
    // The file with the unknown key is tried here and not above: it is a well-formed object, and
    // what is checked is that a full read refuses a key it does not know.
    for (const char* name : {"missing.ordwin_bot", "broken.ordwin_bot", "unknown.ordwin_bot"}) {
        tarvo::Error refused;
        EXPECT_EQ(_loader.LoadBotPrefab(_folder / name, refused), nullptr) << name;
        // The causes differ but the error text is the same for all three; the particular reason
        // goes to the log.
        EXPECT_STREQ(refused.GetMessage(), "Failed to read bot file. See log (above) for details.") << name;
    }

    // A save that cannot write leaves the earlier file whole.
    std::filesystem::create_directories(_folder / "arm_dir.ordwin_bot");
    tarvo::Error failed;
    // A directory already holds the target name, so no file can take its place. The save must
    // report that and leave the directory standing.
    SaveToFile(bot, _folder / "arm_dir.ordwin_bot", failed);
    EXPECT_STREQ(failed.GetMessage(), "Failed to write bot file. See log (above) for details.");
    EXPECT_TRUE(std::filesystem::is_directory(_folder / "arm_dir.ordwin_bot"));
}

// A bot or link name longer than the engine takes is refused by the bot reader (a plain bot and
// what a mod bot builds) and never written; 200 bytes are read and saved.
TEST_F(BotFilesTest, NamesLongerThan200BytesAreRefusedByTheReaderAndTheWriter) {
    // The two sides of the limit: 200 bytes is the longest name accepted, 201 the shortest
    // refused.
    const std::string longest(200, 'n');
    const std::string tooLong(201, 'n');
    tarvo::Error saved;
    // A valid bot is saved once and its text reused as a template. Overlong names are put into the
    // text, since the writer would refuse a prefab that carries them.
    SaveToFile(TwoLinkBot(), _folder / "arm.ordwin_bot", saved);
    ASSERT_TRUE(saved.IsOK()) << saved.GetMessage();
    std::ifstream in(_folder / "arm.ordwin_bot");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searches for the name with both its quotes, so "upper" matches the link's name and not the
    // start of "upper.tarvo.h5". The quotes are replaced along with the name, hence the 2 added to
    // its length: for arm, 5 characters.
    const auto renamed = [&](const std::string& from, const std::string& to) {
        std::string changed = text;
        const size_t at = changed.find("\"" + from + "\"");
        EXPECT_NE(at, std::string::npos) << from;
        return changed.replace(at, from.size() + 2, "\"" + to + "\"");
    };
    // Builds a mod bot on the saved arm that hangs one more link under upper. The base is named
    // relative to the mod bot's file, so both files have to lie in the same folder.
    const auto modAttaching = [&](const std::string& linkName) {
        ModBotPrefab mod;
        mod.name = "mod";
        mod.base = "./arm.ordwin_bot";
        AttachLink attach;
        attach.name = "attach";
        attach.parentLinkName = "upper";
        attach.joint.name = "attach_joint";
        attach.joint.type = tarvo::ArticulatedJointType::Hard;
        attach.link.name = linkName;
        mod.modifications.push_back(attach);
        return mod;
    };
    // Each row fills either botText or attachedLink; an empty botText selects the mod bot. A null
    // refusal means the bot must load.
    const struct {
        const char* what;
        std::string botText;       // a plain bot's file, or empty
        std::string attachedLink;  // else a mod bot attaching a link of this name
        const char* refusal;
    } cases[] = {
        {"robot of 200 bytes", renamed("arm", longest), "", nullptr},
        {"link of 200 bytes", renamed("upper", longest), "", nullptr},
        {"robot of 201 bytes", renamed("arm", tooLong), "", "Robot name is longer than 200 bytes."},
        {"link of 201 bytes", renamed("upper", tooLong), "", "Link name is longer than 200 bytes."},
        {"link of 4,000 bytes", renamed("base", std::string(4000, 'l')), "", "Link name is longer than 200 bytes."},
        {"mod bot attaching 200 bytes", "", longest, nullptr},
        {"mod bot attaching 201 bytes", "", tooLong, "Link name is longer than 200 bytes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path path = _folder / "case.ordwin_bot";
        tarvo::Error written;
        if (!c.botText.empty()) {
            // All rows share one path, so the file is truncated to leave nothing of the row
            // before.
            std::ofstream(path, std::ios::trunc) << c.botText;
        } else {
            SaveToFile(modAttaching(c.attachedLink), path, written);
            // The mod bot saves even with an attached name of 201 bytes. The limit takes effect
            // when its bot is built by the load below.
            ASSERT_TRUE(written.IsOK()) << written.GetMessage();
        }
        tarvo::Error error;
        // The free LoadBotPrefab takes both kinds of file and gives a finished BotPrefab, where
        // the loader's own methods read one kind each.
        const std::shared_ptr<BotPrefab> bot = LoadBotPrefab(path, _loader, false, error);
        if (c.refusal != nullptr) {
            EXPECT_STREQ(error.GetMessage(), c.refusal);
            EXPECT_EQ(bot, nullptr);
            continue;
        }
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_NE(bot, nullptr);
        // What was read saves; one byte more is not written.
        SaveToFile(*bot, _folder / "again.ordwin_bot", error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        BotPrefab longer = *bot;
        // Changes just the last link of a bot that has already saved, so the name is the one
        // reason left for a refusal.
        longer.links.back().name = tarvo::DynamicString(tooLong.c_str());
        tarvo::Error refused;
        // Clears the path first, so that the existence check below speaks for this save and not
        // for an earlier row.
        std::filesystem::remove(_folder / "longer.ordwin_bot");
        SaveToFile(longer, _folder / "longer.ordwin_bot", refused);
        EXPECT_STREQ(refused.GetMessage(), "Link name is longer than 200 bytes.");
        EXPECT_FALSE(std::filesystem::exists(_folder / "longer.ordwin_bot"));
    }
}

// Link models in the bot's folder or below it are written relative to the file, so that the folder
// moves with its bot, and a relative name stays as it is; read by the library, they are absolute
// again. A model outside the bot's folder, which the reader refuses, is refused by the writer,
// which then writes nothing.
TEST_F(BotFilesTest, ModelsInsideTheBotsFolderAreSavedRelativeToIt) {
    BotPrefab bot = TwoLinkBot();
    // The detour through ".." has to disappear on saving: relative to arm/ the stored name becomes
    // render/base.glb.
    bot.links[0].renderModel = (_folder / "arm/render/../render/base.glb").string();
    bot.links[0].shape = (_folder / "arm/base.tarvo.h5").string();
    // shared/ lies beside arm/, not below it, so this one model makes the whole save fail.
    bot.links[1].renderModel = (_folder / "shared/upper.glb").string();
    // Already relative, so it is stored unchanged. No file of that name is needed, as saving and
    // reading handle the names alone.
    bot.links[1].shape = "collision/upper.tarvo.h5";
    std::filesystem::create_directories(_folder / "arm");
    tarvo::Error outside;
    SaveToFile(bot, _folder / "arm/arm.ordwin_bot", outside);
    EXPECT_EQ(std::string(outside.GetMessage()),
              "A link model lies outside the bot's folder: " + (_folder / "shared/upper.glb").string());
    EXPECT_FALSE(std::filesystem::exists(_folder / "arm/arm.ordwin_bot"));

    // With the outside model gone, the remaining names are either below arm/ or relative, and the
    // same save succeeds.
    bot.links[1].renderModel.clear();
    tarvo::Error error;
    SaveToFile(bot, _folder / "arm/arm.ordwin_bot", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The loader's own method returns the names as they stand in the file, which makes the stored
    // relative form visible. The free LoadBotPrefab further down turns them into absolute paths.
    const std::shared_ptr<BotPrefab> stored = _loader.LoadBotPrefab(_folder / "arm/arm.ordwin_bot", error);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->links[0].renderModel, "render/base.glb");
    EXPECT_EQ(stored->links[0].shape, "base.tarvo.h5");
    EXPECT_EQ(stored->links[1].shape, "collision/upper.tarvo.h5");
    EXPECT_EQ(bot.links[0].shape, (_folder / "arm/base.tarvo.h5").string()) << "the bot saved is left as it was";

    // The folder moved elsewhere: its bot still names its own models.
    std::filesystem::rename(_folder / "arm", _folder / "moved");
    // The names resolve against the folder the file is read from, so they now start with moved/
    // although they were saved under arm/.
    const std::shared_ptr<BotPrefab> read = LoadBotPrefab(_folder / "moved/arm.ordwin_bot", _loader, false, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->links[0].renderModel, (_folder / "moved/render/base.glb").string());
    EXPECT_EQ(read->links[0].shape, (_folder / "moved/base.tarvo.h5").string());
    EXPECT_EQ(read->links[1].shape, (_folder / "moved/collision/upper.tarvo.h5").string());
}

// Published robots read from their URDF and saved as bot files in their package: read back, every
// link keeps each of its colliders (the Panda finger's four boxes, the finger base's four meshes,
// the Go1's spheres, cylinders, boxes and meshes, the Kinova's COLLADA meshes) with its kind, size,
// mesh file, scale and placement, and builds the same collider.
TEST_F(BotFilesTest, SavedUrdfRobotsKeepEveryColliderOfEveryLink) {
    const std::filesystem::path published =
        std::filesystem::path(TARVO_TEST_SOURCE_DIR) / "ordwin_robotics/tests/data/real_robots/example-robot-data";
    struct Case {
        const char* package;
        const char* urdf;
    };
    for (const Case& c :
         {Case{"go1_description", "urdf/go1.urdf"}, Case{"panda_description", "urdf/panda.urdf"},
          Case{"finger_edu_description", "robots/finger_edu.urdf"}, Case{"kinova_description", "robots/kinova.urdf"},
          Case{"iris_description", "robots/iris.urdf"}, Case{"bolt_description", "robots/bolt.urdf"},
          Case{"ur_description", "urdf/ur5_robot.urdf"}}) {
        SCOPED_TRACE(c.urdf);
        // The package copied, so that the bot file lies above the meshes it names.
        const std::filesystem::path package = _folder / "example-robot-data/robots" / c.package;
        // The recursive copy makes the package directory itself, so just its parent has to exist
        // beforehand.
        std::filesystem::create_directories(package.parent_path());
        std::filesystem::copy(published / "robots" / c.package, package, std::filesystem::copy_options::recursive);
        tarvo::Error error;
        UrdfMeshReferences references;
        const BotPrefab read = LoadBotPrefabFromUrdfFile((package / c.urdf).string(), references, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const std::filesystem::path botFile = package / "robot.ordwin_bot";
        SaveToFile(read, botFile, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        std::ifstream stream(botFile);
        const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        // The test folder's path would show up in the text if a single mesh had been written with
        // its absolute name.
        EXPECT_EQ(text.find(_folder.string()), std::string::npos) << "collider meshes named relative to the file";
        const std::shared_ptr<BotPrefab> loaded = LoadBotPrefab(botFile, _loader, false, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_NE(loaded, nullptr);
        // Both lists are indexed in step below, so their lengths must agree first; the same holds
        // for the colliders of each link.
        ASSERT_EQ(loaded->links.size(), read.links.size());
        size_t colliders = 0;
        for (size_t i = 0; i < read.links.size(); ++i) {
            SCOPED_TRACE(read.links[i].name);
            const std::vector<BotCollider>& before = read.links[i].urdfColliders;
            const std::vector<BotCollider>& after = loaded->links[i].urdfColliders;
            ASSERT_EQ(after.size(), before.size());
            // Counted so that the test cannot pass on a robot whose URDF yielded no colliders at
            // all, where the loops would compare nothing.
            colliders += before.size();
            for (size_t k = 0; k < before.size(); ++k) {
                EXPECT_EQ(after[k].kind, before[k].kind) << k;
                // Compared exactly, without a tolerance: numbers written to the file must read
                // back as the same floats.
                EXPECT_EQ(after[k].size, before[k].size) << k;
                EXPECT_EQ(after[k].scale, before[k].scale) << k;
                EXPECT_EQ(after[k].placement.translation, before[k].placement.translation) << k;
                EXPECT_EQ(ToJson(after[k].placement.rotation), ToJson(before[k].placement.rotation)) << k;
                // Normalised on both sides, so two spellings of one path, such as urdf/../meshes/x
                // and meshes/x, count as equal.
                EXPECT_EQ(std::filesystem::path(after[k].mesh).lexically_normal(),
                          std::filesystem::path(before[k].mesh).lexically_normal())
                    << k;
            }
        }
        EXPECT_GT(colliders, 0u);
        if (std::string(c.package) == "panda_description" || std::string(c.package) == "finger_edu_description") {
            // Just two packages get here, so the first letter is enough to choose between the
            // Panda's finger and the finger base.
            const int32_t several =
                FindLinkIndexByName(*loaded, c.package[0] == 'p' ? "panda_leftfinger" : "finger_base_link");
            // Checked before the cast: the -1 of a name not found would turn into a huge unsigned
            // index.
            ASSERT_GE(several, 0);
            EXPECT_EQ(loaded->links[static_cast<size_t>(several)].urdfColliders.size(), 4u);
        }
        // Archived and unpacked elsewhere, the bot carries the collider meshes with it.
        ArchiveBot(botFile, package / "robot.ordwin_bot_archive", error);
        // Extraction returns the folder it unpacked into, and GetExtractedBotArchiveTarget finds
        // the bot file in it. One error object runs through archiving, extracting and loading and
        // is checked once after the last step.
        const std::filesystem::path cache = ExtractBotArchiveToCache(package / "robot.ordwin_bot_archive", error);
        const std::shared_ptr<BotPrefab> unpacked =
            LoadBotPrefab(GetExtractedBotArchiveTarget(cache, error), _loader, false, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_NE(unpacked, nullptr);
        // The bot read back, and the one unpacked, build a collider for every link of colliders,
        // of the same kind.
        const tarvo::ArticulatedActorParams saved = BuildBotActorParams(read, _loader, _context, error);
        // Both copies are measured against the actor parameters built from the URDF bot itself,
        // one having gone through the file and the other through the file and the archive.
        for (const BotPrefab* bot : {loaded.get(), unpacked.get()}) {
            const tarvo::ArticulatedActorParams reread = BuildBotActorParams(*bot, _loader, _context, error);
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            ASSERT_EQ(reread.links.size(), saved.links.size());
            for (size_t i = 0; i < saved.links.size(); ++i) {
                SCOPED_TRACE(read.links[i].name);
                EXPECT_EQ(bot->links[i].urdfColliders.size(), read.links[i].urdfColliders.size());
                // Handle values may differ from one build to the next, so what is compared is
                // whether a link got a shape at all.
                EXPECT_EQ(reread.links[i].shape.value != 0, saved.links[i].shape.value != 0);
                EXPECT_EQ(reread.links[i].colliderType, saved.links[i].colliderType);
            }
        }
        // The unpacked copy is needed until the actors above are built, as its bot names meshes
        // inside this folder.
        std::filesystem::remove_all(cache);
    }
}

// 100,000 levels of arrays or objects under a bot's key, deep enough to run a recursive reader off
// the stack: every way of reading a bot file refuses it with the bot file error, naming the nesting.
TEST_F(BotFilesTest, DeeplyNestedBotFilesAreRefusedWithTheBotFileError) {
    const char* kRefused = "Failed to read bot file. See log (above) for details.";
    for (const tarvo::testing::JsonNesting nesting :
         {tarvo::testing::JsonNesting::Arrays, tarvo::testing::JsonNesting::Objects}) {
        SCOPED_TRACE(nesting == tarvo::testing::JsonNesting::Arrays ? "arrays" : "objects");
        const std::filesystem::path path = _folder / "deep.ordwin_bot";
        // The nesting sits under links, a key that bots do have, so it cannot be refused as an
        // unknown key before the depth matters.
        std::ofstream(path) << "{\"links\": " << tarvo::testing::DeeplyNestedJson(nesting, 100000) << "}";
        tarvo::Error typeError;
        EXPECT_EQ(_loader.GetBotFileType(path, typeError), -1);
        EXPECT_STREQ(typeError.GetMessage(), kRefused);
        tarvo::Error botError;
        tarvo::Error modError;
        ::testing::internal::CaptureStdout();
        // Both loaders run inside one capture of stdout, where the log with the actual reason
        // goes; the error objects carry just the general text.
        const std::shared_ptr<BotPrefab> bot = _loader.LoadBotPrefab(path, botError);
        const std::shared_ptr<ModBotPrefab> mod = _loader.LoadModBotPrefab(path, modError);
        // Ends the capture before the checks, because gtest prints its failures to stdout as well
        // and they would be swallowed.
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(bot, nullptr);
        EXPECT_EQ(mod, nullptr);
        EXPECT_STREQ(botError.GetMessage(), kRefused);
        EXPECT_STREQ(modError.GetMessage(), kRefused);
        // The reader stops at 256 levels, far short of the 100,000 in the file, so the depth of
        // its recursion does not follow the input.
        EXPECT_NE(printed.find("error: arrays and objects nested deeper than 256 levels at line 1"), std::string::npos)
            << printed;
    }
}

TEST_F(BotFilesTest, ShapesComeBakedFromModelFilesOrNotAtAll) {
    WriteCubeModel(_folder / "cube.tarvo.h5");
    tarvo::Error error;
    const tarvo::ShapeHandle shape =
        _loader.LoadShape(_folder / "cube.tarvo.h5", {2.0f, 1.0f, 1.0f}, tarvo::TransformRT{}, _context, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(shape.IsValid());

    // Two ways to fail, told apart by the context: with a context the file is missing, without one
    // the file is the good cube written above.
    for (tarvo::Context* context : {_context, static_cast<tarvo::Context*>(nullptr)}) {
        tarvo::Error refused;
        const tarvo::ShapeHandle missing = _loader.LoadShape(_folder / (context ? "missing.tarvo.h5" : "cube.tarvo.h5"),
                                                             {1.0f, 1.0f, 1.0f}, tarvo::TransformRT{}, context, refused);
        EXPECT_FALSE(missing.IsValid());
        EXPECT_FALSE(refused.IsOK());
    }
}

TEST_F(BotFilesTest, LinkShapesAreRegularFilesWithinTheShapeFileLimit) {
    // A mesh text is read as before.
    std::ofstream(_folder / "tetra.OBJ") << "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n";
    tarvo::Error error;
    // The extension is in capitals, so the format must be recognised whatever its case. The text
    // is a closed tetrahedron of four vertices and four triangles.
    EXPECT_TRUE(
        _loader.LoadShape(_folder / "tetra.OBJ", {1.0f, 1.0f, 1.0f}, tarvo::TransformRT{}, _context, error).IsValid())
        << error.GetMessage();

    // A FIFO that nobody writes to: opening it for plain reading would block, so its kind has to
    // be found out before it is read.
    ASSERT_EQ(::mkfifo((_folder / "fifo.obj").c_str(), 0600), 0);
    // resize_file works on an existing file, so an empty one is made first and then stretched with
    // zeros to one byte over the 64 MiB limit.
    std::ofstream(_folder / "huge.obj").close();
    std::filesystem::resize_file(_folder / "huge.obj", (uint64_t{64} << 20) + 1);
    // Each refusal names the file.
    const struct {
        std::filesystem::path path;
        std::string expected;
    } cases[] = {
        {_folder / "fifo.obj", "Link shape file is not a regular file: " + (_folder / "fifo.obj").string()},
        {"/dev/zero", "Link shape file is not a regular file: /dev/zero"},
        {_folder / "huge.obj", "Link shape file is larger than 64 MiB: " + (_folder / "huge.obj").string()},
    };
    // The child exits with 0 only if no shape was made and the message matches word for word. It
    // prints both to stderr first, so a mismatch can be read in the test's output. _Exit skips the
    // cleanup of objects that the child shares by copy with the test process.
    for (const auto& c : cases) {
        // In a child process: a reader that waits on the FIFO or reads on would not return.
        EXPECT_EXIT(
            {
                tarvo::Error refused;
                const bool made =
                    _loader.LoadShape(c.path, {1.0f, 1.0f, 1.0f}, tarvo::TransformRT{}, _context, refused).IsValid();
                std::fprintf(stderr, "made: %d, error: %s\n", made, refused.GetMessage());
                std::_Exit(!made && std::string(refused.GetMessage()) == c.expected ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "made: 0")
            << c.path;
    }
}

// Records what the bot asks of its loader.
class RecordingLoader : public FileBotLoader {
public:
    // Notes the request before deciding its outcome, so calls that fail are recorded too. With
    // neither flag set it passes the request on to the real loader.
    tarvo::ShapeHandle LoadShape(const std::filesystem::path& path, const tarvo::NdArray<float, 3>& scale,
                                 const tarvo::TransformRT& transform, tarvo::Context* context,
                                 tarvo::Error& error) override {
        paths.push_back(path);
        // One component is enough here, since the test bot is scaled equally along its three axes.
        scales.push_back(scale[0]);
        // Comes before the fail flag, so a test can switch from a reported error to an exception
        // without resetting fail.
        if (outOfMemory) {
            throw std::bad_alloc();
        }
        if (fail) {
            TARVO_SET_ERROR(error, "no such mesh");
            return {};
        }
        return FileBotLoader::LoadShape(path, scale, transform, context, error);
    }
    std::vector<std::filesystem::path> paths;
    std::vector<float> scales;
    bool fail = false;
    bool outOfMemory = false;
};

TEST_F(BotFilesTest, BotActorsHaveOneLinkPerBotLinkInOrderWithTheirShapes) {
    BotPrefab bot = TwoLinkBot();
    WriteCubeModel(_folder / "upper.tarvo.h5");
    // BuildBotActorParams gets a prefab and no file path to resolve a relative name against, so
    // the shape is given as an absolute path.
    bot.links[1].shape = (_folder / "upper.tarvo.h5").string();
    RecordingLoader loader;
    tarvo::Error error;
    const tarvo::ArticulatedActorParams params = BuildBotActorParams(bot, loader, _context, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(params.name, "arm");
    EXPECT_EQ(params.worldFromRoot.translation[2], 1.0f);
    ASSERT_EQ(params.links.size(), 2u);
    EXPECT_EQ(params.links[0].name, "base");
    EXPECT_EQ(params.links[1].name, "upper");
    EXPECT_EQ(params.links[1].parentLink, 0);
    // A link without a shape file keeps an invalid handle, and that is no error: the base simply
    // has no shape.
    EXPECT_FALSE(params.links[0].shape.IsValid());
    EXPECT_TRUE(params.links[1].shape.IsValid());
    ASSERT_EQ(params.joints.size(), 2u);
    EXPECT_EQ(params.joints[1].name, "shoulder");
    // Only the link with a shape file asks for a shape, at its own scale.
    ASSERT_EQ(loader.paths.size(), 1u);
    EXPECT_EQ(loader.scales[0], 2.0f);

    // A shape that cannot be loaded builds no bot.
    loader.fail = true;
    tarvo::Scene* scene = _context->CreateScene("bots");
    RoboticsContext robotics;
    tarvo::Error refused;
    EXPECT_EQ(robotics.CreateBot(*scene, bot, loader, refused), nullptr);
    // The loader reported just "no such mesh"; the link's name is put in front on the way out, so
    // the message says which link to look at.
    EXPECT_STREQ(refused.GetMessage(), "Link 'upper': no such mesh") << "named with its link";
    // Nor does memory running out on the way, and the failure stays inside.
    loader.outOfMemory = true;
    tarvo::Error exhausted;
    EXPECT_EQ(robotics.CreateBot(*scene, bot, loader, exhausted), nullptr);
    EXPECT_STREQ(exhausted.GetMessage(), "Out of memory while building the bot.");
    tarvo::Error exhaustedActor;
    // AddToScene is a second way in, and the exception must not escape through it either. It
    // returns null with the same message as CreateBot.
    EXPECT_EQ(AddToScene(bot, scene, loader, exhaustedActor), nullptr);
    EXPECT_STREQ(exhaustedActor.GetMessage(), "Out of memory while building the bot.");
    // Three builds failed in this scene, two through CreateBot and one through AddToScene, and
    // none may leave an actor behind.
    EXPECT_EQ(scene->GetNumActors(), 0);
    std::unique_ptr<Bot> none;
    // Destroying a bot that was never built must be accepted, so callers can clean up after a
    // failed CreateBot without a check.
    robotics.DestroyBot(*scene, none);
}

TEST_F(BotFilesTest, ABotIsOneArticulatedActorInTheSceneWithALinkActorPerBotLink) {
    BotPrefab bot = TwoLinkBot();
    WriteCubeModel(_folder / "upper.tarvo.h5");
    bot.links[1].shape = (_folder / "upper.tarvo.h5").string();
    bot.links[1].mass = 1.0f;
    bot.joints[0].type = tarvo::ArticulatedJointType::Hard;
    bot.joints[1].type = tarvo::ArticulatedJointType::Revolute;
    bot.joints[1].axis = {0.0f, 0.0f, 1.0f};
    // The joint sits 0.5 m along x of the base. At the default pose the joint is not turned, so
    // upper ends up at x = 0.5 and, through worldFromRoot, at z = 1 like the base.
    bot.joints[1].parentLinkFromJoint.translation = {0.5f, 0.0f, 0.0f};

    tarvo::Scene* scene = _context->CreateScene("bots");
    RoboticsContext robotics;
    tarvo::Error error;
    std::unique_ptr<Bot> built = robotics.CreateBot(*scene, bot, _loader, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_NE(built, nullptr);
    tarvo::Actor* actor = built->GetArticulatedActor();
    ASSERT_NE(actor, nullptr);
    EXPECT_STREQ(actor->GetName(), "arm");
    EXPECT_EQ(actor->GetType(), tarvo::ActorType::Articulated);

    // The links are actors of their own, named after the bot and placed by its joints.
    std::map<std::string, tarvo::TransformRT> links;
    // The visit also reaches the articulated actor, which is left out so that the map holds the
    // links alone.
    scene->ForEachActor([&](tarvo::Actor* each) {
        if (each != actor) {
            links[each->GetName()] = each->GetRootTransform();
        }
    });
    ASSERT_EQ(links.size(), 2u);
    // Asserted before the lookups below: operator[] on a map inserts an entry for an absent name,
    // and a missing link would then show up as a wrong position.
    ASSERT_EQ(links.count("arm/base"), 1u);
    ASSERT_EQ(links.count("arm/upper"), 1u);
    EXPECT_NEAR(links["arm/base"].translation[0], 0.0f, 1e-5f);
    EXPECT_NEAR(links["arm/upper"].translation[0], 0.5f, 1e-5f);
    EXPECT_NEAR(links["arm/base"].translation[2], 1.0f, 1e-5f);
    EXPECT_NEAR(links["arm/upper"].translation[2], 1.0f, 1e-5f);

    // Takes the owning pointer by reference and empties it. The link actors go together with the
    // articulated one, so the scene is empty before it is destroyed.
    robotics.DestroyBot(*scene, built);
    EXPECT_EQ(built, nullptr);
    EXPECT_EQ(scene->GetNumActors(), 0);
    _context->DestroyScene(scene);
}

} // namespace
} // namespace ordwin::robotics

namespace ordwin::robotics {
namespace {

// A bot file's link colliders are values from outside: a shape of a size that is not finite and
// positive, or a placement or scale that is not finite, builds no bot, and the error names the
// link and the fault.
TEST_F(BotFilesTest, LinkCollidersOfBadSizesOrPlacementsBuildNoBot) {
    // Pairs a collider with the name of what is wrong in it; the name is used just to label
    // failures.
    struct Row {
        const char* fault;
        BotCollider collider;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Makes a box with a default placement, from which the rows below are varied.
    const auto box = [](tarvo::NdArray<float, 3> size) {
        BotCollider c;
        c.kind = BotColliderKind::Box;
        c.size = size;
        return c;
    };
    std::vector<Row> rows = {{"negative box side", box({-0.1f, 0.1f, 0.1f})},
                             {"zero sphere radius", box({0.0f, 0.0f, 0.0f})},
                             {"NaN cylinder length", box({0.1f, nan, 0.0f})},
                             {"placement not finite", box({0.1f, 0.1f, 0.1f})},
                             {"placement of no rotation", box({0.1f, 0.1f, 0.1f})}};
    // The helper made these rows as boxes; the kind is set here by position, so these lines must
    // follow the order of the table. A sphere has its radius in size[0], a cylinder its length in
    // size[1].
    rows[1].collider.kind = BotColliderKind::Sphere;
    rows[2].collider.kind = BotColliderKind::Cylinder;
    // The last two rows have good sizes, 0.1 on each side, so the placement is the one thing left
    // to refuse.
    rows[3].collider.placement.translation[0] = std::numeric_limits<float>::infinity();
    // Four zeros are finite numbers yet describe no rotation, so a check for finite values alone
    // would let them through.
    rows[4].collider.placement.rotation = {0.0f, 0.0f, 0.0f, 0.0f};
    tarvo::Scene* scene = _context->CreateScene("bots");
    RoboticsContext robotics;
    // The rows share one scene, so an actor left behind by one of them would also upset the count
    // in those that follow.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        BotPrefab bot = TwoLinkBot();
        // The shape file of this bot does not exist. Left in place, it could cause a failure that
        // also names upper, and the collider would not be what was tested.
        bot.links[1].shape.clear();
        bot.links[1].urdfColliders = {row.collider};
        tarvo::Error error;
        EXPECT_EQ(robotics.CreateBot(*scene, bot, _loader, error), nullptr);
        EXPECT_FALSE(error.IsOK());
        EXPECT_NE(std::string(error.GetMessage()).find("upper"), std::string::npos) << error.GetMessage();
        EXPECT_EQ(scene->GetNumActors(), 0);
    }
}

} // namespace
} // namespace ordwin::robotics
