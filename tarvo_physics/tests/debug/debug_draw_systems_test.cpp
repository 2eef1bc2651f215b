// The catalogue of debug-draw systems: its registrations, the order viewers address the systems
// by, and the colour ramp of signed distances.

#include "debug/debug_draw_systems_fixture.h"

namespace tarvo {
namespace {

using namespace debug_draw_test;

// Takes the registrations instead of keeping them, to compare them with the catalogue's table.
class RecordingDebugDraw final : public DebugDrawInternal {
public:
    // The system is moved in and both storage lists are copied, because the spans handed to
    // RegisterSystem need only live for the duration of that call, while the test compares them
    // after all registrations are done.
    struct Registration {
        DebugDrawSystem system;
        Storages included;
        Storages excluded;
    };

    // Keeps a reference to the registry, so the registry must outlive the recorder; the test
    // declares the registry first for that.
    explicit RecordingDebugDraw(Registry& registry) : _registry(registry) {}

    // From here on the interface is answered with constants, so nothing registered here is ever
    // activated or drawn. FindSystem reports -1 even for a name that has been recorded.
    bool IsEnabled() const override { return false; }
    void SetEnabled(bool) override {}
    // Unlike the other queries about systems, this one follows the recording: it grows by one with
    // each registration.
    int GetNumSystems() const override { return static_cast<int>(registrations.size()); }
    int FindSystem(std::string_view) const override { return -1; }
    std::string_view GetSystemName(int) const override { return {}; }
    std::string_view GetSystemDescription(int) const override { return {}; }
    bool IsSystemEnabled(int) const override { return false; }
    void SetSystemEnabled(int, bool) override {}
    DebugDrawPrimitives Collect() override { return {}; }
    void SetActorDebugDrawEnabled(ActorHandle, bool, Error&) override {}
    // Counts the calls instead of guarding against a repeat, so a second finalisation shows up in
    // the test as 2.
    void FinalizeSystems() override { ++finalizations; }
    void RebindOwnerThread() override {}
    // The storages recorded have to come from this registry; the expected table is built from the
    // same one, which makes the two lists comparable.
    Registry& GetRegistry() override { return _registry; }
    // Four of the six spans describe signals. Only the construct sinks of the included storages
    // are looked at, and only for their number; the three unnamed spans are ignored.
    void RegisterSystem(DebugDrawSystem&& system, Span<entt::basic_sparse_set* const> included,
                        Span<const entt::sink> includedConstruct, Span<const entt::sink>,
                        Span<entt::basic_sparse_set* const> excluded, Span<const entt::sink>,
                        Span<const entt::sink>) override {
        // Each included storage must arrive with a construct sink of its own, or entities gaining
        // that component could go unnoticed. A mismatch fails the test without stopping it, and
        // the registration is still recorded, so later rows keep their index.
        EXPECT_EQ(included.size(), includedConstruct.size());
        registrations.push_back({std::move(system), Storages(included.begin(), included.end()),
                                 Storages(excluded.begin(), excluded.end())});
    }

