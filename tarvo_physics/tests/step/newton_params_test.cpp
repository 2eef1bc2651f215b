/*
 * Checks how GetIslandNewtonParams turns a scene's SolverParams, an island's number of unknowns
 * and two flags about its structure into the NewtonSolverParams record. Table tests pin the values
 * that depend on the island, the linear solver kind and its iteration limit, while others check
 * that plain settings are copied exactly and that a negative limit is reported. The last test uses
 * reflection to change one setting at a time and compares the resulting record with the one made
 * from defaults, so a setting that goes nowhere or lands in the wrong field shows up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "tarvo_core/reflection/reflection.h"

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "step/tarvo_solve.h"
#include "system/tarvo_simulation.h"

namespace tarvo {
namespace {

// ---- island Newton parameters

NewtonSolverParams IslandParams(int numDofs, const SolverParams& params, bool banded = false,
                                bool smallRobots = false) {
    // A fresh record on each call, so nothing carries over from one case to the next. A test that
    // needs values already in the record calls GetIslandNewtonParams itself.
    NewtonSolverParams out;
    GetIslandNewtonParams(numDofs, params, out, banded, smallRobots);
    return out;
}

// Auto picks by size: 50 unknowns or fewer are factored with LDLT, 51 or more go to CG. When Auto
// picks the factorization the preconditioner becomes None, but an explicitly configured LDLT keeps
// whatever preconditioner was set with it, as the BlockJacobi row shows.
TEST(GetIslandNewtonParamsTest, LinearSolverChoice) {
    struct Case {
        LinearSolverType configured;
        PreconditionerType preconditioner;
        int numDofs;
        LinearSolverType solver;
        PreconditionerType resolvedPreconditioner;
        // The two flags default to false, so the plain rows leave them out; a row about small
        // robots must spell out banded as false first.
        bool banded = false;
        bool smallRobots = false;
    };
    const Case cases[] = {
        {LinearSolverType::Auto, PreconditionerType::PerActor, 50, LinearSolverType::LDLT, PreconditionerType::None},
        {LinearSolverType::Auto, PreconditionerType::PerActor, 0, LinearSolverType::LDLT, PreconditionerType::None},
        {LinearSolverType::Auto, PreconditionerType::PerActor, 51, LinearSolverType::CG, PreconditionerType::PerActor},
        {LinearSolverType::Auto, PreconditionerType::None, 51, LinearSolverType::CG, PreconditionerType::None},
        {LinearSolverType::LDLT, PreconditionerType::BlockJacobi, 10, LinearSolverType::LDLT,
         PreconditionerType::BlockJacobi},
        {LinearSolverType::GMRES, PreconditionerType::ILU0, 5000, LinearSolverType::GMRES, PreconditionerType::ILU0},
        // A banded island is factored at any size; a configured kind stays.
        {LinearSolverType::Auto, PreconditionerType::PerActor, 404, LinearSolverType::LDLT, PreconditionerType::None,
         true},
        {LinearSolverType::CG, PreconditionerType::PerActor, 404, LinearSolverType::CG, PreconditionerType::PerActor,
         true},
        // Small robots alone solve through their own blocks, whatever preconditioner was set; a
        // configured kind stays.
        {LinearSolverType::Auto, PreconditionerType::None, 7, LinearSolverType::CG, PreconditionerType::PerActor, false,
         true},
        {LinearSolverType::Auto, PreconditionerType::PerActor, 64, LinearSolverType::CG, PreconditionerType::PerActor,
         false, true},
        {LinearSolverType::LDLT, PreconditionerType::None, 7, LinearSolverType::LDLT, PreconditionerType::None, false,
         true},
    };
    for (const Case& c : cases) {
        SolverParams params;
        params.linearSolver.solverType = c.configured;
        params.linearSolver.preconditionerType = c.preconditioner;
        const NewtonSolverParams out = IslandParams(c.numDofs, params, c.banded, c.smallRobots);
        EXPECT_EQ(out.linearSolver.solverType, c.solver) << c.numDofs;
        EXPECT_EQ(out.linearSolver.preconditionerType, c.resolvedPreconditioner) << c.numDofs;
    }
}

// A limit of -1 means one iteration per unknown, capped at 1000: 999 unknowns give 999, 5000 give
// 1000, and an empty island gives 0. A limit of zero or more is taken as it is, even 20 iterations
// for 3 unknowns.
TEST(GetIslandNewtonParamsTest, LinearIterationLimit) {
    struct Case {
        int configured;
        int numDofs;
        int expected;
    };
    const Case cases[] = {
        {-1, 0, 0}, {-1, 999, 999}, {-1, 1000, 1000}, {-1, 5000, 1000}, {0, 5000, 0}, {20, 3, 20}, {20, 5000, 20},
    };
    for (const Case& c : cases) {
        SolverParams params;
        params.linearSolver.maxIter = c.configured;
        EXPECT_EQ(IslandParams(c.numDofs, params).linearSolver.maxIter, c.expected) << c.configured << " " << c.numDofs;
    }
}

TEST(GetIslandNewtonParamsTest, TimeLimitArrivesInSeconds) {
    // The solver rounds to its clock's nanoseconds; the record keeps every limit as it is.
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    // Values that a conversion to whole nanoseconds would alter: 1.9e-9 and 0.5e-9 have a fraction
    // of a nanosecond, 9.3e9 s is 9.3e18 ns and exceeds a signed 64-bit count, and infinity has no
    // integer form. The comparison is exact, so any such conversion on the way into the record
    // fails here.
    for (const double seconds : {0.0, 1.9e-9, 0.5e-9, -2.5, kInfinity, 9.3e9}) {
        SolverParams params;
        params.nonLinearSolver.maxElapsedTimeSeconds = seconds;
        EXPECT_EQ(IslandParams(100, params).maxElapsedTimeSeconds, seconds) << seconds;
    }
}

// The numbers given to the fields differ from one another, so two tolerances or two counts swapped
// in the copy are caught as well as one that is missing.
TEST(GetIslandNewtonParamsTest, SettingsArriveInTheirFields) {
    SolverParams params;
    NonLinearSolverParams& n = params.nonLinearSolver;
    n.solverType = NonLinearSolverType::SR1;
    n.dResidualAssemblyPeriod = 3;
    n.maxIter = 17;
    n.convergenceMode = NonLinearSolverConvergenceMode::Global;
    n.absTol = 0.25f;
    n.relTol = 0.125f;
    n.relStepTol = 0.0625f;
    n.stopIfNoImprovement = true;
    n.psdProjMode = PsdProjectionMode::IfFailRetry;
    n.gradientDescentFallback = true;
    n.explosionControl = false;
    n.absDivTol = 7.0f;
    n.relDivTol = 9.0f;
    n.lineSearchType = LineSearchType::WolfeStrong;
    n.lineSearchMaxIter = 11;
    n.lineSearchAlpha = 0.75f;
    n.lineSearchWolfe1 = 0.01f;
    n.lineSearchWolfe2 = 0.8f;
    n.lineSearchMaxRelIncrease = 0.2f;
    n.linearToleranceStrategy = LinearToleranceStrategy::Constant;
    n.verbosity = VerbosityLevel::Verbose;
    // The initializer follows the order contactFriction, jointFriction, constraintSaturation.
    // Setting only the middle flag reveals a swap with either neighbour.
    params.experimentalEval.fittedSaturationHessian = {false, true, false};
    params.experimentalEval.consistencyResNorm = true;
    params.experimentalEval.consistencyResNormStep = 0.5f;
    LinearSolverParams& l = params.linearSolver;
    l.normType = LinearSolverConvergenceNorm::ResidualL2;
    l.absTol = 1e-7f;
    l.relTol = 0.3f;
    l.relDivTol = 1e5f;
    l.restartSize = 40;
    l.abortIfNotSpd = true;
    l.verbosity = VerbosityLevel::Silent;

    NewtonSolverParams out;
    // Fields the settings do not name keep what the caller put there.
    out.checkResDRes = true;
    out.checkResDResCount = 77;
    out.linearSolver.numRecycledVectors = 5;
    // Called directly because the IslandParams helper starts from its own record and would lose
    // the three values set just above.
    GetIslandNewtonParams(200, params, out);

    EXPECT_EQ(out.solverType, NonLinearSolverType::SR1);
    EXPECT_EQ(out.dResidualAssemblyPeriod, 3);
    EXPECT_EQ(out.maxIter, 17);
    EXPECT_EQ(out.convergenceMode, NonLinearSolverConvergenceMode::Global);
    EXPECT_EQ(out.absTol, 0.25f);
    EXPECT_EQ(out.relTol, 0.125f);
    EXPECT_EQ(out.relStepTol, 0.0625f);
    EXPECT_TRUE(out.stopIfNoImprovement);
    EXPECT_EQ(out.psdProjMode, PsdProjectionMode::IfFailRetry);
    EXPECT_TRUE(out.gradientDescentFallback);
    EXPECT_FALSE(out.explosionControl);
    EXPECT_EQ(out.absDivTol, 7.0f);
    EXPECT_EQ(out.relDivTol, 9.0f);
    EXPECT_EQ(out.lineSearchType, LineSearchType::WolfeStrong);
    EXPECT_EQ(out.lineSearchMaxIter, 11);
    EXPECT_EQ(out.lineSearchAlpha, 0.75f);
    EXPECT_EQ(out.lineSearchWolfe1, 0.01f);
    EXPECT_EQ(out.lineSearchWolfe2, 0.8f);
    EXPECT_EQ(out.lineSearchMaxRelIncrease, 0.2f);
    EXPECT_EQ(out.linearToleranceStrategy, LinearToleranceStrategy::Constant);
    EXPECT_EQ(out.verbosity, VerbosityLevel::Verbose);
    EXPECT_FALSE(out.fittedSaturationHessian.contactFriction);
    EXPECT_TRUE(out.fittedSaturationHessian.jointFriction);
    EXPECT_FALSE(out.fittedSaturationHessian.constraintSaturation);
    EXPECT_TRUE(out.consistencyResNorm);
    EXPECT_EQ(out.consistencyResNormStep, 0.5f);
    EXPECT_EQ(out.linearSolver.normType, LinearSolverConvergenceNorm::ResidualL2);
    // The float tolerances arrive as the doubles of the same floats.
    EXPECT_EQ(out.linearSolver.absTol, double(1e-7f));
    // The nearest float to 1e-7 widens to about 1.00000001e-7, so this inequality confirms that
    // the expected value above really is the widened float and not the double literal.
    EXPECT_NE(out.linearSolver.absTol, 1e-7);
    EXPECT_EQ(out.linearSolver.relTol, double(0.3f));
    EXPECT_EQ(out.linearSolver.relDivTol, double(1e5f));
    EXPECT_EQ(out.linearSolver.restartSize, 40);
    EXPECT_TRUE(out.linearSolver.abortIfNotSpd);
    EXPECT_EQ(out.linearSolver.verbosity, VerbosityLevel::Silent);
    EXPECT_TRUE(out.checkResDRes);
    EXPECT_EQ(out.checkResDResCount, 77);
    EXPECT_EQ(out.linearSolver.numRecycledVectors, 5);
}

class NewtonParamsAssertTest : public testing::LogCaptureTest {};

TEST_F(NewtonParamsAssertTest, NegativeLinearIterationLimitIsReported) {
    // A reference taken before the call under test, so an assertion raised inside IslandParams
    // appears in it afterwards.
    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    SolverParams params;
    params.linearSolver.maxIter = -2;
    params.linearSolver.restartSize = 12;
    const NewtonSolverParams out = IslandParams(100, params);
    // A fatal check, because the lines below index the first report.
    ASSERT_EQ(reports.size(), 1u);
    // This is the source text of the asserted condition, so renaming the output parameter or
    // rewording the condition means updating this string.
    EXPECT_EQ(reports[0].expression, "outNewtonParams.linearSolver.maxIter >= 0");
    EXPECT_EQ(reports[0].message, "Maximum number of linear solver iterations must not be negative.");
    EXPECT_EQ(reports[0].file, "tarvo_physics/src/step/tarvo_solve");
    // The other fields are filled all the same.
    EXPECT_EQ(out.linearSolver.maxIter, -2);
    EXPECT_EQ(out.linearSolver.restartSize, 12);
    EXPECT_EQ(out.linearSolver.solverType, LinearSolverType::CG);
}

// ---- every setting reaches the solver's record

// The leaves of a reflected structure: dotted path, address, description.
struct ReflectedLeaf {
    std::string path;
    // Points into the object that was walked; the leaf owns nothing and is valid only while that
    // object lives.
    void* address = nullptr;
    const RIdidive::TypeInfo* type = nullptr;
};

// Walks depth first in field order and records only fields that are not structures, so a nested
// limit gets a path such as "linearSolver.maxIter". Two objects of one type therefore give the
// same paths at the same indices, which ChangedLeaves and the last test rely on.
void CollectLeaves(const RIdidive::StructTypeInfo& info, void* object, const std::string& prefix,
                   std::vector<ReflectedLeaf>& out) {
    for (const RIdidive::FieldTypeInfo* field : info._fields) {
        void* address = field->GetFieldPtr(object);
        const std::string path = prefix + field->_name;
        // The pointer cast yields null for a field that is not a structure, which sends it to the
        // leaf branch.
        if (const auto* inner = dynamic_cast<const RIdidive::StructTypeInfo*>(field->_innerType)) {
            CollectLeaves(*inner, address, path + ".", out);
        } else {
            out.push_back({path, address, field->_innerType});
        }
    }
}

// Takes a mutable reference because Change writes through the addresses returned. The cast to a
// reference throws if T is not reflected as a structure.
template <typename T> std::vector<ReflectedLeaf> Leaves(T& object) {
    std::vector<ReflectedLeaf> out;
    CollectLeaves(dynamic_cast<const RIdidive::StructTypeInfo&>(RIdidiveTypeTraits<T>::GetTypeInfo()), &object, "",
                  out);
    return out;
}

// Gives a leaf another value of its type; false for a type the walk does not know.
bool Change(const ReflectedLeaf& leaf) {
    switch (leaf.type->_coreType) {
    case RIdidive::CT_bool:
        *static_cast<bool*>(leaf.address) = !*static_cast<bool*>(leaf.address);
        return true;
    // Adding 3 turns an automatic limit of -1 into 2, a valid explicit limit, and not into another
    // negative number.
    case RIdidive::CT_int32:
        *static_cast<int32_t*>(leaf.address) += 3;
        return true;
    // Doubling alone would leave zero as it is, and adding alone could be rounded away on a large
    // value. Together they turn 0 into 0.375 and 1e5 into 200000.375.
    case RIdidive::CT_float:
        *static_cast<float*>(leaf.address) = 2.0f * *static_cast<float*>(leaf.address) + 0.375f;
        return true;
    case RIdidive::CT_double:
        *static_cast<double*>(leaf.address) = 2.0 * *static_cast<double*>(leaf.address) + 0.375;
        return true;
    case RIdidive::CT_enum: {
        // The value is accessed as an int32_t below, so an enum of another width is refused and
        // not partly overwritten.
        if (leaf.type->_sizeInBytes != sizeof(int32_t)) {
            return false;
        }
        int32_t& value = *static_cast<int32_t*>(leaf.address);
        // Differs from the old value in every case: 0 becomes 1, 1 becomes 2 and 2 becomes 1.
        value = value == 1 ? 2 : 1;
        return true;
    }
    // The last test treats false as a failure, so a setting of a new type needs a case here before
    // that test can pass.
    default:
        return false;
    }
}

// The leaves of the Newton record that differ between two records.
std::vector<std::string> ChangedLeaves(NewtonSolverParams& a, NewtonSolverParams& b) {
    const std::vector<ReflectedLeaf> left = Leaves(a);
    const std::vector<ReflectedLeaf> right = Leaves(b);
    std::vector<std::string> changed;
    for (size_t i = 0; i < left.size(); ++i) {
        // Compares the bytes of one leaf at a time, so padding between fields does not count as a
        // difference.
        if (std::memcmp(left[i].address, right[i].address, size_t(left[i].type->_sizeInBytes)) != 0) {
            changed.push_back(left[i].path);
        }
    }
    return changed;
}

// Where a setting lands in the record the island's Newton solve runs with: the record carries the
// nonlinear and experimental settings under their own names and the linear ones under
// "linearSolver", as the scene's settings do.
std::string SharedName(const std::string& path) {
    for (const char* flat : {"nonLinearSolver.", "experimentalEval."}) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. "nonLinearSolver.maxIter" becomes "maxIter", while "linearSolver.maxIter"
        // falls through unchanged.
        if (path.rfind(flat, 0) == 0) {
            return path.substr(std::strlen(flat));
        }
    }
    return path;
}

// A new setting must either change the field of the same name in the record, and no other, or be
// listed here under its full path in the scene's settings.
TEST(GetIslandNewtonParamsTest, EveryReflectedSettingReachesTheSolversRecordOrIsReadElsewhere) {
    // The settings that other parts of the step read from the scene's CSimulationParams.
    const std::set<std::string> readElsewhere = {
        "integrationMethod",
        "experimentalEval.explicitNormals",
        "experimentalEval.fadeFriction",
        "experimentalEval.implicitNormalForceForDissipation",
        "experimentalEval.frictionModel",
        // The rod and shell body assemblies.
        "experimentalEval.exactBendingHessian",
        // The rigid inertia and stage ends.
        "experimentalEval.rotationOnGroup",
    };
    SolverParams defaults;
    NewtonSolverParams base;
    // With 200 unknowns Auto resolves to CG, which leaves the configured preconditioner in the
    // record. At 50 or fewer Auto would replace it with None and hide a change to that setting.
    GetIslandNewtonParams(200, defaults, base);
    std::vector<std::string> recordLeaves;
    for (const ReflectedLeaf& leaf : Leaves(base)) {
        recordLeaves.push_back(leaf.path);
    }
    size_t walked = 0;
    size_t arrived = 0;
    for (const ReflectedLeaf& leaf : Leaves(defaults)) {
        SCOPED_TRACE(leaf.path);
        // A fresh copy for each setting, so exactly one differs from the defaults and any change
        // in the record comes from it.
        SolverParams changed = defaults;
        // The same leaf of the copy.
        const std::vector<ReflectedLeaf> copy = Leaves(changed);
        // Advances before either branch, so the count also includes the settings read elsewhere
        // and the index stays in step with the outer loop.
        const ReflectedLeaf& target = copy[walked++];
        ASSERT_EQ(target.path, leaf.path);
        ASSERT_TRUE(Change(target)) << "a setting of a type the walk cannot change";
        NewtonSolverParams out;
        GetIslandNewtonParams(200, changed, out);
        const std::vector<std::string> found = ChangedLeaves(base, out);
        if (readElsewhere.count(leaf.path) != 0) {
            // The path is streamed only when the check fails, and then the list has at least one
            // entry.
            EXPECT_TRUE(found.empty()) << found.front();
            continue;
        }
        const std::string name = SharedName(leaf.path);
        EXPECT_NE(std::find(recordLeaves.begin(), recordLeaves.end(), name), recordLeaves.end())
            << "the solver's record has no setting of this name";
        // Compares the whole list, so a setting that also disturbs a second field fails just like
        // one that changes nothing.
        EXPECT_EQ(found, std::vector<std::string>{name});
        ++arrived;
    }
    // Each setting listed as read elsewhere is one of the walked settings.
    EXPECT_EQ(walked, arrived + readElsewhere.size());
}

} // namespace
} // namespace tarvo
