#include <benchmark/benchmark.h>
#include <hdf5.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tarvo_core/utils/group_rw_h5.h"
#include "tarvo_core/utils/hdf5_utils.h"

#include "actor/tarvo_common_components.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_scene_components.h"
#include "system/tarvo_scene_recorder.h"
#include "step/tarvo_island.h"
#include "system/tarvo_simulation.h"

// Recording a scene of lone rigid bodies: every step, each body's state (the five attributes the
// rigid kind records) goes into its collection and the recorder writes the Step event with one
// group per body. Against it: the same file written directly through HDF5's C interface from the
// same arrays, with the same file and group properties (a file on disk through HDF5's default
// driver, link creation order tracked and indexed), the same groups (the bodies' CreateActor
// events, then one Step event per step), attribute names, types and shapes. Each iteration records
// a whole recording of range(1) steps of range(0) bodies, including the file's creation, its close
// and its flush to disk (fsync). The recorder writes beside the target and renames its file over it
// at the end; the direct writer writes the target itself. Files go to the temporary folder
// (TMPDIR).

namespace {

using entt::entity;

constexpr uint64_t kSceneHandle = 1;

// The bodies' state, the same input for both sides.
struct BodyStates {
    explicit BodyStates(int64_t n) : count(static_cast<size_t>(n)) {
        for (size_t i = 0; i < count; ++i) {
            const float x = static_cast<float>(i);
            translation.insert(translation.end(), {x, 0.5f * x, 1.0f});
            rotation.insert(rotation.end(), {0.0f, 0.0f, 0.0f, 1.0f});
            vcom.insert(vcom.end(), {0.1f, 0.0f, -0.2f});
            omega.insert(omega.end(), {0.0f, 0.3f, 0.0f});
            for (int k = 0; k < 9; ++k) {
                vsym.push_back(k % 4 == 0 ? 1.0f : 0.0f);
            }
        }
    }
    const float* Translation(size_t i) const { return translation.data() + 3 * i; }
    const float* Rotation(size_t i) const { return rotation.data() + 4 * i; }
    const float* Vcom(size_t i) const { return vcom.data() + 3 * i; }
    const float* Omega(size_t i) const { return omega.data() + 3 * i; }
    const float* Vsym(size_t i) const { return vsym.data() + 9 * i; }

    size_t count;
    std::vector<float> translation, rotation, vcom, omega, vsym;
};

struct RigidScene {
    explicit RigidScene(int64_t n) {
        tarvo::ecs::InitializeComponentRegistryOnce(reg);
        tarvo::island::InitializeOnce(reg);
        tarvo::scene_recorder::InitializeOnce(reg);
        reg.ctx().emplace<tarvo::CSceneHandle>(kSceneHandle);
        for (int64_t i = 0; i < n; ++i) {
            const entity e = reg.create();
            tarvo::CActorInfo& info = reg.emplace<tarvo::CActorInfo>(e);
            info.name = "body" + std::to_string(i);
            info.type = tarvo::ActorType::Rigid;
            reg.emplace<tarvo::TagRigidActor>(e);
            reg.emplace<tarvo::CRootTransform>(e);
            tarvo::CDofOffset& offset = reg.emplace<tarvo::CDofOffset>(e);
            offset.dofsOffset = 0;
            offset.poseOffset = 0;
            tarvo::island::CreateForActor(reg, e);
            bodies.push_back(e);
        }
    }
    entt::registry reg;
    std::vector<entity> bodies;
};

std::string OutputPath(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string("tarvo_recorder_bench_") +
                                                      std::to_string(::getpid()) + "_" + name + ".h5"))
        .string();
}

