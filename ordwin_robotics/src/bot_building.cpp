#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bot_errors.h"
#include "tarvo_core/utils/string_utils.h"
#include "ordwin_robotics/robotics.h"
#include "robotics_log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

namespace ordwin::robotics {

namespace {

constexpr float kMassCarrierHalfEdge = 0.01f;

// A small closed cube around the point: the engine needs a surface to carry a body's mass.
tarvo::ShapeHandle MassCarrierShape(tarvo::Context* context, const tarvo::NdArray<float, 3>& centre,
                                    tarvo::Error& error) {
    std::vector<float> corners;
    for (int corner = 0; corner < 8; ++corner) {
        const int xy = corner % 4;
        corners.push_back(centre[0] + ((xy == 1 || xy == 2) ? kMassCarrierHalfEdge : -kMassCarrierHalfEdge));
        corners.push_back(centre[1] + (xy >= 2 ? kMassCarrierHalfEdge : -kMassCarrierHalfEdge));
        corners.push_back(centre[2] + (corner >= 4 ? kMassCarrierHalfEdge : -kMassCarrierHalfEdge));
    }
    const std::vector<int> triangles = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                                        3, 7, 6, 3, 6, 2, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5};
    return context->CreateTriMeshShape({corners.data(), corners.size()}, {triangles.data(), triangles.size()}, error);
}

// What a massless link carries so that the engine can move it and carry its collider: a mass of
// a small share of the robot's heaviest link (past a span of 1e6 the engine warns that contacts
// may not solve, past 1e7 that its steps may diverge), weighing nothing a robot's totals show,
// and turning moments of a share of the robot's largest moment, which keep a joint that turns it
// solvable under stiff gains (under the documented ones a hundredth of this share still diverges)
// and weigh nothing either.
constexpr float kMasslessLinkMassShare = 2e-6f;
constexpr float kMasslessLinkMomentShare = 1e-3f;

struct SmallMass {
    float mass = 0.0f;
    float moment = 0.0f;
};

SmallMass SmallestSolvableMass(const BotPrefab& bot) {
    float heaviest = 0.0f;
    float largestMoment = 0.0f;
    for (const BotLinkPrefab& link : bot.links) {
        if (link.mass.has_value() && std::isfinite(*link.mass)) {
            heaviest = std::max(heaviest, *link.mass);
        }
        if (link.momentOfInertia.has_value()) {
            for (const size_t k : {0u, 3u, 5u}) {
                if (std::isfinite((*link.momentOfInertia)[k])) {
                    largestMoment = std::max(largestMoment, (*link.momentOfInertia)[k]);
                }
            }
        }
    }
    SmallMass small;
    small.mass = (heaviest > 0.0f ? heaviest : 1.0f) * kMasslessLinkMassShare;
    // Without moments of its own a robot's are taken as those of its heaviest link as a 10 cm ball.
    small.moment =
        (largestMoment > 0.0f ? largestMoment : 4e-3f * (heaviest > 0.0f ? heaviest : 1.0f)) * kMasslessLinkMomentShare;
    return small;
}

// The small mass a massless link carries, at its collider's or its frame's origin.
void CarrySmallMass(tarvo::ArticulatedLinkParams& built, const BotLinkPrefab& link, const SmallMass& small) {
    built.mass = small.mass;
    built.centerOfMass =
        link.urdfColliders.empty() ? tarvo::NdArray<float, 3>{} : link.urdfColliders[0].placement.translation;
    built.momentOfInertia = tarvo::NdArray<float, 6>{small.moment, 0.0f, 0.0f, small.moment, 0.0f, small.moment};
}

// A welded massless link's small mass taken from its parent, which keeps the pair's mass and
// centre of mass the file's: done where the parent's mass and centre are given and far heavier.
void TakeFromParent(tarvo::ArticulatedLinkParams& parent, const tarvo::ArticulatedLinkParams& child,
                    const tarvo::TransformRT& parentFromChild) {
    if (!parent.mass.has_value() || !parent.centerOfMass.has_value() || !child.mass.has_value() ||
        !child.centerOfMass.has_value() || !(*parent.mass > 1e3f * *child.mass)) {
        return;
    }
    const double m = *parent.mass;
    const double s = *child.mass;
    const tarvo::NdArray<float, 3> at = parentFromChild.TransformPoint(*child.centerOfMass);
    tarvo::NdArray<float, 3>& centre = *parent.centerOfMass;
    for (size_t k = 0; k < 3; ++k) {
        centre[k] = static_cast<float>((m * centre[k] - s * at[k]) / (m - s));
    }
    parent.mass = static_cast<float>(m - s);
}

// The engine's name of a link: link names become parts of actor paths ("robot/link"), so a "/"
// is written "%2F", a "\" "%5C" and a "%" "%25" (only in names that hold one of the first two).
std::string ActorLinkName(const std::string& text) {
    if (text.find_first_of("/\\") == std::string::npos) {
        return text;
    }
    std::string out;
    for (const char c : text) {
        out += c == '/'    ? std::string("%2F")
               : c == '\\' ? std::string("%5C")
               : c == '%'  ? std::string("%25")
                           : std::string(1, c);
    }
    return out;
}

// Whether a collider read from a bot file can be built: its kind's sizes finite and positive, its
// scale and placement finite, its rotation of non-zero length.
bool ColliderCanBeBuilt(const BotCollider& collider) {
    const auto finite = [](std::initializer_list<float> values) {
        return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
    };
    const tarvo::Quaternion& q = collider.placement.rotation;
    const tarvo::NdArray<float, 3>& t = collider.placement.translation;
    const tarvo::NdArray<float, 3>& s = collider.scale;
    if (!finite({q.x, q.y, q.z, q.w, t[0], t[1], t[2], s[0], s[1], s[2]}) ||
        !(double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z + double(q.w) * q.w > 1e-12)) {
        return false;
    }
    const size_t sizes = collider.kind == BotColliderKind::Box        ? 3
                         : collider.kind == BotColliderKind::Cylinder ? 2
                         : collider.kind == BotColliderKind::Sphere   ? 1
                                                                      : 0;
    for (size_t k = 0; k < sizes; ++k) {
        if (!(collider.size[k] > 0.0f) || !std::isfinite(collider.size[k])) {
            return false;
        }
    }
    return true;
}

// A refused link shape names the file and why (the readers' texts); the link is named before it,
// as "Link 'panda_link3': Link shape file is refused: ...", so that a robot of many links that
// share one file tells which failed.
void NameTheLink(const BotLinkPrefab& link, const tarvo::Error& shapeError, tarvo::Error& error) {
    if (!shapeError.IsOK() && error.IsOK()) {
        const std::string text = "Link '" + tarvo::PrintableText(link.name) + "': " + shapeError.GetMessage();
        TARVO_SET_ERROR(error, tarvo::KeepErrorText(text, shapeError.GetMessage()));
    }
}

// The link's collider: its URDF colliders, else its shape file; none without either.
void BuildLinkShape(const BotLinkPrefab& link, IBotLoader& loader, tarvo::Context* context,
                    tarvo::ArticulatedLinkParams& built, tarvo::Error& error) {
    if (!link.urdfColliders.empty()) {
        if (!std::all_of(link.urdfColliders.begin(), link.urdfColliders.end(), ColliderCanBeBuilt)) {
            SetBotError(error,
                        "A link collider has a size that is not finite and positive, or a scale or placement that "
                        "is not finite: ",
                        "link '" + link.name + "'");
            return;
        }
        const tarvo::Span<const BotCollider> colliders(link.urdfColliders.data(), link.urdfColliders.size());
        tarvo::Error shapeError;
        built.shape = CreateColliderShape(colliders, loader, context, shapeError);
        NameTheLink(link, shapeError, error);
        if (built.colliderType == tarvo::ColliderType::Auto) {
            built.colliderType = ColliderTypeOf(colliders);
        }
    } else if (!link.shape.empty()) {
        tarvo::Error shapeError;
        built.shape = loader.LoadShape(link.shape, link.shapeScale, {link.shapeRotation, link.shapeTranslation},
                                       context, shapeError);
        NameTheLink(link, shapeError, error);
    }
}

// The volume a closed triangle mesh bounds, negative where its faces are wound inwards.
double SignedVolume(const tarvo::MeshDataView& mesh) {
    double six = 0.0;
    const auto corner = [&mesh](int32_t n, size_t k) { return double(mesh.coordinates[3 * size_t(n) + k]); };
    const int32_t nodes = int32_t(mesh.coordinates.size() / 3);
    for (size_t t = 0; mesh.nodesPerElement == 3 && t + 2 < mesh.connectivity.size(); t += 3) {
        const int32_t a = mesh.connectivity[t];
        const int32_t b = mesh.connectivity[t + 1];
        const int32_t c = mesh.connectivity[t + 2];
        if (a < 0 || b < 0 || c < 0 || a >= nodes || b >= nodes || c >= nodes) {
            return 0.0;
        }
        six += corner(a, 0) * (corner(b, 1) * corner(c, 2) - corner(b, 2) * corner(c, 1)) -
               corner(a, 1) * (corner(b, 0) * corner(c, 2) - corner(b, 2) * corner(c, 0)) +
               corner(a, 2) * (corner(b, 0) * corner(c, 1) - corner(b, 1) * corner(c, 0));
    }
    return six / 6.0;
}

// The mesh files the link's collider is read from, quoted and joined.
std::string ColliderFilesOf(const BotLinkPrefab& link) {
    std::string files;
    for (const BotCollider& collider : link.urdfColliders) {
        if (collider.kind == BotColliderKind::Mesh) {
            files += (files.empty() ? "'" : ", '") + collider.mesh + "'";
        }
    }
    return files.empty() && !link.shape.empty() ? "'" + link.shape + "'" : files;
}

// A collision mesh wound inwards bounds a negative volume, which the engine refuses. A link whose
// mass is given (its URDF inertial, or the small mass of a massless link) takes the volume for
// nothing else: its mesh is read turned outwards, with a Warning naming the link and its files.
// A moving link without mass (`small` set) has both told in that one Warning, which then names
// the small mass it carries: true when it was. A link whose mass its volume would give is
// refused, naming them.
bool TurnInwardMeshOutwards(const BotPrefab& bot, const BotLinkPrefab& link, tarvo::Context* context,
                            const SmallMass* small, tarvo::ArticulatedLinkParams& built, tarvo::Error& error) {
    if (!error.IsOK() || context == nullptr || built.shape.value == 0) {
        return false;
    }
    tarvo::Error read;
    const tarvo::MeshDataView mesh = context->GetShapeMesh(built.shape, read);
    if (!read.IsOK() || mesh.nodesPerElement != 3) {
        return false;
    }
    const double volume = SignedVolume(mesh);
    if (!(volume < 0.0)) {
        return false;
    }
    const std::string where = "link '" + link.name + "', " + ColliderFilesOf(link);
    if (!built.mass.has_value()) {
        SetBotError(error,
                    "A link's collision mesh is wound inwards (it bounds a negative volume) and the link's mass "
                    "would come from its volume: ",
                    where);
        return false;
    }
    std::vector<int32_t> turned(mesh.connectivity.begin(), mesh.connectivity.end());
    for (size_t t = 0; t + 2 < turned.size(); t += 3) {
        std::swap(turned[t + 1], turned[t + 2]);
    }
    tarvo::MeshDataView outwards = mesh;
    outwards.connectivity = tarvo::Span<const int32_t>(turned.data(), turned.size());
    tarvo::ShapeHandle shape = context->CreateMeshShape(outwards, error);
    if (!error.IsOK()) {
        return false;
    }
    built.shape = shape;
    if (small != nullptr) {
        ROBOTICS_LOG_WARNING("Bot '%s', link '%s': its collision mesh %s is wound inwards (it bounds %g m^3 the "
                             "wrong way) and the link has no mass; it is read turned outwards, the link given %g "
                             "kg, the smallest mass its robot's step solves.",
                             bot.name.c_str(), link.name.c_str(), ColliderFilesOf(link).c_str(), -volume,
                             static_cast<double>(small->mass));
        return true;
    }
    ROBOTICS_LOG_WARNING("Bot '%s', link '%s': its collision mesh %s is wound inwards (it bounds %g m^3 the wrong "
                         "way); it is read turned outwards, the link's mass being given.",
                         bot.name.c_str(), link.name.c_str(), ColliderFilesOf(link).c_str(), -volume);
    return true;
}

// Link i of mass 0: welded to its parent without a collider it adds nothing (the engine gets a
// link without mass); otherwise it carries the small mass, a welded one's taken from its parent.
// True when it moves.
bool BuildMasslessLink(const BotPrefab& bot, size_t i, const SmallMass& small,
                       tarvo::DynamicArray<tarvo::ArticulatedLinkParams>& links) {
    const BotLinkPrefab& link = bot.links[i];
    tarvo::ArticulatedLinkParams& built = links[i];
    built.density.reset();
    built.mass.reset();
    built.centerOfMass.reset();
    built.momentOfInertia.reset();
    const bool welded = i < bot.joints.size() && bot.joints[i].type == tarvo::ArticulatedJointType::Hard;
    if (welded && built.shape.value == 0) {
        return false;
    }
    CarrySmallMass(built, link, small);
    if (welded && link.parentLink >= 0 && static_cast<size_t>(link.parentLink) < i) {
        TakeFromParent(links[static_cast<size_t>(link.parentLink)], built, link.parentFromLink);
    }
    return !welded;
}

} // namespace

