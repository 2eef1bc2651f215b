// The stage's two front ends: a bot or a prefab turned into staged actor descriptions. Both build
// their bodies in the staging scene first, because only the engine knows where the links of an
// articulated body are at its creation pose, read the links' names and poses, and destroy what
// they built before the stage is synced.

#include <atomic>
#include <memory>
#include <unordered_map>
#include <utility>

#include "app/app.h"
#include "assets/asset_manager.h"
#include "assets/tarvo_model_asset.h"
#include "ordwin_robotics/robotics.h"
#include "rendering/scene_stage.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"

namespace ordwin::studio {

namespace {

// Added to a divisor below, so a zero length never causes a division by zero. For ordinary lengths
// the sum rounds back to the length itself, so the result does not change.
constexpr float kTiny = 1.1754944e-38f;

template <typename Text>
std::string ToStdString(const Text& text) {
    // Copies by iterator range instead of through a C string, so a view without a terminating null
    // works too, and the result does not depend on how long the source text lives.
    return std::string(text.begin(), text.end());
}

// The two visibility flags of a description with render path R and collision path C.
void SetDisplayFlags(StageDisplayMode mode, StagedActorDesc& desc) {
    // The flags are derived from the paths, so both paths must be set before this is called. A
    // description with neither path ends up with both flags false in every mode.
    const bool hasRender = !desc.renderModelPath.IsEmpty();
    const bool hasCollision = !desc.collisionModelPath.IsEmpty();
    switch (mode) {
    case StageDisplayMode::RenderOnly:
        desc.renderVisible = hasRender;
        desc.collisionVisible = false;
        break;
    case StageDisplayMode::CollisionOnly:
        desc.renderVisible = false;
        desc.collisionVisible = hasCollision;
        break;
    case StageDisplayMode::RenderWithCollisionFallback:
    default:
        desc.renderVisible = hasRender;
        // The collision shape only steps in when there is no render model: an item with both paths
        // shows its render model alone, and one with just a collision path shows that. Values
        // outside the enum are treated the same way through the default label.
        desc.collisionVisible = !hasRender && hasCollision;
        break;
    }
}

// A soft actor's surface is its render object and its wireframe its collision object.
void SetSoftDisplayFlags(StageDisplayMode mode, StagedActorDesc& desc) {
    // Does not look at the paths, unlike SetDisplayFlags: a soft description leaves
    // renderModelPath empty because its surface comes from the simulation model, so a test for a
    // render path would hide it. Exactly one of the two flags is set.
    desc.renderVisible = mode != StageDisplayMode::CollisionOnly;
    desc.collisionVisible = mode == StageDisplayMode::CollisionOnly;
}

tarvo::Quaternion NormalizeQuaternion(const tarvo::Quaternion& q) {
    // A quaternion of (0, 0, 0, 2) becomes (0, 0, 0, 1). An all-zero one stays all zero instead of
    // turning into NaNs that would spread through the nested placements.
    const float length = q.Norm() + kTiny;
    return {q.x / length, q.y / length, q.z / length, q.w / length};
}

// A child placement (q, t) under the parent: rotation P_r q, translation P_t + P_r (P_s t).
tarvo::TransformRT Compose(const StageParentTransform& parent, const tarvo::Quaternion& rotation,
                           const tarvo::NdArray<float, 3>& translation) {
    // The parent's scale reaches the child's offset here but is not part of the returned
    // transform, so callers must carry it on separately. With no parent rotation, scale 2 and
    // translation (1, 0, 0), a child at (3, 0, 0) lands at 1 + 2 * 3, that is (7, 0, 0).
    const tarvo::NdArray<float, 3> scaled{parent.scale * translation[0], parent.scale * translation[1],
                                          parent.scale * translation[2]};
    const tarvo::NdArray<float, 3> turned = parent.rotation.Rotate(scaled);
    return {parent.rotation * NormalizeQuaternion(rotation),
            {parent.translation[0] + turned[0], parent.translation[1] + turned[1], parent.translation[2] + turned[2]}};
}

StageScale Scaled(const tarvo::NdArray<float, 3>& v, float s) { return {v[0] * s, v[1] * s, v[2] * s}; }

// Where the actor came from: the top-level item itself, or the nested reference holding it.
void SetSource(StagedActorDesc& desc, int topIndex, StageSourceKind kind, int index, int linkIndex = -1) {
    // A negative topIndex means the walk is still in the top-level prefab, so the actor's own
    // indices are kept. Otherwise the indices would refer to a nested document, so the reference
    // is recorded instead: rigid actor 4 somewhere below prefabs[2] gets NestedPrefab with index
    // 2, and its link index stays -1.
    if (topIndex < 0) {
        desc.sourceKind = kind;
        desc.sourceIndex = index;
        desc.sourceLinkIndex = linkIndex;
    } else {
        desc.sourceKind = StageSourceKind::NestedPrefab;
        desc.sourceIndex = topIndex;
    }
}

// Only a link's pose is wanted: no geometry, and with it none of the mass properties that a link
// without a shape cannot carry (the engine would warn, for every staging, that it drops them).
void ReleaseLinkGeometry(tarvo::prefab::ArticulatedLinkPrefab& link) {
    link.shape.clear();
    // The prefab type has a shape of its own that hides the one inherited from the params, so the
    // cast is needed to reach the second. Clearing just one of them would leave geometry on the
    // link.
    static_cast<tarvo::ArticulatedLinkParams&>(link).shape = {};
    link.colliderType = tarvo::ColliderType::None;
    link.mass.reset();
    link.centerOfMass.reset();
    link.momentOfInertia.reset();
}

void ReleaseKinematicsGeometry(tarvo::prefab::ArticulatedActorPrefab& actor) {
    for (tarvo::prefab::ArticulatedLinkPrefab& link : actor.links) {
        ReleaseLinkGeometry(link);
    }
    // The skin is optional and, like a link, has both its own shape and an inherited one to clear.
    if (actor.skin) {
        actor.skin->shape.clear();
        static_cast<tarvo::ArticulatedSkinParams&>(*actor.skin).shape = {};
    }
}

} // namespace

std::string JoinNamePath(const std::string& prefix, const std::string& name) {
    if (prefix.empty()) {
        return name;
    }
    // An empty part adds no slash: prefix "a" with an empty name gives "a", while "a" and "b" give
    // "a/b". An unnamed nested reference therefore shares its parent's prefix.
    if (name.empty()) {
        return prefix;
    }
    return prefix + "/" + name;
}

tarvo::Path ResolvePrefabAssetPath(const std::string& path, const std::string& rootFolder,
                                   const std::string& sourcePath) {
    // An empty input stays an empty path and is not resolved against the folders. Callers test
    // IsEmpty to tell whether an item has a model at all.
    if (path.empty()) {
        return {};
    }
    const std::string full = ToStdString(tarvo::prefab::GetPrefabFullPath(path, rootFolder, sourcePath));
    return full.empty() ? tarvo::Path() : tarvo::Path(full);
}

void WarnSoftSkinnedUnsupported() {
    static std::atomic<bool> warned{false};
    // exchange sets the flag and returns its old value in one atomic step, so just one caller sees
    // false and logs, even if several arrive together.
    if (!warned.exchange(true)) {
        TARVO_LOG_ERROR("SceneStage: soft-skinned actors are not yet supported and will not render.");
    }
}

bool HasArticulatedActors(const tarvo::prefab::ScenePrefab& prefab) {
    if (!prefab.actors.articulated.empty()) {
        return true;
    }
    // References that are not loaded are passed over here just as CollectPrefabActors passes over
    // them. The result decides whether StagePrefab builds anything in the staging scene.
    for (const tarvo::prefab::PrefabReference& reference : prefab.prefabs) {
        if (reference.loadedPrefab != nullptr && HasArticulatedActors(*reference.loadedPrefab)) {
            return true;
        }
    }
    return false;
}

// The articulated actors and the nested references keep their number and order.
// CollectPrefabActors walks the original prefab while taking poses built from this copy, so
// dropping or reordering either one here would give actors the poses of others.
tarvo::prefab::ScenePrefab MakeKinematicsCopy(const tarvo::prefab::ScenePrefab& prefab) {
    tarvo::prefab::ScenePrefab copy = prefab;
    copy.actors.rigid.clear();
    copy.actors.soft.clear();
    copy.actors.softSkinned.clear();
    // Constraints, controllers and contact entries may name the actors just removed, which would
    // fail the whole build and leave every link without a pose; link poses at creation need none
    // of them.
    copy.constraints = {};
    copy.controllers.clear();
    copy.contactFilter.reset();
    for (tarvo::prefab::ArticulatedActorPrefab& actor : copy.actors.articulated) {
        ReleaseKinematicsGeometry(actor);
    }
    for (tarvo::prefab::PrefabReference& reference : copy.prefabs) {
        // Copies share the nested documents: the copy gets nested copies of its own.
        if (reference.loadedPrefab != nullptr) {
            // The pointer is replaced and the document behind it is not edited, so the caller's
            // prefab keeps its nested actors and geometry. The recursion does the same at every
            // depth.
            reference.loadedPrefab = std::make_shared<tarvo::prefab::ScenePrefab>(MakeKinematicsCopy(*reference.loadedPrefab));
        }
    }
    return copy;
}

void CollectPrefabActors(OrdwinStudio* studio, const tarvo::prefab::ScenePrefab& prefab, const std::string& rootFolder,
                         const std::string& sourcePath, const StageParentTransform& parent, StageDisplayMode mode,
                         const std::vector<StagedLinkPoses>& poses, size_t& articulatedCounter,
                         const std::string& prefix, int topIndex, std::vector<StagedActorDesc>& descs) {
    // Uses the source path of the document being walked. The recursive call passes the child's own
    // file path, so a nested prefab's assets are resolved against the nested file, not the one
    // that refers to it.
    const auto resolve = [&](const std::string& path) { return ResolvePrefabAssetPath(path, rootFolder, sourcePath); };

    for (size_t i = 0; i < prefab.prefabs.size(); ++i) {
        const tarvo::prefab::PrefabReference& reference = prefab.prefabs[i];
        if (reference.loadedPrefab == nullptr) {
            continue;
        }
        const tarvo::TransformRT placed = Compose(parent, reference.rotation, reference.translation);
        // Scales multiply down the nesting: a reference scaled 0.5 under a parent scaled 2 places
        // its contents at scale 1.
        const StageParentTransform nested{placed.rotation, placed.translation, parent.scale * reference.scale};
        const tarvo::prefab::ScenePrefab& child = *reference.loadedPrefab;
        CollectPrefabActors(studio, child, rootFolder, child.filePath ? ToStdString(*child.filePath) : std::string(),
                            nested, mode, poses, articulatedCounter, JoinNamePath(prefix, ToStdString(reference.name)),
                            topIndex >= 0 ? topIndex : static_cast<int>(i), descs);
    }

    for (size_t i = 0; i < prefab.actors.articulated.size(); ++i) {
        const tarvo::prefab::ArticulatedActorPrefab& actor = prefab.actors.articulated[i];
        // The counter moves on before any check and is shared by reference through the whole
        // recursion. It has to advance once per articulated actor, even a skipped one, or later
        // actors would read the wrong pose.
        const size_t poseIndex = articulatedCounter++;
        // With no poses, as after a failed build, the articulated actors are left out while rigid
        // and soft ones are still described.
        if (poseIndex >= poses.size()) {
            continue;
        }
        const StagedLinkPoses& pose = poses[poseIndex];
        std::unordered_map<std::string, int> linkByName;
        for (size_t l = 0; l < actor.links.size(); ++l) {
            // try_emplace keeps the first link when two share a name, so a duplicate cannot
            // replace it.
            linkByName.try_emplace(actor.links[l].name, static_cast<int>(l));
        }
        // The pose from the engine is already a world transform and worldScale stays 1 for links,
        // so the parent and actor scales go into the model scales. A parent of 2 and an actor of
        // 0.5 give s = 1.
        const float s = parent.scale * actor.scale;
        for (size_t j = 0; j < pose.transforms.size(); ++j) {
            StagedActorDesc& desc = descs.emplace_back();
            desc.name = j < pose.names.size() ? pose.names[j] : std::string();
            desc.worldTransform = pose.transforms[j];
            // The engine names link actors "<actor>/<link>" (scoped further by nested prefixes).
            const size_t slash = desc.name.rfind('/');
            // "robot/arm/hand" is looked up as "hand", and a name without a slash is used whole.
            // If no link matches, the description keeps its name and pose but has no paths, so
            // nothing is shown for it.
            const std::string linkName = slash == std::string::npos ? desc.name : desc.name.substr(slash + 1);
            const auto found = linkByName.find(linkName);
            if (found != linkByName.end()) {
                const tarvo::prefab::ArticulatedLinkPrefab& link = actor.links[found->second];
                desc.renderModelPath = resolve(link.renderModel);
                if (!desc.renderModelPath.IsEmpty()) {
                    desc.renderOffset = {link.renderModelRotation, link.renderModelTranslation};
                    desc.renderScale = Scaled(link.renderModelScale, s);
                }
                desc.collisionModelPath = resolve(link.shape);
                if (!desc.collisionModelPath.IsEmpty()) {
                    desc.collisionOffset = {link.shapeRotation, link.shapeTranslation};
                    desc.collisionScale = Scaled(link.shapeScale, s);
                }
                SetSource(desc, topIndex, StageSourceKind::ArticulatedLink, static_cast<int>(i), found->second);
            }
            SetDisplayFlags(mode, desc);
        }
    }

    for (size_t i = 0; i < prefab.actors.rigid.size(); ++i) {
        const tarvo::prefab::RigidActorPrefab& actor = prefab.actors.rigid[i];
        StagedActorDesc& desc = descs.emplace_back();
        desc.name = JoinNamePath(prefix, actor.name.empty() ? "Rigid_" + std::to_string(i) : actor.name);
        desc.worldTransform = Compose(parent, actor.rotation, actor.translation);
        // The parent's scale is carried by worldScale here, so the model's own scale below is left
        // unmultiplied; including it in both would apply it twice when the placement is composed.
        desc.worldScale = Scaled(actor.scale, parent.scale);
        desc.renderModelPath = resolve(actor.renderModel);
        if (!desc.renderModelPath.IsEmpty()) {
            desc.renderOffset = {actor.renderModelRotation, actor.renderModelTranslation};
            desc.renderScale = actor.renderModelScale;
        }
        desc.collisionModelPath = resolve(actor.shape);
        if (!desc.collisionModelPath.IsEmpty()) {
            desc.collisionOffset = {actor.shapeRotation, actor.shapeTranslation};
        }
        SetDisplayFlags(mode, desc);
        SetSource(desc, topIndex, StageSourceKind::RigidActor, static_cast<int>(i));
    }

    AssetManager* manager = studio != nullptr ? studio->GetAssetManager() : nullptr;
    // Without an asset manager the loop does not run, since the vertex count has to come from the
    // loaded model.
    for (size_t i = 0; i < prefab.actors.soft.size() && manager != nullptr; ++i) {
        const tarvo::prefab::SoftActorPrefab& actor = prefab.actors.soft[i];
        if (actor.shape.empty()) {
            continue;
        }
        const tarvo::Path model = resolve(actor.shape);
        TarvoModelAsset* asset = model.IsEmpty() ? nullptr : manager->LoadTarvoModelAsset(model);
        const int vertexCount = asset != nullptr ? asset->GetSoftSurfaceVertexCount() : 0;
        // Checked before a description is appended, so a model that fails to load or has no soft
        // surface leaves no blank record behind.
        if (vertexCount <= 0) {
            continue;
        }
        StagedActorDesc& desc = descs.emplace_back();
        desc.name = JoinNamePath(prefix, actor.name.empty() ? "Soft_" + std::to_string(i) : actor.name);
        desc.worldTransform = Compose(parent, actor.rotation, actor.translation);
        desc.collisionModelPath = model;
        desc.isSoft = true;
        desc.softVertexCount = vertexCount;
        // The scale goes into softScale, which the geometry is baked with, and worldScale stays 1.
        desc.softScale = Scaled(actor.scale, parent.scale);
        desc.softTransform = {actor.shapeRotation, Scaled(actor.shapeTranslation, parent.scale)};
        SetSoftDisplayFlags(mode, desc);
        SetSource(desc, topIndex, StageSourceKind::SoftActor, static_cast<int>(i));
    }

    if (!prefab.actors.softSkinned.empty()) {
        WarnSoftSkinnedUnsupported();
    }
}

bool SceneStage::StageBot(const robotics::BotPrefab& bot, StageDisplayMode mode) {
    // Returning here leaves the current stage untouched. Later failures still reach the sync, with
    // an empty list.
    if (_studio == nullptr || _stagingScene == nullptr || _scene == nullptr) {
        return false;
    }
    std::vector<StagedActorDesc> descs;
    robotics::RoboticsContext* robotics = _studio->GetRoboticsContext();
    robotics::IBotLoader* loader = _studio->GetBotLoader();
    if (!bot.links.empty() && robotics != nullptr && loader != nullptr) {
        // No collision geometry, sensors, transmissions or tendons: only the link poses are wanted
        // (and a transmission the engine refuses must not hide the bot).
        robotics::BotPrefab kinematics = bot;
        kinematics.linearTransmissions.clear();
        kinematics.spatialTendons.clear();
        for (robotics::BotLinkPrefab& link : kinematics.links) {
            ReleaseLinkGeometry(link);
            link.sensors.clear();
        }
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        std::unique_ptr<robotics::Bot> built = robotics->CreateBot(*_stagingScene, kinematics, *loader, error);
        if (!error.error.IsOK() || built == nullptr) {
            TARVO_LOG_VERBOSE("StageBot: failed to create bot: %s",
                              error.error.GetMessage() != nullptr ? error.error.GetMessage() : "");
        } else {
            tarvo::Actor* actor = built->GetArticulatedActor();
            const tarvo::Span<const tarvo::ActorHandle> links =
                actor != nullptr ? actor->GetNestedLinkActors(error) : tarvo::Span<const tarvo::ActorHandle>();
            // Links are paired with the prefab by position, so a differing count would attach
            // models to the wrong links; nothing is described in that case, but the built bot is
            // still destroyed below.
            if (links.size() != bot.links.size()) {
                TARVO_LOG_ERROR("Bot prefab and articulated actor link sizes do not match");
            } else {
                for (size_t i = 0; i < links.size(); ++i) {
                    const robotics::BotLinkPrefab& link = bot.links[i];
                    tarvo::Actor* linkActor = _stagingScene->GetActor(links[i]);
                    StagedActorDesc& desc = descs.emplace_back();
                    // A link whose actor cannot be found still gets its description, unnamed and
                    // at the default transform, so that description i remains link i.
                    if (linkActor != nullptr) {
                        desc.name = linkActor->GetName();
                        desc.worldTransform = linkActor->GetRootTransform();
                    }
                    if (!link.renderModel.empty()) {
                        desc.renderModelPath = tarvo::Path(link.renderModel);
                        desc.renderColor = link.color;
                        desc.renderOffset = {link.renderModelRotation, link.renderModelTranslation};
                        desc.renderScale = link.renderModelScale;
                    }
                    if (!link.shape.empty()) {
                        desc.collisionModelPath = tarvo::Path(link.shape);
                        desc.collisionOffset = {link.shapeRotation, link.shapeTranslation};
                        desc.collisionScale = link.shapeScale;
                    }
                    SetDisplayFlags(mode, desc);
                }
            }
            // Safe to do only now: the names and transforms have been copied into the
            // descriptions, and the link actors are not used after this.
            robotics->DestroyBot(*_stagingScene, built);
        }
    }
    return SyncStagedActors(descs);
}

bool SceneStage::StagePrefab(const tarvo::prefab::ScenePrefab& prefab, const std::string& rootFolder,
                             StageDisplayMode mode) {
    if (_studio == nullptr || _stagingScene == nullptr || _scene == nullptr) {
        return false;
    }
    std::vector<StagedLinkPoses> poses;
    if (HasArticulatedActors(prefab)) {
        const tarvo::prefab::ScenePrefab copy = MakeKinematicsCopy(prefab);
        tarvo::prefab::PrefabParams params;
        params.applySceneSettings = true;
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        tarvo::prefab::AddToSceneResult result = tarvo::prefab::AddToScene(copy, _stagingScene, params, error);
        if (!error.error.IsOK()) {
            TARVO_LOG_ERROR("StagePrefab: failed to compute articulated forward kinematics.");
        } else {
            for (tarvo::Actor* actor : result.Filter(tarvo::ActorType::Articulated)) {
                StagedLinkPoses& pose = poses.emplace_back();
                const tarvo::Span<const tarvo::ActorHandle> links = actor->GetNestedLinkActors(error);
                // Sized first because the call below writes through a span, which cannot grow the
                // vector.
                pose.transforms.resize(links.size());
                actor->GetLinkTransforms(tarvo::Span<tarvo::TransformRT>(pose.transforms), error);
                for (const tarvo::ActorHandle handle : links) {
                    tarvo::Actor* link = _stagingScene->GetActor(handle);
                    // A missing link actor adds an empty name so that names and transforms stay
                    // aligned by index.
                    pose.names.emplace_back(link != nullptr ? link->GetName() : "");
                }
            }
        }
        // The staging scene is left empty: a stale constraint or body would join the next staging.
        for (tarvo::Constraint* constraint : result.constraints) {
            _stagingScene->DestroyConstraint(constraint);
        }
        // Actors go after the constraints that may refer to them. Both loops also run when the
        // build reported an error, removing whatever the result lists.
        for (tarvo::Actor* actor : result.actors) {
            _stagingScene->DestroyActor(actor->GetHandle());
        }
    }
    std::vector<StagedActorDesc> descs;
    size_t counter = 0;
    // Walks the original prefab, not the kinematics copy, because the copy has lost its shapes and
    // its rigid and soft actors. The -1 marks the top level for SetSource.
    CollectPrefabActors(_studio, prefab, rootFolder, prefab.filePath ? ToStdString(*prefab.filePath) : std::string(),
                        StageParentTransform{}, mode, poses, counter, std::string(), -1, descs);
    return SyncStagedActors(descs);
}

} // namespace ordwin::studio
