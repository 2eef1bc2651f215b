// Frame time of a render scene against the same scene built directly with Filament calls.
//
// Scene (both sides): 1000 static cubes of edge 0.1 m, each its own mesh (own vertex and index
// buffers: positions and tangent frames, 24 vertices, 36 indices), all drawn with one lit material
// instance, placed in a 10 x 10 x 10 pile with random orientations; 100 dynamic cubes above the
// pile whose vertices (positions and normals, hence tangent frames) are re-uploaded every frame as
// they turn; one sun (110,000 lux, shadows off in the view), clear colour 0.1 grey; camera 45 degrees,
// eye (3.5, 4.5, -3) looking at (0, 1, 0). 1280 x 720 headless swap chain. View: post-processing
// on with Filament's FXAA and dithering and a Filmic colour grading, no MSAA, bloom, ambient
// occlusion, vignette or shadows.
//
// Ours: tarvo_renderer::Scene with those SceneViewSettings, Mesh::CreateMesh and Mesh::Update.
// Plain: filament::Scene, View, VertexBuffer, IndexBuffer, RenderableManager directly; dynamic
// cubes re-upload copies of their positions and SurfaceOrientation tangents, and set their bounds,
// as Mesh::Update does.
//
// One benchmark iteration is 30 frames (beginFrame, render, endFrame; a frame Filament asks to
// skip is retried after 0.2 ms) closed by Engine::flushAndWait; the counters give the time per frame
// (frame_time, seconds) and frames per second. Needs an X display (Xvfb: scripts/test's or xvfb-run -a).
//   build/release/bin/tarvo_render_scene_bench --benchmark_enable_random_interleaving=true \
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <filament/Camera.h>
#include <filament/Color.h>
#include <filament/ColorGrading.h>
#include <filament/Engine.h>
#include <filament/IndexBuffer.h>
#include <filament/LightManager.h>
#include <filament/Material.h>
#include <filament/MaterialInstance.h>
#include <filament/RenderableManager.h>
#include <filament/Renderer.h>
#include <filament/Scene.h>
#include <filament/SwapChain.h>
#include <filament/TransformManager.h>
#include <filament/VertexBuffer.h>
#include <filament/View.h>
#include <filament/Viewport.h>
#include <geometry/SurfaceOrientation.h>
#include <math/mat3.h>
#include <math/mat4.h>
#include <utils/EntityManager.h>

#include "tarvo_renderer/engine.h"
#include "tarvo_renderer/materials.h"
#include "tarvo_renderer/mesh/material_instance.h"
#include "tarvo_renderer/mesh/mesh.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene.h"

