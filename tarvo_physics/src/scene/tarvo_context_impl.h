#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_debug_server.h"

#include "shape/tarvo_hdf5.h"
#include "shape/tarvo_shape.h"

namespace tarvo {

class SceneImpl;
class AsyncSceneImpl;
class Actor;

// The context's implementation. Scenes and the experimental solver objects reach it through a
// checked downcast of the Context pointer they are given.
class ContextImpl final : public Context {
public:
    // Shared between the context and every shape-handle auto-cleanup object, so that a handle
    // that outlives the context finds out that the context is gone.
    struct WeakRef {
        std::mutex mutex;
        ContextImpl* context = nullptr;
    };

    // Releases a handle's shape when the last copy of the handle goes away.
    class ShapeHandleAutoCleanup final : public ShapeHandle::AutoCleanup, NoCopy {
    public:
        ShapeHandleAutoCleanup(uint64_t handleValue, std::shared_ptr<WeakRef> weakRef)
            : _handleValue(handleValue), _weakRef(std::move(weakRef)) {}
        ~ShapeHandleAutoCleanup() override;

    private:
        friend class ContextImpl;
        std::atomic<uint64_t> _handleValue;
        std::shared_ptr<WeakRef> _weakRef;
    };

    // Identifies the contents of a file on disk (device, inode, size, modification time), so
    // that a cached shape of a file that has been replaced or rewritten is not handed out.
    struct FileStamp {
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t size = -1;
        int64_t modifiedNs = 0;
        friend bool operator==(const FileStamp&, const FileStamp&) = default;
    };

    // One file-cache key: loading while the semaphore counts 1, then the shape or the failure.
    struct FileCacheEntry {
        std::shared_ptr<Shape> shape;
        Error error;
        TaskSemaphore semaphore{0};
        std::optional<FileStamp> stamp;
    };

    using ShapeLoader = std::function<std::shared_ptr<Shape>(Error&)>;

    ContextImpl();
    ~ContextImpl() override;

    // Context interface.
    void BindThisThread() override;
    void UnbindThisThread() override;
    void SetIsSingleThreaded(bool singleThreaded) override;
    bool IsSingleThreaded() const override;
    int GetNumThreads() const override;
    ShapeHandle LoadShapeFromFile(std::string_view path, Error& error) override;
    ShapeHandle LoadShapeFromFile(std::string_view path, const NdArray<float, 3>& scale, const TransformRT& transform,
                                  Error& error) override;
    ShapeHandle LoadShapeFromBytes(Span<const char> bytes, MeshFileType fileType, Error& error) override;
    ShapeHandle LoadShapeFromBytes(Span<const char> bytes, MeshFileType fileType, const NdArray<float, 3>& scale,
                                   const TransformRT& transform, Error& error) override;
    ShapeHandle CreateMeshShape(const MeshData& mesh, Error& error) override;
    ShapeHandle CreateMeshShape(const MeshDataView& mesh, Error& error) override;
    ShapeHandle CreateModelShape(const ModelData& model, Error& error) override;
    ShapeHandle CreateModelShape(const ModelDataView& model, Error& error) override;
    ShapeHandle CreateTetMeshShape(Span<const float> coordinates, Span<const int> connectivity, Error& error) override;
    ShapeHandle CreateTriMeshShape(Span<const float> coordinates, Span<const int> connectivity, Error& error) override;
    ShapeHandle CreateSphereShape(const NdArray<float, 3>& center, float radius, Error& error) override;
    ShapeHandle CreatePlaneShape(const NdArray<float, 3>& normal, float distance, Error& error) override;
    MeshDataView GetShapeMesh(ShapeHandle handle, Error& error) const override;
    MeshDataView GetShapeSurfaceMesh(ShapeHandle handle, Error& error) const override;
    MeshDataView GetShapeVisualMesh(ShapeHandle handle, Error& error) const override;
    Aabb GetShapeAabb(ShapeHandle handle, Error& error) const override;
    ArticulatedShapeInfo GetArticulatedShapeInfo(ShapeHandle handle, Error& error) const override;
    void SetShapeSource(ShapeHandle handle, std::string_view source, Error& error) override;
    void ReleaseShape(ShapeHandle handle) override;
    int32_t GetNumShapes() const override;
    void EnableFileCache(bool enable) override;
    bool IsFileCacheEnabled() const override;
    void ClearFileCache() override;
    void ClearFileFromCache(std::string_view path) override;
    Scene* CreateScene(std::string_view name) override;
    void DestroyScene(Scene* scene) override;
    Scene* GetScene(SceneHandle handle) override;
    const Scene* GetScene(SceneHandle handle) const override;
    bool IsValidScene(const Scene* scene) const override;
    AsyncScene* CreateAsyncScene(std::string_view name, Error& error) override;
    AsyncScene* CreateAsyncScenePaused(std::string_view name, Error& error) override;
    void DestroyAsyncScene(AsyncScene* scene) override;
    bool IsValidAsyncScene(const AsyncScene* scene) const override;
    dbg::DebugServerInternal* GetDebugServer() override;
    const dbg::DebugServerInternal* GetDebugServer() const override;
    AsyncSceneImpl* CreateAsyncSceneImpl(std::string_view name, bool startPaused, Error& error);

