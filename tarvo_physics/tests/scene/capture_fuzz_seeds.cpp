// Writes the seeds of the state-restore fuzz corpus: the images of the harness's own registry and
// of its stepped scenes, and images with one value a restore must refuse.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "capture_restore_fuzz_target.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::vector<uint8_t> image = tarvo::fuzz::CaptureRestoreSeedImage();
    std::ofstream(std::string(argv[1]) + "/baseline.tcap", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    for (const auto& [name, scene] : tarvo::fuzz::CaptureRestoreSceneSeedImages()) {
        std::ofstream(std::string(argv[1]) + "/" + name + ".tcap", std::ios::binary)
            .write(reinterpret_cast<const char*>(scene.data()), static_cast<std::streamsize>(scene.size()));
    }
    for (const auto& [name, damaged] : tarvo::fuzz::CaptureRestoreDamagedImages()) {
        std::ofstream(std::string(argv[1]) + "/refused_" + name + ".tcap", std::ios::binary)
            .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
    }
    return 0;
}
