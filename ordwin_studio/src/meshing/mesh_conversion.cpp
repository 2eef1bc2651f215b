/*
 * Converts mesh files and in-memory sections into the two model files the program uses: GLB for
 * rendering and HDF5 engine models for collision. ConvertToGlb and ConvertToH5 choose a reader by
 * file extension, then hand over to WriteSectionsAsGlb and SaveEngineModel, which callers with
 * geometry already in memory can use directly. SaveEngineModel optionally remeshes, then
 * optionally bakes a signed distance grid, then saves, in that order. Unusable input and failed
 * writes return false, while a failed remesh or bake only drops that step.
 */
#include "meshing/mesh_conversion.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>

#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_mesh/mesh_operations.h"
#include "tarvo_renderer/utils/collada_reader.h"
#include "tarvo_renderer/utils/glb_reader.h"
#include "tarvo_renderer/utils/glb_writer.h"
#include "tarvo_renderer/utils/obj_io.h"
#include "tarvo_renderer/utils/stl_reader.h"

namespace ordwin::studio {

namespace {

// The last four characters of the lower-case path ("" for a shorter path).
std::string Suffix(const tarvo::Path& path) {
    // The dot is part of the result, so "Wheel.DAE" gives ".dae". A longer extension loses its dot
    // (".gltf" gives "gltf") and so matches none of the formats tested below.
    const std::string text = path.AsLowercaseString();
    return text.size() < 4 ? std::string() : text.substr(text.size() - 4);
}

// Alpha wrap with the helper's defaults, edges at 5 % of the mesh's size: a clean, closed surface
// for contact.
tarvo::mesh::SurfaceRemeshingParams CollisionRemeshingParams() {
    // The edge size is a fraction, not a length, because of relativeToMeshSize: a mesh of size 0.4
    // gets edges of about 0.02.
    tarvo::mesh::SurfaceRemeshingParams params;
    params.method = tarvo::mesh::SurfaceRemeshingMethod::AlphaWrap;
    params.edgeSize = static_cast<double>(0.05f);
    params.relativeToMeshSize = true;
    return params;
}

// The most nodes of the grid of a collider the engine builds itself; a grid baked here keeps to it.
constexpr double kMostGridNodes = double(1 << 17);

// The default grid, its cells made coarser where it would hold more nodes than the engine's own
// collider grids (a few small spheres spread over a foot: cells of a quarter of their edges over
// the whole foot, millions of nodes).
tarvo::GridSdfParams BakeParams(const tarvo::MeshData& mesh) {
    tarvo::GridSdfParams params;
    // The surface below is built from three indices per element, so any other mesh keeps the
    // default grid.
    if (mesh.nodesPerElement != 3) {
        return params;
    }
    tarvo::Error error;
    const tarvo::TriangularMesh surface(tarvo::AsPoints(mesh.coordinates), tarvo::AsElements<3>(mesh.connectivity),
                                        error);
    const tarvo::GridSdfLayout layout = tarvo::ComputeGridSdfLayout(surface, params, error);
    // A layout that cannot be computed is no failure here: the defaults are returned and the bake
    // itself reports what goes wrong.
    if (!error.IsOK()) {
        return params;
    }
    tarvo::NdArray<float, 3> cell = layout.cell;
    // Example with a small minimum resolution: extents of 1 and cells of 0.01 give 101 nodes an
    // axis, 1030301 in all, against a limit of 131072. The cells grow by 1.988 to 52 nodes an axis
    // (140608, still too many), then by the least factor 1.0625 to 49 (117649), which fits. The
    // round limit ends the loop even where the minimum resolution alone exceeds the node limit and
    // coarser cells no longer help.
    for (int round = 0; round < 64; ++round) {
        double nodes = 1.0;
        for (int k = 0; k < 3; ++k) {
            const double extent = double(layout.bounds.max[k] - layout.bounds.min[k]);
            // An axis of n cells has n + 1 nodes, and it never counts fewer cells than the minimum
            // resolution, nor fewer than one, so a flat mesh still has a valid count.
            nodes *=
                std::max(std::ceil(extent / double(cell[k])), double(std::max(params.minGridResolution[k], 1))) + 1.0;
        }
        if (!(nodes > kMostGridNodes)) {
            break;
        }
        // The cube root spreads the excess evenly over three axes. Rounding up to whole cells can
        // leave the count just above the limit, where the root is almost 1; the least factor keeps
        // each round making real progress.
        const float grow = std::max(1.0625f, float(std::cbrt(nodes / kMostGridNodes)));
        for (int k = 0; k < 3; ++k) {
            cell[k] *= grow;
        }
        // Set only once the cells have grown, so a grid that fits at the first count keeps the
        // default resolution mode.
        params.resolutionMode = tarvo::GridSdfResolutionMode::Explicit;
        params.resolutionDelta = cell;
    }
    return params;
}

} // namespace

bool ConvertToGlb(const tarvo::Path& input, const tarvo::Path& output,
                  const std::optional<tarvo::CoordinateSpaceConverter>& converter) {
    const std::string suffix = Suffix(input);
    const std::string path = input.ToString();
    std::vector<tarvo_renderer::MeshSection> sections;
    if (suffix == ".dae") {
        sections = tarvo_renderer::ReadColladaFromFile(path.c_str());
    } else if (suffix == ".obj") {
        sections = tarvo_renderer::ReadObjFromFile(path.c_str());
    } else if (suffix == ".stl") {
        sections = tarvo_renderer::ReadStlFromFile(path.c_str());
    } else {
        TARVO_LOG_WARNING("ConvertToGlb supports only .dae, .obj, and .stl inputs; skipping '%s'.\n", path.c_str());
        return false;
    }
    // The readers' result is judged by its sections alone: an unreadable file and a file without
    // geometry both end here.
    if (sections.empty()) {
        TARVO_LOG_WARNING("Failed to parse mesh file '%s'.\n", path.c_str());
        return false;
    }
    // Converted before the writer fills in missing normals, so those are computed from the final
    // positions.
    if (converter.has_value()) {
        tarvo_renderer::ConvertMeshSectionsSpace(sections, *converter);
    }
    return WriteSectionsAsGlb(sections, output, path);
}

bool WriteSectionsAsGlb(std::vector<tarvo_renderer::MeshSection>& sections, const tarvo::Path& output,
                        const std::string& name) {
    for (tarvo_renderer::MeshSection& section : sections) {
        // The size test also catches sections that claim normals but do not have one for every
        // position. The caller's sections are changed in place.
        if (!section.hasNormals || section.normals.size() != section.positions.size()) {
            tarvo_renderer::ComputeVertexNormalsAreaWeighted(section.positions, section.indices, section.normals);
            section.hasNormals = true;
        }
    }
    // The whole file is built in memory before the output is opened, since opening truncates: a
    // mesh without geometry leaves an existing file untouched.
    const std::vector<uint8_t> glb = tarvo_renderer::BuildGlbFromMeshSections(sections);
    if (glb.empty()) {
        TARVO_LOG_WARNING("Mesh '%s' produced no GLB geometry.\n", name.c_str());
        return false;
    }
    std::ofstream stream(output.AsFilesystemPath(), std::ios::binary | std::ios::trunc);
    if (!stream) {
        TARVO_LOG_ERROR("Failed to open '%s' for writing.\n", output.ToString().c_str());
        return false;
    }
    stream.write(reinterpret_cast<const char*>(glb.data()), static_cast<std::streamsize>(glb.size()));
    // Closed explicitly before the check, because buffered bytes may only reach the disk here. A
    // full disk would otherwise go unnoticed in the destructor.
    stream.close();
    return !stream.fail();
}

tarvo::ModelData MeshSectionsToModelData(const std::vector<tarvo_renderer::MeshSection>& sections,
                                         const std::optional<tarvo::CoordinateSpaceConverter>& converter) {
    tarvo::MeshData mesh = tarvo_renderer::JoinMeshSections(sections);
    tarvo::ModelData model;
    if (converter.has_value() && !mesh.coordinates.empty()) {
        tarvo::Error error;
        converter->TransformPoints(tarvo::Span<float>(mesh.coordinates.data(), mesh.coordinates.size()), error);
    }
    // Without both vertices and elements the model keeps no mesh at all; SaveEngineModel
    // recognises that and refuses to save it.
    if (!mesh.coordinates.empty() && !mesh.connectivity.empty()) {
        model.mesh = std::move(mesh);
    }
    return model;
}

bool ConvertToH5(const tarvo::Path& input, const tarvo::Path& output,
                 const std::optional<tarvo::CoordinateSpaceConverter>& converter, bool remesh, bool bakeSdf) {
    const std::string suffix = Suffix(input);
    const std::string path = input.ToString();
    tarvo::ScopedError error;
    tarvo::ModelData model;
    if (suffix == ".stl" || suffix == ".obj" || suffix == ".off" || suffix == ".ply") {
        model = tarvo::model_utils::LoadFromFile(path, error);
        if (!error.error.IsOK()) {
            return false;
        }
    } else if (suffix == ".dae" || suffix == ".glb") {
        // These two formats arrive as render sections and are joined into a single mesh, so the
        // collision model does not keep the division into sections.
        const std::vector<tarvo_renderer::MeshSection> sections = suffix == ".dae"
                                                                      ? tarvo_renderer::ReadColladaFromFile(path.c_str())
                                                                      : tarvo_renderer::ReadGlbFromFile(path.c_str());
        if (sections.empty()) {
            TARVO_LOG_WARNING(suffix == ".dae" ? "Failed to parse COLLADA file '%s'.\n" : "Failed to parse GLB file '%s'.\n",
                              path.c_str());
            return false;
        }
        model = MeshSectionsToModelData(sections, converter);
    } else {
        TARVO_LOG_WARNING("ConvertToH5 supports only .stl, .obj, .off, .ply, .dae, and .glb inputs; skipping '%s'.\n",
                          path.c_str());
        return false;
    }
    return SaveEngineModel(model, output, remesh, bakeSdf, path);
}

bool SaveEngineModel(tarvo::ModelData& model, const tarvo::Path& output, bool remesh, bool bakeSdf,
                     const std::string& name) {
    // Everything below dereferences the mesh, so this check must stay first.
    if (!model.mesh.has_value()) {
        TARVO_LOG_WARNING("Mesh '%s' produced no usable geometry.\n", name.c_str());
        return false;
    }
    // Remeshing comes before baking so that the distance grid describes the surface that is saved.
    // Meshes of other than three nodes per element skip it.
    if (remesh && model.mesh->nodesPerElement == 3) {
        tarvo::ScopedError remeshError;
        tarvo::MeshData remeshed =
            tarvo::mesh::RemeshSurface(tarvo::MakeMeshDataView(*model.mesh), CollisionRemeshingParams(), remeshError);
        if (!remeshError.error.IsOK()) {
            TARVO_LOG_WARNING("Mesh remesh failed for '%s'; saving original geometry.\n", name.c_str());
        } else {
            // Replaced only on success, so a failed remesh leaves the original geometry in place
            // for the bake and the save.
            model.mesh = std::move(remeshed);
        }
    }
    if (bakeSdf) {
        tarvo::ScopedError bakeError;
        // The grid parameters are taken from the mesh as it is now, after any remesh. A failed
        // bake does not change the return value, which depends on the save alone.
        tarvo::model_utils::BakeSdf(model, BakeParams(*model.mesh), bakeError);
        if (!bakeError.error.IsOK()) {
            TARVO_LOG_WARNING("SDF bake failed for '%s'; saving without an SDF.\n", name.c_str());
        }
    }
    // Tasks that run side by side (an import's) write their files one at a time: the HDF5 library
    // is one process-wide state.
    static std::mutex saving;
    // Taken only after the remesh and the bake, so that the slow work still runs side by side and
    // just the writing waits. The lock is held until the function returns.
    const std::lock_guard<std::mutex> lock(saving);
    tarvo::ScopedError error;
    tarvo::model_utils::SaveToFile(model, output.ToString(), tarvo::FileFormat::Hdf5, error);
    return error.error.IsOK();
}

} // namespace ordwin::studio