void BM_RecordRigidSceneSteps(benchmark::State& state) {
    RigidScene scene(state.range(0));
    const BodyStates states(state.range(0));
    const int64_t steps = state.range(1);
    const std::string path = OutputPath("recorder");
    const float gravity[3] = {0.0f, -9.8f, 0.0f};
    for (auto _ : state) {
        tarvo::Error error;
        std::unique_ptr<tarvo::GroupWriter> writer = tarvo::CreateStreamingGroupWriterHDF5(path, error);
        writer->SetCompressionLevel(0);
        auto recorder = std::make_unique<tarvo::SceneRecorder>(std::move(writer), scene.reg, tarvo::RecordingParams{});
        for (int64_t step = 0; step < steps; ++step) {
            recorder->OnStepBegin(0.01, {gravity[0], gravity[1], gravity[2]});
            // What the islands' recording stage does for each rigid body.
            for (size_t i = 0; i < states.count; ++i) {
                tarvo::CRecordingData& data = scene.reg.get<tarvo::CRecordingData>(scene.bodies[i]);
                tarvo::RecordAttribute("translationCom", tarvo::Span<const float>(states.Translation(i), 3), data);
                tarvo::RecordAttribute("rotationCom", tarvo::Span<const float>(states.Rotation(i), 4), data);
                tarvo::RecordAttribute("vcom", tarvo::Span<const float>(states.Vcom(i), 3), data);
                tarvo::RecordAttribute("omega", tarvo::Span<const float>(states.Omega(i), 3), data);
                tarvo::RecordAttribute("vsym", tarvo::Span<const float>(states.Vsym(i), 9), data);
            }
            recorder->OnStepEnd();
        }
        recorder.reset();
        if (!error.IsOK()) {
            state.SkipWithError(error.GetMessage());
        }
    }
    state.SetItemsProcessed(state.iterations() * steps * state.range(0));
    std::filesystem::remove(path);
}

// ---------------------------------------------------------------------------------------------
// The same file through the C interface.

void Attribute(hid_t holder, const char* name, hid_t type, const void* values, hsize_t count) {
    const hid_t space = count == 1 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &count, nullptr);
    const hid_t attribute = H5Acreate2(holder, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(attribute, type, values);
    H5Aclose(attribute);
    H5Sclose(space);
}

void StringAttribute(hid_t holder, const char* name, const std::string& text) {
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, std::max<size_t>(text.size(), 1));
    H5Tset_strpad(type, H5T_STR_NULLTERM);
    H5Tset_cset(type, H5T_CSET_ASCII);
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t attribute = H5Acreate2(holder, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    const char zero = 0;
    H5Awrite(attribute, type, text.empty() ? &zero : text.data());
    H5Aclose(attribute);
    H5Sclose(space);
    H5Tclose(type);
}

