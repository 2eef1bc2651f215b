// Writes the environment image the lighting tests use: a 64 x 32 Radiance HDR of one greenish
// colour, the input of the cmgen fixtures made at build time.
#include <stb_image_write.h>

#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    constexpr int kWidth = 64;
    constexpr int kHeight = 32;
    std::vector<float> pixels;
    for (int i = 0; i < kWidth * kHeight; ++i) {
        pixels.insert(pixels.end(), {0.2f, 0.9f, 0.3f});
    }
    return stbi_write_hdr(argv[1], kWidth, kHeight, 3, pixels.data()) != 0 ? 0 : 1;
}
