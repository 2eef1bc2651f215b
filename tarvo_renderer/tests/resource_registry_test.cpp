/*
 * Checks how ResourceManager registers, finds, renames, visits and destroys resources by path,
 * using small resources that count their own destruction instead of loaded models. A test hands
 * each resource over as a unique_ptr and keeps at most the raw pointer that registration returns,
 * so the shared counter shows when the manager lets go of it. Paths are matched without regard to
 * letter case throughout. Two tests stand apart from the registry: one derives names from paths,
 * the other checks the coordinate converter the manager offers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "resource_manager_fixture.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_renderer/resource.h"
#include "tarvo_renderer/resource_manager.h"

namespace tarvo_renderer {
namespace {

// Counts its destructions, so tests can tell which resources the manager destroyed and when.
class CountedResource : public Resource {
public:
    CountedResource(const tarvo::Path& path, ResourceType type, int* destroyed)
        : Resource(nullptr, GetNameFromPath(path), path, type), _destroyed(destroyed) {}
    ~CountedResource() override { ++*_destroyed; }

private:
    // Borrowed, and written in the destructor, so the counter has to outlive the resource.
    int* _destroyed;
};

// The last extension goes first, then a final ".tarvo" in any letter case: "robot.tarvo.h5"
// becomes "robot.tarvo", then "robot". The dot is part of the match, so "tarvo.h5" keeps "tarvo",
// while ".tarvo.h5" is left with an empty name.
TEST(ResourceNameTest, NameDropsOnlyATrailingTarvoFromTheStem) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/m/robot.tarvo.h5", "robot"},     {"/m/Arm.TARVO.json", "Arm"},   {"/m/a.b.h5", "a.b"},
        {"/m/.tarvo.h5", ""},               {"/ibl/studio_small.hdr", "studio_small"},
        {"/m/plain", "plain"},              {"/m/x.tarvo2.h5", "x.tarvo2"}, {"/m/tarvo.h5", "tarvo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Resource::GetNameFromPath(tarvo::Path(c.path)), c.name);
    }
}

class ResourceRegistryTest : public testing::ResourceManagerTest {
protected:
    std::unique_ptr<CountedResource> Make(const char* path, ResourceType type = ResourceType::RenderModel) {
        return std::make_unique<CountedResource>(tarvo::Path(path), type, &_destroyed);
    }
    // Shared by all resources from Make. The fixture's TearDown destroys the manager before this
    // member goes, so late destructions still have a counter to write to.
    int _destroyed = 0;
};

TEST_F(ResourceRegistryTest, OnePathOneResourceWhateverTheLetterCase) {
    auto first = Make("/m/a.stl");
    Resource* registered = _resources->RegisterResource(tarvo::Path("/m/a.stl"), std::move(first));
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(_resources->FindResourceByPath(tarvo::Path("/M/A.STL"), false), registered);

    // A taken path refuses the offer; the offered resource dies with the argument.
    EXPECT_EQ(_resources->RegisterResource(tarvo::Path("/M/A.Stl"), Make("/M/A.Stl")), nullptr);
    // Only the refused resource has died; the one registered first is untouched, as the next
    // lookup confirms.
    EXPECT_EQ(_destroyed, 1);
    EXPECT_EQ(_resources->FindResourceByPath(tarvo::Path("/m/a.stl"), false), registered);
    // A null resource is refused even though its path is free.
    EXPECT_EQ(_resources->RegisterResource(tarvo::Path("/m/b.stl"), nullptr), nullptr);
    // Refusals are reported by the null return alone and leave nothing in the log.
    EXPECT_TRUE(Messages().empty());
}

TEST_F(ResourceRegistryTest, FindLogsAMissOnlyWhenNotSilent) {
    // The silent lookup comes first, so the log can be checked as empty before the second lookup
    // adds its one line.
    EXPECT_EQ(_resources->FindResourceByPath(tarvo::Path("/m/none.glb"), true), nullptr);
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(_resources->FindResourceByPath(tarvo::Path("/m/none.glb"), false), nullptr);
    EXPECT_EQ(Lines(tarvo::LogChannel::Error), std::vector<std::string>{"Resource not found: /m/none.glb"});
}

TEST_F(ResourceRegistryTest, UnloadDestroysTheResourceAndForgetsThePath) {
    _resources->RegisterResource(tarvo::Path("/m/a.glb"), Make("/m/a.glb"));
    // Unloading an unknown path returns false and destroys nothing.
    EXPECT_FALSE(_resources->UnloadResource(tarvo::Path("/m/b.glb")));
    EXPECT_EQ(_destroyed, 0);
    EXPECT_TRUE(_resources->UnloadResource(tarvo::Path("/M/A.glb")));
    EXPECT_EQ(_destroyed, 1);
    EXPECT_EQ(_resources->FindResourceByPath(tarvo::Path("/m/a.glb"), true), nullptr);
    EXPECT_FALSE(_resources->UnloadResource(tarvo::Path("/m/a.glb")));
    EXPECT_TRUE(Messages().empty());
}

TEST_F(ResourceRegistryTest, UnloadAllAndTheManagersDestructionDestroyEveryResource) {
    for (const char* path : {"/m/a.glb", "/m/b.glb", "/ibl/sky.hdr"}) {
        _resources->RegisterResource(tarvo::Path(path), Make(path));
    }
    _resources->UnloadAllResources();
    EXPECT_EQ(_destroyed, 3);
    int visited = 0;
    _resources->ForEachResource([&](Resource*, const tarvo::Path&) { ++visited; });
    EXPECT_EQ(visited, 0);

    // The manager can still be used after unloading everything. Destroying it then takes the
    // fourth resource with it, 3 + 1 = 4; the reset in TearDown later finds a null pointer and
    // does nothing.
    _resources->RegisterResource(tarvo::Path("/m/c.glb"), Make("/m/c.glb"));
    _resources.reset();
    EXPECT_EQ(_destroyed, 4);
}

TEST_F(ResourceRegistryTest, ForEachVisitsInCaseInsensitivePathOrder) {
    // Neither registration order (C, a, B) nor plain byte order (B, C, a) gives the expected a, B,
    // C.
    for (const char* path : {"/m/C.glb", "/m/a.glb", "/m/B.glb"}) {
        _resources->RegisterResource(tarvo::Path(path), Make(path));
    }
    std::vector<std::string> seen;
    _resources->ForEachResource([&](Resource* resource, const tarvo::Path& path) {
        EXPECT_EQ(resource->GetPath(), path);
        // The visited path keeps the spelling it was registered with; case is ignored only for
        // ordering and matching.
        seen.push_back(path.ToString());
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"/m/a.glb", "/m/B.glb", "/m/C.glb"}));
}

TEST_F(ResourceRegistryTest, RewriteMovesTheSameObjectToAFreePathOnly) {
    Resource* model = _resources->RegisterResource(tarvo::Path("/m/a.glb"), Make("/m/a.glb"));
    _resources->RegisterResource(tarvo::Path("/m/taken.glb"), Make("/m/taken.glb"));

    // A new path that differs only in letter case counts as taken, here by the resource itself, so
    // a rename can't be used to change case.
    EXPECT_FALSE(_resources->RewriteResourcePath(tarvo::Path("/m/a.glb"), tarvo::Path("/m/A.GLB")));
    EXPECT_FALSE(_resources->RewriteResourcePath(tarvo::Path("/m/a.glb"), tarvo::Path("/m/Taken.glb")));
    EXPECT_FALSE(_resources->RewriteResourcePath(tarvo::Path("/m/none.glb"), tarvo::Path("/m/new.glb")));
    EXPECT_EQ(model->GetPath().ToString(), "/m/a.glb");

    ASSERT_TRUE(_resources->RewriteResourcePath(tarvo::Path("/m/a.glb"), tarvo::Path("/n/Robot.tarvo.json")));
    EXPECT_EQ(model->GetPath().ToString(), "/n/Robot.tarvo.json");
    // The name is derived again from the new path, dropping ".tarvo.json" and keeping the capital
    // letter.
    EXPECT_EQ(model->GetName(), "Robot");
    EXPECT_EQ(_resources->FindResourceByPath(tarvo::Path("/n/robot.TARVO.json"), true), model);
    EXPECT_EQ(_resources->FindResourceByPath(tarvo::Path("/m/a.glb"), true), nullptr);
    // The entry moved without the resource being destroyed, so pointers held by callers stay
    // valid.
    EXPECT_EQ(_destroyed, 0);
}

// Without a converter of the caller's, engine space (X forward, Y left, Z up) maps to render
// space (X forward, Y up, Z right); a given converter is used as it is.
TEST_F(ResourceRegistryTest, SourceToRenderConverterDefaultsToEngineToRenderSpace) {
    const tarvo::CoordinateSpaceConverter& fallback = _resources->SourceToRenderConverter();
    // A second manager returns the same address, so the default converter is shared between
    // managers and the reference doesn't depend on either one.
    EXPECT_EQ(&fallback, &ResourceManager::Create(_engine.get(), nullptr)->SourceToRenderConverter());
    const tarvo::NdArray<float, 3> up = fallback.TransformPoint(tarvo::NdArray<float, 3>{0.0f, 0.0f, 1.0f});
    const tarvo::NdArray<float, 3> left = fallback.TransformPoint(tarvo::NdArray<float, 3>{0.0f, 1.0f, 0.0f});
    EXPECT_EQ((std::vector<float>{up[0], up[1], up[2]}), (std::vector<float>{0.0f, 1.0f, 0.0f}));
    // Left is the opposite of render space's Z, which points right, hence -1. Comparing floats
    // with == also accepts a negative zero in the other places.
    EXPECT_EQ((std::vector<float>{left[0], left[1], left[2]}), (std::vector<float>{0.0f, 0.0f, -1.0f}));
    const tarvo::CoordinateSpaceConverter own;
    // Compares addresses: the manager refers to the caller's converter and does not copy it, so
    // the converter must live as long as the manager uses it.
    EXPECT_EQ(&ResourceManager::Create(_engine.get(), &own)->SourceToRenderConverter(), &own);
}

} // namespace
} // namespace tarvo_renderer
