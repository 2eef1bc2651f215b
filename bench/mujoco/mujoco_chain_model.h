#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <mujoco/mujoco.h>
#include <unistd.h>

// The peers' seven-joint arm and its longer chains as MuJoCo models: a fixed base at (0, 0, 1),
// links 0.3 m along their local x with the centre of mass at (0.15, 0, 0), 1 kg, the principal
// inertia of a solid cylinder (r = 0.02 m, L = 0.3 m), hinges at the link origins about z, y, z,
// ...; time step 0.002 s, contact disabled, MuJoCo's default gravity (0, 0, -9.81).
namespace bench {

// Bodies first .. first + count - 1 of the chain as nested MJCF bodies, each with its hinge at its
// origin; `inner` goes inside the last one.
inline std::string ChainBodies(int first, int count, const std::string& inner) {
    std::ostringstream xml;
    for (int i = first; i < first + count; ++i) {
        xml << "<body pos=\"" << (i == 0 ? "0 0 1" : "0.3 0 0") << "\"><joint type=\"hinge\" axis=\""
            << (i % 2 == 0 ? "0 0 1" : "0 1 0")
            << "\"/><inertial pos=\"0.15 0 0\" mass=\"1\" diaginertia=\"0.0002 0.0076 0.0076\"/>";
    }
    xml << inner;
    for (int i = 0; i < count; ++i) {
        xml << "</body>";
    }
    return xml.str();
}

// The chain as MJCF. MuJoCo's XML reader refuses elements nested deeper than 100, so chains of
// more than 60 bodies continue in included files of at most 60 bodies each (an included file is
// read on its own and its bodies are placed where it is included).
inline mjModel* LoadChainModel(int links, char* message, int messageSize) {
    constexpr int kBodiesPerFile = 60;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tarvo_chain_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const int parts = (links + kBodiesPerFile - 1) / kBodiesPerFile;
    for (int part = parts - 1; part >= 0; --part) {
        const int first = part * kBodiesPerFile;
        const int count = std::min(kBodiesPerFile, links - first);
        const std::string inner =
            part + 1 < parts ? "<include file=\"part" + std::to_string(part + 1) + ".xml\"/>" : "";
        std::ofstream file(folder / ("part" + std::to_string(part) + ".xml"));
        if (part == 0) {
            file << "<mujoco><option timestep=\"0.002\"><flag contact=\"disable\"/></option><worldbody>"
                 << ChainBodies(first, count, inner) << "</worldbody></mujoco>";
        } else {
            file << "<mujoco>" << ChainBodies(first, count, inner) << "</mujoco>";
        }
    }
    mjModel* model = mj_loadXML((folder / "part0.xml").c_str(), nullptr, message, messageSize);
    std::filesystem::remove_all(folder);
    return model;
}

} // namespace bench
