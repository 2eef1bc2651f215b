/*
 * Provides the scalar side of a shell material: a check of its seven coefficients, an actor's
 * mass, and a conversion from solid-material constants and a thickness to those coefficients. The
 * check and the conversion report through the caller's Error and keep testing after a failure, so
 * the error must be looked at before the values are used. Thickness enters only in the conversion;
 * afterwards the coefficients belong to the surface, which is why mass is an area times a density.
 */
#include "shell/tarvo_shell.h"

#include <cmath>

#include "tarvo_core/utils/debug_inl.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_discretization.h"

namespace tarvo {
namespace shell {

void InitializeOnce(entt::basic_registry<entt::entity>&) {}

void ValidateShellMaterialParams(const experimental::ShellMaterialParams& params, Error& error) {
    const float fields[] = {params.membraneLambda,
                            params.membraneMu,
                            params.bendingAlpha,
                            params.bendingBeta,
                            params.density,
                            params.massDampingCoefficient,
                            params.stiffnessDampingCoefficient};
    bool finite = true;
    for (const float v : fields) {
        finite = finite && std::isfinite(v);
    }
    if (!finite) {
        TARVO_SET_ERROR(error, "Invalid shell material params: All fields must be finite.");
    }
    // Written as !(x > bound) so that NaN lands in the error branch; x <= bound would let it
    // through. Keep this form for new bounds.
    if (!(params.membraneMu > 0.0f)) {
        TARVO_SET_ERROR(error, "Invalid shell material params: membraneMu must be positive.");
    }
    if (!(params.membraneLambda > -params.membraneMu)) {
        TARVO_SET_ERROR(error, "Invalid shell material params: membraneLambda must be greater than -membraneMu (2D "
                               "plane-strain bulk-modulus positivity).");
    }
    if (!(params.bendingBeta > 0.0f)) {
        TARVO_SET_ERROR(error, "Invalid shell material params: bendingBeta must be positive.");
    }
    if (!(params.bendingAlpha > params.bendingBeta * -0.5f)) {
        TARVO_SET_ERROR(error, "Invalid shell material params: bendingAlpha must be greater than -bendingBeta / 2.");
    }
    if (!(params.density > 0.0f)) {
        TARVO_SET_ERROR(error, "Invalid shell material params: density must be positive.");
    }
    // NaN compares false here, so only the finite test at the top catches it. Zero is allowed and
    // leaves the damping term out of the assembly.
    if (params.massDampingCoefficient < 0.0f) {
        TARVO_SET_ERROR(error, "Invalid shell material params: massDampingCoefficient must be non-negative.");
    }
    if (params.stiffnessDampingCoefficient < 0.0f) {
        TARVO_SET_ERROR(error, "Invalid shell material params: stiffnessDampingCoefficient must be non-negative.");
    }
}

float GetActorMass(const entt::basic_registry<entt::entity>& registry, entt::entity actor) {
    TARVO_ASSERT_MSG(registry.all_of<TagShellActor>(actor), "Expected shell actor.");
    const auto* material = registry.try_get<CShellMaterialParams>(actor);
    const auto* mesh = registry.try_get<CTriangularMesh>(actor);
    if (material == nullptr || mesh == nullptr || mesh->mesh == nullptr) {
        return 0.0f;
    }
    // A triangle mesh's total "volume" is its total area.
    return mesh->mesh->GetTotalVolume() * material->density;
}

} // namespace shell

namespace experimental {
namespace {

// Finite and greater than zero: positive subnormals pass, -0 does not.
bool FiniteAndPositive(float v) {
    return std::isfinite(v) && v > 0.0f;
}

} // namespace

ShellMaterialParams ShellMaterialParamsFrom3dIsotropic(float youngsModulus3d, float poissonsRatio3d, float density3d,
                                                       float thickness, Error& error) {
    if (!FiniteAndPositive(youngsModulus3d)) {
        TARVO_SET_ERROR(
            error, "Invalid shell material params (3D isotropic inputs): youngsModulus3d must be finite and positive.");
    }
    // Both ends are excluded. At -1 the formulas below would divide by zero twice, in 1 - nu * nu
    // and in 1 + nu.
    if (!(std::isfinite(poissonsRatio3d) && poissonsRatio3d > -1.0f && poissonsRatio3d < 0.5f)) {
        TARVO_SET_ERROR(
            error,
            "Invalid shell material params (3D isotropic inputs): poissonsRatio3d must be finite and in (-1, 0.5).");
    }
    if (!FiniteAndPositive(density3d)) {
        TARVO_SET_ERROR(error,
                        "Invalid shell material params (3D isotropic inputs): density3d must be finite and positive.");
    }
    if (!FiniteAndPositive(thickness)) {
        TARVO_SET_ERROR(error,
                        "Invalid shell material params (3D isotropic inputs): thickness must be finite and positive.");
    }
    // Also taken when the caller passes in an Error that is already set: good inputs then still
    // give default parameters.
    if (!error.IsOK()) {
        return ShellMaterialParams{};
    }
    const float e = youngsModulus3d;
    const float nu = poissonsRatio3d;
    const float t = thickness;
    // 1 - nu * nu with a single rounding, which keeps more digits when nu is close to -1.
    const float d = std::fma(-nu, nu, 1.0f);
    const float stretch = e * t;
    const float plate = e * (std::pow(t, 3.0f) / 12.0f) / d;
    // With E = 1000, nu = 0.25 and t = 0.1, d is 0.9375, stretch 100 and plate about 0.0889,
    // giving membraneLambda 26.7, membraneMu 40, bendingAlpha 0.0222 and bendingBeta 0.0667.
    // Membrane terms grow with t, bending terms with its cube.
    ShellMaterialParams out;
    out.membraneLambda = nu * stretch / d;
    out.membraneMu = stretch / (2.0f * (nu + 1.0f));
    out.bendingAlpha = nu * plate;
    out.bendingBeta = (1.0f - nu) * plate;
    out.density = density3d * t;
    out.massDampingCoefficient = 0.0f;
    out.stiffnessDampingCoefficient = 0.0f;
    return out;
}

} // namespace experimental
} // namespace tarvo
