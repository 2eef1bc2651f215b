// The robot types' descriptions: their defaults, the attributes that shape the ".ordwin_bot" JSON,
// the modification variant, and round trips through reflection JSON.

#include <gtest/gtest.h>

#include <string>

#include "ordwin_robotics/bot_prefab.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/container_type_info.h"
#include "tarvo_core/reflection/json_form.h"

namespace ordwin::robotics {
namespace {

using RIdidive::Attribute_DoNotSerializeDefaults;

// The downcast is unchecked, so T must be a type whose description is a struct. The variant type
// is cast to VariantTypeInfo by hand in the modification test for that reason.
template <typename T>
const RIdidive::StructTypeInfo& Info() {
    return static_cast<const RIdidive::StructTypeInfo&>(RIdidiveTypeTraits<T>::GetTypeInfo());
}

template <typename T>
std::string ToJson(const T& value) {
    return RIdidive::detail::SaveToJsonString(&value, RIdidiveTypeTraits<T>::GetTypeInfo(), false);
}

// Loading starts from a default-constructed T, so a key absent from the text leaves that field at
// its default. The issue check is EXPECT because gtest's ASSERT macros need a void function; a
// failed load still returns whatever was read.
template <typename T>
T FromJson(const std::string& text) {
    T value;
    int issues = 0;
    RIdidive::detail::LoadFromJsonString(&value, RIdidiveTypeTraits<T>::GetTypeInfo(), text,
                                         RIdidive::DeserializeFlags::ReportUnknownFields, issues);
    EXPECT_EQ(issues, 0) << text;
    return value;
}

TEST(BotPrefabTypes, EveryBotFieldButTheNameOmitsDefaultsAndOnlyContactOverridesNotRecursively) {
    const RIdidive::StructTypeInfo& bot = Info<BotPrefab>();
    const char* expected[] = {"name",        "joints",          "links",           "worldFromRoot", "defaultPose",
                              "linearTransmissions", "spatialTendons", "contactOverrides", "cycles"};
    // Fatal on purpose: the loop indexes expected[] by field position, and a longer field list
    // would read past its end.
    ASSERT_EQ(bot._fields.size(), std::size(expected));
    for (size_t i = 0; i < bot._fields.size(); ++i) {
        const RIdidive::FieldTypeInfo& field = *bot._fields[i];
        EXPECT_STREQ(field._name, expected[i]);
        const auto* omit = static_cast<const Attribute_DoNotSerializeDefaults*>(
            field.GetAttribute(RIdidive::AttributeTypeId<Attribute_DoNotSerializeDefaults>()));
        // The name carries no omit attribute, so it is written even when empty.
        if (i == 0) {
            EXPECT_EQ(omit, nullptr);
            continue;
        }
        ASSERT_NE(omit, nullptr) << field._name;
        // Wrapping the name in std::string compares characters; two const char pointers would
        // compare addresses.
        EXPECT_EQ(omit->recursive, std::string(field._name) != "contactOverrides") << field._name;
    }
    EXPECT_STREQ(bot._nameWithNamespace, "ordwin::robotics::BotPrefab");
    // The modification variant lists its four alternatives in their index order.
    EXPECT_STREQ(RIdidiveTypeTraits<BotModification>::GetTypeInfo()._nameWithNamespace,
                 "std::variant<ordwin::robotics::AttachBot,ordwin::robotics::AttachLink,ordwin::robotics::ReplaceLink,"
                 "ordwin::robotics::ReplaceLinkWithBot>");
    // A joint keeps the engine joint's keys ahead of its own.
    const RIdidive::StructTypeInfo& joint = Info<BotJointPrefab>();
    EXPECT_STREQ(joint._fields.front()->_name, "name");
    // The size is unsigned, so size() - 2 would wrap to a huge index if there were fewer than two
    // fields.
    ASSERT_GE(joint._fields.size(), 2u);
    EXPECT_STREQ(joint._fields[joint._fields.size() - 2]->_name, "effortLimit");
    EXPECT_STREQ(joint._fields.back()->_name, "velocityLimit");
}

TEST(BotPrefabTypes, FreshValuesHoldTheirDefaultsAndWriteNothingButTheirPlainKeys) {
    EXPECT_EQ(BotJointPrefab().effortLimit, -1.0f);
    EXPECT_EQ(BotJointPrefab().velocityLimit, -1.0f);
    EXPECT_FALSE(BotLinkPrefab().color.has_value());
    EXPECT_TRUE(BotModBase().enabled);
    EXPECT_FALSE(BotContactOverride().enable);
    const BotLinearTransmissionPrefab transmission;
    EXPECT_EQ(transmission.stiffness, 1.0e9f);
    EXPECT_FALSE(transmission.allowCompressiveForce);
    EXPECT_EQ(tarvo::RoutingElement().type, tarvo::RoutingElementType::Waypoint);

    // Of the nine fields only the name survives, since the other eight omit their defaults.
    EXPECT_EQ(ToJson(BotPrefab()), "{\"name\":\"\"}");
    EXPECT_EQ(ToJson(ModBotPrefab()), "{\"base\":\"\",\"name\":\"\"}");
    EXPECT_EQ(ToJson(BotActuatorPrefab()), "{\"name\":\"\",\"type\":\"\"}");
    // Enable is the last member in the brace initialiser of the round-trip test but the first key
    // here, so the expected text follows alphabetical key order, not member order.
    EXPECT_EQ(ToJson(BotContactOverride()), "{\"enable\":false,\"linkA\":\"\",\"linkB\":\"\"}");
}

TEST(BotPrefabTypes, ModificationsResizeToAttachBotAndSwitchToFreshAlternatives) {
    ModBotPrefab mod;
    const auto& list = static_cast<const RIdidive::ArrayTypeInfo&>(*Info<ModBotPrefab>().FindField("modifications")->_innerType);
    // Resizing through reflection has to default-construct the new element. A default std::variant
    // holds its first alternative, so one new element must be an AttachBot.
    ASSERT_TRUE(list.SetNumElements(&mod.modifications, 1));
    ASSERT_EQ(mod.modifications.size(), 1u);
    const AttachBot* attach = std::get_if<AttachBot>(&mod.modifications[0]);
    ASSERT_NE(attach, nullptr);
    EXPECT_TRUE(attach->path.empty() && attach->parentLinkName.empty() && attach->name.empty());
    EXPECT_EQ(attach->joint.effortLimit, -1.0f);

    const auto& variant = static_cast<const RIdidive::VariantTypeInfo&>(RIdidiveTypeTraits<BotModification>::GetTypeInfo());
    // This reference points into the vector's storage, so the list must not be resized while it is
    // in use.
    BotModification& modification = mod.modifications[0];
    ASSERT_TRUE(variant.SetTypeIndex(&modification, 1));
    // Both values differ from the defaults, so leftovers would show after switching away and back.
    std::get<AttachLink>(modification).parentLinkName = "base";
    std::get<AttachLink>(modification).enabled = false;
    ASSERT_TRUE(variant.SetTypeIndex(&modification, 2));
    EXPECT_EQ(variant.GetTypeIndex(&modification), 2u);
    // Going from index 1 to 2 destroys the edited AttachLink; coming back must build a new one,
    // with an empty parentLinkName and enabled true again.
    ASSERT_TRUE(variant.SetTypeIndex(&modification, 1));
    EXPECT_TRUE(std::get<AttachLink>(modification).parentLinkName.empty());
    EXPECT_TRUE(std::get<AttachLink>(modification).enabled);
    // Four alternatives give the valid indices 0 to 3, so 4 is the first one out of range. The
    // call must refuse it and leave the current alternative, index 1, in place.
    EXPECT_FALSE(variant.SetTypeIndex(&modification, 4));
    EXPECT_EQ(variant.GetTypeIndex(&modification), 1u);
}

TEST(BotPrefabTypes, BotsAndModifiedBotsRoundTripThroughJson) {
    BotPrefab bot;
    bot.name = "arm";
    bot.worldFromRoot.translation = {0.0f, 0.0f, 1.5f};
    BotJointPrefab joint;
    joint.name = "shoulder";
    joint.effortLimit = 40.0f;
    bot.joints.push_back(joint);
    BotLinkPrefab link;
    link.name = "upper";
    BotSensorPrefab sensor;
    sensor.type = "camera";
    sensor.name = "eye";
    // Kept without spaces because the text read back is compared with exactly this string.
    sensor.params = "{\"fov\":60}";
    link.sensors.push_back(sensor);
    link.actuators.push_back({"motor", "drive", "{\"gear\":2}"});
    bot.links.push_back(link);
    bot.defaultPose = {0.25f};
    BotLinearTransmissionPrefab transmission;
    transmission.name = "coupler";
    transmission.damping = 3.0f;
    // The three joint lists run in parallel, one entry per coupled joint; index 0 is the shoulder,
    // the only joint in this bot.
    transmission.jointIndices = {0};
    transmission.jointCoefficients = {0.5f};
    transmission.jointAxisDisps = {0.0f};
    bot.linearTransmissions.push_back(transmission);
    BotSpatialTendonPrefab tendon;
    tendon.name = "cable";
    tendon.routingElements.push_back({tarvo::RoutingElementType::LinearJoint, 1, {0.0f, 0.1f, 0.0f}, 2.0f});
    bot.spatialTendons.push_back(tendon);
    bot.contactOverrides.push_back({"upper", "base", true});

    const std::string text = ToJson(bot);
    // JSON-text parameters are written as the JSON values they hold.
    EXPECT_NE(text.find("\"params\":{\"fov\":60}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"type\":\"LinearJoint\""), std::string::npos) << text;
    const BotPrefab read = FromJson<BotPrefab>(text);
    // Writing the loaded bot again compares everything that was written in one step. A value
    // missing from both texts would go unnoticed, hence the separate field checks below.
    EXPECT_EQ(ToJson(read), text);
    ASSERT_EQ(read.links.size(), 1u);
    ASSERT_EQ(read.links[0].sensors.size(), 1u);
    EXPECT_EQ(read.links[0].sensors[0].params, "{\"fov\":60}");
    EXPECT_EQ(read.joints[0].effortLimit, 40.0f);
    // Stiffness was never set above, so the default must survive the trip.
    EXPECT_EQ(read.linearTransmissions[0].stiffness, 1.0e9f);
    EXPECT_EQ(read.spatialTendons[0].routingElements[0].index, 1);
    EXPECT_TRUE(read.contactOverrides[0].enable);

    ModBotPrefab mod;
    mod.name = "arm_with_gripper";
    mod.base = "./arm.ordwin_bot";
    AttachBot gripper;
    gripper.name = "gripper";
    gripper.parentLinkName = "upper";
    gripper.path = "./gripper.ordwin_bot";
    gripper.prefix = "g_";
    mod.modifications.push_back(gripper);
    ReplaceLinkWithBot replace;
    replace.linkToReplace = "hand";
    replace.path = "./hand.ordwin_bot";
    // The default is true, so reading back false proves the value was really written and loaded.
    replace.enabled = false;
    mod.modifications.push_back(replace);
    const std::string modText = ToJson(mod);
    // Each modification is an object whose single key is the alternative's name without its
    // namespace.
    EXPECT_NE(modText.find("{\"ReplaceLinkWithBot\":{"), std::string::npos) << modText;
    const ModBotPrefab readMod = FromJson<ModBotPrefab>(modText);
    ASSERT_EQ(readMod.modifications.size(), 2u);
    // std::get throws if the element holds another alternative, so these two lines also check that
    // the list kept its order and types.
    EXPECT_EQ(std::get<AttachBot>(readMod.modifications[0]).prefix, "g_");
    EXPECT_FALSE(std::get<ReplaceLinkWithBot>(readMod.modifications[1]).enabled);
    EXPECT_EQ(ToJson(readMod), modText);
}

} // namespace
} // namespace ordwin::robotics
