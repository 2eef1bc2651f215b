/*
 * Loads models and image-based lighting, owns them in a registry keyed by path, and makes material
 * instances from materials built once at construction. The loaders look in the registry first, so
 * a path that is already registered is not read again; the raw pointers they return stay valid
 * until the resource is unloaded. Mesh files and Tarvo models are turned into mesh sections,
 * written to a GLB in memory and loaded through gltfio, so they end up as the same kind of
 * RenderModel. The materials and the gltfio provider have to outlive the resources, which fixes
 * the order of destruction.
 */
#include "tarvo_renderer/resource_manager.h"

#include <filament/Engine.h>
#include <filament/Material.h>
#include <filament/MaterialInstance.h>
#include <filament/TextureSampler.h>
#include <gltfio/AssetLoader.h>
#include <gltfio/MaterialProvider.h>
#include <gltfio/ResourceLoader.h>
#include <utils/EntityManager.h>
#include <utils/NameComponentManager.h>
#include <utils/Path.h>

#include <algorithm>
#include <cctype>

#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_renderer/ibl/ibl.h"
#include "tarvo_renderer/materials.h"
#include "tarvo_renderer/mesh/material_instance.h"
#include "tarvo_renderer/mesh/tarvo_model_geometry.h"
#include "tarvo_renderer/utils/collada_reader.h"
#include "tarvo_renderer/utils/glb_writer.h"
#include "tarvo_renderer/utils/obj_io.h"
#include "tarvo_renderer/utils/stl_reader.h"