namespace {

using filament::math::float3;
using filament::math::float4;
using filament::math::mat3f;
using filament::math::mat4f;
using filament::math::quatf;

// StaticCubes stacks 100 cubes to a layer, so 1000 fills layers 0 to 9, the top one at y = 0.1 +
// 0.2 * 9 = 1.9. A count above 1200 would raise a layer to y = 2.5, the height of the dynamic
// ring.
constexpr int kStaticCubes = 1000;
constexpr int kDynamicCubes = 100;
// RunFrames uses this both as the loop length and to scale the counters, so changing it keeps the
// figures per frame.
constexpr int kFramesPerIteration = 30;
constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
const float3 kSunDirection = normalize(float3(-0.5f, -1.0f, 0.4f));

// One engine, renderer and swap chain for the whole program, like an application's.
struct Gpu {
    filament::Engine* engine = nullptr;
    filament::Renderer* renderer = nullptr;
    filament::SwapChain* swapChain = nullptr;
};

// Made on the first call and kept for later ones, even when no engine could be created. In that
// case renderer and swapChain stay null as well, so callers check engine before touching the rest.
Gpu& SharedGpu() {
    static Gpu gpu = [] {
        Gpu made;
        made.engine = tarvo_renderer::CreateFilamentEngine(filament::Engine::Backend::OPENGL);
        if (made.engine != nullptr) {
            made.renderer = made.engine->createRenderer();
            made.swapChain = made.engine->createSwapChain(kWidth, kHeight, 0);
            filament::Renderer::ClearOptions clear;
            clear.clearColor = {0.1f, 0.1f, 0.1f, 1.0f};
            clear.clear = true;
            made.renderer->setClearOptions(clear);
        }
        return made;
    }();
    return gpu;
}

// A cube of edge 0.1 m: 24 vertices (4 per face, face normals), 36 indices, in its own frame.
struct CubeGeometry {
    // Flat x, y, z triples, with normals parallel to positions: 24 vertices are 72 floats in each,
    // and vertex i starts at element 3 * i.
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<int32_t> indices;
};

// Each face gets its own four vertices because its corners need the face's normal; sharing a
// corner between three faces would leave only one normal for all of them.
CubeGeometry UnitCube() {
    CubeGeometry cube;
    const float h = 0.05f;
    const float3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int face = 0; face < 6; ++face) {
        const float3 n = normals[face];
        // u must not be parallel to n, or the cross product below would be zero and the face would
        // collapse to a line. Only the two x faces therefore take the y axis.
        const float3 u = std::fabs(n.x) > 0.5f ? float3(0, 1, 0) : float3(1, 0, 0);
        // With v = n x u, u x v gives n again, so corners 0, 1, 2 run counter-clockwise seen from
        // outside, on all six faces. For face 0, n = (1, 0, 0) and u = (0, 1, 0) give v = (0, 0,
        // 1), and corner 0 is (0.05, -0.05, -0.05).
        const float3 v = cross(n, u);
        const int32_t base = face * 4;
        const float3 corners[4] = {n * h - u * h - v * h, n * h + u * h - v * h, n * h + u * h + v * h,
                                   n * h - u * h + v * h};
        for (const float3& c : corners) {
            cube.positions.insert(cube.positions.end(), {c.x, c.y, c.z});
            cube.normals.insert(cube.normals.end(), {n.x, n.y, n.z});
        }
        // Two triangles share the diagonal from corner 0 to corner 2; the last face has base 20
        // and uses vertices 20 to 23.
        cube.indices.insert(cube.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
    }
    return cube;
}

// The cube turned by r and moved by t.
CubeGeometry Placed(const CubeGeometry& cube, const mat3f& r, const float3& t) {
    // The copy brings the indices and the array sizes along; the loop then overwrites every
    // position and normal. The placement is thus baked into the vertices, and no object transform
    // is needed later.
    CubeGeometry placed = cube;
    for (size_t i = 0; i < cube.positions.size(); i += 3) {
        const float3 p = r * float3(cube.positions[i], cube.positions[i + 1], cube.positions[i + 2]) + t;
        // Normals are directions, so they are turned but not moved; r is a pure rotation and keeps
        // them at unit length.
        const float3 n = r * float3(cube.normals[i], cube.normals[i + 1], cube.normals[i + 2]);
        for (int k = 0; k < 3; ++k) {
            placed.positions[i + k] = p[k];
            placed.normals[i + k] = n[k];
        }
    }
    return placed;
}

// The pile: cube b at x = 0.2 (i - 4.5), z = 0.2 (j - 4.5), y = 0.1 + 0.2 k, random orientation.
std::vector<CubeGeometry> StaticCubes(const CubeGeometry& cube) {
    // The fixed seed restarts the same sequence on each call, so both benchmarks draw the same
    // pile.
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> angle(0.0f, 6.2831853f);
    std::vector<CubeGeometry> cubes;
    for (int b = 0; b < kStaticCubes; ++b) {
        // The digits of b are the grid cell: b = 457 gives i = 7, j = 5, k = 4, which places the
        // cube at x = 0.5, y = 0.9, z = 0.1.
        const int i = b % 10, j = (b / 10) % 10, k = b / 100;
        // The angles are never negative, so adding 0.1 to each component keeps the axis away from
        // zero length, which normalize could not handle. A cube's half diagonal is about 0.087,
        // less than half the 0.2 spacing, so no orientation makes neighbours overlap.
        const mat3f r = mat3f::rotation(angle(rng), normalize(float3(angle(rng), angle(rng), angle(rng)) + 0.1f));
        cubes.push_back(Placed(cube, r, {0.2f * (i - 4.5f), 0.1f + 0.2f * k, 0.2f * (j - 4.5f)}));
    }
    return cubes;
}

// Dynamic cube d in frame f: a ring above the pile, each cube turning about its own axis.
CubeGeometry DynamicCube(const CubeGeometry& cube, int d, int frame) {
    // The pose depends only on d and frame, with nothing accumulated, so both benchmarks replay
    // the same motion. Cube 25 of 100 sits a quarter turn round the ring, at x near 0 and z near
    // 1.2.
    const float around = 6.2831853f * d / kDynamicCubes;
    // Each frame adds 0.05 rad, and the offset d starts every cube at a different angle. The axis
    // has a fixed x of 1 before normalising, so it cannot be zero.
    const mat3f r = mat3f::rotation(0.05f * frame + d, normalize(float3(1.0f, 0.3f * d, 0.5f)));
    return Placed(cube, r, {1.2f * std::cos(around), 2.5f, 1.2f * std::sin(around)});
}

void SetCamera(filament::Camera* camera) {
    // The cast matters: both sizes are integers, and 1280 / 720 would give 1 instead of about
    // 1.78.
    camera->setProjection(45.0, double(kWidth) / kHeight, 0.1, 100.0);
    camera->lookAt({3.5, 4.5, -3.0}, {0.0, 1.0, 0.0}, {0.0, 1.0, 0.0});
}

// Runs the frames of the benchmark; update() moves the dynamic cubes of one frame.
template <typename Update> void RunFrames(benchmark::State& state, filament::View* view, Update update) {
    Gpu& gpu = SharedGpu();
    view->setViewport({0, 0, kWidth, kHeight});
    // The count runs on through warm-up and timed iterations, so the motion never jumps back:
    // warm-up draws frames 0 to 4, the first iteration 5 to 34, and with four iterations the last
    // frame is 124.
    int frame = 0;
    const auto frames = [&](int count) {
        for (int f = 0; f < count; ++f, ++frame) {
            // Called once per frame, outside the retry loop, so a refused beginFrame does not
            // upload the vertices again.
            update(frame);
            // render and endFrame may follow only a beginFrame that returned true. Retrying
            // instead of dropping the frame keeps the number drawn equal to count; the sleeps are
            // part of the measured real time.
            while (!gpu.renderer->beginFrame(gpu.swapChain)) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            gpu.renderer->render(view);
            gpu.renderer->endFrame();
        }
        // Rendering commands are queued for another thread. Without this wait the timing would
        // cover little more than queueing, and leftover work would run into the next iteration.
        gpu.engine->flushAndWait();
    };
    frames(5); // warm-up: shaders compiled, buffers resident
    for (auto _ : state) {
        frames(kFramesPerIteration);
    }
    // The rate is frames divided by seconds, and kInvert turns it into seconds per frame: 120
    // frames in 2 s give 60 for fps and about 0.0167 for frame_time.
    state.counters["frame_time"] = benchmark::Counter(double(state.iterations()) * kFramesPerIteration,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations()) * kFramesPerIteration, benchmark::Counter::kIsRate);
}

