/*
 * Writes one fuzz input to a URDF file in a per-process temporary folder, has the library read it,
 * and checks the resulting bot and its mesh references link by link. A file the reader refuses
 * passes; false means that an accepted one broke a rule. Calls share the one input file, so they
 * must not overlap within a process.
 */
#include "urdf_fuzz_target.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ordwin_robotics/robotics.h"

namespace ordwin_robotics_fuzz {

namespace {

const std::filesystem::path& InputFolder() {
    static const std::filesystem::path folder = [] {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("ordwin_urdf_fuzz_" + std::to_string(::getpid())) / "urdf";
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

// The error_code overload reports failure as false instead of throwing, so a missing or
// unreachable path just fails the check.
bool IsRegularFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

} // namespace

bool LoadUrdfAndCheck(const uint8_t* data, size_t size, bool* loaded) {
    const std::filesystem::path file = InputFolder() / "input.urdf";
    {
        std::ofstream stream(file, std::ios::binary | std::ios::trunc);
        stream.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ordwin::robotics::UrdfMeshReferences references;
    tarvo::Error error;
    const ordwin::robotics::BotPrefab bot = ordwin::robotics::LoadBotPrefabFromUrdfFile(file.string(), references, error);
    // Set before the checks, so it can be true while the function returns false.
    if (loaded != nullptr) {
        *loaded = error.IsOK();
    }
    if (!error.IsOK()) {
        return true;
    }
    // The loop below indexes references.links with the bot's link index, so the counts must agree
    // first.
    if (bot.links.empty() || bot.joints.size() != bot.links.size() || references.links.size() != bot.links.size()) {
        return false;
    }
    for (size_t i = 0; i < bot.links.size(); ++i) {
        const ordwin::robotics::BotLinkPrefab& link = bot.links[i];
        if ((i == 0) != (link.parentLink < 0) || link.parentLink >= static_cast<int32_t>(i)) {
            return false;
        }
        if ((!link.renderModel.empty() && !IsRegularFile(link.renderModel)) ||
            (!link.shape.empty() && !IsRegularFile(link.shape))) {
            return false;
        }
        // Shapes the reader passes on are of sane sizes; colours lie in 0..1.
        for (const ordwin::robotics::UrdfPrimitive* shape :
             {&references.links[i].visualPrimitive, &references.links[i].collisionPrimitive}) {
            // How many entries of size are checked for each kind; with 0, for the remaining kinds,
            // the loop is skipped.
            const int sizes = shape->kind == ordwin::robotics::UrdfPrimitiveKind::Box        ? 3
                              : shape->kind == ordwin::robotics::UrdfPrimitiveKind::Cylinder ? 2
                              : shape->kind == ordwin::robotics::UrdfPrimitiveKind::Sphere   ? 1
                                                                                             : 0;
            for (int k = 0; k < sizes; ++k) {
                const float size = shape->size[static_cast<size_t>(k)];
                // Written as a negated range test because NaN fails both comparisons and is thus
                // refused; testing for below or above the limits would let it through. The colour
                // test below works the same way.
                if (!(size >= ordwin::robotics::kUrdfMinPrimitiveSize &&
                      size <= ordwin::robotics::kUrdfMaxPrimitiveSize)) {
                    return false;
                }
            }
        }
        if (link.color.has_value()) {
            for (float c : *link.color) {
                if (!(c >= 0.0f && c <= 1.0f)) {
                    return false;
                }
            }
        }
    }
    return true;
}

} // namespace ordwin_robotics_fuzz
