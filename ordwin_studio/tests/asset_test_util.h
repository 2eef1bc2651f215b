#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/asset_editor.h"
#include "assets/asset.h"
#include "assets/asset_manager.h"
#include "rendering/render_target.h"
#include "rendering/renderer.h"
#include "studio_fixture.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_renderer/utils/glb_writer.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace ordwin::studio::testing {

// A unit cube centred at the origin as OBJ text (engine space), two triangles a face.
inline void WriteObjCube(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path);
    out << "v -0.5 -0.5 -0.5\nv 0.5 -0.5 -0.5\nv 0.5 0.5 -0.5\nv -0.5 0.5 -0.5\n"
           "v -0.5 -0.5 0.5\nv 0.5 -0.5 0.5\nv 0.5 0.5 0.5\nv -0.5 0.5 0.5\n"
           "f 1 3 2\nf 1 4 3\nf 5 6 7\nf 5 7 8\nf 1 2 6\nf 1 6 5\n"
           "f 4 8 7\nf 4 7 3\nf 1 5 8\nf 1 8 4\nf 2 3 7\nf 2 7 6\n";
}

// A red unit cube turned 45 degrees about the vertical axis, as a GLB file (render space): the
// thumbnail camera then faces one of its sides, which the thumbnail's sun lights.
inline void WriteRedCubeGlb(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    tarvo_renderer::MeshSection cube;
    const float c = 0.70710678f;
    const float corners[8][3] = {{-0.5f, -0.5f, -0.5f}, {0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, -0.5f}, {-0.5f, 0.5f, -0.5f},
                                 {-0.5f, -0.5f, 0.5f},  {0.5f, -0.5f, 0.5f},  {0.5f, 0.5f, 0.5f},  {-0.5f, 0.5f, 0.5f}};
    for (const auto& p : corners) {
        cube.positions.insert(cube.positions.end(), {c * p[0] + c * p[2], p[1], -c * p[0] + c * p[2]});
    }
    cube.indices = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                    3, 7, 6, 3, 6, 2, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5};
    cube.baseColor = {0.9f, 0.05f, 0.05f, 1.0f};
    ASSERT_TRUE(tarvo_renderer::WriteGlbToFile(path.string().c_str(), {cube}));
}

