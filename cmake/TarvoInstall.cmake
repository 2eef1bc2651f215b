# What `cmake --install build/<preset> --prefix P` puts under P for programs built outside this tree:
# the four shared libraries and the static robotics library (libordwin_robotics.a: URDF and bot
# files, bots in a scene, their controllers), their public include/ trees (never src/, tests or
# benchmarks), the CMake package Tarvo (lib/cmake/Tarvo: find_package(Tarvo CONFIG) gives
# tarvo::core, tarvo::physics, tarvo::renderer, tarvo::mesh and tarvo::robotics, and finds their
# dependencies for the caller), one pkg-config file per library (lib/pkgconfig/tarvo_<library>.pc,
# ordwin_robotics.pc) and the C++ examples with
# the prefab folder the robot_arm example loads (share/tarvo/examples/cpp and .../robot_arm; the
# package names that folder TARVO_EXAMPLES_DIR), and the documents the headers send their reader to
# (share/tarvo/docs: usage.md, decisions.md, architecture.md). The installed files name
# nothing of the source or build tree, so the prefix works after both are gone.

include(CMakePackageConfigHelpers)

set(TARVO_INSTALLED_LIBRARIES tarvo_core tarvo_physics tarvo_renderer tarvo_mesh)
set(TARVO_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Tarvo")
set(TARVO_INSTALL_EXAMPLESDIR "${CMAKE_INSTALL_DATADIR}/tarvo/examples")
set(TARVO_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

foreach(_library IN LISTS TARVO_INSTALLED_LIBRARIES)
  string(REPLACE "tarvo_" "" _short "${_library}")
  # tarvo::physics outside the tree, as the in-tree aliases name them.
  set_target_properties(${_library} PROPERTIES EXPORT_NAME ${_short})
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/${_library}/include/" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
    FILES_MATCHING PATTERN "*.h")
endforeach()

# The reflected JSON form stores picojson values, whose layout depends on this switch (see
# TarvoOptions.cmake): a program including the core's JSON headers must see it too.
target_compile_definitions(tarvo_core INTERFACE "$<INSTALL_INTERFACE:PICOJSON_USE_INT64>")

# The robotics library is static: a program that reads URDF links it whole, with tinyxml2 (found by
# the package) behind it.
set_target_properties(ordwin_robotics PROPERTIES EXPORT_NAME robotics)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/ordwin_robotics/include/" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  FILES_MATCHING PATTERN "*.h")

install(TARGETS ${TARVO_INSTALLED_LIBRARIES} ordwin_robotics EXPORT TarvoTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(EXPORT TarvoTargets NAMESPACE tarvo:: DESTINATION "${TARVO_INSTALL_CMAKEDIR}")

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/TarvoConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/package/TarvoConfig.cmake" INSTALL_DESTINATION "${TARVO_INSTALL_CMAKEDIR}"
  PATH_VARS TARVO_INSTALL_EXAMPLESDIR)

# The examples travel with the package, so that a copy of examples/cpp anywhere builds and finds
# the robot_arm example's prefab and link shapes in the prefix.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples/cpp" "${PROJECT_SOURCE_DIR}/examples/robot_arm"
  DESTINATION "${TARVO_INSTALL_EXAMPLESDIR}")
# What a caller must know beyond the headers' comments: the headers name these as docs/<file>.md.
install(FILES "${PROJECT_SOURCE_DIR}/docs/usage.md" "${PROJECT_SOURCE_DIR}/docs/decisions.md"
  "${PROJECT_SOURCE_DIR}/docs/architecture.md" DESTINATION "${CMAKE_INSTALL_DATADIR}/tarvo/docs")
# Before 1.0 a minor version may change the interface (the libraries' SONAME carries it too).
write_basic_package_version_file("${PROJECT_BINARY_DIR}/package/TarvoConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/package/TarvoConfig.cmake" "${PROJECT_BINARY_DIR}/package/TarvoConfigVersion.cmake"
  DESTINATION "${TARVO_INSTALL_CMAKEDIR}")

# pkg-config files find the prefix from their own folder (${pcfiledir}), so one build installs to
# any prefix. The outside libraries a library's headers include come with it: HDF5 for the core
# (its pkg-config file, and its C++ classes beside it), Filament for the renderer (which has no
# pkg-config file: its folders as its CMake package names them).
file(RELATIVE_PATH TARVO_PC_PREFIX_FROM_PCFILEDIR "/prefix/${TARVO_INSTALL_PKGCONFIGDIR}" "/prefix")
string(REGEX REPLACE "/$" "" TARVO_PC_PREFIX_FROM_PCFILEDIR "${TARVO_PC_PREFIX_FROM_PCFILEDIR}")
set(_tarvo_pc_core_description "the engine core: utilities, scheduler, reflection, geometry, linear algebra, solvers")
set(_tarvo_pc_core_requires "hdf5")
set(_tarvo_pc_core_cflags "-DPICOJSON_USE_INT64")
set(_tarvo_pc_core_libs "-lhdf5_cpp")
set(_tarvo_pc_physics_description "the physics engine: rigid bodies, robots, soft bodies, shells, rods")
set(_tarvo_pc_physics_requires "tarvo_core")
set(_tarvo_pc_renderer_description "the Filament rendering library")
set(_tarvo_pc_renderer_requires "tarvo_core")
find_package(filament REQUIRED) # its imported targets are local to the renderer's folder
get_target_property(_filament_include_dirs filament::filament INTERFACE_INCLUDE_DIRECTORIES)
list(REMOVE_DUPLICATES _filament_include_dirs)
list(JOIN _filament_include_dirs " -I" _tarvo_pc_renderer_cflags)
set(_tarvo_pc_renderer_cflags "-I${_tarvo_pc_renderer_cflags}")
set(_tarvo_pc_renderer_libs
  "-L$<TARGET_LINKER_FILE_DIR:filament::filament> -lfilament -lfilament_backend -lfilament_utils -lfilament_geometry -lfilament_gltfio_core")
set(_tarvo_pc_mesh_description "the mesh library that runs mesh operations in the external helper")
set(_tarvo_pc_mesh_requires "tarvo_core")
set(_tarvo_pc_ordwin_robotics_description "the robotics library: URDF and bot files, bots and their controllers")
set(_tarvo_pc_ordwin_robotics_requires "tarvo_physics tarvo_renderer tinyxml2")
foreach(_library IN LISTS TARVO_INSTALLED_LIBRARIES ITEMS ordwin_robotics)
  string(REPLACE "tarvo_" "" _short "${_library}")
  set(TARVO_PC_NAME "${_library}")
  set(TARVO_PC_DESCRIPTION "${_tarvo_pc_${_short}_description}")
  set(TARVO_PC_REQUIRES "${_tarvo_pc_${_short}_requires}")
  set(TARVO_PC_CFLAGS "${_tarvo_pc_${_short}_cflags}")
  set(TARVO_PC_LIBS "${_tarvo_pc_${_short}_libs}")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/tarvo.pc.in" "${PROJECT_BINARY_DIR}/package/${_library}.pc.in" @ONLY)
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/package/${_library}.pc"
    INPUT "${PROJECT_BINARY_DIR}/package/${_library}.pc.in")
  install(FILES "${PROJECT_BINARY_DIR}/package/${_library}.pc" DESTINATION "${TARVO_INSTALL_PKGCONFIGDIR}")
endforeach()
