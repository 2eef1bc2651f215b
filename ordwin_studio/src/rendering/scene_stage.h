#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_prefab_types.h"
#include "tarvo_renderer/path.h"

namespace tarvo {
class Scene;
}

namespace tarvo_renderer {
class Mesh;
class Scene;
class SceneObject;
class WireframeMesh;
} // namespace tarvo_renderer

namespace ordwin::robotics {
struct BotPrefab;
}

namespace ordwin::studio {

class OrdwinStudio;
class TarvoModelAsset;

// How staged actors are shown; the editors offer the labels of StageDisplayModeLabel.
enum class StageDisplayMode : int32_t {
    RenderWithCollisionFallback = 0,
    RenderOnly = 1,
    CollisionOnly = 2,
};

// "Render (Collision Fallback)", "Render Only", "Collision Only".
const char* StageDisplayModeLabel(StageDisplayMode mode);

// What a staged actor of a prefab came from (with its source indices): the editors map picked
// objects back to prefab items through it. Bot links keep NestedPrefab with index -1.
enum class StageSourceKind : int32_t {
    NestedPrefab = 0,
    RigidActor = 1,
    ArticulatedLink = 2,
    SoftActor = 3,
};

using StageScale = tarvo::NdArray<float, 3>;

// One shown item (a bot link, a rigid or soft actor, an articulated link of a prefab). The scene
// objects belong to the bound render scene; the stage only remembers them.
struct StagedActor {
    std::string name;
    tarvo_renderer::SceneObject* renderObject = nullptr;
    tarvo::Path renderModelPath;
    tarvo::TransformRT renderOffset;
    StageScale renderScale{1.0f, 1.0f, 1.0f};
    // The colour a render model without materials of its own is drawn in (a bot link's).
    std::optional<tarvo::NdArray<float, 4>> renderColor;
    bool renderVisible = false;
    // Soft actors' highlight copies use the flat-lit material.
    bool renderHighlightFlat = false;
    tarvo_renderer::SceneObject* renderHighlight = nullptr;
    StageScale renderHighlightColor{0.0f, 0.0f, 0.0f};
    // For a soft actor: its wireframe, and the path of its simulation model.
    tarvo_renderer::SceneObject* collisionObject = nullptr;
    tarvo::Path collisionModelPath;
    tarvo::TransformRT collisionOffset;
    StageScale collisionScale{1.0f, 1.0f, 1.0f};
    bool collisionVisible = false;
    bool collisionHighlightFlat = true;
    tarvo_renderer::SceneObject* collisionHighlight = nullptr;
    StageScale collisionHighlightColor{0.0f, 0.0f, 0.0f};
    // The object standing for the actor: the visible render object, else the visible collision one.
    tarvo_renderer::SceneObject* primaryObject = nullptr;
    // Physics space: the pose shown now and the pose it was staged with.
    tarvo::TransformRT currentWorldTransform;
    tarvo::TransformRT stagedWorldTransform;
    StageScale worldScale{1.0f, 1.0f, 1.0f};
    bool highlightRequested = false;
    StageScale highlightColor{0.0f, 0.0f, 0.0f};
    StageSourceKind sourceKind = StageSourceKind::NestedPrefab;
    int32_t sourceIndex = -1;
    int32_t sourceLinkIndex = -1;
    // A soft actor's surface (the render object) and wireframe (the collision object), with the
    // model, vertex count, scale and transform their geometry was baked from.
    tarvo_renderer::Mesh* softMesh = nullptr;
    tarvo_renderer::WireframeMesh* softWireframe = nullptr;
    TarvoModelAsset* softModelAsset = nullptr;
    int32_t softVertexCount = 0;
    StageScale softScale{1.0f, 1.0f, 1.0f};
    tarvo::TransformRT softTransform;
};

// What the staging front ends hand SyncStagedActors for one actor.
struct StagedActorDesc {
    std::string name;
    tarvo::Path renderModelPath;
    std::optional<tarvo::NdArray<float, 4>> renderColor;
    tarvo::Path collisionModelPath;
    tarvo::TransformRT renderOffset;
    StageScale renderScale{1.0f, 1.0f, 1.0f};
    tarvo::TransformRT collisionOffset;
    StageScale collisionScale{1.0f, 1.0f, 1.0f};
    bool renderVisible = false;
    bool collisionVisible = false;
    tarvo::TransformRT worldTransform;
    StageScale worldScale{1.0f, 1.0f, 1.0f};
    StageSourceKind sourceKind = StageSourceKind::NestedPrefab;
    int32_t sourceIndex = -1;
    int32_t sourceLinkIndex = -1;
    bool isSoft = false;
    StageScale softScale{1.0f, 1.0f, 1.0f};
    tarvo::TransformRT softTransform;
    int32_t softVertexCount = 0;
};

// New vertices of a staged soft actor from the simulation (x, y, z per vertex) and its pose.
struct StagedMeshUpdate {
    std::string name;
    std::vector<float> positions;
    std::vector<float> normals;
    tarvo::TransformRT worldTransform;
};

// The link names and world transforms of one articulated actor at its creation pose, in the
// engine's link order.
struct StagedLinkPoses {
    std::vector<std::string> names;
    std::vector<tarvo::TransformRT> transforms;
};

// Shows a robot or a prefab in a render scene without simulating it: one StagedActor per shown
// item, placed from world transforms given in the physics space. The stage owns a private
// synchronous physics scene (the staging scene) in which staging builds the bodies to read their
// creation poses. Objects it adds belong to the render scene: Clear destroys them, destroying the
// stage leaves them in place (thumbnails rely on this). UI thread only.
class SceneStage {
public:
    // The staging scene is "_" followed by the name; none when the studio has no engine context.
    SceneStage(OrdwinStudio* studio, std::string_view name);
    ~SceneStage();
    SceneStage(const SceneStage&) = delete;
    SceneStage& operator=(const SceneStage&) = delete;

