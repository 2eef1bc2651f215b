/*
 * Mirrors a list of actor descriptions as objects in a render scene and keeps their poses,
 * visibility and highlights current. SyncStagedActors builds the objects or reuses them; later
 * transform calls store a physics-space pose and pass through PlaceObjects, which composes world
 * and offset, converts the result to render space and splits it into rotation, translation and
 * scale. Actors stay in description order, so indices and the name index hold until the next
 * rebuild or Clear. Highlights are requested anew before each UpdateHighlights, which consumes the
 * requests.
 */
#include "rendering/scene_stage.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "app/app.h"
#include "assets/asset_manager.h"
#include "assets/render_model_asset.h"
#include "assets/tarvo_model_asset.h"
#include "imguios/imgui_compat.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_renderer/mesh/material_instance.h"
#include "tarvo_renderer/mesh/mesh.h"
#include "tarvo_renderer/mesh/wireframe_mesh.h"
#include "tarvo_renderer/model/render_model.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene.h"
#include "tarvo_renderer/scene/scene_object.h"

namespace ordwin::studio {

namespace {

// Keeps the divisions of degenerate (zero-length) columns and axes finite.
constexpr float kTiny = 1.1754944e-38f;
// In radians. Closer than this to half a turn, sin(angle) is too near zero to divide by, so the
// axis is read another way.
constexpr float kHalfTurnEpsilon = 0.001f;
constexpr float kHighlightRoughness = 0.5f;
// A bot link's colour on a render model without materials, as mesh files' default grey is drawn.
constexpr float kLinkRoughness = 0.5f;
constexpr float kHighlightMetallic = 0.0f;
constexpr uint8_t kHighlightSortPriority = 7;

using Matrix3 = float[3][3];

// The rotation of a quaternion of any length (a file's offset need not be normalised); the
// identity for a zero one.
void RotationMatrix(const tarvo::Quaternion& q, Matrix3& m) {
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    const float n = x * x + y * y + z * z + w * w;
    // Dividing by the squared length cancels any scaling of q, and s = 0 leaves the identity for a
    // zero one. Example: q = (0, 0, 2, 2) has n = 8 and s = 0.25, so m[0][0] = 1 - 0.25 * 4 = 0
    // and m[1][0] = 0.25 * 4 = 1, a quarter turn about Z.
    const float s = n > 0.0f ? 2.0f / n : 0.0f;
    m[0][0] = 1.0f - s * (y * y + z * z);
    m[0][1] = s * (x * y - z * w);
    m[0][2] = s * (x * z + y * w);
    m[1][0] = s * (x * y + z * w);
    m[1][1] = 1.0f - s * (x * x + z * z);
    m[1][2] = s * (y * z - x * w);
    m[2][0] = s * (x * z - y * w);
    m[2][1] = s * (y * z + x * w);
    m[2][2] = 1.0f - s * (x * x + y * y);
}

// R diag(s): column j scaled by s[j].
void ScaledRotation(const tarvo::Quaternion& q, const StageScale& s, Matrix3& m) {
    RotationMatrix(q, m);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m[r][c] *= s[c];
        }
    }
}

// Exact equality is enough: the colours compared are stored copies of requested ones, and a false
// mismatch only costs a new material.
bool SameColor(const StageScale& a, const StageScale& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

filament::math::float3 ToFloat3(const StageScale& v) { return {v[0], v[1], v[2]}; }

void SetVisibleIfAny(tarvo_renderer::SceneObject* object, bool visible) {
    if (object != nullptr) {
        object->SetVisible(visible);
    }
}

} // namespace

const char* StageDisplayModeLabel(StageDisplayMode mode) {
    switch (mode) {
    case StageDisplayMode::RenderOnly:
        return "Render Only";
    case StageDisplayMode::CollisionOnly:
        return "Collision Only";
    case StageDisplayMode::RenderWithCollisionFallback:
    default:
        return "Render (Collision Fallback)";
    }
}

