# Script mode (cmake -P), run by ozo_add_container's target: builds the OCI
# image archive IMAGE from the file ARGUMENTS (FUNCTION, INVOKE, SERVE,
# HANDLER, STRIP, OZO_VERSION, ARCHITECTURE, STAGE, IMAGE; ozoContainer.cmake
# writes it). Every file gets one fixed time stamp and the archives' members
# a fixed order, so one build's inputs give one image digest.
cmake_minimum_required(VERSION 3.25)
include("${ARGUMENTS}")

set(mtime "1970-01-01 00:00:00 UTC")
file(REMOVE_RECURSE "${STAGE}")
set(root "${STAGE}/root")
set(layout "${STAGE}/layout")
file(MAKE_DIRECTORY "${root}/ozo" "${layout}/blobs/sha256")

get_filename_component(function_name "${FUNCTION}" NAME)
file(COPY_FILE "${INVOKE}" "${root}/ozo/ozo-invoke")
file(COPY_FILE "${FUNCTION}" "${root}/ozo/${function_name}")
# ozo-invoke's own debug information serves no stack dump of the
# function's: most of its size, left out. The function keeps its own.
if(STRIP)
  execute_process(COMMAND "${STRIP}" --strip-debug "${root}/ozo/ozo-invoke" COMMAND_ERROR_IS_FATAL ANY)
endif()

# Every shared library the two executables load, at the path the loader
# found it under on this machine (a directory it searches by default), and
# the loader at the path the executables name (PT_INTERP, the one
# absolute path in .interp).
file(GET_RUNTIME_DEPENDENCIES
     EXECUTABLES "${INVOKE}" "${FUNCTION}"
     RESOLVED_DEPENDENCIES_VAR libraries
     UNRESOLVED_DEPENDENCIES_VAR unresolved)
if(unresolved)
  message(FATAL_ERROR "the image's executables need libraries that were not found: ${unresolved}")
endif()
set(interpreter "")
foreach(executable IN ITEMS "${INVOKE}" "${FUNCTION}")
  file(STRINGS "${executable}" found REGEX "^/[!-~]*/ld-[!-~]*\\.so[.0-9]*$" LIMIT_COUNT 1)
  if(found)
    set(interpreter "${found}")
  endif()
endforeach()
if(libraries AND NOT interpreter)
  message(FATAL_ERROR "the image's executables load libraries but name no loader")
endif()
if(interpreter)
  get_filename_component(interpreter_name "${interpreter}" NAME)
  file(REAL_PATH "${interpreter}" real)
  get_filename_component(directory "${root}${interpreter}" DIRECTORY)
  file(MAKE_DIRECTORY "${directory}")
  file(COPY_FILE "${real}" "${root}${interpreter}")
endif()
foreach(library IN LISTS libraries)
  get_filename_component(library_name "${library}" NAME)
  if(library_name STREQUAL interpreter_name)
    continue()
  endif()
  file(REAL_PATH "${library}" real)
  get_filename_component(directory "${root}${library}" DIRECTORY)
  file(MAKE_DIRECTORY "${directory}")
  file(COPY_FILE "${real}" "${root}${library}")
endforeach()

# The layer: the root's top-level entries, readable and runnable by the
# unprivileged user.
file(GLOB top RELATIVE "${root}" "${root}/*")
list(SORT top)
execute_process(COMMAND chmod -R a+rX,go-w "${root}" COMMAND_ERROR_IS_FATAL ANY)
set(layer_tar "${STAGE}/layer.tar")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${layer_tar}" --format=gnutar "--mtime=${mtime}" -- ${top}
                WORKING_DIRECTORY "${root}" COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 "${layer_tar}" diff_id)
# gzip -n leaves out the name and time: the same layer, the same blob.
find_program(OZO_GZIP gzip)
if(OZO_GZIP)
  execute_process(COMMAND "${OZO_GZIP}" -n -9 -c "${layer_tar}" OUTPUT_FILE "${layer_tar}.gz" COMMAND_ERROR_IS_FATAL ANY)
  set(layer_file "${layer_tar}.gz")
  set(layer_type "application/vnd.oci.image.layer.v1.tar+gzip")
else()
  set(layer_file "${layer_tar}")
  set(layer_type "application/vnd.oci.image.layer.v1.tar")
endif()

# A blob in the layout, named by its digest: blob(FILE DIGEST_VAR SIZE_VAR).
function(blob file digest_var size_var)
  file(SHA256 "${file}" digest)
  file(SIZE "${file}" size)
  file(COPY_FILE "${file}" "${layout}/blobs/sha256/${digest}")
  set(${digest_var} "sha256:${digest}" PARENT_SCOPE)
  set(${size_var} ${size} PARENT_SCOPE)
endfunction()

# TEXT as a JSON string, quotes included, into VAR.
function(json_string var text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${var} "\"${text}\"" PARENT_SCOPE)
endfunction()

blob("${layer_file}" layer_digest layer_size)

set(entrypoint "")
foreach(argument IN ITEMS /ozo/ozo-invoke ${SERVE} "/ozo/${function_name}")
  json_string(quoted "${argument}")
  list(APPEND entrypoint "${quoted}")
endforeach()
list(JOIN entrypoint "," entrypoint)
json_string(version "${OZO_VERSION}")
json_string(handler "${HANDLER}")
json_string(title "${function_name}")
set(config "{\"architecture\":\"${ARCHITECTURE}\",\"os\":\"linux\",\"config\":{\"User\":\"65532:65532\",\
\"ExposedPorts\":{\"8080/tcp\":{}},\"Entrypoint\":[${entrypoint}],\"WorkingDir\":\"/ozo\",\
\"Labels\":{\"dev.ozo.version\":${version},\"dev.ozo.handler\":${handler},\"org.opencontainers.image.title\":${title}}},\
\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[\"sha256:${diff_id}\"]},\
\"history\":[{\"created_by\":\"ozo_add_container\"}]}")
file(WRITE "${STAGE}/config.json" "${config}")
blob("${STAGE}/config.json" config_digest config_size)

set(manifest "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\
\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"${config_digest}\",\"size\":${config_size}},\
\"layers\":[{\"mediaType\":\"${layer_type}\",\"digest\":\"${layer_digest}\",\"size\":${layer_size}}]}")
file(WRITE "${STAGE}/manifest.json" "${manifest}")
blob("${STAGE}/manifest.json" manifest_digest manifest_size)

file(WRITE "${layout}/oci-layout" "{\"imageLayoutVersion\":\"1.0.0\"}")
file(WRITE "${layout}/index.json" "{\"schemaVersion\":2,\"manifests\":[{\
\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"${manifest_digest}\",\"size\":${manifest_size},\
\"annotations\":{\"org.opencontainers.image.ref.name\":\"latest\"}}]}")

file(REMOVE "${IMAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${IMAGE}" --format=pax "--mtime=${mtime}" --
                        oci-layout index.json blobs
                WORKING_DIRECTORY "${layout}" COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE "${STAGE}")
