/*
 * Parses one text by a strict and by a tolerant route and checks that whatever either accepts
 * survives saving and reloading. Both routes always run, since the tolerant one does not depend on
 * the strict result. Only the tolerant document goes on to the solver and gravity checks.
 */
#include "prefab_json_fuzz_target.h"

#include <string_view>

#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_physics/tarvo_prefab.h"

#include "prefab/tarvo_prefab.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo::fuzz {
namespace {

// Whether the document's saved text loads strictly and saves to the same text again.
bool SavesAndReloads(const prefab::ScenePrefab& document) {
    Error error;
    const DynamicString text = prefab::SaveToJsonString(document, error);
    const prefab::ScenePrefab back = prefab::ShallowLoadFromJsonString(text, error);
    // Compares the two saved texts, not the input, so formatting that saving changes is no
    // failure. An error in the first save or the reload gives false before the second save.
    return error.IsOK() && prefab::SaveToJsonString(back, error) == text;
}

} // namespace

PrefabJsonOutcome RunPrefabJson(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PrefabJsonOutcome outcome;
    Error error;
    const prefab::ScenePrefab strict = prefab::ShallowLoadFromJsonString(text, error);
    outcome.strictAccepted = error.IsOK();
    if (outcome.strictAccepted) {
        outcome.roundTripsHeld = SavesAndReloads(strict);
    }
    prefab::ScenePrefab tolerant;
    int issues = 0;
    outcome.tolerantAccepted = prefab::ReadPrefabText(text, "the fuzz input", tolerant, issues);
    if (outcome.tolerantAccepted) {
        // And-ed with the strict result, so a failed strict round trip stays recorded and the
        // second one is then skipped.
        outcome.roundTripsHeld = outcome.roundTripsHeld && SavesAndReloads(tolerant);
        if (tolerant.scene) {
            Error settings;
            if (tolerant.scene->solver) {
                CheckSolverParams(*tolerant.scene->solver, settings);
                if (!settings.IsOK()) {
                    outcome.solverRefusal = settings.GetMessage();
                }
            }
            // Without solver settings the record is still OK, and absent gravity passes. A solver
            // refusal gives false without looking at gravity.
            outcome.sceneSettingsAccepted =
                settings.IsOK() && (!tolerant.scene->gravity || IsGravityWithinBound(*tolerant.scene->gravity));
        }
    }
    return outcome;
}

} // namespace tarvo::fuzz
