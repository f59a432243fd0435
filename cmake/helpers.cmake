# Every *_test.cpp in a directory becomes its own test executable, so new
# tests need no edit here.
function(vx_add_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT VX_TESTS)
    return()
  endif()
  include(GoogleTest)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
    if(VX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ 12 under -fsanitize=address reports false maybe-uninitialized
      # warnings inside <regex>, which tests use to read the tools' output;
      # the plain build keeps the warning.
      target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
    endif()
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      PROPERTIES ENVIRONMENT "VX_BUILD_DIR=${CMAKE_BINARY_DIR}"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# Every *_fuzz.cpp in a directory becomes a libFuzzer target.
function(vx_add_fuzzers dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT VX_FUZZ)
    return()
  endif()
  file(GLOB targets CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
  foreach(src ${targets})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    # The helpers every harness may share (fuzz_quiet.h).
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/components/libvx/fuzz)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endforeach()
endfunction()
