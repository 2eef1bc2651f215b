/*
 * Resolves the workspace roots, the pipeline's folder and the model's asset base once, in the
 * constructor, and then answers Contains by testing a path against that fixed list. A folder link
 * changed later is not picked up; a new object is needed for that.
 */
#include "meshing/processing_modifiers/pipeline_places.h"

#include <algorithm>

#include "ordwin_robotics/path_places.h"
#include "ordwin_robotics/robotics.h"

namespace ordwin::studio {

PipelinePlaces::PipelinePlaces(const std::vector<std::string>& workspaceRoots,
                               const std::filesystem::path& pipelinePath, const std::filesystem::path& modelPath) {
    const auto add = [&](const std::filesystem::path& folder) {
        // A folder that resolves to nothing adds no entry to the list.
        if (std::filesystem::path resolved = robotics::FollowEveryLink(folder); !resolved.empty()) {
            _folders.push_back(std::move(resolved));
        }
    };
    for (const std::string& root : workspaceRoots) {
        add(root);
    }
    if (!pipelinePath.empty()) {
        add(pipelinePath.parent_path());
    }
    if (!modelPath.empty()) {
        add(ordwin::robotics::FindAssetBaseFolder(modelPath.parent_path()));
    }
}

bool PipelinePlaces::Contains(const std::filesystem::path& path) const {
    return std::any_of(_folders.begin(), _folders.end(), [&](const std::filesystem::path& folder) {
        return robotics::LiesInsideFolder(path, folder);
    });
}

} // namespace ordwin::studio
