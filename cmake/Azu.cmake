# Shared build helpers: one library target per area, GoogleTest suites with labels.
include(GoogleTest)

set(AZU_INCLUDE_ROOTS ${CMAKE_SOURCE_DIR}/platform ${CMAKE_SOURCE_DIR})
set(AZU_LSAN_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/tests/lsan.supp)

# azu_library(NAME [SOURCES ...] [DIRS ...] [DEPS ...])
# A library of one area: the SOURCES given, plus every .c/.cpp of each folder in DIRS (relative to
# the current folder). A library with no sources yet is an interface target carrying its DEPS.
function(azu_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DIRS;DEPS" ${ARGN})
  foreach(dir IN LISTS A_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
    list(APPEND A_SOURCES ${found})
  endforeach()
  if(NOT A_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${AZU_INCLUDE_ROOTS})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${AZU_INCLUDE_ROOTS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# azu_test(NAME LABEL label [SOURCES ...] [DIRS ...] [DEPS ...] [PKI] [ENVIRONMENT ...])
# A GoogleTest executable of the SOURCES plus every .cpp of each folder in DIRS; its cases are
# discovered at test time and carry the label. PKI makes every case require the test PKI fixture
# in ${CMAKE_BINARY_DIR}/pki.
function(azu_test name)
  cmake_parse_arguments(A "PKI" "LABEL" "SOURCES;DIRS;DEPS;ENVIRONMENT" ${ARGN})
  foreach(dir IN LISTS A_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND A_SOURCES ${found})
  endforeach()
  if(NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${AZU_INCLUDE_ROOTS} ${CMAKE_SOURCE_DIR}/tests/util)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest_main GTest::gmock)
  set(env
    "LSAN_OPTIONS=suppressions=${AZU_LSAN_SUPPRESSIONS}:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1"
    "AZU_PKI_DIR=${CMAKE_BINARY_DIR}/pki"
    "AZU_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "AZU_BINARY_DIR=${CMAKE_BINARY_DIR}"
    ${A_ENVIRONMENT})
  set(props LABELS "${A_LABEL}" ENVIRONMENT "${env}")
  if(A_PKI)
    list(APPEND props FIXTURES_REQUIRED pki)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()
