/*
 * Turns a contact sample's index into the face it lies on, that face's three nodes and its weights
 * at them, for three kinds of surface, and spreads a force over such nodes. The lookups share one
 * numbering: with Q rule points per face, sample 7 at Q = 3 is point 1 of face 2. They check the
 * index before writing, so a false return leaves the outputs as they were. The nodes and weights
 * they give are in matching order, as the force sharing needs.
 */
#include "contact/tarvo_contact_sample_faces.h"

#include <variant>

namespace tarvo::contact {

bool LocateContactSampleOnFace(const SurfaceDiscretizationVariant& surface, int32_t sample, int32_t* outFace,
                               NdArray<int32_t, 3>* outNodes, NdArray<float, 3>& outWeights) {
    return std::visit(
        [&](const auto& discretization) {
            using Element = typename std::decay_t<decltype(discretization)>::ElementType;
            constexpr int32_t q = Element::kNumQuadraturePoints;
            const auto& elements = discretization.femElements;
            // The sign is tested apart because integer division rounds toward zero: at Q = 3,
            // sample -1 would give face 0 and pass the upper bound.
            if (sample < 0 || sample / q >= static_cast<int32_t>(elements.size())) {
                return false;
            }
            const int32_t face = sample / q;
            const int32_t point = sample % q;
            const Element& element = elements[static_cast<size_t>(face)];
            // The rule's reference coordinates are the weights of corners 1 and 2.
            const TriangleQuadraturePoint& p = GetTriangleQuadratureRule(q)[static_cast<size_t>(point)];
            outWeights = GetBarycentricCoordinates(p);
            if (outFace != nullptr) {
                *outFace = face;
            }
            if (outNodes != nullptr) {
                // The nodes are looked up by the element's own elementIndex, not by its position
                // in femElements, which is what outFace gets. An elementIndex of 4 reads entries
                // 12, 13 and 14.
                const int32_t first = 3 * element.elementIndex;
                *outNodes = {element.connectivity[first], element.connectivity[first + 1],
                             element.connectivity[first + 2]};
            }
            return true;
        },
        surface);
}

bool LocateContactSampleOnFace(const CFemSurfaceDiscretizationLite& surface, int32_t sample, int32_t* outFace,
                               NdArray<int32_t, 3>* outNodes, NdArray<float, 3>& outWeights) {
    const int32_t q = GetNumQuadraturePoints(surface.elementType);
    // Here Q is known only at run time, and a Q of zero would divide by zero below.
    if (q <= 0 || sample < 0) {
        return false;
    }
    int32_t face = sample / q;
    NdArray<float, 3> weights;
    if (face < surface.numTriangles) {
        weights = GetBarycentricCoordinates(GetTriangleQuadratureRule(q)[static_cast<size_t>(sample % q)]);
    } else {
        // Samples past the regular ones count into the extra arrays, which store a face and
        // weights for each. With 10 triangles and Q = 3, sample 31 is extra sample 1.
        const size_t extra = size_t(sample) - size_t(surface.numTriangles) * size_t(q);
        if (extra >= surface.extraSampleFaces.size() || extra >= surface.extraSampleWeights.size()) {
            return false;
        }
        face = surface.extraSampleFaces[extra];
        weights = surface.extraSampleWeights[extra];
    }
    // This also checks a face read from the extra list, which the division does not bound. Face 4
    // needs 15 connectivity entries. The weights wait in a local until the check has passed.
    if (face < 0 || face >= surface.numTriangles || size_t(3 * (face + 1)) > surface.connectivity.size()) {
        return false;
    }
    outWeights = weights;
    if (outFace != nullptr) {
        *outFace = face;
    }
    if (outNodes != nullptr) {
        const size_t first = size_t(3 * face);
        *outNodes = {surface.connectivity[first], surface.connectivity[first + 1], surface.connectivity[first + 2]};
    }
    return true;
}

bool LocateContactSampleOnFace(const BoundaryDiscretizationVariant& boundary, int32_t sample, int32_t* outFace,
                               NdArray<int32_t, 3>* outNodes, NdArray<float, 3>& outWeights) {
    return std::visit(
        [&](const auto& discretization) {
            using Element = typename std::decay_t<decltype(discretization)>::ElementType;
            constexpr int32_t q = Element::kNumQuadraturePoints;
            const auto& elements = discretization.femElements;
            if (sample < 0 || sample / q >= static_cast<int32_t>(elements.size())) {
                return false;
            }
            const Element& element = elements[static_cast<size_t>(sample / q)];
            // The point has a shape value for each of the tetrahedron's four nodes;
            // parentLocalFace picks the three on this face. Weight k belongs to faceNodes[k] only
            // while faceNodes follows the order of kFaceNodes.
            const NdArray<float, 4>& shape = element.shapeValues[static_cast<size_t>(sample % q)];
            const auto& local = TetrahedralMesh::kFaceNodes[static_cast<size_t>(element.parentLocalFace)];
            for (int k = 0; k < 3; ++k) {
                outWeights[k] = shape[static_cast<size_t>(local[k])];
            }
            if (outFace != nullptr) {
                *outFace = sample / q;
            }
            if (outNodes != nullptr) {
                *outNodes = {element.faceNodes[0], element.faceNodes[1], element.faceNodes[2]};
            }
            return true;
        },
        boundary);
}

void AccumulateNodeContactForce(NodeForceMap& forces, const NdArray<int32_t, 3>& nodes, const NdArray<float, 3>& force,
                                const NdArray<float, 3>& weights) {
    for (int k = 0; k < 3; ++k) {
        // try_emplace leaves an existing entry alone, so contacts that share a node add up. A
        // force of 8 with weights 0.5, 0.25 and 0.25 adds 4, 2 and 2.
        auto [entry, inserted] = forces.try_emplace(nodes[k], NdArray<float, 3>{0.0f, 0.0f, 0.0f});
        for (int c = 0; c < 3; ++c) {
            entry->second[c] += force[c] * weights[k];
        }
    }
}

} // namespace tarvo::contact
