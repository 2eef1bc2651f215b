#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/nd_array.h"
#include "utils/log_capture.h"

#include "shape/tarvo_shape.h"
#include "scene/tarvo_scene_impl.h"
#include "testing/context_fixtures.h"

// The scene and the shapes the rigid-actor tests build their bodies from.

namespace tarvo::testing {

// The closed, outward-oriented surface of the box [0, size]: corner i is (x, y, z) = bits of i.
inline std::shared_ptr<const TriangularMesh> BoxMesh(const NdArray<float, 3>& size, bool inverted = false) {
    std::vector<NdArray<float, 3>> nodes;
    for (int i = 0; i < 8; ++i) {
        nodes.push_back({(i & 1) != 0 ? size[0] : 0.0f, (i & 2) != 0 ? size[1] : 0.0f, (i & 4) != 0 ? size[2] : 0.0f});
    }
    std::vector<NdArray<int, 3>> triangles = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                                              {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
    if (inverted) {
        for (auto& t : triangles) {
            std::swap(t[1], t[2]);
        }
    }
    return std::make_shared<TriangularMesh>(Span<const NdArray<float, 3>>(nodes.data(), nodes.size()),
                                            Span<const NdArray<int, 3>>(triangles.data(), triangles.size()));
}

inline std::shared_ptr<const Shape> MeshShape(std::shared_ptr<const TriangularMesh> mesh) {
    return std::make_shared<TriangularMeshShape>(std::move(mesh), MeshShapeAttachments{}, nullptr);
}

// A context with two workers and one scene, with the log captured.
class RigidSceneTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(2));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("scene"));
    }

    entt::basic_registry<entt::entity>& Reg() { return _scene->GetRegistry(); }

    // The warnings logged from message number `from` on. The log adds a line break after every
    // message, also after the line break that the engine's warnings end with.
    std::vector<std::string> Warnings(size_t from = 0) {
        std::vector<std::string> texts;
        const std::vector<LoggedMessage> messages = Messages();
        for (size_t i = from; i < messages.size(); ++i) {
            if (messages[i].channel == LogChannel::Warning) {
                texts.push_back(messages[i].message);
            }
        }
        return texts;
    }

    ContextPtr _context;
    SceneImpl* _scene = nullptr;
};

} // namespace tarvo::testing