    // Kept in call order: entry i is compared with row i of the expected table.
    std::vector<Registration> registrations;
    int finalizations = 0;

private:
    // Not owned.
    Registry& _registry;
};

// Turns the optional callbacks of a system into text, since std::function objects can be tested
// for being set but not compared with each other. A system with onSetEntityActive and drawLocal
// gives "entity, local"; one with no callback gives an empty string.
std::string Callbacks(const DebugDrawSystem& s) {
    std::string out;
    // The separator goes in front of each name but the first, so the text never starts or ends
    // with a comma.
    const auto add = [&out](bool present, const char* name) {
        if (present) {
            out += out.empty() ? name : std::string(", ") + name;
        }
    };
    // The order of these calls is the order the table's strings must use: a row saying "local,
    // entity" could not match.
    add(static_cast<bool>(s.onSetEntityActive), "entity");
    add(static_cast<bool>(s.drawLocal), "local");
    add(static_cast<bool>(s.drawWorld), "world");
    // No row of the table names "global" or "active", so a catalogue system that sets either
    // callback fails the comparison.
    add(static_cast<bool>(s.drawGlobal), "global");
    add(static_cast<bool>(s.onSetActive), "active");
    return out;
}

// One expected registration. The rows are brace-initialised by position, so reordering these
// fields silently shifts or breaks every row of the table.
struct CatalogueEntry {
    // An owning string, because the names of the hierarchy levels are formatted at run time.
    std::string name;
    std::string description;
    // The rows write it as integer constants, which convert to float inside braces because their
    // values are exactly representable. A higher priority is drawn earlier.
    float priority;
    // The callbacks set.
    std::string callbacks;
    // An entity has to be in each of these storages, and in none of the excluded ones, for the
    // system to see it.
    Storages included;
    Storages excluded;
};

// Builds the table in registration order from three pieces: 27 written rows, 10 generated ones and
// 13 more, 50 in all. The storages belong to the registry passed in, so the result can only be
// compared with registrations made on that same registry. Adding a system means adding its row at
// the matching place and raising the counts in both tests, along with the fixed indices of the
// name-order test.
std::vector<CatalogueEntry> ExpectedCatalogue(Registry& r) {
    // Has to be constexpr, as it serves as a template argument of the component types below.
    constexpr TimeStep C = TimeStep::Current;
    // Shared by the six rows that draw from active contacts, from the contact forces down to the
    // signed distances.
    const Storages contact = StoragesOf<CActiveCollisions<ContactType::Async, C>>(r);
    // The sole exclusion of four contact rows. The row for node contact forces excludes rod actors
    // as well, and the one for SDF distances excludes nothing.
    const Storages far = StoragesOf<CRequiresFarSdfEvaluation>(r);
    // This is the tag that SetActorDebugDrawEnabled puts on an actor. Only rows listing it lose an
    // actor that is switched off; a row with an empty exclusion, such as "Actor Collider", goes on
    // seeing it.
    const Storages notDrawn = StoragesOf<TagExcludedFromDebugDraw>(r);
    // Both gizmo rows, for tendons and for linear transmissions, select by this set, so an actor
    // lacking even one of the six components gets neither.
    const Storages jointTerms =
        StoragesOf<CTransmissions, CArticulatedLinkTransforms<C>, CArticulatedBodyShape, CArticulatedJointPoseInfo,
                   CArticulatedRestTransforms, CArticulatedReducedPose<C>>(r);
    // Names and descriptions are compared character by character, line breaks included, so a
    // changed wording in the catalogue has to be repeated here. The bounding boxes step down from
    // -2 to -7, hence each wider box is drawn after the narrower ones, and "Actor Mesh Interior"
    // with priority 1 is the one row drawn ahead of those at 0.
    std::vector<CatalogueEntry> entries = {
        {"Actor Root Transform",
         "Draw an RGB tri-axis for the XYZ basis vectors of the actor's local coordinate space.",
         0,
         "local",
         StoragesOf<CRootTransform>(r),
         {}},
        {"Actor Rigid Pivot Eval Point",
         "Draw an RGB tri-axis for the point used to evaluate a soft actor's rigid pivot. Usually near the "
         "center-of-mass.",
         0,
         "local",
         StoragesOf<CRigidTransformEval, CSimplicialMesh>(r),
         {}},
        {"Actor Rigid Body Inertia",
         "Draw a scaled tri-axis representing the actor's principal axes and moments of inertia at the COM.",
         0,
         "world",
         StoragesOf<CRootTransform, CRigidBodyInertia>(r),
         {}},
        {"Actor AABB Local",
         "Draw a wireframe box for the actor's local-space AABB.",
         -2,
         "local",
         StoragesOf<CBoundingVolume<C>>(r),
         {}},
        {"Actor AABB World (tight fit)",
         "Draw a wireframe box for the actor's world-space Aabb.",
         -3,
         "world",
         StoragesOf<CRootTransform, CBoundingVolume<C>>(r),
         {}},
        {"Actor AABB World (conservative)",
         "Draw a wireframe box for the actor's conservative step bounds (used for island culling).",
         -4,
         "world",
         StoragesOf<CConservativeStepBounds>(r),
         {}},
        {"Compound AABB World",
         "Draw a wireframe box for the compound's world-space AABB.",
         -5,
         "world",
         StoragesOf<CGroupMembers>(r),
         {}},
        {"Island AABB World (tight fit)",
         "Draw a wireframe box around the actors within an island.",
         -6,
         "world",
         StoragesOf<CIslandMembers>(r),
         {}},
        {"Island AABB World (conservative)",
         "Draw a wireframe box around the conservative step bounds of all actors within an island.",
         -7,
         "world",
         StoragesOf<CIslandMembers>(r),
         {}},
        {"Actor Node BCs",
         "Draw little boxes for each soft node with a boundary condition.",
         0,
         "world",
         StoragesOf<CDofPositionsBC, TagSoftActor>(r),
         {}},
        {"Actor Mesh Elastic Energy",
         "Draw wireframe triangles for the boundary of the actor's volume mesh.\nColor mesh based on the elastic "
         "energy.",
         0,
         "entity, local",
         StoragesOf<CSimplicialMesh>(r),
         {}},
        {"Actor Quadrature Points",
         "Draw a little red sphere at each quadrature point and deform according to def gradient",
         0,
         "entity, local",
         StoragesOf<CContactSamples<C>>(r),
         {}},
        {"Actor Mesh", "Draw wireframe triangles for the boundary of the actor's volume mesh.", 0, "entity, local",
         StoragesOf<CSurfaceMesh>(r), notDrawn},
        {"Actor Mesh (freeze root)",
         "Draw a wireframe mesh for the surface of the actor, but freeze the actor's root\ntransform wherever it is. "
         "This lets you see how the actor is moving in\nlocal-space (if at all).",
         0,
         "entity, world",
         StoragesOf<CSurfaceMesh, CRootTransform, TagSoftActor>(r),
         {}},
        {"Actor Visual Mesh",
         "Draw wireframe triangles for the actor's visual mesh (high res mesh mapped to the simulation mesh).",
         0,
         "entity, local",
         StoragesOf<CVisualMesh>(r),
         {}},
        {"Actor Visual Normals",
         "Draw a line for the normal of each vertex in the actor's visual mesh.",
         0,
         "entity, local",
         StoragesOf<CVisualMesh>(r),
         {}},
        {"Actor Mesh (freeze pivot)",
         "Draw a wireframe mesh for the surface of the actor, but freeze the actor's\n\"rigid pivot\" wherever it "
         "is. This lets you see how the actor is deforming\nindependent of any global rotation or translation.",
         0,
         "entity, world",
         StoragesOf<CSimplicialMesh, CRootTransform, CRigidTransformEval, TagSoftActor>(r),
         {}},
        {"Actor Mesh Interior",
         "Draw wireframe triangles for all the elements in the actor's volume mesh, including the interior.",
         1,
         "entity, local",
         StoragesOf<CSimplicialMesh>(r),
         {}},
        {"Actor Node Normals",
         "Draw a line for the normal of each boundary node on the actor's volume mesh.",
         0,
         "entity, local",
         StoragesOf<CSurfaceMesh>(r),
         {}},
        {"Actor SDF Normals",
         "Draw lines for the surface normals of an actor's collision SDF (arbitrary sampling).",
         0,
         "entity, local",
         StoragesOf<CSdfCollider>(r),
         {}},
        {"Actor Mesh (Active Surface Elements)", "Draw wireframe triangles for the actor's active boundary faces.", 0,
         "entity, local", StoragesOf<CSimplicialMesh>(r), notDrawn},
        {"Rod Actor Polyline", "Draw deformed polyline centerline for rod actors", 0, "local",
         StoragesOf<CPolylineMesh, TagRodActor, CRodPose<C>>(r), notDrawn},
        {"Rod Element Frame Axes", "Draw local frame axes for rod elements to visualize twisting state", 0, "local",
         StoragesOf<CPolylineMesh, TagRodActor, CRodPose<C>>(r), notDrawn},
        {"Actor Collider",
         "Draw a wireframe representing the current collider of the actor",
         0,
         "local",
         StoragesOf<CColliderInfo>(r),
         {}},
        {"Point Cloud Collider",
         "Draw spheres at collider sample points of point-cloud colliders, sized by the collider radius",
         0,
         "local",
         StoragesOf<TagUsePointCloudContact, CPointCloudColliderParams, CColliderPointCloudDiscretization,
                    CFinalDisplacementRef<C>>(r),
         {}},
        {"Potential Colliders",
         "Draw a purple line between pairs of actors in potential contact",
         0,
         "world",
         StoragesOf<CRootTransform, CBoundingVolume<C>, TagUseContact>(r),
         {}},
        {"Actor Contact Samples",
         "Draw a little grey box at each potential contact sample",
         0,
         "entity, local",
         StoragesOf<CContactSamples<C>>(r),
         {}},
    };
    // The generated rows take positions 27 to 36, between the plain contact samples and the
    // contact forces. That is why the table can't be one single initialiser.
    for (int level = 0; level < 10; ++level) {
        // The name pads the level to two digits and the description does not: level 3 gives
        // "(level 03)" but "tree depth 3".
        entries.push_back({FormatString("Actor Contact Samples BSH (level %.2d)", level),
                           FormatString("Draw the contact sample bounding sphere hierarchy at tree depth %d.", level),
                           0,
                           "local",
                           StoragesOf<CContactSamples<C>>(r),
                           {}});
    }
    // Takes positions 37 to 49. Moving a row across the generated block changes its registration
    // index and fails the first test.
    const std::vector<CatalogueEntry> rest = {
        {"Actor Active Contact Forces",
         "Draw a green line line representing the velocity of each active contact point.", 0, "entity, world", contact,
         far},
        {"Actor Active Contact Normals", "Draw a red line for the normal direction of each active contact point.", 0,
         "entity, world", contact, far},
        {"Actor Active Contact Positions", "Draw a little sphere at each active contact point", 0, "entity, world",
         contact, far},
        {"Actor Active Contact Velocities",
         "Draw a green line line representing the velocity of each active contact point.", 0, "entity, world", contact,
         far},
        {"Actor Node Contact Forces", "Draw a magenta line representing the contact force on each surface node.", 0,
         "entity, world", contact, StoragesOf<CRequiresFarSdfEvaluation, TagRodActor>(r)},
        {"Rigid Velocity",
         "Draw a cyan/magenta lines representing actor's linear/angular velocity",
         0,
         "world",
         StoragesOf<CRootTransform, CPrevRigidVelocity>(r),
         {}},
        {"Actor SDF Distances",
         "Draw a point representing distance to nearest collider at a contact point.",
         0,
         "entity, world",
         contact,
         {}},
        {"Actor Bsh Distance Samples", "Draw wireframe points for distance.", 0, "local",
         StoragesOf<CSimplicialMesh>(r), notDrawn},
        {"Actor Bsh Proxy Values", "Draw wireframe points for distance.", 0, "local", StoragesOf<CSimplicialMesh>(r),
         notDrawn},
        {"Actor Bsh", "Draw Bsh Structure", 0, "local", StoragesOf<CSimplicialMesh>(r), notDrawn},
        {"Articulated Target Pose",
         "Draw wireframe meshes for the links of an articulated actor at the target pose of\nits pose controller. "
         "This visualizes where the controller is trying to move the actor.",
         -1, "world", StoragesOf<CArticulatedProps, CGroupMembers, CControllerTarget<C>>(r), notDrawn},
        {"Spatial Tendon",
         "Draw the routed path (line segments + waypoint markers) of spatial tendons on\narticulated actors. "
         "Linear-joint terms contribute a symbolic gizmo: a yellow\nmarker at the joint origin, plus a cyan axis arrow "
         "whose length and sign equal\nthe term's contribution to tendon length (`coefficient * dofValue`). "
         "Revolute\njoints additionally draw a cyan circle of radius `|coefficient|` (the moment\narm) centered at "
         "the joint origin and orthogonal to the joint axis.",
         -1, "world", jointTerms, notDrawn},
        {"Linear Transmission Terms",
         "Draw a symbolic gizmo for each fixed-joint term of a linear transmission on an\narticulated actor: a "
         "yellow marker at the joint origin, plus a cyan axis arrow whose\nlength and sign equal the term's "
         "contribution to the transmission displacement\n(`coefficient * dofValue`). Revolute joints additionally "
         "draw a cyan circle of radius\n`|coefficient|` (the moment arm) centered at the joint origin and orthogonal "
         "to the\njoint axis. Consecutive term origins are joined by a connecting polyline.",
         -1, "world", jointTerms, notDrawn},
    };
    // Copies the rows, because an initialiser list for a vector and the vector itself are const
    // here.
    entries.insert(entries.end(), rest.begin(), rest.end());
    return entries;
}

// Replays the whole registration into the recorder and compares it with the table row by row.
// Position matters as much as content: two swapped registrations fail even if both are right in
// themselves.
TEST(DebugDrawCatalogue, RegistersItsFiftySystemsInTableOrderThenFinalises) {
    Registry registry;
    RecordingDebugDraw recording(registry);
    RegisterDebugDrawSystems(recording);
    // Uses the registry the recorder was given; a second registry would have storages of its own
    // and no row would match.
    const std::vector<CatalogueEntry> expected = ExpectedCatalogue(registry);
    // Fixes the size of the table itself, so a row dropped from both the catalogue and the table
    // is still noticed.
    ASSERT_EQ(expected.size(), 50u);
    // Has to stop the test on failure, because the loop indexes both lists with one counter.
    ASSERT_EQ(recording.registrations.size(), expected.size());
    EXPECT_EQ(recording.finalizations, 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        const RecordingDebugDraw::Registration& got = recording.registrations[i];
        const CatalogueEntry& want = expected[i];
        // Adds the row's name to each failure below, as most of the comparisons don't print it
        // themselves.
        SCOPED_TRACE(want.name);
        EXPECT_EQ(got.system.name, want.name) << "registration " << i;
        EXPECT_EQ(got.system.description, want.description);
        EXPECT_EQ(got.system.priority, want.priority);
        EXPECT_EQ(Callbacks(got.system), want.callbacks);
        EXPECT_EQ(got.included, want.included);
        EXPECT_EQ(got.excluded, want.excluded);
    }
}

// Uses the real debug draw instead of the recorder, since the index order comes about after
// registration. Viewers hold on to indices and names, so the two lookups must be inverse to each
// other.
TEST(DebugDrawCatalogue, ViewersAddressTheSystemsInTheByteOrderOfTheirNames) {
    Registry registry;
    std::unique_ptr<DebugDrawInternal> debugDraw = DebugDrawInternal::Create(registry);
    RegisterDebugDrawSystems(*debugDraw);
    std::vector<std::string> names;
    // Only the names are taken from the table; its registration order is discarded by the sort
    // below.
    for (const CatalogueEntry& entry : ExpectedCatalogue(registry)) {
        names.push_back(entry.name);
    }
    // std::string compares by character code, without regard to locale, so capitals come before
    // small letters: "Actor AABB Local" precedes "Actor Active Contact Forces" because 'A' is less
    // than 'c'.
    std::sort(names.begin(), names.end());
    // Stops the test on a wrong count, since the loop asks for indices up to 49.
    ASSERT_EQ(debugDraw->GetNumSystems(), 50);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(debugDraw->GetSystemName(i), names[size_t(i)]) << "index " << i;
        EXPECT_EQ(debugDraw->FindSystem(names[size_t(i)]), i);
    }
    // The literal positions from here on don't depend on the sort above and show at once which
    // index a new system has shifted.
    EXPECT_EQ(debugDraw->GetSystemName(0), "Actor AABB Local");
    for (int level = 0; level < 10; ++level) {
        // Twelve names come before the levels. The last of them, at 11, is "Actor Contact
        // Samples", which is a prefix of the level names and therefore sorts ahead of them.
        EXPECT_EQ(debugDraw->GetSystemName(12 + level), FormatString("Actor Contact Samples BSH (level %.2d)", level));
    }
    // Follows level 09 at index 21, and precedes the longer names that begin with it, such as
    // "Actor Mesh (freeze pivot)".
    EXPECT_EQ(debugDraw->GetSystemName(22), "Actor Mesh");
    // The 39 names beginning with "Actor " fill 0 to 38; this one comes next because 'c' sorts
    // before 'r'.
    EXPECT_EQ(debugDraw->GetSystemName(39), "Articulated Target Pose");
    EXPECT_EQ(debugDraw->GetSystemName(49), "Spatial Tendon");
    // The lookup needs the padded form of the name; the index found is 12 + 3 = 15.
    const int level3 = debugDraw->FindSystem("Actor Contact Samples BSH (level 03)");
    EXPECT_EQ(debugDraw->GetSystemDescription(level3),
              "Draw the contact sample bounding sphere hierarchy at tree depth 3.");
}

// The ramp is scaled by m, the larger of |lo| and |hi|, so equal distances on both sides of zero
// get equally strong colours. Negative values fade red and green towards blue, positive ones fade
// green and blue towards red.
TEST(SignedDistanceColor, RampsFromWhiteToRedAndBlueByTheLargerMagnitude) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Converting a NaN or an out-of-range float to an integer is undefined in C++, so these inputs
    // need a settled colour before the channels are computed.
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float value;
        float lo;
        float hi;
        // Red sits in the lowest byte, then green, blue and alpha in the highest: 0xFF0000FF is
        // opaque red.
        uint32_t color;
    };
    // Value 1 in [-1, 2] has m = 2 and lies halfway up the red side: red stays 255 while green and
    // blue become 255 * (1 - 0.5) = 127.5, cut to 127 = 0x7F. The range [0, 0] has m = 0 and must
    // give white, not the result of a division by zero.
    const Case cases[] = {
        // {-1, 0, 2}: m = 2.
        {-1, -1, 2, 0xFFFF7F7Fu}, // red 127, green 127, blue 255
        {0, -1, 2, 0xFFFFFFFFu},
        {2, -1, 2, 0xFF0000FFu},
        {1, -1, 2, 0xFF7F7FFFu}, // 255 - 127.5 truncated
        {-2, -2, 1, 0xFFFF0000u},
        {0, 0, 0, 0xFFFFFFFFu},
        {-kInf, -1, 2, 0xFFFF0000u},
        {kInf, -1, 2, 0xFF0000FFu},
        // An unbounded range gives finite values the middle of the ramp; NaN too.
        {1, -kInf, 2, 0xFFFFFFFFu},
        {1, -1, kInf, 0xFFFFFFFFu},
        {kNaN, -1, 2, 0xFFFFFFFFu},
        {1, kNaN, 2, 0xFFFFFFFFu},
        // Outside its range a value stops at the pure colour.
        {5, -1, 2, 0xFF0000FFu},
        {-5, -1, 2, 0xFFFF0000u},
    };
    for (const Case& c : cases) {
        // The rows have no names, so a failure prints the value and its range instead.
        EXPECT_EQ(SignedDistanceColor(c.value, c.lo, c.hi), c.color)
            << c.value << " in [" << c.lo << ", " << c.hi << "]";
    }
}

} // namespace
} // namespace tarvo
