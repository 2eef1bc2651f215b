/*
 * Checks how a ModelData behaves as a value and how it reads and writes as JSON. The first tests
 * copy, view, rebuild and move models and compare both contents and buffer addresses. The JSON
 * tests go through ToJson and FromJson, which hand the model's type info to the RIdidive routines;
 * FromJson starts from a default model, so members left out of the text show their defaults.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarvo_core/geometry/model_data.h"
#include <picojson.h>

#include "geometry/model_test_util.h"
#include "tarvo_core/reflection/json_form.h"

namespace tarvo {
namespace {

using testing::MakeFullModel;

TEST(ModelData, CopiesAreDeepAndViewsRebuildAnEqualOwner) {
    ModelData original = MakeFullModel();
    original.experimentalDataDetected = true;
    ModelData copy = original;
    EXPECT_EQ(copy, original);
    // If the copy shared its mesh buffer, this write would also change the original, which still
    // has to hold 0.
    copy.mesh->coordinates[0] = 42.0f;
    EXPECT_EQ(original.mesh->coordinates[0], 0.0f);
    EXPECT_FALSE(copy == original);

    const ModelDataView view(original);
    ASSERT_TRUE(view.blending.has_value());
    // MakeFullModel adds "zeta" before "alpha", so finding it first shows that the view keeps the
    // order and does not sort.
    EXPECT_EQ((*view.blending)[0].sourceShape, "zeta");
    // The view points into the original's buffers, so it must not outlive that model; the rebuilt
    // model below owns new ones.
    EXPECT_EQ(view.mesh->coordinates.data(), original.mesh->coordinates.data());
    const ModelData rebuilt(view);
    EXPECT_EQ(rebuilt, original);
    EXPECT_NE(rebuilt.mesh->coordinates.data(), original.mesh->coordinates.data());
    EXPECT_NE(rebuilt.blending->front().weights.data(), original.blending->front().weights.data());
}

TEST(ModelData, MoveAssignmentHandsOverPresentMembersAndDropsAbsentOnes) {
    // Target and source overlap only in the mesh: the sphere has to vanish, the three-node mesh
    // has to be replaced and the box has to appear.
    ModelData target;
    target.sphere = Sphere{{1, 2, 3}, 4};
    target.mesh = MeshData{3, {0, 0, 0}, {}, std::nullopt};
    ModelData source;
    source.mesh = MeshData{2, {1, 1, 1, 2, 2, 2}, {0, 1}, std::nullopt};
    source.box = Box{};
    target = std::move(source);
    EXPECT_FALSE(target.sphere.has_value());
    ASSERT_TRUE(target.mesh.has_value());
    EXPECT_EQ(target.mesh->nodesPerElement, 2);
    EXPECT_EQ(target.mesh->coordinates.size(), 6u);
    EXPECT_TRUE(target.box.has_value());
}

std::string ToJson(const ModelData& model) {
    return RIdidive::detail::SaveToJsonString(&model, RIdidiveTypeTraits<ModelData>::GetTypeInfo(), false);
}

ModelData FromJson(const std::string& text, int& issues) {
    ModelData model;
    RIdidive::detail::LoadFromJsonString(&model, RIdidiveTypeTraits<ModelData>::GetTypeInfo(), text,
                                         RIdidive::DeserializeFlags::None, issues);
    return model;
}

TEST(ModelData, JsonRoundTripKeepsEverythingButTheDetectionFlag) {
    ModelData model = MakeFullModel();
    model.experimentalDataDetected = true;
    // Starting at -1 means that a 0 afterwards was written by the loader.
    int issues = -1;
    ModelData back = FromJson(ToJson(model), issues);
    EXPECT_EQ(issues, 0);
    EXPECT_FALSE(back.experimentalDataDetected);
    // The flag does not travel through the JSON, so it is cleared here to compare the rest of the
    // model.
    model.experimentalDataDetected = false;
    EXPECT_EQ(back, model);
    EXPECT_NE(ToJson(model).find("\"type\":\"ActiveShapeTargetingArap\""), std::string::npos);
}

TEST(ModelData, PartialObjectsStartFromTheTypesDefaults) {
    int issues = -1;
    const ModelData box = FromJson(R"({"box": {"center": [1, 2, 3]}})", issues);
    EXPECT_EQ(issues, 0);
    ASSERT_TRUE(box.box.has_value());
    EXPECT_EQ(*box.box, (Box{{1, 2, 3}, {1, 1, 1}, Quaternion::Identity()}));
    EXPECT_FALSE(box.mesh || box.sphere || box.plane || box.sdf || box.material || box.blending);

    const ModelData plane = FromJson(R"({"plane": {"distance": 2}})", issues);
    ASSERT_TRUE(plane.plane.has_value());
    EXPECT_EQ(plane.plane->normal, (NdArray<float, 3>{0, 1, 0}));

    const ModelData grid = FromJson(R"({"sdf": {"rotation": [0, 0, 0, 1], "dims": [2, 2, 2]}})", issues);
    ASSERT_TRUE(grid.sdf.has_value());
    EXPECT_EQ(grid.sdf->rotation, Quaternion::Identity());
    EXPECT_FALSE(grid.sdf->scale.has_value());

    // Loading over a full model is needed here: FromJson starts without a mesh and could not show
    // that null removes one.
    ModelData cleared = MakeFullModel();
    RIdidive::detail::LoadFromJsonString(&cleared, RIdidiveTypeTraits<ModelData>::GetTypeInfo(), R"({"mesh": null})",
                                         RIdidive::DeserializeFlags::None, issues);
    EXPECT_FALSE(cleared.mesh.has_value());
}

TEST(ModelData, MaterialTypeNamesMatchIgnoringCaseAndOlderNames) {
    int issues = -1;
    for (const char* name : {"NeoHookean", "neohookean", "StableNeoHookean"}) {
        const ModelData model = FromJson(std::string(R"({"material": {"type": ")") + name + "\"}}", issues);
        EXPECT_EQ(issues, 0) << name;
        ASSERT_TRUE(model.material.has_value()) << name;
        EXPECT_EQ(model.material->type, SoftMaterialType::NeoHookean) << name;
    }
    const ModelData active = FromJson(R"({"material": {"type": "ActiveStableNeoHookean"}})", issues);
    EXPECT_EQ(active.material->type, SoftMaterialType::ActiveNeoHookean);
}

} // namespace
} // namespace tarvo
