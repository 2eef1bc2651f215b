/*
 * Builds image-based lighting for Filament: a reflections cubemap, a skybox cubemap, and the
 * IndirectLight and Skybox that use them. The cubemaps come from one of three sources: an
 * equirectangular image converted and prefiltered on the GPU, a pair of KTX files, or a folder of
 * face images with a text file of spherical harmonics. LoadFromDirectory tries the KTX pair first
 * and falls back to the faces. Each path must fill both texture members before it calls
 * BuildLightAndSkybox. Pixel memory handed to Filament is released by a callback, not by the
 * loader.
 */
#include "tarvo_renderer/ibl/ibl.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <filament/Engine.h>
#include <filament/IndirectLight.h>
#include <filament/Skybox.h>
#include <filament/Texture.h>
#include <filament-iblprefilter/IBLPrefilterContext.h>
#include <image/KtxBundle.h>
#include <image/KtxUtility.h>
#include <stb_image.h>
#include <tinyexr.h>
#include <utils/Path.h>

#include "tarvo_core/utils/log.h"

namespace tarvo_renderer {

namespace {

// In lux, the unit Filament takes for an indirect light; the three load paths share it through
// BuildLightAndSkybox.
constexpr float kIndirectLightIntensity = 30000.0f;
// The order is Filament's cubemap face order. A name's index is also the position of that face in
// the upload buffer, so reordering the names would swap faces.
constexpr const char* kFaceNames[6] = {"px", "nx", "py", "ny", "pz", "nz"};

// Has the signature of Filament's buffer callback. It matches std::malloc, so it may only be
// attached to buffers from that allocator.
void FreeWithStdFree(void* buffer, size_t, void*) { std::free(buffer); }

// A whole file's bytes; empty when it cannot be read.
std::vector<uint8_t> ReadBytes(const std::string& file) {
    // Binary mode matters on platforms that translate line endings, since pixel bytes can equal a
    // newline or carriage return.
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Radiance RGBE images (".hdr") are read here rather than by stb_image: Filament's gltfio exports
// its own stb_image built without Radiance support, and which copy the process's stbi_* symbols
// bind to depends on the order libraries were loaded (it differs under the sanitizers). Returns
// three floats per pixel, malloc'd; null when the file is not a Radiance image or is malformed.
float* DecodeRadiance(const std::string& file, int& width, int& height) {
    const std::vector<uint8_t> bytes = ReadBytes(file);
    size_t at = 0;
    // Reads up to the next newline and moves past it. A last line without a newline counts as a
    // failure and leaves the position where it was, so a truncated header cannot pass for a
    // complete one.
    auto readLine = [&](std::string& line) {
        size_t end = at;
        while (end < bytes.size() && bytes[end] != '\n') {
            ++end;
        }
        if (end >= bytes.size()) {
            return false;
        }
        line.assign(reinterpret_cast<const char*>(bytes.data()) + at, end - at);
        at = end + 1;
        return true;
    };
    std::string line;
    // rfind with position 0 is a prefix test: it matches only at the start of the line.
    if (!readLine(line) || (line.rfind("#?RADIANCE", 0) != 0 && line.rfind("#?RGBE", 0) != 0)) {
        return nullptr;
    }
    // The header ends at the first empty line. Only FORMAT is checked; other header lines are
    // skipped. If the data runs out before the empty line, the resolution line below cannot be
    // read either and the result is null.
    while (readLine(line) && !line.empty()) {
        if (line.rfind("FORMAT=", 0) == 0 && line != "FORMAT=32-bit_rle_rgbe") {
            return nullptr;
        }
    }
    // Only the standard orientation: rows top to bottom, columns left to right.
    int h = 0;
    int w = 0;
    char tail = 0;
    // The trailing %c detects extra text: "-Y 512 +X 1024" converts two values and passes, while
    // anything after the width makes it three and fails. Both sides are limited to 65536 before
    // they size an allocation.
    if (!readLine(line) || std::sscanf(line.c_str(), "-Y %d +X %d%c", &h, &w, &tail) != 2 || w <= 0 || h <= 0 ||
        w > (1 << 16) || h > (1 << 16)) {
        return nullptr;
    }
    const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
    std::vector<uint8_t> rgbe(pixels * 4);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = rgbe.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
        // Chosen anew for each row. A run-length row starts with 2, 2 and the width in two bytes,
        // whose top bit must be clear, hence the limit of 32767. Other rows are read as plain
        // four-byte pixels.
        const bool runLength = w >= 8 && w < 32768 && at + 4 <= bytes.size() && bytes[at] == 2 &&
                               bytes[at + 1] == 2 && (bytes[at + 2] & 0x80) == 0;
        if (!runLength) {
            const size_t count = static_cast<size_t>(w) * 4;
            if (at + count > bytes.size()) {
                return nullptr;
            }
            std::memcpy(row, bytes.data() + at, count);
            at += count;
            continue;
        }
        // The row header repeats the width, high byte first: for 1024 the bytes are 4 and 0. A
        // mismatch means the data is out of step with the image.
        if (((bytes[at + 2] << 8) | bytes[at + 3]) != w) {
            return nullptr;
        }
        at += 4;
        // Each of the four components of the row is stored on its own, as runs and literals.
        for (int c = 0; c < 4; ++c) {
            int x = 0;
            while (x < w) {
                if (at >= bytes.size()) {
                    return nullptr;
                }
                // A count above 128 is a run: 131 followed by 7 gives three 7s. Up to 128 it is a
                // literal: 3 is followed by three separate bytes.
                int count = bytes[at++];
                const bool run = count > 128;
                if (run) {
                    count -= 128;
                }
                // A zero count would never advance x and loop forever. The other two tests keep
                // writes inside the row and reads inside the file; a run needs one more byte, a
                // literal needs count bytes.
                if (count == 0 || x + count > w || at + (run ? 1 : static_cast<size_t>(count)) > bytes.size()) {
                    return nullptr;
                }
                // Components are stored one after another but written interleaved, hence the
                // stride of 4. The read position stays put during the loop and moves on
                // afterwards.
                for (int i = 0; i < count; ++i, ++x) {
                    row[static_cast<size_t>(x) * 4 + static_cast<size_t>(c)] = run ? bytes[at] : bytes[at + i];
                }
                at += run ? 1 : static_cast<size_t>(count);
            }
        }
    }
    auto* rgb = static_cast<float*>(std::malloc(pixels * 3 * sizeof(float)));
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = rgbe.data() + i * 4;
        // The fourth byte is an exponent shared by the three colours, biased by 128; the further 8
        // turns a byte into a fraction of 256. With exponent 129 the scale is 1/128, so a byte of
        // 128 becomes 1.0. Exponent 0 means black.
        const float scale = p[3] == 0 ? 0.0f : std::ldexp(1.0f, static_cast<int>(p[3]) - (128 + 8));
        for (int c = 0; c < 3; ++c) {
            rgb[i * 3 + static_cast<size_t>(c)] = static_cast<float>(p[c]) * scale;
        }
    }
    // The outputs are written only on success, so a caller that tries another decoder after null
    // still has its own values.
    width = w;
    height = h;
    return rgb;
}

// The equirectangular image as three floats per pixel, malloc'd; null when it cannot be decoded.
// channels is what the file holds.
float* DecodeEquirect(const utils::Path& file, int& width, int& height, int& channels) {
    width = height = channels = 0;
    // The extension test is case-sensitive: "EXR" goes to stb_image, which cannot read it.
    if (file.getExtension() == "exr") {
        float* rgba = nullptr;
        const char* error = nullptr;
        if (LoadEXR(&rgba, &width, &height, file.c_str(), &error) != TINYEXR_SUCCESS) {
            FreeEXRErrorMessage(error);
            return nullptr;
        }
        // tinyexr hands out RGBA whatever the file holds; the alpha channel is dropped.
        const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
        auto* rgb = static_cast<float*>(std::malloc(pixels * 3 * sizeof(float)));
        for (size_t i = 0; i < pixels; ++i) {
            std::memcpy(rgb + i * 3, rgba + i * 4, 3 * sizeof(float));
        }
        std::free(rgba);
        channels = 3;
        return rgb;
    }
    // Recognised by content, not by extension, so every file that is not ".exr" is tried here
    // first. Null passes it on to stb_image.
    if (float* radiance = DecodeRadiance(file.c_str(), width, height)) {
        channels = 3;
        return radiance;
    }
    // channels keeps the count found in the file, although the pixels are converted to three
    // floats below. LoadFromEquirect uses it to refuse, for example, a four-channel PNG.
    if (stbi_info(file.c_str(), &width, &height, &channels) == 0) {
        return nullptr;
    }
    int decodedChannels = 0;
    return stbi_loadf(file.c_str(), &width, &height, &decodedChannels, 3);
}

// Loads one level of a cubemap from six ".rgb32f" faces (packed R11F_G11F_B10F texels stored as
// 8-bit RGBA images), creating the cubemap in the slot at level 0.
bool LoadCubemapFaces(filament::Engine& engine, filament::Texture*& slot, const utils::Path& folder, size_t level,
                      const std::string& prefix) {
    // The first face sets the size that the other five must match.
    const std::string firstName = prefix + kFaceNames[0] + ".rgb32f";
    const utils::Path first = folder + utils::Path(firstName);
    if (!first.exists()) {
        TARVO_LOG_ERROR("[IBL] The face %s does not exist", firstName.c_str());
        return false;
    }
    int w = 0, h = 0, n = 0;
    stbi_info(first.c_str(), &w, &h, &n);
    if (w != h) {
        TARVO_LOG_ERROR("[IBL] Cubemap face width != height");
        return false;
    }
    const size_t size = static_cast<size_t>(w);
    if (level == 0) {
        // An empty prefix is the skybox, which needs a single level. Prefixed faces are
        // reflections and get a full mip chain: a size of 256 gives ilogb 8, plus 1, so 9 levels.
        const uint8_t levels = prefix.empty() ? 1 : static_cast<uint8_t>(std::ilogb(static_cast<double>(size)) + 1);
        if (slot != nullptr) {
            engine.destroy(slot);
        }
        // The texture exists from here on, even if a face below fails. Callers must therefore
        // clean up the slot when level 0 returns false.
        slot = filament::Texture::Builder()
                   .width(static_cast<uint32_t>(size))
                   .height(static_cast<uint32_t>(size))
                   .levels(levels)
                   .format(filament::Texture::InternalFormat::R11F_G11F_B10F)
                   .sampler(filament::Texture::Sampler::SAMPLER_CUBEMAP)
                   .build(engine);
    }
    // Each packed texel takes four bytes. The six faces share one allocation, so a single upload
    // covers the level and nothing is uploaded unless all six decode.
    const size_t faceBytes = size * size * 4;
    auto* buffer = static_cast<uint8_t*>(std::malloc(faceBytes * 6));
    for (int face = 0; face < 6; ++face) {
        const std::string name = prefix + kFaceNames[face] + ".rgb32f";
        const utils::Path file = folder + utils::Path(name);
        if (!file.exists()) {
            TARVO_LOG_ERROR("[IBL] The face %s does not exist", name.c_str());
            std::free(buffer);
            return false;
        }
        int fw = 0, fh = 0, fn = 0;
        stbi_uc* pixels = stbi_load(file.c_str(), &fw, &fh, &fn, 4);
        if (pixels != nullptr && (static_cast<size_t>(fw) != size || static_cast<size_t>(fh) != size)) {
            TARVO_LOG_ERROR("[IBL] Face %s has a wrong size %d x %d, instead of %zu x %zu", name.c_str(), fw, fh, size,
                            size);
            stbi_image_free(pixels);
            std::free(buffer);
            return false;
        }
        // fn is the channel count in the file, not the four requested. The bytes are packed bits,
        // so a three-channel image padded with an alpha byte would yield wrong texels. Freeing
        // null pixels does nothing.
        if (pixels == nullptr || fn != 4) {
            TARVO_LOG_ERROR("[IBL] Could not decode face %s", name.c_str());
            stbi_image_free(pixels);
            std::free(buffer);
            return false;
        }
        std::memcpy(buffer + faceBytes * static_cast<size_t>(face), pixels, faceBytes);
        stbi_image_free(pixels);
    }
    filament::Texture::FaceOffsets offsets(faceBytes);
    // Filament takes over the buffer here and frees it through the callback once the upload is
    // done, so it must not be freed or changed afterwards.
    slot->setImage(engine, level,
                   filament::Texture::PixelBufferDescriptor(buffer, faceBytes * 6, filament::Texture::Format::RGB,
                                                            filament::Texture::Type::UINT_10F_11F_11F_REV, 1, 0, 0, 0,
                                                            FreeWithStdFree, nullptr),
                   offsets);
    return true;
}

// Runs when Filament has finished with the bundle's pixel data, which the texture upload reads in
// place.
void DeleteKtxBundle(void* bundle) { delete static_cast<image::KtxBundle*>(bundle); }

} // namespace