void BM_DirectHdf5RigidSceneSteps(benchmark::State& state) {
    RigidScene scene(state.range(0));
    const BodyStates states(state.range(0));
    const int64_t steps = state.range(1);
    const std::string path = OutputPath("direct");
    // The names and handles as the recorder finds them in the registry.
    std::vector<std::string> names, groupNames;
    std::vector<uint64_t> handles, islands;
    for (entity e : scene.reg.storage<tarvo::CActorInfo>()) {
        names.push_back(scene.reg.get<tarvo::CActorInfo>(e).name);
        handles.push_back((kSceneHandle << 32) | entt::to_integral(e));
        groupNames.push_back(std::to_string(handles.back()));
        islands.push_back((kSceneHandle << 32) |
                          entt::to_integral(scene.reg.get<tarvo::CIslandMemberInfo>(e).island));
    }
    const float gravity[3] = {0.0f, -9.8f, 0.0f};
    const float zeroTranslation[3] = {0.0f, 0.0f, 0.0f};
    const float identity[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    const int32_t zero = 0;
    for (auto _ : state) {
        tarvo::hdf5::ScopedLock lock;
        const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
        H5Pset_link_creation_order(fcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
        const hid_t gcpl = H5Pcreate(H5P_GROUP_CREATE);
        H5Pset_link_creation_order(gcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, H5P_DEFAULT);
        const hid_t events = H5Gcreate2(file, "events", H5P_DEFAULT, gcpl, H5P_DEFAULT);
        double timeTotal = 0.0;
        const double timeStep = 0.01;
        uint64_t eventNumber = 0;
        // The bodies' CreateActor events come first, at the first step's end.
        for (size_t k = 0; k < names.size(); ++k) {
            const hid_t event = H5Gcreate2(events, std::to_string(eventNumber++).c_str(), H5P_DEFAULT, gcpl, H5P_DEFAULT);
            StringAttribute(event, "eventType", "CreateActor");
            Attribute(event, "handle", H5T_NATIVE_UINT64, &handles[k], 1);
            StringAttribute(event, "type", "Rigid");
            StringAttribute(event, "name", names[k]);
            Attribute(event, "static", H5T_NATIVE_INT32, &zero, 1);
            Attribute(event, "translation", H5T_NATIVE_FLOAT, zeroTranslation, 3);
            Attribute(event, "rotation", H5T_NATIVE_FLOAT, identity, 4);
            H5Gclose(event);
        }
        for (int64_t step = 0; step < steps; ++step) {
            timeTotal += timeStep;
            const hid_t event = H5Gcreate2(events, std::to_string(eventNumber++).c_str(), H5P_DEFAULT, gcpl, H5P_DEFAULT);
            StringAttribute(event, "eventType", "Step");
            Attribute(event, "timeTotal", H5T_NATIVE_DOUBLE, &timeTotal, 1);
            Attribute(event, "timeStep", H5T_NATIVE_DOUBLE, &timeStep, 1);
            Attribute(event, "gravity", H5T_NATIVE_FLOAT, gravity, 3);
            const hid_t actors = H5Gcreate2(event, "actors", H5P_DEFAULT, gcpl, H5P_DEFAULT);
            for (size_t k = 0; k < names.size(); ++k) {
                // The storage's walk order, as the recorder's, over the same input arrays.
                const size_t i = names.size() - 1 - k;
                const hid_t actor = H5Gcreate2(actors, groupNames[k].c_str(), H5P_DEFAULT, gcpl, H5P_DEFAULT);
                Attribute(actor, "handle", H5T_NATIVE_UINT64, &handles[k], 1);
                StringAttribute(actor, "type", "Rigid");
                StringAttribute(actor, "name", names[k]);
                Attribute(actor, "translation", H5T_NATIVE_FLOAT, zeroTranslation, 3);
                Attribute(actor, "rotation", H5T_NATIVE_FLOAT, identity, 4);
                Attribute(actor, "solverGroup", H5T_NATIVE_UINT64, &islands[k], 1);
                Attribute(actor, "solverDofOffset", H5T_NATIVE_INT32, &zero, 1);
                Attribute(actor, "solverPoseOffset", H5T_NATIVE_INT32, &zero, 1);
                Attribute(actor, "omega", H5T_NATIVE_FLOAT, states.Omega(i), 3);
                Attribute(actor, "rotationCom", H5T_NATIVE_FLOAT, states.Rotation(i), 4);
                Attribute(actor, "translationCom", H5T_NATIVE_FLOAT, states.Translation(i), 3);
                Attribute(actor, "vcom", H5T_NATIVE_FLOAT, states.Vcom(i), 3);
                Attribute(actor, "vsym", H5T_NATIVE_FLOAT, states.Vsym(i), 9);
                H5Gclose(actor);
            }
            H5Gclose(actors);
            H5Gclose(event);
        }
        H5Gclose(events);
        H5Fclose(file);
        H5Pclose(gcpl);
        H5Pclose(fcpl);
        // On disk before the recording counts as written, as the recorder's file is.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            state.SkipWithError("flushing the direct file failed");
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    state.SetItemsProcessed(state.iterations() * steps * state.range(0));
    std::filesystem::remove(path);
}

} // namespace

BENCHMARK(BM_RecordRigidSceneSteps)->Args({1000, 100})->Args({100, 1000})->Args({1000, 20})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectHdf5RigidSceneSteps)->Args({1000, 100})->Args({100, 1000})->Args({1000, 20})->Unit(benchmark::kMillisecond)->UseRealTime();
// The whole workload: one iteration per repetition, about a minute each.
BENCHMARK(BM_RecordRigidSceneSteps)->Name("BM_RecordRigidSceneStepsFull")->Args({1000, 1000})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectHdf5RigidSceneSteps)->Name("BM_DirectHdf5RigidSceneStepsFull")->Args({1000, 1000})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
