/*
 * Checks that attributes are themselves reflected structures and that the ones attached to a field
 * can be found and take effect. Gauges is registered through the SR_ macros with units and ranges,
 * and the later tests read it back through its type info. A table of attribute classes gives the
 * expected name, fields and constructibility, and one loop holds the type info of each against it.
 * Type infos are compared by address, because a type is expected to have a single one. The Gauges
 * type info is shared between tests, so a test that changes it works on a clone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "reflection/reflection_test_util.h"
#include "tarvo_core/reflection/reflection.h"

using reflection_test::KeepAlive;

namespace reflection_test {

// A sample with one field per numeric family: floating point, unsigned and signed. The zero
// defaults lie inside the ranges declared below, so a new object is valid.
struct Gauges {
    float pressure = 0.0f;
    uint16_t count = 0;
    // Signed, yet given an unsigned range below: the mismatch is intended and shows that such a
    // range is ignored.
    int16_t offset = 0;
};

} // namespace reflection_test

// An attribute belongs to the field named before it, so the order of these lines matters: pressure
// gets its units and then the range 0 to 1e6, and a test reads the two back in that order.
SR_DeclareTypeInfo(, reflection_test::Gauges)

SR_BeginStruct(reflection_test::Gauges)
    SR_Field(pressure)
    SR_Attribute(RIdidive::Attribute_Units("Pa/m"))
    SR_Attribute(RIdidive::Attribute_FloatRange(0.0, 1e6))
    SR_Field(count)
    SR_Attribute(RIdidive::Attribute_UIntRange(0, 10))
    SR_Field(offset)
    SR_Attribute(RIdidive::Attribute_UIntRange(0, 10))
SR_EndStruct()

namespace {

using namespace RIdidive;

struct AttributeClass {
    // A reference, so that the library's own type info is examined and not a copy.
    const TypeInfo& info;
    const char* name;
    // Names of the reflected fields in declaration order; the comparison is exact, so a field
    // added to a class must be added here too.
    std::vector<std::string> fields;
    // Whether New is expected to return an object; when false, it must return null.
    bool defaultConstructible;
};

// Every attribute class of the library with its reflected fields.
std::vector<AttributeClass> LibraryAttributeClasses() {
    // The table is kept by hand, so a new attribute class is tested only once it is listed. Having
    // no reflected fields does not imply a default constructor: Attribute_OnChanged has neither.
    return {
        {RIdidiveTypeTraits<Attribute_DoNotSerialize>::GetTypeInfo(), "RIdidive::Attribute_DoNotSerialize", {}, true},
        {RIdidiveTypeTraits<Attribute_DoNotSerializeDefaults>::GetTypeInfo(),
         "RIdidive::Attribute_DoNotSerializeDefaults",
         {"recursive"},
         true},
        {RIdidiveTypeTraits<Attribute_PreviouslyKnownAs>::GetTypeInfo(),
         "RIdidive::Attribute_PreviouslyKnownAs",
         {"previousNames"},
         false},
        {RIdidiveTypeTraits<Attribute_Units>::GetTypeInfo(), "RIdidive::Attribute_Units", {"units"}, false},
        {RIdidiveTypeTraits<Attribute_DisplayName>::GetTypeInfo(),
         "RIdidive::Attribute_DisplayName",
         {"displayName"},
         false},
        {RIdidiveTypeTraits<Attribute_JsonString>::GetTypeInfo(), "RIdidive::Attribute_JsonString", {}, true},
        {RIdidiveTypeTraits<Attribute_IgnoreExtraneousFields>::GetTypeInfo(),
         "RIdidive::Attribute_IgnoreExtraneousFields",
         {},
         true},
        {RIdidiveTypeTraits<Attribute_OnChanged>::GetTypeInfo(), "RIdidive::Attribute_OnChanged", {}, false},
        {RIdidiveTypeTraits<Attribute_UIntRange>::GetTypeInfo(),
         "RIdidive::Attribute_UIntRange",
         {"min", "max"},
         false},
        {RIdidiveTypeTraits<Attribute_IntRange>::GetTypeInfo(), "RIdidive::Attribute_IntRange", {"min", "max"}, false},
        {RIdidiveTypeTraits<Attribute_FloatRange>::GetTypeInfo(),
         "RIdidive::Attribute_FloatRange",
         {"min", "max"},
         false},
        {RIdidiveTypeTraits<Attribute_Description>::GetTypeInfo(),
         "RIdidive::Attribute_Description",
         {"description"},
         false},
        {RIdidiveTypeTraits<Attribute_Color>::GetTypeInfo(), "RIdidive::Attribute_Color", {}, true},
        {RIdidiveTypeTraits<Attribute_ReadOnly>::GetTypeInfo(), "RIdidive::Attribute_ReadOnly", {}, true},
        {RIdidiveTypeTraits<Attribute_HideFromEditor>::GetTypeInfo(), "RIdidive::Attribute_HideFromEditor", {}, true},
    };
}

TEST(AttributeTest, AttributeClassesAreReflectedStructures) {
    const TypeInfo& root = RIdidiveTypeTraits<Attribute>::GetTypeInfo();
    EXPECT_EQ(root._coreType, CT_struct);
    EXPECT_STREQ(root._nameWithNamespace, "RIdidive::Attribute");
    EXPECT_TRUE(static_cast<const StructTypeInfo&>(root)._fields.empty());
    // Attribute objects know their class at run time, so copying their bytes is no substitute for
    // the copy constructor.
    EXPECT_FALSE(root.IsMemCopySafe());
    Attribute plain;
    EXPECT_EQ(&plain.GetTypeInfo(), &root);
    EXPECT_EQ(plain.GetTypeId(), ComputeTypeId("RIdidive::Attribute"));
    void* made = root.New();
    ASSERT_NE(made, nullptr);
    root.Delete(made);

    for (const AttributeClass& c : LibraryAttributeClasses()) {
        SCOPED_TRACE(c.name);
        // Must hold before the cast on the next line, which is valid only for structures; hence an
        // assertion that ends the test.
        ASSERT_EQ(c.info._coreType, CT_struct);
        const auto& structure = static_cast<const StructTypeInfo&>(c.info);
        EXPECT_STREQ(structure._nameWithNamespace, c.name);
        // The id is computed from the qualified name, so renaming a class changes its id as well.
        EXPECT_EQ(structure._typeId, ComputeTypeId(c.name));
        ASSERT_EQ(structure._baseClasses.size(), 1u);
        EXPECT_EQ(structure._baseClasses[0], &root);
        std::vector<std::string> fields;
        for (const FieldTypeInfo* field : structure._fields) {
            fields.push_back(field->_name);
        }
        EXPECT_EQ(fields, c.fields);
        EXPECT_FALSE(structure.IsMemCopySafe());
        // Copying and destroying must be available even for classes that cannot be default
        // constructed.
        EXPECT_NE(structure._constructInPlaceByCopy, nullptr);
        EXPECT_NE(structure._destructInPlace, nullptr);
        void* made = structure.New();
        // New reports a missing default constructor by returning null: Attribute_Units needs its
        // text, so null is expected there, while Attribute_Color gives an object. Delete below
        // gets the pointer in either case and so has to accept null.
        EXPECT_EQ(made != nullptr, c.defaultConstructible);
        structure.Delete(made);
    }
    const auto& previous =
        static_cast<const StructTypeInfo&>(RIdidiveTypeTraits<Attribute_PreviouslyKnownAs>::GetTypeInfo());
    EXPECT_STREQ(previous._fields[0]->_innerType->_nameWithNamespace, "std::vector<std::string>");
    const auto& floatRange =
        static_cast<const StructTypeInfo&>(RIdidiveTypeTraits<Attribute_FloatRange>::GetTypeInfo());
    // Index 1 is max. The bounds are stored as double even when the range is put on a float field
    // such as pressure.
    EXPECT_EQ(floatRange._fields[1]->_innerType, GetPrimitiveInfo(CT_double));
}

TEST(AttributeTest, ObjectsKnowTheirClass) {
    const Attribute_FloatRange range(0.0, 1.0);
    // Goes through the base type, so the answers must come from the object itself and not from the
    // declared type.
    const Attribute& asBase = range;
    EXPECT_EQ(asBase.GetTypeId(), ComputeTypeId("RIdidive::Attribute_FloatRange"));
    EXPECT_EQ(&asBase.GetTypeInfo(), &RIdidiveTypeTraits<Attribute_FloatRange>::GetTypeInfo());
    EXPECT_EQ(Attribute_JsonString().GetTypeId(), AttributeTypeId<Attribute_JsonString>());

    // Attributes are copied through reflection like any other structure.
    const TypeInfo& displayName = RIdidiveTypeTraits<Attribute_DisplayName>::GetTypeInfo();
    // With no default constructor, New gives null; Clone below therefore has to build the copy
    // from label directly.
    EXPECT_EQ(displayName.New(), nullptr);
    const Attribute_DisplayName label("Stiffness");
    auto* copy = static_cast<Attribute_DisplayName*>(displayName.Clone(&label));
    EXPECT_EQ(copy->displayName, "Stiffness");
    EXPECT_EQ(copy->GetTypeId(), label.GetTypeId());
    Attribute_DisplayName other("other");
    // The source comes first and the target second: other loses its own text and takes label's.
    // Swapping the arguments would overwrite label, which is const.
    displayName.Set(&label, &other);
    EXPECT_EQ(other.displayName, "Stiffness");
    // The caller owns what Clone returns and gives it back through the same type info, which knows
    // the real class to destroy.
    displayName.Delete(copy);

    const TypeInfo& jsonString = RIdidiveTypeTraits<Attribute_JsonString>::GetTypeInfo();
    auto* fresh = static_cast<Attribute*>(jsonString.New());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->GetTypeId(), AttributeTypeId<Attribute_JsonString>());
    jsonString.Delete(fresh);
}

TEST(AttributeTest, FieldsKeepTheirAttributesInOrder) {
    const auto& gauges = static_cast<const StructTypeInfo&>(RIdidiveTypeTraits<reflection_test::Gauges>::GetTypeInfo());
    const FieldTypeInfo* pressure = gauges.FindField("pressure");
    ASSERT_EQ(pressure->_attributes.size(), 2u);
    EXPECT_EQ(pressure->_attributes[0].typeId, AttributeTypeId<Attribute_Units>());
    EXPECT_EQ(pressure->_attributes[1].typeId, AttributeTypeId<Attribute_FloatRange>());
    // The typed lookup must return the very object that the lookup by id finds, as the pointer
    // comparison below checks; no copy is made.
    const auto* units = FindAttribute<Attribute_Units>(pressure->_attributes);
    ASSERT_NE(units, nullptr);
    EXPECT_EQ(units->units, "Pa/m");
    EXPECT_EQ(pressure->GetAttribute(AttributeTypeId<Attribute_Units>()), units);
    EXPECT_FALSE(pressure->HasAttribute(AttributeTypeId<Attribute_DisplayName>()));
    // Attributes of the fields do not count as attributes of the structure: pressure has units,
    // yet Gauges itself reports none.
    EXPECT_FALSE(gauges.HasAttribute(AttributeTypeId<Attribute_DoNotSerialize>()));
    EXPECT_EQ(gauges.GetAttribute(AttributeTypeId<Attribute_Units>()), nullptr);

    // A null entry counts as absent.
    TypeInfo& marked = *KeepAlive(detail::CloneStructImpl(gauges));
    // The id matches but the pointer is null, so a lookup that compared ids alone would wrongly
    // find it.
    marked._attributes.push_back({AttributeTypeId<Attribute_DoNotSerialize>(), nullptr});
    EXPECT_FALSE(marked.HasAttribute(AttributeTypeId<Attribute_DoNotSerialize>()));
}

TEST(AttributeTest, RangeAttributesBoundTheirOwnFamilyOnly) {
    const TypeInfo& gauges = RIdidiveTypeTraits<reflection_test::Gauges>::GetTypeInfo();
    reflection_test::Gauges value;
    // 10 is the upper bound of the range 0 to 10 and still valid, so bounds are inclusive. The 11
    // in offset lies outside the same numbers but has to pass, as that field is signed.
    value.count = 10;
    value.offset = 11;
    // An unsigned range on the int16 field bounds nothing.
    EXPECT_TRUE(gauges.IsValid(&value));
    // One above the bound on the unsigned field is enough to make the whole structure invalid.
    value.count = 11;
    EXPECT_FALSE(gauges.IsValid(&value));
    // Puts count back in range first, so that the failure below can come only from pressure, where
    // -1 is under the minimum of 0.
    value.count = 0;
    value.pressure = -1.0f;
    EXPECT_FALSE(gauges.IsValid(&value));
}

} // namespace
