#pragma once

// The target of the processing-pipeline reader's libFuzzer harness; the same function replays
// the checked-in corpus (corpus/pipeline) as an ordinary test.

#include <cstddef>
#include <cstdint>

namespace ordwin_studio_fuzz {

// Writes the input as a model's pipeline file into a folder of the process's own and reads it.
// Whatever the input, the reader must return (a crash or a sanitizer report is a finding); a
// pipeline it accepts must hold only absolute (or empty) reference paths, no empty modifier, and
// read back from its own text as the same number of modifiers and reference models. False when a
// check fails; loaded (optional) tells whether it was accepted.
bool LoadPipelineAndCheck(const uint8_t* data, size_t size, bool* loaded = nullptr);

} // namespace ordwin_studio_fuzz
