// Writes the seed of the state-restore fuzz corpus: the image of the harness's own registry.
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
    return 0;
}
