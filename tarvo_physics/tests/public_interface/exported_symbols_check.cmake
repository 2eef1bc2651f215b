# Checks that the shared library's dynamic symbol table holds the public interface only. Run by
# CTest as
#   cmake -DNM=... -DLIBRARY=... -P exported_symbols_check.cmake
#
# Each allowed entry is a demangled name, or a prefix when it ends in "::", "(" or "<".
# Public additions (Scene, AsyncScene, Actor, ...) go here and into exported_symbols.map.
cmake_minimum_required(VERSION 3.25)

set(_allowed
  # The context interface and its life cycle.
  "tarvo::CreateContext("
  "tarvo::DestroyContext("
  "tarvo::Context::"
  "typeinfo for tarvo::Context"
  "typeinfo name for tarvo::Context"
  "vtable for tarvo::Context"
  # The scene interface.
  "tarvo::Scene::"
  "typeinfo for tarvo::Scene"
  "typeinfo name for tarvo::Scene"
  "vtable for tarvo::Scene"
  # The asynchronous scene interface.
  "tarvo::AsyncScene::"
  "typeinfo for tarvo::AsyncScene"
  "typeinfo name for tarvo::AsyncScene"
  "vtable for tarvo::AsyncScene"
  # Differentiable scenes: making a scene differentiable, back-propagation and the gradients.
  "tarvo::diffsim::"
  # The actor interface.
  "tarvo::Actor::"
  "typeinfo for tarvo::Actor"
  "typeinfo name for tarvo::Actor"
  "vtable for tarvo::Actor"
  # The constraint interface.
  "tarvo::Constraint::"
  "typeinfo for tarvo::Constraint"
  "typeinfo name for tarvo::Constraint"
  "vtable for tarvo::Constraint"
  # The debug-draw interface a scene hands out.
  "tarvo::DebugDraw::"
  "typeinfo for tarvo::DebugDraw"
  "typeinfo name for tarvo::DebugDraw"
  "vtable for tarvo::DebugDraw"
  # The debug server a context hands out, and the messages a viewer exchanges with it.
  "tarvo::DebugServer::"
  "typeinfo for tarvo::DebugServer"
  "typeinfo name for tarvo::DebugServer"
  "vtable for tarvo::DebugServer"
  "tarvo::dbg::DebugServerInternal::"
  "typeinfo for tarvo::dbg::DebugServerInternal"
  "typeinfo name for tarvo::dbg::DebugServerInternal"
  "vtable for tarvo::dbg::DebugServerInternal"
  "tarvo::dbg::protocol::"
  "typeinfo for tarvo::dbg::protocol::"
  "typeinfo name for tarvo::dbg::protocol::"
  "vtable for tarvo::dbg::protocol::"
  # The experimental solver objects' interfaces.
  "typeinfo for tarvo::experimental::IKSolver"
  "typeinfo name for tarvo::experimental::IKSolver"
  "vtable for tarvo::experimental::IKSolver"
  "typeinfo for tarvo::experimental::NewtonEulerTerms"
  "typeinfo name for tarvo::experimental::NewtonEulerTerms"
  "vtable for tarvo::experimental::NewtonEulerTerms"
  # The description-language default check and the experimental functions.
  "tarvo::CheckPhysicsDslDefaultValues("
  # Articulated parameter files and the joint friction check.
  "tarvo::LoadArticulatedActorParams("
  "tarvo::ValidateFriction("
  # One contact pair's response through its contact Jacobian records.
  "tarvo::AssembleCollisionResponse("
  # The single-actor scene copy.
  "tarvo::CopyActorToSingletonScene("
  "tarvo::experimental::"
  # Skinning a mesh to a skeleton.
  "tarvo::skinning::CreateSkinningTransform("
  "tarvo::skinning::CreateInitialSkinningPose("
  "tarvo::skinning::CreateSkinningParameterization("
  # The solver settings' description, for applications that store or edit them.
  "RIdidiveTypeTraits<tarvo::SolverParams>::GetTypeInfo()"
  # The recording switches' description, likewise.
  "RIdidiveTypeTraits<tarvo::RecordingParams>::GetTypeInfo()"
  # Prefab and scene files: the loading and saving functions, and the descriptions of the
  # documents' records, for applications that edit documents through reflection.
  "tarvo::prefab::"
  "RIdidiveTypeTraits<tarvo::prefab::"
  "RIdidiveTypeTraits<tarvo::ColliderType>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::ActorBoundaryElementType>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::BoundarySubsamplingStrategy>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::BoundarySubsamplingParams>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::SmithNeoHookeanMaterialParams>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::StVenantKirchhoffMaterialParams>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::LinearElasticMaterialParams>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::ActiveAnisoArapMaterialParams>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::ActiveNeoHookeanMaterialParams>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::ActiveShapeTargetingArapMaterialParams>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::ArapMaterialParams>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::SoftMaterialParams>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::RigidActorParams>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::SoftActorParams>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::ArticulatedLinkParams>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::ArticulatedJointFrictionParams>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::ArticulatedJointParams>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::ArticulatedCycleJointParams>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::ArticulatedSkinParams>::GetTypeInfo()"
  "RIdidiveTypeTraits<tarvo::PoseTrackingParams>::GetTypeInfo()"
  # The debug protocol's descriptions, from which a viewer computes the protocol version.
  "RIdidiveTypeTraits<tarvo::dbg::"
  # Reflection descriptions of standard containers: one object per process, shared between the
  # libraries by design (tarvo_core/reflection/registration.h).
  "RIdidiveTypeTraits<std::"
)
# Names the interface cannot do without; an empty table must not pass.
set(_required
  "tarvo::CreateContext(int)"
  "tarvo::DestroyContext(tarvo::Context*)"
  "vtable for tarvo::Context"
  "vtable for tarvo::Constraint"
  "vtable for tarvo::dbg::DebugServerInternal"
  "RIdidiveTypeTraits<tarvo::dbg::protocol::WelcomeMessage>::GetTypeInfo()"
  # The restitution helpers: plain functions that nothing else of the interface reaches.
  "tarvo::experimental::CalibrateNormalViscousDampingCoefficient(float, float, tarvo::Error&)"
  "tarvo::experimental::EffectiveCoefficientOfRestitution(float, float, tarvo::Error&)"
  # Articulated parameter files and the friction check, likewise.
  "tarvo::LoadArticulatedActorParams(tarvo::Context*, std::basic_string_view<char, std::char_traits<char> >, tarvo::Span<tarvo::ShapeHandle const, unsigned long>, tarvo::Error&)"
  "tarvo::ValidateFriction(tarvo::ArticulatedJointFrictionParams const&, tarvo::Error&)"
  "tarvo::prefab::ShallowLoadFromFile(std::basic_string_view<char, std::char_traits<char> >, tarvo::Error&)"
  # Nodes pinned by a predicate on their positions, likewise.
  "tarvo::experimental::ConstrainNodesByPosition(tarvo::Actor*, std::function<bool (int, tarvo::NdArray<float, 3ul> const&)> const&, tarvo::Error&)"
  # The shell material conversion and the tube model generator, which nothing inside the engine calls.
  "tarvo::experimental::ShellMaterialParamsFrom3dIsotropic(float, float, float, float, tarvo::Error&)"
  "tarvo::experimental::GenerateTubularRodModelData(tarvo::Span<tarvo::NdArray<float, 3ul> const, unsigned long>, tarvo::Span<tarvo::NdArray<float, 3ul> const, unsigned long>, float, int, bool, tarvo::Error&)"
)