// Settings not named here keep the defaults of SceneViewSettings. The plain benchmark sets up its
// view by hand, so a changed default affects only one side of the comparison.
tarvo_renderer::SceneViewSettings BenchViewSettings() {
    tarvo_renderer::SceneViewSettings settings;
    settings.msaaEnabled = false;
    settings.ssaoEnabled = false;
    settings.bloomEnabled = false;
    settings.vignetteEnabled = false;
    settings.shadowsEnabled = false;
    return settings;
}

// The scene is built before RunFrames and torn down after it, so neither is timed. The engine,
// renderer and swap chain are shared and stay alive for the next benchmark.
void BM_RenderScene_Tarvo(benchmark::State& state) {
    Gpu& gpu = SharedGpu();
    if (gpu.engine == nullptr) {
        state.SkipWithError("no X display: run under Xvfb");
        return;
    }
    using namespace tarvo_renderer;
    auto resources = ResourceManager::Create(gpu.engine, nullptr);
    auto scene = Scene::Create(gpu.engine, BenchViewSettings());
    scene->CreateSunlight(110000.0f, kSunDirection);
    SetCamera(scene->GetCamera());
    auto material = resources->CreateLitOpaqueMaterial({0.6f, 0.2f, 0.05f}, 0.5f, 0.0f);
    const CubeGeometry cube = UnitCube();
    for (const CubeGeometry& placed : StaticCubes(cube)) {
        scene->AddSceneObject(
            Mesh::CreateMesh(gpu.engine, placed.positions, placed.normals, placed.indices, material, false, true));
    }
    // Plain pointers to the meshes handed to the scene, valid only as long as the scene keeps
    // them; they are last used in RunFrames, before scene.reset().
    std::vector<Mesh*> dynamic;
    for (int d = 0; d < kDynamicCubes; ++d) {
        const CubeGeometry placed = DynamicCube(cube, d, 0);
        // The cast down to Mesh holds because the object just passed in is a Mesh. Unlike the
        // static pile, these meshes are created with the first flag true, as they are updated
        // every frame.
        dynamic.push_back(static_cast<Mesh*>(scene->AddSceneObject(
            Mesh::CreateMesh(gpu.engine, placed.positions, placed.normals, placed.indices, material, true, true))));
    }
    RunFrames(state, scene->GetView(), [&](int frame) {
        for (int d = 0; d < kDynamicCubes; ++d) {
            const CubeGeometry moved = DynamicCube(cube, d, frame);
            dynamic[d]->Update(moved.positions, moved.normals);
        }
    });
    // Users are released before what they use: the scene with its objects, then the material, then
    // the manager that made it. The final wait lets the queued destruction finish before another
    // benchmark uses the shared engine.
    scene.reset();
    material.reset();
    resources.reset();
    gpu.engine->flushAndWait();
}

