// record: a cube dropped onto the ground for 0.1 s with the scene recording to an HDF5 file, then
// the file's groups and datasets listed as `h5ls -r` shows them. The recording holds one group
// per event under /events, numbered in order: a CreateActor event per actor (its name, type and
// placement as attributes, its surface mesh as datasets), then a step event per step with a group
// per moving actor (its transform and velocities as attributes).
//
// Usage: record [file.h5]   (default record.h5)

#include <hdf5.h>

#include <cstdio>
#include <string>

#include "tarvo_core/utils/hdf5_utils.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_recording_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "box_mesh.h"

namespace {

// One line per link below the root, in h5ls's order (by name, depth first): the path padded to
// 24 columns, the object's kind and, for a dataset, its extents (current/maximum when they differ).
herr_t ListLink(hid_t group, const char* name, const H5L_info_t*, void*) {
    H5O_info_t info;
    if (H5Oget_info_by_name(group, name, &info, H5P_DEFAULT) < 0) {
        return -1;
    }
    std::string kind = info.type == H5O_TYPE_GROUP ? "Group" : info.type == H5O_TYPE_DATASET ? "Dataset" : "Type";
    if (info.type == H5O_TYPE_DATASET) {
        const hid_t dataset = H5Dopen2(group, name, H5P_DEFAULT);
        const hid_t space = dataset < 0 ? -1 : H5Dget_space(dataset);
        hsize_t size[H5S_MAX_RANK], max[H5S_MAX_RANK];
        const int rank = space < 0 ? -1 : H5Sget_simple_extent_dims(space, size, max);
        if (rank < 0) {
            return -1; // ends the walk with a failure
        }
        kind += " {";
        for (int i = 0; i < rank; ++i) {
            kind += (i > 0 ? ", " : "") + std::to_string(size[i]);
            if (max[i] == H5S_UNLIMITED) {
                kind += "/Inf";
            } else if (max[i] != size[i]) {
                kind += "/" + std::to_string(max[i]);
            }
        }
        kind += rank == 0 ? "SCALAR}" : "}";
        H5Sclose(space);
        H5Dclose(dataset);
    }
    std::printf("%-24s %s\n", ("/" + std::string(name)).c_str(), kind.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "record.h5";
    tarvo::Context* context = tarvo::CreateContext(-1);
    tarvo::Scene* scene = context->CreateScene("record");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::Error error;

    // Started first, the recording sees the actors' creation too. It streams into a hidden file
    // beside `path`, which takes the name only when the recording stops.
    tarvo::RecordingParams what; // by default: meshes at creation, moving actors' state each step
    scene->StartRecording(path, what, error);

    tarvo::RigidActorParams ground;
    ground.name = "ground";
    ground.isStatic = true;
    ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    scene->CreateRigidActor(ground, error);
    const BoxMesh surface = MakeBoxMesh({-0.1f, -0.1f, -0.1f}, {0.1f, 0.1f, 0.1f});
    tarvo::RigidActorParams cube;
    cube.name = "cube";
    cube.shape = context->CreateTriMeshShape(surface.corners, surface.triangles, error);
    cube.worldFromLocal.translation = {0.0f, 0.0f, 0.15f};
    scene->CreateRigidActor(cube, error);
    for (int step = 0; step < 10 && error.IsOK(); ++step) {
        scene->Step(0.01);
    }
    scene->StopRecording();

    bool listed = false;
    if (error.IsOK()) {
        // Every HDF5 call of the process goes under the engine's HDF5 lock (the library is not
        // thread-safe), taken before the first handle so that the handles close under it; the
        // core's helpers open files and report failures as an Error.
        tarvo::hdf5::ScopedLock lock;
        const H5::H5File file = tarvo::hdf5::OpenFileForRead(path, error);
        if (error.IsOK()) {
            std::printf("%-24s %s\n", "/", "Group");
            listed = H5Lvisit(file.getId(), H5_INDEX_NAME, H5_ITER_INC, ListLink, nullptr) >= 0;
        }
    }
    if (!error.IsOK()) {
        std::fprintf(stderr, "record: %s\n", error.GetMessage());
    } else if (!listed) {
        std::fprintf(stderr, "record: cannot list %s\n", path);
    }
    tarvo::DestroyContext(context);
    return listed ? 0 : 1;
}
