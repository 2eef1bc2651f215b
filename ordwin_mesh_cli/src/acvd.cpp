#include "acvd.h"

#include <CGAL/AABB_face_graph_triangle_primitive.h>
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/Polygon_mesh_processing/measure.h>
#include <CGAL/Polygon_mesh_processing/remesh.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "surface_mesh.h"

namespace ordwin::mesh_cli {

namespace {

namespace pmp = CGAL::Polygon_mesh_processing;
namespace cli = tarvo::mesh::cli;
using Primitive = CGAL::AABB_face_graph_triangle_primitive<SurfaceMesh>;
using Tree = CGAL::AABB_tree<CGAL::AABB_traits<Kernel, Primitive>>;
using Vector = Kernel::Vector_3;
using Vertex = SurfaceMesh::Vertex_index;
using Face = SurfaceMesh::Face_index;
using Vec3 = std::array<double, 3>;

// The surface is split until its edges are at most 4/3 of this fraction of the clusters' edge, about
// sixteen faces a cluster: enough for a cluster to take its shape and move in small steps.
constexpr double kSplitFraction = 0.35;
// Passes of face moves at most; a pass that moves no face ends them earlier.
constexpr int kMaxPasses = 400;
// Density weights stay within these bounds of the mean, so that flat parts keep some vertices.
constexpr double kMinDensity = 1e-3;
constexpr double kMaxDensity = 1e3;

Vec3 operator+(const Vec3& a, const Vec3& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
Vec3 operator-(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec3 operator*(double s, const Vec3& a) {
    return {s * a[0], s * a[1], s * a[2]};
}
double Dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
Vec3 ToVec(const Point& p) {
    return {p.x(), p.y(), p.z()};
}
Vec3 ToVec(const Vector& v) {
    return {v.x(), v.y(), v.z()};
}

Vector FaceNormal(const SurfaceMesh& mesh, Face f) {
    const auto h = mesh.halfedge(f);
    const Point& a = mesh.point(mesh.source(h));
    const Point& b = mesh.point(mesh.target(h));
    const Point& c = mesh.point(mesh.target(mesh.next(h)));
    return CGAL::cross_product(b - a, c - a);
}

// A discrete mean curvature per vertex: the edges' unsigned dihedral angles times half their
// lengths, over a third of the area of the faces around the vertex.
std::vector<double> VertexCurvatures(const SurfaceMesh& mesh) {
    std::vector<double> bend(mesh.num_vertices(), 0.0);
    std::vector<double> area(mesh.num_vertices(), 0.0);
    for (SurfaceMesh::Edge_index e : mesh.edges()) {
        const auto h = mesh.halfedge(e);
        if (mesh.is_border(e)) {
            continue;
        }
        const Vector n1 = FaceNormal(mesh, mesh.face(h));
        const Vector n2 = FaceNormal(mesh, mesh.face(mesh.opposite(h)));
        const double angle = std::atan2(std::sqrt(CGAL::cross_product(n1, n2).squared_length()), n1 * n2);
        const double length = std::sqrt(CGAL::squared_distance(mesh.point(mesh.source(h)), mesh.point(mesh.target(h))));
        const double share = 0.5 * std::fabs(angle) * length;
        bend[mesh.source(h).idx()] += share;
        bend[mesh.target(h).idx()] += share;
    }
    for (Face f : mesh.faces()) {
        const double third = std::sqrt(FaceNormal(mesh, f).squared_length()) / 6.0;
        for (Vertex v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) {
            area[v.idx()] += third;
        }
    }
    std::vector<double> curvature(mesh.num_vertices(), 0.0);
    for (size_t i = 0; i < curvature.size(); ++i) {
        curvature[i] = area[i] > 0.0 ? bend[i] / area[i] : 0.0;
    }
    return curvature;
}

// The faces of the split surface, the items the clusters are made of.
struct Items {
    std::vector<double> mass;                   // area times density
    std::vector<Vec3> moment;                   // mass times centroid (about the surface's centre)
    std::vector<std::array<int, 3>> neighbours; // across each edge; -1 across a border
    std::vector<std::array<int, 3>> corners;
    std::vector<Vec3> centroid;
    std::vector<std::vector<int>> fans; // the faces around each vertex, in the mesh's order
    std::vector<bool> borderVertex;
};

Items MakeItems(const SurfaceMesh& mesh, const Vec3& centre) {
    Items items;
    const size_t faces = mesh.num_faces();
    items.mass.resize(faces);
    items.moment.resize(faces);
    items.neighbours.resize(faces);
    items.corners.resize(faces);
    items.centroid.resize(faces);
    for (Face f : mesh.faces()) {
        const size_t i = f.idx();
        int k = 0;
        Vec3 sum{0.0, 0.0, 0.0};
        for (auto h : CGAL::halfedges_around_face(mesh.halfedge(f), mesh)) {
            const Face other = mesh.face(mesh.opposite(h));
            items.neighbours[i][k] = other.is_valid() ? static_cast<int>(other.idx()) : -1;
            items.corners[i][k] = static_cast<int>(mesh.target(h).idx());
            sum = sum + ToVec(mesh.point(mesh.target(h)));
            ++k;
        }
        items.centroid[i] = (1.0 / 3.0) * sum - centre;
        items.mass[i] = std::sqrt(FaceNormal(mesh, f).squared_length()) / 2.0;
    }
    items.fans.resize(mesh.num_vertices());
    items.borderVertex.assign(mesh.num_vertices(), false);
    for (Vertex v : mesh.vertices()) {
        if (mesh.is_isolated(v)) {
            continue;
        }
        items.borderVertex[v.idx()] = mesh.is_border(v, false);
        for (Face f : CGAL::faces_around_target(mesh.halfedge(v), mesh)) {
            if (f.is_valid()) {
                items.fans[v.idx()].push_back(static_cast<int>(f.idx()));
            }
        }
    }
    return items;
}

struct Cluster {
    double mass = 0.0;
    Vec3 moment{0.0, 0.0, 0.0};
    int size = 0;
};

// The part of the energy a cluster lowers: |moment|^2 / mass (the energy is the items' weighted
// squared distances to the origin minus the sum of these).
double Score(double mass, const Vec3& moment) {
    return mass > 0.0 ? Dot(moment, moment) / mass : 0.0;
}

class Clustering {
public:
    Clustering(const Items& items, std::vector<int>& cluster, std::vector<Cluster>& clusters)
        : _items(items), _cluster(cluster), _clusters(clusters) {}

    // Moves faces to neighbouring clusters while that lowers the energy; the number of passes run.
    int Relax() {
        int pass = 0;
        for (; pass < kMaxPasses; ++pass) {
            size_t moved = 0;
            for (int f = 0; f < static_cast<int>(_cluster.size()); ++f) {
                moved += TryMove(f) ? 1 : 0;
            }
            if (moved == 0) {
                break;
            }
        }
        return pass;
    }

private:
    bool TryMove(int f) {
        const int from = _cluster[f];
        if (from < 0 || _clusters[from].size <= 1) {
            return false;
        }
        const double m = _items.mass[f];
        const Vec3 s = _items.moment[f];
        const Cluster& source = _clusters[from];
        const double kept = Score(source.mass - m, source.moment - s) - Score(source.mass, source.moment);
        int best = -1;
        double bestGain = 0.0;
        for (const int g : _items.neighbours[f]) {
            const int to = g >= 0 ? _cluster[g] : -1;
            if (to < 0 || to == from || to == best) {
                continue;
            }
            const Cluster& target = _clusters[to];
            const double gain = kept + Score(target.mass + m, target.moment + s) - Score(target.mass, target.moment);
            // A tiny floor against moves back and forth on rounding alone.
            if (gain > bestGain + 1e-12 * m * (Dot(s, s) / (m * m) + 1.0)) {
                best = to;
                bestGain = gain;
            }
        }
        if (best < 0 || !StaysConnected(f, from) || !StaysConnected(f, best)) {
            return false;
        }
        Cluster& a = _clusters[from];
        a.mass -= m;
        a.moment = a.moment - s;
        --a.size;
        Cluster& b = _clusters[best];
        b.mass += m;
        b.moment = b.moment + s;
        ++b.size;
        _cluster[f] = best;
        return true;
    }

    // Whether the faces of cluster c beside face f are joined to each other without f, within the
    // faces around f's corners: f leaving c then splits it nowhere, and f joining c closes no ring.
    bool StaysConnected(int f, int c) {
        int beside = 0;
        for (const int g : _items.neighbours[f]) {
            beside += g >= 0 && _cluster[g] == c ? 1 : 0;
        }
        if (beside <= 1) {
            return true;
        }
        _local.clear();
        for (const int corner : _items.corners[f]) {
            for (const int g : _items.fans[corner]) {
                if (g != f && _cluster[g] == c && std::find(_local.begin(), _local.end(), g) == _local.end()) {
                    _local.push_back(g);
                }
            }
        }
        _reached.assign(_local.size(), false);
        _stack.clear();
        for (const int g : _items.neighbours[f]) {
            if (g >= 0 && _cluster[g] == c) {
                const size_t at = std::find(_local.begin(), _local.end(), g) - _local.begin();
                _reached[at] = true;
                _stack.push_back(g);
                break;
            }
        }
        while (!_stack.empty()) {
            const int g = _stack.back();
            _stack.pop_back();
            for (const int h : _items.neighbours[g]) {
                const auto found = std::find(_local.begin(), _local.end(), h);
                if (found != _local.end() && !_reached[found - _local.begin()]) {
                    _reached[found - _local.begin()] = true;
                    _stack.push_back(h);
                }
            }
        }
        for (const int g : _items.neighbours[f]) {
            if (g >= 0 && _cluster[g] == c && !_reached[std::find(_local.begin(), _local.end(), g) - _local.begin()]) {
                return false;
            }
        }
        return true;
    }

    const Items& _items;
    std::vector<int>& _cluster;
    std::vector<Cluster>& _clusters;
    std::vector<int> _local;
    std::vector<bool> _reached;
    std::vector<int> _stack;
};

// Seeds drawn at random (a fixed sequence) with the density a cluster should have, grown over the
// faces by their centroids' distances; a part of the surface no seed reached gets a seed of its own.
std::vector<int> InitialClusters(const Items& items, const std::vector<double>& seedWeight, int count) {
    const size_t faces = items.mass.size();
    std::vector<double> cumulative(faces);
    double total = 0.0;
    for (size_t i = 0; i < faces; ++i) {
        total += seedWeight[i];
        cumulative[i] = total;
    }
    std::mt19937_64 random(0x5eed);
    std::uniform_real_distribution<double> uniform(0.0, total);
    std::vector<int> cluster(faces, -1);
    std::vector<int> seeds;
    std::vector<bool> taken(faces, false);
    for (size_t attempt = 0; seeds.size() < static_cast<size_t>(count) && attempt < 20 * faces; ++attempt) {
        const size_t at = std::min<size_t>(
            std::lower_bound(cumulative.begin(), cumulative.end(), uniform(random)) - cumulative.begin(), faces - 1);
        if (!taken[at]) {
            taken[at] = true;
            seeds.push_back(static_cast<int>(at));
        }
    }
    using Entry = std::pair<double, int>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    std::vector<double> distance(faces, std::numeric_limits<double>::infinity());
    const auto grow = [&](size_t from) {
        for (size_t k = from; k < seeds.size(); ++k) {
            cluster[seeds[k]] = static_cast<int>(k);
            distance[seeds[k]] = 0.0;
            queue.push({0.0, seeds[k]});
        }
        while (!queue.empty()) {
            const auto [d, f] = queue.top();
            queue.pop();
            if (d > distance[f]) {
                continue;
            }
            for (const int g : items.neighbours[f]) {
                if (g < 0) {
                    continue;
                }
                const Vec3 step = items.centroid[g] - items.centroid[f];
                const double next = d + std::sqrt(Dot(step, step));
                if (next < distance[g]) {
                    distance[g] = next;
                    cluster[g] = cluster[f];
                    queue.push({next, g});
                }
            }
        }
    };
    grow(0);
    for (size_t f = 0; f < faces; ++f) {
        if (cluster[f] < 0) {
            seeds.push_back(static_cast<int>(f));
            grow(seeds.size() - 1);
        }
    }
    return cluster;
}

} // namespace

double AcvdVertexCountForEdge(double area, double edge) {
    return edge > 0.0 ? area / (std::sqrt(3.0) / 2.0 * edge * edge) : 0.0;
}

bool AcvdRemesh(const cli::MeshData& input, int vertexCount, double edge, double gradation, cli::MeshData& output,
                std::string& failure) {
    SurfaceMesh surface;
    if (!ToWeldedSurfaceMesh(input, surface, failure)) {
        return false;
    }
    const double area = pmp::area(surface);
    const double wanted = vertexCount > 0 ? vertexCount : std::round(AcvdVertexCountForEdge(area, edge));
    if (vertexCount <= 0 && !(edge > 0.0)) {
        failure = "RemeshSurface needs a positive edge size.";
        return false;
    }
    if (!(area > 0.0) || !std::isfinite(area)) {
        failure = "RemeshSurface Acvd needs a surface of positive area.";
        return false;
    }
    if (!(wanted >= 4.0)) {
        failure = "RemeshSurface Acvd needs a target of at least 4 vertices.";
        return false;
    }
    if (!(wanted <= kAcvdMaxVertexCount)) {
        failure = "RemeshSurface Acvd target vertex count is above " + std::to_string(kAcvdMaxVertexCount) + ".";
        return false;
    }
    const int count = static_cast<int>(wanted);
    if (!(gradation >= 0.0) || !std::isfinite(gradation)) {
        failure = "RemeshSurface Acvd needs a gradation factor of 0 or more.";
        return false;
    }

    // The original surface, which the clusters' vertices are moved onto and its curvature read from.
    Tree tree(faces(surface).first, faces(surface).second, surface);
    tree.accelerate_distance_queries();
    const std::vector<double> curvature = gradation > 0.0 ? VertexCurvatures(surface) : std::vector<double>();

    SurfaceMesh mesh = surface;
    const double clusterEdge = std::sqrt(area / (std::sqrt(3.0) / 2.0 * count));
    // Longest-edge bisection (the remesher's split step alone: no collapse, flip or move), which
    // keeps the faces' shapes and splits the edges it adds too.
    pmp::isotropic_remeshing(faces(mesh), kSplitFraction * clusterEdge, mesh,
                             pmp::parameters::number_of_iterations(1)
                                 .do_collapse(false)
                                 .do_flip(false)
                                 .number_of_relaxation_steps(0)
                                 .do_project(false));
    Vec3 centre{0.0, 0.0, 0.0};
    for (Vertex v : mesh.vertices()) {
        centre = centre + ToVec(mesh.point(v));
    }
    centre = (1.0 / static_cast<double>(std::max<size_t>(mesh.number_of_vertices(), 1))) * centre;
    Items items = MakeItems(mesh, centre);
    const size_t faceCount = items.mass.size();

    // Density: the curvature at the face's centroid against the surface's mean, raised to twice the
    // gradation. A cluster's area shrinks with the density's square root, so that the vertices'
    // density follows the curvature raised to the gradation: at 2 the edges shorten as the radius of
    // curvature does.
    std::vector<double> density(faceCount, 1.0);
    if (gradation > 0.0) {
        std::vector<double> faceCurvature(faceCount, 0.0);
        double mean = 0.0;
        for (size_t i = 0; i < faceCount; ++i) {
            const auto [point, face] = tree.closest_point_and_primitive(Point(
                items.centroid[i][0] + centre[0], items.centroid[i][1] + centre[1], items.centroid[i][2] + centre[2]));
            double sum = 0.0;
            for (Vertex v : CGAL::vertices_around_face(surface.halfedge(face), surface)) {
                sum += curvature[v.idx()];
            }
            faceCurvature[i] = sum / 3.0;
            mean += faceCurvature[i] * items.mass[i] / area;
        }
        const double floor = 1.0 / std::max(SizeOf(mesh).diagonal, 1e-30);
        for (size_t i = 0; i < faceCount; ++i) {
            density[i] = std::clamp(std::pow((faceCurvature[i] + floor) / (mean + floor), 2.0 * gradation), kMinDensity,
                                    kMaxDensity);
        }
    }
    std::vector<double> seedWeight(faceCount);
    for (size_t i = 0; i < faceCount; ++i) {
        seedWeight[i] = items.mass[i] * std::sqrt(density[i]);
        items.mass[i] *= density[i];
        items.moment[i] = items.mass[i] * items.centroid[i];
    }

    std::vector<int> cluster = InitialClusters(items, seedWeight, std::min<int>(count, static_cast<int>(faceCount)));
    int clusterCount = 0;
    for (const int c : cluster) {
        clusterCount = std::max(clusterCount, c + 1);
    }
    std::vector<Cluster> clusters(static_cast<size_t>(clusterCount));
    for (size_t i = 0; i < faceCount; ++i) {
        Cluster& c = clusters[cluster[i]];
        c.mass += items.mass[i];
        c.moment = c.moment + items.moment[i];
        ++c.size;
    }
    Clustering(items, cluster, clusters).Relax();

    // A polygon for every inner point of the surface where three or more clusters meet, its corners
    // in the order of the faces around the point.
    std::vector<std::array<int, 3>> triangles;
    double facing = 0.0;
    // A cluster of faces without area (degenerate ones) sits at one of its faces.
    std::vector<int> member(clusters.size(), -1);
    for (size_t i = 0; i < faceCount; ++i) {
        member[cluster[i]] = static_cast<int>(i);
    }
    std::vector<Vec3> places(clusters.size());
    for (size_t k = 0; k < clusters.size(); ++k) {
        const Vec3 c = (clusters[k].mass > 0.0 ? (1.0 / clusters[k].mass) * clusters[k].moment
                                               : items.centroid[static_cast<size_t>(member[k])]) +
                       centre;
        places[k] = ToVec(tree.closest_point(Point(c[0], c[1], c[2])));
    }
    std::vector<int> ring;
    for (size_t v = 0; v < items.fans.size(); ++v) {
        if (items.borderVertex[v] || items.fans[v].size() < 3) {
            continue;
        }
        ring.clear();
        for (const int f : items.fans[v]) {
            if (ring.empty() || ring.back() != cluster[f]) {
                ring.push_back(cluster[f]);
            }
        }
        while (ring.size() > 1 && ring.front() == ring.back()) {
            ring.pop_back();
        }
        if (ring.size() < 3) {
            continue;
        }
        Vec3 normal{0.0, 0.0, 0.0};
        for (const int f : items.fans[v]) {
            normal = normal + ToVec(FaceNormal(mesh, Face(static_cast<SurfaceMesh::size_type>(f))));
        }
        for (size_t k = 1; k + 1 < ring.size(); ++k) {
            const std::array<int, 3> t = {ring[0], ring[k], ring[k + 1]};
            const Vec3 a = places[t[1]] - places[t[0]];
            const Vec3 b = places[t[2]] - places[t[0]];
            const Vec3 n{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
            facing += Dot(n, normal) > 0.0 ? 1.0 : -1.0;
            triangles.push_back(t);
        }
    }
    // The walk around every point goes one way: the triangles face the surface's way, or all the
    // other way.
    const bool flip = facing < 0.0;
    std::set<std::array<int, 3>> seen;
    std::vector<int> index(clusters.size(), -1);
    output = cli::MeshData{};
    output.nodesPerElement = 3;
    for (std::array<int, 3> t : triangles) {
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) {
            continue;
        }
        std::array<int, 3> key = t;
        std::sort(key.begin(), key.end());
        if (!seen.insert(key).second) {
            continue;
        }
        if (flip) {
            std::swap(t[1], t[2]);
        }
        for (const int c : t) {
            if (index[c] < 0) {
                index[c] = static_cast<int>(output.coordinates.size() / 3);
                output.coordinates.insert(output.coordinates.end(), places[c].begin(), places[c].end());
            }
            output.connectivity.push_back(index[c]);
        }
    }
    // Clusters that touch in a pinch make a soup that is not quite a surface: oriented as one.
    SurfaceMesh result;
    if (output.connectivity.empty() || !ToSurfaceMesh(output, result, failure)) {
        failure = "RemeshSurface Acvd made no surface of this mesh.";
        return false;
    }
    output = FromSurfaceMesh(result);
    return true;
}

} // namespace ordwin::mesh_cli
