# One static library per layer, halvorn_<layer>, from src/<layer>/; the platform seam's
# implementation is chosen by file suffix (…_posix.cpp / …_win32.cpp), never by #ifdef.
#
# A layer sees only its own headers and those of the layers it may include: each layer's headers
# are published from a folder of their own (build/layers/<layer>/<layer> → src/<layer>), and the
# dependencies below are PRIVATE, so an include against the allowed arrows fails to compile.

# halvorn_layer(<layer> [USES <layer>...] [LIBS <library>...] [PUBLIC_LIBS <library>...])
function(halvorn_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;LIBS;PUBLIC_LIBS")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${layer}/*.cpp)
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  set(target halvorn_${layer})
  add_library(${target} STATIC ${srcs})
  set(root ${CMAKE_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${layer})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${layer} ${root}/${layer} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
  target_compile_options(${target} PRIVATE ${HALVORN_WARNINGS})
  foreach(used IN LISTS arg_USES)
    target_link_libraries(${target} PRIVATE halvorn_${used})
  endforeach()
  target_link_libraries(${target} PRIVATE ${arg_LIBS} PUBLIC ${arg_PUBLIC_LIBS})
  if(WIN32)
    target_compile_definitions(${target} PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                                _WIN32_WINNT=0x0A00)
  endif()
endfunction()

if(WIN32)
  set(HALVORN_SYSTEM_LIBS ws2_32 iphlpapi advapi32 userenv wintrust crypt32)
endif()

# The allowed arrows, bottom up. Third-party types that a layer's headers show travel with it:
# the wire contract and grpc::Status with rpc.
halvorn_layer(common PUBLIC_LIBS Threads::Threads)
halvorn_layer(platform USES common LIBS ${HALVORN_SYSTEM_LIBS})
halvorn_layer(logger USES platform common)
halvorn_layer(rpc USES common PUBLIC_LIBS halvorn_proto)
halvorn_layer(managedconfig USES logger platform common)
halvorn_layer(handler USES rpc platform common LIBS re2::re2)
halvorn_layer(server USES rpc handler managedconfig logger platform common)
halvorn_layer(winsvc USES logger platform common)
halvorn_layer(entry USES winsvc server logger platform common)

add_executable(halvorn-pm ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_compile_options(halvorn-pm PRIVATE ${HALVORN_WARNINGS})
target_link_libraries(halvorn-pm PRIVATE halvorn_entry halvorn_logger halvorn_platform
                                         halvorn_common protobuf::libprotobuf)
if(WIN32)
  target_link_options(halvorn-pm PRIVATE -static)
endif()

# Everything at once, for tests, benchmarks and tools that look inside every layer.
add_library(halvorn_core INTERFACE)
target_include_directories(halvorn_core INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(halvorn_core INTERFACE halvorn_entry halvorn_winsvc halvorn_server
                                             halvorn_handler halvorn_managedconfig halvorn_rpc
                                             halvorn_logger halvorn_platform halvorn_common
                                             re2::re2 ${HALVORN_SYSTEM_LIBS})
