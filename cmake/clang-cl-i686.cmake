# Cross-compiles for 32-bit Windows with the MSVC-compatible tools of the
# system's LLVM: clang-cl, lld-link and llvm-rc (Debian's clang-tools, lld and
# llvm). There is no Windows SDK here: the program declares the calls it
# makes itself (platform/winapi.h), and its import libraries come from
# llvm-dlltool (see cmake/qm2-flags.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)

# The tools by their place in their LLVM's own folder: llvm-rc preprocesses a
# resource script with the clang beside it, and from /usr/bin it would take
# whichever clang that folder holds, or none and skip the preprocessor.
include(${CMAKE_CURRENT_LIST_DIR}/llvm.cmake)
# CMake's compiler checks are projects of their own: they get the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QM2_LLVM_BIN)
set(CMAKE_C_COMPILER ${QM2_LLVM_BIN}/clang-cl)
set(CMAKE_CXX_COMPILER ${QM2_LLVM_BIN}/clang-cl)
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_LINKER ${QM2_LLVM_BIN}/lld-link)
set(CMAKE_AR ${QM2_LLVM_BIN}/llvm-lib)
set(CMAKE_RC_COMPILER ${QM2_LLVM_BIN}/llvm-rc)
set(CMAKE_MT ${QM2_LLVM_BIN}/llvm-mt)
set(QM2_DLLTOOL ${QM2_LLVM_BIN}/llvm-dlltool)

# Without a C run-time or system libraries no test program links: CMake's
# compiler checks build a static library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