// Reads a 256 x 256 thumbnail back and checks that a red object covers its centre while its
// corners stay transparent.
inline void ExpectRedCentreOnTransparentCorners(Renderer& renderer, RenderTarget* target) {
    std::vector<uint8_t> pixels;
    tarvo::Error error;
    renderer.ReadPixels(target, pixels, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const auto at = [&](int x, int y) { return &pixels[(static_cast<size_t>(y) * 256 + x) * 4]; };
    const uint8_t* centre = at(128, 128);
    EXPECT_GT(centre[0], centre[1] + 40);
    EXPECT_GT(centre[0], centre[2] + 40);
    EXPECT_EQ(centre[3], 255);
    for (const auto& [x, y] : {std::pair{1, 1}, std::pair{254, 1}, std::pair{1, 254}, std::pair{254, 254}}) {
        EXPECT_EQ(at(x, y)[3], 0) << x << "," << y;
    }
}

// An engine model file: a triangle-mesh cube, or with tetrahedra set one tetrahedron.
inline void WriteEngineModel(const std::filesystem::path& path, bool tetrahedra, float size = 1.0f) {
    tarvo::ModelData model;
    model.mesh.emplace();
    if (tetrahedra) {
        model.mesh->nodesPerElement = 4;
        for (float v : {0.0f, 0.0f, 0.0f, size, 0.0f, 0.0f, 0.0f, size, 0.0f, 0.0f, 0.0f, size}) {
            model.mesh->coordinates.push_back(v);
        }
        for (int32_t i : {0, 1, 2, 3}) {
            model.mesh->connectivity.push_back(i);
        }
    } else {
        model.mesh->nodesPerElement = 3;
        const float h = 0.5f * size;
        for (float v : {-h, -h, -h, h, -h, -h, h, h, -h, -h, h, -h, -h, -h, h, h, -h, h, h, h, h, -h, h, h}) {
            model.mesh->coordinates.push_back(v);
        }
        for (int32_t i : {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                          3, 7, 6, 3, 6, 2, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5}) {
            model.mesh->connectivity.push_back(i);
        }
    }
    tarvo::Error error;
    tarvo::model_utils::SaveToFile(model, path.string(), tarvo::FileFormat::Hdf5, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
}

// An asset that uses other asset files, as prefab and bot assets do.
class UserAsset : public Asset, public IAssetReferencer {
public:
    UserAsset(const tarvo::Path& path, AssetManager* manager, std::vector<tarvo::Path> uses)
        : Asset(GetAssetStem(path), path, AssetKind::TarvoPrefab, manager), uses(std::move(uses)) {}
    const std::string& GetReferencerName() const override { return GetName(); }
    void ForEachReferencedAsset(const std::function<void(const tarvo::Path&)>& fn) const override {
        for (const tarvo::Path& path : uses) {
            fn(path);
        }
    }
    bool RepointAssetReferences(const tarvo::Path& from, const tarvo::Path& to) override {
        bool changed = false;
        for (tarvo::Path& path : uses) {
            if (path == from) {
                path = to;
                changed = true;
            }
        }
        return changed;
    }
    // Drawn with nothing staged: the thumbnail pass still counts it.
    bool SupportsThumbnail() const override { return true; }
    bool Save() override {
        ++saves;
        return saveSucceeds;
    }
    std::unique_ptr<AssetEditor> CreateEditor(OrdwinStudio& studio) override;

    std::vector<tarvo::Path> uses;
    bool saveSucceeds = true;
    int saves = 0;
};

// An editor of one asset that records what the studio asks of it.
class RecordingAssetEditor : public AssetEditor {
public:
    RecordingAssetEditor(OrdwinStudio* studio, Asset* asset) : AssetEditor(studio, asset) {}
    void ShowTabContents() override { ++contentsShown; }
    void Initialize() override { ++initialized; }
    void OnAssetOpened(Asset*) override { ++reopened; }
    void OnActivate() override { ++activated; }
    void OnDeactivate() override { ++deactivated; }
    void Refresh() override { ++refreshed; }
    void Shutdown() override {
        ++shutdowns;
        if (shutdownCounter != nullptr) {
            ++*shutdownCounter;
        }
    }
    std::vector<EditorWindowInfo> GetDefaultWindows() const override { return {{"Recorded Details", true, 2, false}}; }

    int contentsShown = 0;
    int initialized = 0;
    int reopened = 0;
    int activated = 0;
    int deactivated = 0;
    int refreshed = 0;
    int shutdowns = 0;
    // Counts shut-downs beyond the editor's life (the studio destroys it right after).
    int* shutdownCounter = nullptr;
};

// Another class of editor: switching to it brings its tool windows forward.
class OtherAssetEditor : public RecordingAssetEditor {
public:
    using RecordingAssetEditor::RecordingAssetEditor;
};

inline std::unique_ptr<AssetEditor> UserAsset::CreateEditor(OrdwinStudio& studio) {
    return std::make_unique<RecordingAssetEditor>(&studio, this);
}

// A user asset registered with the manager under its path; counted as the referencer of what it
// uses when asked.
inline UserAsset* RegisterUserAsset(AssetManager& manager, const tarvo::Path& path, std::vector<tarvo::Path> uses = {},
                                    bool referencer = false) {
    std::unique_ptr<Asset> owned = std::make_unique<UserAsset>(path, &manager, std::move(uses));
    auto* user = static_cast<UserAsset*>(owned.get());
    if (referencer) {
        manager.RegisterReferencer(user);
    }
    EXPECT_EQ(manager.RegisterAsset(path, owned), user);
    return user;
}

// A started studio (no frame loop) whose system temporary folder is a folder of its own, with a
// workspace folder outside it for the test's files.
class AssetStudioTest : public StudioTest {
protected:
    void SetUp() override {
        StudioTest::SetUp();
        _temporary = _configHome / "tmp";
        _workspace = _configHome / "workspace";
        std::filesystem::create_directories(_temporary);
        std::filesystem::create_directories(_workspace);
        const char* previous = std::getenv("TMPDIR");
        _previousTemporary = previous != nullptr ? previous : "";
        _hadTemporary = previous != nullptr;
        setenv("TMPDIR", _temporary.c_str(), 1);
    }
    void TearDown() override {
        if (_hadTemporary) {
            setenv("TMPDIR", _previousTemporary.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        StudioTest::TearDown();
    }

    tarvo::Path Workspace(const std::string& relative) const { return tarvo::Path(_workspace / relative); }

    std::filesystem::path _temporary;
    std::filesystem::path _workspace;
    std::string _previousTemporary;
    bool _hadTemporary = false;
};

// AssetStudioTest with the studio started (no frame loop) for each test; its log goes to the
// studio's console.
class StartedStudioTest : public AssetStudioTest {
protected:
    void SetUp() override {
        AssetStudioTest::SetUp();
        _studio = std::make_unique<TestStudio>();
        _studio->Start();
        _manager = _studio->GetAssetManager();
        ASSERT_NE(_manager, nullptr);
    }
    void TearDown() override {
        _studio->Finish();
        _studio.reset();
        AssetStudioTest::TearDown();
    }
    bool Logged(tarvo::LogChannel channel, const std::string& text) { return ConsoleHas(*_studio, channel, text); }
    size_t Count(tarvo::LogChannel channel) { return ConsoleLines(*_studio, channel).size(); }

    std::unique_ptr<TestStudio> _studio;
    AssetManager* _manager = nullptr;
};

} // namespace ordwin::studio::testing
