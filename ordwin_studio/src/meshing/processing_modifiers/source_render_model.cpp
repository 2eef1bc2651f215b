/*
 * Supplies the texts, asset kind, context path and loader that turn the shared two-method model
 * source into one for render models; the methods themselves come from the MakeModelFileSourceEntry
 * template.
 */
#include "meshing/processing_modifiers/source_render_model.h"

#include "meshing/processing_modifiers/model_source.h"
#include "meshing/processing_modifiers/processing_mesh_utils.h"

namespace ordwin::studio {

struct RenderFileSourceProps {
    tarvo::DynamicString path;
};

} // namespace ordwin::studio

SR_DeclareTypeInfo(, ordwin::studio::RenderFileSourceProps)
SR_BeginStructNamed("ordwin::studio::RenderFileSourceProps", ordwin::studio::RenderFileSourceProps)
    SR_Field(path)
SR_EndStruct()

namespace ordwin::studio {

namespace {

// Filled by position, so the order must follow the fields of ModelFileSource. The pointer to
// member selects which path of the run context counts as the viewer's file, and the last entry is
// the function that loads it.
const ModelFileSource kRenderModelSource{
    "Uses the editor's current Render Model surface (its Model Viewer slot) as the source.",
    "Uses a Render Model from this modifier's own slot, independent of the editor's Model Viewer.",
    "Uses the editor's current Render Model surface as the source.",
    "##rendersocket",
    AssetKind::RenderModel,
    "Drop a Render Model here (e.g. an .obj/.glb in the _render folder). This slot is independent of the editor's "
    "own Model Viewer slots.",
    "Source from Render Model: no Render Model is set.",
    &ModifierRunContext::renderModelPath,
    &LoadRenderModelMesh,
};

} // namespace

ModifierEntry MakeRenderModelSourceEntry() {
    return MakeModelFileSourceEntry<RenderFileSourceProps>("Source from Render Model", kRenderModelSource);
}

} // namespace ordwin::studio
