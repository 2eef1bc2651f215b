/*
 * Hands out scene objects backed by a pool of glTF instances that share one asset. _instances and
 * _inUse run in parallel by slot: GetInstance claims the lowest free slot or grows the pool up to
 * _maxInstances, and the destructor of the object it returned clears the flag again. Replacement
 * geometry from UpdateGeometry lives in buffers the model owns; they go to existing instances at
 * once and to later ones as they are created. SetAsset and InitializeInitialInstance have to run
 * before GetInstance, since they supply the loader and bring _inUse to the length of _instances.
 */
#include "tarvo_renderer/model/render_model.h"

#include <algorithm>
#include <utility>

#include <filament/Engine.h>
#include <filament/IndexBuffer.h>
#include <filament/RenderableManager.h>
#include <filament/TransformManager.h>
#include <filament/VertexBuffer.h>
#include <gltfio/AssetLoader.h>
#include <gltfio/FilamentAsset.h>
#include <gltfio/FilamentInstance.h>

#include "tarvo_core/utils/log.h"
#include "tarvo_renderer/mesh/mesh_buffers.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace tarvo_renderer {

namespace {

// Visits every renderable entity of a glTF instance with its renderable instance.
template <typename Visit>
void ForEachRenderable(filament::Engine* engine, const gltfio::FilamentInstance* instance, Visit&& visit) {
    filament::RenderableManager& renderables = engine->getRenderableManager();
    const utils::Entity* entities = instance->getEntities();
    for (size_t i = 0; i < instance->getEntityCount(); ++i) {
        if (const auto renderable = renderables.getInstance(entities[i])) {
            visit(renderables, renderable);
        }
    }
}

} // namespace

RenderModel::RenderModel(filament::Engine* engine, const std::string& name, const tarvo::Path& path,
                         RenderModelFormat format)
    : Resource(engine, name, path, ResourceType::RenderModel), _format(format) {}

RenderModel::~RenderModel() {
    // The asset owns its glTF instances and their entities; the loader is the model's own.
    ResourceManager::DestroyAssetAndLoader(_asset, _loader);
    // The override buffers go after the asset, whose renderables may still point at them.
    if (_overrideVertices != nullptr) {
        GetEngine()->destroy(_overrideVertices);
    }
    if (_overrideIndices != nullptr) {
        GetEngine()->destroy(_overrideIndices);
    }
}

void RenderModel::SetAsset(gltfio::FilamentAsset* asset, gltfio::AssetLoader* loader) {
    _asset = asset;
    _loader = loader;
}

// Counts the slots handed out, not the pool: three instances of which one is in use give 1.
int RenderModel::GetInstanceCount() const {
    return static_cast<int>(std::count(_inUse.begin(), _inUse.end(), true));
}

// Lowering the cap destroys nothing. With a pool of five and a cap of 3, slots 3 and 4 are no
// longer handed out once they are free, and objects already using them carry on.
void RenderModel::SetMaxInstances(int cap) {
    if (cap < 1) {
        TARVO_LOG_ERROR("RenderModel '%s': SetMaxInstances requires a positive cap (got %d); ignoring.",
                        GetName().c_str(), cap);
        return;
    }
    _maxInstances = cap;
}

void RenderModel::InitializeInitialInstance() {
    // Marks every slot free, so this has to run before the first slot is handed out; a later call
    // would let GetInstance give a live instance to a second owner.
    _inUse.assign(_instances.size(), false);
    for (gltfio::FilamentInstance* instance : _instances) {
        if (instance != nullptr) {
            ConfigureInstance(instance);
        }
    }
}

// Filament 1.9 has neither per-instance material lists nor stencil state on material instances,
// and the resource loader computes the boxes every instance shares: a new instance needs nothing
// beyond the override geometry, which CreateNewInstance applies.
void RenderModel::ConfigureInstance(gltfio::FilamentInstance*) {}

