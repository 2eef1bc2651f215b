/*
 * Writes pixel buffers with WritePng, reads the files back through libpng and compares size,
 * format and bytes. The tests share the fixture's folder helpers and count the entries in that
 * folder, so a stray temporary file fails them. WritePng reports through a tarvo::Error that keeps
 * its first failure, which is why each call judged on its own gets a fresh one.
 */
#include <gtest/gtest.h>

#include <png.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mesh_file_test_util.h"
#include "tarvo_renderer/image_io.h"

namespace tarvo_renderer {
namespace {

namespace fs = std::filesystem;

// ok turns true only after both the pixels and the header were read. colorType starts at -1
// because 0 is a real PNG colour type, grey.
struct DecodedPng {
    bool ok = false;
    int width = 0;
    int height = 0;
    int colorType = -1;
    int bitDepth = 0;
    std::vector<uint8_t> pixels;
};

// Decodes a PNG file with libpng, the reference reader.
DecodedPng ReadPng(const std::string& path) {
    // Reads the file twice: libpng's simplified interface delivers the pixels, and the lower-level
    // one gives the colour type and bit depth as stored.
    DecodedPng result;
    png_image image{};
    // libpng refuses a png_image whose version is not set before the first call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return result;
    }
    result.width = static_cast<int>(image.width);
    result.height = static_cast<int>(image.height);
    result.pixels.resize(PNG_IMAGE_SIZE(image));
    // Keep the file's own channels: grey, RGB or RGBA.
    if (!png_image_finish_read(&image, nullptr, result.pixels.data(), 0, nullptr)) {
        return result;
    }
    // The colour type and depth from the header itself.
    FILE* file = std::fopen(path.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here with a non-zero value. The block is then skipped,
    // ok stays false, and the clean-up below runs on both paths.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_read_info(png, info);
        result.colorType = png_get_color_type(png, info);
        result.bitDepth = png_get_bit_depth(png, info);
        result.ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return result;
}

// The i / 7 term breaks the repetition that i * 37 alone would have every 256 bytes: byte 256 is
// 36, not 0 like byte 0. Shifted or swapped rows therefore show up in the comparison.
std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> pixels(size);
    for (size_t i = 0; i < size; ++i) {
        pixels[i] = static_cast<uint8_t>((i * 37 + i / 7) & 0xff);
    }
    return pixels;
}

using WritePngTest = testing::MeshFileTest;

TEST_F(WritePngTest, GreyRgbAndRgbaReadBackIdentical) {
    struct Case {
        int width;
        int height;
        int channels;
        int colorType;
    };
    // A width of 37 gives rows of 37 or 111 bytes, not multiples of four, so row padding would be
    // noticed.
    const Case cases[] = {
        {1, 1, 1, PNG_COLOR_TYPE_GRAY},
        {1, 1, 3, PNG_COLOR_TYPE_RGB},
        {1, 1, 4, PNG_COLOR_TYPE_RGBA},
        {37, 23, 1, PNG_COLOR_TYPE_GRAY},
        {37, 23, 3, PNG_COLOR_TYPE_RGB},
        {64, 48, 4, PNG_COLOR_TYPE_RGBA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.channels));
        const std::string path = PathOf("image.png");
        const std::vector<uint8_t> pixels = Pattern(size_t(c.width) * size_t(c.height) * size_t(c.channels));
        tarvo::Error error;
        WritePng(tarvo::Path(path), c.width, c.height, c.channels, pixels, error);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
        const DecodedPng png = ReadPng(path);
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.width, c.width);
        EXPECT_EQ(png.height, c.height);
        EXPECT_EQ(png.colorType, c.colorType);
        EXPECT_EQ(png.bitDepth, 8);
        EXPECT_EQ(png.pixels, pixels);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(_folder), fs::directory_iterator()), 1); // no sibling left
    EXPECT_TRUE(Messages().empty());
}

TEST_F(WritePngTest, RefusalsWriteNothing) {
    struct Case {
        int width;
        int height;
        int channels;
        size_t bytes;
        const char* message;
    };
    // Apart from the size cases, the byte counts fit the dimensions, so only the intended rule can
    // refuse: 2 * 2 * 5 = 20. The last two lie one byte either side of 2 * 2 * 4 = 16.
    const Case cases[] = {
        {0, 2, 4, 0, "PNG dimensions must be positive."},
        {2, -1, 4, 0, "PNG dimensions must be positive."},
        // Both wrong: the first failure is kept.
        {0, 2, 2, 0, "PNG dimensions must be positive."},
        {2, 2, 2, 8, "PNG channels must be 1, 3 or 4."},
        {2, 2, 5, 20, "PNG channels must be 1, 3 or 4."},
        {2, 2, 4, 15, "PNG pixel buffer size does not match width*height*channels."},
        {2, 2, 4, 17, "PNG pixel buffer size does not match width*height*channels."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::vector<uint8_t> pixels(c.bytes, 7);
        tarvo::Error error;
        WritePng(tarvo::Path(PathOf("refused.png")), c.width, c.height, c.channels, pixels, error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_STREQ(error.GetFile(), "tarvo_renderer/src/image_io");
    }
    // A path in a folder that does not exist.
    tarvo::Error error;
    // The missing parent folder must not be created on the way to the failure.
    WritePng(tarvo::Path(PathOf("missing/out.png")), 1, 1, 1, Pattern(1), error);
    EXPECT_STREQ(error.GetMessage(), "Failed to write PNG file.");
    EXPECT_FALSE(fs::exists(_folder / "missing"));

    // An earlier failure: nothing is touched.
    tarvo::Error earlier;
    // The error is already set on entry, so WritePng has to return without writing and without
    // replacing the message.
    TARVO_SET_ERROR(earlier, "earlier");
    WritePng(tarvo::Path(PathOf("late.png")), 1, 1, 1, Pattern(1), earlier);
    EXPECT_STREQ(earlier.GetMessage(), "earlier");

    EXPECT_TRUE(fs::is_empty(_folder));
    EXPECT_TRUE(Messages().empty());
}

TEST_F(WritePngTest, ReplacesAnExistingFileAndKeepsItOnAFailedWrite) {
    const std::string path = PathOf("capture.png");
    Write("capture.png", std::string("previous contents"));
    tarvo::Error error;
    const std::vector<uint8_t> pixels = Pattern(4 * 4 * 4);
    WritePng(tarvo::Path(path), 4, 4, 4, pixels, error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_EQ(ReadPng(path).pixels, pixels);

    // A file size limit makes the disk look full to a child process: the write fails, is reported,
    // and the previous image stays whole.
    const std::string before = ReadBytes(path);
    // The limit is set in a child process because it would otherwise hold for the rest of the test
    // run. SIGXFSZ is ignored since its default action ends the process; the write then returns an
    // error instead. The new image has 64 * 64 * 4 = 16384 raw bytes against a limit of 200.
    // Expectations failing in the child would not reach the parent, so the three results are
    // folded into the exit code, and they are computed before the folder is removed.
    EXPECT_EXIT(
        {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = 200;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            tarvo::Error childError;
            WritePng(tarvo::Path(path), 64, 64, 4, Pattern(64 * 64 * 4), childError);
            const bool reported = std::string(childError.GetMessage()) == "Failed to write PNG file.";
            const bool kept = ReadBytes(path) == before;
            const bool clean = std::distance(fs::directory_iterator(_folder), fs::directory_iterator()) == 1;
            // The child skips TearDown: remove its own folder.
            std::error_code ec;
            fs::remove_all(_folder, ec);
            std::_Exit(reported && kept && clean ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace tarvo_renderer
