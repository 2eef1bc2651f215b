// The built-in material packages and the resource manager's material factories.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <filament/Material.h>
#include <filament/MaterialInstance.h>
#include <filament/Texture.h>

#include "utils/log_capture.h"

#include "render_test_util.h"
#include "tarvo_renderer/materials.h"
#include "tarvo_renderer/mesh/material_instance.h"
#include "tarvo_renderer/resource_manager.h"

namespace tarvo_renderer::testing {
namespace {

// Sizes the vector from the material's own count before getParameters fills it. The names end up
// as std::string copies in a set, so the result stays valid after the material is destroyed and
// compares equal whatever order the parameters were declared in.
std::set<std::string> ParameterNames(const filament::Material& material) {
    std::vector<filament::Material::ParameterInfo> infos(material.getParameterCount());
    material.getParameters(infos.data(), infos.size());
    std::set<std::string> names;
    for (const auto& info : infos) {
        if (info.name[0] != '_') { // Filament's own parameters
            names.insert(info.name);
        }
    }
    return names;
}

// Every package builds a material that declares the package's name, blending and the parameters
// instances are set by.
TEST(MaterialPackagesTest, EveryPackageBuildsItsMaterial) {
    using Blending = filament::BlendingMode;
    // The four lit materials share this list; the two see-through ones add "alpha" to a copy of
    // it. The sets are compared for equality further down, so a parameter added to or removed from
    // a package has to be changed here too.
    const std::set<std::string> lit = {"baseColor", "roughness", "metallic", "reflectance", "sheenColor",
                                       "sheenRoughness", "clearCoat", "clearCoatRoughness", "anisotropy", "emissive"};
    std::set<std::string> seeThrough = lit;
    seeThrough.insert("alpha");
    struct Expected {
        Blending blending;
        std::set<std::string> parameters;
        // Rows that leave this out expect a single-sided material. LitSeeThrough is such a row,
        // although its flat counterpart is double-sided.
        bool doubleSided = false;
    };
    // Keyed by package name. An empty parameter set means that the material declares nothing
    // beyond names starting with an underscore, which ParameterNames leaves out.
    const std::map<std::string, Expected> expected = {
        {"Distortion",
         {Blending::OPAQUE,
          {"fx", "fy", "cx", "cy", "k1", "k2", "k3", "p1", "p2", "imageSize", "sourceTexture"}}},
        {"FlatLitOpaque", {Blending::OPAQUE, lit, true}},
        {"FlatLitSeeThrough", {Blending::FADE, seeThrough, true}},
        {"GroundShadow", {Blending::TRANSPARENT, {"strength"}}},
        {"HighlightComposite", {Blending::TRANSPARENT, {"alpha", "sourceTexture"}}},
        {"LitOpaque", {Blending::OPAQUE, lit, true}},
        {"LitSeeThrough", {Blending::FADE, seeThrough}},
        {"LitVertexColor", {Blending::FADE, {}}},
        {"Outline", {Blending::OPAQUE, {"color", "thickness"}}},
        {"UnlitSeeThrough", {Blending::TRANSPARENT, {"color"}}},
        {"UnlitVertexColor", {Blending::OPAQUE, {}}},
        {"Wireframe", {Blending::TRANSPARENT, {"color", "lineWidth", "depthBias"}}},
        {"WireframeDepth", {Blending::OPAQUE, {}}},
    };
    NoopEngine engine;
    ASSERT_NE(engine.get(), nullptr);
    // The loop looks up packages in the table and not the other way round, so this count is what
    // notices a table row that has no package.
    ASSERT_EQ(GetMaterialPackages().size(), expected.size());
    for (const MaterialPackage& package : GetMaterialPackages()) {
        SCOPED_TRACE(package.name);
        ASSERT_GT(package.bytes.size(), 0u);
        filament::Material* material = BuildMaterialFromPackage(*engine.get(), package.bytes.data(),
                                                                package.bytes.size());
        ASSERT_NE(material, nullptr);
        EXPECT_STREQ(material->getName(), package.name);
        const auto found = expected.find(package.name);
        // Fatal, because the checks below dereference the iterator.
        ASSERT_NE(found, expected.end());
        EXPECT_EQ(material->getBlendingMode(), found->second.blending);
        EXPECT_EQ(ParameterNames(*material), found->second.parameters);
        EXPECT_EQ(material->isDoubleSided(), found->second.doubleSided);
        // The material belongs to the engine that built it and is given back there, after the last
        // read of its name and settings.
        engine->destroy(material);
    }
}

// Depth settings of the definitions that the factories and debug drawing rely on.
TEST(MaterialPackagesTest, DepthSettingsOfTheDefinitions) {
    NoopEngine engine;
    ASSERT_NE(engine.get(), nullptr);
    struct Case {
        const char* name;
        bool depthTest;
        bool depthWrite;
    };
    // Columns are name, depth test, depth write. The two are independent: UnlitVertexColor writes
    // depth without testing it, Wireframe tests without writing, and WireframeDepth does both.
    const Case cases[] = {{"LitOpaque", true, true},        {"LitSeeThrough", false, false},
                          {"UnlitSeeThrough", false, false}, {"UnlitVertexColor", false, true},
                          {"Wireframe", true, false},         {"WireframeDepth", true, true},
                          {"Distortion", false, false},      {"HighlightComposite", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const MaterialPackage& package : GetMaterialPackages()) {
            // Building a std::string makes this compare characters; two plain C strings would be
            // compared by address.
            if (std::string(package.name) != c.name) {
                continue;
            }
            filament::Material* material =
                BuildMaterialFromPackage(*engine.get(), package.bytes.data(), package.bytes.size());
            // Depth culling is Filament's name for the depth test.
            EXPECT_EQ(material->isDepthCullingEnabled(), c.depthTest);
            EXPECT_EQ(material->isDepthWriteEnabled(), c.depthWrite);
            engine->destroy(material);
        }
    }
}

// The log capture supplies Messages(), which shows that the factories stay silent until one is
// called without its texture.
class ResourceManagerMaterialsTest : public tarvo::testing::LogCaptureTest {};

// Each factory hands out a new instance of its material; the instances outlive nothing but are
// released before the manager.
TEST_F(ResourceManagerMaterialsTest, FactoriesMakeInstancesOfTheirMaterials) {
    // Declared first so that it is destroyed last, after the manager and the texture made from it.
    NoopEngine engine;
    ASSERT_NE(engine.get(), nullptr);
    auto resources = ResourceManager::Create(engine.get(), nullptr);
    ASSERT_NE(resources, nullptr);
    EXPECT_EQ(resources->GetEngine(), engine.get());
    EXPECT_EQ(resources->GetCoordinateSpaceConverter(), nullptr);
    // Built by the test and not by the manager, so the test also has to destroy it at the end.
    filament::Texture* texture = filament::Texture::Builder().width(4).height(4).levels(1).build(*engine.get());
    {
        // The array lives in an inner block: its shared pointers, and those of the instances made
        // below, are dropped at the closing brace, before the manager is reset.
        const std::pair<std::shared_ptr<MaterialInstance>, const char*> made[] = {
            {resources->CreateLitOpaqueMaterial({1.0f, 0.0f, 0.0f}, 0.5f, 0.0f), "LitOpaque"},
            {resources->CreateFlatLitOpaqueMaterial({1.0f, 0.0f, 0.0f}, 0.5f, 0.0f), "FlatLitOpaque"},
            {resources->CreateLitSeeThroughMaterial({1.0f, 0.0f, 0.0f}, 0.5f, 0.5f, 0.0f), "LitSeeThrough"},
            {resources->CreateFlatLitSeeThroughMaterial({1.0f, 0.0f, 0.0f}, 0.5f, 0.5f, 0.0f), "FlatLitSeeThrough"},
            {resources->CreateOutlineMaterial({1.0f, 1.0f, 0.0f, 1.0f}, 0.01f), "Outline"},
            {resources->CreateUnlitSeeThroughMaterial({1.0f, 1.0f, 0.0f, 0.5f}), "UnlitSeeThrough"},
            {resources->CreateWireframeMaterial({1.0f, 1.0f, 1.0f, 1.0f}, 1.0f, 0.0005f), "Wireframe"},
            {resources->CreateWireframeDepthMaterial(), "WireframeDepth"},
            {resources->CreateHighlightCompositeMaterial(texture, 0.5f), "HighlightComposite"},
        };
        std::set<const filament::MaterialInstance*> distinct;
        for (const auto& [instance, name] : made) {
            SCOPED_TRACE(name);
            ASSERT_NE(instance, nullptr);
            ASSERT_NE(instance->Get(), nullptr);
            EXPECT_STREQ(instance->Get()->getMaterial()->getName(), name);
            // Each Filament material owns a default instance that carries the same material name,
            // so the name check alone would not notice a factory handing out that shared one.
            EXPECT_NE(instance->Get(), instance->Get()->getMaterial()->getDefaultInstance());
            distinct.insert(instance->Get());
        }
        // Nine factories must give nine different pointers; two of them returning the same
        // instance would leave eight in the set.
        EXPECT_EQ(distinct.size(), 9u);
        // Two calls give two instances of the one material.
        auto first = resources->CreateLitOpaqueMaterial({0.0f, 1.0f, 0.0f}, 0.5f, 0.0f);
        auto second = resources->CreateLitOpaqueMaterial({0.0f, 0.0f, 1.0f}, 0.5f, 0.0f);
        EXPECT_NE(first->Get(), second->Get());
        EXPECT_EQ(first->Get()->getMaterial(), second->Get()->getMaterial());
        // Checked before the call without a texture, so that the single message counted afterwards
        // can only come from that call.
        EXPECT_TRUE(Messages().empty());

        // Without a texture the instance is still made, with a Warning instead of a crash.
        auto untextured = resources->CreateHighlightCompositeMaterial(nullptr, 0.5f);
        EXPECT_NE(untextured, nullptr);
        ASSERT_EQ(Messages().size(), 1u);
        EXPECT_EQ(Messages()[0].channel, tarvo::LogChannel::Warning);
    }
    // The composite instance was given the texture, so the texture is destroyed only once the
    // instances and the manager are gone.
    resources.reset();
    engine->destroy(texture);
}

} // namespace
} // namespace tarvo_renderer::testing
