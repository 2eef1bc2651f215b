#pragma once

// Soft skinned actors of the tests: a pendulum (one revolute link about y at the origin, 1 kg at
// (0, 0, -0.3)) carrying a soft cube of side 0.1 m centred at (0, 0, -0.5), its top face z = -0.45
// held by constrained nodes and every node skinned to the link.

#include <cmath>
#include <vector>

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"

#include "testing/skin_meshes.h"

namespace tarvo::testing {

// linkShape gives the links their mass (a link without a shape carries none); any small shape.
inline ArticulatedActorParams PendulumSkeleton(int numLinks = 1, ShapeHandle linkShape = {}) {
    ArticulatedActorParams params;
    params.name = "pendulum";
    for (int i = 0; i < numLinks; ++i) {
        ArticulatedJointParams joint;
        joint.type = ArticulatedJointType::Revolute;
        joint.axis = {0.0f, 1.0f, 0.0f};
        if (i > 0) {
            joint.parentLinkFromJoint.translation = {0.0f, 0.0f, -0.2f};
        }
        params.joints.push_back(joint);
        ArticulatedLinkParams link;
        link.name = "link" + std::to_string(i);
        link.parentLink = i - 1;
        link.shape = linkShape;
        link.mass = 1.0f;
        link.centerOfMass = NdArray<float, 3>{0.0f, 0.0f, -0.3f};
        link.momentOfInertia = NdArray<float, 6>{1e-4f, 0.0f, 0.0f, 1e-4f, 0.0f, 1e-4f};
        params.links.push_back(link);
    }
    return params;
}

// cells^3 cells of the 0.1 m cube centred on the z axis with its bottom at bottomZ, every node on
// bone 0; withConstrainedNodes holds its top face.
inline ModelData SoftCubeModel(int cells = 2, bool withConstrainedNodes = true, float bottomZ = -0.55f) {
    ModelData model;
    model.mesh = SkinTetMesh({cells, cells, cells}, {0.1f, 0.1f, 0.1f}, {-0.05f, -0.05f, bottomZ});
    const size_t numNodes = model.mesh->coordinates.size() / 3;
    SkinningData skinning;
    skinning.weightsPerNode = 1;
    for (size_t v = 0; v < numNodes; ++v) {
        skinning.indices.push_back(0);
        skinning.weights.push_back(1.0f);
    }
    model.mesh->skinning = skinning;
    if (withConstrainedNodes) {
        DynamicArray<int32_t> top;
        for (size_t v = 0; v < numNodes; ++v) {
            if (std::fabs(model.mesh->coordinates[3 * v + 2] - (bottomZ + 0.1f)) < 1e-6f) {
                top.push_back(int32_t(v));
            }
        }
        model.constrainedNodes = top;
    }
    return model;
}

// Three modes of a reduced cube part, u = t e_k with t = (-0.45 - z) / 0.1: zero on the top face
// z = -0.45, 1 at the bottom. Row-major, 3n rows (node-major) by 3.
inline std::vector<float> TopFixedBasis(const ModelData& model) {
    const size_t numNodes = model.mesh->coordinates.size() / 3;
    std::vector<float> basis(3 * numNodes * 3, 0.0f);
    for (size_t v = 0; v < numNodes; ++v) {
        const float t = (-0.45f - model.mesh->coordinates[3 * v + 2]) / 0.1f;
        for (size_t k = 0; k < 3; ++k) {
            basis[(3 * v + k) * 3 + k] = t;
        }
    }
    return basis;
}

// The experimental settings of one reduced part on the model named `source`, re-centring off.
inline experimental::ExperimentalSoftSkinnedActorParams ReducedPart(const char* source) {
    experimental::ExperimentalSoftSkinnedActorParams experimentalParams;
    experimental::ExperimentalSoftActorParams part;
    part.isRom = true;
    part.useRecentering = false;
    part.rom.romSource = DynamicString(source);
    experimentalParams.experimentalSoftParams.push_back(part);
    return experimentalParams;
}

// A 2 cm box of tetrahedra at the links' centre of mass, to carry their mass.
inline MeshData LinkBob() {
    return SkinTetMesh({1, 1, 1}, {0.02f, 0.02f, 0.02f}, {-0.01f, -0.01f, -0.31f});
}

inline SoftActorParams SoftCubePart(ShapeHandle shape) {
    SoftActorParams part;
    part.shape = shape;
    part.material.type = SoftMaterialType::LinearElastic;
    part.material.linearElastic.youngsModulus = 1e7f;
    part.material.linearElastic.poissonRatio = 0.3f;
    part.material.density = 1000.0f;
    part.hasGravity = false;
    part.hasInertia = false;
    part.hasStress = false;
    return part;
}

// The pendulum with one soft cube, posed gravity, inertia and stress, unposed terms off.
inline SoftSkinnedActorParams SoftPendulum(ShapeHandle cube, ShapeHandle linkShape = {}) {
    SoftSkinnedActorParams params;
    params.skeletonParams = PendulumSkeleton(1, linkShape);
    params.softParams.push_back(SoftCubePart(cube));
    params.hasGravity = true;
    params.hasInertia = true;
    params.hasStress = true;
    return params;
}

// SoftCubeModel(2) moved by shiftY along y and skinned to two links: each node blends them by its
// height, 1 - 0.6 t and 0.6 t (t = 0 at the pinned top, 1 at the bottom), so both joints move every
// node below it.
inline ModelData TwoLinkSoftCube(float shiftY = 0.0f) {
    ModelData model = SoftCubeModel(2);
    for (size_t v = 0; 3 * v < model.mesh->coordinates.size(); ++v) {
        model.mesh->coordinates[3 * v + 1] += shiftY;
    }
    SkinningData skinning;
    skinning.weightsPerNode = 2;
    for (size_t v = 0; 3 * v < model.mesh->coordinates.size(); ++v) {
        const float t = (-0.45f - model.mesh->coordinates[3 * v + 2]) / 0.1f;
        skinning.indices.push_back(0);
        skinning.weights.push_back(1.0f - 0.6f * t);
        skinning.indices.push_back(1);
        skinning.weights.push_back(0.6f * t);
    }
    model.mesh->skinning = skinning;
    return model;
}

} // namespace tarvo::testing
