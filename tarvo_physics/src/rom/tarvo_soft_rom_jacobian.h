#pragma once

// The ROM Jacobian of a reduced-order soft actor: the derivative of its 3N world displacements
// with respect to its reduced dofs at the current state, a dense row-major 3N x numDofs matrix.
// With a solved rigid transform its columns are the translation (3), the rotation increment (3),
// then the modes; with the transform held fixed, the modes alone.

#include <cstdint>
#include <variant>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/no_copy.h"

namespace tarvo {

// A component holding one of a few matrix forms.
template <typename... Forms> struct CVariant {
    std::variant<Forms...> value;
};

namespace rom {

// An empty base that marks the ROM Jacobian component types.
struct CRomJacobianTypes {};

struct CRomJacobian : CVariant<Matrix<float, -1, -1, krylov::Direction::RowMajor>>, CRomJacobianTypes, NoCopy {
    using Dense = Matrix<float, -1, -1, krylov::Direction::RowMajor>;
    using ConstVectorView = Matrix<const float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;
    using VectorView = Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;

    // The dense form; a variant without it throws std::bad_variant_access.
    Dense& GetDense() { return std::get<Dense>(value); }
    const Dense& GetDense() const { return std::get<Dense>(value); }

    // The number of reduced dofs.
    int Cols() const { return GetDense().Cols(); }

    // y = J x for a reduced x, over y's length; lengths are the caller's duty.
    void Apply(ConstVectorView x, VectorView y) const;
    // y = J^T x for a full-length x, over y's length and J's rows; lengths are the caller's duty.
    void ApplyTranspose(ConstVectorView x, VectorView y) const;

    // Scratch of the full-to-reduced projection, H J (row-major, kept between assemblies).
    Dense productScratch;
};

// Registered, used by nothing.
struct CIntermediateRomJacobian : CRomJacobian {};

namespace jacobian {

// Registers CIntermediateRomJacobian, CRomJacobian and CRomJacobianTypes, in that order.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

} // namespace jacobian
} // namespace rom
} // namespace tarvo
