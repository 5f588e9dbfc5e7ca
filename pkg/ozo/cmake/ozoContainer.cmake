# ozo_add_container(): an OCI image of one function behind ozo-invoke's
# HTTP endpoint, for container platforms (Knative, OpenFaaS, podman).
#
#   ozo_add_container(NAME
#                     FUNCTION target
#                     [HANDLER name]
#                     [WORKERS n]
#                     [SERVE_OPTIONS option...])
#
# Builds NAME.oci.tar beside the function target's own files (target
# NAME, part of `all`; the path is NAME's OZO_IMAGE_FILE property): an OCI
# image archive, as `skopeo copy oci-archive:NAME.oci.tar ...` or `podman
# load` read it, made by CMake alone (no daemon, no engine). Its one layer
# holds /ozo/ozo-invoke (without its debug information), the function's
# executable as /ozo/<its name> (with its own, for stack dumps), and
# exactly the shared libraries the two load, at the paths their loader
# looks in (glibc and the loader itself included: the image has no other
# base); a fully static function adds nothing but itself. The entrypoint,
# in exec form (no shell), is
#
#   /ozo/ozo-invoke --serve container [--handler HANDLER] [--workers WORKERS]
#                   SERVE_OPTIONS... /ozo/<function>
#
# which listens on all interfaces on $PORT, 8080 when unset. The image
# exposes 8080/tcp, runs as the unprivileged user 65532:65532, and is
# labelled with ozo's version (dev.ozo.version) and the handler.
include_guard(GLOBAL)

function(ozo_add_container name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FUNCTION;HANDLER;WORKERS" "SERVE_OPTIONS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ozo_add_container(${name}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_FUNCTION OR NOT TARGET "${arg_FUNCTION}")
    message(FATAL_ERROR "ozo_add_container(${name}): FUNCTION must name an executable target")
  endif()
  if(DEFINED arg_WORKERS AND NOT arg_WORKERS MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "ozo_add_container(${name}): WORKERS must be a positive number, not \"${arg_WORKERS}\"")
  endif()
  if(TARGET ozo-invoke)
    set(invoke ozo-invoke)
  else()
    set(invoke ozo::invoke)
  endif()
  get_target_property(version ${invoke} OZO_VERSION)

  set(serve --serve container)
  if(arg_HANDLER)
    list(APPEND serve --handler "${arg_HANDLER}")
  endif()
  if(arg_WORKERS)
    list(APPEND serve --workers "${arg_WORKERS}")
  endif()
  list(APPEND serve ${arg_SERVE_OPTIONS})

  # The platform names its architecture as Go does.
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" architecture)
  if(architecture MATCHES "^(x86_64|amd64)$")
    set(architecture amd64)
  elseif(architecture MATCHES "^(aarch64|arm64)$")
    set(architecture arm64)
  endif()

  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ozoImage.cmake")
  get_target_property(directory ${arg_FUNCTION} BINARY_DIR)
  set(image "${directory}/${name}.oci.tar")
  # The arguments as a script of their own: lists and generator
  # expressions pass whole, without a command line's quoting.
  set(arguments "${CMAKE_CURRENT_BINARY_DIR}/${name}.image-$<CONFIG>.cmake")
  file(GENERATE OUTPUT "${arguments}" CONTENT "set(FUNCTION [==[$<TARGET_FILE:${arg_FUNCTION}>]==])
set(INVOKE [==[$<TARGET_FILE:${invoke}>]==])
set(SERVE [==[${serve}]==])
set(HANDLER [==[${arg_HANDLER}]==])
set(STRIP [==[${CMAKE_STRIP}]==])
set(OZO_VERSION [==[${version}]==])
set(ARCHITECTURE [==[${architecture}]==])
set(STAGE [==[${CMAKE_CURRENT_BINARY_DIR}/${name}.image]==])
set(IMAGE [==[${image}]==])
")
  add_custom_command(
    OUTPUT "${image}"
    COMMAND "${CMAKE_COMMAND}" "-DARGUMENTS=${arguments}" -P "${script}"
    DEPENDS ${arg_FUNCTION} ${invoke} "${script}" "${arguments}"
    COMMENT "Building the OCI image ${name}.oci.tar of ${arg_FUNCTION}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${image}")
  set_target_properties(${name} PROPERTIES OZO_IMAGE_FILE "${image}")
endfunction()