execute_process(COMMAND "${NM}" -D --defined-only -C "${LIBRARY}"
  OUTPUT_VARIABLE _table RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()

# Square brackets (array types in names) and semicolons would bend CMake's list splitting.
string(REPLACE "[" "<lsqb>" _table "${_table}")
string(REPLACE "]" "<rsqb>" _table "${_table}")
string(REPLACE ";" "<semi>" _table "${_table}")
string(REPLACE "\n" ";" _lines "${_table}")
set(_names "")
set(_unexpected "")
foreach(_line IN LISTS _lines)
  # "<address> <kind> <name>"
  if(NOT _line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    continue()
  endif()
  set(_name "${CMAKE_MATCH_1}")
  list(APPEND _names "${_name}")
  set(_ok FALSE)
  foreach(_entry IN LISTS _allowed)
    if(_name STREQUAL _entry)
      set(_ok TRUE)
    elseif(_entry MATCHES "(::|\\(|<)$")
      string(FIND "${_name}" "${_entry}" _at)
      if(_at EQUAL 0)
        set(_ok TRUE)
      endif()
    endif()
    if(_ok)
      break()
    endif()
  endforeach()
  if(NOT _ok)
    string(APPEND _unexpected "\n  ${_name}")
  endif()
endforeach()

set(_missing "")
foreach(_name IN LISTS _required)
  if(NOT _name IN_LIST _names)
    string(APPEND _missing "\n  ${_name}")
  endif()
endforeach()

string(REPLACE "<lsqb>" "[" _unexpected "${_unexpected}")
string(REPLACE "<rsqb>" "]" _unexpected "${_unexpected}")
string(REPLACE "<semi>" ";" _unexpected "${_unexpected}")
if(_unexpected OR _missing)
  message(FATAL_ERROR "Exported symbols of ${LIBRARY} differ from the public interface."
    "\nNot part of the public interface:${_unexpected}\nMissing:${_missing}")
endif()
list(LENGTH _names _count)
message(STATUS "${_count} exported symbols, all public")
