#pragma once

// Turning a freshly created full-order tetrahedral soft actor into a reduced-order (ROM) one: the
// reduced model is resolved from the shape (a stored basis, or "polynomial_crom_order_N"), the ROM
// components are emplaced with zero amplitudes and shift, and the actor's system block takes the
// reduced size. A failure is reported through the error; the caller then destroys the actor.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_physics/tarvo_rom_params.h"

#include "shape/tarvo_hdf5.h"

namespace tarvo {

class TetrahedralMeshShape;
class WarpFlowShape;

namespace rom {

// The prefix of a polynomial model's source; the rest is its order, a plain decimal number.
inline constexpr std::string_view kPolynomialCromPrefix = "polynomial_crom_order_";

// Resolves a source string: "polynomial_crom_order_N" gives a polynomial model of order N (without
// a pivot transform), anything else is looked up by exact name in the shape's reduced models.
// Nothing when the error is already set or the lookup fails (the error says why).
std::optional<RomData> FindRomData(const DynamicString& source, const TetrahedralMeshShape& shape, Error& error);

// numModes, numDofs, numPoseEntries and numFullDofs of a reduced-order actor.
struct RomSizes {
    int32_t numModes = 0;
    int32_t numDofs = 0;
    int32_t numPoseEntries = 0;
    int32_t numFullDofs = 0;
};

// The basis set-up shared by stored and polynomial bases: the basis (which must have 3N rows),
// zero shift and amplitudes, the rigid states, the pivot and its evaluation point. Zero sizes on
// failure.
RomSizes InitLinearRomBasis(entt::basic_registry<entt::entity>& registry, entt::entity actor,
                            const LinearRomData& data, const TetrahedralMeshShape& shape, bool rigid, Error& error);

// Emplaces the reduced-order state on an actor the full-order soft set-up has just made. Does
// nothing when the error is already set. The rigid transform is solved only when the model asks
// for it and the actor is not part of a soft-skinned actor.
void InitSoftActorRom(entt::basic_registry<entt::entity>& registry, entt::entity actor,
                      const experimental::RomParams& params, std::shared_ptr<const TetrahedralMeshShape> shape,
                      std::shared_ptr<const WarpFlowShape> warpFlowShape, bool isSoftSkinnedPart, Error& error);

} // namespace rom
} // namespace tarvo
