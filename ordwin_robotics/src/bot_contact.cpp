// Contact between a bot's links: the engine's own rule for joined links and the probe that finds
// the links touching in a pose.

#include <algorithm>
#include <set>
#include <vector>

#include "ordwin_robotics/bot_contact_probe.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

namespace ordwin::robotics {

namespace {

// Whether the built actor's link carries a shape: its colliders or collision file, or the small
// shape that carries the mass of a link without one (a massless link that moves among them).
bool LinkHasShape(const BotPrefab& bot, size_t i) {
    const BotLinkPrefab& link = bot.links[i];
    const bool welded = i < bot.joints.size() && bot.joints[i].type == tarvo::ArticulatedJointType::Hard;
    return !link.urdfColliders.empty() || !link.shape.empty() || (link.mass.has_value() && *link.mass > 0.0f) ||
           (link.mass.has_value() && *link.mass == 0.0f && !welded);
}

struct JoinEdge {
    int32_t child = -1;
    int32_t parent = -1;
    bool isHard = false;
};

// The walk the engine makes when it builds an articulated actor: from a link with a shape, every
// link with a shape reached through one joint, or further through welded joints and shapeless
// links, stops colliding with it. Edges are the tree joints in link order, then the cycle joints,
// and each link lists its edges in that order, as the engine's graph does, so that the same links
// are visited first.
class JoinWalk {
public:
    explicit JoinWalk(const BotPrefab& bot) : _bot(bot), _edges(bot.links.size()), _visited(bot.links.size(), false) {
        const int32_t n = static_cast<int32_t>(bot.links.size());
        const auto add = [&](int32_t child, int32_t parent, bool isHard) {
            if (child < 0 || child >= n || parent < 0 || parent >= n) {
                return;
            }
            const int32_t e = static_cast<int32_t>(_joins.size());
            _joins.push_back({child, parent, isHard});
            _edges[static_cast<size_t>(child)].push_back(e);
            _edges[static_cast<size_t>(parent)].push_back(e);
        };
        for (int32_t i = 0; i < n; ++i) {
            const bool isHard = static_cast<size_t>(i) < bot.joints.size() &&
                                bot.joints[static_cast<size_t>(i)].type == tarvo::ArticulatedJointType::Hard;
            add(i, bot.links[static_cast<size_t>(i)].parentLink, isHard);
        }
        for (const tarvo::ArticulatedCycleJointParams& cycle : bot.cycles) {
            add(cycle.childLink, cycle.parentLink, false);
        }
    }

    // Whether the walk from start disables target (start < target, both with a shape).
    bool Reaches(int32_t start, int32_t target) {
        std::fill(_visited.begin(), _visited.end(), false);
        _visited[static_cast<size_t>(start)] = true;
        return Visit(target, start);
    }

private:
    bool Visit(int32_t target, int32_t current) {
        for (const int32_t e : _edges[static_cast<size_t>(current)]) {
            const JoinEdge& edge = _joins[static_cast<size_t>(e)];
            const int32_t other = edge.child == current ? edge.parent : edge.child;
            if (_visited[static_cast<size_t>(other)]) {
                continue;
            }
            _visited[static_cast<size_t>(other)] = true;
            const bool hasShape = LinkHasShape(_bot, static_cast<size_t>(other));
            if (other == target && hasShape) {
                return true;
            }
            if ((edge.isHard || !hasShape) && Visit(target, other)) {
                return true;
            }
        }
        return false;
    }

