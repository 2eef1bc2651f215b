#pragma once

#include <string>

#include "tarvo_renderer/path.h"

namespace ordwin::studio {

// The per-user configuration folder: "ordwin" under XDG_CONFIG_HOME, else under HOME/.config,
// else the working folder. Computed once per process, on first use.
const tarvo::Path& GetLayoutFilePath();
const tarvo::Path& GetSettingsFilePath();

// Creates base/"ordwin" with its missing parents and returns the layout file in it; logs
// "Config dir creation failed: %s" and returns an empty text when the folder cannot be made.
std::string MakeConfigFolder(const std::string& base);

// Computes the paths from the environment as it is now (the accessors above cache the result).
tarvo::Path ComputeLayoutFilePath();

} // namespace ordwin::studio
