find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(Boost 1.81 EXACT REQUIRED)

add_library(vireo_deps INTERFACE)
add_library(vireo::deps ALIAS vireo_deps)
# RE2 is not among them: only the log pattern module links it.
target_link_libraries(vireo_deps INTERFACE
  Boost::headers OpenSSL::SSL OpenSSL::Crypto fmt::fmt
  nlohmann_json::nlohmann_json Threads::Threads ${CMAKE_DL_LIBS})