// Appends a free instance to the pool and leaves it to the caller to claim it. On failure the pool
// stays as it was.
gltfio::FilamentInstance* RenderModel::CreateNewInstance() {
    if (static_cast<int>(_instances.size()) >= _maxInstances) {
        TARVO_LOG_ERROR("RenderModel '%s' reached its instance cap (%d); cannot create more instances.",
                        GetName().c_str(), _maxInstances);
        return nullptr;
    }
    gltfio::FilamentInstance* instance =
        _loader != nullptr && _asset != nullptr ? _loader->createInstance(_asset) : nullptr;
    if (instance == nullptr) {
        TARVO_LOG_ERROR("Failed to create FilamentInstance for RenderModel '%s'.", GetName().c_str());
        return nullptr;
    }
    ConfigureInstance(instance);
    // The loader builds an instance from the asset's own geometry, so one created after
    // UpdateGeometry needs the override applied here.
    if (_overrideVertices != nullptr && _overrideIndices != nullptr) {
        ApplyGeometryToInstance(instance);
    }
    // Both lists grow together, because a slot number indexes both.
    _instances.push_back(instance);
    _inUse.push_back(false);
    return instance;
}

std::unique_ptr<SceneObject> RenderModel::GetInstance() {
    // The pool can be longer than the cap: with a cap of 2 and four instances only slots 0 and 1
    // are tried, and if both are taken CreateNewInstance refuses because 4 >= 2.
    const size_t searched = std::min(static_cast<size_t>(_maxInstances), _inUse.size());
    int slot = -1;
    for (size_t i = 0; i < searched; ++i) {
        if (!_inUse[i] && _instances[i] != nullptr) {
            slot = static_cast<int>(i);
            break;
        }
    }
    if (slot < 0) {
        if (CreateNewInstance() == nullptr) {
            return nullptr;
        }
        // CreateNewInstance appended the instance, so its slot is the last index.
        slot = static_cast<int>(_instances.size()) - 1;
    }
    _inUse[slot] = true;
    gltfio::FilamentInstance* instance = _instances[slot];

    // A reused instance comes back as a new one would: unparented at the identity, casting and
    // receiving shadows, in the visible layer only.
    filament::TransformManager& transforms = GetEngine()->getTransformManager();
    if (const auto root = transforms.getInstance(instance->getRoot())) {
        transforms.setParent(root, {});
        transforms.setTransform(root, filament::math::mat4f());
    }
    // Materials need no reset here, since ~RenderModelInstance has put the saved ones back. In
    // setLayerMask the first value selects the bits to change and the second gives their new
    // state, so 0xFF with 0x01 turns a mask of 0x06 into 0x01.
    ForEachRenderable(GetEngine(), instance, [](filament::RenderableManager& renderables, auto renderable) {
        renderables.setCastShadows(renderable, true);
        renderables.setReceiveShadows(renderable, true);
        renderables.setLayerMask(renderable, 0xFF, 0x01);
    });
    // The object keeps a plain pointer to this model and writes to _inUse when destroyed, so the
    // model has to outlive it.
    auto object = std::make_unique<RenderModelInstance>(this, instance, slot);
    object->SetName(GetName());
    return object;
}