tarvo::ArticulatedActorParams BuildBotActorParams(const BotPrefab& bot, IBotLoader& loader, tarvo::Context* context,
                                                  tarvo::Error& error) {
    tarvo::ArticulatedActorParams params;
    params.name = std::string(bot.name.begin(), bot.name.end());
    params.worldFromRoot = bot.worldFromRoot;
    params.cycles = bot.cycles;
    params.joints.reserve(bot.joints.size());
    for (const BotJointPrefab& joint : bot.joints) {
        params.joints.push_back(static_cast<const tarvo::ArticulatedJointParams&>(joint));
    }
    const SmallMass small = SmallestSolvableMass(bot);
    std::string movingMassless;
    params.links.reserve(bot.links.size());
    for (size_t i = 0; i < bot.links.size() && error.IsOK(); ++i) {
        const BotLinkPrefab& link = bot.links[i];
        tarvo::ArticulatedLinkParams& built =
            params.links.emplace_back(static_cast<const tarvo::ArticulatedLinkParams&>(link));
        built.name = ActorLinkName(link.name);
        BuildLinkShape(link, loader, context, built, error);
        const bool moving =
            link.mass.has_value() && *link.mass == 0.0f && BuildMasslessLink(bot, i, small, params.links);
        // A massless link whose mesh is turned has its small mass told in that Warning.
        if (!TurnInwardMeshOutwards(bot, link, context, moving ? &small : nullptr, built, error) && moving) {
            movingMassless += (movingMassless.empty() ? "'" : ", '") + link.name + "'";
        }
        if (built.shape.value == 0 && built.mass.has_value() && *built.mass > 0.0f && context != nullptr &&
            error.IsOK()) {
            // The engine gives a shapeless link no inertia: a link whose mass is given carries it
            // on a small cube at its centre of mass that touches nothing. Without a collider it
            // would still touch others with its contact samples: none of its faces keeps one (a
            // carrier inside a neighbour's collider pushed the simple humanoid 0.72 rad off its
            // pose and froze it there).
            built.shape = MassCarrierShape(context, built.centerOfMass.value_or(tarvo::NdArray<float, 3>{}), error);
            built.colliderType = tarvo::ColliderType::None;
            built.boundarySubsampling =
                tarvo::BoundarySubsamplingParams{0.0f, tarvo::BoundarySubsamplingStrategy::UniformProbability};
        }
    }
    if (!movingMassless.empty() && error.IsOK()) {
        ROBOTICS_LOG_WARNING("Bot '%s': the moving link(s) %s have no mass; each is given %g kg, the smallest mass "
                             "its robot's step solves.",
                             bot.name.c_str(), movingMassless.c_str(), static_cast<double>(small.mass));
    }
    return params;
}

