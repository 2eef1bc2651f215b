#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ordwin::studio {

// The folders a processing pipeline may write its exports to and read its reference models from:
// the workspace roots, the pipeline file's folder and the asset base folder of the model it
// processes (where derived exports go). A path from a pipeline file names anything, "../../x" or
// "/etc/passwd" included, so each is checked where it is used.
class PipelinePlaces {
public:
    PipelinePlaces() = default;
    PipelinePlaces(const std::vector<std::string>& workspaceRoots, const std::filesystem::path& pipelinePath,
                   const std::filesystem::path& modelPath);

    // True when the path, with every link along it followed (a dangling one too: a write through
    // it lands at its target), lies inside one of the folders. False for an empty or relative
    // path and when there are no folders.
    bool Contains(const std::filesystem::path& path) const;

private:
    std::vector<std::filesystem::path> _folders;
};

} // namespace ordwin::studio
