// The glTF steps of the resource manager: every render model becomes a Filament glTF asset here,
// from a file (checked before any Filament object is made) or from a GLB image in memory.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <vector>

#include <filament/Engine.h>
#include <gltfio/AssetLoader.h>
#include <gltfio/FilamentAsset.h>
#include <gltfio/ResourceLoader.h>
#include <utils/Path.h>

#include "tarvo_core/utils/log.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/utils/glb_reader.h"
#include "utils/gltf_document.h"

namespace tarvo_renderer {

namespace {

// Case-sensitive, as the file is then opened by this exact name.
bool IsGltfFile(const utils::Path& file) {
    const std::string extension = file.getExtension();
    return extension == "gltf" || extension == "glb";
}

// The glTF file a path names: the path itself, or the first glTF file listed in a folder. Empty
// when there is none.
utils::Path GetPathForGltfAsset(const std::string& text) {
    TARVO_LOG_VERBOSE("[gltf] GetPathForGltfAsset: input = '%.*s'", static_cast<int>(text.size()), text.c_str());
    utils::Path file(text);
    if (!file.exists()) {
        TARVO_LOG_ERROR("[gltf] File not found: %s", file.c_str());
        return {};
    }
    TARVO_LOG_VERBOSE("[gltf] File exists: %s", file.c_str());
    if (file.isDirectory()) {
        TARVO_LOG_VERBOSE("[gltf] Path is a directory, scanning for glTF files...");
        utils::Path found;
        for (const utils::Path& entry : file.listContents()) {
            if (IsGltfFile(entry)) {
                found = entry;
                break;
            }
        }
        if (found.isEmpty()) {
            TARVO_LOG_ERROR("[gltf] No glTF/glb file found in directory: %s", file.c_str());
            return {};
        }
        TARVO_LOG_VERBOSE("[gltf] Found glTF in directory: %s", found.c_str());
        file = found;
    } else if (!IsGltfFile(file)) {
        TARVO_LOG_ERROR("[gltf] File is not a glTF/glb: %s (extension: %s)", file.c_str(),
                        file.getExtension().c_str());
        return {};
    }
    TARVO_LOG_VERBOSE("[gltf] Resolved glTF path: %s", file.c_str());
    return file;
}

// -1 when the file cannot be opened.
long GetFileSize(const utils::Path& file) {
    std::ifstream stream(file.c_str(), std::ios::binary | std::ios::ate);
    if (!stream) {
        return -1;
    }
    return static_cast<long>(stream.tellg());
}

bool ReadWholeFile(const utils::Path& file, long size, std::vector<uint8_t>& bytes) {
    bytes.assign(static_cast<size_t>(size), 0);
    std::ifstream stream(file.c_str(), std::ios::binary);
    stream.read(reinterpret_cast<char*>(bytes.data()), size);
    return static_cast<bool>(stream);
}

// Reads and parses the whole file once, so that a malformed file never reaches Filament's parser;
// the bytes read are handed back for Filament, which then need not read the file again. The parse
// result code is 0 for success and 1 for data that is not a glTF document. materials tells
// whether any primitive names a material.
bool CheckGltfAsset(const utils::Path& file, std::vector<uint8_t>& bytes, bool& materials) {
    TARVO_LOG_VERBOSE("[gltf] CheckGltfAsset: %s", file.c_str());
    const long size = GetFileSize(file);
    if (size < 1) {
        TARVO_LOG_ERROR("[gltf] Unable to open (size=%ld): %s", size, file.c_str());
        return false;
    }
    TARVO_LOG_VERBOSE("[gltf] File size: %ld bytes", size);
    if (!ReadWholeFile(file, size, bytes)) {
        TARVO_LOG_ERROR("[gltf] Unable to read: %s", file.c_str());
        return false;
    }
    gltf::Document document;
    const int result = gltf::Parse(bytes.data(), bytes.size(), document) ? 0 : 1;
    if (result != 0) {
        TARVO_LOG_WARNING("[gltf] Unable to parse glTF file (cgltf_result=%d): %s", result, file.c_str());
        return false;
    }
    TARVO_LOG_VERBOSE("[gltf] glTF parse OK: %s", file.c_str());
    materials = std::any_of(document.meshes.begin(), document.meshes.end(), [](const gltf::Mesh& mesh) {
        return std::any_of(mesh.primitives.begin(), mesh.primitives.end(),
                           [](const gltf::Primitive& primitive) { return primitive.material != gltf::kNone; });
    });
    return true;
}

} // namespace

RenderModel* ResourceManager::LoadGltf(const tarvo::Path& path, bool async) {
    const std::string text = path.ToString();
    TARVO_LOG_VERBOSE("[gltf] LoadGltf called with path: %s (async=%d)", text.c_str(), async ? 1 : 0);
    bool found = false;
    RenderModel* registered = FindRegisteredModel(path, true, found);
    if (found) {
        return registered;
    }
    const utils::Path file = GetPathForGltfAsset(text);
    if (file.isEmpty()) {
        TARVO_LOG_ERROR("[gltf] GetPathForGltfAsset returned empty for: %s", text.c_str());
        return nullptr;
    }
    TARVO_LOG_VERBOSE("[gltf] CheckGltfAsset for: %s", file.c_str());
    std::vector<uint8_t> bytes;
    bool materials = true;
    if (!CheckGltfAsset(file, bytes, materials)) {
        TARVO_LOG_ERROR("[gltf] CheckGltfAsset FAILED for: %s", file.c_str());
        return nullptr;
    }
    // A file without any material (a mesh converted from one without) is drawn in the default
    // grey as a mesh file is, and takes the colour its user gives it.
    if (!materials) {
        std::vector<MeshSection> sections = ReadGlbFromFile(file.c_str());
        if (!sections.empty()) {
            return LoadModelFromMeshSections(path, std::move(sections), RenderModelFormat::Gltf);
        }
    }
    TARVO_LOG_VERBOSE("[gltf] CheckGltfAsset passed, loading asset...");
    CancelAsyncLoad();

    auto model = std::make_unique<RenderModel>(_engine, file.getNameWithoutExtension(), path, RenderModelFormat::Gltf);
    gltfio::AssetLoader* loader = nullptr;
    gltfio::FilamentAsset* asset = CreateInstancedAsset(bytes, model->InstanceList(), loader);
    bytes = {};
    if (asset == nullptr) {
        TARVO_LOG_ERROR("Unable to parse: %s", file.c_str());
        TARVO_LOG_ERROR("[gltf] LoadFilamentGltfAsset FAILED for: %s", file.c_str());
        return nullptr;
    }
    TARVO_LOG_VERBOSE("[gltf] LoadFilamentGltfAsset succeeded, loading resources...");
    if (!LoadFilamentGltfResources(file, asset, async)) {
        TARVO_LOG_ERROR("[gltf] LoadFilamentGltfResources FAILED for: %s", text.c_str());
        DestroyAssetAndLoader(asset, loader);
        return nullptr;
    }
    TARVO_LOG_VERBOSE("[gltf] LoadFilamentGltfResources succeeded for: %s", text.c_str());
    model->SetAsset(asset, loader);
    model->InitializeInitialInstance();
    return static_cast<RenderModel*>(RegisterResource(path, std::move(model)));
}

gltfio::FilamentAsset* ResourceManager::LoadFilamentGltfAsset(const utils::Path& file,
                                                              std::vector<gltfio::FilamentInstance*>& instances,
                                                              gltfio::AssetLoader*& loader) const {
    const long size = GetFileSize(file);
    if (size < 1) {
        TARVO_LOG_ERROR("Unable to open: %s", file.c_str());
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(file, size, bytes)) {
        TARVO_LOG_ERROR("Unable to read: %s", file.c_str());
        return nullptr;
    }
    gltfio::FilamentAsset* asset = CreateInstancedAsset(bytes, instances, loader);
    if (asset == nullptr) {
        TARVO_LOG_ERROR("Unable to parse: %s", file.c_str());
        return nullptr;
    }
    return asset;
}

gltfio::FilamentAsset* ResourceManager::CreateInstancedAsset(const std::vector<uint8_t>& bytes,
                                                             std::vector<gltfio::FilamentInstance*>& instances,
                                                             gltfio::AssetLoader*& loader) const {
    instances.assign(1, nullptr);
    loader = nullptr;
    if (bytes.empty()) {
        return nullptr;
    }
    // A loader of its own: gltfio's loader keeps the meshes and material instances of the asset it
    // created last only, and an instance it adds to an earlier asset is drawn without them.
    loader = gltfio::AssetLoader::create({_engine, _materialProvider, _names.get()});
    // The asset keeps its source data: the model creates further instances from it later.
    gltfio::FilamentAsset* asset =
        loader->createInstancedAsset(bytes.data(), static_cast<uint32_t>(bytes.size()), instances.data(), 1);
    if (asset == nullptr) {
        gltfio::AssetLoader::destroy(&loader);
        loader = nullptr;
    }
    return asset;
}

void ResourceManager::DestroyAssetAndLoader(gltfio::FilamentAsset* asset, gltfio::AssetLoader*& loader) {
    if (loader == nullptr) {
        return;
    }
    if (asset != nullptr) {
        loader->destroyAsset(asset);
    }
    gltfio::AssetLoader::destroy(&loader);
    loader = nullptr;
}

bool ResourceManager::LoadFilamentGltfResources(const utils::Path& file, gltfio::FilamentAsset* asset,
                                                bool async) const {
    ConfigureResourceLoader(file.getAbsolutePath().getPath());
    if (!async) {
        if (!_resourceLoader->loadResources(asset)) {
            TARVO_LOG_ERROR("Unable to load resources for: %s", file.c_str());
            return false;
        }
        return true;
    }
    if (!_resourceLoader->asyncBeginLoad(asset)) {
        TARVO_LOG_ERROR("Unable to start loading resources for: %s", file.c_str());
        return false;
    }
    _asyncLoadPending = true;
    return true;
}

gltfio::FilamentAsset* ResourceManager::LoadFilamentGltfAssetFromBuffer(const std::vector<uint8_t>& glb,
                                                                       std::vector<gltfio::FilamentInstance*>& instances,
                                                                       gltfio::AssetLoader*& loader) const {
    gltfio::FilamentAsset* asset = CreateInstancedAsset(glb, instances, loader);
    if (asset == nullptr) {
        TARVO_LOG_ERROR("Unable to parse in-memory GLB");
        return nullptr;
    }
    ConfigureResourceLoader("");
    if (!_resourceLoader->loadResources(asset)) {
        TARVO_LOG_ERROR("Unable to load resources from in-memory GLB");
        DestroyAssetAndLoader(asset, loader);
        return nullptr;
    }
    return asset;
}

void ResourceManager::ConfigureResourceLoader(const std::string& gltfPath) const {
    if (_resourceLoader != nullptr && _resourceLoaderPath == gltfPath) {
        return;
    }
    CancelAsyncLoad();
    delete _resourceLoader;
    _resourceLoaderPath = gltfPath;
    _resourceLoader = new gltfio::ResourceLoader({_engine, _resourceLoaderPath.c_str(), true, false});
}

void ResourceManager::CancelAsyncLoad() const {
    if (_resourceLoader != nullptr) {
        _resourceLoader->asyncCancelLoad();
        _resourceLoader->evictResourceData();
    }
    _asyncLoadPending = false;
}

void ResourceManager::PumpAsyncLoad() const {
    if (_resourceLoader == nullptr) {
        return;
    }
    _resourceLoader->asyncUpdateLoad();
    if (_asyncLoadPending && _resourceLoader->asyncGetLoadProgress() >= 1.0f) {
        _asyncLoadPending = false;
    }
}

// The loader reports progress 0 when nothing is loading, so only the pending flag says whether
// waiting can end.
void ResourceManager::WaitAsyncLoad() const {
    while (_asyncLoadPending && _resourceLoader != nullptr) {
        _resourceLoader->asyncUpdateLoad();
        if (_resourceLoader->asyncGetLoadProgress() >= 1.0f) {
            _asyncLoadPending = false;
        }
    }
}

} // namespace tarvo_renderer
