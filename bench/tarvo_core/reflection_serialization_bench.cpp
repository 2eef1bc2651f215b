// JSON and byte forms of a large reflected structure: 100k-element arrays of structures (one kind
// written field by field, one copied as raw memory) as a scene or a captured state would hold them.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarvo_core/reflection/reflection.h"

namespace bench_types {

// One element of the array that is written field by field. The string and the vector own heap
// memory, so a Body can't be copied as raw bytes.
struct Body {
    int32_t id = 0;
    std::string name;
    tarvo::TransformRT pose;
    std::vector<float> weights;
    tarvo::TimeStep step = tarvo::TimeStep::Current;
    bool active = true;
};

struct Scene {
    std::vector<Body> bodies;
    std::vector<tarvo::TransformRT> poses;
    tarvo::DynamicArray<float> samples;
};

} // namespace bench_types

SR_DeclareTypeInfo(, bench_types::Body)
SR_DeclareTypeInfo(, bench_types::Scene)

SR_BeginStruct(bench_types::Body)
    SR_Field(id)
    SR_Field(name)
    SR_Field(pose)
    SR_Field(weights)
    SR_Field(step)
    SR_Field(active)
SR_EndStruct()

SR_BeginStruct(bench_types::Scene)
    SR_Field(bodies)
    SR_Field(poses)
    SR_Field(samples)
SR_EndStruct()

namespace {

constexpr int32_t kCount = 100000;

// The first call builds the scene and later calls return the same object, so the benchmarks here
// share one input and must not modify it. It is held by a pointer that is never deleted, so no
// destructor runs for it at exit.
const bench_types::Scene& LargeScene() {
    static const bench_types::Scene* scene = [] {
        auto* s = new bench_types::Scene();
        // All three arrays get their full size first, because the single loop below assigns to
        // them by index.
        s->bodies.resize(kCount);
        s->poses.resize(kCount);
        s->samples.Resize(kCount);
        for (int32_t i = 0; i < kCount; ++i) {
            bench_types::Body& body = s->bodies[i];
            body.id = i;
            body.name = "body_" + std::to_string(i);
            // The divisor is i + 1 so that body 0 doesn't divide by zero; body 3 gets {1.5, -0.75,
            // 0.25}.
            body.pose.translation = {0.5f * i, -0.25f * i, 1.0f / (i + 1)};
            body.weights = {0.1f * i, 0.2f, 0.3f};
            // Cycles through the values -1, 0 and 1: i = 0 gives -1, i = 1 gives 0, i = 2 gives 1,
            // i = 3 gives -1 again.
            body.step = static_cast<tarvo::TimeStep>(i % 3 - 1);
            s->poses[i].translation = {1.0f * i, 2.0f, 3.0f};
            s->samples[i] = 0.001f * i;
        }
        return s;
    }();
    return *scene;
}

// Passed beside a scene's address in each save and load, so it must describe the type that address
// points to.
const RIdidive::TypeInfo& SceneType() {
    return RIdidiveTypeTraits<bench_types::Scene>::GetTypeInfo();
}

void BM_JsonSave(benchmark::State& state) {
    const bench_types::Scene& scene = LargeScene();
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = RIdidive::detail::SaveToJsonString(&scene, SceneType(), false);
        // The scene doesn't change, so the size from the last pass stands for every pass when the
        // total is computed after the loop.
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JsonSave)->Unit(benchmark::kMillisecond);

void BM_JsonLoad(benchmark::State& state) {
    // Made before the loop, so the timing leaves out the saving.
    const std::string text = RIdidive::detail::SaveToJsonString(&LargeScene(), SceneType(), false);
    for (auto _ : state) {
        // A new scene each pass makes the load allocate its arrays again; destroying them is timed
        // too.
        bench_types::Scene scene;
        int issues = 0;
        RIdidive::detail::LoadFromJsonString(&scene, SceneType(), text, RIdidive::DeserializeFlags::ReportUnknownFields,
                                             issues);
        benchmark::DoNotOptimize(scene.bodies.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_JsonLoad)->Unit(benchmark::kMillisecond);

void BM_BytesSave(benchmark::State& state) {
    const bench_types::Scene& scene = LargeScene();
    size_t bytes = 0;
    for (auto _ : state) {
        // A new writer each pass keeps the byte count to a single scene.
        RIdidive::VecStreamWriter writer(1 << 20);
        RIdidive::detail::ToBytes(&scene, SceneType(), writer);
        bytes = writer.GetNumBytesWritten();
        benchmark::DoNotOptimize(writer.GetBytes().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BytesSave)->Unit(benchmark::kMillisecond);

void BM_BytesLoad(benchmark::State& state) {
    RIdidive::VecStreamWriter writer;
    RIdidive::detail::ToBytes(&LargeScene(), SceneType(), writer);
    // The writer outlives the loop, so these bytes stay valid even if they only refer to its
    // buffer.
    const auto bytes = writer.GetBytes();
    for (auto _ : state) {
        bench_types::Scene scene;
        // A new reader each pass starts again at the first byte.
        RIdidive::SpanStreamReader reader(bytes);
        const bool ok = RIdidive::detail::FromBytes(reader, &scene, SceneType());
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes.size()) * state.iterations());
}
BENCHMARK(BM_BytesLoad)->Unit(benchmark::kMillisecond);

} // namespace