namespace tarvo_renderer {

namespace {

// gltfio's ubershader loader uploads the 1x1 placeholder texture it binds to samplers that a
// material has no texture for from a 4-byte array on its own stack, with no release callback, and
// returns before Filament's driver thread has read it. Left queued, that read happens at some
// later flush, from whatever then lies at that address: a live frame of this thread (the sanitizer
// build stops there on a stack-buffer-overflow) or, if this thread has ended by then, a stack that
// no longer exists. Waiting for the engine here has the driver take the bytes at once, while the
// address is still inside this thread's stack below the caller's frame. The placeholder's bytes
// stay undefined either way: the ubershader samples a map only when the material sets its texture
// index, so they are never used.
gltfio::MaterialProvider* CreateUbershaderLoader(filament::Engine& engine) {
    gltfio::MaterialProvider* provider = gltfio::createUbershaderLoader(&engine);
    engine.flushAndWait();
    return provider;
}

} // namespace

std::unique_ptr<ResourceManager> ResourceManager::Create(filament::Engine* engine,
                                                         const tarvo::CoordinateSpaceConverter* converter) {
    TARVO_ASSERT(engine != nullptr);
    return std::make_unique<ResourceManager>(engine, converter);
}

// Neither the engine nor the converter is owned here, and both are kept as pointers, so they have
// to outlive the manager. A null converter selects the built-in conversion of
// SourceToRenderConverter.
ResourceManager::ResourceManager(filament::Engine* engine, const tarvo::CoordinateSpaceConverter* converter)
    : _engine(engine), _converter(converter) {
    _names = std::make_unique<utils::NameComponentManager>(utils::EntityManager::get());
    _materialProvider = CreateUbershaderLoader(*engine);
    ConfigureResourceLoader("");
    _litOpaque = TARVO_RENDERER_BUILD_MATERIAL(*engine, LITOPAQUE);
    _flatLitOpaque = TARVO_RENDERER_BUILD_MATERIAL(*engine, FLATLITOPAQUE);
    _litSeeThrough = TARVO_RENDERER_BUILD_MATERIAL(*engine, LITSEETHROUGH);
    _flatLitSeeThrough = TARVO_RENDERER_BUILD_MATERIAL(*engine, FLATLITSEETHROUGH);
    _outline = TARVO_RENDERER_BUILD_MATERIAL(*engine, OUTLINE);
    _unlitSeeThrough = TARVO_RENDERER_BUILD_MATERIAL(*engine, UNLITSEETHROUGH);
    _wireframe = TARVO_RENDERER_BUILD_MATERIAL(*engine, WIREFRAME);
    _wireframeDepth = TARVO_RENDERER_BUILD_MATERIAL(*engine, WIREFRAMEDEPTH);
    _highlightComposite = TARVO_RENDERER_BUILD_MATERIAL(*engine, HIGHLIGHTCOMPOSITE);
}

ResourceManager::~ResourceManager() {
    // Resources go first, while the materials they may use still exist.
    UnloadAllResources();
    // Filament expects a material to outlive its instances, so the shared instances made by the
    // Create...Material methods have to be released before the manager goes.
    for (filament::Material* material : {_litOpaque, _flatLitOpaque, _litSeeThrough, _flatLitSeeThrough, _outline,
                                         _unlitSeeThrough, _wireframe, _wireframeDepth, _highlightComposite}) {
        if (material != nullptr) {
            _engine->destroy(material);
        }
    }
    // Deleting a gltfio provider does not destroy the materials it has cached, so that has to be
    // asked for first, while the provider still exists.
    _materialProvider->destroyMaterials();
    delete _materialProvider;
    _names.reset();
    delete _resourceLoader;
}

// Returns the caller's converter if there is one, otherwise a fallback that is built on first use
// and lives until the program ends. The two fallback spaces differ in their axes alone, as both
// are given 1.0.
const tarvo::CoordinateSpaceConverter& ResourceManager::SourceToRenderConverter() const {
    if (_converter != nullptr) {
        return *_converter;
    }
    static const tarvo::CoordinateSpaceConverter engineToRender(
        tarvo::CoordinateSpace{tarvo::CoordinateSpaceAxes::FLU, 1.0},
        tarvo::CoordinateSpace{tarvo::CoordinateSpaceAxes::FUR, 1.0});
    return engineToRender;
}

namespace {

std::string Lowercase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    // The size test comes first because the subtraction is unsigned: a text of 5 characters
    // against a tail of 6 would wrap round to a huge offset.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

// Has three outcomes. With found false the path is free and the caller goes on to load; with found
// true and a pointer the model is already there; with found true and null the path belongs to a
// resource of another type, and the caller has to give up instead of loading. gltfLoader changes
// only the log text.
RenderModel* ResourceManager::FindRegisteredModel(const tarvo::Path& path, bool gltfLoader, bool& found) const {
    Resource* resource = FindResourceByPath(path, true);
    found = resource != nullptr;
    if (resource == nullptr) {
        return nullptr;
    }
    if (gltfLoader) {
        TARVO_LOG_VERBOSE("[gltf] Resource is already loaded from path: %s", path.ToString().c_str());
    } else {
        TARVO_LOG_VERBOSE("Resource is already loaded from path: %s", path.ToString().c_str());
    }
    if (resource->GetType() != ResourceType::RenderModel) {
        TARVO_LOG_ERROR("Failed to cast resource to RenderModel: %s", path.ToString().c_str());
        return nullptr;
    }
    // The type check above is what makes this cast valid, as no run-time check follows.
    return static_cast<RenderModel*>(resource);
}

// Returns whatever is registered for the path, of any type, and otherwise picks a loader by
// extension. A folder whose name has none of these extensions ends in the warning, so a folder of
// lighting data has to go to LoadIbl directly.
Resource* ResourceManager::LoadResource(const tarvo::Path& path) {
    if (Resource* registered = FindResourceByPath(path, true)) {
        TARVO_LOG_VERBOSE("Resource is already loaded from path: %s", path.ToString().c_str());
        return registered;
    }
    const std::string extension = Lowercase(path.GetExtension());
    // A .json file counts only with a stem ending in ".tarvo": "robot.TARVO.JSON" is accepted and
    // "scene.json" is not. LoadRenderModel tests the extensions again, so a new model format has
    // to be added in both places.
    if (extension == ".glb" || extension == ".gltf" || extension == ".stl" || extension == ".obj" ||
        extension == ".dae" || extension == ".h5" || (extension == ".json" && EndsWith(Lowercase(path.GetStem()), ".tarvo"))) {
        return LoadRenderModel(path);
    }
    if (extension == ".hdr" || extension == ".exr") {
        return LoadIbl(path);
    }
    TARVO_LOG_WARNING("Failed to load unsupported resource type with extension %s: %s", extension.c_str(),
                      path.ToString().c_str());
    return nullptr;
}

// Accepts either a folder or a single equirectangular image. A path already registered as another
// type gives null, not a second resource.
IBL* ResourceManager::LoadIbl(const tarvo::Path& path) {
    if (Resource* registered = FindResourceByPath(path, true)) {
        TARVO_LOG_VERBOSE("Resource is already loaded from path: %s", path.ToString().c_str());
        if (registered->GetType() != ResourceType::IBL) {
            TARVO_LOG_ERROR("Failed to cast resource to IBL: %s", path.ToString().c_str());
            return nullptr;
        }
        return static_cast<IBL*>(registered);
    }
    const utils::Path file(path.ToString());
    if (!file.exists()) {
        TARVO_LOG_ERROR("The specified IBL path does not exist: %s", path.ToString().c_str());
        return nullptr;
    }
    auto ibl = std::make_unique<IBL>(_engine, Resource::GetNameFromPath(path), path);
    const bool loaded = file.isDirectory() ? ibl->LoadFromDirectory(path) : ibl->LoadFromEquirect(path);
    // On failure the unregistered IBL is destroyed on return, so the path stays free and a later
    // call tries again.
    if (!loaded) {
        TARVO_LOG_ERROR("Failed to load IBL: %s", path.ToString().c_str());
        return nullptr;
    }
    TARVO_LOG_INFO("Loaded IBL: %s", path.ToString().c_str());
    return static_cast<IBL*>(RegisterResource(path, std::move(ibl)));
}

// Chooses the model loader by the lowercased extension. The STL, OBJ, COLLADA and Tarvo loaders
// repeat the registry lookup themselves, so they can also be entered directly.
RenderModel* ResourceManager::LoadRenderModel(const tarvo::Path& path) {
    bool found = false;
    RenderModel* registered = FindRegisteredModel(path, false, found);
    if (found) {
        return registered;
    }
    const std::string extension = Lowercase(path.GetExtension());
    if (extension == ".glb" || extension == ".gltf") {
        return LoadGltf(path, false);
    }
    if (extension == ".stl") {
        return LoadStl(path);
    }
    if (extension == ".obj") {
        return LoadObj(path);
    }
    if (extension == ".dae") {
        return LoadCollada(path);
    }
    if (extension == ".h5" || (extension == ".json" && EndsWith(Lowercase(path.GetStem()), ".tarvo"))) {
        return LoadTarvoModel(path);
    }
    TARVO_LOG_WARNING("Failed to load unsupported RenderModel type with extension %s: %s", extension.c_str(),
                      path.ToString().c_str());
    return nullptr;
}

RenderModel* ResourceManager::LoadStl(const tarvo::Path& path) {
    return LoadMeshAsset(path, ReadStlFromFile, RenderModelFormat::Stl, "STL", true);
}

RenderModel* ResourceManager::LoadObj(const tarvo::Path& path) {
    return LoadMeshAsset(path, ReadObjFromFile, RenderModelFormat::Obj, "OBJ", true);
}

// Unlike STL and OBJ, COLLADA sections are used in the space the reader returns them in; passing
// true here would convert them a second time if the reader's output is already in render space.
RenderModel* ResourceManager::LoadCollada(const tarvo::Path& path) {
    return LoadMeshAsset(path, ReadColladaFromFile, RenderModelFormat::Collada, "COLLADA", false);
}

// Shared path of the mesh formats, which differ in the reader, the format tag, the name used in
// the log and whether the axes are converted. The registry is checked before the reader runs, so a
// model that is already loaded costs no file access.
RenderModel* ResourceManager::LoadMeshAsset(const tarvo::Path& path, MeshFileReader reader, RenderModelFormat format,
                                            const char* formatName, bool convertToRenderSpace) {
    bool found = false;
    RenderModel* registered = FindRegisteredModel(path, false, found);
    if (found) {
        return registered;
    }
    std::vector<MeshSection> sections = reader(path.ToString().c_str());
    if (sections.empty()) {
        TARVO_LOG_ERROR("%s file contains no geometry: %s", formatName, path.ToString().c_str());
        return nullptr;
    }
    // Conversion comes before LoadModelFromMeshSections, so the normals computed there and the
    // pick triangles are in render space like the drawn positions.
    if (convertToRenderSpace) {
        ConvertMeshSectionsSpace(sections, SourceToRenderConverter());
    }
    return LoadModelFromMeshSections(path, std::move(sections), format);
}

// Completes the normals and materials of the sections, then hands them on to be built as a GLB.
// The sections are taken by value, so these edits do not reach a caller's copy.
RenderModel* ResourceManager::LoadModelFromMeshSections(const tarvo::Path& path, std::vector<MeshSection> sections,
                                                        RenderModelFormat format) {
    bool found = false;
    RenderModel* registered = FindRegisteredModel(path, false, found);
    if (found) {
        return registered;
    }
    if (sections.empty()) {
        TARVO_LOG_ERROR("Model has no geometry: %s", path.ToString().c_str());
        return nullptr;
    }
    for (MeshSection& section : sections) {
        // Normals are replaced as a whole when the section has none or when their count differs
        // from the positions: 9 position values with 6 normal values are recomputed, not padded.
        if (!section.hasNormals || section.normals.size() != section.positions.size()) {
            std::vector<float> faceNormals;
            ComputeFaceNormals(section.positions, section.indices, faceNormals);
            ComputeVertexNormalsAngleWeighted(section.positions, faceNormals, section.indices, section.normals);
            section.hasNormals = true;
        }
    }
    // A mesh file without materials leaves every section in the readers' default grey.
    const MeshSection unpainted;
    // Has to be worked out before the loop below sets hasMaterial everywhere. One section that
    // differs from the default in colour, metallic or roughness is enough to make this true for
    // the model; a section whose material equals the defaults does not count.
    const bool own = std::any_of(sections.begin(), sections.end(), [&unpainted](const MeshSection& section) {
        return section.hasMaterial &&
               (section.baseColor != unpainted.baseColor || section.metallic != unpainted.metallic ||
                section.roughness != unpainted.roughness);
    });
    // The model shown draws a section without a material of its own in its factors (the default
    // grey), where glTF's default would be a white metal.
    for (MeshSection& section : sections) {
        section.hasMaterial = true;
    }
    RenderModel* model = LoadModelFromSectionGlb(path, sections, path.GetStem(), format, false);
    if (model != nullptr) {
        model->SetHasOwnMaterials(own);
    }
    return model;
}

// Reads the file and passes the data to the overload below. The registry lookup comes first, so a
// model that is already loaded is not parsed again.
RenderModel* ResourceManager::LoadTarvoModel(const tarvo::Path& path) {
    bool found = false;
    RenderModel* registered = FindRegisteredModel(path, false, found);
    if (found) {
        return registered;
    }
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    if (path.IsEmpty()) {
        TARVO_SET_ERROR(error.error, "Invalid file path");
        return nullptr;
    }
    const tarvo::ModelData model = tarvo::model::LoadFromFile(path.ToString(), error);
    // LoadFromFile reports failure through the error object, so it is checked before the returned
    // data is used.
    if (!error.error.IsOK()) {
        return nullptr;
    }
    return LoadTarvoModel(path, model);
}

// Builds the model from data already in memory; the path serves as registry key, source of the
// name and log text, and no file is read here. If the path is registered, that model is returned
// and the data passed in is ignored, so changed data needs an unload first.
RenderModel* ResourceManager::LoadTarvoModel(const tarvo::Path& path, const tarvo::ModelData& model) {
    bool found = false;
    RenderModel* registered = FindRegisteredModel(path, false, found);
    if (found) {
        return registered;
    }
    MeshSection section;
    // The converter goes into the build itself, so no separate space conversion follows as it does
    // for STL and OBJ.
    if (!BuildTarvoModelGeometry(model, &SourceToRenderConverter(), section.positions, section.normals,
                                 section.indices)) {
        TARVO_LOG_ERROR("Tarvo model has empty or invalid geometry: %s", path.ToString().c_str());
        return nullptr;
    }
    section.hasNormals = true;
    // GetNameFromPath drops the ".tarvo" part that GetStem would keep: "robot.tarvo.json" is named
    // "robot".
    RenderModel* loaded =
        LoadModelFromSectionGlb(path, {section}, Resource::GetNameFromPath(path), RenderModelFormat::TarvoModel, true);
    if (loaded != nullptr) {
        loaded->SetHasOwnMaterials(false);
    }
    return loaded;
}

// Last step shared by mesh files and Tarvo models: writes the sections to a GLB in memory, loads
// it through gltfio and registers the result. tarvoModel only selects the error text. On failure
// the unfinished model is destroyed on return and nothing is registered.
RenderModel* ResourceManager::LoadModelFromSectionGlb(const tarvo::Path& path, const std::vector<MeshSection>& sections,
                                                      const std::string& name, RenderModelFormat format,
                                                      bool tarvoModel) {
    CancelAsyncLoad();
    auto model = std::make_unique<RenderModel>(_engine, name, path, format);
    gltfio::AssetLoader* loader = nullptr;
    // The load gets the model's own instance list to fill and reports the loader it used through
    // the last argument; the model needs both to create more instances later.
    gltfio::FilamentAsset* asset = LoadFilamentGltfAssetFromBuffer(BuildGlbFromMeshSections(sections),
                                                                   model->InstanceList(), loader);
    if (asset == nullptr) {
        if (tarvoModel) {
            TARVO_LOG_ERROR("Failed to load Tarvo model as glTF asset: %s", path.ToString().c_str());
        } else {
            TARVO_LOG_ERROR("Failed to load model as glTF asset: %s", path.ToString().c_str());
        }
        return nullptr;
    }
    // From here the model owns the asset and its loader, and its destructor destroys them.
    // InitializeInitialInstance then matches the in-use flags to the instance list, so it has to
    // follow the load and come before the first GetInstance.
    model->SetAsset(asset, loader);
    model->InitializeInitialInstance();
    auto triangles = std::make_shared<PickTriangles>();
    for (const MeshSection& section : sections) {
        // Picking uses the same sections that went into the GLB, gathered in one list, so hits
        // agree with what is drawn.
        AppendPickTriangles(*triangles, section.positions, section.indices);
    }
    model->SetPickTriangles(std::move(triangles));
    // Registered last, so a lookup by path cannot return a model that is only partly set up.
    return static_cast<RenderModel*>(RegisterResource(path, std::move(model)));
}

// Visits in the order of the map's keys. The callback must not unload or rename resources, as
// removing the current entry would invalidate the iterator of this loop.
void ResourceManager::ForEachResource(const std::function<void(Resource*, const tarvo::Path&)>& visit) const {
    for (const auto& [path, resource] : _resources) {
        visit(resource.get(), path);
    }
}

// Returns a borrowed pointer or null. silent only drops the error message; the loaders pass true
// because a miss is the normal case for them.
Resource* ResourceManager::FindResourceByPath(const tarvo::Path& path, bool silent) const {
    const auto found = _resources.find(path);
    if (found != _resources.end()) {
        return found->second.get();
    }
    if (!silent) {
        TARVO_LOG_ERROR("Resource not found: %s", path.ToString().c_str());
    }
    return nullptr;
}

// Returns false for an unknown path. After a successful unload, raw pointers to the resource
// obtained from the loaders or lookups are dangling.
bool ResourceManager::UnloadResource(const tarvo::Path& path) {
    const auto found = _resources.find(path);
    if (found == _resources.end()) {
        return false;
    }
    // Out of the registry before its destructor runs, so nothing can find it half destroyed.
    std::unique_ptr<Resource> resource = std::move(found->second);
    _resources.erase(found);
    resource.reset();
    return true;
}

void ResourceManager::UnloadAllResources() {
    std::map<tarvo::Path, std::unique_ptr<Resource>> resources;
    // The resources move to a local map before they are destroyed, so a lookup made from one of
    // their destructors finds an empty registry instead of a half-cleared one.
    resources.swap(_resources);
    resources.clear();
}

// Takes ownership in every case: if the path is taken, the new resource is destroyed on return and
// the registered one stays. A null result therefore means the caller has nothing left to clean up.
Resource* ResourceManager::RegisterResource(const tarvo::Path& path, std::unique_ptr<Resource> resource) {
    if (resource == nullptr || _resources.contains(path)) {
        return nullptr;
    }
    // The pointer is taken before the move, which leaves the unique_ptr empty.
    Resource* registered = resource.get();
    _resources.emplace(path, std::move(resource));
    return registered;
}

// Renames an entry in the registry only; no file is moved. Returns false if from is unknown or to
// is taken, which includes the case where both are the same registered path.
bool ResourceManager::RewriteResourcePath(const tarvo::Path& from, const tarvo::Path& to) {
    const auto found = _resources.find(from);
    if (found == _resources.end() || _resources.contains(to)) {
        return false;
    }
    // Extracting the node changes the key without moving the resource, so pointers to it stay
    // valid. The check for to has to come first: inserting a duplicate key would fail and leave
    // the node to destroy its resource.
    auto node = _resources.extract(found);
    node.key() = to;
    // The resource keeps its own copy of the path and a name derived from it, so both change along
    // with the key.
    node.mapped()->_path = to;
    node.mapped()->_name = Resource::GetNameFromPath(to);
    _resources.insert(std::move(node));
    return true;
}

// Each call makes a separate Filament instance, so setting parameters on one result does not
// affect the others made from the same material.
std::shared_ptr<MaterialInstance> ResourceManager::NewInstance(filament::Material* material) const {
    return std::make_shared<MaterialInstance>(_engine, material->createInstance());
}

namespace {

// "reflectance" and the other lighting inputs keep the new instance's values.
std::shared_ptr<MaterialInstance> Lit(std::shared_ptr<MaterialInstance> instance,
                                      const filament::math::float3& baseColor, float roughness, float metallic) {
    // Filament looks parameters up by name, so a material passed through here has to declare all
    // three. The caller's instance is changed in place and returned to allow chaining.
    instance->Get()->setParameter("baseColor", baseColor);
    instance->Get()->setParameter("roughness", roughness);
    instance->Get()->setParameter("metallic", metallic);
    return instance;
}

std::shared_ptr<MaterialInstance> SeeThrough(std::shared_ptr<MaterialInstance> instance,
                                             const filament::math::float3& baseColor, float alpha, float roughness,
                                             float metallic) {
    // The result can be ignored because Lit works on the same shared instance.
    Lit(instance, baseColor, roughness, metallic);
    filament::MaterialInstance* filamentInstance = instance->Get();
    filamentInstance->setParameter("alpha", alpha);
    // Faded surfaces still hide what lies behind them when drawn first, like the opaque ones.
    filamentInstance->setDepthCulling(true);
    filamentInstance->setDepthWrite(true);
    return instance;
}

} // namespace

std::shared_ptr<MaterialInstance> ResourceManager::CreateLitOpaqueMaterial(const filament::math::float3& baseColor,
                                                                           float roughness, float metallic) const {
    return Lit(NewInstance(_litOpaque), baseColor, roughness, metallic);
}

std::shared_ptr<MaterialInstance> ResourceManager::CreateFlatLitOpaqueMaterial(const filament::math::float3& baseColor,
                                                                               float roughness, float metallic) const {
    // Takes the same inputs as the lit opaque variant; only the source material differs.
    return Lit(NewInstance(_flatLitOpaque), baseColor, roughness, metallic);
}

std::shared_ptr<MaterialInstance> ResourceManager::CreateLitSeeThroughMaterial(const filament::math::float3& baseColor,
                                                                               float alpha, float roughness,
                                                                               float metallic) const {
    // Alpha and the other factors are passed on as given, without clamping.
    return SeeThrough(NewInstance(_litSeeThrough), baseColor, alpha, roughness, metallic);
}

std::shared_ptr<MaterialInstance> ResourceManager::CreateFlatLitSeeThroughMaterial(
    const filament::math::float3& baseColor, float alpha, float roughness, float metallic) const {
    return SeeThrough(NewInstance(_flatLitSeeThrough), baseColor, alpha, roughness, metallic);
}

// Colour and thickness go to the material unchanged, so their meaning and range are set by the
// outline material.
std::shared_ptr<MaterialInstance> ResourceManager::CreateOutlineMaterial(const filament::math::float4& color,
                                                                         float thickness) const {
    std::shared_ptr<MaterialInstance> instance = NewInstance(_outline);
    instance->Get()->setParameter("color", color);
    instance->Get()->setParameter("thickness", thickness);
    return instance;
}

std::shared_ptr<MaterialInstance> ResourceManager::CreateUnlitSeeThroughMaterial(
    const filament::math::float4& color) const {
    std::shared_ptr<MaterialInstance> instance = NewInstance(_unlitSeeThrough);
    instance->Get()->setParameter("color", color);
    // In Filament, depth culling is the depth test: the surface is hidden by nearer ones, and with
    // depth writing on it also hides what is drawn behind it later.
    instance->Get()->setDepthCulling(true);
    instance->Get()->setDepthWrite(true);
    return instance;
}

std::shared_ptr<MaterialInstance> ResourceManager::CreateWireframeMaterial(const filament::math::float4& color,
                                                                           float lineWidth, float depthBias) const {
    std::shared_ptr<MaterialInstance> instance = NewInstance(_wireframe);
    instance->Get()->setParameter("color", color);
    instance->Get()->setParameter("lineWidth", lineWidth);
    instance->Get()->setParameter("depthBias", depthBias);
    return instance;
}

// Draws with this instance fill the depth buffer and leave the colour untouched, so later draws
// that test depth are hidden behind these surfaces.
std::shared_ptr<MaterialInstance> ResourceManager::CreateWireframeDepthMaterial() const {
    std::shared_ptr<MaterialInstance> instance = NewInstance(_wireframeDepth);
    instance->Get()->setColorWrite(false);
    instance->Get()->setDepthWrite(true);
    return instance;
}

// The texture is only referenced, not owned, so it has to stay alive while the instance is drawn
// with it. With a null texture the instance is still returned, with its alpha set.
std::shared_ptr<MaterialInstance> ResourceManager::CreateHighlightCompositeMaterial(
    const filament::Texture* sourceTexture, float alpha) const {
    using Sampler = filament::TextureSampler;
    std::shared_ptr<MaterialInstance> instance = NewInstance(_highlightComposite);
    if (sourceTexture != nullptr) {
        // Clamping keeps linear filtering at the border from blending in texels of the opposite
        // edge, as a repeating sampler would.
        Sampler sampler(Sampler::MinFilter::LINEAR, Sampler::MagFilter::LINEAR, Sampler::WrapMode::CLAMP_TO_EDGE);
        instance->Get()->setParameter("sourceTexture", sourceTexture, sampler);
    } else {
        // Filament dereferences the texture it is given.
        TARVO_LOG_WARNING("CreateHighlightCompositeMaterial: no source texture; the instance samples none until one "
                          "is set.");
    }
    instance->Get()->setParameter("alpha", alpha);
    return instance;
}

} // namespace tarvo_renderer