// Expects a pure rotation, without scale or mirroring. The trace equals 1 + 2 cos(angle), and the
// axis comes from the differences of opposite entries. Example: a quarter turn about Z has trace
// 1, so d = 0, the angle is pi / 2, s = 0.5, and the axis is (0, 0, 0.5 * (1 + 1)) = (0, 0, 1).
void MatrixToAxisAngle(const float m[3][3], float epsilon, tarvo::NdArray<float, 3>& axis, float& angle) {
    // Rounding can push the cosine slightly past 1 or -1, where acos would return NaN.
    const float d = std::clamp((m[0][0] + m[1][1] + m[2][2] - 1.0f) / 2.0f, -1.0f, 1.0f);
    angle = std::acos(d);
    // Without a turn every axis is equally valid, so X is returned to give callers a unit vector.
    if (std::fabs(angle) <= 1e-6f) {
        axis = {1.0f, 0.0f, 0.0f};
        angle = 0.0f;
        return;
    }
    constexpr float kPi = 3.1415927f;
    if (std::fabs(angle - kPi) > epsilon) {
        const float s = 0.5f / std::sin(angle);
        axis = {s * (m[2][1] - m[1][2]), s * (m[0][2] - m[2][0]), s * (m[1][0] - m[0][1])};
        return;
    }
    // Half a turn: the antisymmetric part vanishes; the axis comes from the symmetric part.
    angle = kPi;
    // At half a turn the matrix is 2 a a^T - I, so these are the squares and products of the axis
    // components. Example: the axis (0.6, 0.8, 0) gives xx = 0.36, yy = 0.64 and xy = (0.96 +
    // 0.96) / 4 = 0.48; yy is the largest, so y = 0.8 and x = 0.48 / 0.8 = 0.6.
    const float xx = (m[0][0] + 1.0f) / 2.0f;
    const float yy = (m[1][1] + 1.0f) / 2.0f;
    const float zz = (m[2][2] + 1.0f) / 2.0f;
    const float xy = (m[0][1] + m[1][0]) / 4.0f;
    const float xz = (m[0][2] + m[2][0]) / 4.0f;
    const float yz = (m[1][2] + m[2][1]) / 4.0f;
    constexpr float kHalfSqrt2 = 0.70710677f;
    // Dividing by the largest component keeps the divisor well away from zero. The sign of the
    // axis does not matter here, since half a turn about a and about -a is the same rotation.
    if (xx > yy && xx > zz) {
        // The three squares of a real half turn add up to about 1, so the largest is at least
        // about a third. Only a matrix that is not a rotation gets one of these fixed axes.
        if (xx < epsilon) {
            axis = {0.0f, kHalfSqrt2, kHalfSqrt2};
        } else {
            const float x = std::sqrt(std::clamp(xx, 0.0f, 1.0f));
            axis = {x, xy / x, xz / x};
        }
    } else if (yy > zz) {
        if (yy < epsilon) {
            axis = {kHalfSqrt2, 0.0f, kHalfSqrt2};
        } else {
            const float y = std::sqrt(std::clamp(yy, 0.0f, 1.0f));
            axis = {xy / y, y, yz / y};
        }
    } else {
        if (zz < epsilon) {
            axis = {kHalfSqrt2, kHalfSqrt2, 0.0f};
        } else {
            const float z = std::sqrt(std::clamp(zz, 0.0f, 1.0f));
            axis = {xz / z, yz / z, z};
        }
    }
}

namespace {

// Takes a rotation matrix with the scale already divided out. Example: a quarter turn about Z has
// d = 0, the unscaled axis (0, 0, 2) and both half-angle values 0.7071; the length is 2, so the
// result is (0, 0, 0.7071, 0.7071).
tarvo::Quaternion RotationToQuaternion(const float m[3][3]) {
    // MatrixToAxisAngle followed by (axis / |axis| sin(angle / 2), cos(angle / 2)), with the
    // half-angle sine and cosine taken from cos(angle) = d instead of through acos and back:
    // sin(angle / 2) = sqrt((1 - d) / 2), cos(angle / 2) = sqrt((1 + d) / 2), and the general
    // branch's positive factor 0.5 / sin(angle) cancels in the normalisation.
    const float d = std::clamp((m[0][0] + m[1][1] + m[2][2] - 1.0f) / 2.0f, -1.0f, 1.0f);
    // The branch tests of MatrixToAxisAngle on d: acos(d) <= 1e-6 only for d = 1 in single
    // precision, and acos(d) lies within epsilon of pi exactly when d <= cos(pi - epsilon).
    static const float kHalfTurnCosine = std::cos(3.1415927f - kHalfTurnEpsilon);
    if (d >= 1.0f) {
        return tarvo::Quaternion::Identity();
    }
    tarvo::NdArray<float, 3> axis;
    double sinHalf;
    double cosHalf;
    if (d > kHalfTurnCosine) {
        axis = {m[2][1] - m[1][2], m[0][2] - m[2][0], m[1][0] - m[0][1]};
        sinHalf = std::sqrt((1.0 - static_cast<double>(d)) / 2.0);
        cosHalf = std::sqrt((1.0 + static_cast<double>(d)) / 2.0);
    } else {
        // The half angle is computed from the angle the call returns, not from a fixed pi, so axis
        // and angle come from the same branch even if the two threshold tests round differently.
        float halfTurn = 0.0f;
        MatrixToAxisAngle(m, kHalfTurnEpsilon, axis, halfTurn);
        sinHalf = std::sin(static_cast<double>(halfTurn) / 2.0);
        cosHalf = std::cos(static_cast<double>(halfTurn) / 2.0);
    }
    // With kTiny a zero axis, as a zeroed matrix gives, yields a zero vector part instead of 0 /
    // 0. The quotient stays finite, since sinHalf is at most 1.
    const float length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]) + kTiny;
    const float s = static_cast<float>(sinHalf) / length;
    return {axis[0] * s, axis[1] * s, axis[2] * s, static_cast<float>(cosHalf)};
}

