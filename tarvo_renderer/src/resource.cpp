/*
 * Stores the identity that resources share and derives resource names from paths.
 */
#include "tarvo_renderer/resource.h"

#include <cctype>
#include <utility>

namespace tarvo_renderer {

Resource::Resource(filament::Engine* engine, std::string name, tarvo::Path path, ResourceType type)
    : _engine(engine), _name(std::move(name)), _path(std::move(path)), _type(type) {}

Resource::~Resource() = default;

std::string Resource::GetNameFromPath(const tarvo::Path& path) {
    std::string stem = path.GetStem();
    const size_t dot = stem.rfind('.');
    if (dot == std::string::npos) {
        return stem;
    }
    // Only a final ".tarvo" is dropped, in any letter case: stem "robot.Tarvo" gives "robot",
    // while "arm.v2" stays whole.
    std::string tail = stem.substr(dot);
    for (char& c : tail) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (tail == ".tarvo") {
        stem.resize(dot);
    }
    return stem;
}

} // namespace tarvo_renderer