    // Binds the render scene (not owned); a different scene clears the stage first.
    void SetScene(tarvo_renderer::Scene* scene);
    tarvo_renderer::Scene* GetScene() const { return _scene; }
    tarvo::Scene* GetStagingScene() const { return _stagingScene; }
    // Destroys the stage's objects in the bound scene, then forgets the records.
    void Clear();

    // Makes the records match the descriptions: the objects are kept when names, model paths and
    // soft shapes are the same position by position, else all are built again (true).
    bool SyncStagedActors(const std::vector<StagedActorDesc>& descs);

    // Staging front ends: build the bot or the prefab's articulated actors in the staging scene
    // for their link poses, destroy them, and sync the stage. False when nothing was staged.
    bool StageBot(const robotics::BotPrefab& bot, StageDisplayMode mode);
    bool StagePrefab(const tarvo::prefab::ScenePrefab& prefab, const std::string& rootFolder, StageDisplayMode mode);

    // Transforms in staged order; a count other than the record count changes nothing (Error).
    void ApplyWorldTransforms(tarvo::Span<const tarvo::TransformRT> transforms,
                              const tarvo::CoordinateSpaceConverter& converter);
    // Matched by name (the first record of a name); unknown names are skipped.
    void ApplyWorldTransforms(tarvo::Span<const std::string> names, tarvo::Span<const tarvo::TransformRT> transforms,
                              const tarvo::CoordinateSpaceConverter& converter);
    // The record's index, or -1 when the name is not staged.
    int ApplyWorldTransform(const std::string& name, const tarvo::TransformRT& transform,
                            const tarvo::CoordinateSpaceConverter& converter);
    int IndexOfName(const std::string& name) const;

    // Only updates of staged soft actors with 3 x their vertex count positions are applied.
    void UpdateSoftActorMeshes(tarvo::Span<const StagedMeshUpdate> updates,
                               const tarvo::CoordinateSpaceConverter& converter);
    // Soft geometry rebuilt from the assets, every record back at its staged pose.
    void RefreshFromAssets(const tarvo::CoordinateSpaceConverter& converter);

    const std::vector<StagedActor>& GetStagedActors() const { return _actors; }
    int GetStagedActorCount() const { return static_cast<int>(_actors.size()); }
    bool IsEmpty() const { return _actors.empty(); }
    // The first record whose render or collision object is the object; -1 for null or none.
    int FindStagedActor(const tarvo_renderer::SceneObject* object) const;

