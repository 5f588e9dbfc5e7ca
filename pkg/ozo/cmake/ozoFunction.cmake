# ozo_add_function(): a function executable and its deployable archive in
# one call.
#
#   ozo_add_function(NAME
#                    [SOURCES source...]
#                    [LIBRARIES library...]
#                    [HANDLER_LIBRARIES library...]
#                    [DYNAMIC])
#
# Builds the executable NAME and the archive NAME.zip beside it (target
# NAME_package, part of `all`; the path is NAME's OZO_PACKAGE_FILE
# property). The archive holds the executable at its root, named NAME, and
# nothing else a worker machine may lack; the host runs it from the
# unpacked directory, its code root.
#
# - SOURCES are compiled into the executable itself, so every handler they
#   register is linked in: a registration in a member of a static archive
#   is dropped, because nothing refers to it. Without a `main` of their
#   own, ozo's (which calls ozo::Main) is used.
# - LIBRARIES are linked as target_link_libraries would. OBJECT libraries
#   keep their registrations; static ones lose them.
# - HANDLER_LIBRARIES are static libraries that register handlers: they are
#   linked whole, every member kept.
# - The SOURCES get debug information in every build type, so stack dumps
#   name their files and lines (use RelWithDebInfo for the rest too). The
#   executable is not stripped: the dumps read its debug information.
# - By default the executable is linked fully static (-static, libdw's
#   archives; Debian: libdw-dev libelf-dev zlib1g-dev liblzma-dev
#   libbz2-dev libzstd-dev): one file that needs no shared library and
#   starts fastest. With DYNAMIC, or when the build uses a sanitizer (whose
#   runtime cannot be linked statically), it is linked dynamically with an
#   RPATH of $ORIGIN, and the archive carries every shared library it loads
#   beside it except the C library's own (libc, libm, the loader, ...),
#   which the worker machine has; it must be a glibc at least as new as
#   the building machine's.
include_guard(GLOBAL)

function(ozo_add_function name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "DYNAMIC" "" "SOURCES;LIBRARIES;HANDLER_LIBRARIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ozo_add_function(${name}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES AND NOT arg_LIBRARIES AND NOT arg_HANDLER_LIBRARIES)
    message(FATAL_ERROR "ozo_add_function(${name}): no SOURCES, LIBRARIES or HANDLER_LIBRARIES")
  endif()

  add_executable(${name} ${arg_SOURCES})
  target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug,RelWithDebInfo>>:-g>)
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  foreach(library IN LISTS arg_HANDLER_LIBRARIES)
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
  endforeach()
  # ozo::main last: its `main` is taken only when nothing before defines one.
  target_link_libraries(${name} PRIVATE ozo::ozo ozo::main)

  set(dynamic ${arg_DYNAMIC})
  if(NOT dynamic)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}} ${CMAKE_EXE_LINKER_FLAGS}")
    # OZO_SANITIZE: ozo's own sanitizer build, which puts its flags on
    # targets rather than in CMAKE_CXX_FLAGS.
    if(flags MATCHES "-fsanitize=" OR OZO_SANITIZE OR OZO_BUILD_FUZZERS)
      message(STATUS "ozo_add_function(${name}): linked dynamically: the build uses a sanitizer")
      set(dynamic ON)
    endif()
    get_target_property(missing ozo::libdw OZO_ARCHIVES_MISSING)
    if(NOT dynamic AND missing)
      message(FATAL_ERROR "ozo_add_function(${name}): a static function needs libdw's archives; "
                          "not found: ${missing} (Debian: libdw-dev libelf-dev "
                          "zlib1g-dev liblzma-dev libbz2-dev libzstd-dev), or use DYNAMIC")
    endif()
  endif()
  if(dynamic)
    # DT_RPATH rather than DT_RUNPATH: it applies to the libraries' own
    # dependencies too (libdw's libelf, ...), which are beside it as well.
    set_target_properties(${name} PROPERTIES BUILD_RPATH "\$ORIGIN" INSTALL_RPATH "\$ORIGIN")
    target_link_options(${name} PRIVATE LINKER:--disable-new-dtags)
  else()
    set_target_properties(${name} PROPERTIES OZO_LINK_STATIC ON)
    # Dropping unreferenced sections packs what a start touches into fewer
    # pages; registrations are kept, as .init_array roots them.
    target_link_options(${name} PRIVATE -static LINKER:--gc-sections)
  endif()

  # Where ozo is a subproject, its invoker is built with the functions, so
  # that the author's tests can run them through ozo::invoke.
  if(TARGET ozo-invoke)
    add_dependencies(${name} ozo-invoke)
  endif()

  set(archive "${CMAKE_CURRENT_BINARY_DIR}/${name}.zip")
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ozoPackage.cmake")
  add_custom_command(
    OUTPUT "${archive}"
    COMMAND "${CMAKE_COMMAND}" "-DEXECUTABLE=$<TARGET_FILE:${name}>"
            "-DSTAGE=${CMAKE_CURRENT_BINARY_DIR}/${name}.package" "-DARCHIVE=${archive}"
            "-DBUNDLE_LIBRARIES=${dynamic}" -P "${script}"
    DEPENDS ${name} "${script}"
    COMMENT "Packaging function ${name} into ${name}.zip"
    VERBATIM)
  add_custom_target(${name}_package ALL DEPENDS "${archive}")
  set_target_properties(${name} PROPERTIES OZO_PACKAGE_FILE "${archive}")
endfunction()

# ozo_add_container(), the function's OCI image.
include("${CMAKE_CURRENT_LIST_DIR}/ozoContainer.cmake")
