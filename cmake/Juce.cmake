# JUCE's modules compiled once into two static libraries, instead of JUCE's own CMake
# helpers, which recompile every module for each target and need juceaide.
find_path(JUCE_MODULES_DIR juce_core/juce_core.h
  PATHS /usr/share/juce/modules /usr/share/juce /usr/include/juce/modules REQUIRED)

find_package(PkgConfig REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(Freetype REQUIRED)
find_package(X11 REQUIRED)

set(ZANDREL_JUCE_DEFINITIONS
  JUCE_STANDALONE_APPLICATION=1
  JUCE_USE_CURL=0
  JUCE_WEB_BROWSER=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_MODULE_AVAILABLE_juce_core=1
  JUCE_MODULE_AVAILABLE_juce_events=1
  JUCE_MODULE_AVAILABLE_juce_data_structures=1
  JUCE_MODULE_AVAILABLE_juce_graphics=1
  JUCE_MODULE_AVAILABLE_juce_gui_basics=1
  JUCE_INCLUDE_ZLIB_CODE=0
  JUCE_INCLUDE_PNGLIB_CODE=0
  JUCE_INCLUDE_JPEGLIB_CODE=0
  $<IF:$<CONFIG:Debug>,DEBUG=1 _DEBUG=1,NDEBUG=1>)

function(zandrel_juce_library name)
  set(sources)
  foreach(module ${ARGN})
    list(APPEND sources ${JUCE_MODULES_DIR}/${module}/${module}.cpp)
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} SYSTEM PUBLIC ${JUCE_MODULES_DIR})
  target_compile_definitions(${name} PUBLIC ${ZANDREL_JUCE_DEFINITIONS})
  target_compile_options(${name} PRIVATE -w)
endfunction()

zandrel_juce_library(zandrel_juce_core juce_core juce_events juce_data_structures)
target_link_libraries(zandrel_juce_core PUBLIC Threads::Threads ${CMAKE_DL_LIBS} ZLIB::ZLIB rt)

zandrel_juce_library(zandrel_juce_gui juce_graphics juce_gui_basics)
target_include_directories(zandrel_juce_gui SYSTEM PRIVATE ${FREETYPE_INCLUDE_DIRS})
target_link_libraries(zandrel_juce_gui PUBLIC zandrel_juce_core
  PNG::PNG JPEG::JPEG Freetype::Freetype ${X11_LIBRARIES})
