/*
 * Imports a URDF as a studio bot file with its render and collision models. Open loads the bot and
 * builds one options row per link, at the same index as in bot.links; the window edits those rows,
 * and OnFinishImport turns them into background tasks and a finishing step that saves the bot. The
 * tasks hold raw pointers to the mesh path strings inside bot, and fill in the new path or clear
 * it. From planning until the finishing step has run, the links and their collider lists must
 * therefore not be reloaded or resized.
 */
#include "io/urdf_importer.h"

#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "app/app.h"
#include "app/opening.h"
#include "io/urdf_primitives.h"
#include "meshing/mesh_conversion.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_core/utils/log.h"
#include "ui/batch_rename.h"
#include "ui/bot_panels.h"
#include "ui/icons.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

namespace {

constexpr const char* kWarningGlyph = icons::kWarning;
constexpr int kMostImportLanes = 8;
const ImVec4 kWarningColor(0.95f, 0.85f, 0.45f, 1.0f);

// A titled separator: the title, then the line under it.
void SeparatorText(const char* title) {
    ImGui::Spacing();
    ImGui::TextUnformatted(title);
    ImGui::Separator();
}

// The collision extension has two parts, so code here tests the end of the whole lowercased path
// and does not compare the last extension.
const char* TargetExtension(UrdfOutputKind kind) {
    return kind == UrdfOutputKind::Render ? ".glb" : ".tarvo.h5";
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The operation a row's output gets by default: nothing without a source, a plain copy of a file
// already in the target format, else a conversion (a shape's is its tessellation).
UrdfMeshOperation DefaultOperation(const UrdfLinkMeshRow& row, UrdfOutputKind kind) {
    if (!row.HasSource(kind)) {
        return UrdfMeshOperation::Ignore;
    }
    const tarvo::Path& path = row.ChosenPath(kind);
    // An empty path here means the source is a shape, which has no file to copy. For collision,
    // "hand.tarvo.h5" is copied, while "hand.stl" and a plain "hand.h5" are converted.
    return !path.IsEmpty() && EndsWith(path.AsLowercaseString(), TargetExtension(kind)) ? UrdfMeshOperation::Copy
                                                                                        : UrdfMeshOperation::Convert;
}

// Whether the kind's source is referenced but gives no model (a mesh not found on disk).
bool IsSourceMissing(const UrdfLinkMeshRow& row, UrdfOutputKind kind) {
    // A link that names nothing has an empty reference and is not reported as missing.
    return !row.ChosenRef(kind).empty() && !row.HasSource(kind);
}

// The collision elements after a link's first that its collision model takes too: shown beneath
// its row while the link's collisions are its collision source.
tarvo::Span<const robotics::UrdfCollisionElement> FurtherCollisions(const UrdfLinkMeshRow& row, UrdfOutputKind kind) {
    if (kind != UrdfOutputKind::Collision || row.collisionSource != UrdfMeshSource::Collision ||
        row.collisions.size() < 2) {
        return {};
    }
    // The first element is skipped because the row itself stands for it. The span points into the
    // row's own vector and is valid while that vector is unchanged.
    return {row.collisions.data() + 1, row.collisions.size() - 1};
}

bool IsCollisionMissing(const robotics::UrdfCollisionElement& element) {
    return element.shape.kind == robotics::UrdfPrimitiveKind::None && element.resolved.empty();
}

// A file name made of the text: every character but letters, digits, "-" and "_" becomes "_".
std::string FileNameOf(const std::string& text) {
    // Works byte by byte, so a character that UTF-8 stores in two bytes becomes two underscores.
    // "arm.1 left" gives "arm_1_left".
    std::string name = text;
    for (char& c : name) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        c = plain ? c : '_';
    }
    return name.empty() ? std::string("link") : name;
}

std::string FileNamePart(const std::string& reference) {
    const size_t slash = reference.find_last_of("/\\");
    return slash == std::string::npos ? reference : reference.substr(slash + 1);
}

// The file name of the mesh's path when it resolved, else the file-name part of its reference.
std::string SourceDisplayName(const tarvo::Path& path, const std::string& reference) {
    return !path.IsEmpty() ? path.GetFilename() : FileNamePart(reference);
}

// The file of the wanted name in the folder, made unique against the folder and the outputs of
// this import.
tarvo::Path UniqueOutputPath(const std::string& wanted, const std::string& extension, const tarvo::Path& folder,
                             std::set<tarvo::Path>& used) {
    // The folder alone is not enough to check: outputs planned earlier in this import are not on
    // disk yet, and two links could otherwise be given the same file.
    const std::string unique = MakeUniqueFileName(wanted, folder, extension,
                                                  [&used](const tarvo::Path& path) { return used.count(path) > 0; });
    tarvo::Path output = folder / (unique + extension);
    // Recording the path here reserves it for the rest of the import.
    used.insert(output);
    return output;
}

// The output file of one mesh in the folder: named after the source, made unique against the
// folder and the outputs of this import; empty when the output is ignored.
tarvo::Path ModelOutputPath(const tarvo::Path& source, UrdfMeshOperation operation, const tarvo::Path& folder,
                            const std::string& extension, std::set<tarvo::Path>& used) {
    if (operation == UrdfMeshOperation::Ignore || source.IsEmpty()) {
        return {};
    }
    std::string wanted = source.GetStem();
    std::string outputExtension = extension;
    if (operation == UrdfMeshOperation::Copy) {
        // The whole target extension is cut, so "hand.tarvo.h5" (13 characters less 9) gives
        // "hand", and appending the extension again does not double any part of it.
        if (EndsWith(source.AsLowercaseString(), extension)) {
            const std::string file = source.GetFilename();
            wanted = file.substr(0, file.size() - extension.size());
        } else {
            outputExtension = source.GetExtension(); // a copy keeps its format
        }
    }
    return UniqueOutputPath(wanted, outputExtension, folder, used);
}

const char* ShapeName(robotics::UrdfPrimitiveKind kind) {
    switch (kind) {
    case robotics::UrdfPrimitiveKind::Box:
        return "box";
    case robotics::UrdfPrimitiveKind::Cylinder:
        return "cylinder";
    case robotics::UrdfPrimitiveKind::Sphere:
        return "sphere";
    case robotics::UrdfPrimitiveKind::None:
        break;
    }
    return "shape";
}

using MeshConverter = std::function<bool(const tarvo::Path&, const tarvo::Path&)>;

// The link mesh paths one output file feeds: every link that names the same source mesh for the
// same kind and operation takes the one file.
using MeshTargets = std::shared_ptr<std::vector<std::string*>>;

// Writes through pointers into the bot's links and colliders. An empty path makes the link lose
// that mesh. A given string is registered with a single output, so tasks running side by side
// write to different strings.
void SetTargets(const MeshTargets& targets, const std::string& path) {
    for (std::string* target : *targets) {
        *target = path;
    }
}

// The work of a task that writes one output file: nothing once cancelled; else produce, whose
// failure is logged with the text and leaves no partial file. The links' mesh paths follow.
std::function<bool(const AsyncCancelToken&)> OutputWork(MeshTargets targets, const tarvo::Path& destination,
                                                        std::function<bool()> produce, std::string failure) {
    return [targets = std::move(targets), destination, produce = std::move(produce),
            failure = std::move(failure)](const AsyncCancelToken& cancel) {
        // Cancelling is looked at before the work starts; a conversion under way runs to its end.
        // The paths are cleared here too, or the bot would go on naming the source files.
        if (cancel.IsCancelled()) {
            SetTargets(targets, {});
            return false;
        }
        if (!produce()) {
            TARVO_LOG_ERROR("%s", failure.c_str());
            std::error_code ignored;
            // Errors of the removal are ignored, since there may be no file at all if the
            // conversion failed early.
            std::filesystem::remove(destination.AsFilesystemPath(), ignored);
            SetTargets(targets, {});
            return false;
        }
        // The path is set after the file is complete, so a link does not name an output that was
        // not produced.
        SetTargets(targets, destination.ToString());
        return true;
    };
}

// Appends the task that writes one mesh output and points the links' mesh paths at it once done;
// without a destination the link loses that mesh at once.
bool BuildModelTask(std::vector<AsyncTask>& tasks, std::string& meshPath, const tarvo::Path& source,
                    const tarvo::Path& destination, UrdfMeshOperation operation, const std::string& label,
                    MeshConverter converter, const MeshTargets& targets) {
    // Covers an ignored output and a link without a source. The false return tells the caller that
    // no task was added and no folder is needed for it.
    if (destination.IsEmpty()) {
        meshPath.clear();
        return false;
    }
    AsyncTask task;
    // The list is shared with the task, not copied: links found later that use the same mesh are
    // appended to it before the batch starts, and the task then updates them as well.
    targets->push_back(&meshPath);
    if (operation == UrdfMeshOperation::Copy) {
        task.name = "Copy " + source.GetFilename();
        task.work = [targets, source, destination](const AsyncCancelToken& cancel) {
            if (cancel.IsCancelled()) {
                SetTargets(targets, {});
                return false;
            }
            std::error_code error;
            std::filesystem::copy_file(source.AsFilesystemPath(), destination.AsFilesystemPath(),
                                       std::filesystem::copy_options::overwrite_existing, error);
            if (error) {
                TARVO_LOG_ERROR("Failed to copy import asset: %s", source.ToString().c_str());
                SetTargets(targets, {});
                return false;
            }
            SetTargets(targets, destination.ToString());
            return true;
        };
    } else {
        task.name = "Convert " + source.GetFilename() + " -> " + label;
        task.work = OutputWork(
            targets, destination,
            [source, destination, converter = std::move(converter)] { return converter(source, destination); },
            tarvo::FormatString("Failed to convert import asset: %s -> %s", source.ToString().c_str(),
                                destination.ToString().c_str()));
    }
    tasks.push_back(std::move(task));
    return true;
}

using ShapeWriter = std::function<bool(const robotics::UrdfPrimitive&, const tarvo::Path&)>;

// Appends the task that tessellates one shape into its model file and points the link's mesh path
// at it once done.
void BuildShapeTask(std::vector<AsyncTask>& tasks, std::string& meshPath, const robotics::UrdfPrimitive& shape,
                    const tarvo::Path& destination, ShapeWriter writer) {
    AsyncTask task;
    task.name = "Create " + destination.GetFilename();
    // The target list has one entry, as shapes are not shared: two links with equal boxes get two
    // files.
    task.work = OutputWork(
        std::make_shared<std::vector<std::string*>>(1, &meshPath), destination,
        [shape, destination, writer = std::move(writer)] { return writer(shape, destination); },
        "Failed to create import asset: " + destination.ToString());
    tasks.push_back(std::move(task));
}

// Whether a link's collisions join meshes: several of them with a mesh among them, which the
// first collision's model alone does not hold.
bool JoinsMeshes(tarvo::Span<const robotics::BotCollider> colliders) {
    // A single mesh gives false, as the link's own model already holds it. Two boxes also give
    // false, while a box and a mesh give true.
    return colliders.size() > 1 && std::any_of(colliders.begin(), colliders.end(), [](const robotics::BotCollider& c) {
               return c.kind == robotics::BotColliderKind::Mesh;
           });
}

} // namespace

