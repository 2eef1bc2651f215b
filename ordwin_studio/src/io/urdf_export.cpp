/*
 * Exports a bot as a URDF with its meshes beside it, in two steps. PlanUrdfExport works out the
 * output files without touching the disk and rewrites the mesh paths in its own copy of the bot;
 * WriteUrdfExport then carries the plan out. FilesReplacedBy can be asked in between, to learn
 * what would be overwritten. The writer checks the bot and reads the meshes to convert first, then
 * writes meshes, and the URDF last. The output path ties the steps together: it names the file,
 * and it is also the key by which a colour read from a mesh finds its link.
 */
#include "io/urdf_export.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "meshing/mesh_conversion.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/geometry/model_utils_meshio.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_core/utils/file_utils.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_renderer/utils/collada_reader.h"
#include "tarvo_renderer/utils/glb_reader.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace ordwin::studio {

namespace {

namespace fs = std::filesystem;

// The comparison is case-sensitive, so callers pass lowercased text and a lowercase suffix.
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsEngineModel(const tarvo::Path& path) {
    return EndsWith(path.AsLowercaseString(), ".h5");
}

// The name of the source without its extension; an engine model loses its ".tarvo.h5" whole.
std::string BaseName(const tarvo::Path& source) {
    // The test runs on the lowercased path but the cut on the original name, so the case of the
    // rest survives: "Arm.Tarvo.H5" loses 9 characters and gives "Arm".
    const std::string file = source.GetFilename();
    if (EndsWith(source.AsLowercaseString(), ".tarvo.h5")) {
        return file.substr(0, file.size() - std::string(".tarvo.h5").size());
    }
    return source.GetStem();
}

// The extension the output of a source has: its own for a copy, else the role's mesh format.
std::string OutputExtension(const tarvo::Path& source, UrdfMeshRole role, bool keepEngineModels) {
    const std::string lower = source.AsLowercaseString();
    // The extension is returned as the source spells it, so "arm.STL" stays ".STL". This holds for
    // both roles: an OBJ used for collision stays an OBJ.
    if (EndsWith(lower, ".obj") || EndsWith(lower, ".stl")) {
        return source.GetExtension();
    }
    // Keeping engine models applies to collision alone. As a render model "arm.tarvo.h5" becomes
    // ".obj" whatever the flag says.
    if (role == UrdfMeshRole::Collision && keepEngineModels && IsEngineModel(source)) {
        return EndsWith(lower, ".tarvo.h5") ? std::string(".tarvo.h5") : source.GetExtension();
    }
    return role == UrdfMeshRole::Render ? ".obj" : ".stl";
}

// Decides from the two extensions alone whether the bytes can be copied. "a.STL" to "a.stl" is a
// copy, and so is a kept "a.tarvo.h5", since both ends match ".h5"; "a.glb" to "a.obj" is not.
bool IsCopy(const UrdfMeshOutput& mesh) {
    const std::string source = mesh.source.AsLowercaseString();
    const std::string output = mesh.output.AsLowercaseString();
    for (const char* extension : {".obj", ".stl", ".h5"}) {
        if (EndsWith(source, extension) && EndsWith(output, extension)) {
            return true;
        }
    }
    return false;
}

// Compares the files on disk, not the spelling of the paths. When the output does not exist the
// call reports no match, so a first export treats source and output as different files.
bool SameFile(const tarvo::Path& a, const tarvo::Path& b) {
    std::error_code error;
    return fs::equivalent(a.AsFilesystemPath(), b.AsFilesystemPath(), error);
}

// The triangles of a model file: its mesh, or the visual mesh of a volume mesh.
std::optional<tarvo::MeshData> SurfaceOf(tarvo::ModelData& model) {
    // The mesh is moved out, so the model must not be used for its triangles afterwards. Elements
    // with another node count than 3 are passed over.
    if (model.mesh.has_value() && model.mesh->nodesPerElement == 3) {
        return std::move(model.mesh);
    }
    if (model.visualMesh.has_value() && model.visualMesh->nodesPerElement == 3) {
        return std::move(model.visualMesh);
    }
    return std::nullopt;
}

// A source's triangles in the URDF's axes ("FLU"): the mesh, and for a GLB or COLLADA file (in the
// render space) also its sections, which keep the normals the model is drawn with.
struct SourceMesh {
    tarvo::MeshData mesh;
    std::vector<tarvo_renderer::MeshSection> sections;
};

// The source read; firstColor is the first section's base colour of a file that has sections.
std::optional<SourceMesh> ReadMesh(const tarvo::Path& source, std::optional<tarvo::NdArray<float, 4>>& firstColor,
                                   tarvo::Error& error) {
    const std::string lower = source.AsLowercaseString();
    const std::string path = source.ToString();
    if (EndsWith(lower, ".glb") || EndsWith(lower, ".dae")) {
        SourceMesh read;
        read.sections = EndsWith(lower, ".glb") ? tarvo_renderer::ReadGlbFromFile(path.c_str())
                                                : tarvo_renderer::ReadColladaFromFile(path.c_str());
        // The readers' default grey is what a mesh without a material shows: no colour of its own.
        if (!read.sections.empty() && read.sections.front().hasMaterial &&
            read.sections.front().baseColor != tarvo_renderer::MeshSection().baseColor) {
            const auto& color = read.sections.front().baseColor;
            firstColor = tarvo::NdArray<float, 4>{color[0], color[1], color[2], color[3]};
        }
        // Both spaces carry the same second value, so the conversion changes the axes and nothing
        // else. It must run before the sections are joined, so that the joined mesh and the kept
        // sections agree.
        const tarvo::CoordinateSpaceConverter furToFlu(tarvo::CoordinateSpace{tarvo::CoordinateSpaceAxes::FUR, 1.0},
                                                       tarvo::CoordinateSpace{tarvo::CoordinateSpaceAxes::FLU, 1.0});
        tarvo_renderer::ConvertMeshSectionsSpace(read.sections, furToFlu);
        tarvo::ModelData model = MeshSectionsToModelData(read.sections, std::nullopt);
        if (std::optional<tarvo::MeshData> mesh = SurfaceOf(model)) {
            read.mesh = std::move(*mesh);
            return read;
        }
    } else {
        // The loader reports into its own error, so that the caller sees the one message set at
        // the end whether the file was unreadable or held no triangles.
        tarvo::Error readError;
        tarvo::ModelData model = tarvo::model_utils::LoadFromFile(path, readError);
        if (readError.IsOK()) {
            if (std::optional<tarvo::MeshData> mesh = SurfaceOf(model)) {
                return SourceMesh{std::move(*mesh), {}};
            }
        }
    }
    TARVO_LOG_ERROR("A mesh of the bot has no triangles to write for URDF: %s", path.c_str());
    TARVO_SET_ERROR(error, "A mesh of the bot has no triangles to write for URDF.");
    return std::nullopt;
}

// Whether every section holds one normal per vertex.
bool HasEveryNormal(const std::vector<tarvo_renderer::MeshSection>& sections) {
    return !sections.empty() && std::all_of(sections.begin(), sections.end(), [](const tarvo_renderer::MeshSection& s) {
        // Both arrays are flat lists of floats, three per vertex, so equal lengths mean one normal
        // for each position. ObjWithNormals relies on this when it reads normals at position
        // offsets.
        return s.hasNormals && s.normals.size() == s.positions.size();
    });
}

// The sections as OBJ text with their normals ("vn", and faces as "v//vn"), so that a model drawn
// smooth is drawn smooth again when the URDF is imported.
std::string ObjWithNormals(const std::vector<tarvo_renderer::MeshSection>& sections) {
    std::string text = "# Exported by Ordwin\n";
    char scratch[64];
    const auto append = [&](const char* tag, const std::vector<float>& values, size_t at) {
        text += tag;
        for (size_t k = 0; k < 3; ++k) {
            text += ' ';
            // to_chars writes the shortest text that reads back as the same float and ignores the
            // locale, so the decimal sign stays a point. 64 characters are ample for a float.
            text.append(scratch, std::to_chars(scratch, scratch + sizeof scratch, values[at + k]).ptr);
        }
        text += '\n';
    };
    // OBJ indices start at 1 and run on through the whole file, while section indices start at 0
    // in each section. After a first section of 4 vertices base is 5, so index 0 of the next one
    // is written as 5.
    int64_t base = 1;
    for (const tarvo_renderer::MeshSection& section : sections) {
        // As the joined mesh takes them: a section without triangles or without corners adds none.
        if (section.positions.empty() || section.indices.empty()) {
            continue;
        }
        const size_t vertices = section.positions.size() / 3;
        for (size_t v = 0; v < vertices; ++v) {
            append("v", section.positions, 3 * v);
            append("vn", section.normals, 3 * v);
        }
        // Indices are taken in threes; one or two left over at the end form no face.
        for (size_t t = 0; t + 2 < section.indices.size(); t += 3) {
            text += 'f';
            for (size_t k = 0; k < 3; ++k) {
                const std::string corner = std::to_string(base + section.indices[t + k]);
                text += ' ' + corner + "//" + corner;
            }
            text += '\n';
        }
        // Vertices and normals are written in pairs, so a single running base serves both numbers
        // of "v//vn".
        base += static_cast<int64_t>(vertices);
    }
    return text;
}

// A render model as OBJ: with its normals where the source has them.
void WriteRenderObj(const SourceMesh& mesh, const std::string& output, tarvo::Error& error) {
    // One section without full normals sends the whole model down the plain route, which writes
    // the joined mesh.
    if (!HasEveryNormal(mesh.sections)) {
        tarvo::model::SaveObjToFile(tarvo::MakeMeshDataView(mesh.mesh), output, error);
        return;
    }
    const std::string text = ObjWithNormals(mesh.sections);
    if (!tarvo::ReplaceFileContents(output, tarvo::Span<const char>(text.data(), text.size()))) {
        TARVO_SET_ERROR(error, "Failed to write a mesh for URDF.");
    }
}

} // namespace

