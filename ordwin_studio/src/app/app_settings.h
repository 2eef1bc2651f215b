#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_physics/tarvo_solver_params.h"
#include "tarvo_renderer/scene/view_settings.h"

// The studio's settings record, saved as reflection JSON: the field names are the file's member
// names, and the field order is the order in which the Settings window draws them.
namespace ordwin::studio {

struct PhysicsSceneSettings {
    tarvo::NdArray<float, 3> gravity{{0.0f, 0.0f, -9.81f}};
    bool useFixedTimeStep = false;
    double fixedTimeStepSeconds = 0.01;
    bool throttleToRealTime = false;
};

struct PhysicsDebugSettings {
    bool enabled = false;
    // Per-feature overrides of the engine's debug-draw defaults, keyed by feature name.
    std::unordered_map<std::string, bool> features{{"Actor Mesh", true}};
};

struct StudioPhysicsSettings {
    bool groundPlane = true;
};

struct PhysicsSettings {
    PhysicsSceneSettings scene;
    tarvo::SolverParams solver;
    PhysicsDebugSettings debug;
    StudioPhysicsSettings studio;
};

// The spring that drags a grabbed body towards the mouse.
struct PhysicsDragSettings {
    float responseFrequencyHz = 6.0f;
    float dampingRatio = 1.0f;
    float maxAcceleration = 30.0f;
    float maxTargetSpeed = 10.0f;
    float maxStretch = 0.25f;
    bool enableRotationConstraint = true;
    float rotResponseFrequencyHz = 4.0f;
    float rotDampingRatio = 1.0f;
    float maxAngularAcceleration = 30.0f;
    float softGrabRadiusFraction = 0.15f;
    int32_t softGrabMaxNodes = 32;
    float debugSphereRadius = 0.005f;
};

// The view settings every editor's viewport uses, and the studio renderer's clear colour.
struct GraphicsSettings {
    tarvo_renderer::SceneViewSettings view;
    tarvo::NdArray<float, 4> clearColor{{0.056f, 0.058f, 0.074f, 1.0f}};
};

struct ViewportCameraSettings {
    double flySpeed = 1.0;
};

struct ViewportSelectionSettings {
    double highlightOverlayOpacity = 0.35;
};

struct TransformGizmoSettings {
    bool enabled = false;
    double translate = 0.01;
    double rotateDeg = 15.0;
    double scale = 0.25;
};

struct GroundGridSettings {
    bool showByDefault = true;
    float gridExtents = 1.0f;
    float gridSpacing = 0.1f;
    tarvo::NdArray<float, 4> gridColor{{0.3f, 0.3f, 0.3f, 0.25f}};
};

struct ViewportSettings {
    ViewportCameraSettings camera;
    ViewportSelectionSettings selection;
    TransformGizmoSettings transformGizmo;
    GroundGridSettings groundGrid;
};

struct AssetBrowserSettings {
    // The workspace root folders the asset browser restores and rescans.
    std::vector<std::string> rootPaths;
    std::string lastPath;
    bool showDirectoryTree = true;
    bool showFilters = true;
    bool showImportableFiles = true;
    bool showUnknownFiles = true;
    bool sortByType = true;
    int32_t fileFolderLimit = 5000;
};

// The log console's level toggles and its error focus.
struct LogConsoleSettings {
    bool focusOnError = true;
    bool showVerbose = false;
    bool showInfo = true;
    bool showWarning = true;
    bool showError = true;
};

struct BotEditorSettings {
    // The lower-case "l" is the file's member name.
    bool showlinkTreeHierarchical = true;
};

// An RGBA colour given as 0..255 channels, stored as the float quotients.
inline tarvo::NdArray<float, 4> Rgba255(float r, float g, float b, float a) {
    return tarvo::NdArray<float, 4>{{r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f}};
}

struct LinkVisualizationSettings {
    bool scaleToLinkSize = true;
    float linkVisualizationScale = 1.0f;
    float axisLength = 0.05f;
    float comRadius = 0.01f;
    tarvo::NdArray<float, 4> inertiaColor{{0.2f, 0.8f, 0.2f, 0.4f}};
    tarvo::NdArray<float, 4> comColor{{1.0f, 0.0f, 0.0f, 0.8f}};
    tarvo::NdArray<float, 4> xAxisColor = Rgba255(233, 55, 81, 255);
    tarvo::NdArray<float, 4> yAxisColor = Rgba255(131, 204, 15, 255);
    tarvo::NdArray<float, 4> zAxisColor = Rgba255(46, 134, 233, 255);
};

struct JointVisualizationSettings {
    bool scaleToLinkSize = true;
    float jointVisualizationScale = 1.0f;
    tarvo::NdArray<float, 4> jointColor{{0.6f, 0.2f, 0.9f, 0.7f}};
    tarvo::NdArray<float, 4> jointFanColor{{0.6f, 0.2f, 0.9f, 0.4f}};
};

struct TransmissionVisualizationSettings {
    tarvo::NdArray<float, 4> linearTransmissionColor{{1.0f, 0.5f, 0.0f, 0.8f}};
    tarvo::NdArray<float, 4> linearTransmissionCompressedColor{{0.25f, 0.12f, 0.0f, 0.8f}};
    tarvo::NdArray<float, 4> spatialTendonColor{{0.6f, 0.2f, 0.9f, 0.8f}};
    tarvo::NdArray<float, 4> spatialTendonCompressedColor{{0.18f, 0.06f, 0.27f, 0.8f}};
};

struct BotVisualizationSettings {
    LinkVisualizationSettings link;
    JointVisualizationSettings joint;
    TransmissionVisualizationSettings transmission;
};

// Normalised path texts, most recent first, at most 10 each.
struct RecentEntriesSettings {
    std::vector<std::string> recentFiles;
    std::vector<std::string> recentFolders;
};

struct AppSettings {
    PhysicsSettings physics;
    PhysicsDragSettings physicsDrag;
    GraphicsSettings graphics;
    ViewportSettings viewport;
    AssetBrowserSettings assetBrowser;
    LogConsoleSettings logConsole;
    BotEditorSettings botEditor;
    BotVisualizationSettings botVisualization;
    RecentEntriesSettings recentEntries;
    // Window name to whether the window is open.
    std::unordered_map<std::string, bool> windowVisibility;
};

// Drops every recent file and folder that no longer exists; the others keep their order.
void PruneRecentEntries(RecentEntriesSettings& recent);

} // namespace ordwin::studio

