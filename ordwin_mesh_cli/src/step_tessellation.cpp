// The helper's STEP module: Open CASCADE's reader and mesher, loaded only by the STEP operations.
// Free of CGAL's headers: Open CASCADE's Handle macro clashes with them.

#include <BRepAlgoAPI_Fuse.hxx>
#include <BRepMesh_IncrementalMesh.hxx>
#include <BRep_Tool.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <Poly_Triangulation.hxx>
#include <STEPControl_Reader.hxx>
#include <Standard_Failure.hxx>
#include <TopExp_Explorer.hxx>
#include <TopLoc_Location.hxx>
#include <TopTools_ListOfShape.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Face.hxx>
#include <TopoDS_Shape.hxx>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "modules.h"
#include "tarvo_mesh/mesh_cli_protocol.h"

namespace ordwin::mesh_cli {

namespace {

namespace cli = tarvo::mesh::cli;

constexpr char kUnreadable[] = "Failed to read STEP file.";

// Three things count as unreadable: a failed read, a file from which no root could be transferred,
// and a null result. Several roots come back as one compound shape.
bool ReadStep(const std::string& path, TopoDS_Shape& shape) {
    STEPControl_Reader reader;
    if (reader.ReadFile(path.c_str()) != IFSelect_RetDone || reader.TransferRoots() == 0) {
        return false;
    }
    shape = reader.OneShape();
    return !shape.IsNull();
}

// Touching solids fused into one, so that their shared faces are inside and not meshed.
TopoDS_Shape CombineSolids(const TopoDS_Shape& shape) {
    // The fuse needs two groups, so the first solid found is the argument and all later ones are
    // the tools. With no solid or a single one there is nothing to fuse and the shape is returned
    // as it is.
    TopTools_ListOfShape first;
    TopTools_ListOfShape rest;
    for (TopExp_Explorer it(shape, TopAbs_SOLID); it.More(); it.Next()) {
        (first.IsEmpty() ? first : rest).Append(it.Current());
    }
    if (rest.IsEmpty()) {
        return shape;
    }
    BRepAlgoAPI_Fuse fuse;
    fuse.SetArguments(first);
    fuse.SetTools(rest);
    fuse.Build();
    // A fuse that does not complete falls back to the unfused shape, so the call goes on with the
    // shared faces still in it.
    return fuse.IsDone() ? fuse.Shape() : shape;
}

// Joins points closer than the tolerance: the faces' meshes repeat the nodes of their shared edges.
class PointWelder {
public:
    // The tolerance is also the cell width and a divisor, so it must be positive.
    explicit PointWelder(double tolerance) : _cell(tolerance) {}

