# The wire contract, generated at build time from proto/ (never committed).
set(HALVORN_PROTO_DIR ${CMAKE_SOURCE_DIR}/proto)
set(HALVORN_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
set(HALVORN_PROTOS
  core/language/language.proto
  core/status/status.proto
  halvorn/pm/common/v1/common.proto
  halvorn/pm/windows/v1/windows.proto)

set(proto_srcs)
foreach(p ${HALVORN_PROTOS})
  string(REGEX REPLACE "\\.proto$" "" stem ${p})
  set(outs ${HALVORN_GEN_DIR}/${stem}.pb.cc ${HALVORN_GEN_DIR}/${stem}.pb.h)
  set(grpc_args)
  if(p STREQUAL "halvorn/pm/windows/v1/windows.proto")
    list(APPEND outs ${HALVORN_GEN_DIR}/${stem}.grpc.pb.cc ${HALVORN_GEN_DIR}/${stem}.grpc.pb.h)
    set(grpc_args --grpc_out=${HALVORN_GEN_DIR} --plugin=protoc-gen-grpc=${HALVORN_GRPC_PLUGIN})
  endif()
  add_custom_command(
    OUTPUT ${outs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${HALVORN_GEN_DIR}
    COMMAND ${HALVORN_PROTOC} -I${HALVORN_PROTO_DIR} --cpp_out=${HALVORN_GEN_DIR} ${grpc_args}
            ${HALVORN_PROTO_DIR}/${p}
    DEPENDS ${HALVORN_PROTO_DIR}/${p}
    COMMENT "protoc ${p}"
    VERBATIM)
  list(APPEND proto_srcs ${outs})
endforeach()

add_library(halvorn_proto STATIC ${proto_srcs})
target_include_directories(halvorn_proto SYSTEM PUBLIC ${HALVORN_GEN_DIR})
target_link_libraries(halvorn_proto PUBLIC protobuf::libprotobuf ${HALVORN_GRPCXX})
