#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace tarvo::testing {

// A fresh folder under the system's temporary folder for one test's files, removed with
// everything in it when the test ends.
class Hdf5TestDir {
public:
    Hdf5TestDir() {
        static std::atomic<int> counter{0};
        _path = std::filesystem::temp_directory_path() /
                ("tarvo_hdf5_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(_path);
        std::filesystem::create_directories(_path);
    }
    ~Hdf5TestDir() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    Hdf5TestDir(const Hdf5TestDir&) = delete;
    Hdf5TestDir& operator=(const Hdf5TestDir&) = delete;

    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

} // namespace tarvo::testing
