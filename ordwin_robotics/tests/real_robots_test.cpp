// Published robot descriptions (data/real_robots, copied without their meshes as a user who took
// only the URDF has them): their named materials, and an export that keeps the meshes they name.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bot_test_models.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

namespace ordwin::robotics {
namespace {

namespace fs = std::filesystem;
using Color = tarvo::NdArray<float, 4>;

const fs::path kRobots = fs::path(TARVO_TEST_SOURCE_DIR) / "ordwin_robotics/tests/data/real_robots";

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mesh file names of a URDF text, in the order the file gives them.
std::vector<std::string> MeshNames(const std::string& text) {
    static const std::regex kMesh(R"(<mesh\s+filename\s*=\s*"([^"]*)\")");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kMesh); it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1].str());
    }
    return names;
}

// The Warning lines logged while it lives.
class WarningLog {
public:
    WarningLog() {
        tarvo::log_impl::SetLogFn([this](tarvo::LogChannel channel, const char* message, const char*, int) {
            if (channel == tarvo::LogChannel::Warning) {
                _lines.emplace_back(message);
            }
        });
    }
    ~WarningLog() { tarvo::log_impl::SetLogFn({}); }
    const std::vector<std::string>& Lines() const { return _lines; }

private:
    std::vector<std::string> _lines;
};

class RealRobotsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ordwin_real_robots_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _folder = pattern;
        fs::create_directories(_folder / "robot");
        fs::create_directories(_folder / "elsewhere");
    }
    void TearDown() override { fs::remove_all(_folder); }

    // The robot's file copied alone into the work folder, read as a bot.
    BotPrefab Import(const std::string& file, UrdfMeshReferences& references) {
        fs::copy_file(kRobots / file, _folder / "robot" / file);
        tarvo::Error error;
        BotPrefab bot = LoadBotPrefabFromUrdfFile((_folder / "robot" / file).string(), references, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return bot;
    }

    fs::path _folder;
};

// The R2D2 defines each material inline where a link first uses it and names it alone afterwards:
// every one of its twelve coloured links takes its colour, the four grippers none, and no
// material goes unresolved.
TEST_F(RealRobotsTest, NamedMaterialsResolveWhereverTheRobotDefinedThem) {
    const Color blue{0, 0, 0.8f, 1};
    const Color white{1, 1, 1, 1};
    const Color black{0, 0, 0, 1};
    const Color gray{0.7f, 0.7f, 0.7f, 1};
    const std::map<std::string, std::optional<Color>> expected = {
        {"base_link", blue},
        {"right_leg", white},
        {"right_base", white},
        {"right_front_wheel", black},
        {"right_back_wheel", black},
        {"left_leg", white},
        {"left_base", white},
        {"left_front_wheel", black},
        {"left_back_wheel", black},
        {"gripper_pole", gray},
        {"head", white},
        {"box", blue},
        {"left_gripper", std::nullopt},
        {"left_tip", std::nullopt},
        {"right_gripper", std::nullopt},
        {"right_tip", std::nullopt},
    };
    UrdfMeshReferences references;
    const BotPrefab bot = Import("r2d2_physics.urdf", references);
    ASSERT_EQ(bot.links.size(), expected.size());
    ASSERT_EQ(references.links.size(), bot.links.size());
    int colored = 0;
    for (size_t i = 0; i < bot.links.size(); ++i) {
        const BotLinkPrefab& link = bot.links[i];
        SCOPED_TRACE(link.name);
        ASSERT_EQ(expected.count(link.name), 1u);
        const std::optional<Color>& color = expected.at(link.name);
        EXPECT_EQ(link.color, color);
        colored += link.color.has_value() ? 1 : 0;
        // A shape takes the colour too: the studio tessellates it in that colour.
        if (references.links[i].visualPrimitive.kind != UrdfPrimitiveKind::None) {
            EXPECT_EQ(references.links[i].visualPrimitive.color, color);
        }
        for (const std::string& warning : references.links[i].warnings) {
            EXPECT_EQ(warning.find("material"), std::string::npos) << warning;
        }
    }
    EXPECT_EQ(colored, 12);
}

