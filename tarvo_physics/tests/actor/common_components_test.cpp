/*
 * Pins down how the common actor and scene components look to reflection, serialisation and the
 * component registry. A table of expected rows drives two broad tests: one compares names, ids and
 * flags with the live type descriptions, the other sends a default object of each listed type
 * through JSON and bytes and back. Two small helpers turn an object into text or bytes, and these
 * forms often stand in for an equality operator. Narrower tests then cover default values,
 * copying, views and parameter validation. The registration tests each build a fresh registry,
 * initialise it, register components, finalise it and then query it, in that order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/byte_stream.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/reflection/type_id.h"

#include "testing/articulated_component_ids.h"
#include "testing/storage_ids.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_scene_components.h"
#include "scene/tarvo_actor.h"
#include "ecs/tarvo_capture.h"
#include "ecs/tarvo_capture_attributes.h"
#include "scene/tarvo_ecs_init.h"
#include "skinning/tarvo_blended.h"
#include "system/tarvo_integration.h"
#include "testing/tracking_allocator.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using DispDefault = DisplacementVectorMetadata<DisplacementLayer::Default>;
using DispSkinned = DisplacementVectorMetadata<DisplacementLayer::Skinned>;
using VelDefault = VelocityVectorMetadata<DisplacementLayer::Default>;
using VelSkinned = VelocityVectorMetadata<DisplacementLayer::Skinned>;

// Returns a reference to the description itself, not a copy. Later checks compare addresses, as
// with the reflectionInfo of RecenteringParams, so a by-value return here would break them.
template <typename T> const RIdidive::TypeInfo& Info() {
    return RIdidiveTypeTraits<T>::GetTypeInfo();
}

// The expected marking of a type. State stands for the CaptureState attribute and StateCtx for
// CaptureStateCtx. A row can name one of them at most, and the table test checks both attributes
// for each row, so a type that carried both would fail.
enum class Capture { None, State, StateCtx };

// This is the id that entt derives from the type, which is a different number space from the
// RIdidive type ids in the table. The capture attribute stores its required component as an entt
// id, so the comparison has to use this one.
uint32_t DeformableTag() {
    return entt::type_id<TagDeformableActor>().hash();
}

// Everything the registry, state capture and remote peers rely on in one reflected type: its
// names (the type id is computed from the full name and pinned so that a change of either shows),
// whether captures may copy it as raw bytes, whether it can be copied at all, and its capture
// marking. An Aabb saves only x, y and z of its corners, so it, the shape variant and the bounding
// volumes are written field by field rather than as raw bytes.
struct ReflectedRow {
    // Being a reference, this member makes a row impossible to reassign. Rows are built once in
    // the initializer list and then only read.
    const RIdidive::TypeInfo& info;
    // Used twice: compared with the name in the description, and hashed again to recompute the
    // type id. Spelling and punctuation therefore count, down to the missing space after the
    // commas in template arguments.
    const char* fullName;
    const char* shortName;
    // A literal rather than a computed value. If it were derived from fullName in the table,
    // renaming a type together with its row would change the id without any test failing.
    RIdidive::TypeId typeId;
    // True means the reflection layer may treat the object as one block of memory. Types that own
    // a buffer, such as the vector components, are false here, as are the bundles that contain
    // them.
    bool memCopySafe;
    // Checked through the presence of a copy hook in the description. It is independent of
    // memCopySafe: CRootTransform is safe to copy as memory and yet has no copy hook, while
    // AnyShape is the reverse.
    bool copyable;
    // Left out in most rows, which is still a claim: such a row expects that neither capture
    // attribute is present.
    Capture capture = Capture::None;
    // Only looked at when the CaptureState attribute is found. In the table it is set for the
    // Current and Previous bounding volumes; for the other captured types the required component
    // id must be zero.
    bool requiresDeformableTag = false;
};

// Builds the table anew on each call. Rows are checked one by one, so their order has no effect on
// the results. A new reflected type needs one row here to get both the name and id checks and the
// round trip of its default value.
std::vector<ReflectedRow> ReflectedRows() {
    return {
        // identity and bounding volumes
        {Info<ActorType>(), "tarvo::ActorType", "ActorType", 7207918132909087692u, true, true},
        {Info<CBoundingVolume<TimeStep::Current>>(), "tarvo::CBoundingVolume<tarvo::TimeStep::Current>",
         "CBoundingVolume<Current>", 8768548574678898505u, false, false, Capture::State, true},
        {Info<CBoundingVolume<TimeStep::Previous>>(), "tarvo::CBoundingVolume<tarvo::TimeStep::Previous>",
         "CBoundingVolume<Previous>", 5207249909000000848u, false, false, Capture::State, true},
        {Info<CBoundingVolume<TimeStep::StageStart>>(), "tarvo::CBoundingVolume<tarvo::TimeStep::StageStart>",
         "CBoundingVolume<StageStart>", 5530669303298028418u, false, false},
        {Info<AnyShape>(), "std::variant<tarvo::Sphere,tarvo::Aabb,tarvo::Obb,tarvo::Plane>",
         "variant<Sphere,Aabb,Obb,Plane>", 10480590674565105366u, false, true},
        {Info<Sphere>(), "tarvo::Sphere", "Sphere", 2888128409551210773u, true, true},
        {Info<Aabb>(), "tarvo::Aabb", "Aabb", 10556928679509032120u, false, true},
        {Info<Obb>(), "tarvo::Obb", "Obb", 15815770968548089143u, true, true},
        {Info<Plane>(), "tarvo::Plane", "Plane", 4355021579973505913u, true, true},
        {Info<MatrixTransformRT>(), "tarvo::MatrixTransformRT", "MatrixTransformRT", 17108279544879853766u, true, true},
        {Info<NdArray<Simd<float, 4>, 3>>(), "tarvo::NdArray<tarvo::Simd<float,4>,3>", "NdArray<Simd<float,4>,3>",
         9252509831823210689u, true, true},
        {Info<Simd<float, 4>>(), "tarvo::Simd<float,4>", "Simd<float,4>", 5192835428415286737u, true, true},
        // time slices and vector components
        {Info<DisplacementLayer>(), "tarvo::DisplacementLayer", "DisplacementLayer", 1655593370389397253u, true, true},
        {Info<MatrixSemantics>(), "tarvo::MatrixSemantics", "MatrixSemantics", 9224434923981177017u, true, true},
        {Info<MatrixMetadata<MatrixSemantics::DisplacementVector>>(),
         "tarvo::MatrixMetadata<tarvo::MatrixSemantics::DisplacementVector>", "MatrixMetadata<DisplacementVector>",
         2726687660087267031u, true, true},
        {Info<MatrixMetadata<MatrixSemantics::TangentSpaceVector>>(),
         "tarvo::MatrixMetadata<tarvo::MatrixSemantics::TangentSpaceVector>", "MatrixMetadata<TangentSpaceVector>",
         11321081814939005668u, true, true},
        {Info<DispDefault>(), "tarvo::DisplacementVectorMetadata<tarvo::DisplacementLayer::Default>",
         "DisplacementVectorMetadata<Default>", 1878062729863564257u, true, true},
        {Info<DispSkinned>(), "tarvo::DisplacementVectorMetadata<tarvo::DisplacementLayer::Skinned>",
         "DisplacementVectorMetadata<Skinned>", 4261921800406948804u, true, true},
        {Info<VelDefault>(), "tarvo::VelocityVectorMetadata<tarvo::DisplacementLayer::Default>",
         "VelocityVectorMetadata<Default>", 15726488952950040437u, true, true},
        {Info<VelSkinned>(), "tarvo::VelocityVectorMetadata<tarvo::DisplacementLayer::Skinned>",
         "VelocityVectorMetadata<Skinned>", 1558336953801810575u, true, true},
        {Info<VectorComponent<float, DispDefault>>(),
         "tarvo::VectorComponent<float,tarvo::DisplacementVectorMetadata<tarvo::DisplacementLayer::Default>>",
         "VectorComponent<float,DisplacementVectorMetadata<Default>>", 15709878180842002680u, false, true},
        {Info<VectorComponent<float, VelSkinned>>(),
         "tarvo::VectorComponent<float,tarvo::VelocityVectorMetadata<tarvo::DisplacementLayer::Skinned>>",
         "VectorComponent<float,VelocityVectorMetadata<Skinned>>", 18108514524921392066u, false, true},
        {Info<CVectorComponent<float, DispSkinned>>(),
         "tarvo::CVectorComponent<float,tarvo::DisplacementVectorMetadata<tarvo::DisplacementLayer::Skinned>>",
         "CVectorComponent<float,DisplacementVectorMetadata<Skinned>>", 7542779031927219453u, false, false},
        {Info<CVectorComponent<float, VelDefault>>(),
         "tarvo::CVectorComponent<float,tarvo::VelocityVectorMetadata<tarvo::DisplacementLayer::Default>>",
         "CVectorComponent<float,VelocityVectorMetadata<Default>>", 7441605876258465151u, false, false},
        {Info<CTimeSlice<float, DispDefault, TimeStep::Current>>(),
         "tarvo::CTimeSlice<float,tarvo::DisplacementVectorMetadata<tarvo::DisplacementLayer::Default>,"
         "tarvo::TimeStep::Current>",
         "CTimeSlice<float,DisplacementVectorMetadata<Default>,Current>", 9034966438320382194u, false, false,
         Capture::State},
        {Info<CTimeSlice<float, DispDefault, TimeStep::Previous>>(),
         "tarvo::CTimeSlice<float,tarvo::DisplacementVectorMetadata<tarvo::DisplacementLayer::Default>,"
         "tarvo::TimeStep::Previous>",
         "CTimeSlice<float,DisplacementVectorMetadata<Default>,Previous>", 14391390119349791000u, false, false},
        {Info<CTimeSlice<float, DispDefault, TimeStep::StageStart>>(),
         "tarvo::CTimeSlice<float,tarvo::DisplacementVectorMetadata<tarvo::DisplacementLayer::Default>,"
         "tarvo::TimeStep::StageStart>",
         "CTimeSlice<float,DisplacementVectorMetadata<Default>,StageStart>", 14624233718222246357u, false, false},
        {Info<CTimeSlice<float, DispSkinned, TimeStep::Current>>(),
         "tarvo::CTimeSlice<float,tarvo::DisplacementVectorMetadata<tarvo::DisplacementLayer::Skinned>,"
         "tarvo::TimeStep::Current>",
         "CTimeSlice<float,DisplacementVectorMetadata<Skinned>,Current>", 6198316900798493981u, false, false,
         Capture::State},
        {Info<CTimeSlice<float, DispSkinned, TimeStep::Previous>>(),
         "tarvo::CTimeSlice<float,tarvo::DisplacementVectorMetadata<tarvo::DisplacementLayer::Skinned>,"
         "tarvo::TimeStep::Previous>",
         "CTimeSlice<float,DisplacementVectorMetadata<Skinned>,Previous>", 9229597211305192172u, false, false},
        {Info<CTimeSlice<float, DispSkinned, TimeStep::StageStart>>(),
         "tarvo::CTimeSlice<float,tarvo::DisplacementVectorMetadata<tarvo::DisplacementLayer::Skinned>,"
         "tarvo::TimeStep::StageStart>",
         "CTimeSlice<float,DisplacementVectorMetadata<Skinned>,StageStart>", 12729841587991353115u, false, false},
        {Info<CTimeSlice<float, VelDefault, TimeStep::Current>>(),
         "tarvo::CTimeSlice<float,tarvo::VelocityVectorMetadata<tarvo::DisplacementLayer::Default>,"
         "tarvo::TimeStep::Current>",
         "CTimeSlice<float,VelocityVectorMetadata<Default>,Current>", 5791902134316755256u, false, false,
         Capture::State},
        {Info<CTimeSlice<float, VelDefault, TimeStep::Previous>>(),
         "tarvo::CTimeSlice<float,tarvo::VelocityVectorMetadata<tarvo::DisplacementLayer::Default>,"
         "tarvo::TimeStep::Previous>",
         "CTimeSlice<float,VelocityVectorMetadata<Default>,Previous>", 15377906408142785895u, false, false},
        {Info<CTimeSlice<float, VelDefault, TimeStep::StageStart>>(),
         "tarvo::CTimeSlice<float,tarvo::VelocityVectorMetadata<tarvo::DisplacementLayer::Default>,"
         "tarvo::TimeStep::StageStart>",
         "CTimeSlice<float,VelocityVectorMetadata<Default>,StageStart>", 13603952963994474940u, false, false},
        {Info<CTimeSlice<float, VelSkinned, TimeStep::Current>>(),
         "tarvo::CTimeSlice<float,tarvo::VelocityVectorMetadata<tarvo::DisplacementLayer::Skinned>,"
         "tarvo::TimeStep::Current>",
         "CTimeSlice<float,VelocityVectorMetadata<Skinned>,Current>", 8074917830652533924u, false, false,
         Capture::State},
        {Info<CTimeSlice<float, VelSkinned, TimeStep::Previous>>(),
         "tarvo::CTimeSlice<float,tarvo::VelocityVectorMetadata<tarvo::DisplacementLayer::Skinned>,"
         "tarvo::TimeStep::Previous>",
         "CTimeSlice<float,VelocityVectorMetadata<Skinned>,Previous>", 525573991903787038u, false, false},
        {Info<CTimeSlice<float, VelSkinned, TimeStep::StageStart>>(),
         "tarvo::CTimeSlice<float,tarvo::VelocityVectorMetadata<tarvo::DisplacementLayer::Skinned>,"
         "tarvo::TimeStep::StageStart>",
         "CTimeSlice<float,VelocityVectorMetadata<Skinned>,StageStart>", 16339423989745112706u, false, false},
        // rigid states
        {Info<Quaternion>(), "tarvo::Quaternion", "Quaternion", 17956617166926981185u, true, true},
        {Info<NdArray<float, 3>>(), "tarvo::NdArray<float,3>", "NdArray<float,3>", 3849171513827961988u, true, true},
        {Info<TransformRT>(), "tarvo::TransformRT", "TransformRT", 13483657193225115355u, true, true},
        {Info<TransformRTContainer>(), "tarvo::TransformRTContainer", "TransformRTContainer", 16034051407485347003u,
         true, true},
        {Info<CRigidState<TimeStep::Current>>(), "tarvo::CRigidState<tarvo::TimeStep::Current>", "CRigidState<Current>",
         9342975373385593083u, true, true, Capture::State},
        {Info<CRigidState<TimeStep::Previous>>(), "tarvo::CRigidState<tarvo::TimeStep::Previous>",
         "CRigidState<Previous>", 9383884141015863998u, true, true},
        {Info<CRigidState<TimeStep::StageStart>>(), "tarvo::CRigidState<tarvo::TimeStep::StageStart>",
         "CRigidState<StageStart>", 1479905590046211197u, true, true},
        // integration bundles
        {Info<IntegrationBundle<DisplacementVector<DisplacementLayer::Default>>>(),
         "tarvo::IntegrationBundle<tarvo::VectorComponent<float,tarvo::DisplacementVectorMetadata<"
         "tarvo::DisplacementLayer::Default>>>",
         "IntegrationBundle<VectorComponent<float,DisplacementVectorMetadata<Default>>>", 14815880888990615452u, false,
         true},
        {Info<IntegrationBundle<TransformRTContainer>>(), "tarvo::IntegrationBundle<tarvo::TransformRTContainer>",
         "IntegrationBundle<TransformRTContainer>", 18114455214666988968u, false, true},
        {Info<CIntegrationDisplacementSlices>(), "tarvo::CIntegrationDisplacementSlices",
         "CIntegrationDisplacementSlices", 8642886275157163733u, false, false, Capture::State},
        {Info<CIntegrationVelocitySlices<DisplacementLayer::Default>>(),
         "tarvo::CIntegrationVelocitySlices<tarvo::DisplacementLayer::Default>", "CIntegrationVelocitySlices<Default>",
         5854555112727824652u, false, false, Capture::State},
        {Info<CIntegrationVelocitySlices<DisplacementLayer::Skinned>>(),
         "tarvo::CIntegrationVelocitySlices<tarvo::DisplacementLayer::Skinned>", "CIntegrationVelocitySlices<Skinned>",
         12015500131398493421u, false, false, Capture::State},
        {Info<CIntegrationRigidStates>(), "tarvo::CIntegrationRigidStates", "CIntegrationRigidStates",
         9448118839500175520u, false, false, Capture::State},
        // root transform and recentering
        {Info<CRootTransform>(), "tarvo::CRootTransform", "CRootTransform", 7113125337665298210u, true, false,
         Capture::State},
        {Info<RecenteringParams>(), "tarvo::RecenteringParams", "RecenteringParams", 4414008906930544392u, true, true},
        // scene-wide values
        {Info<CSceneTime>(), "tarvo::CSceneTime", "CSceneTime", 14127218007622472823u, true, false, Capture::StateCtx},
        {Info<CSceneStepCounter>(), "tarvo::CSceneStepCounter", "CSceneStepCounter", 7072214132732664221u, true, false,
         Capture::StateCtx},
    };
}

// The literals that tests compare with this output contain no spaces or line breaks, so the last
// argument has to stay as it is. Keys do not follow the registration order of the fields:
// CSceneTime registers _totalSeconds first, but its JSON starts with _deltaSeconds.
std::string Json(const void* object, const RIdidive::TypeInfo& info) {
    return RIdidive::detail::SaveToJsonString(object, info, false);
}

// Gives the serialised form, which is not always the memory of the object. Two objects with equal
// results here may still differ in parts that are not saved, such as the fourth lane of an Aabb
// corner.
std::vector<unsigned char> Bytes(const void* object, const RIdidive::TypeInfo& info) {
    RIdidive::VecStreamWriter writer;
    // EXPECT rather than ASSERT, because the fatal GoogleTest macros return without a value and so
    // do not compile in a function that returns one.
    EXPECT_TRUE(RIdidive::detail::ToBytes(object, info, writer)) << info._nameWithNamespace;
    const Span<const unsigned char> bytes = writer.GetBytes();
    // Copies the bytes out, since the writer they come from is destroyed when this function
    // returns.
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

TEST(CommonComponentsTest, ReflectedTypeTable) {
    for (const ReflectedRow& row : ReflectedRows()) {
        // Adds the type name to each failure message in this pass of the loop. Without it, a
        // failed comparison of two numbers would not say which row it came from.
        SCOPED_TRACE(row.fullName);
        EXPECT_STREQ(row.info._nameWithNamespace, row.fullName);
        EXPECT_STREQ(row.info._name, row.shortName);
        // Two checks for two kinds of change. This one ties the id to the full name through the
        // hash function. The next one pins the number, so it also fails when the hash function
        // itself changes.
        EXPECT_EQ(row.info._typeId, RIdidive::ComputeTypeId(row.fullName));
        EXPECT_EQ(row.info._typeId, row.typeId);
        EXPECT_EQ(row.info.IsMemCopySafe(), row.memCopySafe);
        EXPECT_NE(row.info._constructInPlace, nullptr);
        EXPECT_NE(row.info._destructInPlace, nullptr);
        // A type without a copy constructor is expected to have a null hook here, so callers can
        // tell from the pointer alone that a copy is not available.
        EXPECT_EQ(row.info._constructInPlaceByCopy != nullptr, row.copyable);

        // The lookup goes by attribute id and gives back an untyped pointer, hence the cast. A
        // null result means that the type does not carry the attribute.
        const auto* state = static_cast<const attribute::CaptureState*>(
            row.info.GetAttribute(RIdidive::AttributeTypeId<attribute::CaptureState>()));
        const bool ctx = row.info.HasAttribute(RIdidive::AttributeTypeId<attribute::CaptureStateCtx>());
        EXPECT_EQ(state != nullptr, row.capture == Capture::State);
        EXPECT_EQ(ctx, row.capture == Capture::StateCtx);
        // The required id can only be read from an attribute that exists. Its absence where one
        // was expected has already been reported by the comparison above.
        if (state != nullptr) {
            // For a CBoundingVolume<Current> this must be the entt hash of TagDeformableActor. For
            // a CRigidState<Current>, which names no required component, it must be 0.
            EXPECT_EQ(state->requiredComponentId, row.requiresDeformableTag ? DeformableTag() : 0u);
        }
    }
}

// Takes three default objects per type. The first is the source, the second is filled from its
// JSON and the third from its bytes. Both results are then compared with the source in both forms,
// so a field that one format drops shows up in the other.
TEST(CommonComponentsTest, DefaultsRoundTripThroughJsonAndBytes) {
    for (const ReflectedRow& row : ReflectedRows()) {
        SCOPED_TRACE(row.fullName);
        // Creates the objects through the description, as their static type is not known in this
        // loop. Objects from New have to go back through Delete of the same description, which
        // happens at the end of the pass.
        void* original = row.info.New();
        void* fromJson = row.info.New();
        void* fromBytes = row.info.New();
        ASSERT_NE(original, nullptr);

        const std::string json = Json(original, row.info);
        int issues = 0;
        // With this flag a key that the type does not know is added to the issue count. A count of
        // zero thus shows that the writer and the reader agree on the field names.
        RIdidive::detail::LoadFromJsonString(fromJson, row.info, json, RIdidive::DeserializeFlags::ReportUnknownFields,
                                             issues);
        EXPECT_EQ(issues, 0) << json;
        EXPECT_EQ(Json(fromJson, row.info), json);
        // The one byte of an empty metadata struct carries nothing and is never initialised.
        const bool empty =
            row.info._coreType == RIdidive::CT_struct && RIdidive::detail::AsStructTypeInfo(row.info)._fields.empty();
        // For these types the stored byte of two separate objects may differ by chance, so
        // comparing them would give a result that depends on old memory contents.
        if (!empty) {
            EXPECT_EQ(Bytes(fromJson, row.info), Bytes(original, row.info));
        }

        // Serialised once and kept in a named vector, because the reader only looks at this memory
        // and needs it alive until reading is done.
        const std::vector<unsigned char> bytes = Bytes(original, row.info);
        RIdidive::SpanStreamReader reader({bytes.data(), bytes.size()});
        EXPECT_TRUE(RIdidive::detail::FromBytes(reader, fromBytes, row.info));
        // Leftover input would mean that the reader consumed less than the writer produced. In a
        // longer stream the next object would then start at the wrong place.
        EXPECT_FALSE(reader.HasUnreadBytes());
        // Also holds for the empty structs left out above: fromBytes was filled from this very
        // buffer, so there is no second, unrelated byte to compare with.
        EXPECT_EQ(Bytes(fromBytes, row.info), bytes);
        EXPECT_EQ(Json(fromBytes, row.info), json);

        row.info.Delete(original);
        row.info.Delete(fromJson);
        row.info.Delete(fromBytes);
    }
}

// The types that are plain registry data: no description of their own (so the registry names
// them by their type name and state capture never sees them), and tags without storage.
template <typename T> void ExpectUnreflectedType(bool isTag) {
    // Asks at compile time whether the type declares a description of its own. The typeid name is
    // only there to identify the type in the failure message.
    EXPECT_FALSE(ecs::DeclaresReflectedComponent<T>) << typeid(T).name();
    // Emptiness is only demanded of tags. Passing false makes no claim either way, so an ordinary
    // component may be empty without failing here.
    if (isTag) {
        EXPECT_TRUE(std::is_empty_v<T>) << typeid(T).name();
    }
}
// Folds over the comma operator, which runs one check per type from left to right. A failure does
// not stop the rest, since the checks are EXPECTs.
template <typename... T> void ExpectUnreflected() {
    (ExpectUnreflectedType<T>(false), ...);
}
template <typename... T> void ExpectTags() {
    (ExpectUnreflectedType<T>(true), ...);
}

// Each type listed here must be missing from the reflected table above. Giving one of them a
// description means moving it from this list to a row there.
TEST(CommonComponentsTest, UnreflectedComponentsAndTags) {
    ExpectUnreflected<CActorInfo, CFinalDisplacementRef<TimeStep::Current>, CFinalDisplacementRef<TimeStep::StageStart>,
                      CTimeIntegratorState, CMeshColor, CSceneGravity, CSceneHandle>();
    ExpectTags<TagRigidActor, TagStaticActor, TagArticulatedLinkActor, TagArticulatedActor, TagBlendedActor,
               TagCompoundActor, TagSoftActor, TagRomActor, TagSoftSkinnedActor, TagShellActor, TagRodActor,
               TagDeformableActor, TagHasWarpFlowCollider, TagSkinnedContact, TagFullyInitialized,
               TagExcludedFromDebugDraw>();
}

// ---- bounding volumes

template <typename T> T FromJson(const std::string& json, T value = T()) {
    // The object to fill arrives by value, with a default one as fallback. A caller can pass a
    // prepared object to see what loading does to existing contents. Returning the parameter moves
    // it, so components without a copy constructor work too.
    int issues = 0;
    RIdidive::detail::LoadFromJsonString(&value, Info<T>(), json, RIdidive::DeserializeFlags::ReportUnknownFields,
                                         issues);
    // Shows the input text on failure. Loading is not cut short here, so the caller still gets
    // whatever was read and its own checks run as well.
    EXPECT_EQ(issues, 0) << json;
    return value;
}

TEST(BoundingVolumeTest, DefaultIsAZeroSphereInEveryByte) {
    const CBoundingVolume<TimeStep::Current> volume;
    // The comparison covers the whole object, including padding and the part of the variant that a
    // Sphere does not use. Comparing members alone would miss leftover bytes there.
    std::vector<unsigned char> zeros(sizeof(volume), 0);
    EXPECT_EQ(std::memcmp(&volume, zeros.data(), zeros.size()), 0);
    // Alternative 0 is Sphere, the first type of the variant. The order of the alternatives
    // matters beyond this test, as the index is also what the byte format stores.
    ASSERT_EQ(volume.localShape.index(), 0u);
    EXPECT_EQ(Json(&volume, Info<CBoundingVolume<TimeStep::Current>>()),
              R"({"localShape":{"Sphere":{"center":[0,0,0],"radius":0}}})");
}

TEST(BoundingVolumeTest, JsonSwitchesTheAlternativeToItsDefaults) {
    // Starts from a sphere with values other than the defaults, so that anything carried over into
    // the new alternative could be noticed.
    CBoundingVolume<TimeStep::Previous> volume(Sphere{{1.0f, 2.0f, 3.0f}, 5.0f});
    // The JSON names Plane but gives none of its fields. The result must be a default plane with
    // normal (0, 1, 0) and distance 0, with nothing taken from the old centre (1, 2, 3) or radius
    // 5.
    volume = FromJson(R"({"localShape":{"Plane":{}}})", std::move(volume));
    const Plane* plane = std::get_if<Plane>(&volume.localShape);
    // Fatal, because the lines below read through the pointer, and get_if gives null when another
    // alternative is held.
    ASSERT_NE(plane, nullptr);
    EXPECT_EQ(plane->normal, (NdArray<float, 3>{0.0f, 1.0f, 0.0f}));
    EXPECT_EQ(plane->distance, 0.0f);
}

// An Obb is written with the fourth lane of its vectors, unlike an Aabb. The translation uses 1
// there and the half extents 0, so swapping or dropping that lane changes the text. As rows times
// a column vector, the rotation takes (1, 0, 0) to (0, 1, 0).
TEST(BoundingVolumeTest, OrientedBoxKeepsAllFourLanes) {
    Obb box;
    // Rows of a rotation by 90 degrees about z.
    box.transform.rotation = {Simd<float, 4>{0.0f, -1.0f, 0.0f, 0.0f}, Simd<float, 4>{1.0f, 0.0f, 0.0f, 0.0f},
                              Simd<float, 4>{0.0f, 0.0f, 1.0f, 0.0f}};
    box.transform.translation = {1.0f, 2.0f, 3.0f, 1.0f};
    box.halfExtents = {0.5f, 0.25f, 2.0f, 0.0f};
    // The box is wrapped in AnyShape first, since the volume stores the variant and not a
    // particular shape.
    const CBoundingVolume<TimeStep::Current> volume{AnyShape(box)};
    const auto& info = Info<CBoundingVolume<TimeStep::Current>>();

    const std::string json = Json(&volume, info);
    // Looks for fragments instead of the whole document, so the test does not depend on the order
    // or nesting of the keys around them. The values are exact in binary, which keeps their
    // printed form short.
    EXPECT_NE(json.find(R"("halfExtents":[0.5,0.25,2,0])"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("translation":[1,2,3,1])"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("rotation":[[0,-1,0,0],[1,0,0,0],[0,0,1,0]])"), std::string::npos) << json;
    const auto restored = FromJson<CBoundingVolume<TimeStep::Current>>(json);
    // Compares the serialised forms, which for this shape include the fourth lanes. The restored
    // volume started as a default sphere, so this also shows that loading switched to the box.
    EXPECT_EQ(Bytes(&restored, info), Bytes(&volume, info));
}

// Pins the byte layout of a shape: one byte for the position in the variant, then exactly what the
// held shape would produce alone. Reordering the alternatives, or adding one before the end, would
// change the meaning of bytes already saved.
TEST(BoundingVolumeTest, VariantBytesAreTheIndexThenTheAlternative) {
    struct Case {
        AnyShape shape;
        unsigned char index;
        // Must describe the same type that the shape holds, because the visitor below serialises
        // the held object with this description and has no means to check the pair.
        const RIdidive::TypeInfo& alternative;
    };
    const Case cases[] = {
        {Sphere{{1.0f, 2.0f, 3.0f}, 4.0f}, 0, Info<Sphere>()},
        {Aabb{{-1.0f, -2.0f, -3.0f, 1.0f}, {1.0f, 2.0f, 3.0f, 1.0f}}, 1, Info<Aabb>()},
        {Obb{}, 2, Info<Obb>()},
        {Plane{{0.0f, 0.0f, 1.0f}, -2.0f}, 3, Info<Plane>()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.index));
        const std::vector<unsigned char> bytes = Bytes(&c.shape, Info<AnyShape>());
        std::vector<unsigned char> expected = {c.index};
        // The generic lambda receives the held object itself, so its address points at the shape
        // and not at the variant around it. Serialising that address gives the reference bytes
        // without any variant code being involved.
        const std::vector<unsigned char> alternative =
            std::visit([&](const auto& shape) { return Bytes(&shape, c.alternative); }, c.shape);
        expected.insert(expected.end(), alternative.begin(), alternative.end());
        EXPECT_EQ(bytes, expected);

        // A default variant holds a Sphere, so for the indexes 1 to 3 reading has to replace the
        // alternative and not just fill in values.
        AnyShape restored;
        RIdidive::SpanStreamReader reader({bytes.data(), bytes.size()});
        ASSERT_TRUE(RIdidive::detail::FromBytes(reader, &restored, Info<AnyShape>()));
        // Compares the saved form again instead of the objects. For the Aabb case the fourth lanes
        // are not part of that form, so they have no influence on the result.
        EXPECT_EQ(Bytes(&restored, Info<AnyShape>()), bytes);
    }
}

TEST(BoundingVolumeTest, ShapeDefaults) {
    const Plane defaultPlane;
    // The default plane has a usable unit normal rather than a zero vector, which would not define
    // a plane.
    EXPECT_EQ(Json(&defaultPlane, Info<Plane>()), R"({"distance":0,"normal":[0,1,0]})");
    const MatrixTransformRT identity;
    EXPECT_EQ(Json(&identity, Info<MatrixTransformRT>()),
              R"({"rotation":[[1,0,0,0],[0,1,0,0],[0,0,1,0]],"translation":[0,0,0,1]})");
    const auto& sphere = RIdidive::detail::AsStructTypeInfo(Info<Sphere>());
    const auto& plane = RIdidive::detail::AsStructTypeInfo(Info<Plane>());
    // Centre, radius and plane distance are lengths and must be marked in metres. The normal,
    // checked after the loop, is a direction and must carry no unit at all.
    for (const auto* field : {sphere.FindField("center"), sphere.FindField("radius"), plane.FindField("distance")}) {
        ASSERT_NE(field, nullptr);
        const auto* units = RIdidive::FindAttribute<RIdidive::Attribute_Units>(field->_attributes);
        ASSERT_NE(units, nullptr);
        EXPECT_EQ(units->units, "m");
    }
    EXPECT_EQ(RIdidive::FindAttribute<RIdidive::Attribute_Units>(plane.FindField("normal")->_attributes), nullptr);
}

// ---- time slices and vector components

TEST(TimeSliceTest, DefaultSliceOwnsNothing) {
    // A slice created without a size must not allocate: the size and capacity are 0 and the data
    // pointer is null. It still names the default allocator.
    const CTimeSlice<float, DispSkinned, TimeStep::Previous> slice;
    EXPECT_EQ(slice.Size(), 0);
    EXPECT_EQ(slice.Data(), nullptr);
    EXPECT_EQ(slice.value.Capacity(), 0);
    EXPECT_EQ(slice.value.GetAllocator(), GetDefaultAllocator());
}

// Checks the copy in two ways that should be equivalent: by calling the copy constructor directly
// and through the hook in the type description, which works on untyped memory. The allocator
// counts its live bytes, so the size of the copy and its release can be measured.
TEST(TimeSliceTest, CopiesTakeTheSourceAllocatorAndExactLength) {
    testing::TrackingAllocator allocator;
    VectorComponent<float, VelDefault> source(5, &allocator);
    // Marks the last of the five elements, so that a copy that stops one element short is noticed.
    source.value.Data()[4] = 7.0f;
    const auto& info = Info<VectorComponent<float, VelDefault>>();
    for (const bool throughReflection : {false, true}) {
        SCOPED_TRACE(throughReflection);
        // Taken anew in each pass and already includes the buffer of the source. The checks below
        // look at the difference, not at the absolute number.
        const size_t heldBefore = allocator.outstandingBytes;
        {
            // Raw memory with the size and alignment of the type, since the reflection hook
            // constructs into memory given by the caller. Nothing destroys the object
            // automatically, so the pass has to do it by hand before this scope ends.
            alignas(
                VectorComponent<float, VelDefault>) unsigned char storage[sizeof(VectorComponent<float, VelDefault>)];
            VectorComponent<float, VelDefault>* copy = nullptr;
            if (throughReflection) {
                info._constructInPlaceByCopy(storage, &source);
                // The hook returns nothing usable here, so the pointer has to be formed from the
                // storage. Using launder makes it refer to the new object and not to the character
                // array.
                copy = std::launder(reinterpret_cast<VectorComponent<float, VelDefault>*>(storage));
            } else {
                // The leading colons choose the global placement new, so an operator new declared
                // by the class could not get in the way.
                copy = ::new (storage) VectorComponent<float, VelDefault>(source);
            }
            // The copy must use the allocator of its source and not fall back to the default one.
            // Otherwise the byte count below would not move.
            EXPECT_EQ(copy->value.GetAllocator(), &allocator);
            EXPECT_EQ(copy->Size(), 5);
            EXPECT_EQ(copy->value.Capacity(), 5);
            EXPECT_NE(copy->Data(), source.Data());
            EXPECT_EQ(copy->Data()[4], 7.0f);
            // Five floats of 4 bytes make 20 bytes more than before. A larger number would mean
            // that the copy reserved room beyond its length.
            EXPECT_EQ(allocator.outstandingBytes, heldBefore + 5 * sizeof(float));
            // Both branches are destroyed through the hook, so it is also tested on an object that
            // the ordinary constructor made.
            info._destructInPlace(copy);
        }
        EXPECT_EQ(allocator.outstandingBytes, heldBefore);
    }
}

// Asks the descriptions, not the compiler, whether one type derives from another. The slice is
// listed with both CVectorComponent and VectorComponent, so a link to the nearer base alone is not
// enough.
TEST(TimeSliceTest, DescriptionsChainToTheirBases) {
    struct Case {
        const RIdidive::TypeInfo& derived;
        const RIdidive::TypeInfo& base;
    };
    const Case cases[] = {
        {Info<DispSkinned>(), Info<MatrixMetadata<MatrixSemantics::DisplacementVector>>()},
        {Info<DispDefault>(), Info<MatrixMetadata<MatrixSemantics::DisplacementVector>>()},
        {Info<VelDefault>(), Info<MatrixMetadata<MatrixSemantics::TangentSpaceVector>>()},
        {Info<VelSkinned>(), Info<MatrixMetadata<MatrixSemantics::TangentSpaceVector>>()},
        {Info<CTimeSlice<float, VelSkinned, TimeStep::Current>>(), Info<CVectorComponent<float, VelSkinned>>()},
        {Info<CTimeSlice<float, VelSkinned, TimeStep::Current>>(), Info<VectorComponent<float, VelSkinned>>()},
        {Info<CRigidState<TimeStep::Previous>>(), Info<TransformRTContainer>()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.derived._nameWithNamespace);
        EXPECT_TRUE(RIdidive::detail::AsStructTypeInfo(c.derived).IsSameOrDerivedFrom(c.base._typeId));
    }
    // The negative case: velocity metadata has the tangent space semantics, so a query for the
    // displacement semantics must fail. Without it, a function that returned true for everything
    // would pass the loop above.
    EXPECT_FALSE(RIdidive::detail::AsStructTypeInfo(Info<VelSkinned>())
                     .IsSameOrDerivedFrom(Info<MatrixMetadata<MatrixSemantics::DisplacementVector>>()._typeId));
    // A slice is written as its one vector.
    const auto& slice = RIdidive::detail::AsStructTypeInfo(Info<CTimeSlice<float, DispDefault, TimeStep::Current>>());
    // Fatal, because the next line reads the first entry of the list.
    ASSERT_EQ(slice._fields.size(), 1u);
    EXPECT_STREQ(slice._fields[0]->_name, "value");
}

TEST(TimeSliceTest, CurrentSliceRestoresItsValues) {
    // Element 1 is left unwritten on purpose. The check for 0 after loading relies on the sized
    // constructor filling the slice with zeros.
    CTimeSlice<float, DispDefault, TimeStep::Current> slice(3);
    slice.value.Data()[0] = 1.5f;
    slice.value.Data()[2] = -4.0f;
    const auto& info = Info<CTimeSlice<float, DispDefault, TimeStep::Current>>();
    const std::string json = Json(&slice, info);
    const auto restored = FromJson<CTimeSlice<float, DispDefault, TimeStep::Current>>(json);
    ASSERT_EQ(restored.Size(), 3);
    EXPECT_EQ(restored.Data()[0], 1.5f);
    EXPECT_EQ(restored.Data()[1], 0.0f);
    EXPECT_EQ(restored.Data()[2], -4.0f);
    // Goes beyond the three values: the two serialised forms must match as a whole, including
    // whatever the format stores besides the elements.
    EXPECT_EQ(Bytes(&restored, info), Bytes(&slice, info));
}

// ---- rigid states

TEST(RigidStateTest, DefaultIsTheIdentityAndCopiesAreBytewise) {
    const CRigidState<TimeStep::Current> identity;
    EXPECT_EQ(identity.value, TransformRT{});
    EXPECT_EQ(identity.value.rotation, Quaternion::Identity());
    // Shows the component order of a quaternion in JSON: the three imaginary parts come first and
    // the real part last, so the identity reads [0,0,0,1].
    EXPECT_EQ(Json(&identity, Info<CRigidState<TimeStep::Current>>()),
              R"({"value":{"rotation":[0,0,0,1],"translation":[0,0,0]}})");

    CRigidState<TimeStep::Previous> state;
    // A unit quaternion, as 0.6 * 0.6 + 0.8 * 0.8 = 0.36 + 0.64 = 1. Its parts differ from each
    // other and from the identity, so a swapped or lost component would be seen.
    state.value = TransformRT{Quaternion{0.0f, 0.6f, 0.0f, 0.8f}, {1.0f, -2.0f, 3.0f}};
    const CRigidState<TimeStep::Previous> copy = state;
    // Compares the whole object, so the copy has to agree in any padding as well and not just in
    // the rotation and translation.
    EXPECT_EQ(std::memcmp(&copy, &state, sizeof(state)), 0);
    const auto restored =
        FromJson<CRigidState<TimeStep::Previous>>(Json(&state, Info<CRigidState<TimeStep::Previous>>()));
    EXPECT_EQ(restored.value, state.value);
}

// ---- final displacement views

TEST(FinalDisplacementRefTest, ViewsTheSliceAcrossRegistryGrowth) {
    Registry registry;
    const entt::entity actor = registry.create();
    // This reference is good for the next line only. Adding more components of the type can move
    // the slice object, so it is fetched again after the loop.
    auto& slice = registry.emplace<CDisplacementSlice<float, TimeStep::Current>>(actor, 6);
    registry.emplace<CFinalDisplacementRef<TimeStep::Current>>(actor, slice.value);

    // More actors move the slices inside the storage; their buffers stay where they were.
    for (int i = 0; i < 100; ++i) {
        const entt::entity other = registry.create();
        registry.emplace<CDisplacementSlice<float, TimeStep::Current>>(other, 6);
        // Each of the other actors gets a view of its own slice, which makes the storage of the
        // views grow along with that of the slices.
        registry.emplace<CFinalDisplacementRef<TimeStep::Current>>(
            other, registry.get<CDisplacementSlice<float, TimeStep::Current>>(other).value);
    }
    auto& moved = registry.get<CDisplacementSlice<float, TimeStep::Current>>(actor);
    // Written after the growth and through the slice, then read back through the view. A view that
    // had copied the values, or that pointed at an old buffer, would not see the 42.
    moved.value.Data()[5] = 42.0f;
    const auto& view = registry.get<CFinalDisplacementRef<TimeStep::Current>>(actor);
    // The count was taken when the view was made. It is stored apart from the slice, so this test
    // keeps the length at 6 throughout.
    EXPECT_EQ(view.count, 6);
    EXPECT_EQ(view.data, moved.Data());
    EXPECT_EQ(view.data[5], 42.0f);
}

// ---- root transform, recentering, colour

TEST(RootTransformTest, DefaultsAndReflectedSettings) {
    const CRootTransform root;
    // Goes through the current, previous and stage start transforms alike. A new actor therefore
    // starts with no apparent motion between them.
    for (const TransformRT* t : {&root.worldFromLocal, &root.worldFromLocalPrev, &root.worldFromLocalStageStart}) {
        EXPECT_EQ(t->rotation, (Quaternion{0.0f, 0.0f, 0.0f, 1.0f}));
        EXPECT_EQ(t->translation, (NdArray<float, 3>{0.0f, 0.0f, 0.0f}));
    }

    const RecenteringParams recentering;
    // Recentering is on by default, with both tolerances at zero.
    EXPECT_TRUE(recentering.useRecentering);
    EXPECT_EQ(recentering.rotationEpsilonDeg, 0.0f);
    EXPECT_EQ(recentering.translationEpsilon, 0.0f);
    const auto& info = RIdidive::detail::AsStructTypeInfo(Info<RecenteringParams>());
    // The rotation tolerance is in degrees, not radians, so code that uses it with trigonometric
    // functions has to convert it first.
    const std::pair<const char*, const char*> units[] = {{"rotationEpsilonDeg", "deg"}, {"translationEpsilon", "m"}};
    for (const auto& [field, unit] : units) {
        const auto* attribute = RIdidive::FindAttribute<RIdidive::Attribute_Units>(info.FindField(field)->_attributes);
        ASSERT_NE(attribute, nullptr) << field;
        EXPECT_EQ(attribute->units, unit);
    }
    // A switch has no unit. The check makes sure that the attribute is attached to particular
    // fields and not to all fields of the struct.
    EXPECT_EQ(RIdidive::FindAttribute<RIdidive::Attribute_Units>(info.FindField("useRecentering")->_attributes),
              nullptr);

    EXPECT_EQ(CMeshColor().value, 0xFFFFFFFFu);
}

// ---- scene-wide values

TEST(SceneComponentsTest, TimeStartsAtZeroWithAUsableStepSize) {
    const CSceneTime time;
    EXPECT_EQ(time._deltaSeconds, 0.01);
    EXPECT_EQ(time._deltaSecondsPrev, 0.0);
    // The total starts one step below zero, so that adding the first step gives exactly 0: -0.01 +
    // 0.01. The comparison can be exact because both come from the same double value. Changing one
    // default without the other would shift the start time.
    EXPECT_EQ(time._totalSeconds, -0.01);
    EXPECT_EQ(time._totalSeconds + time._deltaSeconds, 0.0);
    EXPECT_EQ(CSceneStepCounter().value, 0u);
    const CSceneGravity gravity;
    // Covers the fourth lane too, which is easy to overlook as gravity itself has three
    // components.
    for (size_t lane = 0; lane < 4; ++lane) {
        EXPECT_EQ(gravity.value[lane], 0.0f);
    }
}

TEST(SceneComponentsTest, TimeFieldsAreReflectedInReverseMemoryOrder) {
    const auto& info = RIdidive::detail::AsStructTypeInfo(Info<CSceneTime>());
    // The offsets come from the compiler, so this test does not fix where a member sits. It only
    // requires each registered name to point at the right member.
    const std::pair<const char*, size_t> expected[] = {{"_totalSeconds", offsetof(CSceneTime, _totalSeconds)},
                                                       {"_deltaSecondsPrev", offsetof(CSceneTime, _deltaSecondsPrev)},
                                                       {"_deltaSeconds", offsetof(CSceneTime, _deltaSeconds)}};
    // Fatal, because the loop below indexes three entries.
    ASSERT_EQ(info._fields.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(info._fields[i]->_name, expected[i].first);
        EXPECT_EQ(info._fields[i]->_offset, expected[i].second);
    }
    // Confirms that the registered order really is the reverse of the memory order. If the members
    // were rearranged in the struct, the checks above would still pass and only this one would
    // tell.
    EXPECT_GT(expected[0].second, expected[2].second);
    // The type description lists the fields in their registered order.
    const std::string description = info.TypeInfoToJson(false);
    // The closing quote is part of each search text. Without it, looking for _deltaSeconds would
    // also find _deltaSecondsPrev, which begins with the same letters and comes earlier.
    const size_t total = description.find("\"_totalSeconds\"");
    const size_t previous = description.find("\"_deltaSecondsPrev\"");
    const size_t last = description.find("\"_deltaSeconds\"");
    ASSERT_NE(total, std::string::npos) << description;
    EXPECT_LT(total, previous) << description;
    EXPECT_LT(previous, last) << description;

    CSceneTime time;
    // The state after one more step: the previous step was 0.01 and took the total from 0 to 0.01,
    // and the next one is 0.02. The values differ from the defaults, so fields that were never
    // loaded would be noticed.
    time._deltaSeconds = 0.02;
    time._deltaSecondsPrev = 0.01;
    time._totalSeconds = 0.01;
    const std::string json = Json(&time, info);
    // The keys come in the opposite order to the registered fields, which is why the description
    // and the JSON are checked separately.
    EXPECT_EQ(json, R"({"_deltaSeconds":0.02,"_deltaSecondsPrev":0.01,"_totalSeconds":0.01})");
    const auto restored = FromJson<CSceneTime>(json);
    EXPECT_EQ(restored._deltaSeconds, 0.02);
    EXPECT_EQ(restored._deltaSecondsPrev, 0.01);
    EXPECT_EQ(restored._totalSeconds, 0.01);
}

// ---- registration: what state capture finds

template <typename... C> void RegisterAll(Registry& registry) {
    (ecs::RegisterComponent<C>(registry), ...);
}

// Registers the three time steps of one vector kind. The captured set in the test below contains
// just the Current one of each kind, so the other two are there to show that they are left out.
template <typename M> void RegisterSlices(Registry& registry) {
    RegisterAll<CTimeSlice<float, M, TimeStep::Current>, CTimeSlice<float, M, TimeStep::Previous>,
                CTimeSlice<float, M, TimeStep::StageStart>>(registry);
}

// Asks the registry, instead of the descriptions, which components carry a capture attribute. This
// covers the step between them: registration has to keep the link to the description so that the
// attribute can be found later.
TEST(CommonComponentsTest, CaptureMarkingSeenByTheRegistry) {
    Registry registry;
    // Has to come before the first registration, since it prepares the registry for component
    // information.
    ecs::InitializeComponentRegistryOnce(registry);
    RegisterAll<CActorInfo, CBoundingVolume<TimeStep::Current>, CBoundingVolume<TimeStep::Previous>,
                CBoundingVolume<TimeStep::StageStart>>(registry);
    RegisterSlices<DispDefault>(registry);
    RegisterSlices<DispSkinned>(registry);
    RegisterSlices<VelDefault>(registry);
    RegisterSlices<VelSkinned>(registry);
    RegisterAll<CRigidState<TimeStep::Current>, CRigidState<TimeStep::Previous>, CRigidState<TimeStep::StageStart>,
                CIntegrationDisplacementSlices, CIntegrationVelocitySlices<DisplacementLayer::Default>,
                CIntegrationVelocitySlices<DisplacementLayer::Skinned>, CIntegrationRigidStates, RecenteringParams,
                CRootTransform, CSceneGravity, CSceneTime, CSceneStepCounter, CSceneHandle,
                CFinalDisplacementRef<TimeStep::Current>, CFinalDisplacementRef<TimeStep::StageStart>,
                CTimeIntegratorState, CMeshColor, TagArticulatedActor, TagArticulatedLinkActor, TagBlendedActor,
                TagCompoundActor, TagFullyInitialized, TagHasWarpFlowCollider, TagRigidActor, TagRomActor, TagSoftActor,
                TagSoftSkinnedActor, TagShellActor, TagRodActor, TagDeformableActor, TagStaticActor,
                TagExcludedFromDebugDraw, TagSkinnedContact>(registry);
    // Closes the table. The queries below run on the finished set, and no further component may be
    // registered in this registry.
    ecs::FinalizeComponentRegistration(registry);

    // Collects into an ordered set, so the order in which the registry visits its components does
    // not matter, and the result can be compared with a literal in one step.
    auto collect = [&](RIdidive::TypeId attribute) {
        std::set<std::string> names;
        ecs::EnumerateComponentsWithAttribute(registry, attribute,
                                              [&](const ecs::ComponentTypeInfo& type) { names.insert(type.name); });
        return names;
    };
    const std::string slice = "tarvo::CTimeSlice<float,tarvo::";
    // Twelve names in all. Bounding volumes are captured for both Current and Previous, while
    // slices and rigid states are captured for Current only. No StageStart type is in the set.
    const std::set<std::string> captured = {
        "tarvo::CBoundingVolume<tarvo::TimeStep::Current>",
        "tarvo::CBoundingVolume<tarvo::TimeStep::Previous>",
        slice + "DisplacementVectorMetadata<tarvo::DisplacementLayer::Default>,tarvo::TimeStep::Current>",
        slice + "DisplacementVectorMetadata<tarvo::DisplacementLayer::Skinned>,tarvo::TimeStep::Current>",
        slice + "VelocityVectorMetadata<tarvo::DisplacementLayer::Default>,tarvo::TimeStep::Current>",
        slice + "VelocityVectorMetadata<tarvo::DisplacementLayer::Skinned>,tarvo::TimeStep::Current>",
        "tarvo::CRigidState<tarvo::TimeStep::Current>",
        "tarvo::CIntegrationDisplacementSlices",
        "tarvo::CIntegrationVelocitySlices<tarvo::DisplacementLayer::Default>",
        "tarvo::CIntegrationVelocitySlices<tarvo::DisplacementLayer::Skinned>",
        "tarvo::CIntegrationRigidStates",
        "tarvo::CRootTransform",
    };
    // Equality of the sets works in both directions: it fails for a missing component and also for
    // one that has gained the attribute without being listed.
    EXPECT_EQ(collect(RIdidive::AttributeTypeId<attribute::CaptureState>()), captured);
    EXPECT_EQ(collect(RIdidive::AttributeTypeId<attribute::CaptureStateCtx>()),
              (std::set<std::string>{"tarvo::CSceneTime", "tarvo::CSceneStepCounter"}));

    // Unreflected components and tags are named by their type names; tags have no element access.
    const ecs::ComponentTypeInfo* info = ecs::TryGetComponentTypeInfo(registry, entt::type_id<CActorInfo>().hash());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, "tarvo::CActorInfo");
    EXPECT_EQ(info->reflectionInfo, nullptr);
    const ecs::ComponentTypeInfo* tag = ecs::TryGetComponentTypeInfo(registry, DeformableTag());
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->name, "tarvo::TagDeformableActor");
    // A tag has no object that could be handed out, so the accessor is left empty. Generic code
    // has to test it before calling. The explicit bool is needed for the macro argument.
    EXPECT_FALSE(bool(tag->getComponent));
    const ecs::ComponentTypeInfo* recentering =
        ecs::TryGetComponentTypeInfo(registry, entt::type_id<RecenteringParams>().hash());
    ASSERT_NE(recentering, nullptr);
    // Compares addresses: the registry has to point at the shared description and not hold a copy
    // of it.
    EXPECT_EQ(recentering->reflectionInfo, &Info<RecenteringParams>());
}


// ---- registration of the common set

template <typename... C> std::vector<entt::id_type> Ids() {
    // Expands in the order of the template arguments. The registration test compares positions, so
    // the order written at the call is part of what is tested.
    return {entt::type_id<C>().hash()...};
}

// The order Current, Previous, StageStart must agree with the order in which the real registration
// adds the slices of one kind.
template <typename M> std::vector<entt::id_type> SliceIds() {
    return Ids<CTimeSlice<float, M, TimeStep::Current>, CTimeSlice<float, M, TimeStep::Previous>,
               CTimeSlice<float, M, TimeStep::StageStart>>();
}

class CommonRegistrationTest : public testing::LogCaptureTest {};

// Runs the complete initialisation and checks the ids and positions of the first storages. The
// order comes from the sequence of registration calls, so moving a call or adding a component in
// the middle fails here even when the set of components is right.
TEST_F(CommonRegistrationTest, ANewSceneRegistryMakesTheCommonStoragesFirstInTheirOrder) {
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    // Must lie between preparing the registry and closing it. This is the call that registers the
    // components whose order is checked below.
    ecs::InitializeOnce(registry);
    ecs::FinalizeComponentRegistration(registry);

    // The actor module's user data, the articulated module's components and the blended module's
    // three come before the capture module's two and the common set.
    std::vector<entt::id_type> expected = Ids<CUserData>();
    // The list comes from a shared test helper, so a change to the articulated components is made
    // there. The count of 32 in the check below then has to follow.
    const std::vector<entt::id_type> articulated = testing::ArticulatedComponentIds();
    expected.insert(expected.end(), articulated.begin(), articulated.end());
    for (const entt::id_type id : Ids<CBlendingData, CBlendedActiveNodes, CBlendedComposition>()) {
        expected.push_back(id);
    }
    // The blocks are in registration order. The first mixes the two capture components with the
    // start of the common set, so the blocks do not match the modules one to one.
    for (const auto& ids : {Ids<capture::CCaptureCallbacks, capture::CRestoredRecords, CActorInfo, CBoundingVolume<TimeStep::Current>,
                                CBoundingVolume<TimeStep::Previous>, CBoundingVolume<TimeStep::StageStart>,
                                CConservativeStepBounds, ContactParams, CConvergenceStatus>(),
                            SliceIds<DispDefault>(), SliceIds<DispSkinned>(), SliceIds<VelDefault>(),
                            SliceIds<VelSkinned>(),
                            Ids<CRigidState<TimeStep::Current>, CRigidState<TimeStep::Previous>,
                                CRigidState<TimeStep::StageStart>, CIntegrationDisplacementSlices,
                                CIntegrationVelocitySlices<DisplacementLayer::Default>,
                                CIntegrationVelocitySlices<DisplacementLayer::Skinned>, CIntegrationRigidStates,
                                RecenteringParams, CRootTransform, CSceneGravity, CSceneTime, CSceneStepCounter,
                                CSceneHandle, CFinalDisplacementRef<TimeStep::Current>,
                                CFinalDisplacementRef<TimeStep::StageStart>, CTimeIntegratorState, CMeshColor>(),
                            Ids<TagArticulatedActor, TagArticulatedLinkActor, TagBlendedActor, TagCompoundActor,
                                TagFullyInitialized, TagHasWarpFlowCollider, TagRigidActor, TagRomActor, TagSoftActor,
                                TagSoftSkinnedActor, TagShellActor, TagRodActor, TagDeformableActor, TagStaticActor,
                                TagExcludedFromDebugDraw, TagSkinnedContact>(),
                            Ids<CNodalBasedStructure, CBoundaryNodalBasedStructure, CContactNodalBasedStructure>()}) {
        expected.insert(expected.end(), ids.begin(), ids.end());
    }
    // Guards the expectation itself: 1 + 32 + 3 + 2 + 55 = 93. The 55 common ones are 7 in the
    // first block, 4 * 3 = 12 slices, 17 states and scene values, 16 tags and 3 nodal structures.
    ASSERT_EQ(expected.size(), 1u + 32u + 3u + 2u + 55u);
    const std::vector<entt::id_type> ids = testing::StorageIds(registry);
    // Further storages may follow the common ones, so only a lower limit is set and only the
    // leading part is compared. It is fatal because a shorter list would put the end of that part
    // out of range.
    ASSERT_GE(ids.size(), expected.size());
    EXPECT_EQ(std::vector<entt::id_type>(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(expected.size())), expected);

    // Every storage starts empty; user data and the contact parameters are named as the table says.
    for (auto [id, storage] : registry.storage()) {
        EXPECT_EQ(storage.size(), 0u) << id;
    }
    // The first expected id is that of CUserData. Using it from the list ties the name check to
    // the position just verified.
    const ecs::ComponentTypeInfo* userData = ecs::TryGetComponentTypeInfo(registry, expected[0]);
    ASSERT_NE(userData, nullptr);
    EXPECT_EQ(userData->name, "tarvo::CUserData");
    EXPECT_EQ(userData->reflectionInfo, nullptr);
    const ecs::ComponentTypeInfo* contact = ecs::TryGetComponentTypeInfo(registry, entt::type_id<ContactParams>().hash());
    ASSERT_NE(contact, nullptr);
    EXPECT_EQ(contact->name, "tarvo::ContactParams");
    EXPECT_EQ(contact->reflectionInfo, &Info<ContactParams>());
    // The last expected id belongs to CContactNodalBasedStructure, the end of the common set. A
    // component appended after it needs this check to be changed as well.
    const ecs::ComponentTypeInfo* nodal = ecs::TryGetComponentTypeInfo(registry, expected.back());
    ASSERT_NE(nodal, nullptr);
    EXPECT_EQ(nodal->name, "tarvo::CContactNodalBasedStructure");
    EXPECT_EQ(nodal->reflectionInfo, nullptr);

    // The table is closed: a second registration is a programmer error and adds nothing.
    const size_t numTypes = ecs::GetAllComponentTypes(registry).size();
    // Recording has to start before the call that raises the assertion. The result is a reference
    // to the live list, which is why it can be read afterwards without asking again.
    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    common_components::InitializeOnce(registry);
    // Fatal, because the first report is read next. Only that one is compared, as several
    // registrations in the same call may each raise a report.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].message, "It is illegal to register components after calling FinalizeComponentRegistration.");
    EXPECT_EQ(ecs::GetAllComponentTypes(registry).size(), numTypes);
}

// ---- contact parameters

TEST(ContactParamsTest, ReflectedWithUnitsAndNeverCaptured) {
    // ContactParams has no row in the reflected table, so its names and flags are checked here by
    // hand.
    const RIdidive::TypeInfo& info = Info<ContactParams>();
    EXPECT_STREQ(info._nameWithNamespace, "tarvo::ContactParams");
    EXPECT_TRUE(info.IsMemCopySafe());
    EXPECT_NE(info._constructInPlaceByCopy, nullptr);
    EXPECT_FALSE(info.HasAttribute(RIdidive::AttributeTypeId<attribute::CaptureState>()));
    EXPECT_FALSE(info.HasAttribute(RIdidive::AttributeTypeId<attribute::CaptureStateCtx>()));

    const auto& fields = RIdidive::detail::AsStructTypeInfo(info);
    // A null unit is a statement too: that field must have no unit attribute. The coefficients in
    // s/m become plain numbers when multiplied by a speed in m/s, whereas the Coulomb coefficient
    // is a plain number from the start.
    const std::pair<const char*, const char*> units[] = {
        {"penaltyCoefficient", "Pa/m"},
        {"penaltySmoothingHalfDistance", "m"},
        {"penaltyThresholdDefault", "m"},
        {"penaltyThresholdExtraPadding", "m"},
        {"frictionWithColliderNormal", nullptr},
        {"maxAlignmentNormals", nullptr},
        {"viscousFrictionCoefficient", "s/m"},
        {"coulombFrictionCoefficient", nullptr},
        {"frictionFalloffVel", "m/s"},
        {"normalViscousDampingCoefficient", "s/m"},
        {"distanceErrorBound", "m"},
        {"objScale", nullptr},
        {"collidingPenaltyLengthScale", "m"},
    };
    for (const auto& [name, unit] : units) {
        const auto* field = fields.FindField(name);
        // Fatal, since the attributes are read through this pointer. A renamed field stops the
        // test here with its old name in the message.
        ASSERT_NE(field, nullptr) << name;
        const auto* attribute = RIdidive::FindAttribute<RIdidive::Attribute_Units>(field->_attributes);
        if (unit == nullptr) {
            EXPECT_EQ(attribute, nullptr) << name;
        } else {
            ASSERT_NE(attribute, nullptr) << name;
            EXPECT_EQ(attribute->units, unit);
        }
    }
}

// Besides the messages, this fixes the order of the checks, as a caller gets to see one message
// per call. The limits of the alignment range are included: 1 and -1 pass, while 1.0001 is
// refused. A zero is refused for the penalty, the length scale and the object scale.
TEST(ContactParamsTest, ValidationReportsTheFirstFailingCheck) {
    // Comparisons with NaN are false. A range check written as "reject if below zero" would let it
    // through, so the NaN cases make sure that each such check is phrased to accept only good
    // values.
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    // Infinity passes a test for being positive, so it takes a separate test for being finite.
    // That is why the infinite penalty has another message than the NaN penalty, which already
    // fails the test for being positive.
    constexpr float kInf = std::numeric_limits<float>::infinity();
    using Edit = void (*)(ContactParams&);
    const struct {
        const char* what;
        // A plain function pointer is enough, because the lambdas capture nothing. The two
        // constants above are constexpr and may be used inside them without a capture.
        Edit edit;
        const char* message; // nullptr: passes
    } cases[] = {
        {"defaults", [](ContactParams&) {}, nullptr},
        {"zero penalty", [](ContactParams& p) { p.penaltyCoefficient = 0.0f; },
         "Contact penalty coefficient (penaltyCoefficient) must be positive."},
        {"first failure wins",
         [](ContactParams& p) {
             // Both values are bad, and the message about the penalty must win. This shows that
             // the penalty is checked before the Coulomb friction.
             p.penaltyCoefficient = 0.0f;
             p.coulombFrictionCoefficient = -1.0f;
         },
         "Contact penalty coefficient (penaltyCoefficient) must be positive."},
        {"negative smoothing", [](ContactParams& p) { p.penaltySmoothingHalfDistance = -1e-6f; },
         "Contact penalty smoothing half-distance (penaltySmoothingHalfDistance) must not be negative."},
        {"negative extra padding", [](ContactParams& p) { p.penaltyThresholdExtraPadding = -1.0f; },
         "Penalty threshold extra padding (penaltyThresholdExtraPadding) must not be negative."},
        {"alignment 1", [](ContactParams& p) { p.maxAlignmentNormals = 1.0f; }, nullptr},
        {"alignment -1", [](ContactParams& p) { p.maxAlignmentNormals = -1.0f; }, nullptr},
        {"alignment above 1", [](ContactParams& p) { p.maxAlignmentNormals = 1.0001f; },
         "Maximum normal alignment (maxAlignmentNormals) must be in [-1, 1]."},
        {"alignment NaN", [](ContactParams& p) { p.maxAlignmentNormals = kNaN; },
         "Maximum normal alignment (maxAlignmentNormals) must be in [-1, 1]."},
        {"Coulomb before viscous",
         [](ContactParams& p) {
             // Both friction values are bad. The Coulomb message is expected, although the viscous
             // field comes first in the units table, so the checks do not follow that order.
             p.coulombFrictionCoefficient = -1.0f;
             p.viscousFrictionCoefficient = -1.0f;
         },
         "Coulomb friction coefficient (coulombFrictionCoefficient) must not be negative."},
        {"negative viscous", [](ContactParams& p) { p.viscousFrictionCoefficient = -1.0f; },
         "Viscous friction coefficient (viscousFrictionCoefficient) must not be negative."},
        {"negative falloff", [](ContactParams& p) { p.frictionFalloffVel = -1.0f; },
         "Friction falloff velocity (frictionFalloffVel) must not be negative."},
        {"negative damping", [](ContactParams& p) { p.normalViscousDampingCoefficient = -1.0f; },
         "Normal viscous damping coefficient (normalViscousDampingCoefficient) must not be negative."},
        {"zero length scale", [](ContactParams& p) { p.collidingPenaltyLengthScale = 0.0f; },
         "Colliding penalty length scale (collidingPenaltyLengthScale) must be positive."},
        {"NaN penalty", [](ContactParams& p) { p.penaltyCoefficient = kNaN; },
         "Contact penalty coefficient (penaltyCoefficient) must be positive."},
        {"NaN friction", [](ContactParams& p) { p.coulombFrictionCoefficient = kNaN; },
         "Coulomb friction coefficient (coulombFrictionCoefficient) must not be negative."},
        // Negative padding terms stay allowed; non-finite ones would widen boxes without bound.
        {"negative default threshold", [](ContactParams& p) { p.penaltyThresholdDefault = -1.0f; }, nullptr},
        {"negative error bound", [](ContactParams& p) { p.distanceErrorBound = -1.0f; }, nullptr},
        {"infinite penalty", [](ContactParams& p) { p.penaltyCoefficient = kInf; },
         "Contact penalty coefficient (penaltyCoefficient) must be finite."},
        {"NaN default threshold", [](ContactParams& p) { p.penaltyThresholdDefault = kNaN; },
         "Default penalty threshold (penaltyThresholdDefault) must be finite."},
        {"infinite extra padding", [](ContactParams& p) { p.penaltyThresholdExtraPadding = kInf; },
         "Penalty threshold extra padding (penaltyThresholdExtraPadding) must be finite."},
        {"NaN error bound", [](ContactParams& p) { p.distanceErrorBound = kNaN; },
         "Distance error bound (distanceErrorBound) must be finite."},
        {"the added checks come after the nine",
         [](ContactParams& p) {
             // The error bound fails a finiteness check and the length scale fails a range check.
             // The range message must win, although the lambda sets the other value first. The
             // object scale is different: its NaN is reported as not finite, so there the
             // finiteness check comes before the sign check.
             p.distanceErrorBound = kNaN;
             p.collidingPenaltyLengthScale = 0.0f;
         },
         "Colliding penalty length scale (collidingPenaltyLengthScale) must be positive."},
        {"zero scale", [](ContactParams& p) { p.objScale = 0.0f; }, "Object scale (objScale) must be positive."},
        {"negative scale", [](ContactParams& p) { p.objScale = -2.0f; }, "Object scale (objScale) must be positive."},
        {"NaN scale", [](ContactParams& p) { p.objScale = kNaN; }, "Object scale (objScale) must be finite."},
    };
    for (const auto& c : cases) {
        // A fresh object with defaults for each case, so an edit cannot leak into the next one.
        // The first case shows that the defaults pass, and thus that any failure comes from the
        // edit.
        ContactParams params;
        c.edit(params);
        // Also new in each pass, since a message from an earlier case would otherwise be taken for
        // the result of this one.
        Error error;
        ValidateContactParams(params, error);
        if (c.message == nullptr) {
            // Prints the message when a case that should pass is refused, which names the check
            // responsible.
            EXPECT_TRUE(error.IsOK()) << c.what << ": " << error.GetMessage();
        } else {
            // Compares the characters and not the pointers. The text includes the field name in
            // brackets, so renaming a field also means changing its message.
            EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
        }
    }
}

} // namespace
} // namespace tarvo