// A 3 x 4 affine map: linear part and translation.
struct Affine {
    Matrix3 linear;
    tarvo::NdArray<float, 3> translation{};
};

// Exact tests suffice for a shortcut: a near miss, or the identity quaternion with its sign
// reversed, takes the full product and gets an equivalent answer.
bool IsIdentityOffset(const tarvo::TransformRT& offset, const StageScale& scale) {
    return offset.rotation == tarvo::Quaternion::Identity() && offset.translation[0] == 0.0f &&
           offset.translation[1] == 0.0f && offset.translation[2] == 0.0f && scale[0] == 1.0f && scale[1] == 1.0f &&
           scale[2] == 1.0f;
}

// [R_W diag(s_W) | t_W] [R_O diag(s_O) | t_O]: world first, offset second.
Affine ComposeAffine(const tarvo::TransformRT& world, const StageScale& worldScale, const tarvo::TransformRT& offset,
                     const StageScale& offsetScale) {
    Affine m;
    if (IsIdentityOffset(offset, offsetScale)) {
        // Most models sit on their actor unmoved: the product would give the world part as it is.
        ScaledRotation(world.rotation, worldScale, m.linear);
        m.translation = world.translation;
        return m;
    }
    // Full matrices are multiplied because a turned offset under an uneven world scale cannot be
    // composed by multiplying the quaternions and the scales separately.
    Matrix3 a;
    Matrix3 b;
    ScaledRotation(world.rotation, worldScale, a);
    ScaledRotation(offset.rotation, offsetScale, b);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m.linear[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
        }
        // The offset's translation is scaled and turned by the world before the world's own is
        // added. Example: world scale 2, no rotation, world x = 1 and offset x = 3 give 2 * 3 + 1
        // = 7.
        m.translation[r] = a[r][0] * offset.translation[0] + a[r][1] * offset.translation[1] +
                           a[r][2] * offset.translation[2] + world.translation[r];
    }
    return m;
}

// The same map in the converter's target space: C M C^-1. The axis matrix of a converter is a
// signed permutation (one entry of -1 or 1 a row), so the product only moves entries and flips
// their signs; it is done that way.
Affine ConvertAffine(const Affine& m, const tarvo::CoordinateSpaceConverter& converter) {
    const tarvo::NdArray<float, 3, 3>& axes = converter.GetRotation();
    // For each target axis, source holds the physics axis it is read from and sign its direction;
    // -1 marks a row without an entry. Example: a first row of (0, -1, 0) gives source[0] = 1 and
    // sign[0] = -1, so the target x is the negated y.
    int source[3] = {-1, -1, -1};
    float sign[3] = {0.0f, 0.0f, 0.0f};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            if (axes(r, c) != 0.0f) {
                source[r] = c;
                sign[r] = axes(r, c);
            }
        }
    }
    Affine converted;
    if (source[0] < 0 || source[1] < 0 || source[2] < 0) {
        // Not an axis convention: the full products.
        Matrix3 turned;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                turned[r][c] = axes(r, 0) * m.linear[0][c] + axes(r, 1) * m.linear[1][c] + axes(r, 2) * m.linear[2][c];
            }
        }
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                converted.linear[r][c] = turned[r][0] * axes(c, 0) + turned[r][1] * axes(c, 1) + turned[r][2] * axes(c, 2);
            }
        }
        converted.translation = converter.TransformPoint(m.translation);
        return converted;
    }
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // The inverse of a signed permutation is its transpose, so each entry needs just the
            // signs of its row and column. The converter's length scale cancels in C M C^-1 and is
            // applied to the translation alone: with scale 100, sign -1 and a source value of 2,
            // the result is -200.
            converted.linear[r][c] = sign[r] * sign[c] * m.linear[source[r]][source[c]];
        }
        converted.translation[r] = converter.GetScale() * sign[r] * m.translation[source[r]];
    }
    return converted;
}

