# QM2_LLVM_BIN: the folder of the system's default LLVM tools, as its
# llvm-config says (Debian's unversioned llvm package follows the release's
# default LLVM: 14 on Debian 12, 19 on Debian 13). Give -DQM2_LLVM_BIN=DIR
# to build with another LLVM.
if(NOT QM2_LLVM_BIN)
  find_program(QM2_LLVM_CONFIG llvm-config)
  if(NOT QM2_LLVM_CONFIG)
    message(FATAL_ERROR "llvm-config not found: install the system's LLVM (Debian: llvm), "
                        "or give -DQM2_LLVM_BIN=<folder of clang-cl, lld-link, llvm-rc>")
  endif()
  execute_process(COMMAND ${QM2_LLVM_CONFIG} --bindir OUTPUT_VARIABLE bindir
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(QM2_LLVM_BIN ${bindir} CACHE PATH "Folder of the LLVM tools")
endif()
