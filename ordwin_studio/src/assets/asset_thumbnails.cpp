// The asset manager's thumbnails: one shared scene, at most a budget of renders per call, each into
// the asset's own target on a transparent background.

#include <filament/View.h>

#include "app/app.h"
#include "assets/asset_manager.h"
#include "rendering/render_target.h"
#include "rendering/renderer.h"
#include "rendering/vector_conversions.h"
#include "tarvo_renderer/scene/scene.h"

namespace ordwin::studio {

namespace {

// Side length of an asset's own thumbnail target and the scene's first viewport;
// RenderAssetThumbnail later takes the size from whichever target it is given.
constexpr int kThumbnailSize = 256;
constexpr float kFieldOfView = 45.0f;
constexpr float kNearPlane = 0.003f;
constexpr float kFarPlane = 100.0f;

} // namespace

// Settings and lights are set up once here; each render afterwards changes only the viewport, the
// camera and the staged objects.
void AssetManager::CreateThumbnailScene() {
    tarvo_renderer::SceneViewSettings settings;
    settings.msaaEnabled = true;
    settings.msaaSampleCount = 4;
    settings.shadowsEnabled = true;
    settings.ssaoEnabled = true;
    settings.postProcessingEnabled = true;
    settings.bloomEnabled = true;
    settings.bloomStrength = 0.05f;
    settings.vignetteEnabled = true;
    settings.exposure = 0.0f;
    settings.toneMapper = tarvo_renderer::ToneMapperSetting::Filmic;
    settings.showSkybox = false;
    _thumbnailScene = tarvo_renderer::Scene::Create(_studio->GetEngine(), settings);
    _thumbnailScene->SetViewport(kThumbnailSize, kThumbnailSize, kFieldOfView, kNearPlane, kFarPlane);
    _thumbnailScene->CreateSkybox({0.0f, 1.0f, 0.0f, 1.0f});
    _thumbnailScene->CreateSunlight(100000.0f, {0.6f, -1.0f, 0.8f});
    _thumbnailScene->CreateIndirectLight(30000.0f);
    _thumbnailScene->SetIbl(_studio->GetDefaultIbl());
    _thumbnailScene->SetSkyboxVisible(false);
    // Dithering's noise reaches the alpha channel too: the transparent background would carry
    // faint specks.
    _thumbnailScene->GetView()->setDithering(filament::View::Dithering::NONE);
}

// With a budget of 2 and five assets awaiting a first thumbnail, successive calls render two, two
// and one, provided none is marked dirty again in between. A budget of zero or less renders
// nothing.
void AssetManager::RenderAssetThumbnails(Renderer& renderer, int budget) {
    int rendered = 0;
    for (const auto& [path, asset] : _assets) {
        if (!asset->SupportsThumbnail() || rendered >= budget) {
            continue;
        }
        if (asset->_thumbnailTarget == nullptr) {
            asset->_thumbnailTarget = RenderTarget::Create(renderer.GetEngine(), kThumbnailSize, kThumbnailSize);
            // A new target has no image yet, so it is marked dirty whatever the flag said before.
            asset->_thumbnailDirty = true;
        } else if (!asset->_thumbnailDirty) {
            continue;
        }
        RenderAssetThumbnail(asset.get(), asset->_thumbnailTarget.get(), renderer);
        // Clearing the flag makes later calls pass over this asset until it is set again, which
        // leaves the budget to others.
        asset->_thumbnailDirty = false;
        asset->_hasThumbnail = true;
        ++rendered;
    }
}

void AssetManager::RenderAssetThumbnail(Asset* asset, RenderTarget* target, Renderer& renderer) {
    int width = 0;
    int height = 0;
    target->GetSize(width, height);
    // The scene is shared, so its viewport still has the size of the previous render and must be
    // set for this target.
    _thumbnailScene->SetViewport(width, height, kFieldOfView, kNearPlane, kFarPlane);
    _thumbnailScene->DestroyAllSceneObjects();
    asset->StageThumbnail(*_thumbnailScene);

    // Seen from the physics frame's (1, 1, 0.5) towards its origin, z up, then moved back until
    // everything staged fills the view.
    const tarvo::CoordinateSpaceConverter& toRender = _studio->GetPhysicsToRenderConverter();
    const filament::math::double3 eye = AsDouble3(toRender.TransformPoint({1.0f, 1.0f, 0.5f}));
    const filament::math::double3 origin = AsDouble3(toRender.TransformPoint({0.0f, 0.0f, 0.0f}));
    // Up is a direction, so it is rotated only, whereas the eye and the origin are converted as
    // points.
    const filament::math::double3 up = AsDouble3(toRender.RotateVector({0.0f, 0.0f, 1.0f}));
    _thumbnailScene->CameraLookAt(eye, origin, up);
    filament::math::double3 framedEye = eye;
    filament::math::double3 framedTarget = origin;
    float orthoHeight = 0.0f;
    // When the scene reports no framing, the camera keeps the first view set above.
    if (_thumbnailScene->GetCameraFocusOnAllSceneObjects(framedEye, framedTarget, orthoHeight)) {
        _thumbnailScene->CameraLookAt(framedEye, framedTarget, up);
    }

    // The renderer belongs to the caller, so its clear colour is saved and put back after the
    // render. Zero alpha is what makes the background transparent.
    const filament::math::float4 clearColor = renderer.GetClearColor();
    renderer.SetClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    renderer.Render(_thumbnailScene.get(), target, true, nullptr, std::nullopt, true);
    renderer.SetClearColor(clearColor.r, clearColor.g, clearColor.b, clearColor.a);
    // Empties the shared scene so that nothing staged for this asset lingers after the render,
    // when the asset may be unloaded.
    _thumbnailScene->DestroyAllSceneObjects();
}

} // namespace ordwin::studio
