# Third-party libraries: Debian's packages on Linux, the cross-built prefix for MinGW.
find_package(Threads REQUIRED)
find_package(Protobuf CONFIG QUIET)
if(NOT Protobuf_FOUND)
  find_package(Protobuf REQUIRED)
endif()
find_package(gRPC CONFIG REQUIRED)
find_package(re2 CONFIG QUIET)
if(NOT TARGET re2::re2)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  add_library(re2::re2 ALIAS PkgConfig::RE2)
endif()

if(WIN32)
  set(HALVORN_GRPCXX gRPC::grpc++_unsecure)
else()
  set(HALVORN_GRPCXX gRPC::grpc++)
endif()

# Code generators always run on the build machine.
find_program(HALVORN_PROTOC protoc REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(HALVORN_GRPC_PLUGIN grpc_cpp_plugin REQUIRED NO_CMAKE_FIND_ROOT_PATH)
