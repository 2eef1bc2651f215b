/*
 * Finds the file of a given kind that belongs to a stem, and builds the paths of intermediate
 * files. DiscoverAssetFile tries folders from the most to the least specific, passing one
 * AssetDiscovery through the steps so that a folder already searched is not searched again. Each
 * step compares the files of one folder by suffix rank, then by path, which makes the result
 * independent of directory order. An empty string means that nothing was found or that the choice
 * was ambiguous. File system errors in the directory scans end or skip the affected part instead
 * of throwing.
 */
#include "assets/asset_discovery.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/log.h"

namespace ordwin::studio {

namespace {

std::string Lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An empty path stands for "nothing found yet".
struct Candidate {
    std::string path;
    int rank = 0;

    // A lower rank wins, so "arm.glb" (0) beats "arm.dae" (2); equal ranks go to the lexically
    // smaller path. Only the other side is checked for emptiness, so callers must not ask this of
    // an empty candidate.
    bool BetterThan(const Candidate& other) const {
        return other.path.empty() || rank < other.rank || (rank == other.rank && path < other.path);
    }
};

Candidate BestSibling(const std::string& stem, AssetKind kind, const std::filesystem::path& folder) {
    Candidate best;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        return best;
    }
    const std::string wantedStem = Lowered(stem);
    std::filesystem::directory_iterator it(folder, error);
    // A failed increment sets the error and ends the loop; the best file seen until then is still
    // returned.
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) {
            continue;
        }
        const tarvo::Path path(it->path());
        const std::string name = path.GetFilename();
        // Stems are compared without letter case, so "Arm.GLB" answers to the stem "arm".
        if (GetAssetKindFromFilename(name) != kind || Lowered(GetAssetStem(path)) != wantedStem) {
            continue;
        }
        const Candidate candidate{path.ToString(), GetAssetFileRank(name)};
        if (candidate.BetterThan(best)) {
            best = candidate;
        }
    }
    return best;
}

} // namespace

const char* GetRoleFolderName(AssetKind kind) {
    switch (kind) {
    case AssetKind::RenderModel:
        return "render";
    case AssetKind::TarvoModel:
        return "collision";
    case AssetKind::CadModel:
        return "cad";
    default:
        return "";
    }
}

std::string FindSiblingFile(const std::string& stem, AssetKind kind, const tarvo::Path& folder) {
    return BestSibling(stem, kind, folder.AsFilesystemPath()).path;
}

std::string SearchAssetFolder(AssetDiscovery& discovery, const tarvo::Path& folder, bool recursive) {
    const std::string text = folder.ToString();
    // Folders are compared as text, so two spellings of one folder count as different.
    if (std::find(discovery.searchedFolders.begin(), discovery.searchedFolders.end(), text) !=
        discovery.searchedFolders.end()) {
        return {};
    }
    discovery.searchedFolders.push_back(text);
    if (!recursive) {
        return FindSiblingFile(discovery.stem, discovery.kind, folder);
    }
    // Searches breadth first, one depth at a time, so nearness outweighs rank: "render/arm.dae" is
    // chosen over "render/old/arm.glb".
    std::vector<std::filesystem::path> level = {folder.AsFilesystemPath()};
    while (!level.empty()) {
        Candidate best;
        std::vector<std::filesystem::path> next;
        for (const std::filesystem::path& current : level) {
            const Candidate candidate = BestSibling(discovery.stem, discovery.kind, current);
            // The emptiness check is needed because an empty candidate has rank 0 and would
            // otherwise displace a real file of a higher rank number.
            if (!candidate.path.empty() && candidate.BetterThan(best)) {
                best = candidate;
            }
            std::error_code error;
            std::filesystem::directory_iterator it(
                current, std::filesystem::directory_options::skip_permission_denied, error);
            for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
                std::error_code typeError;
                // Links to folders are never followed: a link cycle cannot make the search loop.
                if (!it->is_symlink(typeError) && it->is_directory(typeError)) {
                    next.push_back(it->path());
                }
            }
        }
        // Checked only after the whole level was compared, so the order of sibling folders does
        // not decide.
        if (!best.path.empty()) {
            return best.path;
        }
        level = std::move(next);
    }
    return {};
}

// The role folder, the base folder and the given folder are tried in that order, and the first hit
// wins. Only then are the other known folders searched, where a hit counts only if it is the sole
// one.
std::string DiscoverAssetFile(const std::string& stem, AssetKind kind, const tarvo::Path& folder) {
    AssetDiscovery discovery{stem, kind, {}};
    const tarvo::Path base(robotics::FindAssetBaseFolder(folder.AsFilesystemPath()));
    const std::string role = GetRoleFolderName(kind);
    if (!role.empty()) {
        if (std::string found = SearchAssetFolder(discovery, base / role, true); !found.empty()) {
            return found;
        }
    }
    if (std::string found = SearchAssetFolder(discovery, base, false); !found.empty()) {
        return found;
    }
    // When the given folder is the base folder under the same text, this returns empty at once.
    if (std::string found = SearchAssetFolder(discovery, folder, false); !found.empty()) {
        return found;
    }
    std::vector<std::string> candidates;
    // The role folder searched above is in this list too, but is skipped as already searched. All
    // names are tried without stopping, since the number of hits decides.
    for (const char* name : {"cad", "collision", "render", "visual", "visuals"}) {
        if (std::string found = SearchAssetFolder(discovery, base / name, true); !found.empty()) {
            candidates.push_back(std::move(found));
        }
    }
    if (candidates.size() == 1) {
        return candidates.front();
    }
    if (candidates.size() > 1) {
        std::string list;
        for (const std::string& candidate : candidates) {
            list += "\n  " + candidate;
        }
        TARVO_LOG_WARNING("Asset discovery: '%s' has %d equally-plausible %s files outside their role folder; "
                          "leaving the slot empty rather than guessing:%s",
                          stem.c_str(), static_cast<int>(candidates.size()), GetAssetKindDisplayName(kind),
                          list.c_str());
    }
    return {};
}

// With a shared name, files of equal stem in one folder get the same path: "arm.glb" and "arm.stl"
// both give "arm" plus the suffix. Otherwise the full file name and the subfolder are kept, so
// those two stay apart.
tarvo::Path GetIntermediateFilePath(const tarvo::Path& assetPath, bool sharedName, const std::string& suffix) {
    const std::filesystem::path folder = assetPath.GetParentPath().AsFilesystemPath();
    std::filesystem::path out = robotics::AssetRoleFolderForWrite(folder, "intermediates");
    std::string name;
    if (sharedName) {
        name = GetAssetStem(assetPath);
    } else {
        const std::filesystem::path base = robotics::FindAssetBaseFolder(folder);
        const std::filesystem::path relative = robotics::NormalizeBotPath(folder).lexically_relative(base);
        // The work files mirror the asset's subfolder under its base folder.
        if (!relative.empty() && relative != "." && *relative.begin() != "..") {
            out /= relative;
        }
        name = assetPath.GetFilename();
    }
    return tarvo::Path(out / (name + suffix));
}

} // namespace ordwin::studio
