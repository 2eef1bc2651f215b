// Image-based lighting loaded through the resource manager on the no-op back-end: cmgen's KTX
// pair and face folder (made at build time), equirectangular images, and the failures.

#include <gtest/gtest.h>

#include <stb_image_write.h>
#include <tinyexr.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <filament/Texture.h>

#include "resource_manager_fixture.h"
#include "tarvo_renderer/ibl/ibl.h"

namespace tarvo_renderer::testing {
namespace {

using tarvo::LogChannel;

const fs::path kFixtures = TARVO_IBL_FIXTURE_DIR;

class IblTest : public ResourceManagerTest {
protected:
    // A copy of cmgen's face folder that a test may change.
    fs::path CopyFaces() {
        const fs::path faces = _folder / "faces";
        fs::copy(kFixtures / "faces" / "env", faces);
        return faces;
    }

    std::string WriteHdr(const std::string& name, int width, int height) {
        const std::vector<float> pixels(static_cast<size_t>(width) * height * 3, 0.5f);
        const std::string path = PathOf(name);
        EXPECT_NE(stbi_write_hdr(path.c_str(), width, height, 3, pixels.data()), 0);
        return path;
    }

    std::string WritePng(const std::string& name, int width, int height, int channels) {
        const std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * channels, 200);
        const std::string path = PathOf(name);
        EXPECT_NE(stbi_write_png(path.c_str(), width, height, channels, pixels.data(), width * channels), 0);
        return path;
    }

    // The first spherical-harmonics coefficient as cmgen wrote it in sh.txt.
    static filament::math::float3 FirstCoefficient(const fs::path& shFile) {
        std::ifstream in(shFile);
        std::string line;
        std::getline(in, line);
        filament::math::float3 c(0.0f);
        std::sscanf(line.c_str(), "(%f,%f,%f)", &c.r, &c.g, &c.b);
        return c;
    }