// Scale from the column lengths (x negated for a mirroring map), the rotation from the columns
// divided by them, through axis and angle.
void DecomposeAffine(const Affine& m, tarvo::TransformRT& placement, StageScale& scale) {
    // Lengths carry no sign, so the split may differ from the scales that went in while the
    // product stays the same. A scale of (-1, -1, 1) returns as (1, 1, 1) with half a turn about
    // Z; (1, 1, -1) has a negative determinant and returns as (-1, 1, 1) with half a turn about Y.
    for (int c = 0; c < 3; ++c) {
        scale[c] = std::sqrt(m.linear[0][c] * m.linear[0][c] + m.linear[1][c] * m.linear[1][c] +
                             m.linear[2][c] * m.linear[2][c]);
    }
    const Matrix3& l = m.linear;
    const float determinant = l[0][0] * (l[1][1] * l[2][2] - l[1][2] * l[2][1]) -
                              l[0][1] * (l[1][0] * l[2][2] - l[1][2] * l[2][0]) +
                              l[0][2] * (l[1][0] * l[2][1] - l[1][1] * l[2][0]);
    if (determinant < 0.0f) {
        // A mirror: one negative scale keeps the remaining rotation proper.
        scale[0] = -scale[0];
    }
    // A column of zero length gets a huge but finite factor, and zero times it stays zero, so a
    // flattened model does not fill the rotation with NaN.
    const float inverse[3] = {1.0f / (scale[0] + kTiny), 1.0f / (scale[1] + kTiny), 1.0f / (scale[2] + kTiny)};
    Matrix3 rotation;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            rotation[r][c] = l[r][c] * inverse[c];
        }
    }
    placement.rotation = RotationToQuaternion(rotation);
    placement.translation = m.translation;
}

} // namespace

// The result stays in the space of the inputs; no axis conversion is applied.
void ComposeStagedPlacement(const tarvo::TransformRT& world, const StageScale& worldScale,
                            const tarvo::TransformRT& offset, const StageScale& offsetScale,
                            tarvo::TransformRT& placement, StageScale& scale) {
    DecomposeAffine(ComposeAffine(world, worldScale, offset, offsetScale), placement, scale);
}

// The conversion comes before the split because exchanging axes also exchanges scale components.
// With a converter that maps physics z to render y, a scale of 3 along z must come out as the y
// scale.
void ComposeRenderPlacement(const tarvo::TransformRT& world, const StageScale& worldScale,
                            const tarvo::TransformRT& offset, const StageScale& offsetScale,
                            const tarvo::CoordinateSpaceConverter& converter, tarvo::TransformRT& placement,
                            StageScale& scale) {
    DecomposeAffine(ConvertAffine(ComposeAffine(world, worldScale, offset, offsetScale), converter), placement,
                    scale);
}

// Without a studio or a context no staging scene is made, and the destructor then has nothing to
// give back.
SceneStage::SceneStage(OrdwinStudio* studio, std::string_view name) : _studio(studio) {
    if (_studio != nullptr && _studio->GetContext() != nullptr) {
        _stagingScene = _studio->GetContext()->CreateScene("_" + std::string(name));
    }
}

SceneStage::~SceneStage() {
    // The objects stay in their render scene: thumbnails render them after the stage is gone.
    if (_stagingScene != nullptr) {
        // The staging scene is returned through its own context, which therefore has to outlive
        // the stage.
        _stagingScene->GetContext()->DestroyScene(_stagingScene);
    }
}

// Dereferences the studio without a check, so staging any actor needs one, although the
// constructor accepts null.
const tarvo::CoordinateSpaceConverter& SceneStage::Converter() const { return _studio->GetPhysicsToRenderConverter(); }

void SceneStage::SetScene(tarvo_renderer::Scene* scene) {
    if (scene == _scene) {
        return;
    }
    // Must run while _scene is still the old scene, since that is where the objects have to be
    // destroyed. It also empties the actor list, so the next sync with any descriptions builds new
    // objects in the new scene.
    Clear();
    _scene = scene;
}

void SceneStage::Clear() {
    if (_scene != nullptr) {
        for (StagedActor& actor : _actors) {
            // Highlight copies are instances of the objects: they go first.
            for (tarvo_renderer::SceneObject* object :
                 {actor.renderHighlight, actor.collisionHighlight, actor.renderObject, actor.collisionObject}) {
                if (object != nullptr) {
                    _scene->DestroySceneObject(object);
                }
            }
        }
    }
    // The records hold raw pointers to the objects just destroyed, so they go too, and the name
    // index with them because it stores positions in this list.
    _actors.clear();
    _nameIndex.clear();
}

// Reads currentWorldTransform, so callers store the new pose first. Highlight copies are not
// placed here: they are children of these objects and follow them.
void SceneStage::PlaceObjects(const StagedActor& actor, const tarvo::CoordinateSpaceConverter& converter) const {
    const auto place = [&](tarvo_renderer::SceneObject* object, const tarvo::TransformRT& offset,
                           const StageScale& offsetScale) {
        if (object == nullptr) {
            return;
        }
        // The object's own converting form maps a render-space transform into the physics space,
        // the reverse of what is wanted here: the stage converts the composed placement itself.
        tarvo::TransformRT placement;
        StageScale scale;
        ComposeRenderPlacement(actor.currentWorldTransform, actor.worldScale, offset, offsetScale, converter, placement,
                               scale);
        object->SetLocalTransform(placement, ToFloat3(scale), nullptr);
    };
    place(actor.renderObject, actor.renderOffset, actor.renderScale);
    place(actor.collisionObject, actor.collisionOffset, actor.collisionScale);
}