UrdfExportPlan PlanUrdfExport(const robotics::BotPrefab& bot, const tarvo::Path& urdf, bool keepEngineModels) {
    UrdfExportPlan plan;
    plan.urdf = urdf;
    plan.bot = bot;
    const tarvo::Path folder = urdf.GetParentPath() / "meshes";
    // A source and its output format give one file, however many links name it.
    std::map<std::pair<tarvo::Path, std::string>, tarvo::Path> outputs;
    std::set<tarvo::Path> used;
    const auto outputOf = [&](const std::string& model, UrdfMeshRole role) {
        const tarvo::Path source(model);
        const std::string extension = OutputExtension(source, role, keepEngineModels);
        // The extension is lowercased in the key, so outputs that differ just in its case count as
        // one format. The role is not part of the key: an OBJ that serves as both render and
        // collision model is copied once, under the role that asked first.
        const std::pair<tarvo::Path, std::string> key{source, tarvo::Path(extension).AsLowercaseString()};
        if (const auto found = outputs.find(key); found != outputs.end()) {
            return found->second;
        }
        const std::string base = BaseName(source);
        tarvo::Path output = folder / (base + extension);
        // Counting starts at 2: a second "arm" from another folder becomes "arm_2.stl", a third
        // "arm_3.stl". The check is made against this plan's names, not against files on disk.
        for (int n = 2; used.count(output) > 0; ++n) {
            output = folder / (base + "_" + std::to_string(n) + extension);
        }
        used.insert(output);
        outputs.emplace(key, output);
        plan.meshes.push_back({source, output, role});
        return output;
    };
    // The links changed here are those of the plan's copy; the caller's bot keeps its source
    // paths.
    for (robotics::BotLinkPrefab& link : plan.bot.links) {
        if (!link.renderModel.empty()) {
            link.renderModel = outputOf(link.renderModel, UrdfMeshRole::Render).ToString();
        }
        if (!link.shape.empty()) {
            link.shape = outputOf(link.shape, UrdfMeshRole::Collision).ToString();
        }
        for (robotics::BotCollider& collider : link.urdfColliders) {
            if (collider.kind == robotics::BotColliderKind::Mesh && !collider.mesh.empty()) {
                collider.mesh = outputOf(collider.mesh, UrdfMeshRole::Collision).ToString();
            }
        }
    }
    return plan;
}

