#!/usr/bin/env python3
"""Runs a command in a session keyring of its own that holds a secret, once
an ordinary process of that session has been seen to read it: the secret
that a build started from this session could read through the keyring it
inherits, unless its room refuses the keyring's system calls.

    hostile_keyring.py SECRET PROBE COMMAND...

SECRET goes in as a "user" key named qm2-chain-secret, in a new anonymous
session keyring that this process joins. PROBE, a shell command (the hostile
build's own attempt on the keyring), runs as a child in that session and
must print SECRET; this program prints only that it did, never the secret.
Then COMMAND replaces this process, in the same session keyring. Exit
status: 3 when the probe does not read the secret (the check would show
nothing), 2 on another machine than x86_64 (the calls go by their numbers).
"""
import ctypes
import os
import platform
import subprocess
import sys

# x86_64's numbers of the key management calls, and keyctl's operations.
ADD_KEY, KEYCTL = 248, 250
KEYCTL_JOIN_SESSION_KEYRING = 1
KEY_SPEC_SESSION_KEYRING = -3


def syscall(*args):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    words = [ctypes.c_long(a) if isinstance(a, int) else a for a in args]
    result = libc.syscall(*words)
    if result < 0:
        error = ctypes.get_errno()
        raise OSError(error, f"system call {args[0]}: {os.strerror(error)}")
    return result


def main():
    if len(sys.argv) < 4:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    if platform.machine() != "x86_64":
        print(f"keyring: the calls are numbered for x86_64, not {platform.machine()}",
              file=sys.stderr)
        return 2
    secret, probe, command = sys.argv[1].encode(), sys.argv[2], sys.argv[3:]
    syscall(KEYCTL, KEYCTL_JOIN_SESSION_KEYRING, ctypes.c_char_p(None))
    syscall(ADD_KEY, b"user", b"qm2-chain-secret", secret, len(secret),
            KEY_SPEC_SESSION_KEYRING)
    seen = subprocess.run(["/bin/sh", "-c", probe], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False).stdout
    if secret not in seen:
        print("keyring: an ordinary process of this session did not read the secret: the "
              "probe does not work here, so the room's refusal would show nothing",
              file=sys.stderr)
        return 3
    print("keyring: an ordinary process of this session reads the secret from its keyring",
          flush=True)
    os.execvp(command[0], command)


if __name__ == "__main__":
    sys.exit(main())