SR_DeclareTypeInfo(, ordwin::studio::PhysicsSceneSettings)
SR_DeclareTypeInfo(, ordwin::studio::PhysicsDebugSettings)
SR_DeclareTypeInfo(, ordwin::studio::StudioPhysicsSettings)
SR_DeclareTypeInfo(, ordwin::studio::PhysicsSettings)
SR_DeclareTypeInfo(, ordwin::studio::PhysicsDragSettings)
SR_DeclareTypeInfo(, ordwin::studio::GraphicsSettings)
SR_DeclareTypeInfo(, ordwin::studio::ViewportCameraSettings)
SR_DeclareTypeInfo(, ordwin::studio::ViewportSelectionSettings)
SR_DeclareTypeInfo(, ordwin::studio::TransformGizmoSettings)
SR_DeclareTypeInfo(, ordwin::studio::GroundGridSettings)
SR_DeclareTypeInfo(, ordwin::studio::ViewportSettings)
SR_DeclareTypeInfo(, ordwin::studio::AssetBrowserSettings)
SR_DeclareTypeInfo(, ordwin::studio::LogConsoleSettings)
SR_DeclareTypeInfo(, ordwin::studio::BotEditorSettings)
SR_DeclareTypeInfo(, ordwin::studio::LinkVisualizationSettings)
SR_DeclareTypeInfo(, ordwin::studio::JointVisualizationSettings)
SR_DeclareTypeInfo(, ordwin::studio::TransmissionVisualizationSettings)
SR_DeclareTypeInfo(, ordwin::studio::BotVisualizationSettings)
SR_DeclareTypeInfo(, ordwin::studio::RecentEntriesSettings)
SR_DeclareTypeInfo(, ordwin::studio::AppSettings)
