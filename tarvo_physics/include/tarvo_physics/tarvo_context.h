#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/solvers/linear_solver_params.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/export.h"
#include "tarvo_physics/tarvo_articulated_params.h"

namespace tarvo {

class Scene;
class AsyncScene;
class Constraint;
class Actor;

namespace dbg {
class DebugServerInternal;
} // namespace dbg

// The link and joint tables of an articulated body shape (GetArticulatedShapeInfo): read-only
// views into the shape's own arrays, valid while the shape lives. The joint tables hold the
// ordinary joints (one per link, in link order) and then the cycle joints; cycleJointLinks holds
// the (child link, parent link) pair of each cycle joint.
struct ArticulatedShapeInfo {
    Span<const TransformRT> linkTransforms;
    Span<const DynamicString> linkNames;
    Span<const int> linkParents;
    Span<const ArticulatedJointType> jointTypes;
    Span<const std::pair<int, int>> cycleJointLinks;
    Span<const NdArray<float, 3>> jointAxes;
    Span<const ArticulatedDofInfo> jointDofInfos;
    Span<const TransformRT> jointFromChildLinkTransforms;
    Span<const TransformRT> parentLinkFromJointTransforms;
    Span<const NdArray<float, 3>> jointMinLimits;
    Span<const NdArray<float, 3>> jointMaxLimits;
    Span<const DynamicString> jointNames;
};

// The engine's entry point: its worker threads, its shapes with their handles and file cache,
// and the process-wide log and assertion controls. Made by CreateContext and destroyed by
// DestroyContext, which also destroys everything the context still owns.
class TARVO_PHYSICS_API Context {
public:
    // Threads of the context's scheduler.
    virtual void BindThisThread() = 0;
    virtual void UnbindThisThread() = 0;
    virtual void SetIsSingleThreaded(bool singleThreaded) = 0;
    virtual bool IsSingleThreaded() const = 0;
    virtual int GetNumThreads() const = 0;

    // Shapes. Every operation returns the empty handle when the error holds a message on entry.
    virtual ShapeHandle LoadShapeFromFile(std::string_view path, Error& error) = 0;
    virtual ShapeHandle LoadShapeFromFile(std::string_view path, const NdArray<float, 3>& scale,
                                          const TransformRT& transform, Error& error) = 0;
    virtual ShapeHandle LoadShapeFromBytes(Span<const char> bytes, MeshFileType fileType, Error& error) = 0;
    virtual ShapeHandle LoadShapeFromBytes(Span<const char> bytes, MeshFileType fileType,
                                           const NdArray<float, 3>& scale, const TransformRT& transform,
                                           Error& error) = 0;
    virtual ShapeHandle CreateMeshShape(const MeshData& mesh, Error& error) = 0;
    virtual ShapeHandle CreateMeshShape(const MeshDataView& mesh, Error& error) = 0;
    virtual ShapeHandle CreateModelShape(const ModelData& model, Error& error) = 0;
    virtual ShapeHandle CreateModelShape(const ModelDataView& model, Error& error) = 0;
    virtual ShapeHandle CreateTetMeshShape(Span<const float> coordinates, Span<const int> connectivity,
                                           Error& error) = 0;
    virtual ShapeHandle CreateTriMeshShape(Span<const float> coordinates, Span<const int> connectivity,
                                           Error& error) = 0;
    virtual ShapeHandle CreateSphereShape(const NdArray<float, 3>& center, float radius, Error& error) = 0;
    virtual ShapeHandle CreatePlaneShape(const NdArray<float, 3>& normal, float distance, Error& error) = 0;
    // Views into the shape's own arrays. They stay valid while the shape stays registered: until
    // ReleaseShape, the destruction of the last copy of its handle, or DestroyContext.
    virtual MeshDataView GetShapeMesh(ShapeHandle handle, Error& error) const = 0;
    virtual MeshDataView GetShapeSurfaceMesh(ShapeHandle handle, Error& error) const = 0;
    virtual MeshDataView GetShapeVisualMesh(ShapeHandle handle, Error& error) const = 0;
    virtual Aabb GetShapeAabb(ShapeHandle handle, Error& error) const = 0;
    // Its spans view the shape's tables, valid for as long as the mesh views above.
    virtual ArticulatedShapeInfo GetArticulatedShapeInfo(ShapeHandle handle, Error& error) const = 0;
    // Names the file the shape was made from, for what is said about the colliders built on it: a
    // collider mesh that is not a closed surface is reported once for its file, by name, not for
    // every actor made from it. LoadShapeFromFile's shapes carry their path already; a program
    // that reads a mesh file itself names it here. Error set for an invalid handle.
    virtual void SetShapeSource(ShapeHandle handle, std::string_view source, Error& error) = 0;
    virtual void ReleaseShape(ShapeHandle handle) = 0;
    virtual int32_t GetNumShapes() const = 0;
    virtual void EnableFileCache(bool enable) = 0;
    virtual bool IsFileCacheEnabled() const = 0;
    virtual void ClearFileCache() = 0;
    virtual void ClearFileFromCache(std::string_view path) = 0;