IBL::IBL(filament::Engine* engine, const std::string& name, const tarvo::Path& path)
    : Resource(engine, name, path, ResourceType::IBL) {}

// The light and skybox refer to the textures, so they are destroyed first.
IBL::~IBL() {
    filament::Engine* engine = GetEngine();
    if (_indirectLight != nullptr) {
        engine->destroy(_indirectLight);
    }
    if (_skybox != nullptr) {
        engine->destroy(_skybox);
    }
    DestroyTextures();
}

// Goes through the addresses of the members so that each is reset to null. That lets a failed load
// call it and the destructor call it again without destroying a texture twice.
void IBL::DestroyTextures() {
    filament::Engine* engine = GetEngine();
    for (filament::Texture** texture : {&_reflections, &_skyboxTexture, &_fogTexture}) {
        if (*texture != nullptr) {
            engine->destroy(*texture);
            *texture = nullptr;
        }
    }
}

void IBL::BuildLightAndSkybox(bool withIrradiance) {
    filament::Engine& engine = *GetEngine();
    filament::IndirectLight::Builder light;
    light.reflections(_reflections).intensity(kIndirectLightIntensity);
    if (withIrradiance) {
        // Three bands are nine coefficients, the number LoadFromDirectory reads from its text
        // file.
        light.irradiance(3, _sphericalHarmonics.data());
    }
    _indirectLight = light.build(engine);
    _skybox = filament::Skybox::Builder().environment(_skyboxTexture).showSun(true).build(engine);
}

