#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo::fuzz {

// What became of one outside text read as a prefab document.
struct PrefabJsonOutcome {
    // The strict load (ShallowLoadFromJsonString) accepted it.
    bool strictAccepted = false;
    // The file load's tolerant reading made a document of it.
    bool tolerantAccepted = false;
    // Every document made of it saved to text that loaded strictly back to the same text.
    bool roundTripsHeld = true;
    // The tolerant document's scene settings (gravity and solver settings) pass the checks a
    // scene runs before it takes them; true when it has none.
    bool sceneSettingsAccepted = true;
    // The solver settings check's refusal; empty when it accepted them or there were none.
    std::string solverRefusal;
};

// Reads the text both ways a prefab text is read; each document made of it is saved, loaded back
// strictly and saved again, which must give the same text. The tolerant document's scene settings
// go through the scene's checks.
PrefabJsonOutcome RunPrefabJson(const uint8_t* data, size_t size);

} // namespace tarvo::fuzz
