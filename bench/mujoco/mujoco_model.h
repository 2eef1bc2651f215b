#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <mujoco/mujoco.h>
#include <unistd.h>

namespace bench {

// A MuJoCo model, read from an XML text (through a temporary file named after `stem` and the
// process) or loaded already, and its data, both freed with it. Empty (model and data null) when MuJoCo refuses the
// text.
class MujocoModel {
public:
    // Takes a loaded model (may be null).
    explicit MujocoModel(mjModel* loaded) : model(loaded) {
        if (model != nullptr) {
            data = mj_makeData(model);
        }
    }
    MujocoModel(const std::string& xml, const std::string& stem) {
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / (stem + "_" + std::to_string(::getpid()) + ".xml");
        std::ofstream(path) << xml;
        char message[1000] = "";
        model = mj_loadXML(path.c_str(), nullptr, message, sizeof(message));
        std::filesystem::remove(path);
        if (model != nullptr) {
            data = mj_makeData(model);
        }
    }
    ~MujocoModel() {
        if (data != nullptr) {
            mj_deleteData(data);
        }
        if (model != nullptr) {
            mj_deleteModel(model);
        }
    }
    MujocoModel(const MujocoModel&) = delete;
    MujocoModel& operator=(const MujocoModel&) = delete;

    bool Ok() const { return data != nullptr; }

    mjModel* model = nullptr;
    mjData* data = nullptr;
};

} // namespace bench