namespace {

// The bot's transmissions on the actor in the order the post-step reads them back: the linear
// transmissions, then the tendons, each with its own actuator.
void AddTransmissions(tarvo::Actor* actor, const BotPrefab& bot, tarvo::Error& error) {
    for (const BotLinearTransmissionPrefab& transmission : bot.linearTransmissions) {
        tarvo::experimental::LinearTransmissionParams params;
        params.jointIndices = transmission.jointIndices;
        params.jointCoefficients = transmission.jointCoefficients;
        const int index = tarvo::experimental::AddLinearTransmission(actor, params, error);
        if (index >= 0) {
            tarvo::experimental::AttachDisplacementControlActuator(actor, index, transmission, error);
        }
        if (!error.IsOK()) {
            return;
        }
    }
    for (const BotSpatialTendonPrefab& tendon : bot.spatialTendons) {
        tarvo::experimental::SpatialTendonParams params;
        params.routingElements = tendon.routingElements;
        const int index = tarvo::experimental::AddSpatialTendon(actor, params, error);
        if (index >= 0) {
            tarvo::experimental::AttachDisplacementControlActuator(actor, index, tendon, error);
        }
        if (!error.IsOK()) {
            return;
        }
    }
}

// The bot's own contact switches between named links, over the engine's rule for joined links.
// An override naming a link the bot does not have is skipped with a Warning.
void ApplyContactOverrides(tarvo::Scene& scene, tarvo::Actor* actor, const BotPrefab& bot, tarvo::Error& error) {
    if (bot.contactOverrides.empty() || !error.IsOK()) {
        return;
    }
    const tarvo::Span<const tarvo::ActorHandle> links = actor->GetNestedLinkActors(error);
    for (const BotContactOverride& entry : bot.contactOverrides) {
        const int32_t a = FindLinkIndexByName(bot, std::string_view(entry.linkA.data(), entry.linkA.size()));
        const int32_t b = FindLinkIndexByName(bot, std::string_view(entry.linkB.data(), entry.linkB.size()));
        if (a < 0 || b < 0 || static_cast<size_t>(std::max(a, b)) >= links.size()) {
            ROBOTICS_LOG_WARNING("Bot \"%s\": contact override %s / %s names a link the bot does not have; skipped.",
                                 bot.name.c_str(), entry.linkA.c_str(), entry.linkB.c_str());
            continue;
        }
        scene.EnableActorContactSymmetric(links[static_cast<size_t>(a)], links[static_cast<size_t>(b)], entry.enable,
                                          tarvo::IncludeNestedActors::No, error);
        if (!error.IsOK()) {
            return;
        }
    }
}

// The articulated actor of a bot whose derived data are built: posed at "defaultPose" (one value
// per DOF), with its transmissions and contact overrides. Null, and nothing left in the scene, on
// failure.
tarvo::Actor* CreateBotActor(tarvo::Scene& scene, const BotPrefab& built, IBotLoader& loader, tarvo::Error& error) {
    const tarvo::ArticulatedActorParams params = BuildBotActorParams(built, loader, scene.GetContext(), error);
    if (!error.IsOK()) {
        return nullptr;
    }
    tarvo::Actor* actor = scene.CreateArticulatedActor(params, error);
    if (actor == nullptr || !error.IsOK()) {
        return nullptr;
    }
    if (built.dofCount > 0) {
        const tarvo::DynamicArray<float> pose = BuildArticulatedPoseFromBotPose(
            built, {built.defaultPose.data(), built.defaultPose.size()}, actor->GetNumDofs());
        actor->SetArticulatedPoseFromJoints({pose.data(), pose.size()}, error);
    }
    AddTransmissions(actor, built, error);
    ApplyContactOverrides(scene, actor, built, error);
    if (!error.IsOK()) {
        scene.DestroyActor(actor->GetHandle());
        return nullptr;
    }
    return actor;
}

// What make returns, or null with the error set when memory runs out on the way: a bot too large
// for the machine is refused like any other bad bot.
template <typename Make> auto CatchingAllocationFailure(tarvo::Error& error, const Make& make) -> decltype(make()) {
    try {
        return make();
    } catch (const std::bad_alloc&) {
        SetBotError(error, "Out of memory while building the bot.", "");
    } catch (const std::length_error&) {
        SetBotError(error, "Out of memory while building the bot.", "");
    }
    return nullptr;
}

// A copy of the bot with its derived data rebuilt and one "defaultPose" value per DOF.
bool BuildBotCopy(const BotPrefab& bot, BotPrefab& built, tarvo::Error& error) {
    if (!error.IsOK()) {
        return false;
    }
    built = bot;
    RebuildBotData(built, error);
    if (!error.IsOK()) {
        return false;
    }
    built.defaultPose.resize(static_cast<size_t>(built.dofCount), 0.0f);
    return true;
}

} // namespace

