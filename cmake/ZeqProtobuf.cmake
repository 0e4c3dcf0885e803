# protoc always runs on the build machine; the runtime library is Debian's on
# Linux and our own static mingw build on Windows.
find_program(ZEQ_PROTOC protoc NO_CMAKE_FIND_ROOT_PATH REQUIRED)

if(WIN32)
  if(NOT ZEQ_PROTOBUF_MINGW_PREFIX OR NOT EXISTS "${ZEQ_PROTOBUF_MINGW_PREFIX}/lib/libprotobuf.a")
    message(FATAL_ERROR "ZEQ_PROTOBUF_MINGW_PREFIX must point at a mingw protobuf build "
                        "(scripts/build-protobuf-mingw.sh makes one)")
  endif()
  add_library(zeq_protobuf_runtime STATIC IMPORTED)
  set_target_properties(zeq_protobuf_runtime PROPERTIES
    IMPORTED_LOCATION "${ZEQ_PROTOBUF_MINGW_PREFIX}/lib/libprotobuf.a"
    INTERFACE_INCLUDE_DIRECTORIES "${ZEQ_PROTOBUF_MINGW_PREFIX}/include")
else()
  find_package(Protobuf REQUIRED)
  add_library(zeq_protobuf_runtime INTERFACE)
  target_link_libraries(zeq_protobuf_runtime INTERFACE protobuf::libprotobuf)
endif()

# protobuf 3.21's C++ generator emits a field named `descriptor` as an accessor
# that collides with the static `descriptor()` every message has, and the code
# does not compile. The hosted session schema has such a field
# (SessionDataPlaneResponse.descriptor = 4). We compile a copy in which only
# that field's name gets a trailing underscore: number, type and therefore the
# wire format are unchanged, and the schema in proto/ stays as it is.
function(zeq_proto_compilable_copy source out_var)
  file(READ "${source}" text)
  set(pattern "SessionDataPlaneDescriptor descriptor = 4;")
  string(FIND "${text}" "${pattern}" at)
  if(at EQUAL -1)
    set(${out_var} "${source}" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "${pattern}" "SessionDataPlaneDescriptor descriptor_ = 4;" text "${text}")
  get_filename_component(file_name "${source}" NAME)
  set(copy "${CMAKE_CURRENT_BINARY_DIR}/proto-compilable/${file_name}")
  file(WRITE "${copy}.tmp" "${text}")
  file(COPY_FILE "${copy}.tmp" "${copy}" ONLY_IF_DIFFERENT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  set(${out_var} "${copy}" PARENT_SCOPE)
endfunction()

# zeq_proto_library(<target> <proto files...>): generated C++ in a static library.
function(zeq_proto_library target)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
  file(MAKE_DIRECTORY "${out_dir}")
  set(sources)
  foreach(proto ${ARGN})
    get_filename_component(abs "${proto}" ABSOLUTE)
    get_filename_component(name "${abs}" NAME_WE)
    zeq_proto_compilable_copy("${abs}" abs)
    get_filename_component(dir "${abs}" DIRECTORY)
    add_custom_command(
      OUTPUT "${out_dir}/${name}.pb.cc" "${out_dir}/${name}.pb.h"
      COMMAND "${ZEQ_PROTOC}" -I "${dir}" --cpp_out "${out_dir}" "${abs}"
      DEPENDS "${abs}"
      COMMENT "protoc ${name}.proto"
      VERBATIM)
    list(APPEND sources "${out_dir}/${name}.pb.cc")
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} SYSTEM PUBLIC "${out_dir}")
  target_link_libraries(${target} PUBLIC zeq_protobuf_runtime)
endfunction()
