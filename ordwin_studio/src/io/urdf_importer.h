#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/importer.h"
#include "ordwin_robotics/bot_prefab.h"
#include "ordwin_robotics/robotics.h"

namespace ordwin::studio {

enum class UrdfMeshSource : int32_t { Visual = 0, Collision = 1 };
enum class UrdfMeshOperation : int32_t { Convert = 0, Copy = 1, Ignore = 2 };
enum class UrdfSourceMode : int32_t { Visual = 0, Collision = 1, Custom = 2 };
enum class UrdfOperationMode : int32_t { ConvertAll = 0, CopyAll = 1, Custom = 2 };

// The two outputs of a link: its render model (".glb") and its collision model (".tarvo.h5").
enum class UrdfOutputKind : int32_t { Render = 0, Collision = 1 };

// What becomes of one link's meshes. A shape (box, cylinder, sphere) stands for a mesh file: its
// reference is its description, it has no path, and it is converted by tessellating it.
struct UrdfLinkMeshRow {
    std::string linkName;
    tarvo::Path visualPath;    // the file the visual mesh resolved to; empty when none was found
    std::string visualRef;     // the reference as the URDF wrote it; empty when the link has none
    tarvo::Path collisionPath;
    std::string collisionRef;
    robotics::UrdfPrimitive visualPrimitive;
    robotics::UrdfPrimitive collisionPrimitive;
    // Every collision element the link's URDF names, in file order; the first is the one
    // collisionRef describes. A link of colliders keeps each of them (see OnFinishImport).
    std::vector<robotics::UrdfCollisionElement> collisions;
    // The link's geometries that cannot be imported, one line each.
    std::vector<std::string> warnings;
    UrdfMeshSource renderSource = UrdfMeshSource::Visual;
    UrdfMeshOperation renderOperation = UrdfMeshOperation::Convert;
    UrdfMeshSource collisionSource = UrdfMeshSource::Collision;
    UrdfMeshOperation collisionOperation = UrdfMeshOperation::Convert;

    UrdfMeshSource& Source(UrdfOutputKind kind) { return kind == UrdfOutputKind::Render ? renderSource : collisionSource; }
    UrdfMeshSource Source(UrdfOutputKind kind) const {
        return kind == UrdfOutputKind::Render ? renderSource : collisionSource;
    }
    UrdfMeshOperation& Operation(UrdfOutputKind kind) {
        return kind == UrdfOutputKind::Render ? renderOperation : collisionOperation;
    }
    UrdfMeshOperation Operation(UrdfOutputKind kind) const {
        return kind == UrdfOutputKind::Render ? renderOperation : collisionOperation;
    }
    // The path and reference of the mesh the kind's source names.
    const tarvo::Path& ChosenPath(UrdfOutputKind kind) const {
        return Source(kind) == UrdfMeshSource::Visual ? visualPath : collisionPath;
    }
    const std::string& ChosenRef(UrdfOutputKind kind) const {
        return Source(kind) == UrdfMeshSource::Visual ? visualRef : collisionRef;
    }
    const robotics::UrdfPrimitive& ChosenPrimitive(UrdfOutputKind kind) const {
        return Source(kind) == UrdfMeshSource::Visual ? visualPrimitive : collisionPrimitive;
    }
    // Whether the kind's source gives a model: a mesh file found on disk or a shape.
    bool HasSource(UrdfOutputKind kind) const {
        return !ChosenPath(kind).IsEmpty() || ChosenPrimitive(kind).kind != robotics::UrdfPrimitiveKind::None;
    }
};

struct UrdfImportOptions {
    std::string botName; // the bot file's name without extension
    std::vector<UrdfLinkMeshRow> rows;
    std::string renderFolder;
    std::string collisionFolder;
    bool remesh = true;
    bool bakeSdf = true;
};

// A bot name the importer may write: not empty, not "." or "..", without "/", "\" or NUL, so that
// the bot file stays in the output folder.
bool IsValidBotFileName(const std::string& name);
// A name (the URDF file's stem) made a valid bot name: separators and NULs become "_", and a
// name that is still not valid becomes "robot".
std::string MakeBotFileName(const std::string& robotName);

// The importer of URDF robot descriptions: the robot becomes a ".ordwin_bot" file beside the URDF
// whose links' meshes are converted to ".glb" render models and ".tarvo.h5" collision models,
// copied or dropped as the user chooses per link; its shapes are tessellated into such models.
class UrdfImporter : public Importer {
public:
    explicit UrdfImporter(OrdwinStudio* studio) : Importer(studio) {}

    const std::string& GetName() const override { return name; }
    const std::vector<std::string>& GetExtensions() const override { return extensions; }
    uint32_t GetColor() const override { return 0xFF00A5FFu; }
    std::pair<float, float> GetWindowSize() const override { return {600.0f, 700.0f}; }
    // Every output file is a task of its own that writes only its links' mesh paths: they run side
    // by side, each remesh in a mesh helper process of its own.
    int GetTaskLanes() const override;
    // Reads the URDF and proposes the URDF file's name for the bot; the import writes into the
    // URDF's own folder, whatever folder it was given.
    void Open(const tarvo::Path& source, const tarvo::Path& outputFolder) override;
    void ShowOptions() override;
    bool OnFinishImport(std::vector<AsyncTask>& tasks, std::function<bool(tarvo::Path&)>& finish) override;
    bool CanImport() const override;
    std::vector<std::string> GetOutputFolders() const override;

    // The source and operation rules over all rows, as the mode selectors apply them.
    void ApplySourceMode(UrdfSourceMode mode, UrdfOutputKind kind);
    void ApplyOperationMode(UrdfOperationMode mode, UrdfOutputKind kind);
    // Whether a bot file named after the bot name already is in the output folder.
    bool BotFileExists() const;

    UrdfImportOptions options;
    robotics::BotPrefab bot;
    UrdfSourceMode renderSourceMode = static_cast<UrdfSourceMode>(-1);
    UrdfOperationMode renderOperationMode = static_cast<UrdfOperationMode>(-1);
    UrdfSourceMode collisionSourceMode = static_cast<UrdfSourceMode>(-1);
    UrdfOperationMode collisionOperationMode = static_cast<UrdfOperationMode>(-1);
    bool loaded = false;
    // Why the URDF did not load, as the window says it; empty once it loaded.
    std::string loadFailure;
    bool botExists = false;
    // Every link's geometries that cannot be imported, in link order, as the General tab lists them.
    std::vector<std::string> warnings;
    // The mesh files the URDF names that were not found, "<link>: visual mesh <reference>" (or
    // "collision mesh"), in link order, as the General tab lists them.
    std::vector<std::string> missingMeshes;

private:
    UrdfSourceMode& SourceMode(UrdfOutputKind kind) {
        return kind == UrdfOutputKind::Render ? renderSourceMode : collisionSourceMode;
    }
    UrdfOperationMode& OperationMode(UrdfOutputKind kind) {
        return kind == UrdfOutputKind::Render ? renderOperationMode : collisionOperationMode;
    }
    void ShowGeneralTab();
    void ShowModelsTab(UrdfOutputKind kind);
    void ShowFurtherCollisions(const UrdfLinkMeshRow& row, UrdfOutputKind kind);
    void ShowSourceSelector(UrdfOutputKind kind);
    void ShowModeSelectors(UrdfOutputKind kind);
    void ShowSdfOptions(bool sameLineFirst);

    std::string name = "URDF";
    std::vector<std::string> extensions = {".urdf"};
};

} // namespace ordwin::studio