    // One request per record and frame (later ones are ignored until UpdateHighlights).
    void RequestHighlight(int index, float r, float g, float b);
    // Once a frame: shows the requested highlights, hides the others.
    void UpdateHighlights();
    bool IsAnyHighlighted() const { return _anyHighlighted; }

    // A window with the staged names, beside the simulation's when given (equal pairs in green).
    void ShowStageVsSimTable(const char* title, bool* open, const std::vector<std::string>* simNames) const;

private:
    void PlaceObjects(const StagedActor& actor, const tarvo::CoordinateSpaceConverter& converter) const;
    void ApplyVisibility(StagedActor& actor) const;
    void CreateObjects(StagedActor& actor, const StagedActorDesc& desc);
    void RebuildSoftGeometry(StagedActor& actor);
    // The highlight copy of one side of a record, created or recoloured.
    void ShowHighlight(tarvo_renderer::SceneObject* object, bool visible, bool flat, const StageScale& color,
                       tarvo_renderer::SceneObject*& highlight, StageScale& highlightColor);
    tarvo_renderer::SceneObject* CreateHighlightObject(tarvo_renderer::SceneObject* object, bool flat,
                                                       const StageScale& color);
    const tarvo::CoordinateSpaceConverter& Converter() const;

    OrdwinStudio* _studio = nullptr;
    tarvo::Scene* _stagingScene = nullptr;
    std::vector<StagedActor> _actors;
    std::unordered_map<std::string, int> _nameIndex;
    tarvo_renderer::Scene* _scene = nullptr;
    bool _anyHighlighted = false;
};

// Axis and angle of a rotation matrix given row by row; the half-turn branch within epsilon of pi.
void MatrixToAxisAngle(const float m[3][3], float epsilon, tarvo::NdArray<float, 3>& axis, float& angle);

// The rotation, translation and scale a staged object is placed with: the world transform and
// scale composed with the object's offset and scale, the scale taken from the columns (x negated
// for a mirroring composite) so that the rotation stays proper.
void ComposeStagedPlacement(const tarvo::TransformRT& world, const StageScale& worldScale,
                            const tarvo::TransformRT& offset, const StageScale& offsetScale,
                            tarvo::TransformRT& placement, StageScale& scale);
// The same placement carried into the converter's target space (C M C^-1), as it is set on the
// render scene's objects.
void ComposeRenderPlacement(const tarvo::TransformRT& world, const StageScale& worldScale,
                            const tarvo::TransformRT& offset, const StageScale& offsetScale,
                            const tarvo::CoordinateSpaceConverter& converter, tarvo::TransformRT& placement,
                            StageScale& scale);

// ---- the staging helpers

// Whether the prefab or any loaded nested prefab, at any depth, has an articulated actor.
bool HasArticulatedActors(const tarvo::prefab::ScenePrefab& prefab);
// The prefab with only its articulated actors, without collision geometry, nested prefabs copied
// the same way: what the staging scene builds to read link poses.
tarvo::prefab::ScenePrefab MakeKinematicsCopy(const tarvo::prefab::ScenePrefab& prefab);

// Where a prefab and its nested prefabs are placed: rotation, translation, uniform scale.
struct StageParentTransform {
    tarvo::Quaternion rotation;
    tarvo::NdArray<float, 3> translation{};
    float scale = 1.0f;
};

// Appends a description per shown item of the prefab, nested prefabs first (the order the engine
// creates articulated actors in, which takes the next of the poses at each articulated actor).
void CollectPrefabActors(OrdwinStudio* studio, const tarvo::prefab::ScenePrefab& prefab, const std::string& rootFolder,
                         const std::string& sourcePath, const StageParentTransform& parent, StageDisplayMode mode,
                         const std::vector<StagedLinkPoses>& poses, size_t& articulatedCounter,
                         const std::string& prefix, int topIndex, std::vector<StagedActorDesc>& descs);

std::string JoinNamePath(const std::string& prefix, const std::string& name);
tarvo::Path ResolvePrefabAssetPath(const std::string& path, const std::string& rootFolder,
                                   const std::string& sourcePath);
// Once per process: soft-skinned actors are not shown.
void WarnSoftSkinnedUnsupported();

} // namespace ordwin::studio
