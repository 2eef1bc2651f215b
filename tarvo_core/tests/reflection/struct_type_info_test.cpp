#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeindex>
#include <vector>

#include "reflection/reflection_test_types.h"
#include "reflection/reflection_test_util.h"
#include "tarvo_core/reflection/reflection.h"

using reflection_test::CapturedStdout;
using reflection_test::KeepAlive;
using reflection_test::RuntimeErrorText;

namespace reflection_test {

struct Base {
    int32_t a = 1;
    float b = 2.0f;
};
struct Derived : Base {
    double c = 3.0;
};
struct MostDerived : Derived {
    std::string d = "d";
};

// Change notifications are recorded in order.
std::vector<std::string>& Notifications() {
    static std::vector<std::string> notifications;
    return notifications;
}

struct Watched {
    int32_t value = 0;
};
struct Holder {
    Watched watched;
    int32_t limited = 0;
};

class PrivateMembers {
public:
    int32_t Secret() const { return _secret; }

private:
    friend struct RIdidiveTypeTraits<PrivateMembers>;
    int32_t _secret = 42;
};

// A tree: the registration of Node asks for std::vector<Node>, which asks for Node again.
struct Node {
    int32_t value = 0;
    std::vector<Node> children;
};

template <Phase P> struct Tagged { float weight = 0.0f; };
template <typename T> struct Boxed { T content{}; };

struct Broken {
    int32_t a = 0;
};

} // namespace reflection_test

SR_DeclareTypeInfo(, reflection_test::Base)
SR_DeclareTypeInfo(, reflection_test::Derived)
SR_DeclareTypeInfo(, reflection_test::MostDerived)
SR_DeclareTypeInfo(, reflection_test::Watched)
SR_DeclareTypeInfo(, reflection_test::Holder)
SR_DeclareTypeInfo(, reflection_test::PrivateMembers)
SR_DeclareTypeInfo(, reflection_test::Node)
SR_DeclareTypeInfo(, reflection_test::Broken)

SR_BeginStruct(reflection_test::Base)
    SR_Field(a)
    SR_Field(b)
SR_EndStruct()

SR_BeginStruct(reflection_test::Derived)
    SR_Attribute(RIdidive::Attribute_DisplayName("Derived"))
    SR_BaseClass(reflection_test::Base)
    SR_Field(c)
    SR_Attribute(RIdidive::Attribute_Units("m"))
SR_EndStruct()

SR_BeginStruct(reflection_test::MostDerived)
    SR_BaseClass(reflection_test::Derived)
    SR_Field(d)
SR_EndStruct()

SR_BeginStruct(reflection_test::Watched)
    SR_Attribute(RIdidive::Attribute_OnChanged([] { reflection_test::Notifications().push_back("Watched type"); }))
    SR_Field(value)
SR_EndStruct()

SR_BeginStruct(reflection_test::Holder)
    SR_Attribute(RIdidive::Attribute_OnChanged([] { reflection_test::Notifications().push_back("Holder type"); }))
    SR_Field(watched)
    SR_Attribute(RIdidive::Attribute_OnChanged([] { reflection_test::Notifications().push_back("watched field"); }))
    SR_Field(limited)
    SR_Attribute(RIdidive::Attribute_IntRange(0, 10))
SR_EndStruct()

SR_BeginClass(reflection_test::PrivateMembers)
    SR_FieldNamed("secret", _secret)
SR_EndClass()

SR_BeginStruct(reflection_test::Node)
    SR_Field(value)
    SR_Field(children)
SR_EndStruct()

SR_BeginStruct(reflection_test::Broken)
    SR_Field(a)
    SR_FieldNamed("a", a)
SR_EndStruct()

SR_BeginStructTemplate((reflection_test::Phase P), (reflection_test::Tagged<P>), "reflection_test::Tagged",
                       SR_EnumArg(P))
    SR_Field(weight)
SR_EndStructTemplate()

SR_BeginStructTemplate((typename T), (reflection_test::Boxed<T>), "reflection_test::Boxed", SR_TypeArg(T),
                       SR_ValueArg(sizeof(T)))
    SR_Field(content)
SR_EndStructTemplate()

