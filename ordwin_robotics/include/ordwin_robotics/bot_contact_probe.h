#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "ordwin_robotics/bot_prefab.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {
class Actor;
class Context;
class Scene;
} // namespace tarvo

namespace ordwin::robotics {

class IBotLoader;

// Two link indices of a bot, first < second.
using LinkPair = std::pair<int32_t, int32_t>;

// A private scene "BotContactProbe" holding one copy of the bot (its contact overrides applied),
// without gravity and with a single solver iteration, stepped by a negligible time so that the
// links' contact-point queries say which links touch in a given pose. Construction does nothing
// when the error already holds a failure; the scene goes with the probe. A probe belongs to the
// thread that made it, which must be bound to the context.
class BotContactProbe {
public:
    BotContactProbe(const BotPrefab& bot, tarvo::Context* context, IBotLoader& loader, tarvo::Error& error);
    ~BotContactProbe();
    BotContactProbe(const BotContactProbe&) = delete;
    BotContactProbe& operator=(const BotContactProbe&) = delete;

    // Whether the bot was built: false after a failed construction.
    bool HasBot() const { return _actor != nullptr; }
    tarvo::Actor* GetBotActor() const { return _actor; }

    // The pairs of different links in contact at the bot pose (one value per bot degree of
    // freedom, as MakeBotPose gives it), first < second, ascending, without repeats. Empty on
    // failure, and with "BotContactProbe::DetectCollidingLinks: invalid probe" for a probe that
    // holds no bot.
    tarvo::DynamicArray<LinkPair> DetectCollidingLinks(tarvo::Span<const float> pose, tarvo::Error& error);

private:
    tarvo::Context* _context = nullptr;
    tarvo::Scene* _scene = nullptr;
    tarvo::Actor* _actor = nullptr;
    BotPrefab _bot;
    tarvo::DynamicArray<uint64_t> _linkHandles;
    tarvo::DynamicArray<uint64_t> _queryHandles;
    std::unordered_map<uint64_t, int32_t> _linkIndices;
};

} // namespace ordwin::robotics