// Once a package that "package://" references name but nothing holds: where it was looked for,
// so that a user can put the files there or set ROS_PACKAGE_PATH.
void AddPackageSearchWarnings(std::vector<std::string>& warnings, const std::vector<UrdfLinkMeshRow>& rows,
                              const std::filesystem::path& urdfFolder) {
    std::set<std::string> told;
    for (const UrdfLinkMeshRow& row : rows) {
        for (const std::string* reference : {&row.visualRef, &row.collisionRef}) {
            const std::optional<robotics::UrdfPackageReference> split = robotics::SplitUrdfPackageReference(*reference);
            if (!split.has_value()) {
                continue;
            }
            const std::string& package = split->package;
            // The set is asked before the disk is searched, so a missing package used by twenty
            // links is searched for once and gives one warning.
            if (package.empty() || told.count(package) != 0 ||
                !robotics::FindUrdfPackageRoot(urdfFolder, package).empty()) {
                continue;
            }
            told.insert(package);
            warnings.push_back("Package '" + package + "' was not found, so its meshes are missing. " +
                               robotics::DescribeUrdfPackageSearch(urdfFolder, package));
        }
    }
}

bool IsValidBotFileName(const std::string& name) {
    // The explicit length 3 puts the NUL character into the set of refused characters; without it
    // the string would end before the NUL.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Makes a usable name from any text: "a/b" becomes "a_b", while "", "." and ".." fall back to
// "robot".
std::string MakeBotFileName(const std::string& robotName) {
    std::string name = robotName;
    for (char& c : name) {
        if (c == '/' || c == '\\' || c == '\0') {
            c = '_';
        }
    }
    return IsValidBotFileName(name) ? name : std::string("robot");
}

// Loads the URDF into bot and rebuilds the options, warnings and missing-mesh list from it. The
// output folder passed in is not used, and the member StartImport set is replaced.
void UrdfImporter::Open(const tarvo::Path& source, const tarvo::Path& output) {
    (void)output;
    // Beside the URDF: its meshes are near, and the bot's relative paths keep it with them.
    std::error_code ignored;
    // Made absolute first, because a bare "robot.urdf" has an empty parent path.
    outputFolder = tarvo::Path(std::filesystem::absolute(source.AsFilesystemPath(), ignored).parent_path());
    robotics::UrdfMeshReferences references;
    {
        tarvo::ScopedError error;
        bot = robotics::LoadBotPrefabFromUrdfFile(source.ToString(), references, error);
        // A file that parses but holds no link counts as not loaded; ShowOptions has a text of its
        // own for an empty failure message.
        loaded = error.error.IsOK() && !bot.links.empty();
        loadFailure = loaded ? std::string() : std::string(error.error.GetMessage());
        if (!loaded) {
            TARVO_LOG_ERROR("Failed to load URDF: %s", source.ToString().c_str());
        }
    }
    // Rows are appended below, so the options are reset first; otherwise those of an earlier
    // import would stay in front and no longer match the links by index.
    options = UrdfImportOptions{};
    warnings.clear();
    missingMeshes.clear();
    // The bot file is named after the URDF file, which the user chose and sees, not after the
    // robot name inside it.
    options.botName = MakeUniqueFileName(MakeBotFileName(source.GetStem()), outputFolder, ".ordwin_bot");
    options.renderFolder = "render";
    options.collisionFolder = "collision";
    renderSourceMode = UrdfSourceMode::Visual;
    renderOperationMode = UrdfOperationMode::ConvertAll;
    collisionSourceMode = UrdfSourceMode::Collision;
    collisionOperationMode = UrdfOperationMode::ConvertAll;
    for (size_t i = 0; i < bot.links.size(); ++i) {
        const robotics::BotLinkPrefab& link = bot.links[i];
        UrdfLinkMeshRow row;
        row.linkName = link.name;
        if (!link.renderModel.empty()) {
            row.visualPath = tarvo::Path(link.renderModel);
        }
        if (!link.shape.empty()) {
            row.collisionPath = tarvo::Path(link.shape);
        }
        // References are matched to links by index. A link beyond the end of the list keeps empty
        // references and is judged by its paths alone.
        if (i < references.links.size()) {
            const robotics::UrdfLinkMeshReference& reference = references.links[i];
            row.visualRef = reference.visual;
            row.collisionRef = reference.collision;
            row.visualPrimitive = reference.visualPrimitive;
            row.collisionPrimitive = reference.collisionPrimitive;
            // A shape is given its description as reference text. Other methods take an empty
            // reference to mean that the link has nothing on that side, so without this a shape
            // could not be chosen as a source.
            if (row.visualRef.empty()) {
                row.visualRef = DescribeUrdfPrimitive(row.visualPrimitive);
            }
            if (row.collisionRef.empty()) {
                row.collisionRef = DescribeUrdfPrimitive(row.collisionPrimitive);
            }
            row.collisions = reference.collisions;
            row.warnings = reference.warnings;
            warnings.insert(warnings.end(), reference.warnings.begin(), reference.warnings.end());
        }
        const bool visualGiven =
            !row.visualPath.IsEmpty() || row.visualPrimitive.kind != robotics::UrdfPrimitiveKind::None;
        const bool collisionGiven =
            !row.collisionPath.IsEmpty() || row.collisionPrimitive.kind != robotics::UrdfPrimitiveKind::None;
        // Prefers a visual that is there, then a collision that is there. If neither is, the side
        // that at least names something is chosen, so that its missing mesh can be reported. A
        // link whose visual mesh was not found but whose collision mesh was is thus drawn from the
        // collision.
        row.renderSource = visualGiven                 ? UrdfMeshSource::Visual
                           : collisionGiven            ? UrdfMeshSource::Collision
                           : !row.visualRef.empty()    ? UrdfMeshSource::Visual
                           : !row.collisionRef.empty() ? UrdfMeshSource::Collision
                                                       : UrdfMeshSource::Visual;
        // The same choice the other way round: a link without any collision takes its visual as
        // collision source.
        row.collisionSource = collisionGiven              ? UrdfMeshSource::Collision
                              : visualGiven               ? UrdfMeshSource::Visual
                              : !row.collisionRef.empty() ? UrdfMeshSource::Collision
                              : !row.visualRef.empty()    ? UrdfMeshSource::Visual
                                                          : UrdfMeshSource::Collision;
        // Must follow the choice of sources, since the default operation depends on the chosen
        // file.
        row.renderOperation = DefaultOperation(row, UrdfOutputKind::Render);
        row.collisionOperation = DefaultOperation(row, UrdfOutputKind::Collision);
        // One row is added per link without skipping any; OnFinishImport pairs rows and links by
        // index.
        options.rows.push_back(std::move(row));
    }
    AddPackageSearchWarnings(warnings, options.rows, outputFolder.AsFilesystemPath());
    missingMeshes.clear();
    for (size_t i = 0; i < options.rows.size() && i < references.links.size(); ++i) {
        const UrdfLinkMeshRow& row = options.rows[i];
        const robotics::UrdfLinkMeshReference& reference = references.links[i];
        // Tests the reference from the file and not row.visualRef, which may hold a shape's
        // description and would make a box look like a missing mesh.
        if (!reference.visual.empty() && row.visualPath.IsEmpty()) {
            missingMeshes.push_back(row.linkName + ": visual mesh " + reference.visual);
        }
        // Goes through all collision elements, so a missing second or third mesh is listed as well
        // as the first.
        for (const robotics::UrdfCollisionElement& element : row.collisions) {
            if (IsCollisionMissing(element)) {
                missingMeshes.push_back(row.linkName + ": collision mesh " + element.reference);
            }
        }
    }
    botExists = BotFileExists();
}

// An invalid name gives false as well; CanImport and the General tab check validity separately. A
// failed disk query also counts as not existing.
bool UrdfImporter::BotFileExists() const {
    if (options.botName.empty() || !IsValidBotFileName(options.botName)) {
        return false;
    }
    std::error_code error;
    return std::filesystem::exists((outputFolder / (options.botName + ".ordwin_bot")).AsFilesystemPath(), error);
}

int UrdfImporter::GetTaskLanes() const {
    // Half the processors, at most 8: the mesh helpers and the grid bakes share the machine with
    // the studio's own frames.
    const int processors = static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0, and the lower bound turns that into 1 lane. 6 processors
    // give 3 lanes, 16 give 8, and 32 are held at 8.
    return std::clamp(processors / 2, 1, kMostImportLanes);
}

bool UrdfImporter::CanImport() const {
    // Uses the stored result of the last existence check, made by Open and on each drawing of the
    // General tab, so that asking this does not touch the disk.
    return loaded && IsValidBotFileName(options.botName) && !botExists;
}

std::vector<std::string> UrdfImporter::GetOutputFolders() const {
    // The standard folder set is made just when both destinations keep their default names. With a
    // changed destination, the folders made are those that OnFinishImport needs for its tasks.
    if (options.renderFolder == "render" && options.collisionFolder == "collision") {
        return {"cad", "intermediates", "render", "collision"};
    }
    return {};
}

// Moves the rows to the wanted side where they have a reference there; a row without one keeps its
// source. Custom matches neither branch and leaves the rows as the user set them.
void UrdfImporter::ApplySourceMode(UrdfSourceMode mode, UrdfOutputKind kind) {
    for (UrdfLinkMeshRow& row : options.rows) {
        if (mode == UrdfSourceMode::Visual && !row.visualRef.empty()) {
            row.Source(kind) = UrdfMeshSource::Visual;
        } else if (mode == UrdfSourceMode::Collision && !row.collisionRef.empty()) {
            row.Source(kind) = UrdfMeshSource::Collision;
        }
    }
}

void UrdfImporter::ApplyOperationMode(UrdfOperationMode mode, UrdfOutputKind kind) {
    for (UrdfLinkMeshRow& row : options.rows) {
        if (mode == UrdfOperationMode::ConvertAll) {
            // Convert All means the default per row, so a file already in the target format is
            // still copied and a missing source still ignored.
            row.Operation(kind) = DefaultOperation(row, kind);
        } else if (mode == UrdfOperationMode::CopyAll && !row.ChosenPath(kind).IsEmpty()) {
            // Rows without a file, such as shapes, are passed over and keep the operation they
            // had.
            row.Operation(kind) = UrdfMeshOperation::Copy;
        }
    }
}

// Plans the outputs link by link and starts nothing itself. Placements and collider types in bot
// change at once, while most mesh paths change later, when their task ends. The order within a
// link matters: render first, then the link's collision shape, then its separate colliders, which
// may reuse the output planned for the shape.
bool UrdfImporter::OnFinishImport(std::vector<AsyncTask>& tasks, std::function<bool(tarvo::Path&)>& finish) {
    // An empty destination puts the models directly beside the bot file.
    const tarvo::Path renderFolder = options.renderFolder.empty() ? outputFolder : outputFolder / options.renderFolder;
    const tarvo::Path collisionFolder =
        options.collisionFolder.empty() ? outputFolder : outputFolder / options.collisionFolder;
    const tarvo::CoordinateSpace flu{tarvo::CoordinateSpaceAxes::FLU, 1.0};
    const tarvo::CoordinateSpace fur{tarvo::CoordinateSpaceAxes::FUR, 1.0};
    const tarvo::CoordinateSpaceConverter fluToFur(flu, fur);
    const tarvo::CoordinateSpaceConverter furToFlu(fur, flu);
    // The render model is stored in FUR axes, while meshes named by a URDF are in FLU. A ".dae"
    // source goes without a converter, as its reader already delivers render axes.
    MeshConverter renderConverter = [fluToFur](const tarvo::Path& source, const tarvo::Path& destination) {
        const bool collada = EndsWith(source.AsLowercaseString(), ".dae");
        return ConvertToGlb(source, destination,
                            collada ? std::nullopt : std::optional<tarvo::CoordinateSpaceConverter>(fluToFur));
    };
    // The opposite direction: collision models stay in FLU, so the sources in render axes (".dae"
    // and ".glb") are turned and an STL or OBJ is taken as it is. The options are copied in, so
    // that changes in the window do not reach tasks already planned.
    MeshConverter collisionConverter = [furToFlu, remesh = options.remesh, bakeSdf = options.bakeSdf](
                                           const tarvo::Path& source, const tarvo::Path& destination) {
        const std::string lower = source.AsLowercaseString();
        const bool renderSpace = EndsWith(lower, ".dae") || EndsWith(lower, ".glb");
        return ConvertToH5(source, destination,
                           renderSpace ? std::optional<tarvo::CoordinateSpaceConverter>(furToFlu) : std::nullopt,
                           remesh, bakeSdf);
    };
    const ShapeWriter renderShape = [](const robotics::UrdfPrimitive& shape, const tarvo::Path& destination) {
        return WriteUrdfPrimitiveGlb(shape, destination);
    };
    const ShapeWriter collisionShape = [bakeSdf = options.bakeSdf](const robotics::UrdfPrimitive& shape,
                                                                   const tarvo::Path& destination) {
        return WriteUrdfPrimitiveModel(shape, destination, bakeSdf);
    };
    // One set for both kinds, because the user may send render and collision models to the same
    // folder.
    std::set<tarvo::Path> used;
    // One output per source mesh, kind and operation: a mesh that several links share is written
    // once and all of them name it.
    std::map<std::tuple<tarvo::Path, UrdfOutputKind, UrdfMeshOperation>, MeshTargets> shared;
    const auto meshTask = [&](std::string& meshPath, const tarvo::Path& source, UrdfOutputKind kind,
                              UrdfMeshOperation operation, const tarvo::Path& folder, const MeshConverter& converter) {
        const char* extension = TargetExtension(kind);
        // Ignored and empty sources are kept out of the sharing and go on to BuildModelTask, which
        // clears the link's path.
        if (operation != UrdfMeshOperation::Ignore && !source.IsEmpty()) {
            if (const auto found = shared.find({source, kind, operation}); found != shared.end()) {
                // No new task is needed. Returning false does no harm to the folder flags, since
                // the first use of the mesh has already set the flag for its kind.
                found->second->push_back(&meshPath);
                return false;
            }
        }
        const tarvo::Path output = ModelOutputPath(source, operation, folder, extension, used);
        MeshTargets targets = std::make_shared<std::vector<std::string*>>();
        const bool added = BuildModelTask(tasks, meshPath, source, output, operation, extension, converter, targets);
        if (added) {
            shared.emplace(std::make_tuple(source, kind, operation), std::move(targets));
        }
        return added;
    };
    bool renderTasks = false;
    bool collisionTasks = false;
    // A shape's model, named after its link and kind; false (the link losing that model) when the
    // output is ignored.
    const auto shapeTask = [&](const UrdfLinkMeshRow& row, UrdfOutputKind kind, std::string& meshPath,
                               const tarvo::Path& folder, const ShapeWriter& writer) {
        // The writer task copies the shape, so it does not depend on the row after planning.
        const robotics::UrdfPrimitive& shape = row.ChosenPrimitive(kind);
        if (row.Operation(kind) == UrdfMeshOperation::Ignore) {
            meshPath.clear();
            return false;
        }
        // A link "left/arm" with a box gets "left_arm_box" plus the extension of the kind, and a
        // number-free name is not assumed: UniqueOutputPath settles clashes.
        const tarvo::Path destination = UniqueOutputPath(FileNameOf(row.linkName + "_" + ShapeName(shape.kind)),
                                                         TargetExtension(kind), folder, used);
        BuildShapeTask(tasks, meshPath, shape, destination, writer);
        return true;
    };
    // Takes the shorter list, so neither rows nor links are read past their end.
    const size_t count = std::min(options.rows.size(), bot.links.size());
    for (size_t i = 0; i < count; ++i) {
        const UrdfLinkMeshRow& row = options.rows[i];
        robotics::BotLinkPrefab& link = bot.links[i];
        // Both placements are saved before either is changed. If the render model comes from the
        // collision and the collision from the visual, the two are swapped; reading the link again
        // after the first assignment would give both the same placement.
        const auto renderScale = link.renderModelScale;
        const auto renderRotation = link.renderModelRotation;
        const auto renderTranslation = link.renderModelTranslation;
        const auto shapeScale = link.shapeScale;
        const auto shapeRotation = link.shapeRotation;
        const auto shapeTranslation = link.shapeTranslation;
        // A model taken from the other side brings that side's scale, rotation and translation
        // along, or it would sit in the wrong place on the link.
        if (row.renderOperation != UrdfMeshOperation::Ignore && row.renderSource == UrdfMeshSource::Collision) {
            link.renderModelScale = shapeScale;
            link.renderModelRotation = shapeRotation;
            link.renderModelTranslation = shapeTranslation;
        }
        const tarvo::Path renderSource = row.ChosenPath(UrdfOutputKind::Render);
        // No file but still a source means a shape, which is tessellated. A missing mesh has
        // neither and goes the other way, where its path is cleared.
        if (renderSource.IsEmpty() && row.HasSource(UrdfOutputKind::Render)) {
            renderTasks |= shapeTask(row, UrdfOutputKind::Render, link.renderModel, renderFolder, renderShape);
        } else {
            renderTasks |= meshTask(link.renderModel, renderSource, UrdfOutputKind::Render, row.renderOperation,
                                    renderFolder, renderConverter);
        }
        if (row.collisionOperation != UrdfMeshOperation::Ignore) {
            const bool fromVisual = row.collisionSource == UrdfMeshSource::Visual;
            link.shapeScale = fromVisual ? renderScale : shapeScale;
            link.shapeRotation = fromVisual ? renderRotation : shapeRotation;
            link.shapeTranslation = fromVisual ? renderTranslation : shapeTranslation;
        }
        const tarvo::Path collisionSource = row.ChosenPath(UrdfOutputKind::Collision);
        // True when the link collides with what the URDF gives for it; it decides below whether
        // its colliders are kept.
        const bool ownCollisions =
            row.collisionSource == UrdfMeshSource::Collision && row.collisionOperation != UrdfMeshOperation::Ignore;
        const tarvo::Span<const robotics::BotCollider> colliders(link.urdfColliders.data(), link.urdfColliders.size());
        // Auto is replaced by a type worked out from the colliders; a type that is already set is
        // left alone.
        if (ownCollisions && link.colliderType == tarvo::ColliderType::Auto) {
            link.colliderType = robotics::ColliderTypeOf(colliders);
        }
        if (ownCollisions && JoinsMeshes(colliders)) {
            // Several collisions with a mesh among them: one model of them all, as the C++ route
            // builds it, in the link frame.
            link.shapeScale = {1.0f, 1.0f, 1.0f};
            link.shapeRotation = tarvo::Quaternion{};
            link.shapeTranslation = {0.0f, 0.0f, 0.0f};
            const tarvo::Path destination =
                UniqueOutputPath(FileNameOf(row.linkName + "_collisions"), TargetExtension(UrdfOutputKind::Collision),
                                 collisionFolder, used);
            // A copy, because the tasks planned further down overwrite or clear the mesh paths in
            // link.urdfColliders, possibly while this one runs. The joined model must be built
            // from the source paths.
            const std::vector<robotics::BotCollider> joined = link.urdfColliders;
            AsyncTask task;
            task.name = "Create " + destination.GetFilename();
            task.work = OutputWork(
                std::make_shared<std::vector<std::string*>>(1, &link.shape), destination,
                [joined, destination, bakeSdf = options.bakeSdf, name = row.linkName] {
                    return WriteUrdfColliderModel({joined.data(), joined.size()}, destination, bakeSdf, name);
                },
                "Failed to create import asset: " + destination.ToString());
            tasks.push_back(std::move(task));
            collisionTasks = true;
        } else if (collisionSource.IsEmpty() && row.HasSource(UrdfOutputKind::Collision)) {
            collisionTasks |= shapeTask(row, UrdfOutputKind::Collision, link.shape, collisionFolder, collisionShape);
        } else {
            collisionTasks |= meshTask(link.shape, collisionSource, UrdfOutputKind::Collision, row.collisionOperation,
                                       collisionFolder, collisionConverter);
        }
        // The list is cleared before any of its mesh paths is given to a task, so no task is left
        // with a pointer into it.
        if (!ownCollisions) {
            // The link collides with what the user chose (its visual model) or with nothing.
            link.urdfColliders.clear();
            continue;
        }
        // The bot keeps each collider: shapes as they are, each mesh as its own model (a mesh the
        // link's shape already is, or that another link names, is written once).
        for (robotics::BotCollider& collider : link.urdfColliders) {
            if (collider.kind == robotics::BotColliderKind::Mesh) {
                // The collider's string is both source and target: the source path is built from
                // it now, and the task replaces the text later. A single mesh that the link's
                // shape also uses finds its entry in the shared map and adds no second file.
                collisionTasks |= meshTask(collider.mesh, tarvo::Path(collider.mesh), UrdfOutputKind::Collision,
                                           row.collisionOperation, collisionFolder, collisionConverter);
            }
        }
    }
    std::error_code ignored;
    // Folders are made before the tasks start, since these write straight into them, and just for
    // a kind that has something to write. An error here shows later as failed outputs.
    if (renderTasks) {
        std::filesystem::create_directories(renderFolder.AsFilesystemPath(), ignored);
    }
    if (collisionTasks) {
        std::filesystem::create_directories(collisionFolder.AsFilesystemPath(), ignored);
    }
    const tarvo::Path botFile = outputFolder / (options.botName + ".ordwin_bot");
    // Runs after the batch, when the mesh paths in bot hold their final values. It uses this
    // importer through the captured pointer, so the importer must outlive the batch; file and
    // folder are copies.
    finish = [this, botFile, output = outputFolder](tarvo::Path& assetPath) {
        bot.name = options.botName;
        // A collider whose model failed or was cancelled is left out, as a link's shape is.
        for (robotics::BotLinkPrefab& link : bot.links) {
            std::erase_if(link.urdfColliders, [](const robotics::BotCollider& collider) {
                return collider.kind == robotics::BotColliderKind::Mesh && collider.mesh.empty();
            });
        }
        {
            tarvo::ScopedError error;
            robotics::SaveToFile(bot, botFile.AsFilesystemPath(), error);
            if (!error.error.IsOK()) {
                TARVO_LOG_ERROR("Failed to save bot: %s", botFile.ToString().c_str());
                // Returning false makes CompleteImport skip the role folders and the loading of
                // the bot. Model files already written stay on disk.
                return false;
            }
        }
        // A root marker is added just where no bots root is found for the new file. Its error is
        // kept local, so failing to write it does not fail the import.
        if (!robotics::FindBotsRoot(botFile.AsFilesystemPath()).has_value()) {
            tarvo::ScopedError error;
            EnsureRootMarker(output, error);
        }
        assetPath = botFile;
        return true;
    };
    return true;
}

// ---- the options window

void UrdfImporter::ShowOptions() {
    // Without a loaded bot there is nothing to set; CanImport is false too, so the window offers
    // Cancel alone.
    if (!loaded) {
        ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(230, 100, 100, 255));
        ImGui::TextWrapped("Failed to load URDF: %s", loadFailure.empty() ? "it holds no link." : loadFailure.c_str());
        ImGui::PopStyleColor();
        return;
    }
    if (!ImGui::BeginTabBar("##UrdfImportTabs")) {
        return;
    }
    if (ImGui::BeginTabItem("General")) {
        ShowGeneralTab();
        ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem("Render Models")) {
        ShowModelsTab(UrdfOutputKind::Render);
        ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem("Collision Models")) {
        ShowModelsTab(UrdfOutputKind::Collision);
        ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
}

void UrdfImporter::ShowSdfOptions(bool sameLineFirst) {
    // Both options act during conversion, so they are greyed out while everything is to be copied.
    const bool copyAll = collisionOperationMode == UrdfOperationMode::CopyAll;
    if (sameLineFirst) {
        ImGui::SameLine(80.0f);
    }
    ImGui::BeginDisabled(copyAll);
    ImGui::Checkbox("Remesh", &options.remesh);
    ImGui::EndDisabled();
    // Tooltips need the flag, as ImGui does not report a disabled item as hovered by default.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::SetTooltip("Remesh the surface on conversion to produce a clean, watertight collision mesh.\nThis uses "
                          "default remeshing parameters; fine tuning can be done after import.");
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(copyAll);
    ImGui::Checkbox("Bake SDF", &options.bakeSdf);
    ImGui::EndDisabled();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::SetTooltip("Bake a signed distance field on conversion and store it with the collision mesh.\nThis uses "
                          "default SDF parameters; fine tuning can be done after import.");
    }
    // What each costs, beside them (remeshing is most of an import's time), in the window's text
    // colour as the World Joint's note is.
    ImGui::TextWrapped("Remesh runs the mesh helper once per collision mesh, 0.1 - 1.5 s each: most of the import's "
                       "time (a humanoid's 25 meshes, about 9 of 13 s one after another). Bake SDF adds a few "
                       "hundredths of a second a mesh. Up to %d conversions run at once.",
                       GetTaskLanes());
}

