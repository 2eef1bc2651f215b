/*
 * Turns the document and its parked scene into one JSON text and back through the registered
 * description of PrefabUndoSnapshot, reading into a temporary snapshot that then replaces both.
 */
#include "editors/prefab_undo_snapshot.h"

#include <utility>

#include "tarvo_core/reflection/json_form.h"

namespace ordwin::studio {

std::string WritePrefabUndoState(const tarvo::prefab::ScenePrefab& prefab,
                                 const std::optional<tarvo::prefab::SceneParams>& stashedScene) {
    const PrefabUndoSnapshot snapshot{prefab, stashedScene};
    return RIdidive::detail::SaveToJsonString(&snapshot, RIdidiveTypeTraits<PrefabUndoSnapshot>::GetTypeInfo(), false);
}

int ReadPrefabUndoState(const std::string& text, tarvo::prefab::ScenePrefab& prefab,
                        std::optional<tarvo::prefab::SceneParams>& stashedScene) {
    PrefabUndoSnapshot snapshot;
    int issues = 0;
    RIdidive::detail::LoadFromJsonString(&snapshot, RIdidiveTypeTraits<PrefabUndoSnapshot>::GetTypeInfo(), text,
                                         RIdidive::DeserializeFlags::ReportUnknownFields, issues);
    // Both values have to be carried over before the move assignment below, which overwrites the
    // document along with them. The replacement happens whatever number of issues the reader
    // counted.
    snapshot.prefab.filePath = std::move(prefab.filePath);
    snapshot.prefab.loadIssueCount = prefab.loadIssueCount;
    prefab = std::move(snapshot.prefab);
    stashedScene = std::move(snapshot.stashedScene);
    return issues;
}

} // namespace ordwin::studio

SR_BeginStruct(ordwin::studio::PrefabUndoSnapshot)
    SR_Field(prefab)
    SR_Field(stashedScene)
SR_EndStruct()
