# The server side of the generator: embedding an API document and generating a server from it.
find_package(yaml-cpp REQUIRED)
find_package(ZLIB REQUIRED)
tolm_program(tolm-openapi-server-codegen SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_codegen_main.cpp
             DEPS tolm_lib_openapi_document yaml-cpp ZLIB::ZLIB)

# tolm_openapi_server(<document.yaml> NAMESPACE <c++ namespace> [DEPS targets...] [TEST_DEPS targets...]
#                     [TEST_LABELS labels...])
# The current folder's module embeds the document (document.gen.cpp, with the compact JSON as
# document.json beside it) and holds the server generated from it (server.gen.h, server.gen.cpp).
function(tolm_openapi_server document)
  cmake_parse_arguments(S "" "NAMESPACE" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(RELATIVE_PATH prefix ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(gen ${CMAKE_CURRENT_BINARY_DIR})
  add_custom_command(
    OUTPUT ${gen}/document.json ${gen}/document.gen.cpp
    COMMAND tolm-openapi-server-codegen embed ${CMAKE_CURRENT_SOURCE_DIR}/${document} ${gen} ${S_NAMESPACE}
    DEPENDS tolm-openapi-server-codegen ${CMAKE_CURRENT_SOURCE_DIR}/${document}
    COMMENT "Embedding the API document of ${prefix}")
  add_custom_command(
    OUTPUT ${gen}/server.gen.h ${gen}/server.gen.cpp
    COMMAND tolm-openapi-server-codegen server ${gen}/document.json ${gen} ${S_NAMESPACE} ${prefix}
    DEPENDS tolm-openapi-server-codegen ${gen}/document.json
    COMMENT "Generating the server of ${prefix}")
  set(labels)
  if(S_TEST_LABELS)
    set(labels TEST_LABELS ${S_TEST_LABELS})
  endif()
  tolm_module(DEPS tolm_lib_openapi_server ${S_DEPS}
              EXTRA_SOURCES ${gen}/document.gen.cpp ${gen}/server.gen.cpp ${gen}/server.gen.h
              TEST_DEPS ${S_TEST_DEPS} ${labels})
endfunction()