void UrdfImporter::ShowGeneralTab() {
    // Checked on each drawing, so that an edited name or a bot file that appears or goes in the
    // meantime is noticed. The colour follows the check, so a name typed in this frame is coloured
    // in the next.
    botExists = BotFileExists();
    const bool invalidName = !IsValidBotFileName(options.botName);
    if (botExists || invalidName) {
        ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0.5f, 0.0f, 0.0f, 1.0f));
    }
    InputText("Name", &options.botName);
    // The same condition as for the push above. Neither value may change in between, or ImGui's
    // colour stack would be left unbalanced.
    if (botExists || invalidName) {
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered()) {
            if (botExists) {
                ImGui::SetTooltip("A bot named \"%s\" already exists here.", options.botName.c_str());
            } else {
                ImGui::SetTooltip("A bot name must not be empty, \".\" or \"..\", nor hold \"/\" or \"\\\".");
            }
        }
    }
    if (!bot.joints.empty()) {
        // Edits the loaded bot directly, so the choice needs no copying in OnFinishImport and is
        // saved with the bot.
        JointTypeCombo("World Joint", &bot.joints[0].type, 2);
        // A Go1 imported on "Hard" hangs where it was placed: what the choice means is said here,
        // as plainly as the rest of the window's text (the faint colour of disabled text reads as
        // an empty band).
        ImGui::TextWrapped("\"Hard\" welds the robot's root link to the world (an arm on its base); \"Free\" lets "
                           "the robot move as a whole, so that a legged robot stands on the ground.");
    }
    for (const std::string& warning : warnings) {
        ImGui::TextColored(kWarningColor, "%s", kWarningGlyph);
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, kWarningColor);
        ImGui::TextWrapped("%s", warning.c_str());
        ImGui::PopStyleColor();
    }
    if (!missingMeshes.empty()) {
        ImGui::TextColored(kWarningColor, "%s", kWarningGlyph);
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, kWarningColor);
        ImGui::TextWrapped("%zu mesh file(s) the URDF names were not found; their links go without them (a link "
                           "without its visual mesh is drawn from its collision model):",
                           missingMeshes.size());
        for (const std::string& missing : missingMeshes) {
            ImGui::Bullet();
            ImGui::TextWrapped("%s", missing.c_str());
        }
        ImGui::PopStyleColor();
    }
    SeparatorText("Render (.glb)");
    // The Render and Collision sections use the same widget labels, "Source" and "Destination".
    // The ID scopes keep ImGui from treating them as the same widgets.
    ImGui::PushID("Render");
    ShowSourceSelector(UrdfOutputKind::Render);
    InputTextWithHint("Destination", "(root)", &options.renderFolder);
    ImGui::PopID();
    SeparatorText("Collision (.tarvo.h5)");
    ImGui::PushID("Tarvo");
    ShowSourceSelector(UrdfOutputKind::Collision);
    InputTextWithHint("Destination", "(root)", &options.collisionFolder);
    ShowSdfOptions(false);
    ImGui::PopID();
}

