// Published robot descriptions with their collision meshes (data/real_robots/example-robot-data,
// as their users publish them), read and built as the C++ route does it: LoadBotPrefabFromUrdfFile,
// then CreateBot with a FileBotLoader. What the built robots carry is checked against what the
// file alone gives, computed here from its XML.

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bot_test_models.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

namespace ordwin::robotics {
namespace {

namespace fs = std::filesystem;
using tinyxml2::XMLElement;

const fs::path kRobots =
    fs::path(TARVO_TEST_SOURCE_DIR) / "ordwin_robotics/tests/data/real_robots/example-robot-data/robots";
constexpr double kGravity = 9.81;

// ---- the file alone, in double

using Vec = std::array<double, 3>;
using Mat = std::array<Vec, 3>;

Vec Add(const Vec& a, const Vec& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
Vec Sub(const Vec& a, const Vec& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec Scale(const Vec& a, double s) {
    return {a[0] * s, a[1] * s, a[2] * s};
}
double Dot(const Vec& a, const Vec& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
Vec Cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec Apply(const Mat& m, const Vec& v) {
    return {Dot(m[0], v), Dot(m[1], v), Dot(m[2], v)};
}
Mat Multiply(const Mat& a, const Mat& b) {
    Mat out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            out[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
        }
    }
    return out;
}

struct Frame {
    Mat rotation{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    Vec origin{};
    Frame Then(const Frame& local) const {
        return {Multiply(rotation, local.rotation), Add(origin, Apply(rotation, local.origin))};
    }
};

Vec Triple(const XMLElement* element, const char* attribute, const Vec& fallback) {
    const char* text = element != nullptr ? element->Attribute(attribute) : nullptr;
    if (text == nullptr) {
        return fallback;
    }
    std::istringstream stream(text);
    Vec v{};
    stream >> v[0] >> v[1] >> v[2];
    return v;
}

// URDF's origin: rpy about fixed x, y, z axes, then xyz.
Frame OriginOf(const XMLElement* holder) {
    const XMLElement* origin = holder != nullptr ? holder->FirstChildElement("origin") : nullptr;
    const Vec rpy = Triple(origin, "rpy", {0, 0, 0});
    const double cr = std::cos(rpy[0]), sr = std::sin(rpy[0]);
    const double cp = std::cos(rpy[1]), sp = std::sin(rpy[1]);
    const double cy = std::cos(rpy[2]), sy = std::sin(rpy[2]);
    Frame frame;
    frame.rotation = {{{cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr},
                       {sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr},
                       {-sp, cp * sr, cp * cr}}};
    frame.origin = Triple(origin, "xyz", {0, 0, 0});
    return frame;
}

struct FileLink {
    std::string parent; // empty for the root
    std::string joint;  // the parent joint's name
    std::string type;   // the parent joint's type
    Frame jointOrigin;  // in the parent link's frame
    Vec axis{1, 0, 0};  // in this link's frame
    double mass = 0.0;
    Vec centreOfMass{}; // in this link's frame
    size_t collisions = 0;
    Frame world; // at the zero pose
};

// What the file gives: every link with its joint, mass, centre of mass and collision count, and
// each link's world frame at the zero pose with the root at the world's origin.
struct FileRobot {
    std::map<std::string, FileLink> links;

    explicit FileRobot(const fs::path& path) {
        tinyxml2::XMLDocument document;
        EXPECT_EQ(document.LoadFile(path.string().c_str()), tinyxml2::XML_SUCCESS) << path;
        const XMLElement* robot = document.RootElement();
        for (const XMLElement* e = robot->FirstChildElement("link"); e != nullptr; e = e->NextSiblingElement("link")) {
            FileLink link;
            if (const XMLElement* inertial = e->FirstChildElement("inertial")) {
                const XMLElement* mass = inertial->FirstChildElement("mass");
                link.mass = mass != nullptr ? mass->DoubleAttribute("value") : 0.0;
                link.centreOfMass = OriginOf(inertial).origin;
            }
            for (const XMLElement* c = e->FirstChildElement("collision"); c != nullptr;
                 c = c->NextSiblingElement("collision")) {
                const XMLElement* geometry = c->FirstChildElement("geometry");
                link.collisions += geometry != nullptr && geometry->FirstChildElement() != nullptr ? 1 : 0;
            }
            links[e->Attribute("name")] = link;
        }
        for (const XMLElement* e = robot->FirstChildElement("joint"); e != nullptr;
             e = e->NextSiblingElement("joint")) {
            FileLink& child = links.at(e->FirstChildElement("child")->Attribute("link"));
            child.parent = e->FirstChildElement("parent")->Attribute("link");
            child.joint = e->Attribute("name");
            child.type = e->Attribute("type");
            child.jointOrigin = OriginOf(e);
            const Vec axis = Triple(e->FirstChildElement("axis"), "xyz", {1, 0, 0});
            child.axis = Scale(axis, 1.0 / std::sqrt(Dot(axis, axis)));
        }
        for (auto& [name, link] : links) {
            link.world = WorldOf(name);
        }
    }

    Frame WorldOf(const std::string& name) const {
        const FileLink& link = links.at(name);
        return link.parent.empty() ? Frame{} : WorldOf(link.parent).Then(link.jointOrigin);
    }
    bool Moves(const FileLink& link) const {
        return link.type == "revolute" || link.type == "continuous" || link.type == "prismatic";
    }
    bool Below(const std::string& name, const std::string& ancestor) const {
        for (std::string at = name; !at.empty(); at = links.at(at).parent) {
            if (at == ancestor) {
                return true;
            }
        }
        return false;
    }
    double TotalMass() const {
        double total = 0.0;
        for (const auto& [name, link] : links) {
            total += link.mass;
        }
        return total;
    }
    // The torque (force, for a prismatic joint) the joint holds its subtree with against gravity
    // along -z at the zero pose.
    double HoldingTorque(const std::string& name) const {
        const FileLink& joint = links.at(name);
        const Vec axis = Apply(joint.world.rotation, joint.axis);
        Vec moment{};
        for (const auto& [other, link] : links) {
            if (!Below(other, name)) {
                continue;
            }
            const Vec weight{0.0, 0.0, -kGravity * link.mass};
            const Vec centre = Add(link.world.origin, Apply(link.world.rotation, link.centreOfMass));
            moment = Add(moment, joint.type == "prismatic" ? weight : Cross(Sub(centre, joint.world.origin), weight));
        }
        return -Dot(axis, moment);
    }
};

// ---- the built robot

class WarningLog {
public:
    WarningLog() {
        tarvo::log_impl::SetLogFn([this](tarvo::LogChannel channel, const char* message, const char*, int) {
            if (channel == tarvo::LogChannel::Warning || channel == tarvo::LogChannel::Error) {
                _lines.emplace_back(message);
            }
        });
    }
    ~WarningLog() { tarvo::log_impl::SetLogFn({}); }
    size_t Count(const std::string& text) const {
        return static_cast<size_t>(std::count_if(_lines.begin(), _lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }
    const std::vector<std::string>& Lines() const { return _lines; }

private:
    std::vector<std::string> _lines;
};

// A robot read from its file and built in a scene of its own under gravity along -z.
class BuiltRobot {
public:
    explicit BuiltRobot(const fs::path& file, bool freeBase = false, tarvo::TransformRT placement = {}) {
        UrdfMeshReferences references;
        _prefab = LoadBotPrefabFromUrdfFile(file.string(), references, _error);
        if (!_error.IsOK()) {
            return;
        }
        if (freeBase) {
            _prefab.joints[0].type = tarvo::ArticulatedJointType::Free;
        }
        _prefab.worldFromRoot = placement;
        _scene = _context->CreateScene("robot");
        _scene->SetGravity({0.0f, 0.0f, -static_cast<float>(kGravity)});
        FileBotLoader loader;
        _bot = _bots->CreateBot(*_scene, _prefab, loader, _error);
    }
    ~BuiltRobot() {
        _bots->DestroyController(_handle);
        if (_bot != nullptr) {
            _bots->DestroyBot(*_scene, _bot);
        }
        if (_other != nullptr) {
            _bots->DestroyBot(*_scene, _other);
        }
        DestroyRoboticsContext(_bots);
        tarvo::DestroyContext(_context);
    }

    bool Built() const { return _bot != nullptr && _error.IsOK(); }
    // Another robot of a file in the same scene, placed there.
    bool AddBeside(const fs::path& file, const tarvo::TransformRT& placement) {
        UrdfMeshReferences references;
        BotPrefab other = LoadBotPrefabFromUrdfFile(file.string(), references, _error);
        other.worldFromRoot = placement;
        FileBotLoader loader;
        _other = _error.IsOK() ? _bots->CreateBot(*_scene, other, loader, _error) : nullptr;
        return _other != nullptr;
    }
    std::string Failure() const { return _error.GetMessage(); }
    const BotPrefab& Prefab() const { return _bot->GetBotPrefab(); }
    tarvo::Actor* Actor() const { return _bot->GetArticulatedActor(); }
    tarvo::Scene* Scene() const { return _scene; }
    tarvo::Actor* Link(size_t i) const {
        tarvo::Error error;
        return _scene->GetActor(Actor()->GetNestedLinkActors(error)[i]);
    }

    std::vector<tarvo::TransformRT> LinkTransforms() const {
        std::vector<tarvo::TransformRT> out(Prefab().links.size());
        tarvo::Error error;
        Actor()->GetLinkTransforms({out.data(), out.size()}, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return out;
    }

    // The articulated pose (one value per actor DOF) with the joints at the bot pose.
    void Pose(const std::vector<float>& botPose) {
        const tarvo::DynamicArray<float> pose =
            BuildArticulatedPoseFromBotPose(Prefab(), {botPose.data(), botPose.size()}, Actor()->GetNumDofs());
        Actor()->SetArticulatedPoseFromJoints({pose.data(), pose.size()}, _error);
        ASSERT_TRUE(_error.IsOK()) << _error.GetMessage();
    }

    // The pose controller with the documented gains ({20000, 600, -1} a moving joint, {0, 0, -1} a
    // fixed one), holding the bot pose.
    void Hold(const std::vector<float>& botPose) {
        const ControllerTarvoArticulatedPoseParams gains = HoldingGains(Prefab(), true);
        _handle = _bots->CreateController(kTarvoArticulatedPoseControllerType, Prefab(), Actor(), "hold", _error);
        _controller = _bots->GetController<ControllerTarvoArticulatedPose>(_handle);
        ASSERT_NE(_controller, nullptr) << _error.GetMessage();
        _controller->SetParams(gains, _error);
        _controller->Initialize(true, _error);
        _target.jointPositions.resize(botPose.size());
        std::copy(botPose.begin(), botPose.end(), _target.jointPositions.begin());
        ASSERT_TRUE(_error.IsOK()) << _error.GetMessage();
    }

    void Step(double dt) {
        if (_controller != nullptr) {
            _controller->ComputeOutput({}, _target, _error);
        }
        _scene->Step(dt);
        worstStatus = std::max(worstStatus, _scene->GetSolverStats().worstConvergenceStatus);
        failedLinearSolves += _scene->GetSolverStats().failedLinearSolves;
    }

    std::vector<float> JointPositions() const {
        std::vector<float> pose(static_cast<size_t>(Actor()->GetNumDofs()));
        tarvo::Error error;
        Actor()->GetArticulatedPose({pose.data(), pose.size()}, error);
        return pose;
    }

    int32_t worstStatus = 0;
    int64_t failedLinearSolves = 0;

private:
    tarvo::Context* _context = tarvo::CreateContext(0);
    std::unique_ptr<RoboticsContext> _bots = CreateRoboticsContext();
    tarvo::Scene* _scene = nullptr;
    tarvo::Error _error;
    BotPrefab _prefab;
    std::unique_ptr<Bot> _bot;
    std::unique_ptr<Bot> _other;
    ControllerHandle _handle;
    ControllerTarvoArticulatedPose* _controller = nullptr;
    ControllerTarvoArticulatedPoseTarget _target;
};

const char* const kFiles[] = {
    "ur_description/urdf/ur5_robot.urdf",
    "ur_description/urdf/ur5_joint_limited_robot.urdf",
    "panda_description/urdf/panda.urdf",
    "go1_description/urdf/go1.urdf",
    "talos_data/robots/talos_reduced.urdf",
    "talos_data/robots/talos_full_v2_box.urdf",
    "kinova_description/robots/kinova.urdf",
    "iris_description/robots/iris.urdf",
    "finger_edu_description/robots/finger_edu.urdf",
    "bolt_description/robots/bolt.urdf",
};

Vec ToVec(const tarvo::NdArray<float, 3>& v) {
    return {v[0], v[1], v[2]};
}

Mat RotationOf(const tarvo::Quaternion& q) {
    const Vec x = ToVec(q.Rotate(tarvo::NdArray<float, 3>{1, 0, 0}));
    const Vec y = ToVec(q.Rotate(tarvo::NdArray<float, 3>{0, 1, 0}));
    const Vec z = ToVec(q.Rotate(tarvo::NdArray<float, 3>{0, 0, 1}));
    return {{{x[0], y[0], z[0]}, {x[1], y[1], z[1]}, {x[2], y[2], z[2]}}};
}

// Every file builds (its link names with "/" among them) with a collider on every link its file
// gives a collision, each collision element among the link's colliders; on a free base (so that
// every link weighs) the built robot's total mass, degrees of freedom, link origins at the zero
// pose and holding torques against gravity are the file's (masses the file does not give, a link
// without an inertial, add nothing; a tensor that is not positive definite keeps its centre of
// mass). Torques are compared relative to the robot's weight at its reach (the farthest link
// origin), as single precision holds the nearly balanced ones of an arm held upright.
TEST(RealRobotFiles, EachBuildsWholeWithTheMassesAndFramesOfItsFile) {
    for (const char* name : kFiles) {
        SCOPED_TRACE(name);
        const FileRobot file(kRobots / name);
        BuiltRobot robot(kRobots / name, true);
        ASSERT_TRUE(robot.Built()) << robot.Failure();
        const BotPrefab& bot = robot.Prefab();
        ASSERT_EQ(bot.links.size(), file.links.size());

        int32_t dofs = 6;
        for (const auto& [linkName, link] : file.links) {
            dofs += file.Moves(link) ? 1 : 0;
        }
        EXPECT_EQ(robot.Actor()->GetNumDofs(), dofs);

        std::vector<float> zero(static_cast<size_t>(bot.dofCount), 0.0f);
        robot.Pose(zero);
        const std::vector<tarvo::TransformRT> frames = robot.LinkTransforms();
        tarvo::DynamicArray<ArticulatedLinkInertia> inertias;
        tarvo::Error error;
        BuildArticulatedLinkInertias(robot.Actor(), inertias, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();

        double totalMass = 0.0;
        double reach = 0.0;
        for (const auto& [linkName, link] : file.links) {
            reach = std::max(reach, std::sqrt(Dot(link.world.origin, link.world.origin)));
        }
        const double torqueScale = kGravity * file.TotalMass() * reach;
        for (size_t i = 0; i < bot.links.size(); ++i) {
            const std::string linkName = bot.links[i].name;
            SCOPED_TRACE(linkName);
            ASSERT_EQ(FindLinkIndexByName(bot, linkName), static_cast<int32_t>(i)) << "found by its file's name";
            if (linkName == "iris__/imu_link") {
                EXPECT_STREQ(robot.Link(i)->GetName(), "iris/iris__%2Fimu_link") << "the engine's name maps '/'";
            }
            const FileLink& link = file.links.at(linkName);
            EXPECT_EQ(bot.links[i].urdfColliders.size(), link.collisions);
            EXPECT_EQ(robot.Link(i)->GetColliderType() != tarvo::ColliderType::None, link.collisions > 0);
            totalMass += robot.Link(i)->GetMass(error);
            error = tarvo::Error();
            const Vec origin = ToVec(frames[i].translation);
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(origin[k], link.world.origin[k], 1e-5 * std::max(1.0, std::fabs(link.world.origin[k])));
            }
        }
        EXPECT_NEAR(totalMass, file.TotalMass(), 1e-5 * file.TotalMass());

        // The joints' holding torques from the masses and centres the built links carry.
        for (size_t j = 1; j < bot.links.size(); ++j) {
            const FileLink& link = file.links.at(bot.links[j].name);
            if (!file.Moves(link)) {
                continue;
            }
            const Vec axis = Apply(RotationOf(frames[j].rotation), ToVec(bot.joints[j].axis));
            const Vec pivot = ToVec(frames[j].translation);
            Vec moment{};
            for (size_t k = 0; k < bot.links.size(); ++k) {
                if (!file.Below(bot.links[k].name, bot.links[j].name)) {
                    continue;
                }
                const Vec weight{0.0, 0.0, -kGravity * inertias[k].mass};
                const Vec centre = ToVec(frames[k].TransformPoint(inertias[k].centerOfMass));
                moment = Add(moment, link.type == "prismatic" ? weight : Cross(Sub(centre, pivot), weight));
            }
            const double expected = file.HoldingTorque(bot.links[j].name);
            EXPECT_NEAR(-Dot(axis, moment), expected, 1e-5 * torqueScale) << link.joint;
        }
    }
}

// The box of a built UR5 holds every link's collider, at its first pose and after a second of
// holding it; a link's own box is its collider's.
TEST(RealRobotFiles, TheBoxOfABuiltUr5HoldsEveryLinksCollider) {
    BuiltRobot robot(kRobots / "ur_description/urdf/ur5_robot.urdf");
    ASSERT_TRUE(robot.Built()) << robot.Failure();
    robot.Hold({robot.Prefab().defaultPose.begin(), robot.Prefab().defaultPose.end()});
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "built" : "after 1 s");
        tarvo::Error error;
        const tarvo::Aabb box = robot.Actor()->GetAabbWorld(error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        size_t colliding = 0;
        for (size_t i = 0; i < robot.Prefab().links.size(); ++i) {
            tarvo::Actor* link = robot.Link(i);
            if (link->GetColliderType() == tarvo::ColliderType::None) {
                continue;
            }
            ++colliding;
            const tarvo::Aabb own = link->GetAabbWorld(error);
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            for (int k = 0; k < 3; ++k) {
                EXPECT_LE(box.min[k], own.min[k]) << robot.Prefab().links[i].name << " " << k;
                EXPECT_GE(box.max[k], own.max[k]) << robot.Prefab().links[i].name << " " << k;
            }
        }
        EXPECT_EQ(colliding, 8u) << "seven meshes and the end link's box";
        for (int step = 0; step < 100 && pass == 0; ++step) {
            robot.Step(0.01);
        }
    }
}

// The Go1 on a free base, dropped 5 cm onto a ground plane at the standing pose of its SRDF under
// the pose controller with the documented gains, stands on its feet, the spheres its file gives
// them: after 3 s the base is within 2 cm of the standing height, no collider's box lies deeper in
// the ground than its feet's do, and no point of a foot's sphere is more than 2.5 mm in the ground,
// about as deep as a lone ball of a quarter of its weight sinks (1.7 mm): each foot's contact
// carries its share of the robot. It followed the foot's own weight, and the feet sank 3.8 mm
// (their padded boxes 11 mm).
// Its light base frame (1e-6 kg, without a collider) is named in no Warning about masses that may
// touch, a UR5 standing 2 m away.
TEST(RealRobotFiles, TheGo1DroppedOnTheGroundStandsAtItsStandingHeight) {
    tinyxml2::XMLDocument srdf;
    ASSERT_EQ(srdf.LoadFile((kRobots / "go1_description/srdf/go1.srdf").string().c_str()), tinyxml2::XML_SUCCESS);
    std::map<std::string, float> standing;
    double height = 0.0;
    for (const XMLElement* state = srdf.RootElement()->FirstChildElement("group_state"); state != nullptr;
         state = state->NextSiblingElement("group_state")) {
        if (std::string(state->Attribute("name")) != "standing") {
            continue;
        }
        for (const XMLElement* joint = state->FirstChildElement("joint"); joint != nullptr;
             joint = joint->NextSiblingElement("joint")) {
            std::istringstream values(joint->Attribute("value"));
            std::vector<double> numbers;
            for (double v = 0.0; values >> v;) {
                numbers.push_back(v);
            }
            if (std::string(joint->Attribute("name")) == "root_joint") {
                height = numbers.at(2);
            } else {
                standing[joint->Attribute("name")] = static_cast<float>(numbers.at(0));
            }
        }
    }
    ASSERT_EQ(standing.size(), 12u);
    ASSERT_GT(height, 0.0);

    // Each foot's collision sphere in its link's frame: its centre and radius.
    tinyxml2::XMLDocument urdf;
    ASSERT_EQ(urdf.LoadFile((kRobots / "go1_description/urdf/go1.urdf").string().c_str()), tinyxml2::XML_SUCCESS);
    std::map<std::string, std::pair<tarvo::NdArray<float, 3>, float>> feet;
    for (const XMLElement* link = urdf.RootElement()->FirstChildElement("link"); link != nullptr;
         link = link->NextSiblingElement("link")) {
        const std::string name = link->Attribute("name");
        const XMLElement* collision = link->FirstChildElement("collision");
        const XMLElement* sphere =
            collision != nullptr ? collision->FirstChildElement("geometry")->FirstChildElement("sphere") : nullptr;
        if (name.size() > 5 && name.substr(name.size() - 5) == "_foot" && sphere != nullptr) {
            tarvo::NdArray<float, 3> centre{0.0f, 0.0f, 0.0f};
            if (const XMLElement* origin = collision->FirstChildElement("origin")) {
                std::istringstream xyz(origin->Attribute("xyz"));
                xyz >> centre[0] >> centre[1] >> centre[2];
            }
            feet[name] = {centre, sphere->FloatAttribute("radius")};
        }
    }
    ASSERT_EQ(feet.size(), 4u);

    WarningLog log;
    tarvo::TransformRT dropped;
    dropped.translation = {0.0f, 0.0f, static_cast<float>(height + 0.05)};
    BuiltRobot robot(kRobots / "go1_description/urdf/go1.urdf", true, dropped);
    ASSERT_TRUE(robot.Built()) << robot.Failure();
    tarvo::Error error;
    tarvo::RigidActorParams ground;
    ground.isStatic = true;
    ground.shape = robot.Scene()->GetContext()->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    robot.Scene()->CreateRigidActor(ground, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    tarvo::TransformRT away;
    away.translation = {2.0f, 0.0f, 0.0f};
    ASSERT_TRUE(robot.AddBeside(kRobots / "ur_description/urdf/ur5_robot.urdf", away)) << robot.Failure();

    const BotPrefab& bot = robot.Prefab();
    std::vector<float> pose(static_cast<size_t>(bot.dofCount), 0.0f);
    for (size_t dof = 0; dof < pose.size(); ++dof) {
        const std::string joint = bot.joints[static_cast<size_t>(bot.dofJointIndices[dof])].name;
        ASSERT_EQ(standing.count(joint), 1u) << joint;
        pose[dof] = standing.at(joint);
    }
    robot.Pose(pose);
    robot.Hold(pose);
    for (int step = 0; step < 300; ++step) {
        robot.Step(0.01);
    }
    const tarvo::Aabb box = robot.Actor()->GetAabbWorld(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    float deepestFootBox = 0.0f;
    for (size_t i = 0; i < bot.links.size(); ++i) {
        if (feet.count(bot.links[i].name) == 1) {
            deepestFootBox = std::min(deepestFootBox, robot.Link(i)->GetAabbWorld(error).min[2]);
        }
    }
    EXPECT_EQ(box.min[2], deepestFootBox) << "the feet stand lowest";
    // The feet's own collision points: the lowest point of each foot's sphere.
    const std::vector<tarvo::TransformRT> placed = robot.LinkTransforms();
    float deepestFoot = 1e9f;
    for (size_t i = 0; i < bot.links.size(); ++i) {
        const auto foot = feet.find(bot.links[i].name);
        if (foot != feet.end()) {
            const float centre = placed[i].TransformPoint(foot->second.first)[2];
            deepestFoot = std::min(deepestFoot, centre - foot->second.second);
        }
    }
    std::printf("Go1 after 3 s: deepest foot point %.4f m, base %.4f m (standing %.4f m)\n", deepestFoot,
                placed[0].translation[2], height);
    EXPECT_GE(deepestFoot, -0.0025f);
    EXPECT_LT(deepestFoot, 0.0f) << "the feet touch the ground";
    EXPECT_NEAR(robot.LinkTransforms()[0].translation[2], height, 0.02);
    EXPECT_LE(robot.worstStatus, 2);
    for (const std::string& line : log.Lines()) {
        EXPECT_FALSE(line.find("may touch") != std::string::npos && line.find("go1/base'") != std::string::npos)
            << line;
    }
}

// The Kinova's collision meshes are COLLADA files: it builds from them, every link but its two
// frames colliding, and holds its first pose (zero, or the nearer limit where its limits exclude
// 0) within 1e-3 rad for 2 s under the documented gains. That pose folds the hand towards the
// forearm (joint 3 at its 0.33 rad limit); only links joined through a joint are kept apart, and
// the robot holds with every other pair colliding, none switched off.
TEST(RealRobotFiles, TheKinovaBuildsFromItsColladaMeshesAndHoldsItsPose) {
    BuiltRobot robot(kRobots / "kinova_description/robots/kinova.urdf");
    ASSERT_TRUE(robot.Built()) << robot.Failure();
    size_t colliding = 0;
    for (size_t i = 0; i < robot.Prefab().links.size(); ++i) {
        colliding += robot.Link(i)->GetColliderType() != tarvo::ColliderType::None ? 1 : 0;
    }
    EXPECT_EQ(colliding, 11u);
    const std::vector<float> first(robot.Prefab().defaultPose.begin(), robot.Prefab().defaultPose.end());
    robot.Hold(first);
    for (int step = 0; step < 200; ++step) {
        robot.Step(0.01);
    }
    const std::vector<float> held = robot.JointPositions();
    ASSERT_EQ(held.size(), first.size());
    for (size_t dof = 0; dof < held.size(); ++dof) {
        EXPECT_NEAR(held[dof], first[dof], 1e-3f) << dof;
    }
    EXPECT_LE(robot.worstStatus, 2);
}

// A moving link without an inertial is massless in its file: the robot still steps, the link
// carrying the smallest mass its step solves, with one Warning naming it, whether it holds a
// collision or nothing at all; the robot weighs what its file says.
TEST(RealRobotFiles, AMovingLinkWithoutAnInertialSteps) {
    struct Case {
        const char* what;
        const char* joint;
        const char* geometry;
    };
    const Case cases[] = {
        {"a finger that collides", "revolute",
         "<collision><origin xyz=\"0 0 0.05\"/><geometry><box size=\"0.02 0.02 "
         "0.1\"/></geometry></collision>"},
        {"a slider of nothing", "prismatic", ""},
        {"a wheel of a cylinder", "continuous",
         "<collision><geometry><cylinder radius=\"0.03\" length=\"0.01\"/>"
         "</geometry></collision>"},
    };
    const fs::path folder = fs::temp_directory_path() / ("ordwin_massless_" + std::to_string(::getpid()));
    fs::create_directories(folder / "robot");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text =
            std::string("<robot name=\"hand\"><link name=\"palm\"><inertial><mass value=\"1\"/><inertia ixx=\"0.01\" "
                        "ixy=\"0\" ixz=\"0\" iyy=\"0.01\" iyz=\"0\" izz=\"0.01\"/></inertial><collision><geometry>"
                        "<box size=\"0.1 0.1 0.1\"/></geometry></collision></link><link name=\"finger\">") +
            c.geometry + "</link><joint name=\"palm_to_finger\" type=\"" + c.joint +
            "\"><parent link=\"palm\"/><child link=\"finger\"/><origin xyz=\"0 0 0.05\"/><axis xyz=\"1 0 0\"/>"
            "<limit lower=\"-1\" upper=\"1\" effort=\"10\" velocity=\"1\"/></joint></robot>";
        std::ofstream(folder / "robot/hand.urdf") << text;
        WarningLog log;
        BuiltRobot robot(folder / "robot/hand.urdf", true);
        ASSERT_TRUE(robot.Built()) << robot.Failure();
        EXPECT_EQ(log.Count("'finger'"), 1u);
        EXPECT_EQ(log.Count("the moving link(s) 'finger' have no mass"), 1u);
        tarvo::Error error;
        const float total = robot.Link(0)->GetMass(error) + robot.Link(1)->GetMass(error);
        EXPECT_NEAR(total, 1.0f, 1e-5f);
        robot.Hold({0.5f});
        for (int step = 0; step < 200; ++step) {
            robot.Step(0.01);
        }
        EXPECT_LE(robot.worstStatus, 2);
        EXPECT_EQ(robot.failedLinearSolves, 0);
        EXPECT_EQ(log.Count("singular"), 0u);
        const std::vector<float> pose = robot.JointPositions();
        EXPECT_NEAR(pose.back(), 0.5f, 0.01f) << "the finger follows its controller";
    }
    fs::remove_all(folder);
}

} // namespace
} // namespace ordwin::robotics
