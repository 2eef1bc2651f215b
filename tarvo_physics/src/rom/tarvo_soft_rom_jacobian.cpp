/*
 * Multiplies vectors by the dense reduced Jacobian or its transpose, and registers the component
 * types. Both products read the same row-major storage, so no transposed copy is kept.
 */
#include "rom/tarvo_soft_rom_jacobian.h"

#include "tarvo_core/linear_algebra/gemm.h"

#include "ecs/tarvo_ecs_registry.h"

namespace tarvo::rom {

void CRomJacobian::Apply(ConstVectorView x, VectorView y) const {
    const Dense& J = GetDense();
    if (y.Rows() <= 0) {
        return;
    }
    // The row count comes from y, so a y shorter than J gets only the leading rows.
    details::DenseMatVec8(y.Data(), details::RowMajorAccessor<const float>{J.Data(), J.Cols()}, x.Data(), y.Rows(),
                          J.Cols());
}

void CRomJacobian::ApplyTranspose(ConstVectorView x, VectorView y) const {
    const Dense& J = GetDense();
    if (y.Rows() <= 0) {
        return;
    }
    // J's row-major storage read column-major is J^T (cols x rows, leading dimension cols).
    details::DenseMatVec(y.Data(), details::ColMajorAccessor<const float>{J.Data(), J.Cols()}, x.Data(), y.Rows(),
                         J.Rows());
}

namespace jacobian {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CIntermediateRomJacobian>(registry);
    ecs::RegisterComponent<CRomJacobian>(registry);
    ecs::RegisterComponent<CRomJacobianTypes>(registry);
}

} // namespace jacobian
} // namespace tarvo::rom
