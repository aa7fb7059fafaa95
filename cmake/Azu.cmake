# Shared build helpers: one library target per area, GoogleTest suites with labels.
include(GoogleTest)

set(AZU_INCLUDE_ROOTS ${CMAKE_SOURCE_DIR}/platform ${CMAKE_SOURCE_DIR})
set(AZU_LSAN_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/tests/lsan.supp)

# Tests reach PC/SC only inside a rig of tests/peers/run-pcsc. Everywhere else the client library
# is pointed at a socket where nothing listens, so no test ever reaches a pcscd of the machine:
# azu_test's launcher sets it, and every add_test entry gets it at the end of its folder (after
# the folder's own set_tests_properties, which would replace it).
set(AZU_PCSC_NO_SERVICE "PCSCLITE_CSOCK_NAME=${CMAKE_BINARY_DIR}/pcsc-no-service/pcscd.comm")
function(add_test)
  # Each argument is passed on as it came, semicolons included (${ARGV} would split them).
  set(args "")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    string(APPEND args " [==[${ARGV${i}}]==]")
  endforeach()
  cmake_language(EVAL CODE "_add_test(${args})")
  if(ARGV0 STREQUAL "NAME")
    # The arguments are read when the deferred call runs, after this function's scope is gone.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL set_property TEST [[${ARGV1}]] APPEND PROPERTY ENVIRONMENT [[${AZU_PCSC_NO_SERVICE}]])")
  endif()
endfunction()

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

# azu_test(NAME LABEL label [PREFIX text] [SOURCES ...] [DIRS ...] [DEPS ...] [PKI] [ENROLLED]
#          [ENVIRONMENT ...])
# A GoogleTest executable of the SOURCES plus every .cpp of each folder in DIRS; its cases are
# discovered at test time and carry the label. PKI makes every case require the test PKI fixture
# in ${CMAKE_BINARY_DIR}/pki; ENROLLED also the enrolled containers and their template app home
# (${CMAKE_BINARY_DIR}/pki/home, certificates in pki/enrolled). PREFIX is put before every case
# name (e.g. "kit.cert.").
# PCSC_RIG FILE runs the listing and every case in a PC/SC rig of its own: tests/peers/run-pcsc
# --options FILE (cases start their cards with vcard::Link::for_reader).
function(azu_test name)
  cmake_parse_arguments(A "PKI;ENROLLED" "PREFIX;PCSC_RIG" "LABEL;SOURCES;DIRS;DEPS;ENVIRONMENT" ${ARGN})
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
    "${AZU_PCSC_NO_SERVICE}"
    ${A_ENVIRONMENT})
  # gtest_discover_tests splits a list-valued ENVIRONMENT property, so the variables reach the
  # cases through a launcher instead; in a rig the runner runs inside that environment, so the
  # rig's PC/SC socket wins.
  set(launcher "${CMAKE_COMMAND};-E;env;${env}")
  if(A_PCSC_RIG)
    get_filename_component(rig ${A_PCSC_RIG} ABSOLUTE)
    list(APPEND launcher "${CMAKE_SOURCE_DIR}/tests/peers/run-pcsc" --options "${rig}" --)
    add_dependencies(${name} vcard)
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
  # gtest_discover_tests passes the properties through three list expansions (the generated
  # include file, the discovery script and its add_command); a list of labels stays one value
  # only with its separators escaped for each of them.
  string(REPEAT "\\" 8 escape)
  string(REPLACE ";" "${escape};" labels "${A_LABEL}")
  set(props LABELS "${labels}")
  if(A_ENROLLED)
    # gtest_discover_tests splits list values here too; the enrolled fixture's own setup
    # requires the test PKI, so naming it alone brings both.
    list(APPEND props FIXTURES_REQUIRED enrolled)
  elseif(A_PKI)
    list(APPEND props FIXTURES_REQUIRED pki)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${A_PREFIX}" PROPERTIES ${props})
endfunction()

