/*
 * Tests the 48 axis conventions, the validation of a coordinate space, the conversion between two
 * spaces, and the reflected form of both types. Expected values are rebuilt from the three-letter
 * convention names: each letter says which physical direction the X, Y or Z axis points in, and
 * the small letter helpers turn it into a code, a word or a unit vector. Conversions are then
 * checked against those physical directions for all pairs of conventions, and array conversions
 * against the single-vector ones. The reflection tests tie the enum's items to the same name table
 * and send spaces through bytes and JSON.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/byte_stream.h"
#include "tarvo_core/reflection/debug_view_types.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using testing::LogCaptureTest;

// Compared as whole strings, so a change of wording in the library has to be repeated here.
constexpr const char* kAxesMessage =
    "CoordinateSpaceAxes must map X, Y, and Z to three different orthogonal directions.";
constexpr const char* kUnitsMessage = "CoordinateSpace::unitsPerMeter must be finite and greater than zero.";

// The registration order of the 48 conventions.
const char* const kRegistrationOrder[] = {
    "RUF", "RUB", "RDF", "RDB", "LUF", "LUB", "LDF", "LDB", "RFU", "RFD", "RBU", "RBD", "LFU", "LFD", "LBU", "LBD",
    "URF", "URB", "ULF", "ULB", "DRF", "DRB", "DLF", "DLB", "UFR", "UFL", "UBR", "UBL", "DFR", "DFL", "DBR", "DBL",
    "FRU", "FRD", "FLU", "FLD", "BRU", "BRD", "BLU", "BLD", "FUR", "FUL", "FDR", "FDL", "BUR", "BUL", "BDR", "BDL"};

int LetterCode(char letter) {
    return static_cast<int>(std::string("RLUDFB").find(letter));
}

// The words stand in the same order as the letters in LetterCode; reordering one list means
// reordering the other.
std::string LetterWord(char letter) {
    const char* const words[] = {"right", "left", "up", "down", "forward", "backward"};
    return words[LetterCode(letter)];
}

// The engine-frame unit vector of a direction letter (Right +X, Up +Y, Forward +Z).
NdArray<float, 3> LetterVector(char letter) {
    // Relies on a new NdArray being zero, since just one component is written. For L, code 1, that
    // is v[0] = -1.
    NdArray<float, 3> v;
    const int code = LetterCode(letter);
    v[code / 2] = code % 2 == 0 ? 1.0f : -1.0f;
    return v;
}

CoordinateSpace Space(CoordinateSpaceAxes axes, double unitsPerMeter = 1.0) {
    return CoordinateSpace{axes, unitsPerMeter};
}

// Walks the library's table against the names above, so order, code, display name, validity and
// direction vectors are checked for each convention.
TEST(CoordinateSpaceAxes, FortyEightConventionsWithCodesAndDisplayNames) {
    const Span<const CoordinateSpaceAxesItem> items = GetCoordinateSpaceAxesItems();
    ASSERT_EQ(items.size(), std::size(kRegistrationOrder));
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string name = kRegistrationOrder[i];
        SCOPED_TRACE(name);
        EXPECT_EQ(items[i].name, name);
        // The value packs three bits per axis, X lowest. For FLU that is 4 + 8 * 1 + 64 * 2 = 140.
        EXPECT_EQ(static_cast<int>(items[i].value),
                  LetterCode(name[0]) + 8 * LetterCode(name[1]) + 64 * LetterCode(name[2]));
        std::string display = "X-" + LetterWord(name[0]) + ", Y-" + LetterWord(name[1]) + ", Z-" + LetterWord(name[2]);
        // Four conventions carry a suffix after the generated words; for the others the words are
        // the whole display name.
        if (name == "RUF") {
            display += " (Unity)";
        } else if (name == "RUB") {
            display += " (OpenGL, Filament)";
        } else if (name == "FRU") {
            display += " (Unreal)";
        } else if (name == "FLU") {
            display += " (Default)";
        }
        EXPECT_EQ(items[i].displayName, display);

        Error error;
        Space(items[i].value).Validate(error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();

        // Right, up and forward hold the engine-axis components of those directions.
        const CoordinateSpace space = Space(items[i].value);
        const Simd<float, 4> directions[] = {space.GetRight(), space.GetUp(), space.GetForward()};
        for (int d = 0; d < 3; ++d) {
            for (int k = 0; k < 3; ++k) {
                const int code = LetterCode(name[k]);
                const float expected = code / 2 == d ? (code % 2 == 0 ? 1.0f : -1.0f) : 0.0f;
                EXPECT_EQ(directions[d][k], expected) << "direction " << d << " axis " << k;
            }
        }
    }
    // Literal values pin the encoding independently of LetterCode, which the loop above relies on.
    // RUF is 0 + 8 * 2 + 64 * 4 = 272.
    EXPECT_EQ(static_cast<int>(CoordinateSpaceAxes::FLU), 140);
    EXPECT_EQ(static_cast<int>(CoordinateSpaceAxes::RUF), 272);
    EXPECT_EQ(static_cast<int>(CoordinateSpaceAxes::FUR), 20);
    EXPECT_EQ(CoordinateSpace{}.axes, CoordinateSpaceAxes::FLU);
    EXPECT_EQ(CoordinateSpace{}.unitsPerMeter, 1.0);
}

TEST(CoordinateSpace, DirectionsOfTheDefaultSpace) {
    const CoordinateSpace flu;
    EXPECT_EQ(flu.GetRight(), (Simd<float, 4>{0.0f, -1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(flu.GetUp(), (Simd<float, 4>{0.0f, 0.0f, 1.0f, 0.0f}));
    EXPECT_EQ(flu.GetForward(), (Simd<float, 4>{1.0f, 0.0f, 0.0f, 0.0f}));
}

// The axes are a plain int so that a case can hold codes no enumerator names.
struct ValidateCase {
    int axes;
    double unitsPerMeter;
    const char* expectedMessage; // null: valid
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print a case; without
// it the raw bytes would be shown.
void PrintTo(const ValidateCase& c, std::ostream* out) {
    *out << "axes " << c.axes << ", unitsPerMeter " << c.unitsPerMeter;
}

class CoordinateSpaceValidate : public ::testing::TestWithParam<ValidateCase> {};

// The error must also name the library source as its file, which shows that the failure was
// recorded by Validate itself.
TEST_P(CoordinateSpaceValidate, RecordsTheFirstDefect) {
    const ValidateCase& c = GetParam();
    const CoordinateSpace space{static_cast<CoordinateSpaceAxes>(c.axes), c.unitsPerMeter};
    Error error;
    space.Validate(error);
    if (c.expectedMessage == nullptr) {
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    } else {
        EXPECT_STREQ(error.GetMessage(), c.expectedMessage);
        EXPECT_STREQ(error.GetFile(), "tarvo_core/src/utils/coordinate_space");
    }
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The valid group shows that the unit scale has no lower limit but zero: even a subnormal passes,
// while -0.0 fails because it is not greater than zero. 512 + 140 has the valid FLU code in its
// low nine bits, so it is refused only if the higher bits are looked at too. 128 with NaN has two
// defects and shows that the axes are checked first.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoordinateSpaceValidate,
    ::testing::Values(ValidateCase{140, 1.0, nullptr}, ValidateCase{272, 1.0, nullptr}, ValidateCase{336, 1.0, nullptr},
                      ValidateCase{140, 1e-300, nullptr}, ValidateCase{140, 100.0, nullptr},
                      ValidateCase{140, 4.9e-324, nullptr},                // subnormal
                      ValidateCase{128, 1.0, kAxesMessage},                // X and Y both Right
                      ValidateCase{4 + 8 * 5 + 64 * 2, 1.0, kAxesMessage}, // Forward and Backward
                      ValidateCase{384, 1.0, kAxesMessage},                // Z code 6
                      ValidateCase{7 + 16, 1.0, kAxesMessage},             // X code 7
                      ValidateCase{512 + 140, 1.0, kAxesMessage}, ValidateCase{0xFFFF, 1.0, kAxesMessage},
                      ValidateCase{2 + 8 * 3 + 64 * 4, 1.0, kAxesMessage}, // Up and Down
                      ValidateCase{140, 0.0, kUnitsMessage}, ValidateCase{140, -0.0, kUnitsMessage},
                      ValidateCase{140, -1.0, kUnitsMessage}, ValidateCase{140, kInf, kUnitsMessage},
                      ValidateCase{140, -kInf, kUnitsMessage}, ValidateCase{140, kNaN, kUnitsMessage},
                      ValidateCase{128, kNaN, kAxesMessage})); // both defects: the axes are reported

// The space is wrong in both axes and units, yet the error already held must survive.
TEST(CoordinateSpace, ValidateKeepsAnEarlierFailure) {
    Error error;
    TARVO_SET_ERROR(error, "earlier");
    CoordinateSpace{static_cast<CoordinateSpaceAxes>(128), -1.0}.Validate(error);
    EXPECT_STREQ(error.GetMessage(), "earlier");
}

TEST(CoordinateSpaceConverter, DefaultToRendererSpaceWithUnits) {
    const CoordinateSpaceConverter converter(Space(CoordinateSpaceAxes::FLU, 1.0),
                                             Space(CoordinateSpaceAxes::RUB, 100.0));
    // The scale is target units over source units, 100 / 1.
    EXPECT_EQ(converter.GetScale(), 100.0f);
    EXPECT_FALSE(converter.FlipsHandedness());
    // One metre forward in FLU is 100 units along -Z in RUB.
    EXPECT_EQ(converter.TransformPoint({1.0f, 0.0f, 0.0f}), (NdArray<float, 3>{0.0f, 0.0f, -100.0f}));
    // RotateVector changes axes but leaves length alone, unlike TransformPoint.
    EXPECT_EQ(converter.RotateVector({1.0f, 0.0f, 0.0f}), (NdArray<float, 3>{0.0f, 0.0f, -1.0f}));
    // Left in FLU (+Y) is -X in RUB; up (+Z) is +Y.
    EXPECT_EQ(converter.TransformPoint({0.0f, 2.0f, 3.0f}), (NdArray<float, 3>{-200.0f, 300.0f, 0.0f}));
    // Elements are addressed as (row, column) with target axes as rows: target X is -100 times
    // source Y. The inverse has the same pair swapped and 1 / 100 as its factor.
    EXPECT_EQ(converter.GetToTarget()(0, 1), -100.0f);
    EXPECT_EQ(converter.GetToSource()(1, 0), -0.01f);
    // The homogeneous corner stays 1; the unit scale belongs to the upper 3 x 3 part alone.
    EXPECT_EQ(converter.GetToTarget()(3, 3), 1.0f);

    // RUF and RUB differ in the Z direction only, and a single reversed axis mirrors the space.
    EXPECT_TRUE(
        CoordinateSpaceConverter(Space(CoordinateSpaceAxes::RUF), Space(CoordinateSpaceAxes::RUB)).FlipsHandedness());
}

// A scale other than 1 on both sides shows that it cancels, 3 / 3, and the comparisons are exact.
TEST(CoordinateSpaceConverter, EqualSpacesGiveTheIdentity) {
    const CoordinateSpaceConverter converter(Space(CoordinateSpaceAxes::FUR, 3.0),
                                             Space(CoordinateSpaceAxes::FUR, 3.0));
    NdArray<float, 4, 4> identity;
    for (int i = 0; i < 4; ++i) {
        identity(i, i) = 1.0f;
    }
    EXPECT_EQ(converter.GetRotation(), (NdArray<float, 3, 3>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(converter.GetScale(), 1.0f);
    EXPECT_EQ(converter.GetToTarget(), identity);
    EXPECT_EQ(converter.GetToSource(), identity);
    EXPECT_FALSE(converter.FlipsHandedness());
}

// Every pair of the 48 conventions: the rotation is the signed permutation that keeps each
// physical direction, the two 4 x 4 matrices are inverse, the flag is the sign of the
// determinant, and rigid transforms map consistently with points.
TEST(CoordinateSpaceConverter, EveryPairOfConventionsMapsPhysicalDirections) {
    const Span<const CoordinateSpaceAxesItem> items = GetCoordinateSpaceAxesItems();
    const float h = std::sqrt(0.5f);
    // A quarter turn about the slanted axis (0.5, -0.5, 0.707) plus an offset with three different
    // components, so that a swapped or negated axis shows up in the result.
    const TransformRT rigid{Quaternion{0.5f * h, -0.5f * h, 0.5f, h}.Normalized(), {0.3f, -1.2f, 2.5f}};
    const NdArray<float, 3> probe{0.7f, -0.4f, 1.9f};
    for (const CoordinateSpaceAxesItem& source : items) {
        for (const CoordinateSpaceAxesItem& target : items) {
            SCOPED_TRACE(std::string(source.name) + " -> " + target.name);
            const CoordinateSpaceConverter converter(Space(source.value, 2.0), Space(target.value, 5.0));
            // 5 target units per metre over 2 source units per metre.
            EXPECT_FLOAT_EQ(converter.GetScale(), 2.5f);
            // Each source axis, as a physical direction, lands on the target axis pointing that way.
            for (int j = 0; j < 3; ++j) {
                NdArray<float, 3> axis;
                axis[j] = 1.0f;
                const NdArray<float, 3> mapped = converter.RotateVector(axis);
                const NdArray<float, 3> physical = LetterVector(source.name[j]);
                for (int i = 0; i < 3; ++i) {
                    const NdArray<float, 3> targetAxis = LetterVector(target.name[i]);
                    // The dot product of two unit axis directions: 1 if they agree, -1 if they are
                    // opposite, 0 if they are perpendicular. From FLU to RUB, source Y points left
                    // and target X points right, so the entry is -1. The values are whole numbers,
                    // so they can be compared exactly.
                    const float expected =
                        physical[0] * targetAxis[0] + physical[1] * targetAxis[1] + physical[2] * targetAxis[2];
                    ASSERT_EQ(mapped[i], expected);
                }
            }
            const NdArray<float, 3, 3>& r = converter.GetRotation();
            // Expanded along the first row. For a signed permutation the result is 1 or -1, and a
            // negative one means a mirrored space.
            const float determinant = r(0, 0) * (r(1, 1) * r(2, 2) - r(1, 2) * r(2, 1)) -
                                      r(0, 1) * (r(1, 0) * r(2, 2) - r(1, 2) * r(2, 0)) +
                                      r(0, 2) * (r(1, 0) * r(2, 1) - r(1, 1) * r(2, 0));
            EXPECT_EQ(converter.FlipsHandedness(), determinant < 0.0f);
            // RUB is right-handed, so a space is right-handed exactly when converting from RUB
            // does not flip. The flag for a pair must then be true when the two sides differ.
            const bool sourceRightHanded =
                CoordinateSpaceConverter(Space(CoordinateSpaceAxes::RUB), Space(source.value)).FlipsHandedness() ==
                false;
            const bool targetRightHanded =
                CoordinateSpaceConverter(Space(CoordinateSpaceAxes::RUB), Space(target.value)).FlipsHandedness() ==
                false;
            EXPECT_EQ(converter.FlipsHandedness(), sourceRightHanded != targetRightHanded);
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) {
                    float product = 0.0f;
                    for (int k = 0; k < 4; ++k) {
                        // Here rounding can creep in, since one matrix holds the scale 2.5 and the
                        // other its reciprocal, hence the tolerance.
                        product += converter.GetToTarget()(i, k) * converter.GetToSource()(k, j);
                    }
                    ASSERT_NEAR(product, i == j ? 1.0f : 0.0f, 1e-6f);
                }
            }
            // Converting a transform commutes with converting the points it maps.
            const TransformRT converted = converter.TransformRigid(rigid);
            // Moving the probe and then converting must equal converting it and then moving it
            // with the converted transform. That holds only if the translation is scaled along
            // with the points, and if the rotation is adapted even where the conversion mirrors
            // the space.
            const NdArray<float, 3> viaSource = converter.TransformPoint(rigid.TransformPoint(probe));
            const NdArray<float, 3> viaTarget = converted.TransformPoint(converter.TransformPoint(probe));
            for (int k = 0; k < 3; ++k) {
                ASSERT_NEAR(viaSource[k], viaTarget[k], 1e-5f);
            }
            // The unit scale must not leak into the quaternion, which has to stay a unit one.
            EXPECT_NEAR(converted.rotation.Norm(), 1.0f, 1e-6f);
        }
    }
}

// Joins file, expression and message into one string per report and drops the line number, so the
// expected texts do not depend on where in the library the check stands. The vector is static
// because the lambda has no captures, and it is cleared for each test.
std::vector<std::string>& InstallContinuingHandler() {
    static std::vector<std::string> reports;
    reports.clear();
    assert_impl::SetOnAssertFn([](const char* expression, const char* message, const char* file, int) {
        reports.push_back(std::string(file) + ": " + expression + " | " + message);
        return false;
    });
    return reports;
}

using CoordinateSpaceConverterAsserts = LogCaptureTest;

TEST_F(CoordinateSpaceConverterAsserts, InvalidSpacesAreProgrammerErrors) {
    // Has to come before the recording handler is installed: with that handler in place the child
    // would go on after the failure instead of trapping on the zero unit scale.
    EXPECT_EXIT(CoordinateSpaceConverter(Space(CoordinateSpaceAxes::FLU, 0.0), Space(CoordinateSpaceAxes::FLU)),
                ::testing::KilledBySignal(SIGTRAP), "");

    // When the handler lets the program go on, an axis code above 5 is reported and contributes nothing.
    std::vector<std::string>& reports = InstallContinuingHandler();
    // X is forward and Y is left, as in FLU; only the Z code lies outside the six directions.
    const CoordinateSpace broken{static_cast<CoordinateSpaceAxes>(4 + 8 * 1 + 64 * 7), 1.0}; // Z code 7
    const CoordinateSpaceConverter converter(Space(CoordinateSpaceAxes::FLU), broken);
    // One defect gives two reports, in this order: first the validation of the space, then the
    // lookup of direction 7 while the rotation is built.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], std::string("tarvo_core/src/utils/coordinate_space: error.IsOK() | ") + kAxesMessage);
    EXPECT_EQ(reports[1], "tarvo_core/src/utils/coordinate_space: dir >= 0 && dir < isize(kDirectionVectors) | ");
    // Source Z points up, and no target axis picks it up, so it maps to zero. Source X still lands
    // on target X because both point forward.
    EXPECT_EQ(converter.RotateVector({0.0f, 0.0f, 1.0f}), (NdArray<float, 3>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(converter.RotateVector({1.0f, 0.0f, 0.0f}), (NdArray<float, 3>{1.0f, 0.0f, 0.0f}));
}

// The array forms map every triple like the single-vector forms, whether the chunks run inline
// or on workers, and refuse a length that is not whole triples without touching the values.
TEST(CoordinateSpaceConverter, ArrayFormsMatchTheVectorForms) {
    const CoordinateSpaceConverter converter(Space(CoordinateSpaceAxes::FLU, 1.0),
                                             Space(CoordinateSpaceAxes::RUB, 100.0));
    // 24581 vectors, which is 73743 floats.
    constexpr size_t kVectors = 3 * 8192 + 5; // several chunks and a remainder
    std::vector<float> input(3 * kVectors);
    for (size_t i = 0; i < input.size(); ++i) {
        // Quarter steps from -7 to 17 that repeat after 97 values. They are exact in float, and as
        // 97 is not a multiple of 3, the pattern shifts against the triples, so a misplaced
        // component shows.
        input[i] = 0.25f * static_cast<float>(i % 97) - 7.0f;
    }
    for (const int workers : {0, 3}) {
        SCOPED_TRACE(workers);
        // The converter is not handed the scheduler; whether one exists is all that differs
        // between the two rounds. It is destroyed at the end of each round.
        std::optional<TaskScheduler> scheduler;
        if (workers > 0) {
            scheduler.emplace(workers);
        }
        std::vector<float> points = input;
        std::vector<float> vectors = input;
        Error error;
        converter.TransformPoints(points, error);
        converter.RotateVectors(vectors, error);
        ASSERT_TRUE(error.IsOK());
        for (size_t i = 0; i < kVectors; ++i) {
            const NdArray<float, 3> v{input[3 * i], input[3 * i + 1], input[3 * i + 2]};
            // Exact equality: splitting the work must not change a single result compared with the
            // one-vector call.
            ASSERT_EQ((NdArray<float, 3>{points[3 * i], points[3 * i + 1], points[3 * i + 2]}),
                      converter.TransformPoint(v));
            ASSERT_EQ((NdArray<float, 3>{vectors[3 * i], vectors[3 * i + 1], vectors[3 * i + 2]}),
                      converter.RotateVector(v));
        }
    }

    // One whole triple and one value left over. The call must refuse all of it, so even the first
    // three values keep their contents.
    std::vector<float> four{1.0f, 2.0f, 3.0f, 4.0f};
    for (const bool points : {true, false}) {
        Error error;
        points ? converter.TransformPoints(four, error) : converter.RotateVectors(four, error);
        EXPECT_STREQ(error.GetMessage(), "Expected 3 values per input vector (XYZ).");
        EXPECT_STREQ(error.GetFile(), "tarvo_core/src/utils/coordinate_space");
        EXPECT_EQ(four, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
    }
    Error error;
    // Zero values are zero whole triples, so an empty span succeeds and is not an error.
    converter.TransformPoints(Span<float>(), error);
    EXPECT_TRUE(error.IsOK());
}

TEST(IsCudaAvailable, NeverInThisBuild) {
    EXPECT_FALSE(IsCudaAvailable());
}


// The reflected enum is the viewer's contract: the 48 items in the table's order, each followed by
// its display name, and no other value named; the struct defaults to FLU, 1.0.
TEST(CoordinateSpaceReflection, TheEnumListsExactlyTheFortyEightCodesWithTheirDisplayNames) {
    // GetTypeInfo returns the base type. The cast is unchecked and is valid because the described
    // type is an enum.
    const auto& axes = static_cast<const RIdidive::EnumTypeInfo&>(RIdidiveTypeTraits<CoordinateSpaceAxes>::GetTypeInfo());
    EXPECT_STREQ(axes._nameWithNamespace, "tarvo::CoordinateSpaceAxes");
    // Compared by address, so the enum must refer to the very description object that uint16_t
    // has.
    EXPECT_EQ(axes._innerType, &RIdidiveTypeTraits<uint16_t>::GetTypeInfo());
    const Span<const CoordinateSpaceAxesItem> table = GetCoordinateSpaceAxesItems();
    ASSERT_EQ(axes._items.size(), std::size(kRegistrationOrder));
    for (size_t i = 0; i < axes._items.size(); ++i) {
        const RIdidive::EnumItem& item = axes._items[i];
        SCOPED_TRACE(kRegistrationOrder[i]);
        EXPECT_STREQ(item._name, kRegistrationOrder[i]);
        // Both lists are walked with one index, so the reflected items must keep the table's order
        // as well as its values.
        EXPECT_EQ(item._value, static_cast<uint64_t>(table[i].value));
        ASSERT_EQ(item._attributes.size(), 1u);
        const auto* display = RIdidive::FindAttribute<RIdidive::Attribute_DisplayName>(item._attributes);
        ASSERT_NE(display, nullptr);
        EXPECT_EQ(display->displayName, table[i].displayName);
    }
    // Every 9-bit value: an item exactly when its three directions lie on three different axis
    // lines; 0 (all three right) is none.
    int named = 0;
    for (uint64_t value = 0; value < 512; ++value) {
        const int x = value & 7;
        const int y = (value >> 3) & 7;
        const int z = (value >> 6) & 7;
        // Halving a code gives its axis line, so the three halves must differ. The count follows:
        // 6 choices for X, 4 for Y off that line, 2 for Z, together 48.
        const bool valid = x <= 5 && y <= 5 && z <= 5 && x / 2 != y / 2 && y / 2 != z / 2 && x / 2 != z / 2;
        const RIdidive::EnumItem* item = axes.FindItemByValue(value);
        EXPECT_EQ(item != nullptr, valid) << value;
        if (item != nullptr) {
            ++named;
            EXPECT_EQ(x + 8 * y + 64 * z, static_cast<int>(item->_value));
            // The reverse of LetterCode: three codes are turned back into the item's name. For
            // 140, x = 4, y = 1 and z = 2 give FLU.
            EXPECT_EQ(std::string(item->_name), std::string(1, "RLUDFB"[x]) + "RLUDFB"[y] + "RLUDFB"[z]);
        }
    }
    EXPECT_EQ(named, 48);
    EXPECT_EQ(axes.FindItemByValue(0), nullptr);
}

TEST(CoordinateSpaceReflection, TheSpaceRoundTripsAndShowsItsItemNameInJson) {
    const RIdidive::TypeInfo& type = RIdidiveTypeTraits<CoordinateSpace>::GetTypeInfo();
    EXPECT_STREQ(type._nameWithNamespace, "tarvo::CoordinateSpace");
    // Built by the description, not by the test's own default constructor.
    alignas(CoordinateSpace) unsigned char storage[sizeof(CoordinateSpace)];
    // The fill pattern makes a member that construction leaves unset visible, where zeroed memory
    // might hide it.
    std::memset(storage, 0xAB, sizeof(storage));
    RIdidive::detail::ArrayConstructInPlace(type, storage, 1);
    const CoordinateSpace made = *reinterpret_cast<const CoordinateSpace*>(storage);
    EXPECT_EQ(made, Space(CoordinateSpaceAxes::FLU, 1.0));
    // JSON shows the enum by item name instead of its number 140, and the double 1.0 without a
    // fraction.
    EXPECT_EQ(RIdidive::detail::SaveToJsonString(&made, type, false), R"({"axes":"FLU","unitsPerMeter":1})");

    for (const CoordinateSpaceAxesItem& item : GetCoordinateSpaceAxesItems()) {
        SCOPED_TRACE(item.name);
        // 0.25 differs from the default of 1, so a scale that gets lost on the way cannot go
        // unnoticed in the freshly made objects below.
        const CoordinateSpace space = Space(item.value, 0.25);
        RIdidive::VecStreamWriter writer;
        ASSERT_TRUE(type.SerializeToBytes(&space, writer));
        CoordinateSpace read;
        RIdidive::SpanStreamReader reader(Span<const unsigned char>(writer.GetBytes().data(), writer.GetBytes().size()));
        ASSERT_TRUE(type.DeserializeFromBytes(reader, &read));
        EXPECT_EQ(read, space);
        CoordinateSpace fromJson;
        int issues = 0;
        // Loading what was just saved must raise no issue, so the written field names have to be
        // the ones the reader knows.
        RIdidive::detail::LoadFromJsonString(&fromJson, type, RIdidive::detail::SaveToJsonString(&space, type, false),
                                             RIdidive::DeserializeFlags::ReportUnknownFields, issues);
        EXPECT_EQ(issues, 0);
        EXPECT_EQ(fromJson, space);
    }
}

} // namespace
} // namespace tarvo
