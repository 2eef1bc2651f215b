#pragma once

#include <string>
#include <vector>

#include "assets/asset.h"
#include "tarvo_renderer/path.h"

namespace ordwin::studio {

// The role folder of a kind's files under a model's base folder: "render", "collision", "cad";
// empty for every other kind.
const char* GetRoleFolderName(AssetKind kind);

// One discovery: what is looked for, and the folders already searched (their full path texts),
// which yield nothing when asked again.
struct AssetDiscovery {
    std::string stem;
    AssetKind kind = AssetKind::Unknown;
    std::vector<std::string> searchedFolders;
};

// The best file of the kind and asset stem (letter case ignored) directly in the folder: lowest
// suffix rank, then the smaller path text. Empty when none (or the folder does not exist).
std::string FindSiblingFile(const std::string& stem, AssetKind kind, const tarvo::Path& folder);
// The best file in the folder, or with recursive set in the first level of its subfolders (breadth
// first, symbolic links to folders not followed) that holds one. A folder already searched in this
// discovery gives nothing; only the top folder is recorded.
std::string SearchAssetFolder(AssetDiscovery& discovery, const tarvo::Path& folder, bool recursive);
// The one file of the kind that belongs to the model of the stem opened in the folder: its role
// folder, the base folder, the folder itself, then the five search folders, where several
// candidates are a guess (Warning, nothing returned). Empty when nothing is found.
std::string DiscoverAssetFile(const std::string& stem, AssetKind kind, const tarvo::Path& folder);
// A work file of the asset in the intermediates folder: "<stem><suffix>" with sharedName, else
// "<file name><suffix>" under the asset folder's place below its base folder.
tarvo::Path GetIntermediateFilePath(const tarvo::Path& assetPath, bool sharedName, const std::string& suffix);

} // namespace ordwin::studio