std::vector<tarvo::Path> FilesReplacedBy(const UrdfExportPlan& plan) {
    std::vector<tarvo::Path> replaced;
    std::error_code error;
    if (fs::exists(plan.urdf.AsFilesystemPath(), error)) {
        replaced.push_back(plan.urdf);
    }
    for (const UrdfMeshOutput& mesh : plan.meshes) {
        if (fs::exists(mesh.output.AsFilesystemPath(), error) && !SameFile(mesh.source, mesh.output)) {
            replaced.push_back(mesh.output);
        }
    }
    return replaced;
}

void WriteUrdfExport(const UrdfExportPlan& plan, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // Checked before any mesh is written, so that a bot URDF cannot hold leaves no files.
    robotics::BotPrefab bot = plan.bot;
    robotics::CheckBotForUrdf(bot, error);
    if (!error.IsOK()) {
        return;
    }
    // Every mesh read before anything is written, so that a model that cannot be read leaves no
    // files either.
    std::vector<std::optional<SourceMesh>> surfaces(plan.meshes.size());
    std::map<tarvo::Path, std::optional<tarvo::NdArray<float, 4>>> colors;
    for (size_t i = 0; i < plan.meshes.size(); ++i) {
        const UrdfMeshOutput& mesh = plan.meshes[i];
        if (SameFile(mesh.source, mesh.output) || IsCopy(mesh)) {
            continue;
        }
        std::optional<tarvo::NdArray<float, 4>> color;
        surfaces[i] = ReadMesh(mesh.source, color, error);
        if (!surfaces[i].has_value()) {
            return;
        }
        if (mesh.role == UrdfMeshRole::Render) {
            // Stored even when the mesh has no colour of its own; the link then receives an empty
            // value and stays without one.
            colors[mesh.output] = color;
        }
    }
    std::error_code folderError;
    if (!plan.meshes.empty()) {
        // One call is enough, since the plan puts all its meshes into the same folder. A failure
        // is not reported here but shows when the first file cannot be written.
        fs::create_directories(plan.meshes.front().output.GetParentPath().AsFilesystemPath(), folderError);
    }
    for (size_t i = 0; i < plan.meshes.size(); ++i) {
        const UrdfMeshOutput& mesh = plan.meshes[i];
        // Writing a file onto itself is skipped, as when a bot is exported again beside the meshes
        // it already uses.
        if (SameFile(mesh.source, mesh.output)) {
            continue;
        }
        const std::string output = mesh.output.ToString();
        if (!surfaces[i].has_value()) {
            std::error_code copyError;
            fs::copy_file(mesh.source.AsFilesystemPath(), mesh.output.AsFilesystemPath(),
                          fs::copy_options::overwrite_existing, copyError);
            if (copyError) {
                TARVO_LOG_ERROR("Failed to copy a mesh for URDF: %s -> %s", mesh.source.ToString().c_str(),
                                output.c_str());
                TARVO_SET_ERROR(error, "Failed to copy a mesh for URDF.");
                return;
            }
            continue;
        }
        if (mesh.role == UrdfMeshRole::Render) {
            WriteRenderObj(*surfaces[i], output, error);
        } else {
            tarvo::model::SaveStlToFile(tarvo::MakeMeshDataView(surfaces[i]->mesh), output,
                                        tarvo::model::MeshFileEncoding::Binary, error);
        }
        if (!error.IsOK()) {
            TARVO_LOG_ERROR("Failed to write a mesh for URDF: %s", output.c_str());
            return;
        }
    }
    for (robotics::BotLinkPrefab& link : bot.links) {
        // A colour the link already has wins over the one from the file. The lookup works because
        // the plan stored the output path as the link's render model.
        if (!link.color.has_value() && !link.renderModel.empty()) {
            if (const auto found = colors.find(tarvo::Path(link.renderModel)); found != colors.end()) {
                link.color = found->second;
            }
        }
    }
    // Comes last, so after a failed mesh no URDF is written that would name it.
    robotics::SaveToUrdfFile(bot, plan.urdf.AsFilesystemPath(), error);
}

} // namespace ordwin::studio
