# Warnings for our own code only; third-party headers come in as SYSTEM.
set(ZANDREL_WARNINGS -Wall -Wextra)

# zandrel_library(name DIR folder [FILES stems...] [EXCLUDE stems...] DEPS targets...)
# A static library of the .cpp files directly inside folder (not its subfolders); FILES keeps only
# the named stems ("ProductKey" for ProductKey.cpp, "StlUtils" for a header without a source file,
# StlUtils.h), EXCLUDE leaves the named stems out, so that one folder can hold two layers. A project dependency (zandrel_*) must be declared before the library
# that needs it: libraries are declared in layer order, and a later one is an error, not a silent
# omission.
function(zandrel_library name)
  cmake_parse_arguments(ARG "" "DIR" "FILES;EXCLUDE;DEPS" ${ARGN})
  set(sources)
  if(ARG_FILES)
    foreach(stem ${ARG_FILES})
      set(base ${PROJECT_SOURCE_DIR}/${ARG_DIR}/${stem})
      if(EXISTS ${base}.cpp)
        list(APPEND sources ${base}.cpp)
      elseif(EXISTS ${base}.h)
        list(APPEND sources ${base}.h)
      else()
        message(FATAL_ERROR "${name}: ${ARG_DIR} has neither ${stem}.cpp nor ${stem}.h")
      endif()
    endforeach()
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
    foreach(stem ${ARG_EXCLUDE})
      list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/${ARG_DIR}/${stem}.cpp)
    endforeach()
  endif()
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZANDREL_WARNINGS})
  target_compile_definitions(${name} PUBLIC ZANDREL_SOURCE_ROOT="${PROJECT_SOURCE_DIR}/")
  foreach(dep ${ARG_DEPS})
    if(dep MATCHES "^zandrel_" AND NOT TARGET ${dep})
      message(FATAL_ERROR "${name} needs ${dep}, which is not declared before it")
    endif()
    target_link_libraries(${name} PUBLIC ${dep})
  endforeach()
endfunction()

# zandrel_test(name SOURCES files... DEPS targets... [LABELS labels...] [RESOURCE_LOCK name])
# One GoogleTest executable registered with CTest case by case.
function(zandrel_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZANDREL_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZANDREL_SOURCE_ROOT="${PROJECT_SOURCE_DIR}/"
    ZANDREL_BINARY_ROOT="${PROJECT_BINARY_DIR}/")
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}"
    RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
endfunction()