bool IBL::LoadFromEquirect(const tarvo::Path& path) {
    const utils::Path file(path.ToString());
    if (!file.exists()) {
        return false;
    }
    int width = 0, height = 0, channels = 0;
    float* pixels = DecodeEquirect(file, width, height, channels);
    if (pixels == nullptr || channels != 3) {
        TARVO_LOG_ERROR("[IBL] Could not decode image: %s", file.getAbsolutePath().c_str());
        std::free(pixels);
        return false;
    }
    // A full panorama spans 360 by 180 degrees, so 2048 x 1024 passes and 1024 x 1024 does not.
    // The cubemap conversion relies on this ratio.
    if (2 * height != width) {
        TARVO_LOG_ERROR("[IBL] Not an equirectangular image: %s", file.getAbsolutePath().c_str());
        std::free(pixels);
        return false;
    }
    filament::Engine& engine = *GetEngine();
    // Asking for 0xff levels gives the full mip chain, as Filament limits the number to what the
    // size allows. The cubemap conversion expects that chain.
    filament::Texture* equirect = filament::Texture::Builder()
                                      .width(static_cast<uint32_t>(width))
                                      .height(static_cast<uint32_t>(height))
                                      .levels(0xff)
                                      .format(filament::Texture::InternalFormat::R11F_G11F_B10F)
                                      // Uploadable and sampleable; this Filament has no mipmap usage flag.
                                      .usage(filament::Texture::Usage::DEFAULT)
                                      .sampler(filament::Texture::Sampler::SAMPLER_2D)
                                      .build(engine);
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 * sizeof(float);
    // The decoded pixels belong to Filament from this call on, which is why only the earlier exits
    // free them.
    equirect->setImage(engine, 0,
                       filament::Texture::PixelBufferDescriptor(pixels, bytes, filament::Texture::Format::RGB,
                                                                filament::Texture::Type::FLOAT, 1, 0, 0, 0,
                                                                FreeWithStdFree, nullptr));
    {
        // The context and its filters go before anything else is destroyed on the engine.
        IBLPrefilterContext context(engine);
        IBLPrefilterContext::EquirectangularToCubemap toCubemap(context);
        // The skybox cubemap has to come first because the specular filter reads it to produce the
        // reflections. The equirectangular texture is only an input to this step and is dropped
        // right after.
        _skyboxTexture = toCubemap(equirect);
        engine.destroy(equirect);
        IBLPrefilterContext::SpecularFilter specular(context);
        _reflections = specular(_skyboxTexture);
    }
    BuildLightAndSkybox(false);
    return true;
}

