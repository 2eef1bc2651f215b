#pragma once

#include <string>

// Open CASCADE and OpenVDB take most of the helper's start-up to load and initialise, yet only the
// STEP operations and the reconstruction from grids use them. Those live in modules of their own
// beside the helper ("ordwin_mesh_cli_step.so", "ordwin_mesh_cli_grid.so"), loaded on first use;
// every other request starts without them.

// What a module exports: its entry points, with C names so that the helper finds them by name.
#define ORDWIN_MESH_CLI_MODULE_API __attribute__((visibility("default")))

namespace ordwin::mesh_cli {

// The entry point `name` of the module file `module` beside the running executable, loaded once;
// null, with failure set to "<operation> is not supported by this helper.", when the module is not
// there (this build has no Open CASCADE, say) or lacks the entry point. The loader's reason goes to
// standard error.
void* ModuleEntryPoint(const char* module, const char* name, const char* operation, std::string& failure);

} // namespace ordwin::mesh_cli
