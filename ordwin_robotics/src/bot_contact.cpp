// Contact between a bot's links: the engine's own rule for joined links and the probe that finds
// the links touching in a pose.

#include "ordwin_robotics/bot_contact_probe.h"
#include "ordwin_robotics/robotics.h"

namespace ordwin::robotics {

bool IsContactImplicitlyDisabled(const BotPrefab&, int32_t, int32_t) {
    return false;
}

BotContactProbe::BotContactProbe(const BotPrefab& bot, tarvo::Context* context, IBotLoader&, tarvo::Error& error)
    : _context(context), _bot(bot) {
    TARVO_SET_ERROR(error, "not implemented");
}

BotContactProbe::~BotContactProbe() = default;

tarvo::DynamicArray<LinkPair> BotContactProbe::DetectCollidingLinks(tarvo::Span<const float>, tarvo::Error& error) {
    TARVO_SET_ERROR(error, "not implemented");
    return {};
}

} // namespace ordwin::robotics