// A robot imported without its meshes, saved as a bot file and exported again names every mesh
// its source named, in the same order, and the log lists the links written so. Beside the
// source the names come out unchanged; elsewhere a relative name is rebased so that it still
// names the same file, and a "package://" name stays as it was.
TEST_F(RealRobotsTest, ExportOfARobotImportedWithoutItsMeshesKeepsTheMeshesItNamed) {
    struct Case {
        const char* file;
        size_t meshes;
        size_t linksWithMeshes;
    };
    for (const Case& c : {Case{"iiwa.urdf", 16, 8}, Case{"panda.urdf", 20, 11}}) {
        SCOPED_TRACE(c.file);
        UrdfMeshReferences references;
        const BotPrefab imported = Import(c.file, references);
        for (const BotLinkPrefab& link : imported.links) {
            EXPECT_TRUE(link.renderModel.empty() && link.shape.empty()) << link.name << ": no mesh file is there";
        }
        tarvo::Error error;
        SaveToFile(imported, _folder / "robot/robot.ordwin_bot", error);
        FileBotLoader loader;
        const std::shared_ptr<BotPrefab> bot = LoadBotPrefab(_folder / "robot/robot.ordwin_bot", loader, false, error);
        ASSERT_NE(bot, nullptr) << error.GetMessage();

        const std::vector<std::string> source = MeshNames(ReadText(_folder / "robot" / c.file));
        ASSERT_EQ(source.size(), c.meshes);
        std::vector<std::string> warnings;
        {
            WarningLog log;
            SaveToUrdfFile(*bot, _folder / "robot/export.urdf", error);
            warnings = log.Lines();
        }
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_EQ(MeshNames(ReadText(_folder / "robot/export.urdf")), source);
        const auto kept = std::find_if(warnings.begin(), warnings.end(), [](const std::string& line) {
            return line.find("names the mesh files of its source URDF") != std::string::npos;
        });
        ASSERT_NE(kept, warnings.end());
        size_t named = 0;
        for (const BotLinkPrefab& link : bot->links) {
            named += kept->find(link.name) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(named, c.linksWithMeshes) << *kept;

        // Read back, the export gives the same links their colours and the same kept names.
        UrdfMeshReferences again;
        const BotPrefab reread = LoadBotPrefabFromUrdfFile((_folder / "robot/export.urdf").string(), again, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_EQ(reread.links.size(), bot->links.size());
        for (size_t i = 0; i < reread.links.size(); ++i) {
            EXPECT_EQ(reread.links[i].color, imported.links[i].color) << reread.links[i].name;
            EXPECT_EQ(reread.links[i].urdfVisualMesh, imported.links[i].urdfVisualMesh) << reread.links[i].name;
            EXPECT_EQ(reread.links[i].urdfCollisionMesh, imported.links[i].urdfCollisionMesh) << reread.links[i].name;
        }

        SaveToUrdfFile(*bot, _folder / "elsewhere/export.urdf", error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const std::vector<std::string> moved = MeshNames(ReadText(_folder / "elsewhere/export.urdf"));
        ASSERT_EQ(moved.size(), source.size());
        for (size_t k = 0; k < source.size(); ++k) {
            if (source[k].find("://") != std::string::npos) {
                EXPECT_EQ(moved[k], source[k]);
            } else {
                EXPECT_EQ((_folder / "elsewhere" / moved[k]).lexically_normal(),
                          (_folder / "robot" / source[k]).lexically_normal());
            }
        }
        fs::remove_all(_folder / "robot");
        fs::create_directories(_folder / "robot");
    }
}

const UrdfLinkMeshReference& ReferenceOf(const BotPrefab& bot, const UrdfMeshReferences& references,
                                         const std::string& link) {
    const int32_t index = FindLinkIndexByName(bot, link);
    EXPECT_GE(index, 0) << link;
    return references.links.at(static_cast<size_t>(std::max(index, 0)));
}

// The Panda's fingers hold four collision boxes each (mount, sledge, diagonal, tip): all four are
// read, the first as the shape and the others as its parts, placed in its frame, and none is
// logged as skipped.
TEST_F(RealRobotsTest, EveryCollisionElementOfAPandaFingerIsRead) {
    std::vector<std::string> skipped;
    tarvo::log_impl::SetLogFn([&skipped](tarvo::LogChannel, const char* message, const char*, int) {
        if (std::string(message).find("skipped") != std::string::npos) {
            skipped.emplace_back(message);
        }
    });
    UrdfMeshReferences references;
    const BotPrefab bot = Import("panda.urdf", references);
    tarvo::log_impl::SetLogFn({});
    for (const std::string& line : skipped) {
        EXPECT_EQ(line.find("'collision'"), std::string::npos) << line;
        EXPECT_EQ(line.find("'visual'"), std::string::npos) << line;
    }
    // Origins as the file gives them; the left finger's diagonal box turned by pi/6 about x.
    const float sides[4][3] = {{22e-3f, 15e-3f, 20e-3f}, {22e-3f, 8.8e-3f, 3.8e-3f}, {17.5e-3f, 7e-3f, 23.5e-3f},
                               {17.5e-3f, 15.2e-3f, 18.5e-3f}};
    const float origins[4][3] = {{0, 18.5e-3f, 11e-3f}, {0, 6.8e-3f, 2.2e-3f}, {0, 15.9e-3f, 28.35e-3f},
                                 {0, 7.58e-3f, 45.25e-3f}};
    for (const char* finger : {"panda_leftfinger", "panda_rightfinger"}) {
        SCOPED_TRACE(finger);
        const bool left = std::string(finger) == "panda_leftfinger";
        const UrdfPrimitive& shape = ReferenceOf(bot, references, finger).collisionPrimitive;
        ASSERT_EQ(shape.kind, UrdfPrimitiveKind::Box);
        ASSERT_EQ(shape.parts.size(), 3u);
        const BotLinkPrefab& link = bot.links[static_cast<size_t>(FindLinkIndexByName(bot, finger))];
        const tarvo::TransformRT first{link.shapeRotation, link.shapeTranslation};
        for (size_t k = 0; k < 4; ++k) {
            const UrdfPrimitive& box = k == 0 ? shape : shape.parts[k - 1].shape;
            const tarvo::TransformRT placed = k == 0 ? first : first * shape.parts[k - 1].placement;
            EXPECT_EQ(box.kind, UrdfPrimitiveKind::Box) << k;
            EXPECT_TRUE(k == 0 || box.parts.empty()) << k;
            for (size_t c = 0; c < 3; ++c) {
                EXPECT_FLOAT_EQ(box.size[c], sides[k][c]) << k << " " << c;
                const float expected = c == 1 && !left ? -origins[k][c] : origins[k][c];
                EXPECT_NEAR(placed.translation[c], expected, 1e-7f) << k << " " << c;
            }
        }
        const float half = 0.5235987755982988f / 2.0f;
        const tarvo::Quaternion turned = (first * shape.parts[1].placement).rotation;
        EXPECT_NEAR(turned.x, left ? std::sin(half) : -std::sin(half), 1e-6f);
        EXPECT_NEAR(turned.w, std::cos(half), 1e-6f);
    }
}

// A default pose outside a joint's limits starts at the nearer limit: the Panda's joint4 (limits
// [-3.0718, -0.0698]) at -0.0698, with one Warning naming it, kept with the link it moves; every
// other joint starts at 0.
TEST_F(RealRobotsTest, ADefaultPoseOutsideAJointsLimitsIsClampedWithOneWarningNamingTheJoint) {
    WarningLog log;
    UrdfMeshReferences references;
    const BotPrefab bot = Import("panda.urdf", references);
    ASSERT_EQ(bot.defaultPose.size(), static_cast<size_t>(bot.dofCount));
    ASSERT_EQ(bot.dofJointIndices.size(), bot.defaultPose.size());
    for (size_t dof = 0; dof < bot.defaultPose.size(); ++dof) {
        const BotJointPrefab& joint = bot.joints[static_cast<size_t>(bot.dofJointIndices[dof])];
        EXPECT_EQ(bot.defaultPose[dof], joint.name == "panda_joint4" ? -0.0698f : 0.0f) << joint.name;
    }
    int naming = 0;
    for (const std::string& line : log.Lines()) {
        naming += line.find("panda_joint4") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(naming, 1);
    const std::vector<std::string> expected = {
        "URDF joint 'panda_joint4': the default pose 0 lies outside its limits [-3.0718, -0.0698]; it starts at "
        "-0.0698."};
    EXPECT_EQ(ReferenceOf(bot, references, "panda_link4").warnings, expected);
}

// Without a sink of the program's own the library's lines go to standard error, never among what
// the program prints; with one, they reach it.
TEST_F(RealRobotsTest, TheLibrarysLinesGoToStandardErrorUnlessTheProgramInstalledASink) {
    tarvo::log_impl::SetLogFn({});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    UrdfMeshReferences references;
    Import("panda.urdf", references);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("[Tarvo] [WARNING] URDF joint 'panda_joint4'"), std::string::npos) << err;
    EXPECT_NE(err.find("was not found: its package 'franka_panda' was not found."), std::string::npos) << err;

    fs::remove_all(_folder / "robot");
    fs::create_directories(_folder / "robot");
    WarningLog log;
    ::testing::internal::CaptureStderr();
    Import("panda.urdf", references);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(log.Lines().empty());
}

// The iiwa written as URDF and read again: no angle is written as the rounding of a float rotation
// (its file's 3.14159265359 for pi left 7.3e-14 rad where it has 0), and every rotation reads back
// as the same quaternion, its sign kept (that yaw is not written as -pi).
TEST_F(RealRobotsTest, TheIiwaWrittenAsUrdfKeepsItsZeroAnglesAndItsQuaternions) {
    UrdfMeshReferences references;
    const BotPrefab first = Import("iiwa.urdf", references);
    tarvo::Error error;
    SaveToUrdfFile(first, _folder / "robot" / "again.urdf", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::string written = ReadText(_folder / "robot" / "again.urdf");
    const BotPrefab second = LoadBotPrefabFromUrdfFile((_folder / "robot" / "again.urdf").string(), references, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    static const std::regex kRpy(R"re(rpy\s*=\s*"([^"]*)")re");
    for (auto it = std::sregex_iterator(written.begin(), written.end(), kRpy); it != std::sregex_iterator(); ++it) {
        std::istringstream words((*it)[1].str());
        for (std::string word; words >> word;) {
            EXPECT_TRUE(word == "0" || std::fabs(std::stod(word)) > 1e-6) << (*it)[0].str();
        }
    }

    ASSERT_EQ(second.joints.size(), first.joints.size());
    ASSERT_EQ(second.links.size(), first.links.size());
    const auto expectSame = [](const tarvo::Quaternion& a, const tarvo::Quaternion& b, const std::string& what) {
        EXPECT_NEAR(a.x, b.x, 1e-6f) << what;
        EXPECT_NEAR(a.y, b.y, 1e-6f) << what;
        EXPECT_NEAR(a.z, b.z, 1e-6f) << what;
        EXPECT_NEAR(a.w, b.w, 1e-6f) << what;
    };
    for (size_t j = 0; j < first.joints.size(); ++j) {
        expectSame(first.joints[j].parentLinkFromJoint.rotation, second.joints[j].parentLinkFromJoint.rotation,
                   std::string(first.joints[j].name.c_str()));
    }
    for (size_t i = 0; i < first.links.size(); ++i) {
        const std::string name(first.links[i].name.c_str());
        expectSame(first.links[i].shapeRotation, second.links[i].shapeRotation, name + " shape");
        expectSame(first.links[i].renderModelRotation, second.links[i].renderModelRotation, name + " render model");
    }
}

// The iiwa run as a program runs it, under no sink of its own and with a pose controller that has
// no gains: standard output holds the program's own lines alone. The library's Warning that the
// controller holds nothing goes to standard error, and the engine, whose lines would reach
// standard output, has nothing to say (the shapeless base is welded to the world).
TEST_F(RealRobotsTest, AProgramDrivingTheIiwaWithoutGainsPrintsOnlyItsOwnLines) {
    tarvo::log_impl::SetLogFn({});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    UrdfMeshReferences references;
    const BotPrefab arm = Import("iiwa.urdf", references);
    tarvo::Context* context = tarvo::CreateContext(0);
    std::unique_ptr<RoboticsContext> bots = CreateRoboticsContext();
    tarvo::Scene* scene = context->CreateScene("iiwa");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::Error error;
    FileBotLoader loader;
    std::unique_ptr<Bot> bot = bots->CreateBot(*scene, arm, loader, error);
    std::string expected;
    if (bot != nullptr) {
        std::printf("%s: %zu links\n", arm.name.c_str(), arm.links.size());
        expected += std::string(arm.name.c_str()) + ": " + std::to_string(arm.links.size()) + " links\n";
        const ControllerHandle handle = bots->CreateController(kTarvoArticulatedPoseControllerType, bot->GetBotPrefab(),
                                                               bot->GetArticulatedActor(), "hold", error);
        auto* controller = bots->GetController<ControllerTarvoArticulatedPose>(handle);
        if (controller != nullptr) {
            controller->Initialize(true, error);
            ControllerTarvoArticulatedPoseTarget target;
            target.jointPositions.resize(static_cast<size_t>(bot->GetBotPrefab().dofCount), 0.0f);
            for (int step = 0; step < 10 && error.IsOK(); ++step) {
                controller->ComputeOutput({}, target, error);
                scene->Step(0.01);
            }
        }
        std::printf("stepped\n");
        expected += "stepped\n";
        bots->DestroyController(handle);
        bots->DestroyBot(*scene, bot);
    }
    DestroyRoboticsContext(bots);
    tarvo::DestroyContext(context);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(out, expected);
    EXPECT_NE(err.find("[Tarvo] [WARNING] The pose controller of 'lbr_iiwa' has no gains and holds nothing."),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("has no shape"), std::string::npos) << err;
}

// The Panda with its package around it and a small tetrahedron as every collision mesh, but one
// link's mesh damaged as files from outside arrive: a coordinate that is not finite, or nodes on
// one line that no collider can sample. The bot is refused at CreateBot and AddToScene with an
// error naming the file (or, for the mesh no collider can sample, the link's actor),
// nothing is left in the scene, and the same robot with the mesh mended is built and steps.
TEST_F(RealRobotsTest, APandaLinkMeshThatCannotBeSimulatedRefusesTheBotNamingItsFile) {
    const fs::path package = _folder / "franka_panda";
    fs::create_directories(package / "urdf");
    fs::create_directories(package / "meshes/collision");
    std::ofstream(package / "package.xml") << "<package><name>franka_panda</name></package>";
    std::string urdf = ReadText(kRobots / "panda.urdf");
    // The third link's collision mesh as an OBJ file, the others as the STL files the robot names.
    const std::string stlName = "collision/link3.stl";
    urdf.replace(urdf.find(stlName), stlName.size(), "collision/link3.obj");
    std::ofstream(package / "urdf/panda.urdf") << urdf;
    const std::string tetrahedron = "v 0 0 0\nv 0.05 0 0\nv 0 0.05 0\nv 0 0 0.05\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n";
    const std::string tetrahedronStl =
        "solid t\nfacet normal 0 0 0\nouter loop\nvertex 0 0 0\nvertex 0 0.05 0\nvertex 0.05 0 0\nendloop\nendfacet\n"
        "facet normal 0 0 0\nouter loop\nvertex 0 0 0\nvertex 0.05 0 0\nvertex 0 0 0.05\nendloop\nendfacet\n"
        "facet normal 0 0 0\nouter loop\nvertex 0 0 0\nvertex 0 0 0.05\nvertex 0 0.05 0\nendloop\nendfacet\n"
        "facet normal 0 0 0\nouter loop\nvertex 0.05 0 0\nvertex 0 0.05 0\nvertex 0 0 0.05\nendloop\nendfacet\n"
        "endsolid t\n";
    for (const std::string& name : MeshNames(urdf)) {
        const std::string file = name.substr(name.find("meshes/"));
        if (file.find("collision/") != std::string::npos && file.ends_with(".stl")) {
            std::ofstream(package / file) << tetrahedronStl;
        }
    }
    const fs::path damaged = package / "meshes/collision/link3.obj";
    const fs::path damagedStl = package / "meshes/collision/link2.stl";
    std::vector<std::string> errors;
    tarvo::log_impl::SetLogFn([&errors](tarvo::LogChannel channel, const char* message, const char*, int) {
        if (channel == tarvo::LogChannel::Error) {
            errors.emplace_back(message);
        }
    });
    tarvo::Context* context = tarvo::CreateContext(0);
    std::unique_ptr<RoboticsContext> bots = CreateRoboticsContext();
    tarvo::Scene* scene = context->CreateScene("panda");
    const struct {
        const char* what;
        fs::path file;
        std::string text;
        std::string message;
        std::string logged;
    } cases[] = {
        {"NaN in an OBJ", damaged,
         "v nan 0 0\nv 0.05 0 0\nv 0 0.05 0\nv 0 0 0.05\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n",
         "Link 'panda_link3': Link shape file is refused: " + damaged.string() +
             ": OBJ mesh contains a non-finite coordinate.",
         damaged.string()},
        {"infinity in an STL", damagedStl,
         "solid t\nfacet normal 0 0 0\nouter loop\nvertex 0 0 0\nvertex inf 0.05 0\nvertex 0.05 0 0\nendloop\n"
         "endfacet\nendsolid t\n",
         "Link 'panda_link2': Link shape file is refused: " + damagedStl.string() +
             ": STL mesh contains a non-finite coordinate.",
         damagedStl.string()},
        {"nodes on one line", damaged,
         "v 0 0 0\nv 0.01 0.01 0.01\nv 0.02 0.02 0.02\nv 0.03 0.03 0.03\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n",
         "Unable to create rigid actor 'panda/panda_link3'. The collider mesh has no triangle of non-zero area.",
         "panda_link3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(package / "meshes/collision/link3.obj", std::ios::trunc) << tetrahedron;
        std::ofstream(package / "meshes/collision/link2.stl", std::ios::trunc) << tetrahedronStl;
        std::ofstream(c.file, std::ios::trunc) << c.text;
        UrdfMeshReferences references;
        tarvo::Error loadError;
        const BotPrefab panda =
            LoadBotPrefabFromUrdfFile((package / "urdf/panda.urdf").string(), references, loadError);
        ASSERT_TRUE(loadError.IsOK()) << loadError.GetMessage();
        ASSERT_EQ(panda.links[static_cast<size_t>(FindLinkIndexByName(panda, "panda_link3"))].shape, damaged.string());
        FileBotLoader loader;
        errors.clear();
        tarvo::Error error;
        EXPECT_EQ(bots->CreateBot(*scene, panda, loader, error), nullptr);
        EXPECT_EQ(error.GetMessage(), c.message);
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                [&](const std::string& line) { return line.find(c.logged) != std::string::npos; }));
        tarvo::Error actorError;
        EXPECT_EQ(AddToScene(panda, scene, loader, actorError), nullptr);
        EXPECT_EQ(actorError.GetMessage(), c.message);
        EXPECT_EQ(scene->GetNumActors(), 0);
    }
    // Mended, the same robot is built and steps.
    std::ofstream(damaged, std::ios::trunc) << tetrahedron;
    std::ofstream(damagedStl, std::ios::trunc) << tetrahedronStl;
    UrdfMeshReferences references;
    tarvo::Error error;
    const BotPrefab panda = LoadBotPrefabFromUrdfFile((package / "urdf/panda.urdf").string(), references, error);
    FileBotLoader loader;
    std::unique_ptr<Bot> bot = bots->CreateBot(*scene, panda, loader, error);
    EXPECT_NE(bot, nullptr) << error.GetMessage();
    scene->Step(0.005);
    EXPECT_DOUBLE_EQ(scene->GetTotalSimulationTime(), 0.005);
    bots->DestroyBot(*scene, bot);
    DestroyRoboticsContext(bots);
    tarvo::DestroyContext(context);
    tarvo::log_impl::SetLogFn({});
}

// The lines holding the text.
size_t LinesWith(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

// A link's collision mesh wound inwards (romeo's wrists) bounds a negative volume, which the engine
// refuses. Where the link's mass is given, by its inertial or as a massless link's small mass, the
// mesh is read turned outwards with one Warning naming the bot, the link and the file, and the bot
// steps; where the link's mass would come from its volume the bot is refused, naming them. A mesh
// wound outwards gives neither.
TEST_F(RealRobotsTest, ALinkMeshWoundInwardsIsTurnedWhereItsMassIsGivenAndRefusedNamingItOtherwise) {
    // A tetrahedron of 5 cm edges (volume 2.08333e-05 m^3); the inward one lists each face reversed.
    const auto tetrahedron = [](bool inwards) {
        const char* faces[4][3] = {{"0 0 0", "0 0.05 0", "0.05 0 0"},
                                   {"0 0 0", "0.05 0 0", "0 0 0.05"},
                                   {"0 0 0", "0 0 0.05", "0 0.05 0"},
                                   {"0.05 0 0", "0 0.05 0", "0 0 0.05"}};
        std::string text = "solid t\n";
        for (const auto& face : faces) {
            text += "facet normal 0 0 0\nouter loop\n";
            for (const int k : {0, inwards ? 2 : 1, inwards ? 1 : 2}) {
                text += std::string("vertex ") + face[k] + "\n";
            }
            text += "endloop\nendfacet\n";
        }
        return text + "endsolid t\n";
    };
    const fs::path inward = _folder / "robot/inward.stl";
    const fs::path outward = _folder / "robot/outward.stl";
    std::ofstream(inward) << tetrahedron(true);
    std::ofstream(outward) << tetrahedron(false);
    struct Case {
        const char* what;
        const fs::path& mesh;
        const char* inertial; // empty: no inertial element, the link massless
        bool massFromVolume;  // the link's mass reset and a density set instead
        bool built;
    };
    const Case cases[] = {
        {"inwards, inertial given", inward,
         R"(<inertial><mass value="0.2"/><inertia ixx="1e-4" iyy="1e-4" izz="1e-4" ixy="0" ixz="0" iyz="0"/></inertial>)",
         false, true},
        {"inwards, massless", inward, "", false, true},
        {"inwards, mass from its volume", inward, "", true, false},
        {"outwards, mass from its volume", outward, "", true, true},
    };
    tarvo::Context* context = tarvo::CreateContext(0);
    std::unique_ptr<RoboticsContext> bots = CreateRoboticsContext();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = _folder / "robot/wrist.urdf";
        std::ofstream(file, std::ios::trunc)
            << R"(<robot name="wrist"><link name="forearm"><inertial><mass value="1"/><inertia ixx="1e-3" )"
               R"(iyy="1e-3" izz="1e-3" ixy="0" ixz="0" iyz="0"/></inertial></link><link name="hand">)"
            << c.inertial << R"(<collision><geometry><mesh filename=")" << c.mesh.filename().string()
            << R"("/></geometry></collision></link><joint name="wrist_joint" type="revolute">)"
               R"(<parent link="forearm"/><child link="hand"/><axis xyz="0 0 1"/>)"
               R"(<limit lower="-1" upper="1" effort="10" velocity="1"/></joint></robot>)";
        UrdfMeshReferences references;
        tarvo::Error loadError;
        BotPrefab bot = LoadBotPrefabFromUrdfFile(file.string(), references, loadError);
        ASSERT_TRUE(loadError.IsOK()) << loadError.GetMessage();
        const int32_t hand = FindLinkIndexByName(bot, "hand");
        ASSERT_GE(hand, 0);
        if (c.massFromVolume) {
            BotLinkPrefab& link = bot.links[static_cast<size_t>(hand)];
            link.mass.reset();
            link.centerOfMass.reset();
            link.momentOfInertia.reset();
            link.density = 1000.0f;
        }
        tarvo::Scene* scene = context->CreateScene("wrist");
        scene->SetGravity({0.0f, 0.0f, -9.81f});
        FileBotLoader loader;
        tarvo::Error error;
        std::unique_ptr<Bot> built;
        std::vector<std::string> lines;
        {
            WarningLog log;
            built = bots->CreateBot(*scene, bot, loader, error);
            lines = log.Lines();
        }
        const bool inwards = &c.mesh == &inward;
        // A massless link's small mass is told in the same Warning: none says it is given a mass
        // and another that it has none.
        const bool massless = *c.inertial == '\0' && !c.massFromVolume;
        const std::string turned =
            "Bot 'wrist', link 'hand': its collision mesh '" + inward.string() + "' is wound inwards (it bounds " +
            "2.08333e-05 m^3 the wrong way)" +
            (massless ? " and the link has no mass; it is read turned outwards, the link given 2e-06 kg, the "
                        "smallest mass its robot's step solves."
                      : "; it is read turned outwards, the link's mass being given.");
        EXPECT_EQ(LinesWith(lines, "wound inwards"), c.built && inwards ? 1u : 0u);
        EXPECT_EQ(LinesWith(lines, turned), c.built && inwards ? 1u : 0u);
        EXPECT_EQ(LinesWith(lines, "have no mass"), 0u) << ::testing::PrintToString(lines);
        ASSERT_EQ(built != nullptr, c.built) << error.GetMessage();
        if (!c.built) {
            const std::string message = error.GetMessage();
            EXPECT_NE(message.find("wound inwards"), std::string::npos) << message;
            EXPECT_NE(message.find("link 'hand'"), std::string::npos) << message;
            EXPECT_NE(message.find(inward.string()), std::string::npos) << message;
            EXPECT_EQ(scene->GetNumActors(), 0);
        } else {
            for (int step = 0; step < 20; ++step) {
                scene->Step(0.01);
                EXPECT_NE(scene->GetSolverStats().worstConvergenceStatus,
                          int32_t(tarvo::ConvergenceStatus::Diverged))
                    << "step " << step;
            }
            bots->DestroyBot(*scene, built);
        }
        context->DestroyScene(scene);
    }
    DestroyRoboticsContext(bots);
    tarvo::DestroyContext(context);
}

// A robot of the test's own: built in a scene under gravity with the documented joint gains (a
// fixed joint's entry {0, 0, -1}), driven 3 s towards a pose.
class DrivenRobot {
public:
    explicit DrivenRobot(const BotPrefab& prefab, ControllerTarvoArticulatedPoseParams gains = {}) {
        _scene = _context->CreateScene("driven");
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
        FileBotLoader loader;
        _bot = _bots->CreateBot(*_scene, prefab, loader, _error);
        if (_bot == nullptr) {
            return;
        }
        const BotPrefab& built = _bot->GetBotPrefab();
        if (gains.jointTracking.empty()) {
            gains = HoldingGains(built);
        }
        _handle = _bots->CreateController(kTarvoArticulatedPoseControllerType, built, _bot->GetArticulatedActor(),
                                          "driven", _error);
        _controller = _bots->GetController<ControllerTarvoArticulatedPose>(_handle);
        if (_controller != nullptr) {
            _controller->SetParams(gains, _error);
            _controller->Initialize(true, _error);
        }
    }
    ~DrivenRobot() {
        _bots->DestroyController(_handle);
        _bots->DestroyBot(*_scene, _bot);
        DestroyRoboticsContext(_bots);
        tarvo::DestroyContext(_context);
    }

    // The bot DOF of the named joint.
    size_t DofOf(const std::string& joint) const {
        const BotPrefab& built = _bot->GetBotPrefab();
        for (size_t dof = 0; dof < built.dofJointIndices.size(); ++dof) {
            if (built.joints[static_cast<size_t>(built.dofJointIndices[dof])].name == joint) {
                return dof;
            }
        }
        ADD_FAILURE() << joint;
        return 0;
    }

    // The joint's angle after 3 s towards the default pose with that joint's target changed,
    // through the library's controller or straight into the engine's target setter.
    float Drive(size_t dof, float target, bool throughEngine, int steps = 300) {
        ControllerTarvoArticulatedPoseTarget goal;
        goal.jointPositions = _bot->GetBotPrefab().defaultPose;
        goal.jointPositions[dof] = target;
        tarvo::Actor* actor = _bot->GetArticulatedActor();
        for (int step = 0; step < steps && _error.IsOK(); ++step) {
            if (throughEngine) {
                actor->SetArticulatedTargetPose({goal.jointPositions.data(), goal.jointPositions.size()}, _error);
            } else {
                _controller->ComputeOutput({}, goal, _error);
            }
            _scene->Step(0.01);
            EXPECT_LE(_scene->GetSolverStats().worstConvergenceStatus, 2) << "step " << step;
        }
        std::vector<float> pose(static_cast<size_t>(actor->GetNumDofs()));
        actor->GetArticulatedPose({pose.data(), pose.size()}, _error);
        EXPECT_TRUE(_error.IsOK()) << _error.GetMessage();
        return pose.at(dof);
    }

    bool Built() const { return _controller != nullptr && _error.IsOK(); }
    Bot& GetBot() { return *_bot; }

private:
    tarvo::Context* _context = tarvo::CreateContext(0);
    std::unique_ptr<RoboticsContext> _bots = CreateRoboticsContext();
    tarvo::Scene* _scene = nullptr;
    tarvo::Error _error;
    std::unique_ptr<Bot> _bot;
    ControllerHandle _handle;
    ControllerTarvoArticulatedPose* _controller = nullptr;
};

// A target past a joint's limit: the library's controller holds it at the limit, with one Warning
// naming the joint, the target and the limit however many steps ask; given to the engine as it
// is, the range constraint URDF import made stiff holds the joint within 0.01 rad of its limit
// against the same gains. A limitStiffness the user set (the engine's 100) is kept and gives way
// as before.
TEST_F(RealRobotsTest, ALimitOfTheRobotFileHoldsAgainstTheRobotsOwnController) {
    struct Case {
        const char* file;
        const char* joint;
        float target;
        float limit;
        const char* warning;
    };
    const Case cases[] = {
        {"iiwa.urdf", "lbr_iiwa_joint_1", 3.5f, 2.96706f,
         "Joint 'lbr_iiwa_joint_1': the target 3.5 lies outside its limits [-2.96706, 2.96706]; it is held at "
         "2.96706."},
        {"panda.urdf", "panda_joint4", 0.5f, -0.0698f,
         "Joint 'panda_joint4': the target 0.5 lies outside its limits [-3.0718, -0.0698]; it is held at -0.0698."},
        {"panda.urdf", "panda_joint4", -3.5f, -3.0718f,
         "Joint 'panda_joint4': the target -3.5 lies outside its limits [-3.0718, -0.0698]; it is held at -3.0718."},
    };
    for (const Case& c : cases) {
        for (const bool throughEngine : {false, true}) {
            SCOPED_TRACE(std::string(c.joint) + " " + std::to_string(c.target) + (throughEngine ? " engine" : ""));
            UrdfMeshReferences references;
            const BotPrefab arm = Import(c.file, references);
            fs::remove_all(_folder / "robot");
            fs::create_directories(_folder / "robot");
            WarningLog log;
            DrivenRobot robot(arm);
            ASSERT_TRUE(robot.Built());
            const float angle = robot.Drive(robot.DofOf(c.joint), c.target, throughEngine);
            EXPECT_NEAR(angle, c.limit, 0.01f);
            EXPECT_EQ(LinesWith(log.Lines(), c.warning), throughEngine ? 0u : 1u);
            EXPECT_EQ(LinesWith(log.Lines(), "the target"), throughEngine ? 0u : 1u);
        }
    }

    UrdfMeshReferences references;
    BotPrefab arm = Import("iiwa.urdf", references);
    const int32_t joint = FindLinkIndexByName(arm, "lbr_iiwa_link_1");
    ASSERT_GE(joint, 0);
    ASSERT_EQ(arm.joints[static_cast<size_t>(joint)].limitStiffness, kUrdfLimitStiffness);
    arm.joints[static_cast<size_t>(joint)].limitStiffness = 100.0f;
    DrivenRobot robot(arm);
    ASSERT_TRUE(robot.Built());
    tarvo::Error error;
    const tarvo::Span<tarvo::Constraint* const> limits =
        robot.GetBot().GetArticulatedActor()->GetJointLimitConstraints(error);
    ASSERT_FALSE(limits.empty());
    EXPECT_EQ(limits[0]->GetStiffness(), 100.0f);
    EXPECT_GT(robot.Drive(robot.DofOf("lbr_iiwa_joint_1"), 3.5f, true), 3.4f) << "the soft spring gives way";
}

// A free robot's actor keeps its own frame (GetRootTransform) once stepped; its base as it moves is
// its root link's placement, the first of GetLinkTransforms, which the root link's own actor gives
// too. The Go1 on a free root dropped from 0.33 m onto a plane, every 0.1 s for 3 s.
TEST_F(RealRobotsTest, AFreeRobotsBaseIsItsRootLinksPlacementAndItsActorKeepsItsFrame) {
    UrdfMeshReferences references;
    BotPrefab go1 = Import("go1.urdf", references);
    ASSERT_FALSE(go1.joints.empty());
    const int32_t trunk = FindLinkIndexByName(go1, "trunk");
    ASSERT_GT(trunk, 0);
    go1.joints[0].type = tarvo::ArticulatedJointType::Free;
    go1.worldFromRoot.translation = {0.0f, 0.0f, 0.33f};
    tarvo::Context* context = tarvo::CreateContext(-1);
    std::unique_ptr<RoboticsContext> bots = CreateRoboticsContext();
    tarvo::Scene* scene = context->CreateScene("go1");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::Error error;
    tarvo::RigidActorParams ground;
    ground.name = "ground";
    ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    ground.isStatic = true;
    scene->CreateRigidActor(ground, error);
    FileBotLoader loader;
    std::unique_ptr<Bot> bot = bots->CreateBot(*scene, go1, loader, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_NE(bot, nullptr);
    tarvo::Actor* actor = bot->GetArticulatedActor();
    // The frame is settled by the first step (the Go1 placed at 0.33 m reads 0.3594 from then on).
    tarvo::TransformRT frame;
    const tarvo::Span<const tarvo::ActorHandle> linkActors = actor->GetNestedLinkActors(error);
    ASSERT_EQ(linkActors.size(), go1.links.size());
    std::vector<tarvo::TransformRT> links(go1.links.size());
    const auto distance = [](const tarvo::TransformRT& a, const tarvo::TransformRT& b) {
        const float dx = a.translation[0] - b.translation[0];
        const float dy = a.translation[1] - b.translation[1];
        const float dz = a.translation[2] - b.translation[2];
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    };
    float lowest = 1.0f;
    for (int step = 1; step <= 300 && error.IsOK(); ++step) {
        scene->Step(0.01);
        if (step == 1) {
            frame = actor->GetRootTransform();
        }
        if (step % 10 != 0) {
            continue;
        }
        SCOPED_TRACE(step);
        actor->GetLinkTransforms(links, error);
        const tarvo::TransformRT base = links[0];
        lowest = std::min(lowest, base.translation[2]);
        EXPECT_LT(distance(scene->GetActor(linkActors[0])->GetRootTransform(), base), 1e-3f);
        EXPECT_LT(distance(scene->GetActor(linkActors[static_cast<size_t>(trunk)])->GetRootTransform(),
                           links[static_cast<size_t>(trunk)]),
                  1e-3f);
        // The trunk hangs on the base by a fixed joint at its origin: the base is where the trunk is.
        EXPECT_LT(distance(links[static_cast<size_t>(trunk)], base), 1e-3f);
        EXPECT_EQ(distance(actor->GetRootTransform(), frame), 0.0f) << "the actor's frame moved";
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_LT(lowest, 0.33f - 0.02f) << "the robot did not fall";
    bots->DestroyBot(*scene, bot);
    DestroyRoboticsContext(bots);
    tarvo::DestroyContext(context);
}

// The R2D2's seven fixed joints given the documented {20000, 600, -1} like its moving ones: one
// Warning for the robot names them all, through the library's log (standard error without a sink
// of the program's own), and the engine, told nothing of them, prints nothing.
TEST_F(RealRobotsTest, GainsOnTheR2d2sFixedJointsAreIgnoredWithOneWarning) {
    UrdfMeshReferences references;
    const BotPrefab r2d2 = Import("r2d2_physics.urdf", references);
    tarvo::log_impl::SetLogFn({});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    {
        ControllerTarvoArticulatedPoseParams gains;
        gains.jointTracking.resize(r2d2.links.size(), {20000.0f, 600.0f, -1.0f});
        gains.jointTracking[0] = {0.0f, 0.0f, -1.0f};
        DrivenRobot robot(r2d2, gains);
        EXPECT_TRUE(robot.Built());
        robot.Drive(0, 0.0f, false, 10);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    std::vector<std::string> lines;
    std::istringstream stream(err);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    EXPECT_EQ(LinesWith(lines, "jointTracking"), 1u) << err;
    EXPECT_NE(err.find("The pose controller of 'physics' ignores the jointTracking gains of its fixed joints "
                       "'base_to_right_leg', 'right_base_joint', 'base_to_left_leg', 'left_base_joint', "
                       "'left_tip_joint', 'right_tip_joint', 'tobox', which have no controller; fixed joints take "
                       "{0, 0, -1}."),
              std::string::npos)
        << err;
}

} // namespace
} // namespace ordwin::robotics
