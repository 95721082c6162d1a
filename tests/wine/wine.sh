#!/usr/bin/env bash
# Wine's loader (QM2_WINE_LOADER, from the environment's env file), started
# with the address space's randomisation off: the program and every process
# it starts, which inherit that, have the loader's heap right after the
# loader. wine-env.sh says why; WINE names this script where the kernel
# allows it.
exec setarch --addr-no-randomize "${QM2_WINE_LOADER:?source the env file of a Wine environment first}" "$@"
