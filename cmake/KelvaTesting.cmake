# Helpers for tests and helper programs; used by tests/CMakeLists.txt.
#
#   kelva_add_test_executable(NAME <name> SOURCES <files...>)
#     A GoogleTest executable linked to kelvaplus_core and gtest_main (and
#     gmock), registered as one CTest test <name>.
#
#   kelva_add_program(NAME <name> SOURCES <files...> [CORE])
#     A helper program for multi-process tests, built into KELVA_PROGRAM_DIR.
#     It links the shared library (a host as the users build it), or with CORE
#     the static kelvaplus_core and its internal headers.

set(KELVA_PROGRAM_DIR "${CMAKE_BINARY_DIR}/programs")
set(KELVA_TEST_WORK_DIR "${CMAKE_BINARY_DIR}/test-work")
set(KELVA_NETNS_RUN "${PROJECT_SOURCE_DIR}/scripts/netns-run.sh")
set(KELVA_WINEPREFIX "${PROJECT_SOURCE_DIR}/build/wineprefix" CACHE PATH "Wine prefix of the Windows tests")

# Every program is a dependency of every test executable.
add_custom_target(kelva_programs)

# Paths as the test executables see them: under Wine the Unix root is drive Z:.
function(kelva_test_path out path)
  if(CMAKE_CROSSCOMPILING AND WIN32)
    set(${out} "Z:${path}" PARENT_SCOPE)
  else()
    set(${out} "${path}" PARENT_SCOPE)
  endif()
endfunction()

if(WIN32)
  set(KELVA_TEST_EXE_SUFFIX ".exe")
else()
  set(KELVA_TEST_EXE_SUFFIX "")
endif()

function(kelva_add_test_executable)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "SOURCES")
  set(name "${arg_NAME}")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE kelvaplus_core GTest::gmock GTest::gtest_main kelva_warnings)
  if(TARGET kelva_test_support)
    target_link_libraries(${name} PRIVATE kelva_test_support)
  endif()
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  if(WIN32)
    # No mingw runtime DLLs next to the executable under Wine.
    target_link_options(${name} PRIVATE -static)
  endif()
  add_dependencies(${name} kelva_programs kelvaplus)

  kelva_test_path(program_dir "${KELVA_PROGRAM_DIR}")
  kelva_test_path(library "$<TARGET_FILE:kelvaplus>")
  kelva_test_path(source_dir "${PROJECT_SOURCE_DIR}")
  kelva_test_path(build_dir "${CMAKE_BINARY_DIR}")
  set(paths
    KELVA_TEST_PROGRAM_DIR=${program_dir}
    KELVA_TEST_EXE_SUFFIX=${KELVA_TEST_EXE_SUFFIX}
    KELVA_TEST_LIBRARY=${library}
    KELVA_TEST_SOURCE_DIR=${source_dir}
    KELVA_TEST_BUILD_DIR=${build_dir})
  foreach(item IN LISTS paths)
    string(REGEX MATCH "^[^=]*" key "${item}")
    string(REGEX REPLACE "^[^=]*=" "" value "${item}")
    target_compile_definitions(${name} PRIVATE "${key}=\"${value}\"")
  endforeach()

  set(work "${KELVA_TEST_WORK_DIR}/${name}")
  file(MAKE_DIRECTORY "${work}")
  # The launcher runs the executable in a network namespace of its own (see
  # scripts/netns-run.sh); under Wine in the namespace of the wineserver.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    add_test(NAME ${name} COMMAND sh "${KELVA_NETNS_RUN}" --emulator ${CMAKE_CROSSCOMPILING_EMULATOR} --
                                  "$<TARGET_FILE:${name}>")
  else()
    add_test(NAME ${name} COMMAND sh "${KELVA_NETNS_RUN}" -- "$<TARGET_FILE:${name}>")
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${KELVA_TEST_TIMEOUT}
    WORKING_DIRECTORY "${work}"
    ENVIRONMENT "${paths}"
    LABELS "unit;${KELVA_PLATFORM_DIR}")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # One wineserver, one namespace, fixed ports: Wine tests run one at a time.
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "WINEPREFIX=${KELVA_WINEPREFIX}" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=")
  endif()
endfunction()

function(kelva_add_program)
  cmake_parse_arguments(PARSE_ARGV 0 arg "CORE" "NAME" "SOURCES")
  set(name "${arg_NAME}")
  add_executable(${name} ${arg_SOURCES})
  if(arg_CORE)
    target_link_libraries(${name} PRIVATE kelvaplus_core kelva_warnings)
  else()
    target_link_libraries(${name} PRIVATE kelvaplus kelva_warnings)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KELVA_PROGRAM_DIR}")
  if(WIN32)
    target_link_options(${name} PRIVATE -static)
  endif()
  add_dependencies(kelva_programs ${name})
endfunction()