void UrdfImporter::ShowSourceSelector(UrdfOutputKind kind) {
    static const char* const kItems[] = {"Visual", "Collision", "Custom"};
    int mode = static_cast<int>(SourceMode(kind));
    if (ImGui::Combo("Source", &mode, kItems, 3)) {
        SourceMode(kind) = static_cast<UrdfSourceMode>(mode);
        // Source before operation: the default operation is worked out from the file the row has
        // then chosen. In the other order a row could keep "copy" for a source that needs
        // converting.
        ApplySourceMode(SourceMode(kind), kind);
        ApplyOperationMode(OperationMode(kind), kind);
    }
    int missing = 0;
    std::string list;
    for (const UrdfLinkMeshRow& row : options.rows) {
        if (IsSourceMissing(row, kind)) {
            ++missing;
            list += "\n" + row.linkName + ": " + row.ChosenRef(kind);
        }
        // The row's test covers its first element, so the further ones are added here to make the
        // count complete.
        for (const robotics::UrdfCollisionElement& element : FurtherCollisions(row, kind)) {
            if (IsCollisionMissing(element)) {
                ++missing;
                list += "\n" + row.linkName + ": " + element.reference;
            }
        }
    }
    if (missing != 0) {
        ImGui::SameLine();
        ImGui::TextColored(kWarningColor, "%s", kWarningGlyph);
        if (ImGui::IsItemHovered()) {
            ImGui::SetTooltip("%d source mesh(es) not found on disk:%s", missing, list.c_str());
        }
    }
}

