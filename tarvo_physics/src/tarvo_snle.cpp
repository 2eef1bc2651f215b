#include "tarvo_snle.h"

#include <algorithm>

#include "tarvo_ecs_registry.h"

namespace tarvo {
namespace {

Matrix<float, -1, 1> ZeroResidual(const ResidualDerivative& matrix) {
    const int32_t rows = std::visit([](const auto& m) { return m.Rows(); }, matrix);
    Matrix<float, -1, 1> residual(rows);
    residual.SetZero();
    return residual;
}

} // namespace

void SetValuesToZero(ResidualDerivative& matrix) {
    std::visit(
        [](auto& m) {
            using M = std::remove_cvref_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Matrix<float, -1, -1>>) {
                m.SetZero();
            } else {
                std::fill(m._v.begin(), m._v.end(), 0.0f);
            }
        },
        matrix);
}

BaseSnle::~BaseSnle() = default;

ActorSnle::ActorSnle(ResidualDerivative fullDResidualIn, std::optional<PreconditionerType> fullHint)
    : fullResidual(ZeroResidual(fullDResidualIn)), fullDResidual(std::move(fullDResidualIn)),
      fullPreconditionerHint(fullHint), reducedDResidual(OwningBlockSparseMatrix<3>()) {
    SetValuesToZero(fullDResidual);
}

ActorSnle::ActorSnle(ResidualDerivative fullDResidualIn, ResidualDerivative reducedDResidualIn,
                     std::optional<PreconditionerType> fullHint, std::optional<PreconditionerType> reducedHint)
    : ActorSnle(std::move(fullDResidualIn), fullHint) {
    reducedResidual = ZeroResidual(reducedDResidualIn);
    reducedDResidual = std::move(reducedDResidualIn);
    SetValuesToZero(reducedDResidual);
    reducedPreconditionerHint = reducedHint;
    useReduced = true;
}

ActorSnle::~ActorSnle() = default;

void ActorSnle::ResetForAssembly(const AssemblyParams& params) {
    if (params.assemObj) {
        objective = 0.0;
    }
    if (params.assemRes) {
        fullResidual.SetZero();
        reducedResidual.SetZero();
    }
    if (params.assemDRes) {
        SetValuesToZero(fullDResidual);
        SetValuesToZero(reducedDResidual);
    }
}

InteractionSnle::~InteractionSnle() = default;

void InteractionSnle::ResetForAssembly(const AssemblyParams& params) {
    if (params.assemObj) {
        objective = 0.0;
    }
    if (params.assemRes) {
        for (SnleResidualPiece& piece : residuals) {
            piece.values.SetZero();
        }
    }
    if (params.assemDRes) {
        for (SnleDResidualPiece& piece : dresiduals) {
            SetValuesToZero(piece.matrix);
        }
    }
}

namespace snle {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CActorSnle>(registry);
    ecs::RegisterComponent<CCompoundConstraintSnle>(registry);
    ecs::RegisterComponent<CIslandContactSnle>(registry);
    ecs::RegisterComponent<CSkinnedContactSnle>(registry);
    ecs::RegisterComponent<CSkinnedInteractionSnle>(registry);
    ecs::RegisterComponent<CSoftSkinnedUnposedSnle>(registry);
}

} // namespace snle
} // namespace tarvo
