/*
 * Measures a triangle mesh: vertex and triangle counts, edge lengths, corner angles, whether it is
 * closed, and optionally its distance to a reference mesh. ComputeMeshStatistics checks the shape
 * and the index range first, because the later loops read vertices without a check of their own.
 * Edges and angles are then gathered into arrays that Summarise reduces to minimum, maximum, mean
 * and deviation. Only the distance leaves this code, as a request through InvokeMeshCli. Failures
 * go into the caller's error, and the result is then a default MeshStatistics with no partial
 * figures.
 */
#include "tarvo_mesh/mesh_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "mesh_cli_messages.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_mesh/mesh_cli_adapter.h"
#include "tarvo_mesh/mesh_cli_client.h"

namespace tarvo::mesh {

namespace {

// 180 over pi rounded to a float: the studio's degrees have always been this, about 2.8e-8
// relative below the exact ones.
constexpr double kDegreesPerRadian = 57.29577791868205;

struct MeshMessages {
    const char* notTriangles;
    const char* noVertices;
    const char* noFaces;
};

// The input and the reference go through the same checks; separate texts let the error tell which
// of the two meshes failed.
constexpr MeshMessages kInputMessages{messages::kNotTriangles, messages::kMeshHasNoVertices,
                                      messages::kMeshHasNoFaces};
constexpr MeshMessages kReferenceMessages{messages::kReferenceNotTriangles, messages::kReferenceHasNoVertices,
                                          messages::kReferenceHasNoFaces};

// All three checks run; the first failure is the one recorded.
bool CheckTriangleMesh(const tarvo::MeshDataView& mesh, const MeshMessages& texts, tarvo::Error& error) {
    const bool ok = mesh.nodesPerElement == 3 && mesh.coordinates.size() != 0 && mesh.connectivity.size() != 0;
    if (mesh.nodesPerElement != 3) {
        TARVO_SET_ERROR(error, texts.notTriangles);
    }
    if (mesh.coordinates.size() == 0) {
        TARVO_SET_ERROR(error, texts.noVertices);
    }
    if (mesh.connectivity.size() == 0) {
        TARVO_SET_ERROR(error, texts.noFaces);
    }
    return ok;
}

// Takes two passes, since the deviation needs the finished mean. An empty array returns the
// default summary, which also avoids reading values[0] and dividing by zero. For 1 and 3 the mean
// is 2, the squares add up to 2 and the deviation is 1.
ValueSummary Summarise(const tarvo::DynamicArray<double>& values) {
    ValueSummary summary;
    if (values.empty()) {
        return summary;
    }
    const double n = static_cast<double>(values.size());
    double sum = 0.0;
    summary.minimum = values[0];
    summary.maximum = values[0];
    for (double value : values) {
        sum += value;
        summary.minimum = std::min(summary.minimum, value);
        summary.maximum = std::max(summary.maximum, value);
    }
    summary.mean = sum / n;
    double squares = 0.0;
    for (double value : values) {
        squares += (value - summary.mean) * (value - summary.mean);
    }
    // The population form: over n, not n - 1.
    summary.standardDeviation = std::sqrt(squares / n);
    return summary;
}

struct Point {
    double x, y, z;
};

// The index must already be known to lie in range. Widening to double is exact, so differences and
// products are computed in double precision.
Point VertexAt(const tarvo::MeshDataView& mesh, int32_t index) {
    const float* p = mesh.coordinates.data() + 3 * static_cast<size_t>(index);
    return {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
}

// The mesh has been checked by the caller, the reference has not. Both are converted and written
// mesh first, then reference. The 0.0 returned on failure is no distance: the error decides.
double HausdorffDistance(const tarvo::MeshDataView& mesh, const tarvo::MeshDataView& reference, tarvo::Error& error) {
    CheckTriangleMesh(reference, kReferenceMessages, error);
    const cli::MeshData wireMesh = cli_adapter::ToCliMeshData(mesh, error);
    const cli::MeshData wireReference = cli_adapter::ToCliMeshData(reference, error);
    // One test covers the reference check and both conversions, so nothing is sent if any of them
    // failed.
    if (!error.IsOK()) {
        return 0.0;
    }
    cli::PayloadWriter writer;
    writer.WriteMeshData(wireMesh);
    writer.WriteMeshData(wireReference);
    const std::vector<char> response = InvokeMeshCli(cli::GeometryOp::ApproximateHausdorffDistance, writer.Bytes(), error);
    if (!error.IsOK()) {
        return 0.0;
    }
    cli::PayloadReader reader(response.data(), response.size());
    double distance = 0.0;
    // The answer must be exactly one double; leftover bytes make it malformed as well.
    if (!reader.ReadDouble(distance) || !reader.AtEnd()) {
        TARVO_SET_ERROR(error, messages::kMalformedHausdorffResponse);
        return 0.0;
    }
    return distance;
}

} // namespace

MeshStatistics ComputeMeshStatistics(const tarvo::MeshDataView& mesh, const tarvo::MeshDataView* reference,
                                     tarvo::Error& error) {
    if (!error.IsOK() || !CheckTriangleMesh(mesh, kInputMessages, error)) {
        return {};
    }
    MeshStatistics stats;
    // Division drops an incomplete last vertex: 10 coordinates give 3 vertices, so index 3 is
    // refused below.
    stats.vertexCount = static_cast<int32_t>(mesh.coordinates.size()) / 3;
    stats.triangleCount = static_cast<int32_t>(mesh.connectivity.size() / 3);
    for (int32_t index : mesh.connectivity) {
        // Leftover entries that form no triangle are held to the range too.
        if (index < 0 || index >= stats.vertexCount) {
            TARVO_SET_ERROR(error, messages::kIndexOutOfBounds);
            return {};
        }
    }

    // Every directed edge keyed by (smaller, larger) vertex, sorted: runs of equal keys are one
    // undirected edge and its use count, in key order.
    const size_t triangles = static_cast<size_t>(stats.triangleCount);
    tarvo::DynamicArray<std::pair<int32_t, int32_t>> keys;
    keys.Reserve(3 * triangles);
    for (size_t t = 0; t < triangles; ++t) {
        const int32_t* corners = mesh.connectivity.data() + 3 * t;
        for (int k = 0; k < 3; ++k) {
            const int32_t a = corners[k];
            const int32_t b = corners[(k + 1) % 3];
            // Ordering the pair drops the direction, so (2, 0) and (0, 2) become the same key and
            // winding has no effect on the edge count.
            keys.push_back({std::min(a, b), std::max(a, b)});
        }
    }
    std::sort(keys.begin(), keys.end());
    size_t uniqueEdges = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        // Adds 1 at the start of each run. Triangles 0 1 2 and 0 2 3 give the sorted keys 01 02 02
        // 03 12 23, so 5 edges.
        uniqueEdges += i == 0 || keys[i] != keys[i - 1];
    }
    tarvo::DynamicArray<double> lengths;
    lengths.Reserve(uniqueEdges);
    // One or two connectivity entries pass the checks but form no triangle; without edges the mesh
    // does not count as watertight.
    bool everyEdgeTwice = uniqueEdges != 0;
    for (size_t begin = 0; begin < keys.size();) {
        size_t end = begin + 1;
        while (end < keys.size() && keys[end] == keys[begin]) {
            ++end;
        }
        // An edge used once is a border and one used three times is a branching; either settles
        // the answer for the whole mesh. In the two-triangle example only 02 has a run of 2, so
        // the result is false.
        everyEdgeTwice = everyEdgeTwice && end - begin == 2;
        const Point a = VertexAt(mesh, keys[begin].first);
        const Point b = VertexAt(mesh, keys[begin].second);
        // Added once per run, so an edge shared by two triangles weighs no more in the mean than a
        // border edge.
        lengths.push_back(std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z)));
        begin = end;
    }
    stats.edgeLength = Summarise(lengths);
    stats.isWatertight = everyEdgeTwice;

    tarvo::DynamicArray<double> angles;
    angles.Reserve(3 * triangles);
    for (size_t t = 0; t < triangles; ++t) {
        const int32_t* corners = mesh.connectivity.data() + 3 * t;
        for (int k = 0; k < 3; ++k) {
            const Point p = VertexAt(mesh, corners[k]);
            const Point q = VertexAt(mesh, corners[(k + 1) % 3]);
            const Point r = VertexAt(mesh, corners[(k + 2) % 3]);
            const Point u{q.x - p.x, q.y - p.y, q.z - p.z};
            const Point v{r.x - p.x, r.y - p.y, r.z - p.z};
            const Point cross{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
            const double sine = std::sqrt(cross.x * cross.x + cross.y * cross.y + cross.z * cross.z);
            const double cosine = u.x * v.x + u.y * v.y + u.z * v.z;
            // Both arguments carry the same factor, the product of the two side lengths, so no
            // division by a length is needed. Sides (1, 0, 0) and (0, 2, 0) give 2 and 0, which is
            // 90 degrees.
            angles.push_back(std::atan2(sine, cosine) * kDegreesPerRadian);
        }
    }
    stats.angleDegrees = Summarise(angles);

    // Stays at -1 when no reference is given, which keeps that case apart from a distance of 0.
    stats.hausdorffDistance = -1.0;
    if (reference != nullptr) {
        stats.hausdorffDistance = HausdorffDistance(mesh, *reference, error);
        if (!error.IsOK()) {
            return {};
        }
    }
    return stats;
}

} // namespace tarvo::mesh