namespace {

using namespace RIdidive;
using reflection_test::Base;
using reflection_test::Derived;
using reflection_test::MostDerived;

template <typename T> const StructTypeInfo& StructInfo() {
    const TypeInfo& info = RIdidiveTypeTraits<T>::GetTypeInfo();
    EXPECT_EQ(info._coreType, CT_struct);
    return static_cast<const StructTypeInfo&>(info);
}

std::vector<std::string> FieldNames(const StructTypeInfo& structure) {
    std::vector<std::string> names;
    for (const FieldTypeInfo* field : structure._fields) {
        names.push_back(field->_name);
    }
    return names;
}

TEST(StructTypeInfoTest, FieldsOfBasesComeFirstAndAreShared) {
    const StructTypeInfo& base = StructInfo<Base>();
    const StructTypeInfo& derived = StructInfo<Derived>();
    const StructTypeInfo& mostDerived = StructInfo<MostDerived>();
    EXPECT_STREQ(derived._nameWithNamespace, "reflection_test::Derived");
    EXPECT_STREQ(derived._name, "Derived");
    EXPECT_EQ(derived._typeId, ComputeTypeId("reflection_test::Derived"));
    EXPECT_EQ(derived._sizeInBytes, sizeof(Derived));
    EXPECT_EQ(derived._alignment, alignof(Derived));
    EXPECT_EQ(*derived._cppType, typeid(Derived));

    EXPECT_EQ(FieldNames(mostDerived), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(mostDerived._fields[0], base._fields[0]);
    EXPECT_EQ(mostDerived._fields[2], derived._fields[2]);
    const FieldTypeInfo* c = derived.FindField("c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->_coreType, CT_field);
    EXPECT_STREQ(c->_nameWithNamespace, "c");
    EXPECT_EQ(c->_typeId, ComputeTypeId("c"));
    const Derived sample;
    EXPECT_EQ(c->_offset,
              static_cast<uint64_t>(reinterpret_cast<const char*>(&sample.c) - reinterpret_cast<const char*>(&sample)));
    EXPECT_EQ(c->_innerType, GetPrimitiveInfo(CT_double));
    EXPECT_EQ(c->_sizeInBytes, 0u);
    EXPECT_EQ(derived.FindField("x"), nullptr);
    EXPECT_EQ(derived.FindField("c", 0), nullptr);

    // Bases are flattened: each added base, then its own bases.
    ASSERT_EQ(mostDerived._baseClasses.size(), 2u);
    EXPECT_EQ(mostDerived._baseClasses[0], &derived);
    EXPECT_EQ(mostDerived._baseClasses[1], &base);
    EXPECT_TRUE(mostDerived.IsSameOrDerivedFrom(base._typeId));
    EXPECT_TRUE(mostDerived.IsSameOrDerivedFrom(mostDerived._typeId));
    EXPECT_TRUE(mostDerived.IsSameOrDerivedFrom(std::type_index(typeid(Base))));
    EXPECT_FALSE(base.IsSameOrDerivedFrom(derived._typeId));
    EXPECT_FALSE(base.IsSameOrDerivedFrom(std::type_index(typeid(Derived))));
    EXPECT_EQ(mostDerived.FindBaseClass(base._typeId), &base);
    EXPECT_EQ(base.FindBaseClass(derived._typeId), nullptr);

    // Attributes given before the bases belong to the structure, those after a field to it.
    EXPECT_TRUE(derived.HasAttribute(AttributeTypeId<Attribute_DisplayName>()));
    EXPECT_TRUE(c->HasAttribute(AttributeTypeId<Attribute_Units>()));
    EXPECT_TRUE(base._attributes.empty());
}

TEST(StructTypeInfoTest, MemCopySafeOnlyWhenEveryFieldIs) {
    EXPECT_TRUE(StructInfo<Base>().IsMemCopySafe());
    EXPECT_TRUE(StructInfo<Derived>().IsMemCopySafe());
    EXPECT_FALSE(StructInfo<MostDerived>().IsMemCopySafe());
    EXPECT_FALSE(StructInfo<MostDerived>()._fields[3]->IsMemCopySafe());
}

TEST(StructTypeInfoTest, CreateCopyAndCompareThroughTheDescription) {
    const StructTypeInfo& info = StructInfo<MostDerived>();
    auto* object = static_cast<MostDerived*>(info.New());
    EXPECT_EQ(object->a, 1);
    EXPECT_EQ(object->d, "d");
    object->a = 5;
    object->c = -1.0;
    object->d = "changed";
    auto* copy = static_cast<MostDerived*>(info.Clone(object));
    EXPECT_EQ(copy->a, 5);
    EXPECT_EQ(copy->d, "changed");
    MostDerived assigned;
    info.Set(object, &assigned);
    EXPECT_EQ(assigned.a, 5);
    EXPECT_EQ(assigned.b, 2.0f);
    EXPECT_EQ(assigned.c, -1.0);
    EXPECT_EQ(assigned.d, "changed");
    info.Delete(object);
    info.Delete(copy);
    info.Delete(nullptr);

    const StructTypeInfo& hidden = StructInfo<reflection_test::PrivateMembers>();
    ASSERT_EQ(hidden._fields.size(), 1u);
    EXPECT_STREQ(hidden._fields[0]->_name, "secret");
    reflection_test::PrivateMembers target;
    const int32_t changed = 7;
    hidden._fields[0]->Set(&changed, hidden._fields[0]->GetFieldPtr(&target));
    EXPECT_EQ(target.Secret(), 7);
}

TEST(StructTypeInfoTest, SetNotifiesInnermostFirst) {
    const StructTypeInfo& holder = StructInfo<reflection_test::Holder>();
    reflection_test::Holder from;
    from.watched.value = 3;
    reflection_test::Holder to;
    reflection_test::Notifications().clear();
    holder.Set(&from, &to);
    EXPECT_EQ(to.watched.value, 3);
    EXPECT_EQ(reflection_test::Notifications(),
              (std::vector<std::string>{"Watched type", "watched field", "Holder type"}));
}

TEST(StructTypeInfoTest, OnChangedWithoutCallbackThrowsAfterTheCopy) {
    StructTypeInfo& info = *KeepAlive(detail::CloneStructImpl(StructInfo<Base>()));
    detail::AddAttribute(static_cast<TypeInfo&>(info), KeepAlive(new Attribute_OnChanged(nullptr)));
    Base from;
    from.a = 9;
    Base to;
    EXPECT_THROW(info.Set(&from, &to), std::bad_function_call);
    EXPECT_EQ(to.a, 9);
}

TEST(StructTypeInfoTest, FieldAttributesBoundTheFieldOnly) {
    const StructTypeInfo& holder = StructInfo<reflection_test::Holder>();
    EXPECT_FALSE(holder.HasAttribute(AttributeTypeId<Attribute_IntRange>()));
    reflection_test::Holder value;
    value.limited = 10;
    EXPECT_TRUE(holder.IsValid(&value));
    value.limited = 11;
    EXPECT_FALSE(holder.IsValid(&value));
    // The int32 type itself is unbounded.
    EXPECT_TRUE(GetPrimitiveInfo(CT_int32)->IsValid(&value.limited));
}

TEST(StructTypeInfoTest, SelfReferenceThroughAContainer) {
    const StructTypeInfo& node = StructInfo<reflection_test::Node>();
    ASSERT_EQ(node._fields.size(), 2u);
    const TypeInfo* children = node._fields[1]->_innerType;
    ASSERT_EQ(children->_coreType, CT_array);
    EXPECT_EQ(static_cast<const ArrayTypeInfo*>(children)->_innerType, &node);
    EXPECT_STREQ(children->_nameWithNamespace, "std::vector<reflection_test::Node>");
    EXPECT_EQ(children, &RIdidiveTypeTraits<std::vector<reflection_test::Node>>::GetTypeInfo());

    reflection_test::Node tree;
    tree.children.resize(2);
    tree.children[1].children.resize(1);
    tree.children[1].children[0].value = 5;
    reflection_test::Node copy;
    node.Set(&tree, &copy);
    ASSERT_EQ(copy.children.size(), 2u);
    ASSERT_EQ(copy.children[1].children.size(), 1u);
    EXPECT_EQ(copy.children[1].children[0].value, 5);
}

TEST(StructTypeInfoTest, TemplateInstancesAreNamedFromTheirArguments) {
    using reflection_test::Phase;
    const StructTypeInfo& current = StructInfo<reflection_test::Tagged<Phase::Current>>();
    EXPECT_STREQ(current._nameWithNamespace, "reflection_test::Tagged<reflection_test::Phase::Current>");
    EXPECT_STREQ(current._name, "Tagged<Current>");
    EXPECT_EQ(current._typeId, ComputeTypeId("reflection_test::Tagged<reflection_test::Phase::Current>"));
    EXPECT_STREQ(StructInfo<reflection_test::Tagged<Phase::Previous>>()._nameWithNamespace,
                 "reflection_test::Tagged<reflection_test::Phase::Previous>");

    const StructTypeInfo& boxed = StructInfo<reflection_test::Boxed<std::vector<Base>>>();
    EXPECT_STREQ(boxed._nameWithNamespace, "reflection_test::Boxed<std::vector<reflection_test::Base>,24>");
    EXPECT_STREQ(boxed._name, "Boxed<vector<Base>,24>");
}

TEST(StructTypeInfoTest, FailedRegistrationRunsAgainOnTheNextRequest) {
    std::string first;
    std::string second;
    const std::string output = CapturedStdout([&] {
        first = RuntimeErrorText([] { RIdidiveTypeTraits<reflection_test::Broken>::GetTypeInfo(); });
        second = RuntimeErrorText([] { RIdidiveTypeTraits<reflection_test::Broken>::GetTypeInfo(); });
    });
    EXPECT_EQ(first, "Adding the same field more than once");
    EXPECT_EQ(second, "Adding the same field more than once");
    // The second attempt registers the same id for the same native type: no console line.
    EXPECT_EQ(output, "");
}

// Hand-built structures for the builder checks. Each native identity gets its own name.
struct SelfTag {};
struct ExtraBaseTag {};
struct LeafTag {};
struct CycleTag {};
struct DiamondTag {};
struct LeftTag {};
struct RightTag {};
struct PlacementTag {};
struct EmptyBaseTag {};
struct AfterEmptyBaseTag {};

StructTypeInfo& NewStruct(const char* name, const std::type_info& identity) {
    return *KeepAlive(detail::MakeStructImpl(name, identity, 16, 8, true));
}

TEST(StructBuilderTest, FieldsCanBeReplacedButNotDuplicated) {
    StructTypeInfo& leaf = NewStruct("reflection_test::Leaf", typeid(LeafTag));
    detail::AddBaseClass(leaf, StructInfo<Base>(), 0);
    detail::AddField(leaf, "c", 8, *GetPrimitiveInfo(CT_double));
    EXPECT_EQ(FieldNames(leaf), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(RuntimeErrorText([&] { detail::AddField(leaf, "a", 12, *GetPrimitiveInfo(CT_int32)); }),
              "Adding the same field more than once");
    EXPECT_EQ(RuntimeErrorText([&] { detail::AddField(leaf, "c", 12, *GetPrimitiveInfo(CT_int32)); }),
              "Adding the same field more than once");

    const FieldTypeInfo* inheritedA = leaf._fields[0];
    detail::RemoveField(leaf, "a");
    detail::AddField(leaf, "a", 12, *GetPrimitiveInfo(CT_uint32));
    EXPECT_EQ(FieldNames(leaf), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(leaf._fields[2]->_offset, 12u);
    EXPECT_EQ(leaf._fields[2]->_innerType, GetPrimitiveInfo(CT_uint32));
    // The base keeps its own field.
    EXPECT_EQ(StructInfo<Base>()._fields[0], inheritedA);
    EXPECT_EQ(inheritedA->_innerType, GetPrimitiveInfo(CT_int32));
    EXPECT_EQ(RuntimeErrorText([&] { detail::RemoveField(leaf, "zz"); }), "Field not found");

    // A field of a type that is not memcopy-safe narrows the flag; FinalizeStruct returns its
    // argument.
    EXPECT_TRUE(leaf._isMemCopySafe);
    EXPECT_EQ(&FinalizeStruct(leaf), &leaf);
    EXPECT_TRUE(leaf.IsMemCopySafe());
    detail::AddField(leaf, "text", 16, RIdidiveTypeTraits<std::string>::GetTypeInfo());
    FinalizeStruct(leaf);
    EXPECT_FALSE(leaf.IsMemCopySafe());
}

TEST(StructBuilderTest, BaseClassChecks) {
    StructTypeInfo& self = NewStruct("reflection_test::Self", typeid(SelfTag));
    EXPECT_EQ(RuntimeErrorText([&] { detail::AddBaseClass(self, StructInfo<Base>(), 8); }),
              "Multiple inheritence of non-empty base classes is not supported!");
    EXPECT_EQ(RuntimeErrorText([&] { detail::AddBaseClass(self, self, 0); }), "Cannot add a base class to itself.");

    // A base whose own bases include the structure being built.
    StructTypeInfo& cycle = NewStruct("reflection_test::Cycle", typeid(CycleTag));
    detail::AddBaseClass(cycle, self, 0);
    EXPECT_EQ(RuntimeErrorText([&] { detail::AddBaseClass(self, cycle, 0); }), "Cannot add a base class cycle.");

    // Left and Right both derive from Base.
    StructTypeInfo& left = NewStruct("reflection_test::Left", typeid(LeftTag));
    StructTypeInfo& right = NewStruct("reflection_test::Right", typeid(RightTag));
    detail::AddBaseClass(left, StructInfo<Base>(), 0);
    detail::AddBaseClass(right, StructInfo<Base>(), 0);
    StructTypeInfo& diamond = NewStruct("reflection_test::Diamond", typeid(DiamondTag));
    detail::AddBaseClass(diamond, left, 0);
    EXPECT_EQ(RuntimeErrorText([&] { detail::AddBaseClass(diamond, right, 0); }),
              "Diamond inheritence is not supported");
    EXPECT_EQ(diamond._baseClasses.size(), 2u);

    // Listing a base twice is not refused.
    StructTypeInfo& twice = NewStruct("reflection_test::ExtraBase", typeid(ExtraBaseTag));
    detail::AddBaseClass(twice, StructInfo<Base>(), 0);
    detail::AddBaseClass(twice, StructInfo<Base>(), 0);
    EXPECT_EQ(twice._baseClasses.size(), 2u);
}

TEST(StructBuilderTest, AttributesGoToTheStructureOrItsLastOwnField) {
    StructTypeInfo& placed = NewStruct("reflection_test::Placement", typeid(PlacementTag));
    EXPECT_EQ(RuntimeErrorText([&] { detail::AddAttribute(placed, nullptr); }), "Attribute must not be null.");
    detail::AddAttribute(placed, KeepAlive(new Attribute_DisplayName("placed")));
    EXPECT_EQ(placed._attributes.size(), 1u);

    // Attaching to a field inherited from a base would change the base's published description.
    const StructTypeInfo& base = StructInfo<Base>();
    detail::AddBaseClass(placed, base, 0);
    EXPECT_EQ(RuntimeErrorText([&] { detail::AddAttribute(placed, KeepAlive(new Attribute_Units("m"))); }),
              "Cannot add an attribute to a field inherited from a base class. Add the structure's own attributes "
              "before its base classes.");
    EXPECT_TRUE(base._fields[1]->_attributes.empty());
    EXPECT_EQ(placed._attributes.size(), 1u);

    detail::AddField(placed, "x", 8, *GetPrimitiveInfo(CT_float));
    detail::AddAttribute(placed, KeepAlive(new Attribute_Units("m")));
    detail::AddAttribute(placed, KeepAlive(new Attribute_FloatRange(0.0, 1.0)));
    EXPECT_EQ(RuntimeErrorText([&] { detail::AddAttribute(placed, KeepAlive(new Attribute_Units("s"))); }),
              "Adding an attribute of the same type more than once");
    const FieldTypeInfo* x = placed.FindField("x");
    ASSERT_EQ(x->_attributes.size(), 2u);
    EXPECT_EQ(x->_attributes[0].typeId, AttributeTypeId<Attribute_Units>());
    EXPECT_EQ(x->_attributes[1].typeId, AttributeTypeId<Attribute_FloatRange>());

    // After a base without fields the structure has no fields yet: its own list.
    StructTypeInfo& emptyBase = NewStruct("reflection_test::EmptyBase", typeid(EmptyBaseTag));
    StructTypeInfo& afterEmpty = NewStruct("reflection_test::AfterEmptyBase", typeid(AfterEmptyBaseTag));
    detail::AddBaseClass(afterEmpty, emptyBase, 0);
    detail::AddAttribute(afterEmpty, KeepAlive(new Attribute_JsonString()));
    EXPECT_EQ(afterEmpty._attributes.size(), 1u);
    EXPECT_TRUE(emptyBase._attributes.empty());
}

TEST(StructBuilderTest, CloneSharesEverythingButTheLists) {
    const StructTypeInfo& derived = StructInfo<Derived>();
    StructTypeInfo& clone = *KeepAlive(detail::CloneStructImpl(derived));
    EXPECT_EQ(clone._typeId, derived._typeId);
    EXPECT_EQ(clone._nameWithNamespace, derived._nameWithNamespace);
    EXPECT_EQ(clone._fields, derived._fields);
    EXPECT_EQ(clone._baseClasses, derived._baseClasses);
    EXPECT_EQ(clone._constructInPlace, derived._constructInPlace);
    EXPECT_EQ(clone._cppType, derived._cppType);
    EXPECT_EQ(clone._attributes.size(), derived._attributes.size());
    clone._fields.pop_back();
    clone._attributes.clear();
    EXPECT_EQ(derived._fields.size(), 3u);
    EXPECT_EQ(derived._attributes.size(), 1u);
}

TEST(StructBuilderTest, EmptyStructureBoundToItsType) {
    StructTypeInfo empty(typeid(SelfTag));
    EXPECT_EQ(empty._coreType, X_Invalid);
    EXPECT_EQ(*empty._cppType, typeid(SelfTag));
    EXPECT_FALSE(empty.IsMemCopySafe());
    EXPECT_TRUE(empty._fields.empty());
    EXPECT_EQ(empty._name, nullptr);
    EXPECT_EQ(empty.New(), nullptr);
}

} // namespace