    const BotPrefab& _bot;
    std::vector<JoinEdge> _joins;
    std::vector<std::vector<int32_t>> _edges;
    std::vector<bool> _visited;
};

} // namespace

bool IsContactImplicitlyDisabled(const BotPrefab& bot, int32_t i, int32_t j) {
    const int32_t n = static_cast<int32_t>(bot.links.size());
    if (i == j || i < 0 || j < 0 || i >= n || j >= n) {
        return false;
    }
    const int32_t start = std::min(i, j);
    const int32_t target = std::max(i, j);
    if (!LinkHasShape(bot, static_cast<size_t>(start)) || !LinkHasShape(bot, static_cast<size_t>(target))) {
        return false;
    }
    return JoinWalk(bot).Reaches(start, target);
}

BotContactProbe::BotContactProbe(const BotPrefab& bot, tarvo::Context* context, IBotLoader& loader, tarvo::Error& error)
    : _context(context), _bot(bot) {
    if (!error.IsOK()) {
        return;
    }
    if (context == nullptr) {
        TARVO_SET_ERROR(error, "BotContactProbe: null context");
        return;
    }
    _scene = context->CreateScene("BotContactProbe");
    if (_scene == nullptr) {
        TARVO_SET_ERROR(error, "BotContactProbe: failed to create scene");
        return;
    }
    // One iteration of a negligible step: the pose is only looked at, never solved for.
    tarvo::SolverParams solver = _scene->GetSolverParams();
    solver.nonLinearSolver.maxIter = 1;
    solver.nonLinearSolver.verbosity = tarvo::VerbosityLevel::Silent;
    solver.linearSolver.verbosity = tarvo::VerbosityLevel::Silent;
    _scene->SetSolverParams(solver, error);
    if (!error.IsOK()) {
        return;
    }
    _scene->SetGravity({0.0f, 0.0f, 0.0f});
    // The poses are read against the built bot's degrees of freedom.
    RebuildBotData(_bot, error);
    _actor = AddToScene(_bot, _scene, loader, error);
    if (!error.IsOK()) {
        _actor = nullptr;
        return;
    }
    if (_actor == nullptr) {
        TARVO_SET_ERROR(error, "BotContactProbe: failed to add bot to scene");
        return;
    }
    const tarvo::Span<const tarvo::ActorHandle> links = _actor->GetNestedLinkActors(error);
    if (!error.IsOK()) {
        return;
    }
    _linkHandles.resize(links.size(), 0);
    _queryHandles.resize(links.size(), 0);
    _linkIndices.max_load_factor(1.0f);
    _linkIndices.reserve(links.size());
    for (size_t i = 0; i < links.size() && error.IsOK(); ++i) {
        _linkHandles[i] = links[i].value;
        _linkIndices[links[i].value] = static_cast<int32_t>(i);
        tarvo::Actor* link = _scene->GetActor(links[i]);
        if (link != nullptr && link->SupportsQuery(tarvo::QueryType::ContactPoints)) {
            _queryHandles[i] = link->RegisterQuery(tarvo::QueryType::ContactPoints, error).value;
        }
    }
    // Links standing in each other are told apart at creation (every joint at zero) and again at
    // the first step: the probe takes that step at zero, so that no probed pose is taken for the
    // pose the bot is built in.
    if (error.IsOK() && _actor->GetNumDofs() > 0) {
        const std::vector<float> zero(_bot.defaultPose.size(), 0.0f);
        const tarvo::DynamicArray<float> actorPose =
            BuildArticulatedPoseFromBotPose(_bot, {zero.data(), zero.size()}, _actor->GetNumDofs());
        _actor->SetArticulatedPoseFromJoints({actorPose.data(), actorPose.size()}, error);
    }
    if (error.IsOK()) {
        _scene->Step(1e-5);
    }
}

BotContactProbe::~BotContactProbe() {
    if (_context != nullptr && _scene != nullptr) {
        _context->DestroyScene(_scene);
    }
}

tarvo::DynamicArray<LinkPair> BotContactProbe::DetectCollidingLinks(tarvo::Span<const float> pose,
                                                                    tarvo::Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    if (_actor == nullptr) {
        TARVO_SET_ERROR(error, "BotContactProbe::DetectCollidingLinks: invalid probe");
        return {};
    }
    const int32_t dofs = _actor->GetNumDofs();
    if (dofs > 0) {
        const tarvo::DynamicArray<float> actorPose = BuildArticulatedPoseFromBotPose(_bot, pose, dofs);
        _actor->SetArticulatedPoseFromJoints({actorPose.data(), actorPose.size()}, error);
        if (!error.IsOK()) {
            return {};
        }
    }
    // Short enough that nothing moves measurably, long enough that the links' inertia over the step
    // squared (10^10 times their mass) leaves their blocks invertible in single precision: a
    // nanosecond made it 10^18, and the step, whose linear solve then fails, reported no contact.
    _scene->Step(1e-5);
    std::set<LinkPair> pairs;
    for (size_t i = 0; i < _linkHandles.size(); ++i) {
        if (_queryHandles[i] == 0) {
            continue;
        }
        tarvo::Actor* link = _scene->GetActor(tarvo::ActorHandle{{_linkHandles[i]}});
        if (link == nullptr) {
            continue;
        }
        const tarvo::Span<const tarvo::QueryContactPoint> points = link->GetContactPoints(error);
        if (!error.IsOK()) {
            return {};
        }
        for (const tarvo::QueryContactPoint& point : points) {
            const auto a = _linkIndices.find(point.actorA.value);
            const auto b = _linkIndices.find(point.actorB.value);
            if (a != _linkIndices.end() && b != _linkIndices.end() && a->second != b->second) {
                pairs.emplace(std::min(a->second, b->second), std::max(a->second, b->second));
            }
        }
    }
    tarvo::DynamicArray<LinkPair> result;
    result.reserve(pairs.size());
    for (const LinkPair& pair : pairs) {
        result.push_back(pair);
    }
    return result;
}

} // namespace ordwin::robotics
