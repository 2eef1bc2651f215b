// Mod bots built from their base, bot validation, file hashes, poses and bot archives.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "ordwin_robotics/robotics.h"
#include "tarvo_core/reflection/type_id.h"

namespace ordwin::robotics {
namespace {

// Runs bots through saving, loading, modding, validating, posing, hashing and archiving, and
// checks both the results and the exact refusals. Each test works in its own temporary folder,
// with TMPDIR pointed inside it so that extracted archives land where the test can list them.
// Tests start from TwoLinkBot, change a field or two, and write it with Save, which goes through
// the checking writer, or with Plant, which puts the same JSON on disk unchecked so that the
// reader has to refuse it. The derived fixture runs bot files that could exhaust or block the
// process in a child process.
class BotModdingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/ordwin_bot_modding_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _folder = pattern;
        // The old value is copied into a string before setenv replaces it, since the pointer from
        // getenv may not outlive that call. An unset variable is stored as empty.
        _oldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        setenv("TMPDIR", (_folder / "tmp").c_str(), 1);
        std::filesystem::create_directories(_folder / "tmp");
    }
    void TearDown() override {
        // An empty saved value means TMPDIR was unset or empty before the test; both end as unset.
        if (_oldTmp.empty()) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", _oldTmp.c_str(), 1);
        }
        std::filesystem::remove_all(_folder);
    }
    // base -> upper, one revolute joint with limits [-1, 2].
    static BotPrefab TwoLinkBot() {
        BotPrefab bot;
        bot.name = "arm";
        for (const char* name : {"base", "upper"}) {
            // Links and joints are added in pairs: joints[i] is the joint that connects links[i]
            // to its parent, so both arrays must keep the same length and order.
            bot.links.emplace_back().name = name;
            bot.joints.emplace_back().name = std::string(name) + "_joint";
        }
        bot.links[1].parentLink = 0;
        bot.links[1].parentJointFromLink.translation = {0.0f, 0.0f, 0.5f};
        // No test gets this model file from here. Loading a bot resolves the name without needing
        // the file, while the tests that archive this bot either write the file or clear the name.
        bot.links[1].shape = "upper.tarvo.h5";
        bot.joints[0].type = tarvo::ArticulatedJointType::Free;
        bot.joints[1].type = tarvo::ArticulatedJointType::Revolute;
        bot.joints[1].axis = {1.0f, 0.0f, 0.0f};
        // With the 0.5 set on the link above, the upper link sits at 1.0 + 0.5 = 1.5 along z from
        // the root, which the derived transform is checked against.
        bot.joints[1].parentLinkFromJoint.translation = {0.0f, 0.0f, 1.0f};
        // Limits have three components; for this one-axis joint the poses take the first.
        bot.joints[1].minLimit = tarvo::NdArray<float, 3>{-1.0f, 0.0f, 0.0f};
        bot.joints[1].maxLimit = tarvo::NdArray<float, 3>{2.0f, 0.0f, 0.0f};
        return bot;
    }
    template <typename T> std::filesystem::path Save(const T& bot, const std::string& name) {
        tarvo::Error error;
        // A refused bot is reported by the EXPECT below, but the path is still returned and the
        // test goes on.
        SaveToFile(bot, _folder / name, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return _folder / name;
    }
    // The bot's file as a hand or another program may write it: SaveToFile refuses what the
    // reader refuses.
    template <typename T> std::filesystem::path Plant(const T& bot, const std::string& name) {
        tarvo::Error error;
        // The text is written without the checks SaveToFile makes on links and model paths, so a
        // file the reader must refuse can exist at all.
        std::ofstream(_folder / name) << WriteToJsonString(bot, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return _folder / name;
    }
    static std::string Text(const tarvo::DynamicString& text) { return std::string(text.begin(), text.end()); }

    // Root of everything a test writes; TearDown removes it with all its contents.
    std::filesystem::path _folder;
    std::string _oldTmp;
    FileBotLoader _loader;
};

TEST_F(BotModdingTest, ModBotAppliesEnabledModificationsInOrderOverItsBase) {
    const std::filesystem::path base = Save(TwoLinkBot(), "arm.ordwin_bot");
    ModBotPrefab mod;
    mod.name = "long_arm";
    mod.base = "arm.ordwin_bot"; // relative to the mod bot's folder
    AttachLink tip;
    // Links are found by name in the bot as built so far. "upper" comes from the base, and the
    // later attachment names "tip", which exists because this modification ran before it.
    tip.parentLinkName = "upper";
    tip.link.name = "tip";
    tip.link.shape = "tip.tarvo.h5";
    tip.joint.name = "tip_joint";
    tip.joint.type = tarvo::ArticulatedJointType::Prismatic;
    mod.modifications.emplace_back(tip);
    ReplaceLink skipped;
    // The link named here does not exist, and an enabled replacement of a missing link fails the
    // build. The load succeeding therefore shows that disabled modifications are skipped.
    skipped.enabled = false;
    skipped.linkToReplace = "missing";
    mod.modifications.emplace_back(skipped);
    AttachBot second;
    second.parentLinkName = "tip";
    // The prefix goes before the names of the attached links, keeping them apart from the "base"
    // and "upper" already in the bot.
    second.prefix = "b_";
    second.path = base.c_str();
    mod.modifications.emplace_back(second);
    const std::filesystem::path modPath = Save(mod, "long_arm.ordwin_bot");

    tarvo::Error error;
    ASSERT_EQ(_loader.GetBotFileType(modPath, error), 1);
    const std::shared_ptr<BotPrefab> bot = LoadBotPrefab(modPath, _loader, false, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_NE(bot, nullptr);
    EXPECT_EQ(Text(bot->name), "long_arm");
    // Two links from the base, one tip and two from the attached copy, appended in that order:
    // base 0, upper 1, tip 2, b_base 3, b_upper 4.
    ASSERT_EQ(bot->links.size(), 5u);
    EXPECT_EQ(bot->links[2].name, "tip");
    EXPECT_EQ(bot->links[2].parentLink, 1);
    // The relative shape name has become a full path, resolved against the folder of the mod bot
    // that added the link.
    EXPECT_EQ(bot->links[2].shape, (_folder / "tip.tarvo.h5").string());
    EXPECT_EQ(bot->links[3].name, "b_base");
    // Parent indices of the attached bot are shifted to the combined array: its root hangs on tip
    // at 2, and its second link, whose parent was 0 in its own file, now has parent 3.
    EXPECT_EQ(bot->links[3].parentLink, 2);
    EXPECT_EQ(bot->links[4].name, "b_upper");
    EXPECT_EQ(bot->links[4].parentLink, 3);
    // The attached bot's root joint is the attachment's joint.
    EXPECT_EQ(bot->joints[3].name, "b_");
    // Derived data: children, transforms and the degrees of freedom without the Free root.
    EXPECT_EQ(std::vector<int32_t>(bot->links[1].childLinkIndices.begin(), bot->links[1].childLinkIndices.end()),
              std::vector<int32_t>{2});
    // The joint's 1.0 in the parent plus the link's 0.5 from the joint.
    EXPECT_FLOAT_EQ(bot->links[1].rootFromLink.translation[2], 1.5f);
    EXPECT_EQ(bot->dofCount, 3); // upper, tip, b_upper; b_base's joint is Invalid
}

TEST_F(BotModdingTest, ModBotNamingAMissingLinkOrItselfFailsWithAnError) {
    Save(TwoLinkBot(), "arm.ordwin_bot");
    ModBotPrefab missing;
    // This mod bot is built from memory and has no file whose folder a relative base could be
    // resolved against, so the base is a full path.
    missing.base = (_folder / "arm.ordwin_bot").c_str();
    ReplaceLink replace;
    replace.linkToReplace = "elbow";
    missing.modifications.emplace_back(replace);
    tarvo::Error error;
    EXPECT_EQ(BuildBot(missing, _loader, false, error), nullptr);
    EXPECT_NE(std::string(error.GetMessage()).find("not there"), std::string::npos);

    // Itself as its base, and two mod bots attaching each other.
    ModBotPrefab self;
    // The shortest cycle: the file is its own base.
    self.base = "self.ordwin_bot";
    const std::filesystem::path selfPath = Save(self, "self.ordwin_bot");
    ModBotPrefab a;
    a.base = "arm.ordwin_bot";
    ReplaceLinkWithBot withB;
    withB.linkToReplace = "upper";
    withB.path = "b.ordwin_bot";
    // The longer cycle runs through both kinds of reference: a replaces a link with b, and b has a
    // as its base, so loading a comes back to a.
    a.modifications.emplace_back(withB);
    const std::filesystem::path aPath = Save(a, "a.ordwin_bot");
    ModBotPrefab b;
    b.base = "a.ordwin_bot";
    Save(b, "b.ordwin_bot");
    for (const std::filesystem::path& path : {selfPath, aPath}) {
        tarvo::Error cycle;
        EXPECT_EQ(LoadBotPrefab(path, _loader, false, cycle), nullptr) << path;
        EXPECT_NE(std::string(cycle.GetMessage()).find("leads back"), std::string::npos) << cycle.GetMessage();
    }
    // The guard is released: the plain bot still loads afterwards.
    tarvo::Error again;
    EXPECT_NE(LoadBotPrefab(_folder / "arm.ordwin_bot", _loader, false, again), nullptr);
}

TEST_F(BotModdingTest, ValidateReportsEachProblemForItsLinkOrJoint) {
    // A link of mass 0 is massless, as a URDF link without an inertial is read (the UR5's world,
    // base, ee_link and tool0): the build gives it what it needs, so it is no problem.
    struct Case {
        const char* what;
        void (*spoil)(BotPrefab&);
        bool flagged;
        int link;
        int joint;
    };
    // Each row gives one change to a valid bot and the index of the link or joint that must carry
    // the message, with -1 for none. "Parent after" makes link 1 its own parent, which breaks the
    // rule that a parent comes earlier in the array. A wrong joint count belongs to no single link
    // or joint, so it is flagged with -1 in both columns.
    const Case cases[] = {
        {"valid", [](BotPrefab&) {}, false, -1, -1},
        {"massless link", [](BotPrefab& b) { b.links[1].mass = 0.0f; }, false, -1, -1},
        {"massless root", [](BotPrefab& b) { b.links[0].mass = 0.0f; }, false, -1, -1},
        {"duplicate name", [](BotPrefab& b) { b.links[1].name = "base"; }, true, 1, -1},
        {"parent after", [](BotPrefab& b) { b.links[1].parentLink = 1; }, true, 1, -1},
        {"non-finite link", [](BotPrefab& b) { b.links[1].parentJointFromLink.translation[0] = INFINITY; }, true, 1,
         -1},
        {"negative mass", [](BotPrefab& b) { b.links[0].mass = -1.0f; }, true, 0, -1},
        {"mass not a number", [](BotPrefab& b) { b.links[1].mass = NAN; }, true, 1, -1},
        {"infinite mass", [](BotPrefab& b) { b.links[1].mass = INFINITY; }, true, 1, -1},
        {"non-finite joint", [](BotPrefab& b) { b.joints[1].parentLinkFromJoint.rotation.w = NAN; }, true, -1, 1},
        {"non-finite limit", [](BotPrefab& b) { (*b.joints[1].maxLimit)[0] = NAN; }, true, -1, 1},
        {"joint count", [](BotPrefab& b) { b.joints.pop_back(); }, true, -1, -1},
    };
    for (const Case& c : cases) {
        // A fresh bot for each row, so that one spoiled field cannot hide or cause the message of
        // another.
        BotPrefab bot = TwoLinkBot();
        c.spoil(bot);
        ValidateResults results;
        results.validated = true;
        tarvo::Error error;
        Validate(bot, &results, error);
        // Problems in the bot are findings, not errors: the error stays clear and validated stays
        // true even when messages are reported.
        EXPECT_TRUE(error.IsOK()) << c.what;
        EXPECT_TRUE(results.validated) << c.what;
        // The general list is filled for any problem, including those that also carry a link or
        // joint message.
        EXPECT_EQ(results.messages.empty(), !c.flagged) << c.what;
        // There is one slot per link, empty when that link is fine, so indices can be compared
        // directly. This has to hold before the loop reads the slots.
        ASSERT_EQ(results.linkMessages.size(), bot.links.size()) << c.what;
        for (size_t i = 0; i < results.linkMessages.size(); ++i) {
            EXPECT_EQ(results.linkMessages[i].empty(), static_cast<int>(i) != c.link) << c.what << " link " << i;
        }
        // The number of joint slots is not asserted, because one row removes a joint; every slot
        // present must still be empty unless it is the expected one.
        for (size_t j = 0; j < results.jointMessages.size(); ++j) {
            EXPECT_EQ(results.jointMessages[j].empty(), static_cast<int>(j) != c.joint) << c.what << " joint " << j;
        }
    }
    tarvo::Error error;
    // With nowhere to put the findings the call reports an error instead.
    Validate(TwoLinkBot(), nullptr, error);
    EXPECT_FALSE(error.IsOK());
}

TEST_F(BotModdingTest, HashFollowsTheBytesAndAnEmptyFileHashesLikeTheEmptyText) {
    const std::filesystem::path path = Save(TwoLinkBot(), "arm.ordwin_bot");
    tarvo::Error error;
    const std::string first = Text(HashBotFile(path, error));
    ASSERT_TRUE(error.IsOK());
    // Sixteen lowercase hex digits are a 64-bit value padded with zeros, so the length does not
    // depend on the value.
    ASSERT_EQ(first.size(), 16u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A trailing space leaves the JSON meaning the same but must change the hash: it covers the
    // file's bytes, not the parsed bot.
    std::ofstream(path, std::ios::app) << " ";
    EXPECT_NE(Text(HashBotFile(path, error)), first);
    EXPECT_TRUE(error.IsOK());

    std::ofstream(_folder / "empty.ordwin_bot").close();
    // Sixteen digits and the terminating zero.
    char expected[17];
    std::snprintf(expected, sizeof(expected), "%016llx", static_cast<unsigned long long>(RIdidive::ComputeTypeId("")));
    EXPECT_EQ(Text(HashBotFile(_folder / "empty.ordwin_bot", error)), expected);
    EXPECT_TRUE(error.IsOK());

    // Failure is told by an empty text together with the error; an existing file with no contents
    // gives a full hash, as checked above.
    EXPECT_TRUE(HashBotFile(_folder / "absent.ordwin_bot", error).empty());
    EXPECT_FALSE(error.IsOK());
}

TEST_F(BotModdingTest, PosesTakeTheLimitsAndRandomPosesRepeatPerCallCount) {
    BotPrefab bot = TwoLinkBot();
    tarvo::Error error;
    // Poses are made from derived data such as dofCount and dofJointIndices, so a bot put together
    // in memory has to be rebuilt first.
    RebuildBotData(bot, error);
    ASSERT_TRUE(error.IsOK());
    // The Free root joint is not counted, which leaves the one revolute joint.
    ASSERT_EQ(bot.dofCount, 1);
    // Expected values follow from the limits [-1, 2]; the middle is (-1 + 2) / 2 = 0.5.
    const std::pair<BotPoseType, float> table[] = {
        {BotPoseType::Zero, 0.0f}, {BotPoseType::Min, -1.0f}, {BotPoseType::Max, 2.0f}, {BotPoseType::Mid, 0.5f}};
    for (const auto& [type, value] : table) {
        const tarvo::DynamicArray<float> pose = MakeBotPose(bot, static_cast<int32_t>(type));
        ASSERT_EQ(pose.size(), 1u);
        EXPECT_FLOAT_EQ(pose[0], value) << static_cast<int>(type);
    }
    // Type 4 is the random pose. Two calls in a row on the same bot must differ, while both stay
    // within the limits.
    const float a = MakeBotPose(bot, 4)[0];
    const float b = MakeBotPose(bot, 4)[0];
    EXPECT_NE(a, b);
    for (float v : {a, b}) {
        EXPECT_GE(v, -1.0f);
        EXPECT_LE(v, 2.0f);
    }
    // Non-finite bounds count as absent.
    (*bot.joints[1].minLimit)[0] = -INFINITY;
    // The minimum pose falls back to 0 once its limit is infinite. The finite upper limit still
    // counts, as the maximum pose below shows.
    EXPECT_EQ(MakeBotPose(bot, 1)[0], 0.0f);

    // The reporting form gives the same poses and refuses what it cannot make.
    EXPECT_EQ(MakeBotPose(bot, 2, error)[0], 2.0f);
    EXPECT_TRUE(error.IsOK());
    // The values just outside the valid range of 0 to 4.
    for (int32_t type : {-1, 5}) {
        tarvo::Error refused;
        EXPECT_TRUE(MakeBotPose(bot, type, refused).empty());
        EXPECT_STREQ(refused.GetMessage(), "Unknown bot pose type.");
    }
    // The bot has two joints, so index 9 points past the array, as derived data may after joints
    // are removed without a rebuild. Even the zero pose, which needs no limits, must be refused.
    bot.dofJointIndices[0] = 9;
    tarvo::Error stale;
    EXPECT_TRUE(MakeBotPose(bot, 0, stale).empty());
    EXPECT_FALSE(stale.IsOK());
}

TEST_F(BotModdingTest, JsonTextIsTheBotFileAndReadsBackAsTheSameBot) {
    BotPrefab bot = TwoLinkBot();
    bot.contactOverrides.push_back({"base", "upper", true});
    ModBotPrefab modBot;
    modBot.name = "longer";
    modBot.base = "arm.ordwin_bot";
    AttachLink tip;
    tip.parentLinkName = "upper";
    tip.link.name = "tip";
    modBot.modifications.emplace_back(tip);
    tarvo::Error error;
    const std::string botText = WriteToJsonString(bot, error);
    const std::string modText = WriteToJsonString(modBot, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    std::ofstream(_folder / "copied.ordwin_bot") << botText;
    std::ofstream(_folder / "copied_mod.ordwin_bot") << modText;
    const std::shared_ptr<BotPrefab> readBot = _loader.LoadBotPrefab(_folder / "copied.ordwin_bot", error);
    const std::shared_ptr<ModBotPrefab> readMod = _loader.LoadModBotPrefab(_folder / "copied_mod.ordwin_bot", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Writing the bot that was read must give the same text, character for character, so a field
    // that is written but not read back shows up as a difference.
    EXPECT_EQ(WriteToJsonString(*readBot, error), botText);
    EXPECT_EQ(WriteToJsonString(*readMod, error), modText);
    // Comparing texts cannot reveal a field that the writer itself leaves out, so one list entry
    // and one nested link are checked directly.
    EXPECT_EQ(readBot->contactOverrides.size(), 1u);
    EXPECT_EQ(std::get<AttachLink>(readMod->modifications[0]).link.name, "tip");
    // Bots and mod bots share one file extension, so the kind has to be told by something other
    // than the extension.
    EXPECT_EQ(_loader.GetBotFileType(_folder / "copied_mod.ordwin_bot", error), 1);
}

// Bots imported from URDF name their models by absolute paths: those inside the bot's folder are
// archived under relative names, with the archived bot naming them so; one outside is refused.
TEST_F(BotModdingTest, ArchivesStoreAbsoluteModelsInsideTheBotsFolderRelative) {
    BotPrefab bot = TwoLinkBot();
    std::filesystem::create_directories(_folder / "arm/meshes");
    bot.links[0].renderModel = (_folder / "arm/meshes/base.obj").string();
    // The ".." step is there on purpose: the path must be normalised before it is made relative,
    // giving "meshes/upper.tarvo.h5".
    bot.links[1].shape = (_folder / "arm/meshes/../meshes/upper.tarvo.h5").string();
    std::ofstream(_folder / "arm/meshes/base.obj") << "v 0 0 0\n";
    std::ofstream(_folder / "arm/meshes/upper.tarvo.h5") << "shape";
    const std::filesystem::path botPath = Save(bot, "arm/arm.ordwin_bot");
    const auto text = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Kept to show later that archiving rewrites the model names in the archived copy and leaves
    // the source file alone.
    const std::string saved = text(botPath);
    tarvo::Error error;
    ArchiveBot(ArchiveParams{botPath.string(), (_folder / "arm.ordwin_bot_archive").string(), "Archived here"}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(ReadBotArchiveDescription(_folder / "arm.ordwin_bot_archive", error), "Archived here");

    const std::filesystem::path cache = ExtractBotArchiveToCache(_folder / "arm.ordwin_bot_archive", error);
    const std::filesystem::path target = GetExtractedBotArchiveTarget(cache, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The loader's own method returns the names as they stand in the file, here relative. The free
    // LoadBotPrefab function would return them resolved to full paths.
    const std::shared_ptr<BotPrefab> archived = _loader.LoadBotPrefab(target, error);
    ASSERT_NE(archived, nullptr);
    EXPECT_EQ(archived->links[0].renderModel, "meshes/base.obj");
    EXPECT_EQ(archived->links[1].shape, "meshes/upper.tarvo.h5");
    std::ifstream shape(cache / "meshes/upper.tarvo.h5");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(shape), {}), "shape");
    // The source bot file is not touched.
    EXPECT_EQ(text(botPath), saved);

    // Without a description the archive has none.
    ArchiveBot(botPath, _folder / "plain.ordwin_bot_archive", error);
    EXPECT_EQ(ReadBotArchiveDescription(_folder / "plain.ordwin_bot_archive", error), "");
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    std::ofstream(_folder / "outside.obj") << "v 0 0 0\n";
    // This file lies beside the arm folder, not in it, so it has no relative name inside the
    // archive.
    bot.links[0].renderModel = (_folder / "outside.obj").string();
    const std::filesystem::path outsidePath = Plant(bot, "arm/outside.ordwin_bot");
    tarvo::Error refused;
    ArchiveBot(ArchiveParams{outsidePath.string(), (_folder / "outside.ordwin_bot_archive").string(), std::nullopt},
               refused);
    EXPECT_EQ(std::string(refused.GetMessage()),
              "A bot archive holds only models inside the bot's folder: " + (_folder / "outside.obj").string());
    // A refused archive leaves no output file, not even a partial one.
    EXPECT_FALSE(std::filesystem::exists(_folder / "outside.ordwin_bot_archive"));
}

TEST_F(BotModdingTest, ArchivesUnpackOnceIntoAPrivateFolderAndRefuseUnsafeNames) {
    BotPrefab bot = TwoLinkBot();
    bot.links[0].renderModel = "meshes/base.obj";
    const std::filesystem::path botPath = Save(bot, "arm.ordwin_bot");
    std::filesystem::create_directories(_folder / "meshes");
    std::ofstream(_folder / "meshes/base.obj") << "v 0 0 0\n";
    // The length is passed explicitly because the first byte is a zero, which would otherwise end
    // the string at once. With the byte 0xFF these contents would not survive being stored as
    // plain JSON text.
    std::ofstream(_folder / "upper.tarvo.h5", std::ios::binary) << std::string("\0\1\2\377", 4);
    tarvo::Error error;
    ArchiveBot(botPath, _folder / "arm.ordwin_bot_archive", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    const std::filesystem::path cache = ExtractBotArchiveToCache(_folder / "arm.ordwin_bot_archive", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(cache.parent_path(), _folder / "tmp");
    EXPECT_EQ(cache.filename().string().rfind("ordwin_bot_archive_", 0), 0u) << cache;
    // Extracting the same archive again in this process returns the folder made the first time.
    EXPECT_EQ(ExtractBotArchiveToCache(_folder / "arm.ordwin_bot_archive", error), cache);
    const std::filesystem::path target = GetExtractedBotArchiveTarget(cache, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The target is the bot file inside the extraction folder, ready to be passed to a loader.
    EXPECT_EQ(target, cache / "arm.ordwin_bot");
    std::ifstream binary(cache / "upper.tarvo.h5", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(binary), {}), std::string("\0\1\2\377", 4));
    // The extracted bot's models resolve inside the cache folder.
    const std::shared_ptr<BotPrefab> extracted = LoadBotPrefab(target, _loader, false, error);
    ASSERT_NE(extracted, nullptr) << error.GetMessage();
    EXPECT_EQ(extracted->links[0].renderModel, (cache / "meshes/base.obj").string());

    // Hand-made archives naming files outside the cache folder write nothing.
    for (const std::string& name : std::vector<std::string>{"../x", "/tmp/x", "a/../../x", std::string(5000, 'a')}) {
        // Every round starts from an empty folder, which also clears the earlier extraction, so
        // the check for emptiness below speaks for this archive alone.
        std::filesystem::remove_all(_folder / "tmp");
        std::filesystem::create_directories(_folder / "tmp");
        // The acceptable entry comes first. Even if it is handled before the bad name is met,
        // nothing of it may remain. The last name is 5000 characters long, far beyond the 255
        // bytes Linux file systems commonly allow for one name.
        std::ofstream(_folder / "bad.ordwin_bot_archive")
            << R"({"target": "arm.ordwin_bot", "files": [{"name": "arm.ordwin_bot", "data": "e30="},)"
            << R"({"name": ")" << name << R"(", "data": "eA=="}]})";
        tarvo::Error refused;
        EXPECT_TRUE(ExtractBotArchiveToCache(_folder / "bad.ordwin_bot_archive", refused).empty()) << name;
        EXPECT_FALSE(refused.IsOK()) << name;
        EXPECT_TRUE(std::filesystem::is_empty(_folder / "tmp")) << name;
        EXPECT_FALSE(std::filesystem::exists(_folder / "x")) << name;
    }
    tarvo::Error missing;
    // An existing folder that no archive was extracted into has no target.
    EXPECT_TRUE(GetExtractedBotArchiveTarget(_folder, missing).empty());
    EXPECT_FALSE(missing.IsOK());
}

// A link model resolves inside the bot's folder (an archived bot's: the extraction folder) once
// every link along its path is followed, else the bot is refused naming the model, before any
// model is read.
TEST_F(BotModdingTest, LinkModelsOutsideTheBotsFolderAreRefusedByName) {
    std::filesystem::create_directories(_folder / "arm/meshes");
    std::ofstream(_folder / "arm/meshes/upper.obj") << "v 0 0 0\n";
    std::ofstream(_folder / "outside.obj") << "v 0 0 0\n";
    std::filesystem::create_symlink("/etc/passwd", _folder / "arm/meshes/planted.obj");
    // This link leads back up to the test folder, so "meshes/up/outside.obj" looks as if it were
    // inside the bot's folder but reaches a file outside it.
    std::filesystem::create_directory_symlink(_folder, _folder / "arm/meshes/up");
    const std::string refusal = "A link model lies outside the bot's folder: ";
    struct Case {
        std::string shape;
        std::string renderModel;
        std::string refused; // the model named; empty: loads
    };
    // The message names the path as joined and normalised, not where a link on it leads: the
    // planted model is reported under meshes. Four ".." steps from the arm folder pass the root,
    // where they stop, leaving /etc/passwd. Absolute paths are accepted when they lie inside the
    // folder.
    const Case cases[] = {
        {"meshes/upper.obj", "", ""},
        {"meshes/../meshes/upper.obj", (_folder / "arm/meshes/upper.obj").string(), ""},
        {"../../../../etc/passwd", "", "/etc/passwd"},
        {"/etc/passwd", "", "/etc/passwd"},
        {"/proc/self/environ", "", "/proc/self/environ"},
        {"meshes/upper.obj", "../outside.obj", (_folder / "outside.obj").string()},
        {"meshes/planted.obj", "", (_folder / "arm/meshes/planted.obj").string()},
        {"meshes/up/outside.obj", "", (_folder / "arm/meshes/up/outside.obj").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape + " " + c.renderModel);
        BotPrefab bot = TwoLinkBot();
        bot.links[1].shape = c.shape;
        // The two names go on different links and in different fields, so both links and both
        // kinds of model are checked.
        bot.links[0].renderModel = c.renderModel;
        // The writer refuses what the reader refuses, with the same message, writing nothing.
        std::filesystem::remove(_folder / "arm/arm.ordwin_bot");
        tarvo::Error saveError;
        SaveToFile(bot, _folder / "arm/arm.ordwin_bot", saveError);
        // After a successful save the message is empty, so one comparison serves both outcomes.
        EXPECT_EQ(std::string(saveError.GetMessage()), c.refused.empty() ? "" : refusal + c.refused);
        EXPECT_EQ(std::filesystem::exists(_folder / "arm/arm.ordwin_bot"), c.refused.empty());
        // Writes the same bot past the writer's check, so the reader is tested on its own.
        const std::filesystem::path path = Plant(bot, "arm/arm.ordwin_bot");
        tarvo::Error error;
        const std::shared_ptr<BotPrefab> loaded = LoadBotPrefab(path, _loader, false, error);
        if (c.refused.empty()) {
            ASSERT_NE(loaded, nullptr) << error.GetMessage();
            // Both accepted spellings, with and without the detour through "..", end as the same
            // full path.
            EXPECT_EQ(loaded->links[1].shape, (_folder / "arm/meshes/upper.obj").string());
        } else {
            EXPECT_EQ(loaded, nullptr);
            EXPECT_EQ(std::string(error.GetMessage()), refusal + c.refused);
        }
        // A mod bot's added link resolves against the mod bot's folder.
        ModBotPrefab mod;
        mod.name = "mod";
        mod.base = "arm.ordwin_bot";
        // The mod bot is tried just with rows whose base loads; otherwise the refusal could come
        // from the base and would say nothing about the added link.
        if (c.refused.empty()) {
            AttachLink attach;
            attach.parentLinkName = "base";
            attach.link.name = "extra";
            attach.link.shape = "../outside.obj";
            mod.modifications.emplace_back(attach);
            std::filesystem::remove(_folder / "arm/mod.ordwin_bot");
            tarvo::Error modSaveError;
            SaveToFile(mod, _folder / "arm/mod.ordwin_bot", modSaveError);
            EXPECT_EQ(std::string(modSaveError.GetMessage()), refusal + (_folder / "outside.obj").string());
            EXPECT_FALSE(std::filesystem::exists(_folder / "arm/mod.ordwin_bot"));
            tarvo::Error modError;
            EXPECT_EQ(LoadBotPrefab(Plant(mod, "arm/mod.ordwin_bot"), _loader, false, modError), nullptr);
            EXPECT_EQ(std::string(modError.GetMessage()), refusal + (_folder / "outside.obj").string());
        }
    }

    // An archive made by hand, its bot naming a file far outside the extraction folder.
    // The bot: {"name": "a", "links": [{"name": "base", "shape": "../../../../etc/passwd"}],
    // "joints": [{"name": "j"}]}
    std::ofstream(_folder / "hostile.ordwin_bot_archive")
        << R"({"target": "arm.ordwin_bot", "files": [{"name": "arm.ordwin_bot", "data": ")"
        << "eyJuYW1lIjogImEiLCAibGlua3MiOiBbeyJuYW1lIjogImJhc2UiLCAic2hhcGUiOiAiLi4vLi4vLi4vLi4vZXRjL3Bhc3N3ZCJ9XSwgImpv"
           "aW50cyI6IFt7Im5hbWUiOiAiaiJ9XX0="
        << R"("}]})";
    tarvo::Error error;
    const std::filesystem::path cache = ExtractBotArchiveToCache(_folder / "hostile.ordwin_bot_archive", error);
    const std::filesystem::path target = GetExtractedBotArchiveTarget(cache, error);
    // Extraction itself succeeds, because the entry's own name is harmless; the path in the bot's
    // contents is judged when the bot is loaded. The extraction folder is four levels below the
    // root, so four ".." steps reach it exactly.
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(LoadBotPrefab(target, _loader, false, error), nullptr);
    EXPECT_EQ(std::string(error.GetMessage()), refusal + "/etc/passwd");
}

// The folders an archive is extracted to go when the process that made them exits.
TEST_F(BotModdingTest, ExtractionFoldersGoWhenTheProcessExits) {
    BotPrefab bot = TwoLinkBot();
    // No model file is written in this test, so the name is cleared for archiving to succeed.
    bot.links[1].shape.clear();
    const std::filesystem::path botPath = Save(bot, "arm.ordwin_bot");
    tarvo::Error error;
    ArchiveBot(botPath, _folder / "arm.ordwin_bot_archive", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::filesystem::path parentCache = ExtractBotArchiveToCache(_folder / "arm.ordwin_bot_archive", error);
    ASSERT_TRUE(std::filesystem::is_directory(parentCache)) << error.GetMessage();
    // A different archive, so the child has to make a folder of its own and cannot be handed the
    // parent's. It leaves through std::exit, which runs exit handlers; std::_Exit would skip them
    // and with them any cleanup at exit.
    std::ofstream(_folder / "other.ordwin_bot_archive")
        << R"({"target": "b.ordwin_bot", "files": [{"name": "b.ordwin_bot", "data": "e30="}]})";
    // The child's own extraction goes with it; the parent's stays.
    EXPECT_EXIT(
        {
            tarvo::Error childError;
            const std::filesystem::path cache = ExtractBotArchiveToCache(_folder / "other.ordwin_bot_archive",
                                                                         childError);
            std::exit(childError.IsOK() && std::filesystem::is_directory(cache) && cache != parentCache ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<std::filesystem::path> left;
    for (const auto& entry : std::filesystem::directory_iterator(_folder / "tmp")) {
        left.push_back(entry.path());
    }
    // Exactly one folder is left. The child starts with whatever the parent had recorded about its
    // extraction, so cleanup must tell apart the folders each process made.
    EXPECT_EQ(left, std::vector<std::filesystem::path>{parentCache});
}

TEST_F(BotModdingTest, ExtractionFollowsNoPlantedLinkAndAFailedOneLeavesNothing) {
    const std::filesystem::path botPath = Save(TwoLinkBot(), "arm.ordwin_bot");
    std::ofstream(_folder / "upper.tarvo.h5") << "model";
    tarvo::Error error;
    ArchiveBot(botPath, _folder / "arm.ordwin_bot_archive", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Links where an extraction could be expected to write, naming a file outside.
    std::ofstream(_folder / "victim") << "keep";
    // Someone who can read the archive can compute its hash, so a folder named after it can be
    // guessed and filled beforehand.
    const std::string hash = Text(HashBotFile(_folder / "arm.ordwin_bot_archive", error));
    const std::filesystem::path planted = _folder / "tmp" / "ordwin_bot_archive_cache" / hash;
    std::filesystem::create_directories(planted);
    for (const char* name : {"arm.ordwin_bot", "upper.tarvo.h5", ".ordwin_bot_archive_target"}) {
        std::filesystem::create_symlink(_folder / "victim", planted / name);
    }

    const std::filesystem::path cache = ExtractBotArchiveToCache(_folder / "arm.ordwin_bot_archive", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    std::ifstream victim(_folder / "victim");
    // Writing through one of the planted links would have replaced this text.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
    // symlink_status looks at the entry itself without following it, so a link to a folder would
    // not pass as a folder.
    const std::filesystem::file_status status = std::filesystem::symlink_status(cache);
    EXPECT_EQ(status.type(), std::filesystem::file_type::directory);
    // Mode 0700: the owner has full access, and group and others have none.
    EXPECT_EQ(status.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(cache / "arm.ordwin_bot")));

    // The second entry named like the first fails once the first is written: the folder goes.
    std::ofstream(_folder / "twice.ordwin_bot_archive")
        << R"({"target": "arm.ordwin_bot", "files": [{"name": "arm.ordwin_bot", "data": "e30="},)"
        << R"({"name": "meshes/a.obj", "data": "eA=="}, {"name": "meshes//a.obj", "data": "eA=="}]})";
    // The two names differ as text but mean the same file, so comparing the strings alone would
    // not catch the duplicate.
    tarvo::Error twice;
    EXPECT_TRUE(ExtractBotArchiveToCache(_folder / "twice.ordwin_bot_archive", twice).empty());
    EXPECT_FALSE(twice.IsOK());
    std::vector<std::filesystem::path> left;
    for (const auto& entry : std::filesystem::directory_iterator(_folder / "tmp")) {
        left.push_back(entry.path());
    }
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    std::sort(left.begin(), left.end());
    // What remains is the good extraction and the planted folder; the failed one has left no
    // trace.
    std::vector<std::filesystem::path> expected{cache, planted.parent_path()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

// The bot files of a test that may recurse, run out of memory or wait: each case runs in a child
// process that reports the error it got.
class BotModdingHostileTest : public BotModdingTest {
protected:
    // Loads path in a child process, which must end with an error holding expected.
    void ExpectRefusedInChild(const std::filesystem::path& path, const std::string& expected) {
        // The child searches for the expected text itself, so it is taken literally and not as a
        // pattern. A crash or running out of memory ends the child and fails the expectation,
        // while the test program carries on.
        EXPECT_EXIT(
            {
                tarvo::Error error;
                const bool loaded = LoadBotPrefab(path, _loader, false, error) != nullptr;
                std::fprintf(stderr, "loaded: %d, error: %s\n", loaded, error.GetMessage());
                std::_Exit(!loaded && std::string(error.GetMessage()).find(expected) != std::string::npos ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "loaded: 0")
            << path << " should be refused with " << expected;
    }
    std::filesystem::path SaveText(const std::string& name, const std::string& text) {
        // Writes the text as given, with no bot writer involved, so the contents need not be
        // acceptable.
        std::ofstream(_folder / name) << text;
        return _folder / name;
    }
};

TEST_F(BotModdingHostileTest, BasesThatAreNoRegularFileOrTooLargeAreRefusedAtOnce) {
    // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
    // here does. The file type therefore has to be settled without waiting on such an open.
    ASSERT_EQ(::mkfifo((_folder / "fifo.ordwin_bot").c_str(), 0600), 0);
    std::ofstream(_folder / "huge.ordwin_bot").close();
    // One byte over the limit: 64 * 1048576 + 1 = 67108865. Growing the file by resizing avoids
    // writing that much data.
    std::filesystem::resize_file(_folder / "huge.ordwin_bot", (uint64_t{64} << 20) + 1);
    const struct {
        const char* base;
        const char* expected;
    } cases[] = {
        {"/dev/zero", "not a regular file"},
        {"fifo.ordwin_bot", "not a regular file"},
        {".", "not a regular file"},
        {"huge.ordwin_bot", "larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        const std::filesystem::path mod = SaveText("mod.ordwin_bot", std::string(R"({"name": "m", "base": ")") +
                                                                         c.base + R"(", "modifications": []})");
        ExpectRefusedInChild(mod, c.expected);
        // The bot file itself, read as the outermost bot.
        if (c.base[0] == '/') {
            ExpectRefusedInChild(c.base, c.expected);
        }
    }
}

TEST_F(BotModdingHostileTest, DeepChainsAndDoublingAttachmentsAreRefusedByName) {
    // 20,000 mod bots, each based on the one before.
    Save(TwoLinkBot(), "chain0.ordwin_bot");
    for (int i = 1; i <= 20000; ++i) {
        SaveText("chain" + std::to_string(i) + ".ordwin_bot",
                 R"({"name": "c", "base": "chain)" + std::to_string(i - 1) + R"(.ordwin_bot", "modifications": []})");
    }
    // Loading starts at the last file and works down, so the limit must stop it long before it
    // reaches the plain bot at the bottom.
    ExpectRefusedInChild(_folder / "chain20000.ordwin_bot", "nest deeper than 32 levels");
    // A chain at the limit loads.
    tarvo::Error error;
    // From chain31 down to chain0 there are 32 files, exactly the 32 levels allowed. This one is
    // expected to load, so it needs no child process.
    EXPECT_NE(LoadBotPrefab(_folder / "chain31.ordwin_bot", _loader, false, error), nullptr) << error.GetMessage();

    // Eleven levels, each attaching the level below twice.
    Save(TwoLinkBot(), "level0.ordwin_bot");
    // Each level opens the one below three times, once as base and twice as attachment. The loads
    // grow as 1, 4, 13, 40, 121, 364, passing 256 at level 5. Just twelve different files exist
    // and they nest twelve deep, so the depth limit does not apply and repeated loads of one file
    // must each count.
    for (int i = 1; i <= 11; ++i) {
        ModBotPrefab level;
        level.name = "level";
        level.base = ("level" + std::to_string(i - 1) + ".ordwin_bot").c_str();
        for (const char* prefix : {"a_", "b_"}) {
            AttachBot attach;
            attach.parentLinkName = "base";
            attach.path = level.base;
            attach.prefix = prefix;
            level.modifications.emplace_back(attach);
        }
        Save(level, "level" + std::to_string(i) + ".ordwin_bot");
    }
    ExpectRefusedInChild(_folder / "level11.ordwin_bot", "more than 256 bot files");
}

TEST_F(BotModdingHostileTest, ABotOfTwentyThousandLinksIsRefusedByName) {
    BotPrefab chain;
    chain.name = "long";
    for (int i = 0; i < 20000; ++i) {
        BotLinkPrefab& link = chain.links.emplace_back();
        link.name = "l" + std::to_string(i);
        // Link 0 gets -1, which marks the root, and every later link hangs on the one before it,
        // making a single chain 20,000 links long.
        link.parentLink = i - 1;
        chain.joints.emplace_back().type =
            i == 0 ? tarvo::ArticulatedJointType::Free : tarvo::ArticulatedJointType::Revolute;
    }
    tarvo::Error saveError;
    // The same limit is checked at three entrances: here by the writer, then by the reader on a
    // planted file, and last by RebuildBotData on the bot in memory.
    SaveToFile(chain, _folder / "long.ordwin_bot", saveError);
    EXPECT_NE(std::string(saveError.GetMessage()).find("at most 5000 links"), std::string::npos)
        << saveError.GetMessage();
    // The writer refuses before it creates the file.
    EXPECT_FALSE(std::filesystem::exists(_folder / "long.ordwin_bot"));
    const std::filesystem::path path = Plant(chain, "long.ordwin_bot");
    ExpectRefusedInChild(path, "at most 5000 links");
    tarvo::Error error;
    RebuildBotData(chain, error);
    EXPECT_NE(std::string(error.GetMessage()).find("at most 5000 links"), std::string::npos) << error.GetMessage();
}

} // namespace
} // namespace ordwin::robotics
