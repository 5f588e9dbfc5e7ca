# Defines ozo::libdw: elfutils' libdw, which the stack dumps of the static
# libozo.a link privately. Shared by the build and by the installed package,
# so both find it the same way on the machine at hand rather than through a
# path recorded elsewhere.
#
# An executable whose OZO_LINK_STATIC property is true (ozo_add_function's
# static functions) gets libdw's static archive and the archives it needs,
# for a -static link. Every other executable gets the shared libdw, or the
# archives too when OZO_STATIC_EXECUTABLES is true, or when
# OZO_LIBDW_PREFER_ARCHIVES is true and all of them are installed.
# Sets OZO_LIBDW_MISSING to what the default form lacks (empty on success);
# the target's OZO_ARCHIVES_MISSING property lists the archives not found.
if(NOT TARGET ozo::libdw)
  set(OZO_LIBDW_MISSING "")
  set(OZO_LIBDW_ARCHIVES_MISSING "")
  set(_ozo_dw_archives "")
  foreach(_ozo_name dw elf z lzma bz2 zstd)
    string(TOUPPER "OZO_${_ozo_name}_STATIC_LIBRARY" _ozo_var)
    find_library(${_ozo_var} NAMES lib${_ozo_name}.a)
    if(${_ozo_var})
      list(APPEND _ozo_dw_archives "${${_ozo_var}}")
    else()
      list(APPEND OZO_LIBDW_ARCHIVES_MISSING lib${_ozo_name}.a)
    endif()
  endforeach()
  find_library(OZO_DW_LIBRARY NAMES dw)

  if(OZO_STATIC_EXECUTABLES OR (OZO_LIBDW_PREFER_ARCHIVES AND NOT OZO_LIBDW_ARCHIVES_MISSING))
    set(_ozo_dw_default "${_ozo_dw_archives}")
    set(OZO_LIBDW_MISSING "${OZO_LIBDW_ARCHIVES_MISSING}")
  else()
    set(_ozo_dw_default "${OZO_DW_LIBRARY}")
    if(NOT OZO_DW_LIBRARY)
      set(OZO_LIBDW_MISSING libdw.so)
    endif()
  endif()

  if(NOT OZO_LIBDW_MISSING)
    add_library(ozo::libdw INTERFACE IMPORTED GLOBAL)
    set(_ozo_static "$<BOOL:$<TARGET_PROPERTY:OZO_LINK_STATIC>>")
    set(_ozo_dw_links "")
    if(NOT OZO_LIBDW_ARCHIVES_MISSING)
      foreach(_ozo_path IN LISTS _ozo_dw_archives)
        list(APPEND _ozo_dw_links "$<${_ozo_static}:${_ozo_path}>")
      endforeach()
    endif()
    foreach(_ozo_path IN LISTS _ozo_dw_default)
      list(APPEND _ozo_dw_links "$<$<NOT:${_ozo_static}>:${_ozo_path}>")
    endforeach()
    set_property(TARGET ozo::libdw PROPERTY INTERFACE_LINK_LIBRARIES "${_ozo_dw_links}")
    # For ozo_add_function, wherever it is called from.
    set_property(TARGET ozo::libdw PROPERTY OZO_ARCHIVES_MISSING "${OZO_LIBDW_ARCHIVES_MISSING}")
  endif()
  unset(_ozo_dw_archives)
  unset(_ozo_dw_default)
  unset(_ozo_dw_links)
  unset(_ozo_static)
  unset(_ozo_path)
  unset(_ozo_name)
  unset(_ozo_var)
endif()