void SceneStage::ApplyVisibility(StagedActor& actor) const {
    SetVisibleIfAny(actor.renderObject, actor.renderVisible);
    SetVisibleIfAny(actor.collisionObject, actor.collisionVisible);
    // The render object is preferred as primary only when it both exists and is visible; a visible
    // collision object is next. The primary can be null even with collision shown, when the actor
    // has no collision object.
    if (actor.renderVisible && actor.renderObject != nullptr) {
        actor.primaryObject = actor.renderObject;
    } else if (actor.collisionVisible) {
        actor.primaryObject = actor.collisionObject;
    } else {
        actor.primaryObject = nullptr;
    }
}

// Needs a render scene, and reads paths, colour and soft-body placement from the actor, so
// SyncStagedActors copies those fields first. An asset that fails to load leaves its pointer null,
// which the placing and visibility code accepts.
void SceneStage::CreateObjects(StagedActor& actor, const StagedActorDesc& desc) {
    AssetManager* manager = _studio->GetAssetManager();
    const auto add = [&](std::unique_ptr<tarvo_renderer::SceneObject> object) -> tarvo_renderer::SceneObject* {
        if (object == nullptr) {
            return nullptr;
        }
        // Ownership moves to the render scene; the returned raw pointer is valid until Clear
        // destroys the object.
        object->SetName(actor.name);
        return _scene->AddSceneObject(std::move(object));
    };
    if (desc.isSoft) {
        actor.renderHighlightFlat = true;
        actor.softVertexCount = desc.softVertexCount;
        TarvoModelAsset* asset = manager->LoadTarvoModelAsset(actor.collisionModelPath);
        std::unique_ptr<tarvo_renderer::Mesh> mesh;
        std::unique_ptr<tarvo_renderer::WireframeMesh> wireframe;
        // On failure softMesh stays null. The reuse test in SyncStagedActors then finds a soft
        // description without a mesh, so the next sync rebuilds and tries again.
        if (asset == nullptr || !asset->CreateSoftSurfaceMeshes(actor.softScale, actor.softTransform, mesh, wireframe)) {
            return;
        }
        actor.softModelAsset = asset;
        // Taken before the unique pointers are moved away. softMesh and renderObject are two views
        // of one object, the typed one being needed for vertex updates, and likewise for the
        // wireframe.
        actor.softMesh = mesh.get();
        actor.softWireframe = wireframe.get();
        actor.renderObject = add(std::move(mesh));
        actor.collisionObject = add(std::move(wireframe));
        return;
    }
    if (!actor.renderModelPath.IsEmpty()) {
        if (RenderModelAsset* asset = manager->LoadRenderModelAsset(actor.renderModelPath)) {
            actor.renderObject = add(asset->CreateSceneObject());
            const tarvo_renderer::RenderModel* model = asset->GetRenderModel();
            // The actor's colour is a fallback: a model with materials of its own keeps them. An
            // alpha below 1, such as 0.4, selects the see-through material, and 1 the opaque one.
            if (actor.renderObject != nullptr && actor.renderColor && model != nullptr && !model->HasOwnMaterials()) {
                const tarvo::NdArray<float, 4>& color = *actor.renderColor;
                const filament::math::float3 rgb{color[0], color[1], color[2]};
                tarvo_renderer::ResourceManager* resources = _studio->GetResourceManager();
                if (resources != nullptr) {
                    actor.renderObject->SetMaterial(
                        color[3] < 1.0f ? resources->CreateLitSeeThroughMaterial(rgb, color[3], kLinkRoughness, 0.0f)
                                        : resources->CreateLitOpaqueMaterial(rgb, kLinkRoughness, 0.0f));
                }
            }
        }
    }
    // A mesh file that is the actor's shape and its render model too (an OBJ prop) is one asset, its
    // render model: the engine reads the shape from the file itself, and the render object shows it.
    const Asset* known =
        actor.collisionModelPath.IsEmpty() ? nullptr : manager->FindAsset(actor.collisionModelPath, true);
    // A path the manager does not know yet is tried as a Tarvo model; a known one is loaded here
    // only if it already has that kind.
    if (!actor.collisionModelPath.IsEmpty() && (known == nullptr || known->GetKind() == AssetKind::TarvoModel)) {
        if (TarvoModelAsset* asset = manager->LoadTarvoModelAsset(actor.collisionModelPath)) {
            actor.collisionObject = add(asset->CreateInstance());
        }
    }
}

// Writes new vertices into the existing meshes, so the scene objects and the pointers to them,
// highlight copies included, survive. If the asset cannot be loaded, the old geometry stays.
void SceneStage::RebuildSoftGeometry(StagedActor& actor) {
    actor.softModelAsset = _studio->GetAssetManager()->LoadTarvoModelAsset(actor.collisionModelPath);
    if (actor.softModelAsset != nullptr) {
        actor.softModelAsset->UpdateSoftSurfaceMeshes(actor.softMesh, actor.softWireframe, actor.softScale,
                                                      actor.softTransform);
    }
}