    // Returns the index of a stored point within the tolerance on every axis, or appends the
    // point. The first point stored keeps its coordinates; later ones take its index. The stored
    // indices refer to the coordinates vector, so every call on one welder must pass the same
    // vector.
    int32_t Add(double x, double y, double z, std::vector<double>& coordinates) {
        const int64_t key[3] = {Cell(x), Cell(y), Cell(z)};
        // Two points within one cell width can still fall in neighbouring cells, hence the search
        // over 27 of them. With tolerance 0.5, 0.9 is in cell 1 and 1.1 in cell 2 although they
        // are only 0.2 apart.
        for (int64_t dx = -1; dx <= 1; ++dx) {
            for (int64_t dy = -1; dy <= 1; ++dy) {
                for (int64_t dz = -1; dz <= 1; ++dz) {
                    auto found = _cells.find(Hash(key[0] + dx, key[1] + dy, key[2] + dz));
                    if (found == _cells.end()) {
                        continue;
                    }
                    for (int32_t index : found->second) {
                        const double* p = coordinates.data() + 3 * static_cast<size_t>(index);
                        // The map is keyed by the hash alone, so distant cells may share a bucket.
                        // This comparison decides, and a collision costs just some extra tests.
                        if (std::fabs(p[0] - x) <= _cell && std::fabs(p[1] - y) <= _cell && std::fabs(p[2] - z) <= _cell) {
                            return index;
                        }
                    }
                }
            }
        }
        const int32_t index = static_cast<int32_t>(coordinates.size() / 3);
        coordinates.insert(coordinates.end(), {x, y, z});
        // Filed under its own cell only, because the lookup already visits the neighbours.
        _cells[Hash(key[0], key[1], key[2])].push_back(index);
        return index;
    }

private:
    // Rounding down keeps the cells equally wide across zero, where a plain cast would put both
    // -0.4 and 0.4 of a cell into cell 0.
    int64_t Cell(double value) const { return static_cast<int64_t>(std::floor(value / _cell)); }
    // The casts to unsigned make negative cells and the overflowing products wrap in a defined
    // way.
    static uint64_t Hash(int64_t x, int64_t y, int64_t z) {
        return static_cast<uint64_t>(x) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(y) * 0xC2B2AE3D27D4EB4Full ^
               static_cast<uint64_t>(z) * 0x165667B19E3779F9ull;
    }
    double _cell;
    std::unordered_map<uint64_t, std::vector<int32_t>> _cells;
};

// Measures the shape's vertices, not its curved faces, which is enough for the scale of a
// tolerance. Vertices at (0, 0, 0) and (30, 40, 0) give 50.
double BoxDiagonal(const TopoDS_Shape& shape) {
    double low[3] = {INFINITY, INFINITY, INFINITY};
    double high[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (TopExp_Explorer it(shape, TopAbs_VERTEX); it.More(); it.Next()) {
        const gp_Pnt p = BRep_Tool::Pnt(TopoDS::Vertex(it.Current()));
        const double c[3] = {p.X(), p.Y(), p.Z()};
        for (int k = 0; k < 3; ++k) {
            low[k] = std::min(low[k], c[k]);
            high[k] = std::max(high[k], c[k]);
        }
    }
    double squares = 0.0;
    for (int k = 0; k < 3; ++k) {
        // Without vertices low stays above high on every axis, and the test makes the result 0
        // instead of infinity.
        squares += high[k] > low[k] ? (high[k] - low[k]) * (high[k] - low[k]) : 0.0;
    }
    return std::sqrt(squares);
}

// Meshes every face and joins them; how many faces gave no triangles goes to failedFaces.
bool Tessellate(const std::string& path, double linearDeflection, double angularDeflection, bool combineSolids,
                cli::MeshData& output, int& failedFaces, std::string& failure) {
    // Written as negations so that NaN is refused too.
    if (!(linearDeflection > 0.0) || !(angularDeflection > 0.0)) {
        failure = "STEP tessellation needs positive deflections.";
        return false;
    }
    TopoDS_Shape shape;
    if (!ReadStep(path, shape)) {
        failure = kUnreadable;
        return false;
    }
    // Fusing has to precede meshing, since the triangulations are stored on the faces of the shape
    // that is meshed.
    if (combineSolids) {
        shape = CombineSolids(shape);
    }
    // The constructor does the meshing and leaves the triangles on the shape's faces, where the
    // loop below picks them up. The first flag makes the linear deflection an absolute length, the
    // second keeps the work on one thread.
    BRepMesh_IncrementalMesh mesher(shape, linearDeflection, Standard_False, angularDeflection, Standard_False);
    // A billionth of the diagonal, and at least 1e-9: a part 2000 across welds within 2e-6. The
    // lower bound of 1 keeps the tolerance positive for a shape without extent.
    PointWelder welder(std::max(BoxDiagonal(shape), 1.0) * 1e-9);
    output = cli::MeshData();
    failedFaces = 0;
    for (TopExp_Explorer it(shape, TopAbs_FACE); it.More(); it.Next()) {
        const TopoDS_Face& face = TopoDS::Face(it.Current());
        TopLoc_Location location;
        const Handle(Poly_Triangulation) triangulation = BRep_Tool::Triangulation(face, location);
        // A face without triangles is counted and skipped; whether that is acceptable is left to
        // the caller.
        if (triangulation.IsNull() || triangulation->NbTriangles() == 0) {
            ++failedFaces;
            continue;
        }
        // The nodes are stored in the face's local frame, so they need its location before points
        // of different faces can be compared.
        const gp_Trsf transform = location.Transformation();
        // Open CASCADE numbers nodes and triangles from 1; the extra slot lets its numbers index
        // directly, with slot 0 unused.
        std::vector<int32_t> indexOf(static_cast<size_t>(triangulation->NbNodes()) + 1);
        for (int i = 1; i <= triangulation->NbNodes(); ++i) {
            const gp_Pnt p = triangulation->Node(i).Transformed(transform);
            indexOf[i] = welder.Add(p.X(), p.Y(), p.Z(), output.coordinates);
        }
        // The triangulation follows the underlying surface, not the face's orientation, so a
        // reversed face needs two corners swapped to keep its winding consistent with its
        // neighbours.
        const bool reversed = face.Orientation() == TopAbs_REVERSED;
        for (int t = 1; t <= triangulation->NbTriangles(); ++t) {
            int a = 0, b = 0, c = 0;
            triangulation->Triangle(t).Get(a, b, c);
            if (reversed) {
                std::swap(b, c);
            }
            const int32_t corners[3] = {indexOf[a], indexOf[b], indexOf[c]};
            // Welding can fold a sliver onto an edge.
            if (corners[0] != corners[1] && corners[1] != corners[2] && corners[2] != corners[0]) {
                output.connectivity.insert(output.connectivity.end(), corners, corners + 3);
            }
        }
    }
    // Tests the triangles, not the failure count: with some faces failed and others meshed the
    // result is still true.
    if (output.connectivity.empty()) {
        failure = "The STEP file holds no surface to mesh.";
        return false;
    }
    return true;
}

} // namespace

} // namespace ordwin::mesh_cli

extern "C" ORDWIN_MESH_CLI_MODULE_API bool ordwin_mesh_cli_tessellate_step(const std::string& path, double linearDeflection,
                                                                            double angularDeflection, bool combineSolids,
                                                                            tarvo::mesh::cli::MeshData& output,
                                                                            int& failedFaces, std::string& failure) {
    // Open CASCADE reports errors by throwing Standard_Failure, which becomes a failure text here
    // instead of crossing the module's C entry point.
    try {
        return ordwin::mesh_cli::Tessellate(path, linearDeflection, angularDeflection, combineSolids, output,
                                            failedFaces, failure);
    } catch (const Standard_Failure& caught) {
        failure = std::string("STEP tessellation failed: ") + caught.GetMessageString();
        return false;
    }
}
