/*
 * Exports files in two phases, so that a failed export can be rolled back. Open makes the target
 * folder and a staging folder inside it, Copy and Add collect files there, and Commit renames them
 * into place, setting aside whatever they replace. If a step of Commit fails, the finished moves
 * are undone in reverse. The destructor removes the staging folder and, unless Commit succeeded,
 * the folders Open made.
 */
#include "editors/prefab_export_staging.h"

#include <stdlib.h>

#include <algorithm>
#include <system_error>

#include "tarvo_core/utils/log.h"

namespace ordwin::studio {

namespace fs = std::filesystem;

namespace {

// The staged files and the files they replace live apart, so that no export name can meet them.
constexpr const char* kFilesFolder = "files";
constexpr const char* kReplacedFolder = "replaced";

// Looks at the link itself, so a dangling symbolic link counts as existing. A path whose status
// cannot be read counts as absent.
bool Exists(const fs::path& path) {
    std::error_code code;
    return fs::symlink_status(path, code).type() != fs::file_type::not_found && !code;
}

// One staged file on its way into the target folder.
struct Move {
    // The two flags record which renames succeeded, so UndoMoves reverses just those, even when a
    // file was set aside but its replacement did not arrive.
    fs::path from;
    fs::path to;
    fs::path aside;
    bool replaced = false;
    bool moved = false;
};

// Puts back what the moves did, last first.
void UndoMoves(std::vector<Move>& moves) {
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
        std::error_code code;
        // The new file must leave the target name before the old one can return to it.
        if (it->moved) {
            fs::rename(it->to, it->from, code);
            if (code) {
                TARVO_LOG_ERROR("Could not take back %s: %s", it->to.string().c_str(), code.message().c_str());
            }
        }
        if (it->replaced) {
            fs::rename(it->aside, it->to, code);
            if (code) {
                TARVO_LOG_ERROR("Could not put back %s (kept as %s): %s", it->to.string().c_str(),
                                it->aside.string().c_str(), code.message().c_str());
            }
        }
    }
}

} // namespace

PrefabExportStaging::~PrefabExportStaging() {
    if (!_staging.empty()) {
        std::error_code code;
        fs::remove_all(_staging, code);
    }
    // Comes after the staging folder is gone: that lies inside the target, and fs::remove deletes
    // a folder only when it is empty.
    RemoveMadeFolders(_madeFolders);
}

void PrefabExportStaging::MakeFolders(const fs::path& folder, std::vector<fs::path>& made, tarvo::Error& error) {
    std::vector<fs::path> missing;
    // Climbs to the nearest existing ancestor. A relative path ends at the empty path, while a
    // root is its own parent and needs the break below.
    for (fs::path at = folder; !at.empty() && !Exists(at); at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path()) {
            break;
        }
    }
    // Parents must be made first: for out/a/b with only out present, the list b, a becomes a, b.
    // RemoveMadeFolders walks the result backwards for the same reason.
    std::reverse(missing.begin(), missing.end());
    for (const fs::path& at : missing) {
        std::error_code code;
        if (!fs::create_directory(at, code) || code) {
            TARVO_LOG_ERROR("Could not create the folder %s: %s", at.string().c_str(), code.message().c_str());
            break;
        }
        made.push_back(at);
    }
    std::error_code code;
    // Decides the outcome for both cases: a folder that could not be made, and an existing entry
    // of that name that is not a folder.
    if (!fs::is_directory(folder, code)) {
        const fs::path relative = folder.lexically_relative(_target);
        // The target itself compares as "." and is shown by its full path; a folder below it is
        // shown relative to the target.
        const std::string shown = relative.empty() || relative == "." ? folder.string() : relative.string();
        TARVO_LOG_ERROR("Could not export into %s: it is not a folder.", folder.string().c_str());
        TARVO_SET_ERROR(error, tarvo::KeepErrorText("Failed to create " + shown + " directory.",
                                                    "Failed to create an export directory."));
    }
}

void PrefabExportStaging::RemoveMadeFolders(std::vector<fs::path>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        std::error_code code;
        fs::remove(*it, code);
    }
    made.clear();
}

void PrefabExportStaging::Open(const fs::path& target, std::string_view exportName, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    _target = target;
    MakeFolders(_target, _madeFolders, error);
    if (!error.IsOK()) {
        return;
    }
    // Staging inside the target keeps both on one file system, which rename needs. mkdtemp
    // replaces the six X in place with a unique ending.
    std::string pattern = (_target / ("." + std::string(exportName) + ".export-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        TARVO_LOG_ERROR("Could not create a staging folder in %s.", _target.string().c_str());
        TARVO_SET_ERROR(error, "Failed to create the export's staging folder.");
        return;
    }
    // Set only once the folder exists, since the destructor deletes whatever this names.
    _staging = pattern;
    std::error_code code;
    fs::create_directory(_staging / kFilesFolder, code);
    if (!code) {
        fs::create_directory(_staging / kReplacedFolder, code);
    }
    if (code) {
        TARVO_LOG_ERROR("Could not create a staging folder in %s: %s", _target.string().c_str(),
                        code.message().c_str());
        TARVO_SET_ERROR(error, "Failed to create the export's staging folder.");
    }
}

fs::path PrefabExportStaging::FilesFolder() const { return _staging / kFilesFolder; }

bool PrefabExportStaging::Copy(const fs::path& source, const fs::path& relative) {
    const fs::path to = FilesFolder() / relative;
    std::error_code code;
    fs::create_directories(to.parent_path(), code);
    if (!code) {
        fs::copy_file(source, to, fs::copy_options::overwrite_existing, code);
    }
    if (code) {
        TARVO_LOG_ERROR("Could not copy %s for the export: %s", source.string().c_str(), code.message().c_str());
        return false;
    }
    Add(relative);
    return true;
}

void PrefabExportStaging::Add(const fs::path& relative) {
    // A path listed twice would make Commit set its own landed file aside, find nothing left to
    // move in, and undo the whole export.
    if (std::find(_files.begin(), _files.end(), relative) == _files.end()) {
        _files.push_back(relative);
    }
}

void PrefabExportStaging::Commit(tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    std::vector<Move> moves;
    std::vector<fs::path> made;
    for (const fs::path& relative : _files) {
        // Files set aside are named by position, the third one "2", so equal file names from
        // different folders do not meet and no subfolders are needed.
        Move move{_staging / kFilesFolder / relative, _target / relative,
                  _staging / kReplacedFolder / std::to_string(moves.size())};
        MakeFolders(move.to.parent_path(), made, error);
        if (!error.IsOK()) {
            break;
        }
        std::error_code code;
        if (Exists(move.to)) {
            fs::rename(move.to, move.aside, code);
            move.replaced = !code;
        }
        if (!code) {
            fs::rename(move.from, move.to, code);
            move.moved = !code;
        }
        // Recorded before the error check, so that a half-finished move is undone too.
        moves.push_back(move);
        if (code) {
            TARVO_LOG_ERROR("Could not move %s into place: %s", move.to.string().c_str(), code.message().c_str());
            TARVO_SET_ERROR(error, "Failed to move the exported files into the export folder.");
            break;
        }
    }
    if (!error.IsOK()) {
        UndoMoves(moves);
        // After UndoMoves, because the new folders can be removed only once the files have left
        // them.
        RemoveMadeFolders(made);
        return;
    }
    // Landed: the folders made stay.
    _madeFolders.clear();
}

} // namespace ordwin::studio
