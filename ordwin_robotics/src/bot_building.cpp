#include "ordwin_robotics/robotics.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_scene.h"

namespace ordwin::robotics {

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
        }
    }
    return params;
}

std::unique_ptr<Bot> RoboticsContext::CreateBot(tarvo::Scene& scene, const BotPrefab& bot, IBotLoader& loader,
                                                tarvo::Error& error) {
    const tarvo::ArticulatedActorParams params = BuildBotActorParams(bot, loader, scene.GetContext(), error);
    if (!error.IsOK()) {
        return nullptr;
    }
    tarvo::Actor* actor = scene.CreateArticulatedActor(params, error);
    if (actor == nullptr || !error.IsOK()) {
        return nullptr;
    }
    return std::make_unique<Bot>(actor);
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