// Returns true when the objects were rebuilt, after which indices and object pointers taken
// earlier are void. Reuse needs the same actors in the same order: a changed pose, scale or
// visibility keeps the objects, while swapping two differently named actors or changing one model
// path rebuilds them all.
bool SceneStage::SyncStagedActors(const std::vector<StagedActorDesc>& descs) {
    bool reuse = _actors.size() == descs.size();
    for (size_t i = 0; reuse && i < descs.size(); ++i) {
        const StagedActor& actor = _actors[i];
        const StagedActorDesc& desc = descs[i];
        // The has_value comparison comes before the colours are dereferenced, so both optionals
        // hold a value when they are compared.
        reuse = actor.name == desc.name && actor.renderModelPath == desc.renderModelPath &&
                actor.renderColor.has_value() == desc.renderColor.has_value() &&
                (!desc.renderColor || *actor.renderColor == *desc.renderColor) &&
                actor.collisionModelPath == desc.collisionModelPath && desc.isSoft == (actor.softMesh != nullptr) &&
                (!desc.isSoft || actor.softVertexCount == desc.softVertexCount);
    }
    if (!reuse) {
        // Clearing before the resize makes every record a fresh one, with null pointers and no
        // pending highlight request.
        Clear();
        _actors.resize(descs.size());
    }

    for (size_t i = 0; i < descs.size(); ++i) {
        StagedActor& actor = _actors[i];
        const StagedActorDesc& desc = descs[i];
        actor.currentWorldTransform = desc.worldTransform;
        // A second copy of the pose that simulation updates never overwrite; RefreshFromAssets
        // uses it to put the actors back.
        actor.stagedWorldTransform = desc.worldTransform;
        actor.worldScale = desc.worldScale;
        actor.renderOffset = desc.renderOffset;
        actor.renderScale = desc.renderScale;
        actor.collisionOffset = desc.collisionOffset;
        actor.collisionScale = desc.collisionScale;
        actor.softScale = desc.softScale;
        actor.softTransform = desc.softTransform;
        if (!reuse) {
            actor.name = desc.name;
            actor.renderModelPath = desc.renderModelPath;
            actor.renderColor = desc.renderColor;
            actor.collisionModelPath = desc.collisionModelPath;
            actor.sourceKind = desc.sourceKind;
            actor.sourceIndex = desc.sourceIndex;
            actor.sourceLinkIndex = desc.sourceLinkIndex;
            // Set before CreateObjects, which turns the render flag on for soft bodies. Collision
            // shapes use the flat material from the start.
            actor.renderHighlightFlat = false;
            actor.collisionHighlightFlat = true;
            if (_scene != nullptr) {
                CreateObjects(actor, desc);
            }
        } else if (actor.softMesh != nullptr) {
            RebuildSoftGeometry(actor);
        }
        actor.renderVisible = desc.renderVisible;
        actor.collisionVisible = desc.collisionVisible;
        ApplyVisibility(actor);
        PlaceObjects(actor, Converter());
    }

    if (!reuse) {
        _nameIndex.clear();
        _nameIndex.max_load_factor(1.0f);
        for (size_t i = 0; i < _actors.size(); ++i) {
            // try_emplace keeps the first entry, so with duplicate names a lookup finds the actor
            // with the lowest index. A reused list has the same names in the same order and needs
            // no new index.
            _nameIndex.try_emplace(_actors[i].name, static_cast<int>(i));
        }
    }
    return !reuse;
}

void SceneStage::ApplyWorldTransforms(tarvo::Span<const tarvo::TransformRT> transforms,
                                      const tarvo::CoordinateSpaceConverter& converter) {
    // Transforms are matched by position, so a wrong count could move the wrong actors; the whole
    // call is refused and nothing moves.
    if (transforms.size() != _actors.size()) {
        TARVO_LOG_ERROR("ApplyWorldTransforms: transform count does not match the number of staged actors");
        return;
    }
    for (size_t i = 0; i < _actors.size(); ++i) {
        _actors[i].currentWorldTransform = transforms[i];
        PlaceObjects(_actors[i], converter);
    }
}

void SceneStage::ApplyWorldTransforms(tarvo::Span<const std::string> names,
                                      tarvo::Span<const tarvo::TransformRT> transforms,
                                      const tarvo::CoordinateSpaceConverter& converter) {
    if (names.size() != transforms.size()) {
        TARVO_LOG_ERROR("ApplyWorldTransforms: names and transforms arrays differ in length");
        return;
    }
    // A name that is not staged is skipped without stopping the rest. If a name appears twice, the
    // later transform wins.
    for (size_t i = 0; i < names.size(); ++i) {
        ApplyWorldTransform(names[i], transforms[i], converter);
    }
}

