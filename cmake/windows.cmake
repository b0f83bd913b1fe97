# What the Windows cross build (cmake/mingw-w64-x86_64.cmake) takes from the build machine.
# Only header-only and source packages can serve: Debian's Linux libraries cannot be linked.
if(QOR_BUILD_BENCH)
  message(STATUS "Windows build: no benchmarks")
  set(QOR_BUILD_BENCH OFF CACHE BOOL "" FORCE)
endif()
# The outer module with the four processor-level builds takes three more builds of the plug-in:
# made when asked for, one level otherwise.
option(QOR_WINDOWS_VARIANTS "Windows: build the processor-level builds and the outer module" OFF)
set(QOR_VARIANTS ${QOR_WINDOWS_VARIANTS} CACHE BOOL "" FORCE)

# The JSON library's headers, seen through a folder of their own: the whole of /usr/include
# would put the build machine's C headers in front of the cross compiler's.
set(qor_deps "${CMAKE_BINARY_DIR}/deps")
file(MAKE_DIRECTORY "${qor_deps}/include" "${qor_deps}/nlohmann_json")
file(CREATE_LINK /usr/include/nlohmann "${qor_deps}/include/nlohmann" SYMBOLIC)
file(WRITE "${qor_deps}/nlohmann_json/nlohmann_jsonConfig.cmake"
  "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
  "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
  "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${qor_deps}/include\")\n"
  "endif()\n")
file(READ /usr/include/nlohmann/detail/abi_macros.hpp qor_json_abi)
string(REGEX MATCH "NLOHMANN_JSON_VERSION_MAJOR ([0-9]+)" _ "${qor_json_abi}")
set(qor_json_version "${CMAKE_MATCH_1}")
string(REGEX MATCH "NLOHMANN_JSON_VERSION_MINOR ([0-9]+)" _ "${qor_json_abi}")
string(APPEND qor_json_version ".${CMAKE_MATCH_1}")
file(WRITE "${qor_deps}/nlohmann_json/nlohmann_jsonConfigVersion.cmake"
  "set(PACKAGE_VERSION ${qor_json_version})\n"
  "if(PACKAGE_FIND_VERSION VERSION_LESS_EQUAL PACKAGE_VERSION)\n  set(PACKAGE_VERSION_COMPATIBLE TRUE)\nendif()\n")
set(nlohmann_json_DIR "${qor_deps}/nlohmann_json" CACHE PATH "" FORCE)

# GoogleTest built from the sources Debian ships in the googletest package.
set(QOR_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
macro(qor_windows_googletest)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QOR_GOOGLETEST_SOURCE_DIR} googletest EXCLUDE_FROM_ALL SYSTEM)
endmacro()

# The asset tools run on the build machine: they come from a native build folder.
set(QOR_NATIVE_TOOLS "" CACHE PATH "A native build folder of this project, for its build tools")
if(QOR_NATIVE_TOOLS)
  get_filename_component(qor_native "${QOR_NATIVE_TOOLS}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  set(QOR_EMBED_BYTES_TOOL "${qor_native}/editor/assets/qor_embed_bytes" CACHE FILEPATH "" FORCE)
  set(QOR_MAKE_FACEPLATE_TOOL "${qor_native}/editor/assets/qor_make_faceplate" CACHE FILEPATH "" FORCE)
endif()

# M_PI and its kin, which the runtime's <cmath> shows a strict C++ build only when asked.
add_compile_definitions(_USE_MATH_DEFINES)
# Windows 10 and later: the rename with POSIX semantics needs its declarations.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)
