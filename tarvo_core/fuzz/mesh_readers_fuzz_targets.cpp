/*
 * Runs a mesh reader over input bytes, checks that the result is a plain triangle mesh, then
 * writes that mesh and reads it back. Refused input passes at once. The consistency check has to
 * come before the round trip, because the corner comparison uses the mesh's indices without
 * checking them. STL is compared by corner positions, the other formats by whole-mesh equality.
 */
#include "mesh_readers_fuzz_targets.h"

#include <cmath>

#include "tarvo_core/geometry/model_utils_meshio.h"

namespace tarvo_fuzz {
namespace {

using tarvo::DynamicArray;
using tarvo::Error;
using tarvo::MeshData;
using tarvo::ModelData;
using tarvo::Span;
using tarvo::model::MeshFileEncoding;

// Used for the fuzz input and for the bytes written in RoundTrips, so both reads take the same
// path. Failure is reported through error alone.
void Load(MeshFormat format, Span<const char> bytes, ModelData& out, Error& error) {
    switch (format) {
    case MeshFormat::Obj:
        tarvo::model::LoadObjFromBytes(out, bytes, error);
        break;
    case MeshFormat::Stl:
        tarvo::model::LoadStlFromBytes(out, bytes, error);
        break;
    case MeshFormat::Ply:
        tarvo::model::LoadPlyFromBytes(out, bytes, error);
        break;
    case MeshFormat::Off:
        tarvo::model::LoadOffFromBytes(out, bytes, error);
        break;
    }
}

bool IsConsistentTriangleMesh(const ModelData& model) {
    // A model holding the same mesh and otherwise default values. Comparing the whole model with
    // it catches anything else the reader filled in, without naming the other members here.
    const ModelData onlyMesh = [&] {
        ModelData copy;
        copy.mesh = model.mesh;
        return copy;
    }();
    // The mesh is tested for presence first; the later conditions dereference it.
    if (!model.mesh || !(model == onlyMesh) || model.mesh->nodesPerElement != 3 || model.mesh->skinning ||
        model.mesh->coordinates.size() % 3 != 0 || model.mesh->connectivity.size() % 3 != 0) {
        return false;
    }
    // Three coordinates make a node: 9 coordinates give 3 nodes, so the valid indices are 0 to 2.
    const size_t nodeCount = model.mesh->coordinates.size() / 3;
    for (const float v : model.mesh->coordinates) {
        // A NaN would also defeat the exact comparisons later, as it is unequal to itself.
        if (!std::isfinite(v)) {
            return false;
        }
    }
    for (const int32_t index : model.mesh->connectivity) {
        // The negative test comes before the cast, which would turn -1 into a huge unsigned value.
        if (index < 0 || size_t(index) >= nodeCount) {
            return false;
        }
    }
    return true;
}

// The corner positions of every triangle in order: what an STL file keeps of a mesh.
bool SameTriangleCorners(const MeshData& a, const MeshData& b) {
    if (a.connectivity.size() != b.connectivity.size()) {
        return false;
    }
    for (size_t i = 0; i < a.connectivity.size(); ++i) {
        for (size_t axis = 0; axis < 3; ++axis) {
            // Positions are compared through the indices, so the two meshes may number their nodes
            // differently. Index 2 on axis 1, for example, reads coordinate 3 * 2 + 1 = 7. The
            // match is exact, with no tolerance.
            if (a.coordinates[3 * size_t(a.connectivity[i]) + axis] !=
                b.coordinates[3 * size_t(b.connectivity[i]) + axis]) {
                return false;
            }
        }
    }
    return true;
}

// Writes the mesh in one form of the format and reads it back; OBJ, PLY and OFF keep the mesh
// exactly, STL keeps the corners of every triangle.
bool RoundTrips(MeshFormat format, MeshFileEncoding encoding, const MeshData& mesh) {
    // The encoding matters for STL and PLY; the OBJ and OFF writers do not take one.
    const tarvo::MeshDataView view = tarvo::MakeMeshDataView(mesh);
    Error error;
    DynamicArray<char> bytes;
    switch (format) {
    case MeshFormat::Obj:
        bytes = tarvo::model::SaveObjToBytes(view, error);
        break;
    case MeshFormat::Stl:
        bytes = tarvo::model::SaveStlToBytes(view, encoding, error);
        break;
    case MeshFormat::Ply:
        bytes = tarvo::model::SavePlyToBytes(view, encoding, error);
        break;
    case MeshFormat::Off:
        bytes = tarvo::model::SaveOffToBytes(view, error);
        break;
    }
    ModelData back;
    Load(format, bytes, back, error);
    // One check after both steps, with the same error object passed to the writer and then the
    // reader. A missing mesh fails too, which keeps the dereference below valid.
    if (!error.IsOK() || !back.mesh) {
        return false;
    }
    return format == MeshFormat::Stl ? SameTriangleCorners(mesh, *back.mesh) : *back.mesh == mesh;
}

} // namespace

bool ReadMeshAndCheck(MeshFormat format, const uint8_t* data, size_t size, bool* loaded) {
    ModelData model;
    Error error;
    Load(format, Span<const char>(reinterpret_cast<const char*>(data), size), model, error);
    if (loaded != nullptr) {
        *loaded = error.IsOK();
    }
    // Refusing the input is a valid outcome, and the model is not looked at in that case.
    if (!error.IsOK()) {
        return true;
    }
    if (!IsConsistentTriangleMesh(model)) {
        return false;
    }
    // A welded STL or PLY mesh may have lost every triangle; such a mesh has no file of its own.
    if (model.mesh->connectivity.empty()) {
        // STL and PLY pass here without a round trip; an OBJ or OFF mesh without triangles that
        // its reader accepted fails the check.
        return format == MeshFormat::Stl || format == MeshFormat::Ply;
    }
    // STL and PLY must survive both encodings. OBJ and OFF stop after the first run, since a
    // second would repeat the same write.
    return RoundTrips(format, MeshFileEncoding::Ascii, *model.mesh) &&
           (format == MeshFormat::Obj || format == MeshFormat::Off ||
            RoundTrips(format, MeshFileEncoding::Binary, *model.mesh));
}

} // namespace tarvo_fuzz
