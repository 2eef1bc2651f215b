#include "meshing/processing_modifiers/pipeline_places.h"

#include <algorithm>
#include <system_error>

#include "ordwin_robotics/robotics.h"

namespace ordwin::studio {

namespace {

// The path with the links of its existing part resolved; empty when it cannot be.
std::filesystem::path Resolved(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return error ? std::filesystem::path() : resolved.lexically_normal();
}

bool IsInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto inner = path.begin();
    for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
        // A trailing separator shows as one empty element.
        if (outer->empty() && std::next(outer) == folder.end()) {
            return true;
        }
        if (inner == path.end() || *inner != *outer) {
            return false;
        }
    }
    return true;
}

} // namespace

PipelinePlaces::PipelinePlaces(const std::vector<std::string>& workspaceRoots,
                               const std::filesystem::path& pipelinePath, const std::filesystem::path& modelPath) {
    const auto add = [&](const std::filesystem::path& folder) {
        if (folder.empty() || !folder.is_absolute()) {
            return;
        }
        if (std::filesystem::path resolved = Resolved(folder); !resolved.empty()) {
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
    if (path.empty() || !path.is_absolute()) {
        return false;
    }
    const std::filesystem::path resolved = Resolved(path);
    return !resolved.empty() && std::any_of(_folders.begin(), _folders.end(), [&](const std::filesystem::path& folder) {
        return IsInside(resolved, folder);
    });
}

} // namespace ordwin::studio
