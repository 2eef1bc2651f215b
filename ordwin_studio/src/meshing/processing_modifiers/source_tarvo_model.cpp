/*
 * Sets up the shared model source for Tarvo models: a table of texts, asset kind, context path and
 * loader goes into the MakeModelFileSourceEntry template together with a property struct holding
 * the modifier's own path.
 */
#include "meshing/processing_modifiers/source_tarvo_model.h"

#include "meshing/processing_modifiers/model_source.h"
#include "meshing/processing_modifiers/processing_mesh_utils.h"

namespace ordwin::studio {

struct TarvoFileSourceProps {
    tarvo::DynamicString path;
};

} // namespace ordwin::studio

SR_DeclareTypeInfo(, ordwin::studio::TarvoFileSourceProps)
SR_BeginStructNamed("ordwin::studio::TarvoFileSourceProps", ordwin::studio::TarvoFileSourceProps)
    SR_Field(path)
SR_EndStruct()

namespace ordwin::studio {

namespace {

// Entries match the fields of ModelFileSource by position. The context member and the loader
// belong together: the path taken from tarvoModelPath has to name a file LoadTarvoModelMesh can
// read.
const ModelFileSource kTarvoModelSource{
    "Uses the editor's current Tarvo Model surface (its Model Viewer slot) as the source.",
    "Uses a Tarvo Model from this modifier's own slot, independent of the editor's Model Viewer.",
    "Uses the editor's current Tarvo Model surface as the source.",
    "##tarvosocket",
    AssetKind::TarvoModel,
    "Drop a Tarvo Model here (e.g. a .tarvo.h5 in the _tarvo folder). This slot is independent of the editor's own "
    "Model Viewer slots.",
    "Source from Tarvo Model: no Tarvo Model is set.",
    &ModifierRunContext::tarvoModelPath,
    &LoadTarvoModelMesh,
};

} // namespace

ModifierEntry MakeTarvoModelSourceEntry() {
    return MakeModelFileSourceEntry<TarvoFileSourceProps>("Source from Tarvo Model", kTarvoModelSource);
}

} // namespace ordwin::studio
