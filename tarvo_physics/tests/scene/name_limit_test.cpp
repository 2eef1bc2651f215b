// Names longer than an export can carry, or that are not text (not UTF-8, or holding a control
// character), are refused where they are given: at creation through the API and in the prefab
// reader, with nothing made; names within the limit export and load back.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tarvo_core/utils/string_utils.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"
#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

class NameLimitTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(0));
        _scene = _context->CreateScene("names");
        Error error;
        _box = testing::BoxSurfaceShape(_context.get(), {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    RigidActorParams Rigid(std::string name) const {
        RigidActorParams params;
        params.name = std::move(name);
        params.shape = _box;
        return params;
    }

    // A three-link arm with named links, each link carrying the box.
    ArticulatedActorParams Robot(std::string robotName, std::string linkName) const {
        ArticulatedActorParams params = testing::SlidingThreeLinkArm();
        params.name = std::move(robotName);
        for (size_t i = 0; i < params.links.size(); ++i) {
            params.links[i].name = "link" + std::to_string(i);
            params.links[i].shape = _box;
        }
        params.links[1].name = std::move(linkName);
        return params;
    }

    testing::ContextPtr _context;
    Scene* _scene = nullptr;
    ShapeHandle _box;
};

const std::string kLongest(kMaxNameBytes, 'n');
const std::string kOneTooLong(kMaxNameBytes + 1, 'n');
// Of 200 bytes in all, the last character a two-byte one: one more byte is too long.
const std::string kUtf8Longest = std::string(kMaxNameBytes - 2, 'u') + "\xc3\xa9";
// Of 200 bytes too, its last character (a three-byte one) cut after two bytes: not UTF-8.
const std::string kCutLast = std::string(kMaxNameBytes - 2, 'u') + "\xe2\x82";

TEST_F(NameLimitTest, NamesLongerThan200BytesAreRefusedAtCreationAndNothingIsMade) {
    const struct {
        const char* what;
        std::function<Actor*(Error&)> create;
        const char* refusal; // null: made
    } cases[] = {
        {"actor of 200 bytes", [&](Error& e) { return _scene->CreateRigidActor(Rigid(kLongest), e); }, nullptr},
        {"actor of 201 bytes", [&](Error& e) { return _scene->CreateRigidActor(Rigid(kOneTooLong), e); },
         kActorNameTooLong},
        {"actor of 4,000 bytes",
         [&](Error& e) { return _scene->CreateRigidActor(Rigid(std::string(4000, 'a')), e); }, kActorNameTooLong},
        {"robot and link of 200 bytes",
         [&](Error& e) { return _scene->CreateArticulatedActor(Robot(kLongest, kUtf8Longest), e); }, nullptr},
        {"robot of 201 bytes",
         [&](Error& e) { return _scene->CreateArticulatedActor(Robot(kOneTooLong, "link"), e); }, kRobotNameTooLong},
        {"link of 201 bytes",
         [&](Error& e) { return _scene->CreateArticulatedActor(Robot("arm", kUtf8Longest + "x"), e); },
         kLinkNameTooLong},
        {"link of 4,000 bytes",
         [&](Error& e) { return _scene->CreateArticulatedActor(Robot("arm", std::string(4000, 'l')), e); },
         kLinkNameTooLong},
        {"link of 200 bytes, its last character cut",
         [&](Error& e) { return _scene->CreateArticulatedActor(Robot("arm", kCutLast), e); }, kLinkNameNotUtf8},
        {"link with a lone continuation byte",
         [&](Error& e) { return _scene->CreateArticulatedActor(Robot("arm", "link\xa9"), e); }, kLinkNameNotUtf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t before = _scene->GetNumActors();
        Error error;
        Actor* actor = c.create(error);
        if (c.refusal != nullptr) {
            EXPECT_STREQ(error.GetMessage(), c.refusal);
            EXPECT_EQ(actor, nullptr);
            EXPECT_EQ(_scene->GetNumActors(), before);
        } else {
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            EXPECT_NE(actor, nullptr);
        }
    }
}

// The longest names export (their model files' names clipped within the file system's limit) and
// load back; a document naming a longer one is refused before anything of it is made.
TEST_F(NameLimitTest, TheLongestNamesExportAndAPrefabWithALongerOneIsRefused) {
    Error error;
    ASSERT_NE(_scene->CreateRigidActor(Rigid(kLongest), error), nullptr);
    ASSERT_NE(_scene->CreateArticulatedActor(Robot(std::string(kMaxNameBytes, 'r'), kUtf8Longest), error), nullptr);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    testing::Hdf5TestDir dir;
    prefab::ExportScene(_scene, "long", dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (const auto& entry : fs::directory_iterator(dir.path() / "long" / "generated_assets")) {
        EXPECT_LE(entry.path().filename().string().size(), 255u);
    }
    const fs::path file = dir.path() / "long" / "long.tarvo_scene";
    const prefab::ScenePrefab exported =
        prefab::LoadFromFile(file.string(), (dir.path() / "long").string(), _context.get(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(exported.actors.rigid.size(), 1u);
    ASSERT_EQ(exported.actors.articulated.size(), 1u);

    const struct {
        const char* what;
        std::function<void(prefab::ScenePrefab&)> lengthen;
        const char* refusal;
    } cases[] = {
        {"as exported", [](prefab::ScenePrefab&) {}, nullptr},
        {"actor of 201 bytes", [](prefab::ScenePrefab& d) { d.actors.rigid[0].name = kOneTooLong; },
         kActorNameTooLong},
        {"robot of 201 bytes", [](prefab::ScenePrefab& d) { d.actors.articulated[0].name = kOneTooLong; },
         kRobotNameTooLong},
        {"link of 201 bytes", [](prefab::ScenePrefab& d) { d.actors.articulated[0].links[2].name = kOneTooLong; },
         kLinkNameTooLong},
        {"link with its last character cut",
         [](prefab::ScenePrefab& d) { d.actors.articulated[0].links[2].name = kCutLast; }, kLinkNameNotUtf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        prefab::ScenePrefab document = exported;
        c.lengthen(document);
        Scene* scene = _context->CreateScene("loaded");
        ASSERT_NE(scene, nullptr);
        Error addError;
        const prefab::AddToSceneResult added = prefab::AddToScene(document, scene, prefab::PrefabParams{}, addError);
        if (c.refusal != nullptr) {
            EXPECT_STREQ(addError.GetMessage(), c.refusal);
            EXPECT_EQ(scene->GetNumActors(), 0);
        } else {
            EXPECT_TRUE(addError.IsOK()) << addError.GetMessage();
            EXPECT_EQ(added.actors.size(), 2u);
        }
        _context->DestroyScene(scene);
    }
}

// Names that are not UTF-8 text, or hold a control character: a cut character, a byte that starts
// none, overlong forms (of '/' and of ".."), a line break, a tab and a C1 control character (each
// named; null for the names that are not UTF-8).
const struct NotText {
    const char* name;
    const char* control;
} kNotText[] = {{"bot\xe2\x82", nullptr}, {"b\xffot", nullptr},
                {"a\xc0\xafb", nullptr},  {"\xc0\xae\xc0\xae", nullptr},
                {"bot\nx", "a line feed (U+000A)"}, {"box\xff" "1", nullptr},
                {"bot\tx", "a tab (U+0009)"}, {"bot\xc2\x85x", "the control character U+0085"}};

// The refusal of a name that is not text: `notUtf8`, or for a name holding a control character
// the kind's text naming it.
std::string NotTextRefusal(const NotText& text, const char* notUtf8, const char* holdsControl) {
    if (text.control == nullptr) {
        return notUtf8;
    }
    const std::string holds(holdsControl);
    return holds.substr(0, holds.size() - 1) + ": " + text.control + ".";
}

bool IsEmptyFolder(const fs::path& folder) {
    return fs::is_directory(folder) && fs::directory_iterator(folder) == fs::directory_iterator();
}

// Each such name of a robot, an actor, a joint or a link is refused at creation, when a prefab
// naming it is added and when a scene file naming it is read, with nothing made; as an export's
// name it is refused by ExportScene and ExportActor with nothing written.
TEST_F(NameLimitTest, NamesThatAreNotTextAreRefusedWhereverTheyAreGivenAndNothingIsMadeOrWritten) {
    Error error;
    Actor* box = _scene->CreateRigidActor(Rigid("box"), error);
    Actor* arm = _scene->CreateArticulatedActor(Robot("arm", "link"), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    testing::Hdf5TestDir dir;
    prefab::ExportScene(_scene, "good", dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const prefab::ScenePrefab exported = prefab::LoadFromFile((dir.path() / "good" / "good.tarvo_scene").string(),
                                                              (dir.path() / "good").string(), _context.get(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(exported.actors.rigid.size(), 1u);
    ASSERT_EQ(exported.actors.articulated.size(), 1u);
    const int32_t actors = _scene->GetNumActors();

    for (const NotText& text : kNotText) {
        const char* name = text.name;
        SCOPED_TRACE(::testing::PrintToString(std::string(name)));
        const std::string actorRefusal = NotTextRefusal(text, kActorNameNotUtf8, kActorNameHoldsControl);
        const std::string robotRefusal = NotTextRefusal(text, kRobotNameNotUtf8, kRobotNameHoldsControl);
        const struct {
            const char* what;
            std::function<Actor*(Error&)> create;
            std::function<void(prefab::ScenePrefab&)> rename;
            std::string refusal;
        } cases[] = {
            {"actor", [&](Error& e) { return _scene->CreateRigidActor(Rigid(name), e); },
             [&](prefab::ScenePrefab& d) { d.actors.rigid[0].name = name; }, actorRefusal},
            {"robot", [&](Error& e) { return _scene->CreateArticulatedActor(Robot(name, "link"), e); },
             [&](prefab::ScenePrefab& d) { d.actors.articulated[0].name = name; }, robotRefusal},
            {"joint",
             [&](Error& e) {
                 ArticulatedActorParams robot = Robot("arm", "link");
                 robot.joints[1].name = name;
                 return _scene->CreateArticulatedActor(robot, e);
             },
             [&](prefab::ScenePrefab& d) { d.actors.articulated[0].joints[1].name = name; },
             NotTextRefusal(text, kJointNameNotUtf8, kJointNameHoldsControl)},
            {"link", [&](Error& e) { return _scene->CreateArticulatedActor(Robot("arm", name), e); },
             [&](prefab::ScenePrefab& d) { d.actors.articulated[0].links[1].name = name; },
             NotTextRefusal(text, kLinkNameNotUtf8, kLinkNameHoldsControl)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            Error created;
            EXPECT_EQ(c.create(created), nullptr);
            EXPECT_EQ(created.GetMessage(), c.refusal);
            EXPECT_EQ(_scene->GetNumActors(), actors);

            prefab::ScenePrefab document = exported;
            c.rename(document);
            Scene* scene = _context->CreateScene("loaded");
            ASSERT_NE(scene, nullptr);
            Error added;
            prefab::AddToScene(document, scene, prefab::PrefabParams{}, added);
            EXPECT_EQ(added.GetMessage(), c.refusal);
            EXPECT_EQ(scene->GetNumActors(), 0);

            const std::string file = (dir.path() / "good" / "renamed.tarvo_scene").string();
            Error saved;
            prefab::SaveToJsonFile(document, file, saved);
            ASSERT_TRUE(saved.IsOK()) << saved.GetMessage();
            Error read;
            prefab::AddToScene(file, (dir.path() / "good").string(), scene, prefab::PrefabParams{}, read);
            EXPECT_EQ(read.GetMessage(), c.refusal);
            EXPECT_EQ(scene->GetNumActors(), 0);
            _context->DestroyScene(scene);
        }

        const fs::path parent = dir.path() / "exports";
        fs::create_directories(parent);
        Error sceneExport;
        prefab::ExportScene(_scene, name, parent.string(), sceneExport);
        EXPECT_STREQ(sceneExport.GetMessage(), "Invalid export name. It must be a plain folder and file name.");
        Error robotExport;
        prefab::ExportActor(arm, name, parent.string(), robotExport);
        EXPECT_EQ(robotExport.GetMessage(), robotRefusal);
        Error actorExport;
        prefab::ExportActor(box, name, parent.string(), actorExport);
        EXPECT_EQ(actorExport.GetMessage(), actorRefusal);
        EXPECT_TRUE(IsEmptyFolder(parent)) << "an export refused for its name wrote into " << parent;
    }
}

// A model file's stem is clipped at 200 bytes; where that falls inside a character the whole
// character goes, so every exported file name stays UTF-8.
TEST_F(NameLimitTest, AFileNameClippedInsideACharacterKeepsWholeCharacters) {
    // "arm_" and 195 bytes, then a three-byte character over bytes 199 to 201 of the stem.
    const std::string link = std::string(195, 'u') + "\xe2\x82\xac";
    // The links share one shape, exported once under the first link's name.
    ArticulatedActorParams robot = Robot("arm", "link1");
    robot.links[0].name = link;
    Error error;
    ASSERT_NE(_scene->CreateArticulatedActor(robot, error), nullptr);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    testing::Hdf5TestDir dir;
    prefab::ExportScene(_scene, "cut", dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::string clipped = "arm_" + std::string(195, 'u') + ".tarvo.h5";
    bool found = false;
    for (const auto& entry : fs::directory_iterator(dir.path() / "cut" / "generated_assets")) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(IsValidUtf8(name)) << name;
        found = found || name == clipped;
    }
    EXPECT_TRUE(found) << "no model file named " << clipped;
}

} // namespace
} // namespace tarvo
