# The top-level build's settings, put on ozo's own targets rather than on
# directories, so that nothing reaches a target ozo did not define.

# Applies the settings to every target defined in `dir` and below it.
function(ozo_apply_build_settings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      _ozo_apply_to_target(${target} ${type})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    ozo_apply_build_settings(${subdir})
  endforeach()
endfunction()

function(_ozo_apply_to_target target type)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(OZO_BUILD_FUZZERS)
    # Coverage instrumentation for the code the fuzzers link.
    target_compile_options(${target} PRIVATE
      -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  elseif(OZO_SANITIZE)
    target_compile_options(${target} PRIVATE
      -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  endif()
  if(type STREQUAL "EXECUTABLE" OR type MATCHES "^(SHARED|MODULE)_LIBRARY$")
    if(OZO_BUILD_FUZZERS OR OZO_SANITIZE)
      target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    elseif(OZO_STATIC_EXECUTABLES AND type STREQUAL "EXECUTABLE")
      # OZO_KEEP_DYNAMIC: host tools whose libraries have no archives here.
      get_target_property(keep_dynamic ${target} OZO_KEEP_DYNAMIC)
      if(NOT keep_dynamic)
        target_link_options(${target} PRIVATE -static)
      endif()
    endif()
  endif()
endfunction()