    size_t IblLineCount() {
        size_t count = 0;
        for (const std::string& line : Lines(LogChannel::Error)) {
            count += line.rfind("[IBL]", 0) == 0 ? 1 : 0;
        }
        return count;
    }
};

void ExpectLoaded(const IBL* ibl, bool harmonics) {
    ASSERT_NE(ibl, nullptr);
    EXPECT_EQ(ibl->GetType(), ResourceType::IBL);
    EXPECT_NE(ibl->GetIndirectLight(), nullptr);
    EXPECT_NE(ibl->GetSkybox(), nullptr);
    EXPECT_EQ(ibl->HasSphericalHarmonics(), harmonics);
}

// The KTX pair named after the folder is preferred: its folder also holds sh.txt but no faces, so
// the face route would fail. Its harmonics are cmgen's.
TEST_F(IblTest, KtxPairIsPreferredAndCarriesHarmonics) {
    const fs::path folder = kFixtures / "studio";
    IBL* ibl = _resources->LoadIbl(tarvo::Path(folder.string()));
    ExpectLoaded(ibl, true);
    const filament::math::float3 expected = FirstCoefficient(folder / "sh.txt");
    EXPECT_GT(expected.g, expected.r);
    EXPECT_NEAR(ibl->GetSphericalHarmonics()[0].r, expected.r, 1e-3f);
    EXPECT_NEAR(ibl->GetSphericalHarmonics()[0].g, expected.g, 1e-3f);
    EXPECT_EQ(ibl->GetName(), "studio");
    EXPECT_TRUE(Logged(LogChannel::Info, "Loaded IBL: " + folder.string()));
    // Registered once: a second load hands out the same object.
    EXPECT_EQ(_resources->LoadIbl(tarvo::Path(folder.string())), ibl);
}

TEST_F(IblTest, FaceFolderLoadsEveryLevelItHas) {
    const fs::path faces = CopyFaces();
    // A missing face of a later reflection level is logged and the load goes on.
    fs::remove(faces / "m3_px.rgb32f");
    IBL* ibl = _resources->LoadIbl(tarvo::Path(faces.string()));
    ExpectLoaded(ibl, true);
    EXPECT_TRUE(Logged(LogChannel::Error, "[IBL] The face m3_px.rgb32f does not exist"));
    EXPECT_NEAR(ibl->GetSphericalHarmonics()[0].g, FirstCoefficient(faces / "sh.txt").g, 1e-6f);
}

TEST_F(IblTest, FailedLoadsLeaveNothingRegistered) {
    struct Case {
        const char* name;
        std::function<std::string()> make; // returns the path to load
        std::string line;                  // the Error line expected; empty: no "[IBL]" line at all
    };
    const Case cases[] = {
        {"square HDR", [&] { return WriteHdr("square.hdr", 2048, 2048); },
         "[IBL] Not an equirectangular image: " + PathOf("square.hdr")},
        {"RGBA PNG", [&] { return WritePng("rgba.png", 64, 32, 4); },
         "[IBL] Could not decode image: " + PathOf("rgba.png")},
        {"EXR in upper case goes to stb_image",
         [&] {
             const std::vector<float> rgb(64 * 32 * 3, 0.5f);
             const std::string path = PathOf("env.EXR");
             const char* error = nullptr;
             EXPECT_EQ(SaveEXR(rgb.data(), 64, 32, 3, 0, path.c_str(), &error), TINYEXR_SUCCESS);
             return path;
         },
         "[IBL] Could not decode image: " + PathOf("env.EXR")},
        {"missing file", [&] { return PathOf("none.hdr"); }, "The specified IBL path does not exist: " + PathOf("none.hdr")},
        {"sh.txt of eight lines",
         [&] {
             const fs::path faces = CopyFaces();
             std::vector<std::string> lines;
             std::ifstream in(faces / "sh.txt");
             for (std::string line; std::getline(in, line);) {
                 lines.push_back(line);
             }
             in.close();
             std::ofstream out(faces / "sh.txt", std::ios::trunc);
             for (size_t i = 0; i < 8; ++i) {
                 out << lines[i] << "\n";
             }
             return faces.string();
         },
         ""},
        {"KTX pair without harmonics",
         [&] {
             // cmgen's skybox file carries no harmonics; as the "_ibl.ktx" of a pair it fails the
             // pair, and without sh.txt the folder.
             const fs::path folder = _folder / "faces" / "nosh";
             fs::create_directories(folder);
             fs::copy_file(kFixtures / "studio" / "studio_skybox.ktx", folder / "nosh_ibl.ktx");
             fs::copy_file(kFixtures / "studio" / "studio_skybox.ktx", folder / "nosh_skybox.ktx");
             return folder.string();
         },
         ""},
        {"wrong face size",
         [&] {
             const fs::path faces = CopyFaces();
             WritePng("faces/m0_nx.rgb32f", 8, 8, 4);
             return faces.string();
         },
         "[IBL] Face m0_nx.rgb32f has a wrong size 8 x 8, instead of 16 x 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(_folder / "faces", ec);
        const std::string path = c.make();
        const size_t iblLinesBefore = IblLineCount();
        EXPECT_EQ(_resources->LoadIbl(tarvo::Path(path)), nullptr);
        if (c.line.empty()) {
            EXPECT_EQ(IblLineCount(), iblLinesBefore);
        } else {
            EXPECT_TRUE(Logged(LogChannel::Error, c.line));
        }
        EXPECT_EQ(_resources->FindResourceByPath(tarvo::Path(path), true), nullptr);
    }
}

// ".hdr" and ".exr" reach the lighting loader from LoadResource, in any letter case.
TEST_F(IblTest, LoadResourceSendsEnvironmentImagesToTheLightingLoader) {
    for (const char* name : {"a.hdr", "b.HDR", "c.exr"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(_resources->LoadResource(tarvo::Path(PathOf(name))), nullptr);
        EXPECT_TRUE(Logged(LogChannel::Error, "The specified IBL path does not exist: " + PathOf(name)));
    }
    const std::vector<float> rgb(64 * 32 * 3, 0.5f);
    const char* error = nullptr;
    ASSERT_EQ(SaveEXR(rgb.data(), 64, 32, 3, 0, PathOf("env.exr").c_str(), &error), TINYEXR_SUCCESS);
    for (const std::string& image : {WriteHdr("env.hdr", 64, 32), PathOf("env.exr")}) {
        SCOPED_TRACE(image);
        Resource* loaded = _resources->LoadResource(tarvo::Path(image));
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->GetType(), ResourceType::IBL);
        EXPECT_FALSE(static_cast<IBL*>(loaded)->HasSphericalHarmonics());
        EXPECT_NE(static_cast<IBL*>(loaded)->GetIndirectLight(), nullptr);
    }
    // A path registered as another kind is not handed out as lighting.
    const std::string stl = Write("part.stl", std::string("solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\n"
                                                          "vertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid x\n"));
    ASSERT_NE(_resources->LoadRenderModel(tarvo::Path(stl)), nullptr);
    EXPECT_EQ(_resources->LoadIbl(tarvo::Path(stl)), nullptr);
    EXPECT_TRUE(Logged(LogChannel::Error, "Failed to cast resource to IBL: " + stl));
}

} // namespace
} // namespace tarvo_renderer::testing
