// Link mass properties baked from the engine's bodies of their collision shapes, so that a link
// set up by density or mass alone carries the mass, centre of mass and inertia the engine gives it.

#include <optional>
#include <vector>

#include "ordwin_robotics/robotics.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

namespace ordwin::robotics {

namespace {

// A mass of 0 (a URDF link without an inertial) gives nothing to keep: it bakes as "Default".
bool IsMassless(const BotLinkPrefab& link) {
    return link.mass.has_value() && *link.mass == 0.0f;
}

// "Default" (nothing given, or a mass of 0), "Density Only" or "Mass Only": the set-ups whose mass
// data the engine derives from the shape.
bool DerivesMassFromShape(const BotLinkPrefab& link) {
    if (IsMassless(link)) {
        return true;
    }
    if (link.centerOfMass.has_value() || link.momentOfInertia.has_value()) {
        return false;
    }
    return !(link.density.has_value() && link.mass.has_value());
}

// A scene of the context for measuring bodies, destroyed with the record.
class MeasuringScene {
public:
    MeasuringScene(tarvo::Context* context, tarvo::Error& error) : _context(context) {
        if (!error.IsOK()) {
            return;
        }
        if (context == nullptr) {
            TARVO_SET_ERROR(error, "Baking mass properties needs an engine context.");
            return;
        }
        _scene = context->CreateScene("BakeMassProperties");
        if (_scene == nullptr) {
            TARVO_SET_ERROR(error, "Failed to create the scene that bakes mass properties.");
        }
    }
    ~MeasuringScene() {
        if (_scene != nullptr) {
            _context->DestroyScene(_scene);
        }
    }
    MeasuringScene(const MeasuringScene&) = delete;
    MeasuringScene& operator=(const MeasuringScene&) = delete;

    // The link's mass, centre of mass and inertia as the engine's rigid body of its shape has
    // them, written into baked; false with the error set when the body cannot be made.
    bool Measure(const BotLinkPrefab& link, IBotLoader& loader, BotLinkPrefab& baked, tarvo::Error& error) {
        tarvo::RigidActorParams params;
        params.name = link.name;
        params.shape =
            loader.LoadShape(link.shape, link.shapeScale, {link.shapeRotation, link.shapeTranslation}, _context, error);
        if (!error.IsOK()) {
            return false;
        }
        // Mass properties need no collider.
        params.colliderType = tarvo::ColliderType::None;
        params.density = link.density;
        params.mass = IsMassless(link) ? std::nullopt : link.mass;
        tarvo::Actor* body = _scene->CreateRigidActor(params, error);
        if (body == nullptr || !error.IsOK()) {
            if (error.IsOK()) {
                TARVO_SET_ERROR(error, "Failed to create the body that bakes a link's mass properties.");
            }
            return false;
        }
        const float mass = body->GetMass(error);
        const tarvo::NdArray<float, 3> centre = body->GetCenterOfMass(error);
        const tarvo::NdArray<float, 6> inertia = body->GetMomentOfInertia(error);
        _scene->DestroyActor(body->GetHandle());
        if (!error.IsOK()) {
            return false;
        }
        baked.density.reset();
        baked.mass = mass;
        baked.centerOfMass = centre;
        baked.momentOfInertia = inertia;
        return true;
    }

private:
    tarvo::Context* _context = nullptr;
    tarvo::Scene* _scene = nullptr;
};

// Bakes every link the pointers name into copies and writes them back only when all succeeded.
void BakeLinks(const std::vector<BotLinkPrefab*>& links, tarvo::Context* context, IBotLoader& loader,
               tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    std::vector<BotLinkPrefab*> targets;
    for (BotLinkPrefab* link : links) {
        if (!link->shape.empty() && DerivesMassFromShape(*link)) {
            targets.push_back(link);
        }
    }
    if (targets.empty()) {
        return;
    }
    MeasuringScene scene(context, error);
    std::vector<BotLinkPrefab> baked;
    baked.reserve(targets.size());
    for (BotLinkPrefab* link : targets) {
        if (!error.IsOK()) {
            return;
        }
        baked.push_back(*link);
        if (!scene.Measure(*link, loader, baked.back(), error)) {
            return;
        }
    }
    for (size_t k = 0; k < targets.size(); ++k) {
        *targets[k] = std::move(baked[k]);
    }
}

} // namespace

void BakeMassProperties(BotPrefab& bot, tarvo::Context* context, IBotLoader& loader, tarvo::Error& error) {
    std::vector<BotLinkPrefab*> links;
    for (BotLinkPrefab& link : bot.links) {
        links.push_back(&link);
    }
    BakeLinks(links, context, loader, error);
}

void BakeMassProperties(ModBotPrefab& bot, tarvo::Context* context, IBotLoader& loader, tarvo::Error& error) {
    std::vector<BotLinkPrefab*> links;
    for (BotModification& modification : bot.modifications) {
        if (AttachLink* attach = std::get_if<AttachLink>(&modification)) {
            links.push_back(&attach->link);
        } else if (ReplaceLink* replace = std::get_if<ReplaceLink>(&modification)) {
            links.push_back(&replace->link);
        }
    }
    BakeLinks(links, context, loader, error);
}

} // namespace ordwin::robotics
