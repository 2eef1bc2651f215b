// The prefab editor's "Actor Details" window: the fields of the one selected rigid, soft or
// articulated actor, link (with its joint and parent) or nested reference. Widgets are drawn
// first; what a change means (mark, restage, reload the shape) is applied once after the panel.

#include <imgui.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/app.h"
#include "assets/asset_manager.h"
#include "assets/tarvo_prefab_asset.h"
#include "editors/tarvo_prefab_editor.h"
#include "imguios/imgui_compat.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_physics/tarvo_prefab_types.h"
#include "ui/asset_tiles.h"
#include "ui/bot_panels.h"
#include "ui/property_editor.h"
#include "ui/rotation_inputs.h"
#include "ui/studio_widgets.h"
#include "ui/units.h"

namespace ordwin::studio {

using Kind = TarvoPrefabEditor::Selection::Kind;
using Effect = TarvoPrefabEditor::DetailsEffect;

namespace {

// Rejects the negative positions used for "none", such as -1, before the cast to an unsigned size.
bool InRange(int32_t index, size_t size) { return index >= 0 && static_cast<size_t>(index) < size; }

// Compares the enumerators by their numeric value, so a stronger effect must have the larger one.
// This lets a later, weaker change in the same frame leave an earlier Restage standing.
Effect Strongest(Effect a, Effect b) { return std::max(a, b); }

// The cast is unchecked: T has to be an enum whose registered description is an EnumTypeInfo.
template <typename T> const RIdidive::EnumTypeInfo& EnumInfo() {
    return static_cast<const RIdidive::EnumTypeInfo&>(RIdidiveTypeTraits<T>::GetTypeInfo());
}

// A struct member's description, reached through the record that holds it (not every engine
// record's description is exported on its own).
const RIdidive::StructTypeInfo* MemberType(const RIdidive::TypeInfo& record, const char* field) {
    // Neither cast in here is checked, so the record must be a struct and the named field must
    // itself hold a struct. Only a field that is not found gives null.
    const auto& type = static_cast<const RIdidive::StructTypeInfo&>(record);
    const RIdidive::FieldTypeInfo* found = type.FindField(field);
    return found != nullptr ? static_cast<const RIdidive::StructTypeInfo*>(found->_innerType) : nullptr;
}

// Goes through the soft actor's "material" field, so the result is null when that record describes
// no such field, and callers have to test it.
const RIdidive::StructTypeInfo* SoftMaterialType() {
    return MemberType(RIdidiveTypeTraits<tarvo::prefab::SoftActorPrefab>::GetTypeInfo(), "material");
}

const RIdidive::StructTypeInfo* ContactType() {
    return MemberType(RIdidiveTypeTraits<tarvo::prefab::SoftActorPrefab>::GetTypeInfo(), "contact");
}

// The record that the material's type selects, with its description; none for an unknown type.
std::pair<const RIdidive::StructTypeInfo*, void*> SelectedMaterialRecord(tarvo::SoftMaterialParams& material) {
    const char* field = nullptr;
    void* record = nullptr;
    // Each case must pair a field name with the address of that same member. The description found
    // by name is later used to edit the memory at the address, so a mixed pair would write through
    // the wrong layout. A new material type needs its own case here before its parameters can be
    // shown.
    switch (material.type) {
    case tarvo::SoftMaterialType::NeoHookean:
        field = "neoHookean";
        record = &material.neoHookean;
        break;
    case tarvo::SoftMaterialType::StVenantKirchhoff:
        field = "stVenantKirchhoff";
        record = &material.stVenantKirchhoff;
        break;
    case tarvo::SoftMaterialType::LinearElastic:
        field = "linearElastic";
        record = &material.linearElastic;
        break;
    case tarvo::SoftMaterialType::ActiveNeoHookean:
        field = "activeNeoHookean";
        record = &material.activeNeoHookean;
        break;
    case tarvo::SoftMaterialType::ActiveShapeTargetingArap:
        field = "activeShapeTargetingArap";
        record = &material.activeShapeTargetingArap;
        break;
    case tarvo::SoftMaterialType::Arap:
        field = "arap";
        record = &material.arap;
        break;
    default:
        return {nullptr, nullptr};
    }
    const RIdidive::StructTypeInfo* materialType = SoftMaterialType();
    const RIdidive::StructTypeInfo* type = materialType != nullptr ? MemberType(*materialType, field) : nullptr;
    // The record is handed out only together with its description, so a caller needs to test just
    // the first of the two.
    return {type, type != nullptr ? record : nullptr};
}

void GeneralHeader(const char* type) {
    ImGuios::SeparatorText("General");
    ImGui::LabelText("Type", "%s", type);
}

} // namespace

// Expects the name to be that of an existing top-level entry, which accounts for one match by
// itself. Two actors shown as "Box" count 2 and collide; a single one counts 1 and does not.
bool TarvoPrefabEditor::TopLevelNameCollides(const std::string& displayName) const {
    const std::vector<std::string> names = CollectTopLevelNames(Prefab());
    return std::count(names.begin(), names.end(), displayName) > 1;
}

// Builds the title for the details window. An empty result stands for no selection, an unhandled
// kind or a position no longer in its list, and the window then draws no title line.
std::string TarvoPrefabEditor::SelectedActorDisplayName() const {
    if (_selection.size() >= 2) {
        return "Multiple Actors Selected";
    }
    if (_selection.empty()) {
        return {};
    }
    const tarvo::prefab::ScenePrefab& prefab = Prefab();
    const Selection& entry = _selection.front();
    const auto& actors = prefab.actors;
    switch (entry.kind) {
    case Kind::Rigid:
        return InRange(entry.index, actors.rigid.size())
                   ? MakeActorDisplayName(actors.rigid[static_cast<size_t>(entry.index)].name, "Rigid_", entry.index)
                   : std::string();
    case Kind::Soft:
        return InRange(entry.index, actors.soft.size())
                   ? MakeActorDisplayName(actors.soft[static_cast<size_t>(entry.index)].name, "Soft_", entry.index)
                   : std::string();
    case Kind::Articulated:
    case Kind::ArticulatedLink: {
        if (!InRange(entry.index, actors.articulated.size())) {
            return {};
        }
        const auto& actor = actors.articulated[static_cast<size_t>(entry.index)];
        std::string name = MakeActorDisplayName(actor.name, "Articulated_", entry.index);
        // A link is titled with both names, as in "Arm/Hand". If the link position is outside the
        // list, the actor's name stands alone.
        if (entry.kind == Kind::ArticulatedLink && InRange(entry.link, actor.links.size())) {
            name += "/" + MakeActorDisplayName(actor.links[static_cast<size_t>(entry.link)].name, "Link_", entry.link);
        }
        return name;
    }
    case Kind::NestedPrefab: {
        if (!InRange(entry.index, prefab.prefabs.size())) {
            return {};
        }
        const auto& name = prefab.prefabs[static_cast<size_t>(entry.index)].name;
        // Built from pointer and length, so the view does not depend on the reference's own string
        // type.
        return MakeActorDisplayName(std::string_view(name.data(), name.size()), "Nested_", entry.index);
    }
    default:
        return {};
    }
}

// Draws the title and then hands the single selected entry to the panel for its kind. The panel
// edits the document directly and reports through ApplyDetailsEffect in the same frame. End runs
// whether or not Begin returned true, as ImGui requires, and the child, disabled and style scopes
// inside are closed in reverse order.
void TarvoPrefabEditor::ShowActorDetailsWindow(bool* open) {
    if (ImGui::Begin("Actor Details", open, 0)) {
        const std::string title = SelectedActorDisplayName();
        if (!title.empty()) {
            ImFont* font = _studio->GetFont("Roboto Bold Large");
            // The font can be missing; push and pop hang on the same test so that the font stack
            // stays balanced.
            if (font != nullptr) {
                ImGui::PushFont(font);
            }
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(title.c_str());
            if (font != nullptr) {
                ImGui::PopFont();
            }
            ImGui::Separator();
        }
        ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
        ImGui::BeginChild("ActorDetailsScroll", ImVec2(0.0f, 0.0f), false, 0);
        // While the simulation runs the fields are still drawn, but they take no input, so the
        // document cannot be edited from here.
        ImGui::BeginDisabled(IsSimulating());
        if (_selection.size() >= 2) {
            ImGui::TextDisabled("Multiple Actors Selected");
            ImGui::TextDisabled("Per-actor property editing is unavailable for multiple selections.");
        } else if (_selection.empty() || _selection.front().kind == Kind::None) {
            ImGui::TextDisabled("Select an actor to edit its properties.");
        } else {
            // A copy, because the panels called below may change the selection while the entry is
            // in use.
            const Selection entry = _selection.front();
            const auto& actors = Prefab().actors;
            // The panels index their lists without a check of their own, so the position is tested
            // here. The link position is the exception: only the actor is checked here, and
            // ShowArticulatedLinkDetails tests the link itself.
            switch (entry.kind) {
            case Kind::Rigid:
                if (InRange(entry.index, actors.rigid.size())) {
                    ShowRigidActorDetails(entry.index);
                }
                break;
            case Kind::Soft:
                if (InRange(entry.index, actors.soft.size())) {
                    ShowSoftActorDetails(entry.index);
                }
                break;
            case Kind::Articulated:
                if (InRange(entry.index, actors.articulated.size())) {
                    ShowArticulatedActorDetails(entry.index);
                }
                break;
            case Kind::ArticulatedLink:
                if (InRange(entry.index, actors.articulated.size())) {
                    ShowArticulatedLinkDetails(entry.index, entry.link);
                }
                break;
            case Kind::NestedPrefab:
                if (InRange(entry.index, Prefab().prefabs.size())) {
                    ShowNestedPrefabDetails(entry.index);
                }
                break;
            default:
                break;
            }
        }
        ImGui::EndDisabled();
        ImGui::EndChild();
        ImGui::PopStyleColor();
    }
    ImGui::End();
}

// Applies the outcome of one frame's edits, once the widgets have been drawn. References are
// brought up to date first, so a restage already runs with the new ones, and this happens even
// when the effect is None. Edit and Restage both mark the asset dirty and tell the undo history;
// Restage also rebuilds the staged prefab before that.
void TarvoPrefabEditor::ApplyDetailsEffect(Effect effect, bool referencesChanged) {
    if (referencesChanged) {
        ResyncReferences();
    }
    if (effect == Effect::None) {
        return;
    }
    if (effect == Effect::Restage) {
        RestagePrefab();
    }
    _prefabAsset->SetDirty(true);
    _undoHistory.MarkChanged();
}

// Does nothing while the studio has no asset manager.
void TarvoPrefabEditor::ResyncReferences() {
    if (AssetManager* manager = _studio->GetAssetManager(); manager != nullptr) {
        manager->ResyncReferencer(_prefabAsset);
    }
}

void TarvoPrefabEditor::ShowRigidActorDetails(int32_t index) {
    tarvo::prefab::RigidActorPrefab& actor = Prefab().actors.rigid[static_cast<size_t>(index)];
    AssetManager* manager = _studio->GetAssetManager();
    // Worked out from the name as it stood before this frame's input, so a name typed now is
    // judged on the next frame.
    const bool shared = TopLevelNameCollides(MakeActorDisplayName(actor.name, "Rigid_", index));
    Effect effect = Effect::None;
    bool reload = false;
    bool pathChanged = false;

    GeneralHeader("Rigid");
    // The name and the transform call for a restage, while the layer, the flags and the mass
    // properties are only recorded as edits.
    if (ActorNameInput("Name", &actor.name, shared)) {
        effect = Strongest(effect, Effect::Restage);
    }
    if (InputText("Layer", &actor.layer, ImGuiInputTextFlags_CharsNoBlank)) {
        effect = Strongest(effect, Effect::Edit);
    }
    if (ImGui::Checkbox("Static", &actor.isStatic)) {
        effect = Strongest(effect, Effect::Edit);
    }
    ImGui::SameLine();
    if (ImGui::Checkbox("Has Gravity", &actor.hasGravity)) {
        effect = Strongest(effect, Effect::Edit);
    }
    ImGuios::SeparatorText("Transform");
    if (TransformInput("World From Local", &actor.rotation, &actor.translation)) {
        effect = Strongest(effect, Effect::Restage);
    }
    if (InertialPropertiesPanel(&actor.density, &actor.mass, &actor.centerOfMass, &actor.momentOfInertia)) {
        effect = Strongest(effect, Effect::Edit);
    }
    // A rigid's shape may be a mesh file the engine reads itself (an OBJ prop).
    reload |= ModelPanel("Tarvo Model", _studio, AssetKind::TarvoModel, &actor.shape, &actor.scale,
                         &actor.shapeRotation, &actor.shapeTranslation, &actor.renderModelScale,
                         &actor.renderModelRotation, &actor.renderModelTranslation, manager, true, &pathChanged, true);
    reload |= ModelPanel("Render Model", _studio, AssetKind::RenderModel, &actor.renderModel, &actor.renderModelScale,
                         &actor.renderModelRotation, &actor.renderModelTranslation, &actor.scale, &actor.shapeRotation,
                         &actor.shapeTranslation, manager, true, &pathChanged);
    if (ColliderPanel("Collision / Contact", &actor.colliderType, &actor.contact, &actor.boundaryElementType,
                      &actor.boundarySubsampling)) {
        effect = Strongest(effect, Effect::Edit);
    }
    // The loaded shape has to be released before the effect is applied, so that the restage does
    // not work with the old one.
    if (reload) {
        ReleaseLoadedShape(actor);
        effect = Effect::Restage;
    }
    ApplyDetailsEffect(effect, pathChanged);
}

void TarvoPrefabEditor::ShowSoftActorDetails(int32_t index) {
    tarvo::prefab::SoftActorPrefab& actor = Prefab().actors.soft[static_cast<size_t>(index)];
    AssetManager* manager = _studio->GetAssetManager();
    const bool shared = TopLevelNameCollides(MakeActorDisplayName(actor.name, "Soft_", index));
    Effect effect = Effect::None;
    bool reload = false;
    bool pathChanged = false;

    GeneralHeader("Soft");
    if (ActorNameInput("Name", &actor.name, shared)) {
        effect = Strongest(effect, Effect::Restage);
    }
    // Gathers the changes that need no restage; they become a single Edit further down. As with
    // reload, |= keeps every widget drawn.
    bool edited = InputText("Layer", &actor.layer, ImGuiInputTextFlags_CharsNoBlank);
    edited |= ImGui::Checkbox("Has Gravity", &actor.hasGravity);
    ImGui::SameLine();
    edited |= ImGui::Checkbox("Has Inertia", &actor.hasInertia);
    ImGui::SameLine();
    edited |= ImGui::Checkbox("Has Stress", &actor.hasStress);
    edited |= ImGui::Checkbox("Use Recentering", &actor.useRecentering);
    ImGuios::SeparatorText("Transform");
    if (TransformInput("World From Local", &actor.rotation, &actor.translation)) {
        effect = Strongest(effect, Effect::Restage);
    }
    ImGuios::SeparatorText("Shape");
    // Picking another asset changes what the document refers to, so it sets pathChanged as well.
    // Scale and offset below only ask for the shape to be loaded again.
    if (ShowAssetSlotPicker("Tarvo Model", &actor.shape, manager, _studio, AssetKind::TarvoModel, true, true)) {
        reload = true;
        pathChanged = true;
    }
    reload |= DragFloat3InUnits("Scale", actor.scale.data(), "%.4f", 0, 0.01f, 0.0f, 0.0f, 1.0f);
    reload |= TransformInput("Shape Offset", &actor.shapeRotation, &actor.shapeTranslation);

    ImGuios::SeparatorText("Material");
    edited |= EnumCombo("Model", EnumInfo<tarvo::SoftMaterialType>(), &actor.material.type);
    // Looked up after the combo, so a type chosen in this frame shows its own parameters at once.
    // For a type without a known record the parameter fields are left out, and density is still
    // offered.
    if (const auto [type, record] = SelectedMaterialRecord(actor.material); type != nullptr) {
        edited |= ShowReflectedProperties(*type, record);
    }
    edited |= DragFloatInUnits("Density", &actor.material.density, "%.2f", 1.0f, 0.0f, 0.0f, 1.0f);

    ImGuios::SeparatorText("Collision / Contact");
    edited |= EnumCombo("Collider Type", EnumInfo<tarvo::ColliderType>(), &actor.colliderType);
    // When the description is not found, the contact fields are skipped and the collider choices
    // around them stay usable.
    if (const RIdidive::StructTypeInfo* contact = ContactType()) {
        edited |= ShowReflectedProperties(*contact, &actor.contact);
    }
    edited |= EnumCombo("Boundary Element Type", EnumInfo<tarvo::ActorBoundaryElementType>(), &actor.boundaryElementType);

    if (edited) {
        effect = Strongest(effect, Effect::Edit);
    }
    // Comes after the Edit above and replaces it, since a restage also marks the document as
    // changed.
    if (reload) {
        ReleaseLoadedShape(actor);
        effect = Effect::Restage;
    }
    ApplyDetailsEffect(effect, pathChanged);
}

void TarvoPrefabEditor::ShowArticulatedActorDetails(int32_t index) {
    tarvo::prefab::ArticulatedActorPrefab& actor = Prefab().actors.articulated[static_cast<size_t>(index)];
    AssetManager* manager = _studio->GetAssetManager();
    const bool shared = TopLevelNameCollides(MakeActorDisplayName(actor.name, "Articulated_", index));
    Effect effect = Effect::None;
    bool pathChanged = false;

    GeneralHeader("Articulated");
    if (ActorNameInput("Name", &actor.name, shared)) {
        effect = Effect::Restage;
    }
    ImGuios::SeparatorText("Transform");
    if (TransformInput("World From Root", &actor.rotation, &actor.translation)) {
        effect = Effect::Restage;
    }
    // The scale applies to the whole actor, so the loaded shapes are released through the actor
    // rather than for a single link.
    if (DragFloatInUnits("Scale", &actor.scale, "%.4f", 0.01f, 0.0f, 0.0f, 1.0f)) {
        ReleaseLoadedShapes(actor);
        effect = Effect::Restage;
    }
    // The skin is optional; an actor without one gets no skin section, and none is created here.
    if (actor.skin) {
        tarvo::prefab::ArticulatedSkinPrefab& skin = *actor.skin;
        ImGuios::SeparatorText("Skin");
        if (ShowAssetSlotPicker("Tarvo Model", &skin.shape, manager, _studio, AssetKind::TarvoModel, true, true)) {
            // The prefab record has a shape of its own, the one the picker edits, which hides the
            // base's member of the same name. The cast reaches the base's shape and empties it, so
            // the value belonging to the previous asset is not kept.
            static_cast<tarvo::ArticulatedSkinParams&>(skin).shape = {};
            pathChanged = true;
            effect = Effect::Restage;
        }
        // A separate flag, because the panel also returns true for changes to scale, rotation or
        // translation. Those need a restage only, while a new path must empty the base's shape
        // too.
        bool renderPathChanged = false;
        if (ModelPanel("Render Model", _studio, AssetKind::RenderModel, &skin.renderModel, &skin.renderModelScale,
                       &skin.renderModelRotation, &skin.renderModelTranslation, nullptr, nullptr, nullptr, manager,
                       true, &renderPathChanged)) {
            effect = Effect::Restage;
        }
        if (renderPathChanged) {
            static_cast<tarvo::ArticulatedSkinParams&>(skin).shape = {};
            pathChanged = true;
        }
    }
    ApplyDetailsEffect(effect, pathChanged);
}

void TarvoPrefabEditor::ShowArticulatedLinkDetails(int32_t actorIndex, int32_t link) {
    tarvo::prefab::ArticulatedActorPrefab& actor = Prefab().actors.articulated[static_cast<size_t>(actorIndex)];
    // The caller has checked only the actor position, so a link position outside the list ends
    // here with nothing drawn.
    if (!InRange(link, actor.links.size())) {
        return;
    }
    const size_t linkPosition = static_cast<size_t>(link);
    const bool isRoot = actor.links[linkPosition].parentLink == -1;
    bool changed = false;
    // Stays -1 unless another parent is picked. The choice is only noted while drawing and carried
    // out at the very end.
    int32_t newParent = -1;

    // The joint list may be shorter than the link list; a link without a joint gets no joint
    // section.
    if (linkPosition < actor.joints.size()) {
        if (ImGui::CollapsingHeader(isRoot ? "World Joint" : "Joint", ImGuiTreeNodeFlags_DefaultOpen)) {
            // The joint and link sections are drawn under separate IDs, so equal widget labels in
            // the two do not clash.
            ImGui::PushID("Joint");
            changed |= ShowJointInfo(actor.joints[linkPosition], isRoot);
            ImGui::PopID();
        }
    }
    if (!isRoot) {
        const int32_t parent = actor.links[linkPosition].parentLink;
        // A parent position outside the list shows as an empty preview instead of being read.
        const std::string preview =
            InRange(parent, actor.links.size()) ? actor.links[static_cast<size_t>(parent)].name : std::string();
        if (ImGui::BeginCombo("Parent", preview.c_str())) {
            // The link and everything below it (parents come before their children).
            std::vector<char> below(actor.links.size(), 0);
            below[linkPosition] = 1;
            // For parents {-1, 0, 1, 0} and link 1 the flags become {0, 1, 1, 0}, so the combo
            // offers links 0 and 3. Picking a flagged link would close a parent cycle.
            for (size_t i = linkPosition + 1; i < actor.links.size(); ++i) {
                const int32_t p = actor.links[i].parentLink;
                if (InRange(p, actor.links.size()) && below[static_cast<size_t>(p)] != 0) {
                    below[i] = 1;
                }
            }
            for (size_t i = 0; i < actor.links.size(); ++i) {
                if (below[i] != 0) {
                    continue;
                }
                // Link names need not be unique, so the position keeps entries with equal names
                // apart.
                ImGui::PushID(static_cast<int>(i));
                const bool current = static_cast<int32_t>(i) == parent;
                // Picking the parent the link already has counts as no change, so it neither
                // reorders links nor marks the document.
                if (ImGui::Selectable(actor.links[i].name.c_str(), current) && !current) {
                    newParent = static_cast<int32_t>(i);
                }
                if (current) {
                    ImGui::SetItemDefaultFocus();
                }
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
    }
    bool pathChanged = false;
    if (ImGui::CollapsingHeader("Link", ImGuiTreeNodeFlags_DefaultOpen)) {
        ImGui::PushID("Link");
        changed |= ShowLinkInfo(actor.links[linkPosition], _studio, _studio->GetAssetManager(), true, &pathChanged);
        ImGui::PopID();
    }
    // Released before the restage below, which would otherwise find the shape of the previous path
    // still loaded.
    if (pathChanged) {
        ReleaseLoadedShape(actor.links[linkPosition]);
    }
    ApplyDetailsEffect(changed || pathChanged ? Effect::Restage : Effect::None, pathChanged);
    // Has to come last: reparenting can reorder the links, after which link and linkPosition may
    // name a different one. Field edits of the same frame have been applied by then.
    if (newParent >= 0) {
        ReparentArticulatedLink(actorIndex, link, newParent, true);
    }
}

void TarvoPrefabEditor::ShowNestedPrefabDetails(int32_t index) {
    tarvo::prefab::PrefabReference& reference = Prefab().prefabs[static_cast<size_t>(index)];
    const std::string name(reference.name.begin(), reference.name.end());
    const bool shared = TopLevelNameCollides(MakeActorDisplayName(name, "Nested_", index));
    Effect effect = Effect::None;

    GeneralHeader("Nested Prefab");
    if (ActorNameInput("Name", &reference.name, shared)) {
        effect = Effect::Restage;
    }
    ImGuios::SeparatorText("Prefab");
    // The picker edits a std::string, so the path is copied out here and written back only when
    // the picker reports a change.
    std::string path(reference.path.begin(), reference.path.end());
    if (ShowAssetSlotPicker("Prefab", &path, _studio->GetAssetManager(), _studio, AssetKind::TarvoPrefab, true, true)) {
        reference.path.assign(path.begin(), path.end());
        // Drops the document loaded for the previous path, so that the reference does not keep
        // showing it.
        reference.loadedPrefab.reset();
        if (AssetManager* manager = _studio->GetAssetManager(); manager != nullptr) {
            // An empty path means the slot was cleared: there is nothing to load, but the
            // references are still brought up to date.
            if (!path.empty()) {
                manager->LoadTarvoPrefabAsset(tarvo::Path(path));
            }
            manager->ResyncReferencer(_prefabAsset);
        }
        effect = Effect::Restage;
    }
    ImGuios::SeparatorText("Transform");
    if (TransformInput("Transform", &reference.rotation, &reference.translation)) {
        effect = Effect::Restage;
    }
    if (DragFloatInUnits("Scale", &reference.scale, "%.4f", 0.01f, 0.0f, 0.0f, 1.0f)) {
        effect = Effect::Restage;
    }
    // The references were already resynced where the path changed, so only the effect is passed
    // on.
    ApplyDetailsEffect(effect);
}

} // namespace ordwin::studio
