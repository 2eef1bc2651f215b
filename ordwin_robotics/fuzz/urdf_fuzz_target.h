#pragma once

// The target of the URDF reader's libFuzzer harness; the same function replays the checked-in
// corpus (corpus/urdf) as an ordinary test.

#include <cstddef>
#include <cstdint>

namespace ordwin_robotics_fuzz {

// Writes the input as a URDF file into a folder of the process's own and reads it. Whatever the
// input, the reader must return (a crash or a sanitizer report is a finding); a bot it accepts must
// hold one joint and one reference entry per link, each link's parent before it, and mesh paths
// only of regular files. False when a check fails; loaded (optional) tells whether it was accepted.
bool LoadUrdfAndCheck(const uint8_t* data, size_t size, bool* loaded = nullptr);

} // namespace ordwin_robotics_fuzz
