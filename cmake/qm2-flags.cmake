# How qm2.exe is compiled and linked, for both compiler families, in one place:
# the GNU family (mingw-w64 gcc: Debian's cross compilers, MSYS2's MINGW32) and
# the MSVC family (Visual Studio's cl, clang-cl with lld-link).
#
# The program carries no C run-time: its own entry (WinMainCRTStartup), no
# default libraries, no security cookie or stack protector (they need the
# run-time's start-up), no exceptions, RTTI or unwind tables. It imports
# KERNEL32 and USER32 only. Its bytes depend on the sources alone (no time
# stamp, no build path). ASLR, DEP and terminal-server awareness are stated,
# not left to the linker's defaults, and the base relocations that ASLR needs
# are kept.
#
# CMakeLists.txt names this file as CMAKE_USER_MAKE_RULES_OVERRIDE, so CMake
# reads it while it sets up each language, after its own platform defaults,
# and then includes it for the function below.

# The MSVC family's defaults would add exceptions (/EHsc), RTTI (/GR), the
# run-time library (/MD, /MDd), run-time checks (/RTC1), incremental linking,
# and ten system import libraries to every link. Every configuration of this
# project builds the same program, with the flags the function gives.
if(MSVC)
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_INIT "")
    set(CMAKE_${lang}_STANDARD_LIBRARIES_INIT "")
    foreach(config DEBUG RELEASE MINSIZEREL RELWITHDEBINFO)
      set(CMAKE_${lang}_FLAGS_${config}_INIT "")
    endforeach()
  endforeach()
  foreach(config DEBUG RELEASE MINSIZEREL RELWITHDEBINFO)
    set(CMAKE_EXE_LINKER_FLAGS_${config}_INIT "")
  endforeach()
endif()

# Makes `target` the launcher's executable: a GUI program with the flags
# above, linked against KERNEL32 and USER32 (import libraries from
# cmake/kernel32.def and cmake/user32.def where there is no Windows SDK).
function(qm2_windows_program target)
  # 1 on 64-bit Windows, 0 on 32-bit: a condition for the expressions below.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(wide 1)
  else()
    set(wide 0)
  endif()
  # The GUI subsystem: -mwindows for the GNU family, /subsystem:windows for the
  # MSVC family. No run-time library selected (/MD and the like).
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON MSVC_RUNTIME_LIBRARY "")

  if(MSVC)
    target_compile_options(${target} PRIVATE
      /O1         # small code
      /W4 /WX
      /GS-        # no security cookie
      /GR-        # no RTTI
      /EHs-c-     # no C++ exceptions
      /Zl         # no default library named in the objects
      /Brepro)    # no time stamp in the objects
    target_link_options(${target} PRIVATE
      /NODEFAULTLIB /ENTRY:WinMainCRTStartup
      /DYNAMICBASE /NXCOMPAT /TSAWARE $<${wide}:/HIGHENTROPYVA>
      /INCREMENTAL:NO /OPT:REF /OPT:ICF
      # The manifest is a resource of ours (resources/qm2.rc): the linker
      # makes none.
      /MANIFEST:NO
      /Brepro)    # no time stamp: a hash of the image stands in its place
  else()
    target_compile_options(${target} PRIVATE
      -Os -Wall -Wextra -Werror
      -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-stack-protector
      -fno-ident)
    # The entry symbol carries the i386 C prefix underscore on 32-bit only.
    # (The MSVC family's linkers add it themselves.)
    if(wide)
      set(entry WinMainCRTStartup)
    else()
      set(entry _WinMainCRTStartup)
    endif()
    target_link_options(${target} PRIVATE
      -nostdlib -e ${entry}
      # Symbols and debug sections go; the base relocations stay.
      -s
      -Wl,--no-insert-timestamp -Wl,--build-id=none
      -Wl,--dynamicbase -Wl,--nxcompat -Wl,--tsaware $<${wide}:-Wl,--high-entropy-va>)
  endif()

  qm2_system_libraries(${target} ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
endfunction()

# Links `target` against KERNEL32 and USER32. Where the toolchain file names
# QM2_DLLTOOL (no Windows SDK at hand), their import libraries are made from
# the kernel32.def and user32.def in `def_dir`, which list the functions that
# the programs built from that folder call.
function(qm2_system_libraries target def_dir)
  if(NOT QM2_DLLTOOL)
    target_link_libraries(${target} PRIVATE kernel32 user32)
    return()
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    message(FATAL_ERROR "${def_dir}/*.def hold 32-bit (stdcall) names: no import libraries for 64-bit")
  endif()
  # One pair of libraries a folder of .def files, shared by its programs.
  string(MAKE_C_IDENTIFIER "${def_dir}" key)
  set(libraries)
  foreach(dll kernel32 user32)
    set(library ${CMAKE_BINARY_DIR}/import-libraries/${key}/${dll}.lib)
    list(APPEND libraries ${library})
  endforeach()
  if(NOT TARGET ${key}_import_libraries)
    foreach(dll kernel32 user32)
      set(library ${CMAKE_BINARY_DIR}/import-libraries/${key}/${dll}.lib)
      # -k: the names are imported without their @n, as the DLLs export them.
      add_custom_command(OUTPUT ${library}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/import-libraries/${key}
        COMMAND ${QM2_DLLTOOL} -m i386 -k -d ${def_dir}/${dll}.def -l ${library}
        DEPENDS ${def_dir}/${dll}.def
        COMMENT "Import library ${dll}.lib from ${def_dir}")
    endforeach()
    add_custom_target(${key}_import_libraries DEPENDS ${libraries})
  endif()
  add_dependencies(${target} ${key}_import_libraries)
  target_link_libraries(${target} PRIVATE ${libraries})
endfunction()
