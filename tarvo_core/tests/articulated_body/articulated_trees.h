#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "tarvo_core/articulated_body/articulated_body.h"

namespace tarvo::testing {

inline articulated::PoseVector Vector(std::vector<float>& v) {
    return {v.data(), int32_t(v.size())};
}
inline articulated::ConstPoseVector ConstVector(const std::vector<float>& v) {
    return {v.data(), int32_t(v.size())};
}

// A body's tables and one pose's work arrays, as an articulated actor keeps them.
struct ArticulatedTree {
    std::vector<ArticulatedJointType> types; // the tree joints (one per link), then any cycle joints
    std::vector<int> parents;
    std::vector<NdArray<float, 3>> axes;
    std::vector<ArticulatedPoseInfo> poseInfos;
    std::vector<ArticulatedDofInfo> dofInfos;
    std::vector<NdArray<float, 3>> centersOfMass;
    std::vector<TransformRT> jointFromChildLink;
    std::vector<TransformRT> parentLinkFromJoint;
    DynamicArray<ArticulatedRestTransform> rest;
    TransformRT root;
    int poseSize = 0;
    int dofSize = 0;

    int NumLinks() const { return int(parents.size()); }

    // Lays out the joints and builds the rest transforms from the frames.
    void Finish() {
        poseInfos.resize(types.size());
        dofInfos.resize(types.size());
        poseSize = articulated::ComputePoseInfos(types, poseInfos);
        dofSize = articulated::ComputeDofInfos(types, dofInfos);
        std::vector<int> children(parents.size());
        for (size_t i = 0; i < children.size(); ++i) {
            children[i] = int(i);
        }
        rest = articulated::CreateRestTransforms(centersOfMass, children, parents, jointFromChildLink,
                                                 parentLinkFromJoint);
    }
};

// The workspace of one forward-kinematics evaluation.
struct ArticulatedState {
    std::vector<TransformRT> joints;
    std::vector<TransformRT> links;
    std::vector<float> fullPose;

    explicit ArticulatedState(const ArticulatedTree& tree)
        : joints(size_t(tree.NumLinks())), links(size_t(tree.NumLinks())), fullPose(size_t(7 * tree.NumLinks())) {}

    void Evaluate(const ArticulatedTree& tree, const std::vector<float>& pose) {
        articulated::ComputeFullPose(tree.types, tree.axes, tree.poseInfos, tree.parents, tree.rest, tree.root,
                                     ConstVector(pose), joints, links, Vector(fullPose));
    }
};

// splitmix64, so that the random trees are the same on every run.
class Random {
public:
    explicit Random(uint64_t seed) : _state(seed) {}