    // The experimental solver objects. Creation checks its arguments ("Scene does not belong to
    // this context.") and is then refused: the solvers need constraints and articulated bodies.
    // Destroy and IsValid ignore objects the context does not own.
    experimental::IKSolver* CreateIKSolver(Scene* scene, Error& error);
    void DestroyIKSolver(experimental::IKSolver* solver);
    bool IsValidIKSolver(const experimental::IKSolver* solver) const;
    experimental::NewtonEulerTerms* CreateNewtonEulerTerms(Actor* actor, Error& error);
    void DestroyNewtonEulerTerms(experimental::NewtonEulerTerms* terms);
    bool IsValidNewtonEulerTerms(const experimental::NewtonEulerTerms* terms) const;
    // Takes ownership of a made object, as a successful creation does.
    experimental::IKSolver* AdoptIKSolver(std::unique_ptr<experimental::IKSolver> solver);
    experimental::NewtonEulerTerms* AdoptNewtonEulerTerms(std::unique_ptr<experimental::NewtonEulerTerms> terms);

    // Life cycle: SetNumWorkerThreads only before Initialize; PreShutDown and ShutDown are
    // idempotent and run by DestroyContext.
    void SetNumWorkerThreads(int32_t numWorkerThreads);
    int32_t GetNumWorkerThreads() const;
    void Initialize();
    void PreShutDown();
    void ShutDown();
    TaskScheduler* GetTaskScheduler() const { return _taskScheduler.get(); }

    // The next value of the counter shared by shape and scene handles (the first is 2).
    uint64_t NewHandleValue();

    // Each context marks its scenes' state handles with a tag of its own, the one after the last
    // context's (0 for the process's first) that no live context holds, so that a handle of
    // another live context can be told by name. The tags come round; the handles' serials, which
    // make them unique, do not.
    uint16_t GetStateHandleTag() const { return _stateHandleTag; }
    // Whether a live context holds the tag.
    static bool IsLiveStateHandleTag(uint16_t tag);

    // Shapes. Handle values start at 2 in every context: a handle that carries another
    // context's auto-cleanup is refused (a Warning, nothing changes) by ReleaseShape and by
    // GetShapeSharedPtr (null, so the queries report an invalid handle). A handle read back from
    // its reflected form carries none and is taken by value.
    ShapeHandle RegisterShape(std::shared_ptr<const Shape> newShape, Error& error);
    std::shared_ptr<const Shape> GetShapeSharedPtr(ShapeHandle handle) const;
    // Loads through the file cache: concurrent requests for one key load once and share the
    // shape. filePath names the file the key stands for: a cached shape is handed out only while
    // that file is unchanged on disk. A failed load is reported to every waiting request and
    // leaves nothing in the cache.
    ShapeHandle LoadShapeWithFileCache(std::string key, std::string_view filePath, ShapeLoader loader, Error& error);
    std::shared_ptr<Shape> CreateShapeFromModelData(ModelData&& model, ExperimentalModelData&& experimental,
                                                    Error& error);
    std::shared_ptr<Shape> CreateShapeFromModelData(ModelData&& model, Error& error);

    // The default worker count for a machine with the given number of processors.
    static int32_t DefaultNumWorkerThreads(int numProcessors);
    // The cache key of a file loaded with a scale and transform: the file's canonical path
    // (so "a.obj", "./a.obj" and a link to it share one entry), then the JSON texts of the scale,
    // the rotation and the translation, each part after a zero byte.
    static std::string MakeFileCacheKey(std::string_view path, const NdArray<float, 3>& scale,
                                        const TransformRT& transform);
    // The absolute path with links, "." and ".." resolved as far as the file system allows; the
    // path as given when not even that can be formed.
    static std::string CanonicalCachePath(std::string_view path);
    static std::optional<FileStamp> ReadFileStamp(std::string_view path);

private:
    // True, with a Warning, when the handle was issued by another context.
    bool RefuseForeignHandle(const ShapeHandle& handle) const;
    // Reads a model file, bakes scale and transform, reads its experimental data and builds the
    // shape; null with the error set on failure.
    std::shared_ptr<Shape> LoadShapeFile(const std::string& path, const NdArray<float, 3>& scale,
                                         const TransformRT& transform, Error& error);
    void FinishFileCacheEntry(const std::string& key, const std::shared_ptr<FileCacheEntry>& entry,
                              std::shared_ptr<Shape> shape, const Error& error);
    // Removes the table entry of the handle value and disarms the handle's automatic release;
    // the caller frees the shape, outside every lock. Null when the value names no entry.
    std::shared_ptr<const Shape> TakeShape(uint64_t handleValue, ShapeHandleAutoCleanup* autoCleanup);

    mutable std::recursive_mutex _mutex;
    bool _isInitialized = false;
    bool _isPreShutDown = false;
    bool _isShutDown = false;
    const bool _autoCleanupShapeHandles = true;
    std::atomic<bool> _isFileCacheEnabled{false};
    int32_t _numWorkerThreads = 1;
    std::atomic<uint64_t> _nextHandleValue{1};
    const uint16_t _stateHandleTag;
    std::unordered_map<uint64_t, std::shared_ptr<const Shape>> _shapes;
    // In creation order.
    std::vector<std::unique_ptr<SceneImpl>> _scenes;
    std::vector<std::unique_ptr<experimental::IKSolver>> _ikSolvers;
    std::vector<std::unique_ptr<experimental::NewtonEulerTerms>> _newtonEulerTerms;
    std::vector<std::unique_ptr<AsyncSceneImpl>> _asyncScenes;
    std::unique_ptr<TaskScheduler> _taskScheduler;
    // Made by Initialize, stopped first by PreShutDown, destroyed with the context.
    std::unique_ptr<dbg::DebugServerInternal> _debugServer;
    std::shared_ptr<WeakRef> _weakRefToThis;
    std::unordered_map<std::string, std::shared_ptr<FileCacheEntry>> _fileCache;
};

} // namespace tarvo
