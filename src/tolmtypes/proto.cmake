# tolm_protoc(<out-var> <file.proto>...): compiles the .proto files of the current folder into C++
# under the matching build folder, so that "src/<folder>/<name>.pb.h" includes from the root.
# The generated code is built without our warning flags.
find_package(Protobuf REQUIRED)

function(tolm_protoc out)
  set(generated)
  foreach(proto IN LISTS ARGN)
    get_filename_component(stem ${proto} NAME_WE)
    set(cc ${CMAKE_CURRENT_BINARY_DIR}/${stem}.pb.cc)
    set(h ${CMAKE_CURRENT_BINARY_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND protobuf::protoc --proto_path=${CMAKE_CURRENT_SOURCE_DIR}
              --cpp_out=${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${proto}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${proto} protobuf::protoc
      COMMENT "protoc ${proto}"
      VERBATIM)
    set_source_files_properties(${cc} PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-w")
    list(APPEND generated ${cc})
  endforeach()
  set(${out} ${generated} PARENT_SCOPE)
endfunction()