// Returns the index of the moved actor, or -1 when the name is not staged and nothing changed.
int SceneStage::ApplyWorldTransform(const std::string& name, const tarvo::TransformRT& transform,
                                    const tarvo::CoordinateSpaceConverter& converter) {
    const int index = IndexOfName(name);
    if (index >= 0) {
        _actors[index].currentWorldTransform = transform;
        PlaceObjects(_actors[index], converter);
    }
    return index;
}

int SceneStage::IndexOfName(const std::string& name) const {
    const auto it = _nameIndex.find(name);
    return it != _nameIndex.end() ? it->second : -1;
}

void SceneStage::UpdateSoftActorMeshes(tarvo::Span<const StagedMeshUpdate> updates,
                                       const tarvo::CoordinateSpaceConverter& converter) {
    for (const StagedMeshUpdate& update : updates) {
        const int index = IndexOfName(update.name);
        if (index < 0) {
            continue;
        }
        StagedActor& actor = _actors[index];
        // Positions and normals hold three floats a vertex: 100 vertices need 300 of each. An
        // update of another size is dropped whole, pose included. The max keeps a negative count
        // from becoming a huge unsigned number.
        if (actor.softMesh == nullptr ||
            update.positions.size() != 3 * static_cast<size_t>(std::max(actor.softVertexCount, 0)) ||
            update.normals.size() != update.positions.size()) {
            continue;
        }
        actor.softMesh->Update(update.positions, update.normals);
        if (actor.softWireframe != nullptr) {
            actor.softWireframe->Update(update.positions, update.normals);
        }
        // Vertices and pose come from the same update and are applied together, so the surface is
        // not drawn with the pose of an earlier step.
        actor.currentWorldTransform = update.worldTransform;
        PlaceObjects(actor, converter);
    }
}

// Undoes what simulation changed: every actor returns to its staged pose, and soft bodies also get
// their surface rebuilt, because UpdateSoftActorMeshes wrote deformed vertices into it.
void SceneStage::RefreshFromAssets(const tarvo::CoordinateSpaceConverter& converter) {
    for (StagedActor& actor : _actors) {
        if (actor.softMesh != nullptr) {
            RebuildSoftGeometry(actor);
        }
        actor.currentWorldTransform = actor.stagedWorldTransform;
        PlaceObjects(actor, converter);
    }
}