# azu_add_catalogue(<name>.cat LANGS <lang>... SOURCES <file>...)
# Builds a message catalogue with gencat from one message file per language (SOURCES in the order
# of LANGS) into ${AZU_NLS_DIR}/<lang>/LC_MESSAGES/<name>.cat, plus the fallback copy
# ${AZU_NLS_DIR}/provider/cat/<name>.cat (the English one when listed, else the first). The
# target catalogue_<name> builds them; suites that read them depend on it.
set(AZU_NLS_DIR ${CMAKE_BINARY_DIR}/nls)
function(azu_add_catalogue cat)
  cmake_parse_arguments(A "" "" "LANGS;SOURCES" ${ARGN})
  list(LENGTH A_LANGS nlangs)
  list(LENGTH A_SOURCES nsources)
  if(nlangs EQUAL 0 OR NOT nlangs EQUAL nsources)
    message(FATAL_ERROR "azu_add_catalogue(${cat}): give one source per language")
  endif()
  find_program(AZU_GENCAT gencat REQUIRED)
  get_filename_component(stem ${cat} NAME_WE)
  set(outputs)
  set(fallback_lang "")
  set(fallback_file "")
  math(EXPR last "${nlangs} - 1")
  foreach(i RANGE ${last})
    list(GET A_LANGS ${i} lang)
    list(GET A_SOURCES ${i} src)
    get_filename_component(src ${src} ABSOLUTE)
    set(dir ${AZU_NLS_DIR}/${lang}/LC_MESSAGES)
    add_custom_command(OUTPUT ${dir}/${cat}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${AZU_GENCAT} --new ${dir}/${cat} ${src}
      DEPENDS ${src}
      COMMENT "Message catalogue ${lang}/${cat}")
    list(APPEND outputs ${dir}/${cat})
    if(fallback_file STREQUAL "" OR lang STREQUAL "en")
      set(fallback_lang ${lang})
      set(fallback_file ${dir}/${cat})
    endif()
  endforeach()
  set(fdir ${AZU_NLS_DIR}/provider/cat)
  add_custom_command(OUTPUT ${fdir}/${cat}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${fdir}
    COMMAND ${CMAKE_COMMAND} -E copy ${fallback_file} ${fdir}/${cat}
    DEPENDS ${fallback_file}
    COMMENT "Message catalogue provider/cat/${cat} (${fallback_lang})")
  list(APPEND outputs ${fdir}/${cat})
  add_custom_target(catalogue_${stem} ALL DEPENDS ${outputs})
endfunction()

# azu_script_test(NAME LABELS labels COMMAND ... [CLOSING])
# A test that runs a script or program of its own: it fails on a "FAIL - " line or a sanitizer
# report, runs with the LeakSanitizer suppressions, and with CLOSING must end with the closing
# line "N passed, 0 failed".
function(azu_script_test name)
  cmake_parse_arguments(A "CLOSING" "" "LABELS;COMMAND" ${ARGN})
  add_test(NAME ${name} COMMAND ${A_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}"
    FAIL_REGULAR_EXPRESSION "FAIL - |runtime error|ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer"
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${AZU_LSAN_SUPPRESSIONS}:print_suppressions=0")
  if(A_CLOSING)
    set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed")
  endif()
endfunction()

# azu_fuzz_target(NAME SOURCES ... DEPS ... [NETNS] [DER])
# One fuzz target (tests/fuzz). With SANITIZE=fuzzer it builds the libFuzzer program
# ${CMAKE_BINARY_DIR}/fuzz/<name>, a part of the aggregate target fuzz_all. In every other build it
# builds fuzz_replay_<name>, the same sources over tests/fuzz/common/replay_main.cpp, and the ctest
# entry fuzz.replay.<name> (label fuzz): the kept inputs of tests/fuzz/<name>/regress and the seeds
# the target's own writers make. NETNS runs the replay inside tests/util/netns-run. DER links the
# DER-aware custom mutator (tests/fuzz/common/der_mutator.cpp).
set(AZU_FUZZ_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz)
function(azu_fuzz_target name)
  cmake_parse_arguments(A "NETNS;DER" "" "SOURCES;DEPS" ${ARGN})
  set(common ${AZU_FUZZ_DIR}/common/init.cpp)
  if(A_DER)
    list(APPEND common ${AZU_FUZZ_DIR}/common/der_mutator.cpp)
  endif()
  if(AZU_FUZZ)
    set(target fuzz_${name})
    add_executable(${target} ${A_SOURCES} ${common})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name}
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    if(NOT TARGET fuzz_all)
      add_custom_target(fuzz_all)
    endif()
    add_dependencies(fuzz_all ${target})
  else()
    set(target fuzz_replay_${name})
    add_executable(${target} ${A_SOURCES} ${common} ${AZU_FUZZ_DIR}/common/replay_main.cpp)
    # Targets may check more in the replay (url_lines also goes through a real app socket).
    target_compile_definitions(${target} PRIVATE AZU_FUZZ_REPLAY)
    set(command $<TARGET_FILE:${target}> --seeds ${CMAKE_CURRENT_BINARY_DIR}/seeds/${name}
      ${AZU_FUZZ_DIR}/${name}/regress)
    if(A_NETNS)
      list(PREPEND command ${CMAKE_SOURCE_DIR}/tests/util/netns-run)
    endif()
    add_test(NAME fuzz.replay.${name} COMMAND ${command})
    set_tests_properties(fuzz.replay.${name} PROPERTIES LABELS fuzz TIMEOUT 300
      FIXTURES_REQUIRED pki
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${AZU_FUZZ_DIR}/lsan.supp:print_suppressions=0;UBSAN_OPTIONS=print_stacktrace=1;AZU_PKI_DIR=${CMAKE_BINARY_DIR}/pki")
  endif()
  # The targets reach units behind the kit's public headers (pfx_codec.h) as the kit's own suites do.
  target_include_directories(${target} PRIVATE ${AZU_INCLUDE_ROOTS} ${AZU_FUZZ_DIR}/common
    ${CMAKE_SOURCE_DIR}/platform/azu/capi/src)
  target_link_libraries(${target} PRIVATE ${A_DEPS})
endfunction()