// Plain Filament: the same objects without the renderer library.
struct PlainCube {
    // Plain handles without a destructor; the benchmark that makes the cubes must destroy all
    // three by hand.
    utils::Entity entity;
    filament::VertexBuffer* vertexBuffer = nullptr;
    filament::IndexBuffer* indexBuffer = nullptr;
};

// setBufferAt only queues the upload, and the memory is read later, when the caller's arrays may
// be gone. So the data goes into a heap copy that the callback deletes once Filament is done with
// it. count is in elements of T, not bytes: a cube's positions are 72 floats (288 bytes), its
// tangents 24 short4 (192 bytes).
template <typename T> void UploadCopy(filament::Engine& engine, filament::VertexBuffer& buffer, uint8_t index,
                                      const T* data, size_t count) {
    auto* copy = new std::vector<T>(data, data + count);
    buffer.setBufferAt(engine, index,
                       filament::VertexBuffer::BufferDescriptor(
                           copy->data(), copy->size() * sizeof(T),
                           [](void*, size_t, void* user) { delete static_cast<std::vector<T>*>(user); }, copy));
}

// Filament takes a tangent frame packed in a quaternion instead of a normal, so the lit cubes need
// one quaternion per vertex, here derived from the normals alone.
std::vector<filament::math::short4> Tangents(const std::vector<float>& normals) {
    // build() returns an object the caller owns, hence the unique_ptr. The cast reads the flat
    // triples as float3, which is three packed floats.
    std::unique_ptr<filament::geometry::SurfaceOrientation> orientation(
        filament::geometry::SurfaceOrientation::Builder()
            .vertexCount(normals.size() / 3)
            .normals(reinterpret_cast<const float3*>(normals.data()))
            .build());
    std::vector<filament::math::short4> quats(normals.size() / 3);
    orientation->getQuats(quats.data(), quats.size());
    return quats;
}