void UrdfImporter::ShowModeSelectors(UrdfOutputKind kind) {
    int source = static_cast<int>(SourceMode(kind));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Source:");
    // The text after "##" is not shown but counts for the ID; without it the two "Custom" buttons
    // of this tab would share one.
    const char* const sourceLabels[] = {"Visual", "Collision", "Custom##source"};
    const char* const operationLabels[] = {"Convert All", "Copy All", "Custom##operation"};
    const float positions[] = {80.0f, 200.0f, 320.0f};
    for (int k = 0; k < 3; ++k) {
        ImGui::SameLine(positions[k]);
        ImGui::RadioButton(sourceLabels[k], &source, k);
    }
    // Written back in each frame, changed or not. The rows follow when ShowModelsTab applies the
    // modes right after.
    SourceMode(kind) = static_cast<UrdfSourceMode>(source);
    int operation = static_cast<int>(OperationMode(kind));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Operation:");
    for (int k = 0; k < 3; ++k) {
        ImGui::SameLine(positions[k]);
        ImGui::RadioButton(operationLabels[k], &operation, k);
    }
    OperationMode(kind) = static_cast<UrdfOperationMode>(operation);
}

// A line beneath the link's row for each further collision element: what the file names and
// that the row's operation is done to it too (a shape stays a shape).
void UrdfImporter::ShowFurtherCollisions(const UrdfLinkMeshRow& row, UrdfOutputKind kind) {
    // Indexed by the integer value of the operation, so the order of the texts must match the
    // enum.
    static const char* const kCollisionOps[] = {"Convert to H5", "Copy", "Ignore"};
    const tarvo::Span<const robotics::UrdfCollisionElement> further = FurtherCollisions(row, kind);
    for (size_t k = 0; k < further.size(); ++k) {
        const robotics::UrdfCollisionElement& element = further[k];
        const bool shape = element.shape.kind != robotics::UrdfPrimitiveKind::None;
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        if (IsCollisionMissing(element)) {
            ImGui::TextColored(kWarningColor, "%s", kWarningGlyph);
            if (ImGui::IsItemHovered()) {
                ImGui::SetTooltip("Source mesh not found on disk:\n%s", element.reference.c_str());
            }
        }
        ImGui::TableNextColumn();
        const std::string name = shape ? DescribeUrdfPrimitive(element.shape)
                                       : SourceDisplayName(tarvo::Path(element.resolved), element.reference);
        ImGui::AlignTextToFramePadding();
        // Numbers start at 2, since the link's own row is collision 1: k = 0 gives "Collision 2".
        ImGui::Text("Collision %d: %s", static_cast<int>(k) + 2, name.c_str());
        if (ImGui::IsItemHovered()) {
            ImGui::SetTooltip("%s", element.resolved.empty() ? name.c_str() : element.resolved.c_str());
        }
        ImGui::TableNextColumn();
        const int op = static_cast<int>(row.collisionOperation);
        // The shape test comes first, and a shape cannot be missing, so the middle case concerns
        // meshes that were not found: they are shown as ignored whatever the row's operation is.
        ImGui::TextDisabled("%s", shape && row.collisionOperation != UrdfMeshOperation::Ignore ? "Kept as a shape"
                                  : IsCollisionMissing(element)                                ? "Ignore"
                                                                                               : kCollisionOps[op]);
    }
}