    uint64_t Next() {
        uint64_t z = (_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi).
    float Uniform(float lo, float hi) { return lo + (hi - lo) * float(double(Next() >> 11) * 0x1.0p-53); }
    int Index(int count) { return int(Next() % uint64_t(count)); }

    NdArray<float, 3> Vec3(float scale) {
        return {Uniform(-scale, scale), Uniform(-scale, scale), Uniform(-scale, scale)};
    }
    NdArray<float, 3> UnitVec3() {
        while (true) {
            const NdArray<float, 3> v = Vec3(1.0f);
            const float n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            if (n > 0.2f && n < 1.0f) {
                return {v[0] / n, v[1] / n, v[2] / n};
            }
        }
    }
    // A uniformly drawn unit quaternion (Shoemake), with w >= 0.
    Quaternion UnitQuaternion() {
        const double u1 = Uniform(0.0f, 1.0f);
        const double u2 = 2.0 * M_PI * Uniform(0.0f, 1.0f);
        const double u3 = 2.0 * M_PI * Uniform(0.0f, 1.0f);
        const double a = std::sqrt(1.0 - u1);
        const double b = std::sqrt(u1);
        Quaternion q{float(a * std::sin(u2)), float(a * std::cos(u2)), float(b * std::sin(u3)), float(b * std::cos(u3))};
        if (q.w < 0.0f) {
            q = {-q.x, -q.y, -q.z, -q.w};
        }
        return q;
    }
    TransformRT Transform(float translationScale) { return {UnitQuaternion(), Vec3(translationScale)}; }

private:
    uint64_t _state;
};

// A tree of `links` links with every joint kind in it: a Free root, then Revolute, Prismatic,
// Spherical, Hard and Invalid joints in turn (Invalid counts as welded), a second root link and
// one cycle joint after the tree joints. Parents are drawn among the earlier links.
inline ArticulatedTree RandomTree(Random& random, int links) {
    static constexpr ArticulatedJointType kCycleOfKinds[] = {
        ArticulatedJointType::Revolute, ArticulatedJointType::Prismatic, ArticulatedJointType::Spherical,
        ArticulatedJointType::Revolute, ArticulatedJointType::Hard,      ArticulatedJointType::Spherical,
        ArticulatedJointType::Invalid,  ArticulatedJointType::Free};
    ArticulatedTree tree;
    for (int i = 0; i < links; ++i) {
        tree.types.push_back(i == 0 ? ArticulatedJointType::Free : kCycleOfKinds[(i - 1) % 8]);
        tree.parents.push_back(i == 0 || i == links / 2 ? -1 : random.Index(i));
        tree.axes.push_back(random.UnitVec3());
        tree.centersOfMass.push_back(random.Vec3(0.3f));
        tree.jointFromChildLink.push_back(random.Transform(0.2f));
        tree.parentLinkFromJoint.push_back(random.Transform(0.4f));
    }
    tree.types.push_back(ArticulatedJointType::Cycle);
    tree.root = random.Transform(1.0f);
    tree.Finish();
    return tree;
}

// A pose with unit quaternions (w >= 0) and Revolute angles in (-pi, pi).
inline std::vector<float> RandomPose(Random& random, const ArticulatedTree& tree) {
    std::vector<float> pose(size_t(tree.poseSize), 0.0f);
    for (int i = 0; i < tree.NumLinks(); ++i) {
        const ArticulatedPoseInfo& p = tree.poseInfos[i];
        switch (tree.types[i]) {
        case ArticulatedJointType::Free: {
            const NdArray<float, 3> t = random.Vec3(1.0f);
            const Quaternion q = random.UnitQuaternion();
            const float values[] = {t[0], t[1], t[2], q.x, q.y, q.z, q.w};
            for (int k = 0; k < 7; ++k) {
                pose[p.offset + k] = values[k];
            }
            break;
        }
        case ArticulatedJointType::Spherical: {
            const Quaternion q = random.UnitQuaternion();
            const float values[] = {q.x, q.y, q.z, q.w};
            for (int k = 0; k < 4; ++k) {
                pose[p.offset + k] = values[k];
            }
            break;
        }
        case ArticulatedJointType::Revolute:
            pose[p.offset] = random.Uniform(-3.1f, 3.1f);
            break;
        case ArticulatedJointType::Prismatic:
            pose[p.offset] = random.Uniform(-0.5f, 0.5f);
            break;
        default:
            break;
        }
    }
    return pose;
}

// The chain of the seven-joint arm: a fixed base at (0, 0, 1), links 0.3 m long along their
// local x with the centre of mass in the middle, joint i at the tip of link i - 1, axes z, y, z,
// y, ... in the link frame.
inline ArticulatedTree RevoluteArm(int links) {
    ArticulatedTree tree;
    for (int i = 0; i < links; ++i) {
        tree.types.push_back(ArticulatedJointType::Revolute);
        tree.parents.push_back(i - 1);
        tree.axes.push_back(i % 2 == 0 ? NdArray<float, 3>{0.0f, 0.0f, 1.0f} : NdArray<float, 3>{0.0f, 1.0f, 0.0f});
        tree.centersOfMass.push_back({0.15f, 0.0f, 0.0f});
        tree.jointFromChildLink.push_back({});
        TransformRT atTip;
        if (i > 0) {
            atTip.translation = {0.3f, 0.0f, 0.0f};
        }
        tree.parentLinkFromJoint.push_back(atTip);
    }
    tree.root.translation = {0.0f, 0.0f, 1.0f};
    tree.Finish();
    return tree;
}

} // namespace tarvo::testing
