# The end-to-end suite under Wine against the three builds of the launcher,
# on an X display and a Wine prefix of its own that a CTest fixture starts and
# stops. The suite shares one desktop, so its tests run one at a time.
find_program(QM2_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(QM2_WINE_ENV ${CMAKE_BINARY_DIR}/wine-env)
set(QM2_E2E ${CMAKE_SOURCE_DIR}/tests/e2e/e2e.py)

add_test(NAME wine_env_start
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/wine/wine-env.sh start ${QM2_WINE_ENV})
add_test(NAME wine_env_stop
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/wine/wine-env.sh stop ${QM2_WINE_ENV})
set_tests_properties(wine_env_start PROPERTIES FIXTURES_SETUP wine_env TIMEOUT 300)
set_tests_properties(wine_env_stop PROPERTIES FIXTURES_CLEANUP wine_env TIMEOUT 120)
# The environment's own start and stop, in environments of their own.
add_test(NAME wine_env_start_and_stop
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/wine/check_wine_env.sh ${CMAKE_BINARY_DIR}/wine-env-check)
set_tests_properties(wine_env_start_and_stop PROPERTIES TIMEOUT 600)

# Python's UTF-8 mode: the cases' folder names reach the disk in UTF-8, as
# Wine (in the environment's C.UTF-8 locale) reads them, whatever the locale
# the tests are run from.
set(QM2_E2E_PYTHON ${QM2_PYTHON} -X utf8)

# The cases of the suite's Windows program (cases.cmake), and the Python
# cases: what a Windows program cannot check for itself (Wine's relay trace,
# Wine's locales).
include(${CMAKE_SOURCE_DIR}/tests/e2e/cases.cmake)
execute_process(COMMAND ${QM2_E2E_PYTHON} ${QM2_E2E} --env . --bin . --qm2 . list
  OUTPUT_VARIABLE QM2_E2E_PYTHON_CASES OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(QM2_E2E_PROGRAM ${QM2_WINDOWS64_BINARY_DIR}/tests/e2e/e2e.exe)

# Where the kernel cannot run 32-bit Linux programs, 32-bit Wine runs under
# qemu's user-mode emulation, and each 32-bit process takes a minute or more
# to start. There the whole suite runs the same sources built for 64-bit
# Windows, natively, and the real 32-bit executable runs the cases that
# cases.cmake names for it, and the Python case of the failure box in another
# language; a case with a table of its own runs one row of it there (the
# program's --emulated).
if(EXISTS /proc/sys/fs/binfmt_misc/qemu-i386)
  set(QM2_X86_CASES ${QM2_E2E_EMULATED_CASES})
  set(QM2_X86_PYTHON_CASES failure_texts_come_whole_in_the_systems_language)
  set(QM2_X86_TIMEOUT 600)
  set(QM2_X86_TEST_TIMEOUT 2400)
  set(QM2_X86_EMULATED --emulated)
else()
  set(QM2_X86_CASES ${QM2_E2E_CASES})
  set(QM2_X86_PYTHON_CASES ${QM2_E2E_PYTHON_CASES})
  set(QM2_X86_TIMEOUT 60)
  set(QM2_X86_TEST_TIMEOUT 300)
  set(QM2_X86_EMULATED "")
endif()
# QM2_E2E_32BIT=off leaves the 32-bit launchers out altogether, for a second
# run on the same machine whose first run had them.
set(QM2_E2E_32BIT auto CACHE STRING "The 32-bit launchers' end-to-end cases: auto or off")
if(QM2_E2E_32BIT STREQUAL "off")
  set(QM2_X86_CASES "")
  set(QM2_X86_PYTHON_CASES "")
endif()

# The cases against the launcher `qm2`, each a test e2e_ARCH.CASE: the
# program's cases through tests/wine/run.sh, the Python ones through e2e.py.
# `program` is the suite's program; `extra` is its --emulated or nothing.
function(qm2_e2e arch program qm2 cases python_cases launch_timeout test_timeout extra)
  # Wine is ended before CTest's time-out, so that the job of the program's
  # case ends everything it started.
  math(EXPR wine_timeout "${test_timeout} - 30")
  foreach(name ${cases})
    add_test(NAME e2e_${arch}.${name}
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/wine/run.sh ${program} ${name}
              --qm2 ${qm2} --label ${arch} --timeout ${launch_timeout} ${extra})
    set_tests_properties(e2e_${arch}.${name} PROPERTIES
      ENVIRONMENT "QM2_WINE_ENV=${QM2_WINE_ENV};QM2_WINE_TIMEOUT=${wine_timeout}"
      SKIP_RETURN_CODE 77 FAIL_REGULAR_EXPRESSION "Test failed")
  endforeach()
  foreach(name ${python_cases})
    add_test(NAME e2e_${arch}.${name}
      COMMAND ${QM2_E2E_PYTHON} ${QM2_E2E} --env ${QM2_WINE_ENV}
              --bin ${QM2_WINDOWS64_BINARY_DIR}/tests/e2e --qm2 ${qm2} --arch ${arch}
              --timeout ${launch_timeout} ${name})
    set_tests_properties(e2e_${arch}.${name} PROPERTIES FAIL_REGULAR_EXPRESSION "^FAIL")
  endforeach()
  foreach(name ${cases} ${python_cases})
    set_tests_properties(e2e_${arch}.${name} PROPERTIES
      FIXTURES_REQUIRED wine_env RESOURCE_LOCK desktop TIMEOUT ${test_timeout})
  endforeach()
endfunction()

qm2_e2e(x64 ${QM2_E2E_PROGRAM} ${QM2_WINDOWS64_BINARY_DIR}/qm2.exe "${QM2_E2E_CASES}" "${QM2_E2E_PYTHON_CASES}"
        60 300 "")
qm2_e2e(x86 ${QM2_E2E_PROGRAM} ${QM2_WINDOWS_BINARY_DIR}/qm2.exe "${QM2_X86_CASES}" "${QM2_X86_PYTHON_CASES}"
        ${QM2_X86_TIMEOUT} ${QM2_X86_TEST_TIMEOUT} "${QM2_X86_EMULATED}")
# The cases whose command lines name the case's folder, in a folder whose
# name holds a blank, as the system's temporary folder may on Windows (under
# a user name with one): the launcher's and the game's names go quoted, and
# a form that cannot be unquoted there says so.
qm2_e2e(x64_blank ${QM2_E2E_PROGRAM} ${QM2_WINDOWS64_BINARY_DIR}/qm2.exe
        "tail_reaches_the_game_byte_for_byte;long_command_lines"
        "" 60 300 "--dir;${CMAKE_BINARY_DIR}/e2e with a blank")
# The real program as the MSVC family builds it (clang-cl), a 32-bit program
# too.
qm2_e2e(msvc ${QM2_E2E_PROGRAM} ${QM2_WINDOWS_MSVC_BINARY_DIR}/qm2.exe "${QM2_X86_CASES}" "${QM2_X86_PYTHON_CASES}"
        ${QM2_X86_TIMEOUT} ${QM2_X86_TEST_TIMEOUT} "${QM2_X86_EMULATED}")

# The suite's programs as the MSVC family builds them (clang-cl, with no
# run-time), 32-bit, against the launcher of the same build. Where 32-bit
# programs run emulated, every process of the case is slow to start (three
# minutes for it), so one case runs there, the one that meets the fake
# game's windows and the system's own message box, and it carries the label
# emulated_program: scripts/test.sh leaves it to CI (.ci/run), which runs it
# beside the release's chain, so that the suite takes no longer for it.
if(QM2_X86_EMULATED)
  set(QM2_MSVC_PROGRAM_CASES error_windows_the_system_builds_end_with_continue)
else()
  set(QM2_MSVC_PROGRAM_CASES ${QM2_X86_CASES})
endif()
if(QM2_E2E_32BIT STREQUAL "off")
  set(QM2_MSVC_PROGRAM_CASES "")
endif()
qm2_e2e(msvc_program ${QM2_WINDOWS_MSVC_BINARY_DIR}/tests/e2e/e2e.exe
        ${QM2_WINDOWS_MSVC_BINARY_DIR}/qm2.exe "${QM2_MSVC_PROGRAM_CASES}" ""
        ${QM2_X86_TIMEOUT} ${QM2_X86_TEST_TIMEOUT} "${QM2_X86_EMULATED}")
if(QM2_X86_EMULATED)
  foreach(name ${QM2_MSVC_PROGRAM_CASES})
    set_tests_properties(e2e_msvc_program.${name} PROPERTIES LABELS emulated_program)
  endforeach()
endif()

# The resources as the system reports them: the probe reads the real 32-bit
# qm2.exe through the system's own calls, as built by each compiler family
# (the resource directory is GNU ld's in one, lld-link's in the other). Built
# for 64-bit, it runs natively wherever 32-bit programs run emulated.
set(names qm2_exe_resources_wine qm2_exe_resources_wine_msvc)
set(launchers ${QM2_WINDOWS_BINARY_DIR}/qm2.exe ${QM2_WINDOWS_MSVC_BINARY_DIR}/qm2.exe)
foreach(name qm2 IN ZIP_LISTS names launchers)
  add_test(NAME ${name}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/wine/run.sh
            ${QM2_WINDOWS64_BINARY_DIR}/resource_probe.exe ${qm2})
  set_tests_properties(${name} PROPERTIES
    FIXTURES_REQUIRED wine_env ENVIRONMENT QM2_WINE_ENV=${QM2_WINE_ENV} TIMEOUT 300)
endforeach()