bool IBL::LoadFromKtx(const std::string& prefix) {
    const utils::Path iblFile(prefix + "_ibl.ktx");
    const utils::Path skyboxFile(prefix + "_skybox.ktx");
    // Both files are required. False here lets LoadFromDirectory go on to the face images.
    if (!iblFile.exists() || !skyboxFile.exists()) {
        return false;
    }
    const std::vector<uint8_t> iblBytes = ReadBytes(iblFile.getPath());
    const std::vector<uint8_t> skyboxBytes = ReadBytes(skyboxFile.getPath());
    auto* ibl = new image::KtxBundle(iblBytes.data(), static_cast<uint32_t>(iblBytes.size()));
    auto* sky = new image::KtxBundle(skyboxBytes.data(), static_cast<uint32_t>(skyboxBytes.size()));
    // Done before any texture is created, so on failure the two bundles are all there is to
    // release. After the createTexture calls they belong to the callbacks.
    if (!ibl->getSphericalHarmonics(_sphericalHarmonics.data())) {
        delete ibl;
        delete sky;
        return false;
    }
    _hasSphericalHarmonics = true;
    filament::Engine* engine = GetEngine();
    _skyboxTexture = image::ktx::createTexture(engine, *sky, false, DeleteKtxBundle, sky);
    _reflections = image::ktx::createTexture(engine, *ibl, false, DeleteKtxBundle, ibl);
    // The harmonics stay on the object; cmgen's reflections carry the irradiance they need.
    BuildLightAndSkybox(false);
    return true;
}

