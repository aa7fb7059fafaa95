# Shared build helpers: one library target per area, GoogleTest suites with labels.
include(GoogleTest)

set(AZU_INCLUDE_ROOTS ${CMAKE_SOURCE_DIR}/platform ${CMAKE_SOURCE_DIR})
set(AZU_LSAN_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/tests/lsan.supp)

# azu_library(NAME [SOURCES ...] [DEPS ...])
# A library of one area. With no SOURCES, every .c/.cpp of the folder (not of tests/) is taken.
function(azu_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${AZU_INCLUDE_ROOTS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# azu_test(NAME LABEL label [SOURCES ...] [DEPS ...] [PKI] [ENVIRONMENT ...])
# A GoogleTest executable; its cases are discovered at test time and carry the label.
# PKI makes every case require the test PKI fixture in ${CMAKE_BINARY_DIR}/pki.
function(azu_test name)
  cmake_parse_arguments(A "PKI" "LABEL" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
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
