# Script mode (cmake -P), run by ozo_add_function's NAME_package target:
# stages EXECUTABLE (and, with BUNDLE_LIBRARIES, the shared libraries it
# loads, glibc's own excepted) in the empty directory STAGE and zips the
# directory's contents into ARCHIVE, the executable at its root.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")
get_filename_component(executable_name "${EXECUTABLE}" NAME)
file(COPY "${EXECUTABLE}" DESTINATION "${STAGE}")
set(members "${executable_name}")

if(BUNDLE_LIBRARIES)
  file(GET_RUNTIME_DEPENDENCIES
       EXECUTABLES "${EXECUTABLE}"
       RESOLVED_DEPENDENCIES_VAR libraries
       UNRESOLVED_DEPENDENCIES_VAR unresolved
       # The C library and the loader, which every glibc machine has and
       # which must match each other: never carried.
       POST_EXCLUDE_REGEXES
         "/ld-linux[^/]*$" "/libc\\.so" "/libm\\.so" "/libpthread\\.so" "/libdl\\.so"
         "/librt\\.so" "/libresolv\\.so" "/libutil\\.so" "/libmvec\\.so")
  if(unresolved)
    message(FATAL_ERROR "${executable_name} needs libraries that were not found: ${unresolved}")
  endif()
  foreach(library IN LISTS libraries)
    # Under the name the executable asks for (the soname), with the
    # contents of the file it links to.
    get_filename_component(soname "${library}" NAME)
    file(REAL_PATH "${library}" real)
    file(COPY_FILE "${real}" "${STAGE}/${soname}")
    list(APPEND members "${soname}")
  endforeach()
endif()

file(REMOVE "${ARCHIVE}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${ARCHIVE}" --format=zip -- ${members}
                WORKING_DIRECTORY "${STAGE}" COMMAND_ERROR_IS_FATAL ANY)
