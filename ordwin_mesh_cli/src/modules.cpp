/*
 * Finds an entry point in a shared module that lies beside the running executable, and turns a
 * failure at any step into one text for the client and a detailed line on standard error.
 */
#include "modules.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace ordwin::mesh_cli {

void* ModuleEntryPoint(const char* module, const char* name, const char* operation, std::string& failure) {
    std::error_code error;
    // The executable's own folder is used, so the working directory does not matter.
    const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    // A module stays loaded until the helper exits, which is soon.
    void* handle = error ? nullptr : dlopen((folder / module).c_str(), RTLD_NOW | RTLD_LOCAL);
    void* entry = handle != nullptr ? dlsym(handle, name) : nullptr;
    if (entry == nullptr) {
        // No loader call has run if reading the link failed, so dlerror can be null here.
        const char* reason = dlerror();
        std::fprintf(stderr, "ordwin_mesh_cli: %s: %s\n", module, reason != nullptr ? reason : "not found");
        failure = std::string(operation) + " is not supported by this helper.";
    }
    return entry;
}

} // namespace ordwin::mesh_cli
