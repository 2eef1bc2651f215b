// Articulated parameter files: the body tree of a mesh-transform file turned into links, joints
// and cycle joints. The file is outside input: the tables are sized from the counts of the HDF5
// readers, which refuse extents the file cannot hold, and the readers check every dataset against
// those sizes before reading it.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tarvo_core/utils/file_utils.h"
#include "tarvo_core/utils/hdf5_utils.h"
#include "tarvo_physics/tarvo_articulated_params.h"

#include "shape/tarvo_hdf5.h"

namespace tarvo {

namespace {

using Vec3 = NdArray<float, 3>;

constexpr float kInf = std::numeric_limits<float>::infinity();

Vec3 Negated(const Vec3& v) {
    return {-v[0], -v[1], -v[2]};
}

Vec3 Add(const Vec3& a, const Vec3& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

Vec3 Subtract(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

bool IsAll(const Vec3& v, float value) {
    return v[0] == value && v[1] == value && v[2] == value;
}

// The body tables as parameters; false (with the message) for a parent outside the bodies.
bool BuildParams(const hdf5::MeshTransformTables& tables, Span<const ShapeHandle> linkShapes,
                 ArticulatedActorParams& params, Error& error) {
    const size_t numBodies = tables.rotations.size();
    params.joints.Resize(numBodies);
    params.links.Resize(numBodies);
    for (size_t i = 0; i < numBodies; ++i) {
        const int32_t k = tables.linkParents[i];
        if (k < -1 || k >= static_cast<int64_t>(numBodies)) {
            TARVO_SET_ERROR(error, "Parent link index out-of-range.");
            return false;
        }
        const Quaternion parentRotation = k < 0 ? Quaternion::Identity() : tables.rotations[size_t(k)];
        const Vec3 parentTranslation = k < 0 ? Vec3{} : tables.translations[size_t(k)];
        const Quaternion& bodyRotation = tables.rotations[i];
        // The file places joints in the body frame with the opposite sign.
        const Vec3 jointInBody = Negated(tables.jointPositions[i]);

        // The joint frame has the body's orientation and sits at the joint's world point,
        // expressed in the parent body's frame.
        ArticulatedJointParams& joint = params.joints[i];
        if (tables.hasJointNames) {
            joint.name = tables.jointNames[i].data();
        }
        joint.type = tables.jointTypes[i];
        joint.parentLinkFromJoint.rotation = parentRotation.Conjugate() * bodyRotation;
        const Vec3 jointInWorld = Add(tables.translations[i], bodyRotation.Rotate(jointInBody));
        joint.parentLinkFromJoint.translation =
            parentRotation.Conjugate().Rotate(Subtract(jointInWorld, parentTranslation));
        joint.axis = tables.jointAxes[i];
        if (tables.hasJointLimits) {
            if (!IsAll(tables.jointLowers[i], -kInf)) {
                joint.minLimit = tables.jointLowers[i];
            }
            if (!IsAll(tables.jointUppers[i], kInf)) {
                joint.maxLimit = tables.jointUppers[i];
            }
        }

        ArticulatedLinkParams& link = params.links[i];
        if (tables.hasLinkNames) {
            link.name = tables.linkNames[i].data();
        }
        link.parentLink = k;
        link.parentJointFromLink.translation = Negated(jointInBody);
        link.shape = linkShapes[i];
    }
    const size_t numCycles = tables.cycleJoints.size();
    params.cycles.Resize(numCycles);
    for (size_t c = 0; c < numCycles; ++c) {
        ArticulatedCycleJointParams& cycle = params.cycles[c];
        cycle.childLink = tables.cycleJoints[c].first;
        cycle.parentLink = tables.cycleJoints[c].second;
        cycle.jointFromChildLink.translation = tables.jointPositions[numBodies + c];
    }
    return true;
}

} // namespace

ArticulatedActorParams LoadArticulatedActorParams(Context* /*context*/, std::string_view path,
                                                  Span<const ShapeHandle> linkShapes, Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    if (path.empty()) {
        TARVO_SET_ERROR(error, "Empty file path");
        return {};
    }
    const DynamicArray<char> bytes = ReadFileBytes(std::filesystem::path(std::string(path)), error);
    if (!error.IsOK()) {
        return {};
    }
    const Span<const char> image(bytes.data(), bytes.size());
    if (!hdf5::LooksLikeHDF5(image)) {
        TARVO_SET_ERROR(error, "Articulated shape file is not in HDF5 (.tarvo.h5) format.");
        return {};
    }
    const int32_t numBodies = hdf5::ReadMeshTransformsBytesBodyCount(image, error);
    const int32_t numJoints = hdf5::ReadMeshTransformsBytesJointCount(image, error);
    if (!error.IsOK()) {
        return {};
    }
    if (numBodies < 0 || numJoints < 0) {
        TARVO_SET_ERROR(error, "Invalid number of links and joints.");
        return {};
    }
    if (numJoints < numBodies) {
        TARVO_SET_ERROR(error, "Number of joints must be greater than or equal to the number of links (one joint "
                               "per link plus cycle joints).");
        return {};
    }
    hdf5::MeshTransformTables tables(static_cast<size_t>(numBodies), static_cast<size_t>(numJoints));
    tables.Read(image, error);
    if (!error.IsOK()) {
        return {};
    }
    if (size_t(numBodies) != linkShapes.size()) {
        TARVO_SET_ERROR(error, "linkShapes size does not match the number of links in the articulated shape.");
        return {};
    }
    ArticulatedActorParams params;
    if (!BuildParams(tables, linkShapes, params, error)) {
        return {};
    }
    return params;
}

} // namespace tarvo