// Replaces the geometry of the whole pool: new buffers are built first, the instances are pointed
// at them, and only then are the old buffers destroyed. Empty positions or indices leave the
// current geometry in place.
void RenderModel::UpdateGeometry(tarvo::Span<const float> positions, tarvo::Span<const float> normals,
                                 tarvo::Span<const int> indices) {
    if (positions.empty() || indices.empty()) {
        TARVO_LOG_ERROR("RenderModel::UpdateGeometry called with empty geometry.");
        return;
    }
    // The buffers need one normal per position: missing or incomplete normals are computed, as
    // for models built from mesh sections.
    std::vector<float> computedNormals;
    // Sizes are compared as counts of floats: 9 position values with 6 normal values lead to a
    // full recomputation. computedNormals is declared outside this block because normals becomes a
    // view of it and is read below.
    if (normals.size() != positions.size()) {
        std::vector<float> faceNormals;
        ComputeFaceNormals(positions, indices, faceNormals);
        ComputeVertexNormalsAngleWeighted(positions, faceNormals, indices, computedNormals);
        normals = computedNormals;
    }
    const MeshBuffers buffers = CreateModelMeshBuffers(*GetEngine(), positions, normals, indices);
    auto triangles = std::make_shared<PickTriangles>();
    AppendPickTriangles(*triangles, positions, indices);
    // A new object replaces the old one instead of being edited in place, so a holder of the
    // previous pointer keeps an unchanged set.
    _pickTriangles = std::move(triangles);
    filament::VertexBuffer* oldVertices = std::exchange(_overrideVertices, buffers.vertexBuffer);
    filament::IndexBuffer* oldIndices = std::exchange(_overrideIndices, buffers.indexBuffer);
    _overrideIndexCount = _overrideIndices->getIndexCount();
    _overrideBox = buffers.bounds;
    // Free instances are updated too, as GetInstance does not reapply geometry when it reuses a
    // slot.
    for (gltfio::FilamentInstance* instance : _instances) {
        if (instance != nullptr) {
            ApplyGeometryToInstance(instance);
        }
    }
    if (oldVertices != nullptr || oldIndices != nullptr) {
        // The old buffers may still be in commands the engine has not run.
        GetEngine()->flushAndWait();
        if (oldVertices != nullptr) {
            GetEngine()->destroy(oldVertices);
        }
        if (oldIndices != nullptr) {
            GetEngine()->destroy(oldIndices);
        }
    }
}

void RenderModel::ApplyGeometryToInstance(gltfio::FilamentInstance* instance) {
    ForEachRenderable(GetEngine(), instance, [this](filament::RenderableManager& renderables, auto renderable) {
        for (size_t primitive = 0; primitive < renderables.getPrimitiveCount(renderable); ++primitive) {
            renderables.setGeometryAt(renderable, primitive, filament::RenderableManager::PrimitiveType::TRIANGLES,
                                      _overrideVertices, _overrideIndices, 0, _overrideIndexCount);
        }
        // Filament culls by this box, so it has to follow the new vertices.
        renderables.setAxisAlignedBoundingBox(renderable, _overrideBox);
    });
}

RenderModelInstance::RenderModelInstance(RenderModel* model, gltfio::FilamentInstance* instance, int slot)
    : SceneObject(model->GetEngine()), _model(model), _instance(instance), _slot(slot) {}

// Puts the saved materials back and frees the slot. This body runs before the base class is
// destroyed, so the renderables no longer refer to the held material when the base lets go of it.
RenderModelInstance::~RenderModelInstance() {
    if (GetHeldMaterial() != nullptr || !_savedMaterials.empty()) {
        size_t next = 0;
        ForEachRenderable(_engine, _instance, [&](filament::RenderableManager& renderables, auto renderable) {
            for (size_t primitive = 0;
                 primitive < renderables.getPrimitiveCount(renderable) && next < _savedMaterials.size(); ++primitive) {
                // The walk visits renderables and primitives in the order SetMaterial saved them,
                // so a running index is enough to pair them up.
                renderables.setMaterialInstanceAt(renderable, primitive, _savedMaterials[next++]);
            }
        });
    }
    if (_slot >= 0 && _model != nullptr && static_cast<size_t>(_slot) < _model->_inUse.size()) {
        _model->_inUse[_slot] = false;
    }
}

utils::Entity RenderModelInstance::GetRootEntity() const {
    return _instance->getRoot();
}

EntityView RenderModelInstance::GetEntities() const {
    return EntityView(_instance->getEntities(), _instance->getEntityCount());
}

void RenderModelInstance::SetMaterial(std::shared_ptr<MaterialInstance> material) {
    // Saved on the first call only: after SetMaterial(A) and SetMaterial(B) the list still holds
    // the original materials, not A. It has to happen before the base class applies the new one.
    // Renderables with 2 and 1 primitives fill entries 0, 1 and 2.
    if (_savedMaterials.empty()) {
        ForEachRenderable(_engine, _instance, [this](filament::RenderableManager& renderables, auto renderable) {
            for (size_t primitive = 0; primitive < renderables.getPrimitiveCount(renderable); ++primitive) {
                _savedMaterials.push_back(renderables.getMaterialInstanceAt(renderable, primitive));
            }
        });
    }
    SceneObject::SetMaterial(std::move(material));
}

} // namespace tarvo_renderer
