#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/async_task.h"
#include "tarvo_core/geometry/model_data.h"

// How far a processing stage moved its mesh: the Hausdorff distance between a stage's input and
// output, measured on the editor's own worker thread through the mesh helper and handed back to
// the UI thread through a mailbox.

namespace ordwin::studio {

struct HausdorffResult {
    uint64_t modifierId = 0;
    // The modifier's generation when the distance was asked for.
    int32_t generation = 0;
    // Metres; -1 when the computation failed.
    double distance = -1.0;
};

// Shared by the editor and every queued or running job; the mutex guards only the list.
struct HausdorffInbox {
    std::mutex mutex;
    std::vector<HausdorffResult> results;
};

// The worker key of a modifier: its id as a pointer-sized value (never dereferenced).
inline const void* HausdorffJobKey(uint64_t modifierId) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(modifierId));
}

// The job measuring output against input: it owns the meshes and its share of the inbox, refers
// to no editor, and delivers nothing once its cancel flag is raised. A failure is logged and
// delivered as -1.
KeyedJobWorker::Job MakeHausdorffJob(std::shared_ptr<HausdorffInbox> inbox, uint64_t modifierId, int32_t generation,
                                     tarvo::MeshData input, tarvo::MeshData output);

// Everything delivered so far, in arrival order; the inbox is left empty.
std::vector<HausdorffResult> TakeHausdorffResults(HausdorffInbox& inbox);

} // namespace ordwin::studio
