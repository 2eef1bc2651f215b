/*
 * Drives SnleProblem<float> through assembly callbacks that fill its lists with small hand-made
 * blocks, then checks which quantities each operation requests and what residual and matrix come
 * out. CountingSystem logs the requests and gives its blocks values derived from their offsets, so
 * that a misplaced or unsorted entry shows as a wrong number. The problem's lists refer to vectors
 * and matrices owned by the tests, which therefore have to outlive the problem and may change
 * after registration. The matrix is read along two paths, the condensed view and the block
 * operators, both expanded to dense form by unit vectors so they compare exactly.
 */
#include "tarvo_core/solvers/snle_problem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using Problem = SnleProblem<float>;
using Vec = Matrix<float, -1, 1>;
using Dense = Matrix<float, -1, -1>;

Vec VectorOf(std::initializer_list<float> values) {
    Vec v(int32_t(values.size()));
    int32_t i = 0;
    for (float x : values) {
        v.Data()[i++] = x;
    }
    return v;
}

// Copies the values out of the view, so a comparison of two results covers the length as well as
// the entries.
std::vector<float> ToStd(const ConstDenseVectorViewOf<float>& v) {
    return std::vector<float>(v.Data(), v.Data() + v.Rows());
}

// Column by column through the block product: the dense form of any view.
std::vector<std::vector<float>> DenseOf(const std::function<void(const Vec&, Vec&)>& apply, int32_t n) {
    // Indexed [row][column]: the product with unit vector c is column c of the matrix, so y[r]
    // goes to rows[r][c].
    std::vector<std::vector<float>> rows(size_t(n), std::vector<float>(size_t(n), 0.0f));
    for (int32_t c = 0; c < n; ++c) {
        Vec e(n);
        e.SetZero();
        e.Data()[c] = 1.0f;
        Vec y(n);
        // Starting from zero gives the same column whether `apply` overwrites its output or adds
        // to it.
        y.SetZero();
        apply(e, y);
        for (int32_t r = 0; r < n; ++r) {
            rows[size_t(r)][size_t(c)] = y.Data()[r];
        }
    }
    return rows;
}

// The condensed matrix's side of the comparisons: the size comes from the view itself, and the
// product goes through the free Apply.
std::vector<std::vector<float>> DenseOfView(const DResidualView& view) {
    const int32_t n = GetNumRows(view);
    return DenseOf([&](const Vec& x, Vec& y) { Apply<float>(view, x.ConstView(), y.View()); }, n);
}

// The block side of the same comparison: multiplies through the separate blocks, without going
// through the condensed matrix.
std::vector<std::vector<float>> DenseOfOperators(const IslandOperators<float>& ops) {
    return DenseOf([&](const Vec& x, Vec& y) { ops.Apply(x.ConstView(), y.View()); }, ops.Rows());
}

Dense DiagonalBlock(int32_t n, float value) {
    Dense m(n, n);
    m.SetZero();
    for (int32_t i = 0; i < n; ++i) {
        // i * n + i is the diagonal in row-major and column-major storage alike, so the helper
        // does not depend on the order.
        m.Data()[int64_t(i) * n + i] = value;
    }
    return m;
}

// Three actors of 6 DOFs at offsets 12, 0 and 6 (registered in that order) and one interaction
// over DOFs 4 .. 7; every assembly is recorded.
struct CountingSystem {
    CountingSystem() {
        for (int a = 0; a < 3; ++a) {
            // Alternative 3 is the dense matrix. Assemble later writes through std::get<3>, which
            // throws if the variant holds another alternative.
            actors.emplace_back(DResidualMatrix(std::in_place_index<3>, DiagonalBlock(6, 0.0f)));
            weights.push_back(Vec(6));
        }
        // Offset 4 with 4 values covers DOFs 4 .. 7, so the interaction straddles the actor at 0
        // (DOFs 0 .. 5) and the one at 6 (DOFs 6 .. 11).
        interaction.residuals.push_back({4, Vec(4)});
        interaction.dresiduals.push_back({4, 4, DResidualMatrix(std::in_place_index<3>, DiagonalBlock(4, 0.0f)), {}});
    }