bool IBL::LoadFromDirectory(const tarvo::Path& path) {
    const utils::Path folder(path.ToString());
    // The files are named after the folder: "studio" is expected to hold studio_ibl.ktx and
    // studio_skybox.ktx.
    if (LoadFromKtx((folder + utils::Path(folder.getName())).getPath())) {
        return true;
    }
    const utils::Path shFile = folder + utils::Path("sh.txt");
    if (!shFile.exists()) {
        return false;
    }
    std::ifstream sh(shFile.getPath());
    std::string line;
    // Expects nine lines such as "(0.5,0.4,0.3)", one per coefficient; text after the bracket is
    // ignored. The flag below is set only once all nine have been read.
    for (size_t i = 0; i < 9; ++i) {
        filament::math::float3& c = _sphericalHarmonics[i];
        if (!std::getline(sh, line) || std::sscanf(line.c_str(), "(%f,%f,%f)", &c.r, &c.g, &c.b) != 3) {
            return false;
        }
    }
    _hasSphericalHarmonics = true;
    filament::Engine& engine = *GetEngine();
    // Level 0 must come first: it creates the texture and fixes the number of levels, while later
    // calls only upload into it.
    if (!LoadCubemapFaces(engine, _reflections, folder, 0, "m0_")) {
        DestroyTextures();
        return false;
    }
    const size_t levels = _reflections->getLevels();
    for (size_t level = 1; level < levels; ++level) {
        // A missing level is logged by the face loader and otherwise left as it is.
        LoadCubemapFaces(engine, _reflections, folder, level, "m" + std::to_string(level) + "_");
    }
    // The empty prefix selects px.rgb32f and its siblings. On failure the finished reflections are
    // dropped too, so no half-loaded set remains.
    if (!LoadCubemapFaces(engine, _skyboxTexture, folder, 0, "")) {
        DestroyTextures();
        return false;
    }
    BuildLightAndSkybox(true);
    return true;
}

} // namespace tarvo_renderer
