/*
 * Describes the shared component types to the reflection system: the two enums, the metadata tags,
 * the vector components built from them, the rigid container, the integration bundles and the step
 * bounds. Template instances get their names from TemplateName, which combines the template's name
 * with its reflected arguments. The instances are listed by hand, so one that is not listed gets
 * no description here: velocity has a bundle for both layers, displacement for the Default layer.
 * The step bounds carry CaptureState with a required component id of 0, so their capture does not
 * depend on another component's storage.
 */
#include "tarvo_common_components.h"

#include "tarvo_integration_bundle_reflection.h"

using tarvo::DisplacementLayer;
using tarvo::MatrixSemantics;
using tarvo::detail::TemplateName;

// The items here and in the next block repeat the header's enumerators, two layers and nine
// semantics, and have to change together with them. The metadata macros below use these enums as
// template arguments. TARVO_LAYER_METADATA(VelocityVectorMetadata, Skinned layer,
// TangentSpaceVector), for example, describes VelocityVectorMetadata for the Skinned layer with
// MatrixMetadata of TangentSpaceVector as its base. The third argument must name the base that the
// header gives the template: DisplacementVector for displacements, TangentSpaceVector for
// velocities.
SR_BeginEnum(tarvo::DisplacementLayer)
    SR_EnumItem(Default)
    SR_EnumItem(Skinned)
SR_EndEnum()

SR_BeginEnum(tarvo::MatrixSemantics)
    SR_EnumItem(DisplacementVector)
    SR_EnumItem(PositionVector)
    SR_EnumItem(TangentSpaceVector)
    SR_EnumItem(CotangentSpaceVector)
    SR_EnumItem(NormalVector)
    SR_EnumItem(ReducedCoordinatesVector)
    SR_EnumItem(ReducedTangentSpaceVector)
    SR_EnumItem(ReducedCotangentSpaceVector)
    SR_EnumItem(ReducedModelJacobian)
SR_EndEnum()

    // ---- metadata tags

#define TARVO_MATRIX_METADATA(S)                                                                                       \
    SR_BeginStructNamed(TemplateName("tarvo::MatrixMetadata", {SR_EnumArg(S)}), tarvo::MatrixMetadata<S>)              \
    SR_EndStruct()

TARVO_MATRIX_METADATA(MatrixSemantics::DisplacementVector)
TARVO_MATRIX_METADATA(MatrixSemantics::TangentSpaceVector)

#define TARVO_LAYER_METADATA(Type, L, Semantics)                                                                       \
    SR_BeginStructNamed(TemplateName("tarvo::" #Type, {SR_EnumArg(L)}), tarvo::Type<L>)                                \
        SR_BaseClass(tarvo::MatrixMetadata<Semantics>)                                                                 \
    SR_EndStruct()

TARVO_LAYER_METADATA(DisplacementVectorMetadata, DisplacementLayer::Default, MatrixSemantics::DisplacementVector)
TARVO_LAYER_METADATA(DisplacementVectorMetadata, DisplacementLayer::Skinned, MatrixSemantics::DisplacementVector)
TARVO_LAYER_METADATA(VelocityVectorMetadata, DisplacementLayer::Default, MatrixSemantics::TangentSpaceVector)
TARVO_LAYER_METADATA(VelocityVectorMetadata, DisplacementLayer::Skinned, MatrixSemantics::TangentSpaceVector)

// ---- vector components: "tarvo::VectorComponent<float,<metadata>>", one field "value"

#define TARVO_VECTOR_COMPONENT(Metadata)                                                                               \
    SR_BeginStructNamed(TemplateName("tarvo::VectorComponent", {SR_TypeArg(float), SR_TypeArg(Metadata)}),             \
                        tarvo::VectorComponent<float, Metadata>)                                                       \
        SR_Field(value)                                                                                                \
    SR_EndStruct()

TARVO_VECTOR_COMPONENT(tarvo::DisplacementVectorMetadata<DisplacementLayer::Default>)
TARVO_VECTOR_COMPONENT(tarvo::DisplacementVectorMetadata<DisplacementLayer::Skinned>)
TARVO_VECTOR_COMPONENT(tarvo::VelocityVectorMetadata<DisplacementLayer::Default>)
TARVO_VECTOR_COMPONENT(tarvo::VelocityVectorMetadata<DisplacementLayer::Skinned>)

SR_BeginStruct(tarvo::TransformRTContainer)
    SR_Field(value)
SR_EndStruct()

// ---- integration bundles: only prevSteps outlives a step, so only it is serialised

TARVO_INTEGRATION_BUNDLE(tarvo::DisplacementVector<DisplacementLayer::Default>)
TARVO_INTEGRATION_BUNDLE(tarvo::VelocityVector<DisplacementLayer::Default>)
TARVO_INTEGRATION_BUNDLE(tarvo::VelocityVector<DisplacementLayer::Skinned>)
TARVO_INTEGRATION_BUNDLE(tarvo::TransformRTContainer)

// The bundle components.
TARVO_BUNDLE_COMPONENT("tarvo::CIntegrationDisplacementSlices", tarvo::CIntegrationDisplacementSlices,
                       tarvo::DisplacementVector<DisplacementLayer::Default>)
TARVO_BUNDLE_COMPONENT(TemplateName("tarvo::CIntegrationVelocitySlices", {SR_EnumArg(DisplacementLayer::Default)}),
                       tarvo::CIntegrationVelocitySlices<DisplacementLayer::Default>,
                       tarvo::VelocityVector<DisplacementLayer::Default>)
TARVO_BUNDLE_COMPONENT(TemplateName("tarvo::CIntegrationVelocitySlices", {SR_EnumArg(DisplacementLayer::Skinned)}),
                       tarvo::CIntegrationVelocitySlices<DisplacementLayer::Skinned>,
                       tarvo::VelocityVector<DisplacementLayer::Skinned>)
TARVO_BUNDLE_COMPONENT("tarvo::CIntegrationRigidStates", tarvo::CIntegrationRigidStates, tarvo::TransformRTContainer)

// The box is not reflected; captures copy the whole value as bytes.
SR_BeginStructNamed("tarvo::CConservativeStepBounds", tarvo::CConservativeStepBounds)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Field(needsNextStepRelaxation)
SR_EndStruct()