    // Scenes. Scene and shape handles come from one counter: the first scene of a new context has
    // handle 2. The context owns its scenes; pass them back to DestroyScene or leave them to
    // DestroyContext. Pointers and handles this context does not own are ignored.
    virtual Scene* CreateScene(std::string_view name) = 0;
    virtual void DestroyScene(Scene* scene) = 0;
    virtual Scene* GetScene(SceneHandle handle) = 0;
    virtual const Scene* GetScene(SceneHandle handle) const = 0;
    virtual bool IsValidScene(const Scene* scene) const = 0;
    // A scene simulating on a thread of its own (tarvo_async_scene.h), running or paused from the
    // start. Refused from a worker thread of the context, and without a worker for it to use
    // (no workers, or single-threaded mode). Its scene may not be passed to DestroyScene.
    virtual AsyncScene* CreateAsyncScene(std::string_view name, Error& error) = 0;
    virtual AsyncScene* CreateAsyncScenePaused(std::string_view name, Error& error) = 0;
    // Runs the commands already queued, then destroys the scene. Refused (an Error log, the
    // asynchronous scene stays) on its own simulation thread, where it would wait for itself.
    virtual void DestroyAsyncScene(AsyncScene* scene) = 0;
    virtual bool IsValidAsyncScene(const AsyncScene* scene) const = 0;
    // The context's debug server (tarvo_debug_server.h), idle until the program starts it; never
    // null. The engine-side form, so that a viewer in this process can start the in-process
    // transport and reach the message server.
    virtual dbg::DebugServerInternal* GetDebugServer() = 0;
    virtual const dbg::DebugServerInternal* GetDebugServer() const = 0;

    virtual ~Context();

