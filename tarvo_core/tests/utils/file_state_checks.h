#pragma once

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// What the fail-safe save tests look at: a file's permission bits, a folder's listing, and a
// process that read-only permissions hold back even when it runs as root; how they make a save
// fail, and what a failed save must have left as it was.

namespace tarvo::testing {

inline unsigned FileMode(const std::filesystem::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// The names in the folder, sorted.
inline std::vector<std::string> FolderListing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Drops the capabilities that let a privileged process write where permissions forbid it, so a
// read-only folder is read-only to this process too (the tests may run as root).
inline void DropPermissionOverrides() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return;
    }
    const uint32_t overrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~overrides;
    ::syscall(SYS_capset, &header, data);
}

enum class SaveFailure {
    // Writes beyond 512 bytes fail (a full disk).
    FileSizeLimit,
    // The folder may not be written.
    ReadOnlyFolder,
};

// Makes saves in this process fail from now on; run it in a child process.
inline void InjectSaveFailure(SaveFailure failure, const std::filesystem::path& folder) {
    if (failure == SaveFailure::FileSizeLimit) {
        // Writes beyond the limit fail with EFBIG instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{512, 512};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    } else {
        DropPermissionOverrides();
        std::filesystem::permissions(folder, std::filesystem::perms(0555));
    }
}

// A file and its folder before a save that is to fail.
struct FileBeforeSave {
    std::filesystem::path target;
    std::filesystem::path link;
    std::vector<char> contents;
    unsigned mode = 0;
    std::vector<std::string> listing;

    static std::vector<char> Contents(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The target, with a link to it in the same folder.
    FileBeforeSave(std::filesystem::path file, std::filesystem::path linkToFile)
        : target(std::move(file)), link(std::move(linkToFile)), contents(Contents(target)), mode(FileMode(target)),
          listing(FolderListing(target.parent_path())) {}

    // What the failed save changed that it must not have (empty when it reported the failure and
    // left the file's contents and mode, the link and the folder's names as they were).
    std::string Problems(bool reportedFailure) const {
        std::string problems;
        if (!reportedFailure) {
            problems += " reported success;";
        }
        if (Contents(target) != contents) {
            problems += " contents changed;";
        }
        if (FileMode(target) != mode) {
            problems += " mode changed;";
        }
        if (!std::filesystem::is_symlink(link)) {
            problems += " link replaced;";
        }
        if (FolderListing(target.parent_path()) != listing) {
            problems += " files added or removed;";
        }
        return problems;
    }
};

} // namespace tarvo::testing
