#pragma once

#include <cstdint>
#include <string>

// The parameter records of the mesh operations. Each is also a record of the helper protocol
// (tarvo_mesh/mesh_cli_protocol.h): its fields are declared in wire order, enumerations as 32-bit
// values, and the member defaults are the protocol's defaults.

namespace tarvo::mesh {

enum class SurfaceRemeshingMethod : uint32_t {
    // Isotropic remeshing; pure tangential relaxation when smoothingIterations is 0.
    Isotropic = 0,
    AlphaWrap = 1,
    // Approximate centroidal Voronoi clustering.
    Acvd = 2,
    SurfaceDelaunay = 3,
};

struct SurfaceRemeshingParams {
    SurfaceRemeshingMethod method = SurfaceRemeshingMethod::AlphaWrap;
    // A fraction of the bounding box's average dimension when relativeToMeshSize, else metres.
    double edgeSize = 0.025;
    bool detectFeatures = true;
    bool relativeToMeshSize = true;
    double relativeAlpha = 1.0;
    // 0 lets the helper choose.
    double relativeOffset = 0.0;
    int32_t smoothingIterations = 3;
    int32_t relaxationStepsPerIteration = 3;
    int32_t tangentialRelaxationIterations = 3;
    int32_t angleSmoothingIterations = 0;
    double sharpFeatureAngle = 60.0;
    bool protectConstraints = false;
    bool relaxConstraints = false;
    bool useAdaptiveSizing = false;
    double adaptiveSizingTolerance = 0.01;
    double minEdgeSizeFactor = 0.25;
    double maxEdgeSizeFactor = 2.0;
    // 0 lets the helper choose.
    int32_t targetVertexCount = 0;
    double acvdGradationFactor = 1.5;
    double facetAngleBound = 25.0;
    // Read like edgeSize; 0 lets the helper choose.
    double facetDistanceBound = 0.0;
    bool allowConnectivityChanges = true;

    bool operator==(const SurfaceRemeshingParams&) const = default;
};

// 0 travels too (readers accept it) but names no method.
enum class MeshClosureMethod : uint32_t {
    FillHoles = 1,
    ShrinkWrap = 2,
    ConvexHull = 3,
};

struct MeshClosureParams {
    MeshClosureMethod method = MeshClosureMethod::FillHoles;
    double tightness = 1.0;
    bool snap = true;
    // 0 takes targetEdgeLengthFraction of the bounding-box diagonal.
    double targetEdgeLength = 0.0;
    double targetEdgeLengthFraction = 0.02;

    bool operator==(const MeshClosureParams&) const = default;
};

struct MeshEdgeSwapParams {
    double relativeThreshold = 0.1;
    int32_t maxPasses = 10;

    bool operator==(const MeshEdgeSwapParams&) const = default;
};

struct MeshDecimateParams {
    // Edges shorter than this many metres collapse; 0 is off.
    double collapseDistance = 0.0;

    bool operator==(const MeshDecimateParams&) const = default;
};

// The STEP records take millimetres; the meshes the STEP operations return are in metres.
struct StepTessellationParams {
    double linearDeflection = 0.1;
    // Radians.
    double angularDeflection = 0.5;

    bool operator==(const StepTessellationParams&) const = default;
};

struct StepMeshBodyParams {
    double linearDeflection = 0.05;
    double angularDeflection = 0.25;
    // 0 takes targetEdgeLengthFraction of the bounding-box diagonal.
    double targetEdgeLength = 0.0;
    double targetEdgeLengthFraction = 0.02;
    // 0 uniform, 1 adaptive.
    uint32_t edgeSampling = 0;
    bool allowPartialFailure = true;
    bool combineTouchingSolids = true;

    bool operator==(const StepMeshBodyParams&) const = default;
};

struct StepVisualExportParams {
    uint32_t backend = 1;
    double linearDeflection = 0.1;
    double angularDeflection = 0.5;
    double targetEdgeLength = 0.0;
    double targetEdgeLengthFraction = 0.02;
    uint32_t edgeSampling = 1;
    double auxiliaryValue = 0.001;
    bool auxiliaryFlagA = true;
    bool auxiliaryFlagB = false;

    bool operator==(const StepVisualExportParams&) const = default;
};

// One file a visual export writes; the helper gives the format codes 0 to 3 their meaning.
struct VisualExportOutput {
    uint32_t format = 0;
    std::string path;

    bool operator==(const VisualExportOutput&) const = default;
};

// What became of one requested output, codes 0 to 2, given their meaning by the helper.
enum class VisualExportStatus : uint32_t {
    Written = 0,
    Failed = 1,
    Skipped = 2,
};

} // namespace tarvo::mesh
