#pragma once

#include <optional>
#include <string>

#include "tarvo_core/reflection/registration.h"
#include "tarvo_physics/tarvo_prefab_types.h"

namespace ordwin::studio {

// One state of the prefab editor's undo history: the document's reflected fields and the scene
// section parked while the document is not a scene. What the document only holds in memory (the
// file it came from, the problems its load found, loaded shapes and nested documents) is not part
// of it, nor is anything of the editor.
struct PrefabUndoSnapshot {
    tarvo::prefab::ScenePrefab prefab;
    std::optional<tarvo::prefab::SceneParams> stashedScene;
};

// The state as compact reflection JSON.
std::string WritePrefabUndoState(const tarvo::prefab::ScenePrefab& prefab,
                                 const std::optional<tarvo::prefab::SceneParams>& stashedScene);

// Makes the document and the stash equal to a state text. The document keeps its file path and
// its load issue count: a document read with issues must still refuse to be saved over its file
// after an undo. Fields the text does not hold, or holds unreadably, take their defaults (the
// reflection reader prints what it found). Returns the reader's issue count.
int ReadPrefabUndoState(const std::string& text, tarvo::prefab::ScenePrefab& prefab,
                        std::optional<tarvo::prefab::SceneParams>& stashedScene);

} // namespace ordwin::studio

SR_DeclareTypeInfo(, ordwin::studio::PrefabUndoSnapshot)
