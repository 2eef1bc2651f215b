#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <backend/PixelBufferDescriptor.h>
#include <filament/Camera.h>
#include <filament/Engine.h>
#include <filament/Renderer.h>
#include <filament/SwapChain.h>
#include <filament/View.h>
#include <filament/Viewport.h>
#include <math/mat4.h>
#include <math/vec2.h>
#include <math/vec4.h>

#include "tarvo_core/utils/error.h"
#include "tarvo_renderer/engine.h"
#include "tarvo_renderer/image_io.h"
#include "tarvo_renderer/offscreen_render_target.h"
#include "tarvo_renderer/path.h"

namespace tarvo_renderer::testing {

// An 8-bit RGBA picture read back from a render target, top row first.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;

    filament::math::int4 At(int x, int y) const {
        const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
    // The pixel a projected point falls in.
    filament::math::int4 At(const filament::math::float2& point) const {
        return At(static_cast<int>(point.x), static_cast<int>(point.y));
    }
    // The pixel nearest in colour to the wanted one within radius pixels around the point, for
    // one-pixel lines whose rasterisation may fall beside the projected point.
    filament::math::int4 Nearest(const filament::math::float2& point, const filament::math::int4& wanted,
                                 int radius = 2) const;
};

inline int ColorDistance(const filament::math::int4& a, const filament::math::int4& b) {
    return std::abs(a.x - b.x) + std::abs(a.y - b.y) + std::abs(a.z - b.z);
}

inline int Brightness(const filament::math::int4& c) { return c.x + c.y + c.z; }

inline filament::math::int4 Image::Nearest(const filament::math::float2& point, const filament::math::int4& wanted,
                                           int radius) const {
    filament::math::int4 best = At(point);
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            const int x = static_cast<int>(point.x) + dx;
            const int y = static_cast<int>(point.y) + dy;
            if (x >= 0 && y >= 0 && x < width && y < height &&
                ColorDistance(At(x, y), wanted) < ColorDistance(best, wanted)) {
                best = At(x, y);
            }
        }
    }
    return best;
}

// Pixel (column, row from the top) of a world point seen through the camera at the size.
inline filament::math::float2 Project(const filament::Camera& camera, const filament::math::float3& point, int width,
                                     int height) {
    const filament::math::mat4 clipFromWorld = camera.getProjectionMatrix() * camera.getViewMatrix();
    const filament::math::double4 clip = clipFromWorld * filament::math::double4(point, 1.0);
    const double x = clip.x / clip.w;
    const double y = clip.y / clip.w;
    return {static_cast<float>((x * 0.5 + 0.5) * width), static_cast<float>((0.5 - y * 0.5) * height)};
}

// Saves the picture under the build folder for a person to look at.
inline void SavePng(const Image& image, const std::string& name) {
    tarvo::Error error;
    WritePng(tarvo::Path(std::string(TARVO_RENDERER_PIXEL_OUTPUT_DIR) + "/" + name), image.width, image.height, 4,
             image.rgba, error);
    EXPECT_TRUE(error.IsOK()) << name;
}

// An OpenGL engine with a renderer and a headless swap chain, for tests that look at pixels. They
// run under an X server (scripts/test starts Xvfb): without a display the engine cannot be made
// and the test fails.
class PixelTest : public ::testing::Test {
protected:
    void SetUp() override {
        _engine = CreateFilamentEngine(filament::Engine::Backend::OPENGL);
        ASSERT_NE(_engine, nullptr) << "pixel tests need an X display (DISPLAY='"
                                    << (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") << "')";
        _renderer = _engine->createRenderer();
        _swapChain = _engine->createSwapChain(16, 16, 0);
    }

    void TearDown() override {
        if (_engine != nullptr) {
            _engine->destroy(_swapChain);
            _engine->destroy(_renderer);
            filament::Engine::destroy(&_engine);
        }
    }

    filament::Engine* Engine() const { return _engine; }

    void SetClearColor(const filament::math::float4& color) {
        filament::Renderer::ClearOptions options;
        options.clearColor = color;
        options.clear = true;
        options.discard = true;
        _renderer->setClearOptions(options);
    }

    // Renders the view into the target (viewport = the whole target) and reads it back.
    Image Render(filament::View* view, OffscreenRenderTarget& target, int frames = 1) {
        Image image;
        target.GetSize(image.width, image.height);
        view->setRenderTarget(target.GetRenderTarget());
        view->setViewport({0, 0, static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height)});
        image.rgba.assign(static_cast<size_t>(image.width) * image.height * 4, 0);
        for (int frame = 0; frame < frames; ++frame) {
            const bool last = frame + 1 == frames;
            while (!_renderer->beginFrame(_swapChain)) {
            }
            _renderer->render(view);
            if (last) {
                _renderer->readPixels(target.GetRenderTarget(), 0, 0, image.width, image.height,
                                      filament::backend::PixelBufferDescriptor(
                                          image.rgba.data(), image.rgba.size(),
                                          filament::backend::PixelDataFormat::RGBA,
                                          filament::backend::PixelDataType::UBYTE));
            }
            _renderer->endFrame();
        }
        _engine->flushAndWait();
        return image;
    }

private:
    filament::Engine* _engine = nullptr;
    filament::Renderer* _renderer = nullptr;
    filament::SwapChain* _swapChain = nullptr;
};

} // namespace tarvo_renderer::testing