    // The callbacks capture `this`: the system has to stay at its address for as long as a problem
    // holding them may call them.
    SnleProblemFunctions<float> Functions() {
        SnleProblemFunctions<float> f;
        f.assemble = [this](Problem& problem, const AssemblyParams& params) { Assemble(problem, params); };
        f.onPostNewIncrement = [this](Problem&) { ++increments; };
        f.onPostNewSolution = [this](Problem&) { ++solutions; };
        return f;
    }

    // Fills just the parts whose flag is set and leaves the other lists as they were. The request
    // is logged before anything is written, so `calls` holds it whatever the flags are.
    void Assemble(Problem& problem, const AssemblyParams& params) {
        calls.push_back(params);
        const int32_t offsets[3] = {12, 0, 6};
        if (params.assembleObjective) {
            problem.objective = objectiveValue;
        }
        if (params.assembleResidual) {
            // Cleared before refilling, so a second residual assembly replaces the entries instead
            // of registering each actor twice.
            problem.actorResiduals.clear();
            problem.actorConvergenceWeights.clear();
            problem.interactionResiduals.clear();
            for (int a = 0; a < 3; ++a) {
                for (int i = 0; i < 6; ++i) {
                    // Each entry holds its own global DOF: the actor at offset 12 has 15 at i = 3.
                    // Weights hold the bare offset, which identifies the actor they came with.
                    actors[size_t(a)].fullResidual.Data()[i] = float(offsets[a] + i);
                    weights[size_t(a)].Data()[i] = float(offsets[a]);
                }
                // Registered in the order 12, 0, 6, so the lists are out of order until the
                // problem sorts them.
                problem.actorResiduals.push_back({offsets[a], actors[size_t(a)].fullResidual});
                problem.actorConvergenceWeights.push_back({offsets[a], weights[size_t(a)]});
            }
            interaction.residuals[0].values.SetZero();
            // One nonzero value, at the segment's first entry, is enough to show where the
            // interaction lands: DOF 4.
            interaction.residuals[0].values.Data()[0] = 100.0f;
            problem.interactionResiduals.push_back({4, interaction.residuals[0].values});
        }
        if (params.assembleDResidual) {
            problem.actorDResiduals.clear();
            problem.actorPreconditioners.clear();
            problem.interactionDResiduals.clear();
            for (int a = 0; a < 3; ++a) {
                // With `diagonal` at 1 the actors at 12, 0 and 6 get 13, 1 and 7 on their
                // diagonals. The assignment is made inside the existing variant, so the reference
                // registered next sees the new block.
                std::get<3>(actors[size_t(a)].fullDResidual) = DiagonalBlock(6, diagonal + float(offsets[a]));
                problem.actorDResiduals.push_back({offsets[a], actors[size_t(a)].fullDResidual});
                // The hint is the offset cast to the enum, a tag that shows after sorting whether
                // it stayed with its entry.
                problem.actorPreconditioners.push_back(
                    {offsets[a], actors[size_t(a)].fullPreconditioner, PreconditionerType(offsets[a])});
            }
            std::get<3>(interaction.dresiduals[0].matrix) = DiagonalBlock(4, 0.5f);
            problem.interactionDResiduals.push_back({4, 4, interaction.dresiduals[0].matrix, std::nullopt});
        }
    }

    // Grows in the constructor alone. Adding an actor after an assembly could reallocate the
    // vector and leave the problem's lists referring to freed blocks.
    std::vector<ActorSnle> actors;
    std::vector<Vec> weights;
    InteractionSnle interaction;
    std::vector<AssemblyParams> calls;
    double objectiveValue = 2.5;
    float diagonal = 1.0f;
    int increments = 0;
    int solutions = 0;
};

// Letters come in the fixed order o, r, d whatever order the flags were set in, so a residual with
// its derivative is "rd".
std::string Requests(const AssemblyParams& p) {
    return std::string(p.assembleObjective ? "o" : "") + (p.assembleResidual ? "r" : "") +
           (p.assembleDResidual ? "d" : "");
}

