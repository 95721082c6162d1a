#!/usr/bin/env bash
# Static checks of the launcher and platform code; any finding fails.
#   analyse.sh tidy <build dir>   clang-tidy (.clang-tidy), with the host build's
#                                 compile database and as the Windows build
#   analyse.sh cppcheck           cppcheck, host and Windows configurations
#   analyse.sh format             clang-format (.clang-format), all C++ sources
# clang-tidy and clang-format are the system's default LLVM's, from the folder
# its llvm-config names (LLVM 14 on Debian 12, 19 on Debian 13). Both
# versions pass: .clang-tidy and .clang-format say which checks and which
# layout, and the code meets them in either.
set -euo pipefail
cd "$(dirname "$0")/../.."
llvm=$(llvm-config --bindir)

case ${1:-} in
tidy)
    # launcher/ and platform/host/ as the host build compiles them.
    "$llvm/clang-tidy" --quiet -p "$2" launcher/*.cpp platform/host/*.cpp
    # The Windows build: its own run-time pieces and the _WIN32 branches, for
    # the 32-bit target with its calling conventions and type sizes.
    "$llvm/clang-tidy" --quiet launcher/*.cpp platform/windows/*.cpp -- \
        --target=i686-w64-mingw32 -std=c++17 -Wall -Wextra -I .
    ;;
cppcheck)
    common=(--std=c++17 --language=c++ --enable=warning,style,performance,portability
            --error-exitcode=1 --inline-suppr --quiet -I .)
    # The host side; cppcheck also tries the _WIN32 configuration of each
    # file. The simulated desktop's definitions keep the API's signatures,
    # whose pointer parameters cannot become const (constParameter).
    cppcheck "${common[@]}" --suppress=constParameter:platform/host/desktop.cpp \
        launcher platform/host
    # The Windows side with 32-bit Windows type sizes.
    cppcheck "${common[@]}" --platform=win32A -D_WIN32 launcher platform/windows
    ;;
format)
    find launcher platform tests -name '*.cpp' -o -name '*.h' |
        xargs "$llvm/clang-format" --dry-run -Werror
    ;;
*)
    echo "usage: $0 tidy <build dir> | cppcheck | format" >&2
    exit 2
    ;;
esac
