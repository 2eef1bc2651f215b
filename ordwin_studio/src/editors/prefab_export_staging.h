#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo_core/utils/error.h"

namespace ordwin::studio {

// The files of one prefab export, written into a fresh staging folder inside the target folder and
// moved into place only once all of them are there. The target folder is made when missing. A
// refused or abandoned export leaves the target folder as it was: the staging folder goes, files
// already moved are put back with the ones they replaced, and folders the export made are removed.
class PrefabExportStaging {
public:
    PrefabExportStaging() = default;
    PrefabExportStaging(const PrefabExportStaging&) = delete;
    PrefabExportStaging& operator=(const PrefabExportStaging&) = delete;
    ~PrefabExportStaging();

    // Makes the target folder when missing and the staging folder in it.
    void Open(const std::filesystem::path& target, std::string_view exportName, tarvo::Error& error);

    // Where the staged files are: a file written here under a relative path is taken with Add.
    std::filesystem::path FilesFolder() const;

    // Copies source into the staging folder under relative (a plain relative path), replacing an
    // earlier copy there; the file lands at target/relative.
    bool Copy(const std::filesystem::path& source, const std::filesystem::path& relative);

    // Takes a file written into the staging folder under relative.
    void Add(const std::filesystem::path& relative);

    // Moves every staged file into place in the order staged. Fails with "Failed to create <folder>
    // directory." where a folder cannot be made (a file in its place), or with "Failed to move the
    // exported files into the export folder."; either way the target folder is as it was.
    void Commit(tarvo::Error& error);

private:
    void MakeFolders(const std::filesystem::path& folder, std::vector<std::filesystem::path>& made,
                     tarvo::Error& error);
    void RemoveMadeFolders(std::vector<std::filesystem::path>& made);

    std::filesystem::path _target;
    std::filesystem::path _staging;
    std::vector<std::filesystem::path> _files;
    // Folders made for the export, outermost first; removed again unless the export lands.
    std::vector<std::filesystem::path> _madeFolders;
};

} // namespace ordwin::studio
