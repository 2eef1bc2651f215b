/*
 * Builds the job that measures a stage's output against its input and posts the distance under the
 * modifier id and generation it was asked for, and hands the posted results over in one go.
 */
#include "editors/model_editor/hausdorff.h"

#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_mesh/mesh_statistics.h"

namespace ordwin::studio {

KeyedJobWorker::Job MakeHausdorffJob(std::shared_ptr<HausdorffInbox> inbox, uint64_t modifierId, int32_t generation,
                                     tarvo::MeshData input, tarvo::MeshData output) {
    // Shared, since the worker's job type is copyable; nobody else holds the meshes.
    auto meshes = std::make_shared<std::pair<tarvo::MeshData, tarvo::MeshData>>(std::move(input), std::move(output));
    return [inbox = std::move(inbox), modifierId, generation, meshes](const std::atomic<bool>& cancelled) {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        const tarvo::MeshDataView inputView = tarvo::MakeMeshDataView(meshes->first);
        const tarvo::MeshDataView outputView = tarvo::MakeMeshDataView(meshes->second);
        const tarvo::mesh::MeshStatistics stats = tarvo::mesh::ComputeMeshStatistics(outputView, &inputView, error.error);
        // The flag is read only after the computation, so a cancelled job still runs to its end
        // and then posts nothing.
        if (cancelled.load()) {
            return;
        }
        const double distance = error.error.IsOK() ? stats.hausdorffDistance : -1.0;
        std::lock_guard<std::mutex> lock(inbox->mutex);
        inbox->results.push_back({modifierId, generation, distance});
    };
}

std::vector<HausdorffResult> TakeHausdorffResults(HausdorffInbox& inbox) {
    std::vector<HausdorffResult> taken;
    std::lock_guard<std::mutex> lock(inbox.mutex);
    // Swapping keeps the lock short: the caller walks its own list while jobs go on posting.
    taken.swap(inbox.results);
    return taken;
}

} // namespace ordwin::studio