filament::Box Bounds(const std::vector<float>& positions) {
    // The extreme start values make the first vertex replace both corners. An empty list would
    // leave them inverted, giving a negative half extent, so at least one vertex is needed.
    float3 lo(1e30f), hi(-1e30f);
    for (size_t i = 0; i < positions.size(); i += 3) {
        const float3 p(positions[i], positions[i + 1], positions[i + 2]);
        lo = min(lo, p);
        hi = max(hi, p);
    }
    // Filament's Box is a centre and a half extent, not two corners: from (-0.05, 2.45, -0.05) to
    // (0.05, 2.55, 0.05) gives centre (0, 2.5, 0) and half extent 0.05.
    return {(lo + hi) * 0.5f, (hi - lo) * 0.5f};
}

PlainCube MakePlainCube(filament::Engine& engine, filament::Scene& scene, const CubeGeometry& placed,
                        filament::MaterialInstance* material) {
    PlainCube cube;
    // The 24 vertices here and the 36 indices below must match UnitCube. Slots 0 and 1 are the
    // indices UploadCopy is called with, and the normalised shorts reach the shader as values from
    // -1 to 1.
    cube.vertexBuffer = filament::VertexBuffer::Builder()
                            .vertexCount(24)
                            .bufferCount(2)
                            .attribute(filament::VertexAttribute::POSITION, 0,
                                       filament::VertexBuffer::AttributeType::FLOAT3)
                            .attribute(filament::VertexAttribute::TANGENTS, 1,
                                       filament::VertexBuffer::AttributeType::SHORT4)
                            .normalized(filament::VertexAttribute::TANGENTS)
                            .build(engine);
    UploadCopy(engine, *cube.vertexBuffer, 0, placed.positions.data(), placed.positions.size());
    const auto tangents = Tangents(placed.normals);
    UploadCopy(engine, *cube.vertexBuffer, 1, tangents.data(), tangents.size());
    cube.indexBuffer = filament::IndexBuffer::Builder()
                           .indexCount(36)
                           .bufferType(filament::IndexBuffer::IndexType::UINT)
                           .build(engine);
    // Converted to the unsigned 32-bit type declared above and, as in UploadCopy, kept on the heap
    // until the callback frees it: 36 indices are 144 bytes.
    auto* indices = new std::vector<uint32_t>(placed.indices.begin(), placed.indices.end());
    cube.indexBuffer->setBuffer(engine, filament::IndexBuffer::BufferDescriptor(
                                            indices->data(), indices->size() * 4,
                                            [](void*, size_t, void* user) {
                                                delete static_cast<std::vector<uint32_t>*>(user);
                                            },
                                            indices));
    cube.entity = utils::EntityManager::get().create();
    // Culling tests this box, so it has to enclose the vertices as placed. The shadow flags draw
    // no shadows here, because the view has shadowing switched off.
    filament::RenderableManager::Builder(1)
        .boundingBox(Bounds(placed.positions))
        .material(0, material)
        .geometry(0, filament::RenderableManager::PrimitiveType::TRIANGLES, cube.vertexBuffer, cube.indexBuffer, 0, 36)
        .culling(true)
        .receiveShadows(true)
        .castShadows(true)
        .build(engine, cube.entity);
    // Created without a matrix, so the transform is the identity; the vertices already hold world
    // positions.
    engine.getTransformManager().create(cube.entity);
    scene.addEntity(cube.entity);
    return cube;
}

