# Build options shared by every target.
option(QOR_BUILD_TESTS "Build the unit and integration tests" ON)
option(QOR_BUILD_BENCH "Build the benchmarks" ON)
option(QOR_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QOR_WERROR "Treat warnings as errors" OFF)
# The four processor-level builds of the plug-in and the outer module that carries them; the
# sanitizer build tests the loader with small fixture modules instead.
if(QOR_SANITIZE)
  option(QOR_VARIANTS "Build the processor-level builds and the outer module" OFF)
else()
  option(QOR_VARIANTS "Build the processor-level builds and the outer module" ON)
endif()
# Target processor level for the code generator (for example x86-64, x86-64-v2, x86-64-v3,
# x86-64-v4); empty keeps the compiler's default.
set(QOR_ARCH "x86-64-v2" CACHE STRING "Processor level passed as -march")

add_compile_options(-Wall -Wextra -Wshadow=local -Wno-unused-parameter)
if(QOR_WERROR)
  add_compile_options(-Werror)
endif()
# Release builds keep CMake's -O3, RelWithDebInfo its -O2.
if(QOR_ARCH)
  add_compile_options(-march=${QOR_ARCH})
endif()
if(QOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# One test executable per folder of tests/, registered with ctest. Processor-level builds
# the tests load are cached in the build folder, never in the user's cache.
set(QOR_TEST_SIMD_CACHE "QOR_SIMD_CACHE=${CMAKE_BINARY_DIR}/simd-cache")
function(qor_add_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # Under an emulator the listing runs when ctest starts rather than inside the build.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "${QOR_TEST_SIMD_CACHE}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${QOR_TEST_SIMD_CACHE}")
  endif()
endfunction()