void UrdfImporter::ShowModelsTab(UrdfOutputKind kind) {
    const bool render = kind == UrdfOutputKind::Render;
    ShowModeSelectors(kind);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Destination:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(300.0f);
    InputTextWithHint("##Destination", "(root)", render ? &options.renderFolder : &options.collisionFolder);
    if (!render) {
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted("Options:");
        ShowSdfOptions(true);
    }
    // Applied before the table is drawn, so that a mode switched above shows in the rows in the
    // same frame. In custom mode the calls leave the rows alone, which is what lets single choices
    // last from frame to frame.
    ApplySourceMode(SourceMode(kind), kind);
    ApplyOperationMode(OperationMode(kind), kind);
    const ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH |
                                  ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_ScrollY;
    if (!ImGui::BeginTable(render ? "##RenderModels" : "##TarvoModels", 3, flags, ImVec2(0.0f, 0.0f))) {
        // EndTable must not be called when BeginTable returns false. The frame style is pushed
        // after this point, so nothing has to be undone.
        return;
    }
    ImGui::TableSetupColumn("Link", ImGuiTableColumnFlags_WidthStretch, 2.0f);
    ImGui::TableSetupColumn("Source", ImGuiTableColumnFlags_WidthStretch, 3.0f);
    ImGui::TableSetupColumn("Operation", ImGuiTableColumnFlags_WidthStretch, 2.0f);
    // Keeps the header row in view while the links scroll.
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableHeadersRow();
    PushTransparentFrameStyle();
    const bool customSource = SourceMode(kind) == UrdfSourceMode::Custom;
    const bool customOperation = OperationMode(kind) == UrdfOperationMode::Custom;
    for (size_t i = 0; i < options.rows.size(); ++i) {
        UrdfLinkMeshRow& row = options.rows[i];
        // The combos carry the same labels in all rows, so the row index is needed to tell them
        // apart.
        ImGui::PushID(static_cast<int>(i));
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(row.linkName.c_str());
        if (!row.warnings.empty()) {
            std::string lines;
            for (const std::string& warning : row.warnings) {
                lines += (lines.empty() ? "" : "\n") + warning;
            }
            ImGui::SameLine();
            ImGui::TextColored(kWarningColor, "%s", kWarningGlyph);
            if (ImGui::IsItemHovered()) {
                ImGui::SetTooltip("%s", lines.c_str());
            }
        }
        if (IsSourceMissing(row, kind)) {
            ImGui::SameLine();
            ImGui::TextColored(kWarningColor, "%s", kWarningGlyph);
            if (ImGui::IsItemHovered()) {
                ImGui::SetTooltip("Source mesh not found on disk:\n%s", row.ChosenRef(kind).c_str());
            }
        }
        // Warns about a copy whose file is not in the engine's model format. Shapes have no path
        // and are left out.
        if (!render && row.collisionOperation == UrdfMeshOperation::Copy && !row.ChosenPath(kind).IsEmpty() &&
            !EndsWith(row.ChosenPath(kind).AsLowercaseString(), ".tarvo.h5")) {
            ImGui::SameLine();
            ImGui::TextColored(kWarningColor, "%s", kWarningGlyph);
            if (ImGui::IsItemHovered()) {
                ImGui::SetTooltip("Copy preserves source bytes. This source is not a .tarvo.h5 model, so the imported "
                                  "collision reference may fail to load.");
            }
        }
        // Source column.
        ImGui::TableNextColumn();
        // In ImGui a tiny negative width stretches the item to the right edge of the column.
        ImGui::SetNextItemWidth(-FLT_MIN);
        ImGui::BeginDisabled(!customSource);
        const std::string preview = row.ChosenRef(kind).empty()
                                        ? std::string("<none>")
                                        : SourceDisplayName(row.ChosenPath(kind), row.ChosenRef(kind));
        if (ImGui::BeginCombo("##Source", preview.c_str())) {
            // The entries refer to the row's fields and do not copy them, so they are valid just
            // within this pass of the loop.
            const struct {
                UrdfMeshSource source;
                const char* prefix;
                const tarvo::Path& path;
                const std::string& reference;
            } entries[] = {{UrdfMeshSource::Visual, "Visual: ", row.visualPath, row.visualRef},
                           {UrdfMeshSource::Collision, "Collision: ", row.collisionPath, row.collisionRef}};
            for (const auto& entry : entries) {
                // A side the URDF gives nothing for is not offered.
                if (entry.reference.empty()) {
                    continue;
                }
                const bool selected = row.Source(kind) == entry.source;
                const std::string label = entry.prefix + SourceDisplayName(entry.path, entry.reference);
                if (ImGui::Selectable(label.c_str(), selected)) {
                    row.Source(kind) = entry.source;
                }
                if (ImGui::IsItemHovered()) {
                    ImGui::SetTooltip("%s",
                                      entry.path.IsEmpty() ? entry.reference.c_str() : entry.path.ToString().c_str());
                }
                if (selected) {
                    ImGui::SetItemDefaultFocus();
                }
            }
            ImGui::EndCombo();
        }
        ImGui::EndDisabled();
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
            // Prefers the full path; a mesh that was not found shows the reference as the URDF has
            // it.
            const std::string tip = !row.ChosenPath(kind).IsEmpty() ? row.ChosenPath(kind).ToString()
                                    : !row.ChosenRef(kind).empty()  ? row.ChosenRef(kind)
                                                                    : std::string("<none>");
            ImGui::SetTooltip("%s", tip.c_str());
        }
        // Operation column.
        ImGui::TableNextColumn();
        // Done before the combo is drawn, so that a row whose source is missing shows "Ignore" and
        // plans no task, even if a mode or an earlier choice set something else.
        if (!row.HasSource(kind)) {
            row.Operation(kind) = UrdfMeshOperation::Ignore;
        }
        static const char* const kRenderOps[] = {"Convert to GLB", "Copy", "Ignore"};
        static const char* const kCollisionOps[] = {"Convert to H5", "Copy", "Ignore"};
        int op = static_cast<int>(row.Operation(kind));
        ImGui::SetNextItemWidth(-FLT_MIN);
        // Open to the user in custom mode alone, and then just for rows that have something to
        // convert or copy.
        ImGui::BeginDisabled(!customOperation || !row.HasSource(kind));
        if (ImGui::Combo("##Op", &op, render ? kRenderOps : kCollisionOps, 3)) {
            row.Operation(kind) = static_cast<UrdfMeshOperation>(op);
            // A shape has no file to copy: it is converted.
            if (row.ChosenPath(kind).IsEmpty() && row.Operation(kind) == UrdfMeshOperation::Copy) {
                row.Operation(kind) = UrdfMeshOperation::Convert;
            }
        }
        ImGui::EndDisabled();
        // Called after the row's third column and before PopID, so its lines follow directly
        // beneath the link and lie within the row's ID scope.
        ShowFurtherCollisions(row, kind);
        ImGui::PopID();
    }
    // Balances the push made before the loop, and must stay within the part reached when the table
    // was begun.
    PopTransparentFrameStyle();
    ImGui::EndTable();
}

} // namespace ordwin::studio