// Runs an operation and gives the requests of the one assembly it made ("" for none); more than
// one assembly fails.
std::string RequestsOfRun(CountingSystem& system, const std::function<void()>& run) {
    const size_t before = system.calls.size();
    run();
    const std::string got = system.calls.size() > before ? Requests(system.calls.back()) : "";
    // An assembly that requested nothing also fails here: `got` would be empty while the count
    // grew by one.
    EXPECT_EQ(system.calls.size() - before, got.empty() ? 0u : 1u);
    return got;
}

TEST(SnleProblemTest, AssemblesOnlyWhatIsStale) {
    CountingSystem system;
    // The solution is longer than the DOFs (20 against 18), so a mix-up of the two sizes shows in
    // the getters.
    Problem problem(18, 20, system.Functions());
    EXPECT_EQ(problem.GetDofsSize(), 18);
    EXPECT_EQ(problem.GetSolutionSize(), 20);
    EXPECT_TRUE(problem.HasSolutionChangedSinceLastAssembly());

    // Each step: the operation, then the requests the assembly received (empty: no call).
    struct Step {
        const char* name;
        std::function<void()> run;
        const char* expected;
        bool solutionChanged;
    };
    // Sized by the solution, 20, not by the 18 DOFs.
    Vec x(20);
    x.SetZero();
    // The steps share one problem and each starts from the state the previous one left, so their
    // order is part of the test. The last column turns true on a notified solution, an applied
    // increment or an invalidation, and false again after an assembly, even one of the objective
    // alone.
    const Step steps[] = {
        {"residual", [&] { problem.UpdateResidual(); }, "r", false},
        {"residual again", [&] { problem.UpdateResidual(); }, "", false},
        {"all three after the residual", [&] {
             // The residual is still fresh from the first step, so of the three flags only the
             // objective and the derivative reach the callback.
             AssemblyParams p;
             p.assembleObjective = p.assembleResidual = p.assembleDResidual = true;
             problem.UpdateObjResDRes(p);
         }, "od", false},
        {"objective fresh", [&] { problem.UpdateObjective(); }, "", false},
        {"derivative always", [&] { problem.UpdateDResidual(true, {}); }, "d", false},
        {"quiet new solution", [&] { problem.SetSolution(x.ConstView(), false); }, "", false},
        {"residual after quiet solution", [&] { problem.UpdateResidual(); }, "", false},
        {"scaled increment", [&] { problem.ScaleIncrement(0.5f); }, "", false},
        {"notified new solution", [&] { problem.SetSolution(x.ConstView(), true); }, "", true},
        {"residual after new solution", [&] { problem.UpdateResidual(); }, "r", false},
        {"objective after new solution", [&] { problem.UpdateObjective(); }, "o", false},
        {"increment applied", [&] { problem.UpdateSolution(); }, "", true},
        {"objective after increment", [&] { problem.UpdateObjective(); }, "o", false},
        {"invalidated", [&] { problem.InvalidateCachedData(); }, "", true},
        {"residual after invalidation", [&] { problem.UpdateResidual(); }, "r", false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The run comes first: the flag checked next describes the state after the step.
        EXPECT_EQ(RequestsOfRun(system, step.run), step.expected);
        EXPECT_EQ(problem.HasSolutionChangedSinceLastAssembly(), step.solutionChanged);
    }
    // The table has one notified SetSolution, one quiet one and one UpdateSolution. A solution
    // hook that also fired for the quiet one would count 2.
    EXPECT_EQ(system.solutions, 1);
    EXPECT_EQ(system.increments, 1);
    EXPECT_EQ(problem.GetObjective(), 2.5);
    // The helpers ask for the PSD projection and the default saturation switches, gradient target 0.
    EXPECT_TRUE(system.calls.front().projectPsd);
    EXPECT_TRUE(system.calls.front().saturationHessian.contactFriction);
    EXPECT_FALSE(system.calls.front().saturationHessian.jointFriction);
    EXPECT_EQ(system.calls.front().gradTarget, GradTarget::CurrentState);
}

// While a derivative is wanted along with the residual, a residual assembly with the same settings
// brings the derivative too, and the problem knows it holds the derivative of the current solution
// until the solution moves.
TEST(SnleProblemTest, DerivativeComesWithTheResidualWhileWanted) {
    CountingSystem system;
    Problem problem(18, 20, system.Functions());
    // The settings UpdateResidual itself assembles with: projection on, default saturation
    // switches. A derivative joins the residual when the wanted settings equal these.
    const DerivativeSettings residualSettings{true, SaturationHessianParams{}};
    DerivativeSettings unprojected = residualSettings;
    unprojected.projectPsd = false;
    Vec x(20);
    x.SetZero();

    struct Step {
        const char* name;
        std::function<void()> run;
        const char* expected;   // requests the assembly received (empty: no call)
        bool derivativeCurrent; // IsDerivativeCurrent(residualSettings) afterwards
    };
    // Here too each step builds on the one before. A quiet solution triggers no residual assembly,
    // yet the derivative stops counting as current; an explicit UpdateDResidual assembles even
    // when a current derivative is held.
    const Step steps[] = {
        {"residual alone", [&] { problem.UpdateResidual(); }, "r", false},
        {"wanted, residual fresh",
         [&] {
             // Wanting the derivative does not make a fresh residual stale, so nothing is
             // assembled until the solution moves.
             problem.SetDerivativeWithResidual(residualSettings);
             problem.UpdateResidual();
         },
         "", false},
        {"wanted, new solution",
         [&] {
             problem.UpdateSolution();
             problem.UpdateResidual();
         },
         "rd", true},
        {"derivative asked anyway", [&] { problem.UpdateDResidual(true, {}); }, "d", true},
        {"quiet new solution", [&] { problem.SetSolution(x.ConstView(), false); }, "", false},
        {"objective with the residual",
         [&] {
             problem.UpdateSolution();
             AssemblyParams p;
             p.assembleObjective = p.assembleResidual = true;
             // The request has to carry the wanted projection, or the derivative would not be
             // added to it.
             p.projectPsd = true;
             problem.UpdateObjResDRes(p);
         },
         "ord", true},
        {"unprojected derivative", [&] { problem.UpdateDResidual(false, {}); }, "d", false},
        {"settings differ from the residual's",
         [&] {
             // The wanted derivative is unprojected while UpdateResidual asks for the projection;
             // one assembly cannot serve both, so the residual comes alone.
             problem.SetDerivativeWithResidual(unprojected);
             problem.UpdateSolution();
             problem.UpdateResidual();
         },
         "r", false},
        {"another gradient target",
         [&] {
             problem.SetDerivativeWithResidual(residualSettings);
             problem.UpdateSolution();
             AssemblyParams p;
             p.assembleResidual = true;
             p.projectPsd = true;
             // The settings match this time, but a derivative towards the previous state is not
             // the one wanted, so the target alone keeps it out.
             p.gradTarget = GradTarget::PreviousState;
             problem.UpdateObjResDRes(p);
         },
         "r", false},
        {"not wanted any more",
         [&] {
             // An empty optional withdraws the wish, and a moved solution brings the residual
             // alone again.
             problem.SetDerivativeWithResidual(std::nullopt);
             problem.UpdateSolution();
             problem.UpdateResidual();
         },
         "r", false},
        {"derivative at the solution", [&] { problem.UpdateDResidual(true, {}); }, "d", true},
        {"invalidated", [&] { problem.InvalidateCachedData(); }, "", false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(RequestsOfRun(system, step.run), step.expected);
        EXPECT_EQ(problem.IsDerivativeCurrent(residualSettings), step.derivativeCurrent);
        // The two settings differ in the projection, so one held derivative cannot be current for
        // both.
        EXPECT_FALSE(problem.IsDerivativeCurrent(unprojected) && step.derivativeCurrent);
    }
    // The derivative that came with the residual was assembled with the residual's settings.
    const AssemblyParams& together = system.calls[1];
    EXPECT_TRUE(together.assembleResidual && together.assembleDResidual && together.projectPsd);
}

TEST(SnleProblemTest, SortsActorListsAndAddsInteractionResiduals) {
    CountingSystem system;
    Problem problem(18, 18, system.Functions());
    AssemblyParams all;
    all.assembleResidual = all.assembleDResidual = true;
    problem.UpdateObjResDRes(all);

    // Generic because each list has its own entry type; they share the `offset` member.
    const auto offsets = [](const auto& list) {
        std::vector<int32_t> out;
        for (const auto& entry : list) {
            out.push_back(entry.offset);
        }
        return out;
    };
    const std::vector<int32_t> sorted = {0, 6, 12};
    EXPECT_EQ(offsets(problem.actorResiduals), sorted);
    EXPECT_EQ(offsets(problem.actorDResiduals), sorted);
    EXPECT_EQ(offsets(problem.actorConvergenceWeights), sorted);
    EXPECT_EQ(offsets(problem.actorPreconditioners), sorted);
    // Entries moved together: the hint registered with offset 6 is still there.
    EXPECT_EQ(problem.actorPreconditioners[1].hint, PreconditionerType(6));
    // Sorted position 2 is the actor at offset 12, whose weights were filled with 12.
    EXPECT_EQ(problem.actorConvergenceWeights[2].weights.get().Data()[0], 12.0f);

    // Residual entry i holds i; the interaction adds 100 at DOF 4 (inside the first actor).
    std::vector<float> expected(18);
    for (int i = 0; i < 18; ++i) {
        expected[size_t(i)] = float(i);
    }
    // Added to the actor's own value rather than replacing it: 4 + 100 = 104.
    expected[4] += 100.0f;
    EXPECT_EQ(ToStd(problem.GetResidual()), expected);
}

TEST(SnleProblemTest, CondensesOncePerDerivativeAssembly) {
    CountingSystem system;
    Problem problem(18, 18, system.Functions());
    problem.UpdateDResidual(false, {});

    const auto first = DenseOfView(problem.GetDResidual());
    EXPECT_EQ(first[0][0], 1.0f);
    EXPECT_EQ(first[4][4], 1.5f); // actor 0 plus the interaction
    // DOF 7 is in the actor at offset 6, 1 + 6 = 7, plus the interaction's 0.5, whose last DOF it
    // is.
    EXPECT_EQ(first[7][7], 7.5f);
    EXPECT_EQ(first[13][13], 13.0f);
    EXPECT_EQ(DenseOfOperators(problem.GetOperators()), first);

    // The blocks change behind the problem's back: the condensed matrix is not rebuilt...
    std::get<3>(system.actors[1].fullDResidual).Data()[0] = 42.0f; // actor at offset 0
    EXPECT_EQ(DenseOfView(problem.GetDResidual()), first);
    // ...but the block view sees it at once, and the condensed matrix after invalidation.
    EXPECT_EQ(DenseOfOperators(problem.GetOperators())[0][0], 42.0f);
    // Drops the condensed matrix without requesting an assembly: the next view is rebuilt from the
    // blocks as they stand, and the call count stays at 1.
    problem.InvalidateCachedData();
    EXPECT_EQ(DenseOfView(problem.GetDResidual())[0][0], 42.0f);
    EXPECT_EQ(system.calls.size(), 1u);
}

// An actor left out of the solve keeps its DOFs in the layout: its rows act as identity and its
// residual entries are 0, so the increment there is 0.
TEST(SnleProblemTest, UncoveredRowsActAsIdentity) {
    ActorSnle first(DResidualMatrix(std::in_place_index<3>, DiagonalBlock(2, 3.0f)));
    ActorSnle last(DResidualMatrix(std::in_place_index<3>, DiagonalBlock(2, 5.0f)));
    SnleProblemFunctions<float> f;
    f.assemble = [&](Problem& problem, const AssemblyParams&) {
        // Registered before the values are written below, which works because the entries are
        // references, and with the higher offset first, so sorting is needed here as well.
        problem.actorResiduals = {{5, last.fullResidual}, {0, first.fullResidual}};
        problem.actorDResiduals = {{5, last.fullDResidual}, {0, first.fullDResidual}};
        std::get<3>(first.fullDResidual) = DiagonalBlock(2, 3.0f);
        std::get<3>(last.fullDResidual) = DiagonalBlock(2, 5.0f);
        first.fullResidual = VectorOf({1.0f, 2.0f});
        last.fullResidual = VectorOf({3.0f, 4.0f});
    };
    // DOFs 2 .. 4 and 7 .. 8 belong to no block.
    Problem problem(9, 9, std::move(f));
    AssemblyParams p;
    p.assembleResidual = p.assembleDResidual = true;
    problem.UpdateObjResDRes(p);

    EXPECT_EQ(ToStd(problem.GetResidual()), (std::vector<float>{1, 2, 0, 0, 0, 3, 4, 0, 0}));
    const auto condensed = DenseOfView(problem.GetDResidual());
    // Blocks of 3 and 5 at offsets 0 and 5, with 1 on the five DOFs that no block covers.
    const std::vector<float> diagonal = {3, 3, 1, 1, 1, 5, 5, 1, 1};
    for (int i = 0; i < 9; ++i) {
        for (int j = 0; j < 9; ++j) {
            EXPECT_EQ(condensed[size_t(i)][size_t(j)], i == j ? diagonal[size_t(i)] : 0.0f) << i << "," << j;
        }
    }
    EXPECT_EQ(DenseOfOperators(problem.GetOperators()), condensed);
    EXPECT_EQ(problem.GetOperators().Rows(), 9);
}

// An actor block kept in a form of its own (compressed rows holding nothing) until completed:
// its product is scale * in, and completing it puts scale * I in the actor's matrix as new, dense
// storage.
class OwnFormBlock final : public ActorPreconditioner<float> {
public:
    // Keeps a reference to the actor's matrix, so the actor must not be moved or destroyed while
    // this object is in use.
    OwnFormBlock(DResidualMatrix& block, float scale) : _block(block), _scale(scale) {}
    void Apply(const ConstVector& in, const Vector& out) const override {
        std::copy(in.Data(), in.Data() + in.Rows(), out.Data());
    }
    void Apply(const ConstVector& in, const Vector& out, const krylov::ConcurrentSolveData&) const override {
        Apply(in, out);
    }
    void Update(const ActorMatrixInfo<float>&) override {}
    PreconditionerType GetType() const override { return PreconditionerType::SymInverse; }
    // Returns whether the block's storage changed. The flag drops on the first call, so a repeat
    // returns false and leaves the matrix alone.
    bool CompleteBlock() override {
        if (!_incomplete) {
            return false;
        }
        _incomplete = false;
        // Assigning another alternative destroys the compressed matrix, so views taken of the old
        // storage are no longer valid; the true result tells the caller to take them anew.
        _block = DResidualMatrix(std::in_place_index<3>, DiagonalBlock(3, _scale));
        return true;
    }
    // False means that `out` was not written and the product has to come from the matrix itself.
    bool MultiplyBlock(const float* in, float* out) const override {
        if (!_incomplete) {
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            out[i] = _scale * in[i];
        }
        return true;
    }

private:
    DResidualMatrix& _block;
    float _scale;
    bool _incomplete = true;
};

// Blocks in their preconditioners' own form multiply through them, the interaction records added
// on the products; completing them says that their storage changed, once, and the operator taken
// afterwards multiplies as the incomplete blocks did.
TEST(SnleProblemTest, IncompleteBlocksMultiplyThroughTheirOwnFormUntilCompleted) {
    // Three rows need four row starts; all are 0, so no entry is stored. A product taken from this
    // matrix would be zero, which exposes a multiply that bypasses the preconditioner.
    const auto ownForm = [] {
        return DResidualMatrix(std::in_place_index<2>,
                               OwningSparseMatrix(3, DynamicArray<int>{0, 0, 0, 0}, DynamicArray<int>{},
                                                  DynamicArray<float>{}));
    };
    ActorSnle first(ownForm());
    ActorSnle second(ownForm());
    // Set after the actor exists, because the preconditioner needs a reference to that actor's own
    // matrix.
    first.fullPreconditioner = std::make_unique<OwnFormBlock>(first.fullDResidual, 2.0f);
    second.fullPreconditioner = std::make_unique<OwnFormBlock>(second.fullDResidual, 3.0f);
    // A record across the two blocks, on DOFs 2 and 3.
    InteractionSnle coupling;
    coupling.dresiduals.push_back({2, 2, DResidualMatrix(std::in_place_index<3>, DiagonalBlock(2, 0.5f)), {}});
    SnleProblemFunctions<float> f;
    f.assemble = [&](Problem& problem, const AssemblyParams&) {
        problem.actorDResiduals = {{0, first.fullDResidual}, {3, second.fullDResidual}};
        problem.actorPreconditioners = {{0, first.fullPreconditioner, std::nullopt},
                                        {3, second.fullPreconditioner, std::nullopt}};
        problem.interactionDResiduals = {{2, 2, coupling.dresiduals[0].matrix, std::nullopt}};
    };
    Problem problem(6, 6, std::move(f));
    problem.UpdateDResidual(false, {});

    const std::vector<float> x = {1, 2, 3, 4, 5, 6};
    // Scale 2 on the first three entries and 3 on the rest, plus 0.5 * x on DOFs 2 and 3: 2 * 3 +
    // 1.5 = 7.5 and 3 * 4 + 2 = 14.
    const std::vector<float> expected = {2, 4, 6 + 1.5f, 12 + 2, 15, 18};
    // Prefilled with -1 so that a product added to the old contents would show: the first entry
    // would be 1 instead of 2.
    std::vector<float> y(6, -1.0f);
    ASSERT_TRUE(problem.MultiplyIncompleteBlocks(x.data(), y.data()));
    EXPECT_EQ(y, expected);

    EXPECT_TRUE(problem.CompleteActorBlocks());
    EXPECT_FALSE(problem.CompleteActorBlocks());
    EXPECT_TRUE(std::holds_alternative<Dense>(first.fullDResidual));
    // With the blocks completed there is no own form left to multiply through, so the call
    // declines and the operators take over.
    EXPECT_FALSE(problem.MultiplyIncompleteBlocks(x.data(), y.data()));
    Vec in(6);
    std::copy(x.begin(), x.end(), in.Data());
    Vec out(6);
    problem.GetOperators().Apply(in.ConstView(), out.View());
    EXPECT_EQ(ToStd(out.ConstView()), expected);
}

class SnleProblemFailureTest : public testing::LogCaptureTest {};

TEST_F(SnleProblemFailureTest, EmptyAssemblyThrowsAndOutsideSegmentsAssert) {
    // No callback is set, so the first update calls an empty std::function, and its exception
    // passes through UpdateResidual to the caller.
    Problem empty(2, 2, {});
    EXPECT_THROW(empty.UpdateResidual(), std::bad_function_call);

    // Three values at offset 1 would fill DOFs 1 .. 3, one past the last DOF, 2.
    Vec outside = VectorOf({1.0f, 2.0f, 3.0f});
    SnleProblemFunctions<float> f;
    f.assemble = [&](Problem& problem, const AssemblyParams&) { problem.actorResiduals = {{1, outside}}; };
    Problem problem(3, 3, std::move(f));
    // Recording has to start before the update that raises the report; the reference then shows
    // what was added.
    auto& reports = testing::RecordAssertions();
    problem.UpdateResidual();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Actor residual segment [1, 4) lies outside the 3 DOFs.");
    // The segment is left out rather than written past the end.
    EXPECT_EQ(ToStd(problem.GetResidual()), (std::vector<float>{0, 0, 0}));
}

TEST(SnleProblemTest, ResidualWithoutActorsIsZeroOverAllDofs) {
    SnleProblemFunctions<float> f;
    // Registers nothing, so the lists stay empty; with 0 DOFs the update must still succeed and
    // give a residual of 0 rows.
    f.assemble = [](Problem&, const AssemblyParams&) {};
    Problem problem(0, 0, std::move(f));
    problem.UpdateResidual();
    EXPECT_EQ(problem.GetResidual().Rows(), 0);
}

} // namespace
} // namespace tarvo
