# Every dependency comes from Debian's packages (scripts/setup.sh installs them).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem)
find_package(Poco REQUIRED COMPONENTS Foundation Net NetSSL Crypto)
find_package(LibArchive REQUIRED)

find_path(RAPIDXML_INCLUDE_DIR rapidxml.hpp PATH_SUFFIXES rapidxml REQUIRED)
add_library(Rapidxml::Rapidxml INTERFACE IMPORTED)
target_include_directories(Rapidxml::Rapidxml SYSTEM INTERFACE ${RAPIDXML_INCLUDE_DIR})

if(ZANDREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# property_tree's JSON parser pulls in boost/bind.hpp, which otherwise prints a deprecation note.
add_compile_definitions(BOOST_BIND_GLOBAL_PLACEHOLDERS)
