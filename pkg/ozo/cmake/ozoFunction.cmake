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
#   own, ozo's (which calls ozo::Main) is used. They are optional.
# - LIBRARIES are linked as target_link_libraries would. OBJECT libraries
#   keep their registrations; static ones lose them, so a STATIC library of
#   the project given here is warned about at configure time.
# - HANDLER_LIBRARIES are static libraries that register handlers: they are
#   linked whole, every member kept.
# - The function's own code gets debug information (-g, which changes no
#   instruction) in every build type, so stack dumps name its files and
#   lines: the SOURCES, and every OBJECT, STATIC or SHARED library of the
#   project that the function links, directly or through other libraries,
#   once the whole project is configured (imported targets and ozo's own
#   are left as they are). The executable is not stripped: the dumps read
#   its debug information.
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

# ozo's own targets are defined in this directory (where ozo is built with
# the project); the installed package's are imported.
get_filename_component(_ozo_targets_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set_property(GLOBAL PROPERTY _OZO_TARGETS_DIR "${_ozo_targets_dir}")
unset(_ozo_targets_dir)

# Debug information for `target`'s own code in the build types that do not
# give it; -g leaves the generated code unchanged. Once per target, however
# many functions link it.
function(_ozo_debug_info target)
  get_target_property(done ${target} _OZO_DEBUG_INFO)
  if(NOT done)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug,RelWithDebInfo>>:-g>)
    set_target_properties(${target} PROPERTIES _OZO_DEBUG_INFO ON)
  endif()
endfunction()

# The libraries of the project (neither imported nor ozo's) that `target`
# links, directly or through one another, appended to the list `out`.
function(_ozo_project_libraries target out)
  set(found ${${out}})
  get_property(ozo_dir GLOBAL PROPERTY _OZO_TARGETS_DIR)
  get_target_property(direct ${target} LINK_LIBRARIES)
  get_target_property(usage ${target} INTERFACE_LINK_LIBRARIES)
  foreach(item IN LISTS direct usage)
    # A static library's private dependencies reach the executable as
    # $<LINK_ONLY:...>, HANDLER_LIBRARIES as $<LINK_LIBRARY:WHOLE_ARCHIVE,...>;
    # other generator expressions are left unexplored.
    string(REGEX REPLACE "^\\$<(LINK_ONLY:|LINK_LIBRARY:[A-Z_]+,)(.*)>$" "\\2" item "${item}")
    if(NOT TARGET "${item}")
      continue()
    endif()
    get_target_property(aliased "${item}" ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    get_target_property(imported ${item} IMPORTED)
    get_target_property(type ${item} TYPE)
    get_target_property(dir ${item} SOURCE_DIR)
    if(imported OR dir STREQUAL ozo_dir OR item IN_LIST found
       OR NOT type MATCHES "^(OBJECT|STATIC|SHARED|INTERFACE)_LIBRARY$")
      continue()
    endif()
    list(APPEND found ${item})
    _ozo_project_libraries(${item} found)
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Deferred from ozo_add_function: debug information for the project's
# libraries that `name` links, and a warning for each STATIC one named in
# its LIBRARIES, whose registrations the linker would drop.
function(_ozo_check_function_libraries name libraries)
  set(linked "")
  _ozo_project_libraries(${name} linked)
  foreach(library IN LISTS linked)
    get_target_property(type ${library} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      _ozo_debug_info(${library})
    endif()
  endforeach()
  foreach(library IN LISTS libraries)
    if(NOT TARGET "${library}")
      continue()
    endif()
    get_target_property(aliased ${library} ALIASED_TARGET)
    if(aliased)
      set(library ${aliased})
    endif()
    get_target_property(imported ${library} IMPORTED)
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" AND NOT imported)
      message(WARNING "ozo_add_function(${name}): LIBRARIES names the STATIC library ${library}: "
                      "the linker drops every handler registered in it, since nothing refers "
                      "to a registration. Give it as HANDLER_LIBRARIES (linked whole), or make "
                      "it an OBJECT library. A library that registers no handler is linked with "
                      "target_link_libraries(${name} PRIVATE ${library}), which is not checked.")
    endif()
  endforeach()
endfunction()

function(ozo_add_function name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "DYNAMIC" "" "SOURCES;LIBRARIES;HANDLER_LIBRARIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ozo_add_function(${name}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES AND NOT arg_LIBRARIES AND NOT arg_HANDLER_LIBRARIES)
    message(FATAL_ERROR "ozo_add_function(${name}): no SOURCES, LIBRARIES or HANDLER_LIBRARIES")
  endif()

  if(NOT arg_SOURCES)
    # CMake refuses an executable without sources, even when its libraries
    # hold all of its code: one empty unit stands in.
    set(arg_SOURCES "${CMAKE_CURRENT_BINARY_DIR}/${name}_no_sources.cc")
    file(CONFIGURE OUTPUT "${arg_SOURCES}"
         CONTENT "// ${name}'s code is in its libraries (ozo_add_function without SOURCES).\n")
  endif()
  add_executable(${name} ${arg_SOURCES})
  _ozo_debug_info(${name})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  foreach(library IN LISTS arg_HANDLER_LIBRARIES)
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
  endforeach()
  # ozo::main last: its `main` is taken only when nothing before defines one.
  target_link_libraries(${name} PRIVATE ozo::ozo ozo::main)
  # At the end of the top-level directory every target the function links
  # is defined, those named before their definition and those linked to it
  # after this call included.
  # (A deferred call's arguments are expanded when it runs: EVAL fixes them now.)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL
                            _ozo_check_function_libraries [[${name}]] [[${arg_LIBRARIES}]])")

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