    // Process-wide log and assertion controls; they need no context.
    static bool IsLogChannelEnabled(LogChannel channel);
    static void EnableLogChannelInternal(LogChannel channel, bool enabled);
    static log_impl::LogFn GetLogCallback();
    // An empty function restores the default sink.
    static void SetLogCallbackInternal(log_impl::LogFn fn);
    static assert_impl::OnAssertFn GetAssertionFailureCallback();
    // An empty function restores the default handler.
    static void SetAssertionFailureCallbackInternal(assert_impl::OnAssertFn fn);
};

// A negative worker count keeps the default (physical processors minus two, at least one);
// otherwise the count is capped at the number of logical processors. Never returns null.
TARVO_PHYSICS_API Context* CreateContext(int32_t numWorkerThreads);
TARVO_PHYSICS_API void DestroyContext(Context* context);

// The parameters of a neural flow-map model and the device it runs on. Their contents belong to
// the neural flow module, which this build leaves out: it creates no warp-flow shapes.
struct WarpFlowModelParams {};
enum class NeuralComputeType : int32_t;

namespace experimental {

// The inverse-kinematics solver and the articulated Newton-Euler term objects. The context owns
// those it made and destroys them, last made first, before its scenes.
// The Newton settings an inverse-kinematics solve runs with, and the bounds its targets must meet.
// maxElapsedTimeSeconds of 0 or less sets no time limit.
struct IKSolverParams {
    int32_t maxIter = 20;
    VerbosityLevel verbosity = VerbosityLevel::Warning;
    float absTol = 0.01f;
    float relTol = 1e-8f;
    float positionTolerance = 0.01f;
    float rotationTolerance = 0.01f;
    int32_t lineSearchMaxIter = 10;
    double maxElapsedTimeSeconds = 0.0;
};

// Poses the rigid and articulated actors of a scene it owns so that chosen points and orientations
// reach their targets in one step of infinite length. Each actor has at most one position and one
// rotation target; a new target replaces the earlier one of its kind, whose constraint is destroyed.
// A weight is the stiffness of the target's constraint.
class TARVO_PHYSICS_API IKSolver {
public:
    // The scene checks the Newton settings; settings it refuses are logged and nothing changes,
    // tolerances included. The line search is always Armijo.
    virtual void SetSolverParams(const IKSolverParams& params) = 0;
    virtual IKSolverParams GetSolverParams() const = 0;
    virtual Constraint* CreatePositionTarget(ActorHandle actor, NdArray<float, 3> localPosition,
                                             NdArray<float, 3> targetPosition, float weight, Error& error) = 0;
    virtual void ClearPositionTarget(ActorHandle actor, Error& error) = 0;
    // Rotations are rotation vectors in radians.
    virtual Constraint* CreateRotationTarget(ActorHandle actor, NdArray<float, 3> localRotation,
                                             NdArray<float, 3> targetRotation, float weight, Error& error) = 0;
    virtual void ClearRotationTarget(ActorHandle actor, Error& error) = 0;
    // True when every target is within its tolerance after the step; the scene keeps the poses.
    virtual bool SolveIK(Error& error) = 0;
    virtual ~IKSolver();
};

// The solver takes the scene, which must be one of the context's and hold only rigid and
// articulated actors; it reconfigures it once (no gravity, one island, no contact friction, no
// joint friction or joint inertia) and destroys it with itself, also when creation fails.
TARVO_PHYSICS_API IKSolver* CreateIKSolver(Scene* scene, Context* context, Error& error);
// A solver the context does not hold is ignored.
TARVO_PHYSICS_API void DestroyIKSolver(IKSolver* solver, Context* context, Error& error);
TARVO_PHYSICS_API bool IsValidIKSolver(const IKSolver* solver, Context* context, Error& error);

// The joint-space dynamics of one articulated actor at joint states of the caller's choosing. It
// works on a private copy of the actor, made at creation in a scene of its own with the source
// scene's gravity and solver settings as they were then; later changes to the source actor or its
// scene are not seen, and neither is ever touched.
class TARVO_PHYSICS_API NewtonEulerTerms {
public:
    // With n the actor's dofs and L its links, at joint positions q and velocities qd (n each):
    // massMatrix (n * n, element (i, k) at i + k * n) is M(q); coriolisTerm (n) is C(q, qd) qd;
    // jacobian is empty (skipped) or 6 L rows of n values, row after row, per link the linear
    // velocity of its centre of mass and then its angular velocity; externalForceTerm (n) is the
    // joint-space force of the copy's gravity on all links. dt, positive and finite, is the step
    // of the assembly the terms come from for a robot with joint terms of its own (armature,
    // friction, ...); a robot whose links carry only their inertia gets them from a pass over its
    // links, which does not use it. The copy is the actor's own tree and masses, built from it
    // without writing any file: its links touch nothing and its joints' limits, penalties that
    // act only near or past a limit, are not among the terms. A wrong size, a refused dt or a
    // refused joint state reports an error and writes nothing.
    virtual void Compute(float dt, Span<const float> jointPositions, Span<const float> jointVelocities,
                         Span<float> massMatrix, Span<float> coriolisTerm, Span<float> jacobian,
                         Span<float> externalForceTerm, Error& error) = 0;
    virtual ~NewtonEulerTerms();
};

// The actor must be articulated; the terms object belongs to the context, which destroys it with
// itself if it is not destroyed before.
TARVO_PHYSICS_API NewtonEulerTerms* CreateNewtonEulerTerms(Actor* actor, Context* context, Error& error);
// An object the context does not hold is ignored.
TARVO_PHYSICS_API void DestroyNewtonEulerTerms(NewtonEulerTerms* terms, Context* context, Error& error);
TARVO_PHYSICS_API bool IsValidNewtonEulerTerms(const NewtonEulerTerms* terms, Context* context, Error& error);

// A rod's polyline: at least 2 nodes (3 for a closed loop); empty frame axes are generated.
TARVO_PHYSICS_API ShapeHandle CreatePolylineShape(Context* context, Span<const NdArray<float, 3>> nodes,
                                                  Span<const NdArray<float, 3>> elementFrameAxes, bool isClosedLoop,
                                                  Error& error);
// Both refuse in this build.
TARVO_PHYSICS_API ShapeHandle CreateWarpFlowShape(Context* context, const WarpFlowModelParams& params,
                                                  NeuralComputeType computeType, int option, Error& error);
TARVO_PHYSICS_API ShapeHandle CreateModelShapeWithLinearRom(Context* context, const ModelDataView& model,
                                                            std::string_view romName, Span<const float> linearBasis,
                                                            Error& error);

} // namespace experimental

} // namespace tarvo