std::unique_ptr<Bot> RoboticsContext::CreateBot(tarvo::Scene& scene, const BotPrefab& bot, IBotLoader& loader,
                                                tarvo::Error& error) {
    return CatchingAllocationFailure(error, [&]() -> std::unique_ptr<Bot> {
        BotPrefab built;
        if (!BuildBotCopy(bot, built, error)) {
            return nullptr;
        }
        tarvo::Actor* actor = CreateBotActor(scene, built, loader, error);
        if (actor == nullptr) {
            return nullptr;
        }
        return std::make_unique<Bot>(this, std::move(built), actor);
    });
}

void RoboticsContext::DestroyBot(tarvo::Scene& scene, std::unique_ptr<Bot>& bot) {
    if (bot == nullptr) {
        return;
    }
    if (tarvo::Actor* actor = bot->GetArticulatedActor()) {
        scene.DestroyActor(actor->GetHandle());
    }
    bot.reset();
}

std::unique_ptr<Bot> CreateBot(tarvo::Scene* scene, const BotPrefab& bot, RoboticsContext& context,
                               tarvo::Error& error) {
    if (scene == nullptr && error.IsOK()) {
        TARVO_SET_ERROR(error, "A bot needs a scene to be created in.");
    }
    if (!error.IsOK()) {
        return nullptr;
    }
    FileBotLoader loader;
    return context.CreateBot(*scene, bot, loader, error);
}

void DestroyBot(tarvo::Scene* scene, std::unique_ptr<Bot>& bot) {
    if (scene == nullptr || bot == nullptr) {
        return;
    }
    if (RoboticsContext* context = bot->GetRoboticsContext()) {
        context->DestroyBot(*scene, bot);
    } else {
        if (tarvo::Actor* actor = bot->GetArticulatedActor()) {
            scene->DestroyActor(actor->GetHandle());
        }
        bot.reset();
    }
}

tarvo::Actor* AddToScene(const BotPrefab& bot, tarvo::Scene* scene, IBotLoader& loader, tarvo::Error& error) {
    if (scene == nullptr && error.IsOK()) {
        TARVO_SET_ERROR(error, "A bot needs a scene to be added to.");
    }
    return CatchingAllocationFailure(error, [&]() -> tarvo::Actor* {
        BotPrefab built;
        if (!BuildBotCopy(bot, built, error)) {
            return nullptr;
        }
        return CreateBotActor(*scene, built, loader, error);
    });
}

} // namespace ordwin::robotics