void BM_RenderScene_PlainFilament(benchmark::State& state) {
    Gpu& gpu = SharedGpu();
    if (gpu.engine == nullptr) {
        state.SkipWithError("no X display: run under Xvfb");
        return;
    }
    filament::Engine& engine = *gpu.engine;
    filament::Scene* scene = engine.createScene();
    filament::View* view = engine.createView();
    view->setScene(scene);
    view->setShadowingEnabled(false);
    // The view only refers to the grading, so the grading has to live until the view is destroyed.
    filament::ColorGrading* grading = filament::ColorGrading::Builder()
                                          .quality(filament::ColorGrading::QualityLevel::HIGH)
                                          .toneMapping(filament::ColorGrading::ToneMapping::FILMIC)
                                          .build(engine);
    view->setColorGrading(grading);
    const utils::Entity cameraEntity = utils::EntityManager::get().create();
    filament::Camera* camera = engine.createCamera(cameraEntity);
    SetCamera(camera);
    view->setCamera(camera);
    const utils::Entity sun = utils::EntityManager::get().create();
    // Light colours are linear, so the sRGB colour is converted first. Intensity and direction
    // repeat those given to CreateSunlight in the other benchmark and must change together with
    // them.
    filament::LightManager::Builder(filament::LightManager::Type::SUN)
        .color(filament::Color::toLinear<filament::ACCURATE>(filament::sRGBColor(0.98f, 0.92f, 0.89f)))
        .intensity(110000.0f)
        .direction(kSunDirection)
        .castShadows(true)
        .build(engine, sun);
    scene->addEntity(sun);
    filament::Material* material = TARVO_RENDERER_BUILD_MATERIAL(engine, LITOPAQUE);
    filament::MaterialInstance* instance = material->createInstance();
    // These repeat the values passed to CreateLitOpaqueMaterial on the other side; both must stay
    // equal for the frames to be comparable.
    instance->setParameter("baseColor", float3(0.6f, 0.2f, 0.05f));
    instance->setParameter("roughness", 0.5f);
    instance->setParameter("metallic", 0.0f);

    const CubeGeometry cube = UnitCube();
    std::vector<PlainCube> cubes;
    for (const CubeGeometry& placed : StaticCubes(cube)) {
        cubes.push_back(MakePlainCube(engine, *scene, placed, instance));
    }
    std::vector<PlainCube> dynamic;
    for (int d = 0; d < kDynamicCubes; ++d) {
        // The geometry is a temporary that ends with this statement, which is fine because
        // MakePlainCube uploads from its own copies.
        dynamic.push_back(MakePlainCube(engine, *scene, DynamicCube(cube, d, 0), instance));
    }
    filament::RenderableManager& renderables = engine.getRenderableManager();
    RunFrames(state, view, [&](int frame) {
        for (int d = 0; d < kDynamicCubes; ++d) {
            const CubeGeometry moved = DynamicCube(cube, d, frame);
            // Each frame sends both streams of all 100 cubes, 288 + 192 bytes each, so 48,000
            // bytes in total.
            UploadCopy(engine, *dynamic[d].vertexBuffer, 0, moved.positions.data(), moved.positions.size());
            const auto tangents = Tangents(moved.normals);
            UploadCopy(engine, *dynamic[d].vertexBuffer, 1, tangents.data(), tangents.size());
            // A turning cube's axis-aligned half extent varies between 0.05 and about 0.087, so a
            // box left from an earlier frame could be too small and get a visible cube culled.
            renderables.setAxisAlignedBoundingBox(renderables.getInstance(dynamic[d].entity), Bounds(moved.positions));
        }
    });

    // Each renderable goes before the vertex and index buffers it draws from, and all of them
    // before the material instance they share.
    for (std::vector<PlainCube>* list : {&cubes, &dynamic}) {
        for (const PlainCube& c : *list) {
            scene->remove(c.entity);
            engine.destroy(c.entity);
            utils::EntityManager::get().destroy(c.entity);
            engine.destroy(c.vertexBuffer);
            engine.destroy(c.indexBuffer);
        }
    }
    scene->remove(sun);
    engine.destroy(sun);
    utils::EntityManager::get().destroy(sun);
    // An instance must be destroyed before its material. Likewise the view goes before the
    // grading, camera and scene it refers to.
    engine.destroy(instance);
    engine.destroy(material);
    engine.destroy(view);
    engine.destroy(grading);
    engine.destroyCameraComponent(cameraEntity);
    utils::EntityManager::get().destroy(cameraEntity);
    engine.destroy(scene);
    // Lets the queued destruction finish, so the shared engine carries no leftover work into the
    // next benchmark.
    engine.flushAndWait();
}

// A fixed iteration count makes both benchmarks time the same 120 frames of the motion. Real time
// is used because work on other threads and waiting do not show in this thread's CPU time.
BENCHMARK(BM_RenderScene_Tarvo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_RenderScene_PlainFilament)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

} // namespace
