// Writing bots as URDF robot descriptions.

#include "bot_errors.h"
#include "ordwin_robotics/robotics.h"

namespace ordwin::robotics {

void SaveToUrdfFile(const BotPrefab&, const std::filesystem::path&, tarvo::Error& error) {
    TARVO_SET_ERROR(error, "not implemented");
}

} // namespace ordwin::robotics
