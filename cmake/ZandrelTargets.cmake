# Warnings for our own code only; third-party headers come in as SYSTEM.
set(ZANDREL_WARNINGS -Wall -Wextra)

# zandrel_library(name DIR folder DEPS targets...)
# A static library of the .cpp files directly inside folder (not its subfolders).
function(zandrel_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZANDREL_WARNINGS})
  target_compile_definitions(${name} PUBLIC ZANDREL_SOURCE_ROOT="${PROJECT_SOURCE_DIR}/")
  foreach(dep ${ARG_DEPS})
    if(TARGET ${dep} OR NOT dep MATCHES "^zandrel_")
      target_link_libraries(${name} PUBLIC ${dep})
    endif()
  endforeach()
endfunction()

# zandrel_test(name SOURCES files... DEPS targets...)
# One GoogleTest executable registered with CTest case by case.
function(zandrel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZANDREL_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZANDREL_SOURCE_ROOT="${PROJECT_SOURCE_DIR}/"
    ZANDREL_BINARY_ROOT="${PROJECT_BINARY_DIR}/")
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
