#include <vector>

#include "ordwin_robotics/robotics.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

namespace ordwin::robotics {

namespace {

constexpr float kMassCarrierHalfEdge = 0.01f;

// A small closed cube around the point: the engine needs a surface to carry a body's mass.
tarvo::ShapeHandle MassCarrierShape(tarvo::Context* context, const tarvo::NdArray<float, 3>& centre, tarvo::Error& error) {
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
    params.links.reserve(bot.links.size());
    for (const BotLinkPrefab& link : bot.links) {
        tarvo::ArticulatedLinkParams& built = params.links.emplace_back(static_cast<const tarvo::ArticulatedLinkParams&>(link));
        if (!link.shape.empty() && error.IsOK()) {
            built.shape = loader.LoadShape(link.shape, link.shapeScale, {link.shapeRotation, link.shapeTranslation},
                                           context, error);
        } else if (link.shape.empty() && link.mass.has_value() && *link.mass > 0.0f && context != nullptr &&
                   error.IsOK()) {
            // The engine gives a shapeless link no inertia: a link whose mass is given carries it
            // on a small cube at its centre of mass that touches nothing.
            built.shape = MassCarrierShape(context, link.centerOfMass.value_or(tarvo::NdArray<float, 3>{}), error);
            built.colliderType = tarvo::ColliderType::None;
        }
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

} // namespace

std::unique_ptr<Bot> RoboticsContext::CreateBot(tarvo::Scene& scene, const BotPrefab& bot, IBotLoader& loader,
                                                tarvo::Error& error) {
    BotPrefab built = bot;
    RebuildBotData(built, error);
    if (!error.IsOK()) {
        return nullptr;
    }
    built.defaultPose.resize(static_cast<size_t>(built.dofCount), 0.0f);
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
    if (!error.IsOK()) {
        scene.DestroyActor(actor->GetHandle());
        return nullptr;
    }
    return std::make_unique<Bot>(this, std::move(built), actor);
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

} // namespace ordwin::robotics

namespace ordwin::robotics {

std::unique_ptr<Bot> CreateBot(tarvo::Scene*, const BotPrefab&, RoboticsContext&, tarvo::Error& error) {
    TARVO_SET_ERROR(error, "not implemented");
    return nullptr;
}

void DestroyBot(tarvo::Scene*, std::unique_ptr<Bot>&) {}

tarvo::Actor* AddToScene(const BotPrefab&, tarvo::Scene*, IBotLoader&, tarvo::Error& error) {
    TARVO_SET_ERROR(error, "not implemented");
    return nullptr;
}

} // namespace ordwin::robotics