// Highlight copies are not searched: their pickTarget names the original object, which is the one
// to pass in. The result is -1 for null or for an object that is not on this stage.
int SceneStage::FindStagedActor(const tarvo_renderer::SceneObject* object) const {
    if (object == nullptr) {
        return -1;
    }
    for (size_t i = 0; i < _actors.size(); ++i) {
        if (_actors[i].renderObject == object || _actors[i].collisionObject == object) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The first request since the last UpdateHighlights wins: asking for red and then blue on the same
// actor leaves it red. An index out of range is ignored, so the -1 of a failed lookup can be
// passed straight in.
void SceneStage::RequestHighlight(int index, float r, float g, float b) {
    if (index < 0 || index >= GetStagedActorCount() || _actors[index].highlightRequested) {
        return;
    }
    _actors[index].highlightRequested = true;
    _actors[index].highlightColor = {r, g, b};
}

// Makes a tinted instance of the object, or returns null when the object cannot be instanced. The
// scene owns the copy, and Clear destroys it before its original.
tarvo_renderer::SceneObject* SceneStage::CreateHighlightObject(tarvo_renderer::SceneObject* object, bool flat,
                                                               const StageScale& color) {
    tarvo_renderer::IInstanceable* instanceable = object->GetInstanceable();
    if (instanceable == nullptr) {
        return nullptr;
    }
    std::unique_ptr<tarvo_renderer::SceneObject> copy = instanceable->GetInstance();
    if (copy == nullptr) {
        return nullptr;
    }
    const tarvo_renderer::ResourceManager* resources = _studio->GetResourceManager();
    copy->SetMaterial(flat ? resources->CreateFlatLitOpaqueMaterial(ToFloat3(color), kHighlightRoughness,
                                                                    kHighlightMetallic)
                           : resources->CreateLitOpaqueMaterial(ToFloat3(color), kHighlightRoughness,
                                                                kHighlightMetallic));
    copy->SetShadows(true, false);
    copy->SetSortPriority(kHighlightSortPriority);
    // Part of the object it highlights: not listed, picks report the object.
    copy->isInternal = true;
    copy->pickTarget = object;
    copy->SetHighlightOverlay(true);
    copy->SetName(object->GetName());
    tarvo_renderer::SceneObject* added = _scene->AddSceneObject(std::move(copy));
    // As a child the copy moves with its object, so no later transform call has to know about
    // highlights.
    added->SetParent(*object);
    return added;
}

// highlight and highlightColor refer to the actor's cached copy and its current tint. The copy is
// made on the first visible request and then only shown or hidden, and its material is replaced
// only when the colour changes, so a steady highlight creates nothing per frame.
void SceneStage::ShowHighlight(tarvo_renderer::SceneObject* object, bool visible, bool flat, const StageScale& color,
                               tarvo_renderer::SceneObject*& highlight, StageScale& highlightColor) {
    if (object == nullptr) {
        return;
    }
    if (visible) {
        if (highlight == nullptr) {
            highlight = CreateHighlightObject(object, flat, color);
            highlightColor = color;
        } else if (!SameColor(color, highlightColor)) {
            const tarvo_renderer::ResourceManager* resources = _studio->GetResourceManager();
            highlight->SetMaterial(
                flat ? resources->CreateFlatLitOpaqueMaterial(ToFloat3(color), kHighlightRoughness, kHighlightMetallic)
                     : resources->CreateLitOpaqueMaterial(ToFloat3(color), kHighlightRoughness, kHighlightMetallic));
            highlightColor = color;
        }
        if (highlight != nullptr) {
            _anyHighlighted = true;
        }
    }
    SetVisibleIfAny(highlight, visible);
    object->SetVisible(false);
}

// Call it after the frame's requests and after SyncStagedActors, whose ApplyVisibility shows the
// originals again without regard to highlights. _anyHighlighted is worked out afresh each time, so
// it describes this call alone.
void SceneStage::UpdateHighlights() {
    if (_scene == nullptr) {
        return;
    }
    _anyHighlighted = false;
    for (StagedActor& actor : _actors) {
        if (actor.highlightRequested) {
            ShowHighlight(actor.renderObject, actor.renderVisible, actor.renderHighlightFlat, actor.highlightColor,
                          actor.renderHighlight, actor.renderHighlightColor);
            ShowHighlight(actor.collisionObject, actor.collisionVisible, actor.collisionHighlightFlat,
                          actor.highlightColor, actor.collisionHighlight, actor.collisionHighlightColor);
        } else {
            // Without a request the copies are hidden, not destroyed, and the originals return to
            // the visibility the description gave them.
            SetVisibleIfAny(actor.renderHighlight, false);
            SetVisibleIfAny(actor.collisionHighlight, false);
            SetVisibleIfAny(actor.renderObject, actor.renderVisible);
            SetVisibleIfAny(actor.collisionObject, actor.collisionVisible);
        }
        // A request lasts for one update; a highlight that should stay has to be requested again
        // before the next one.
        actor.highlightRequested = false;
    }
}

void SceneStage::ShowStageVsSimTable(const char* title, bool* open, const std::vector<std::string>* simNames) const {
    if (ImGui::Begin(title, open)) {
        const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders;
        if (simNames != nullptr) {
            if (ImGui::BeginTable("##StageVsSim", 2, flags)) {
                ImGui::TableSetupColumn("Stage Name");
                ImGui::TableSetupColumn("Sim Name");
                ImGui::TableHeadersRow();
                // Rows pair the two lists by position and run to the longer one. Example: staged
                // a, b against simulated a, c, d gives one green row and two red ones.
                const size_t rows = std::max(_actors.size(), simNames->size());
                for (size_t i = 0; i < rows; ++i) {
                    const std::string staged = i < _actors.size() ? _actors[i].name : std::string();
                    const std::string simulated = i < simNames->size() ? (*simNames)[i] : std::string();
                    // Both bounds are tested because a missing entry is shown as an empty string,
                    // which would otherwise match an actor whose name is empty.
                    const bool match = i < _actors.size() && i < simNames->size() && staged == simulated;
                    const ImVec4 color = match ? ImVec4(0.4f, 1.0f, 0.4f, 1.0f) : ImVec4(1.0f, 0.4f, 0.4f, 1.0f);
                    ImGui::TableNextRow();
                    ImGui::TableSetColumnIndex(0);
                    ImGui::TextColored(color, "%s", staged.c_str());
                    ImGui::TableSetColumnIndex(1);
                    ImGui::TextColored(color, "%s", simulated.c_str());
                }
                ImGui::EndTable();
            }
        } else if (ImGui::BeginTable("##StageVsSim", 1, flags)) {
            ImGui::TableSetupColumn("Stage Name");
            ImGui::TableHeadersRow();
            for (const StagedActor& actor : _actors) {
                ImGui::TableNextRow();
                ImGui::TableSetColumnIndex(0);
                ImGui::TextUnformatted(actor.name.c_str());
            }
            ImGui::EndTable();
        }
    }
    // ImGui requires End after every Begin, even one that returned false, whereas EndTable belongs
    // only to a BeginTable that returned true.
    ImGui::End();
}

} // namespace ordwin::studio
