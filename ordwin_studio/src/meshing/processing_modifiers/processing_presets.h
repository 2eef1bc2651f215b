#pragma once

#include <string>
#include <vector>

// Processing presets: ready-made modifier stacks kept as processing-pipeline files in one folder,
// `TARVO_STUDIO_PRESETS_DIR` when set (even to nothing), else "processing_presets" beside the
// studio's executable.

namespace ordwin::studio {

struct ProcessingPreset {
    // The file's stem with every "_" shown as a blank.
    std::string name;
    std::string path;
    // The file's top-level "description" string; empty when it has none.
    std::string description;
};

// The ".json" files directly in the presets folder (the extension's case counts), sorted by name
// byte for byte. Read anew on every call, every file parsed for its description; never fails: a
// missing folder gives no presets, a file that does not parse is listed without a description.
std::vector<ProcessingPreset> ListProcessingPresets();

} // namespace ordwin::studio
