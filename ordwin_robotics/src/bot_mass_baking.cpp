// Link mass properties baked from the engine's bodies of their collision shapes.

#include "ordwin_robotics/robotics.h"

namespace ordwin::robotics {

void BakeMassProperties(BotPrefab&, tarvo::Context*, IBotLoader&, tarvo::Error& error) {
    TARVO_SET_ERROR(error, "not implemented");
}

void BakeMassProperties(ModBotPrefab&, tarvo::Context*, IBotLoader&, tarvo::Error& error) {
    TARVO_SET_ERROR(error, "not implemented");
}

} // namespace ordwin::robotics
