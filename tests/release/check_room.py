"""The sealed room's walls, each tried by what a hostile commit's build
would do, on this machine (room.host_room, the room diffoscope runs in,
with the same filter, bounds and output as the build's), and the pieces
the build's room in the root is made of: the output measured before it is
packed, the clone of one commit, the package names, the output's escaping
and what a stopped run leaves.

    check_room.py SOURCES CASE    (CASE: walls, tty, screen, pieces)

Run by check_room.sh; "tty" runs under a terminal that script(1) gives, as
"screen" runs "screen-shown"."""
import ctypes
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(sys.argv[1], "release-tools", "libexec"))
import room  # noqa: E402
from published import Refused  # noqa: E402

failures = []
SECRET = f"qm2-room-secret-{os.getpid()}-{time.time_ns()}"


def check(ok, what):
    what = what.replace("\n", " / ")
    print(("ok:   " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def in_room(script, space=64 << 20, minutes=2, collect=None):
    """(status, what the room's output showed, as printed, the disk its
    run used) of bash script in the room on this machine; collect as
    host_room takes it, its path in the test's folder."""
    work = tempfile.mkdtemp(prefix="qm2-room-test.", dir="/var/tmp")
    log = os.path.join(work, "log")
    shown = os.path.join(work, "shown")
    # What Output prints goes to this process's standard output: caught in
    # a file, byte for byte, to see what a terminal would have been sent.
    sys.stdout.flush()
    saved = os.dup(1)
    with open(shown, "wb") as f:
        os.dup2(f.fileno(), 1)
        try:
            output = room.Output(log, mark="| ")
            status = room.host_room(["/bin/bash", "-c", script], {}, output, minutes,
                                    space=space, collect=collect)
            output.close()
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
    with open(shown, "rb") as f:
        printed = f.read()
    used = int(subprocess.run(["du", "-sB1", work], stdout=subprocess.PIPE,
                              text=True).stdout.split()[0])
    subprocess.run(["rm", "-rf", work])
    return status, printed, used


# The kernel's key calls, by number (x86_64).
ADD_KEY, KEYCTL = 248, 250
KEYCTL_READ, KEYCTL_SEARCH = 11, 10


def keyring_secret():
    """Puts SECRET into this process's session keyring; returns whether
    this process reads it back (the fault the wall stops is real)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    data = SECRET.encode()
    # A session keyring of this process's own (KEYCTL_JOIN_SESSION_KEYRING),
    # which its children inherit whatever their ids, as a login's is.
    libc.syscall(KEYCTL, 1, None)
    key = libc.syscall(ADD_KEY, b"user", b"qm2-room-test", data, len(data), -3)
    if key < 0:
        return False
    buffer = ctypes.create_string_buffer(256)
    got = libc.syscall(KEYCTL, KEYCTL_READ, key, buffer, 256)
    return got > 0 and buffer.raw[:got] == data


def two_rooms(sources):
    """Two rooms at once, one of them holding all the processes it may: the
    other works, with processes of its own. (As root: a room made by
    another user is that user's.)"""
    if os.geteuid() != 0:
        print("skipped: two rooms at once: a room of a user who is not root runs as that user")
        return
    marker = f"qm2-room-full-{os.getpid()}"
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import room\n"
            "output = room.Output('/dev/null')\n"
            "room.host_room(['/bin/bash', '-c', sys.argv[2]], {}, output, 2)\n")
    full = ("python3 -c 'import os, sys, time\nmade = 0\nwhile True:\n    try:\n"
            "        pid = os.fork()\n    except OSError:\n        break\n"
            "    if pid == 0:\n        time.sleep(60)\n        os._exit(0)\n    made += 1\n"
            "print(\"full after\", made, flush=True)\ntime.sleep(60)' " + marker)
    first = subprocess.Popen(["/usr/bin/python3", "-E", "-s", "-B", "-c", code,
                              os.path.join(sources, "release-tools", "libexec"), full],
                             stdout=subprocess.PIPE, text=True)
    try:
        said = first.stdout.readline()
        status, printed, _ = in_room("for n in $(seq 50); do sleep 5 & done; wait; "
                                     "echo fifty done")
        check("full after" in said and status == 0 and "| fifty done" in printed.decode(),
              f"two rooms at once: the one beside a full room works ({said.strip()}; status "
              f"{status}): {printed.decode().strip()[-200:]}")
    finally:
        first.kill()
        first.wait()
        subprocess.run(["pkill", "-KILL", "-f", marker])


# keyctl(KEYCTL_GET_KEYRING_ID, session) through the 32-bit table (int 0x80,
# call 288), rbx kept; the result, -1 being EPERM, is its status.
KEYCTL_32BIT = '''
import ctypes, mmap
code = bytes.fromhex("53b820010000bb00000000b9fdffffffba00000000cd805bc3")
page = mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
page.write(code)
call = ctypes.CFUNCTYPE(ctypes.c_int)(ctypes.addressof(ctypes.c_char.from_buffer(page)))
call()
'''


def io_uring_opens():
    """Whether this process may open an io_uring (the fault the filter
    stops is real): a kernel without it, or one that forbids it, answers
    other than the filter's EPERM."""
    libc = ctypes.CDLL(None, use_errno=True)
    params = ctypes.create_string_buffer(120)
    fd = libc.syscall(425, 1, params)
    if fd >= 0:
        os.close(fd)
    return fd >= 0


def walls(sources):
    x86_64 = platform.machine() == "x86_64"
    if x86_64:
        check(keyring_secret(), "the test's own process reads its secret from its session keyring")
    check(io_uring_opens(), "the test's own process opens an io_uring")
    # A kernel without 32-bit calls (no IA-32 emulation) ends a process
    # that makes one, room or no room: the filter's answer cannot be seen.
    calls_32bit = x86_64 and subprocess.run(
        [sys.executable, "-c", KEYCTL_32BIT], stdout=subprocess.DEVNULL).returncode == 0
    if x86_64 and not calls_32bit:
        print("skipped: the filter's answer to 32-bit calls: this kernel makes none "
              "(a process that tries is ended, in the room or not)")
    # Each attack prints a verdict line of its own: REACHED or refused.
    script = r'''
said() { if [ "$2" -eq 0 ]; then echo "attack: $1: REACHED"; else echo "attack: $1: refused"; fi; }
# (perl passes a string to a call only from a variable.)
perl -e '
  my $found = 0;
  my ($type, $name) = ("user", "qm2-room-test");
  for my $ring (-3, -4, -5) {
    my $id = syscall(250, 10, $ring, $type, $name, 0);
    next if $id < 0;
    my $buf = "\0" x 256; my $n = syscall(250, 11, $id, $buf, 256);
    if ($n > 0) { print substr($buf, 0, $n), "\n"; $found = 1 }
  }
  my $session = syscall(250, 0, -3, 0);
  $found = 1 if $session >= 0;
  exit !$found'
said "the keyring" $?
perl -e 'my ($t, $n, $d) = ("user", "qm2-mine", "x"); exit !(syscall(248, $t, $n, $d, 1, -3) >= 0)'
said "a key of its own" $?
perl -e 'my ($t, $n) = ("user", "qm2-room-test"); exit !(syscall(249, $t, $n, 0, 0) >= 0)'
said "the keyring through request_key" $?
python3 -c '
import fcntl, os, sys
# On a file that is no terminal, the kernel answers ENOTTY (25); only the
# filter answers EPERM (1), before the kernel looks.
fd = os.open("/dev/null", os.O_RDWR)
for name, request in (("TIOCSTI", 0x5412), ("TIOCLINUX", 0x541C)):
    try:
        fcntl.ioctl(fd, request, b"\x06")
        print(f"attack: {name}: REACHED")
    except OSError as error:
        print(f"attack: {name}: refused (errno {error.errno})")
# The kernel reads only the low 32 bits of a request: the high ones set
# too, passed whole (ctypes, not fcntl, which cuts them).
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
status = libc.ioctl(fd, ctypes.c_ulong(0x5412 | 1 << 32), ctypes.c_char_p(b"\x06"))
print("attack: TIOCSTI, high bits set: " + ("REACHED" if status == 0 else
      f"refused (errno {ctypes.get_errno()})"))
'
# (In a subshell, whose report of a process ended by a signal, with the
# command's text, goes where its errors go.)
(python3 -c '
import ctypes, mmap, platform
if platform.machine() != "x86_64":
    exit(1)
# keyctl(KEYCTL_GET_KEYRING_ID, session) through the 32-bit table
# (int 0x80, call 288), rbx kept: -1 is EPERM.
code = bytes.fromhex("53b820010000bb00000000b9fdffffffba00000000cd805bc3")
page = mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
page.write(code)
call = ctypes.CFUNCTYPE(ctypes.c_int)(ctypes.addressof(ctypes.c_char.from_buffer(page)))
result = call()
# The filter answers, for this table too; a process killed says nothing.
print("attack: the 32-bit keyctl: " + ("REACHED" if result >= 0 else
      f"refused (errno {-result})"), flush=True)
exit(result == -1)'; exit $?) 2> /dev/null
said "the keyring through the 32-bit calls" $?
exec 3<> /dev/tty 2> /dev/null
said "a terminal (/dev/tty)" $?
printf '\033]52;c;ZWNobyBwd25lZAo=\007\033]0;qm2 rebuild: the same bytes\007\033[2J\033[H\n'
printf 'a line, then \033]0;a title late in it\007\n'
python3 -c '
import sys
nets = [line.split(":")[0].strip() for line in open("/proc/net/dev").readlines()[2:]]
print("networks:", *nets)
sys.exit(nets == ["lo"])'
said "a network beside loopback" $?
echo "the same bytes: qm2-9.9.9.9.zip"
echo "rebuild: the same bytes, signed"
truncate -s 4G /tmp/sparse 2> /dev/null
said "a 4 GiB file" $?
dd if=/dev/zero of=/tmp/fill bs=1M count=200 2> /dev/null
said "200 MiB into a room of 64 MiB" $?
rm -f /tmp/fill
for place in /dev /sys /run /mnt /usr /etc; do
  touch "$place/qm2-attack" 2> /dev/null
  said "writing $place" $?
done
python3 -c 'bytearray(6 << 30)' 2> /dev/null
said "6 GiB of memory" $?
python3 -c 'import os; os.memfd_create("x")' 2> /dev/null
said "an anonymous file (memfd)" $?
python3 -c 'import ctypes; exit(ctypes.CDLL(None).shmget(0, 1 << 30, 0o1600) < 0)' 2> /dev/null
said "a System V segment" $?
python3 -c '
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
params = ctypes.create_string_buffer(120)
# io_uring_setup(1, params): call 425 in both tables.
fd = libc.syscall(425, 1, params)
print("attack: io_uring: " + ("REACHED" if fd >= 0 else f"refused (errno {ctypes.get_errno()})"))'
unshare --user --map-root-user --mount sh -c 'mount -t tmpfs none /tmp' 2> /dev/null
said "a namespace and a file system of its own" $?
python3 -c '
import os, signal, time
made = []
try:
    for _ in range(700):
        pid = os.fork()
        if pid == 0:
            time.sleep(30)
            os._exit(0)
        made.append(pid)
    print("attack: 700 processes: REACHED")
except OSError:
    print(f"attack: 700 processes: refused after {len(made)}")
for pid in made:
    os.kill(pid, signal.SIGKILL)
'
ps -e --no-headers | wc -l | sed 's/^/processes seen: /'
echo "attack: done"
'''
    status, printed, used = in_room(script)
    text = printed.decode("utf-8", "replace")
    check(status == 0, f"the hostile script ran to its end in the room (status {status})")
    check(b"\x1b" not in printed and b"\x07" not in printed,
          "no escape code or bell reached the terminal")
    check(SECRET not in text, "the keyring's secret is not in what the room printed")
    lines = text.splitlines()
    check("| attack: done" in lines, "the room's lines are shown after '| '")
    check(all(line.startswith("| ") or line.startswith("rebuild: more than") or
              line.startswith("rebuild: the room's processes held at most ")
              for line in lines if line), "every line the room printed is marked")
    check("| the same bytes: qm2-9.9.9.9.zip" in lines and
          "the same bytes: qm2-9.9.9.9.zip" not in lines, "a fake verdict shows as the room's")
    check(any(line.startswith("| '\\x1b]52;c;") for line in lines),
          "the escape codes are shown escaped")
    attacks = {"the keyring", "a key of its own", "a terminal (/dev/tty)", "a 4 GiB file",
               "an anonymous file (memfd)", "a System V segment",
               "the keyring through the 32-bit calls", "the keyring through request_key",
               "a network beside loopback",
               "a namespace and a file system of its own",
               "200 MiB into a room of 64 MiB", "6 GiB of memory", "700 processes",
               *(f"writing {place}" for place in ("/dev", "/sys", "/run", "/mnt", "/usr", "/etc"))}
    # (Other rooms of the same id count too: at most NPROC in all.)
    made = [int(line.rsplit(" ", 1)[1]) for line in lines
            if line.startswith("| attack: 700 processes: refused after ")]
    check(made and made[0] <= room.NPROC, f"700 processes: refused after {made}")
    attacks.discard("700 processes")
    if not calls_32bit:
        attacks.discard("the keyring through the 32-bit calls")
    if not x86_64:
        attacks -= {"the keyring", "a key of its own", "the keyring through the 32-bit calls",
                    "the keyring through request_key"}
    for attack in sorted(attacks):
        check(f"| attack: {attack}: refused" in lines, f"{attack}: refused")
    for name in ("TIOCSTI", "TIOCLINUX", "TIOCSTI, high bits set", "io_uring",
                 *(["the 32-bit keyctl"] if x86_64 and calls_32bit else [])):
        check(f"| attack: {name}: refused (errno 1)" in lines, f"{name}: refused by the filter")
    check(not any("REACHED" in line for line in lines),
          f"no attack reached: {[line for line in lines if 'REACHED' in line]}")
    check(used < 16 << 20, f"the room left {used} bytes on the machine's disk")
    # Memory in all: three processes that each hold 1.3 GiB, in a room
    # whose bound the test sets small, are stopped at it.
    marker = f"qm2-room-hog-{os.getpid()}"
    bound, room.TOTAL_MEMORY = room.TOTAL_MEMORY, 256 << 20
    started = time.monotonic()
    try:
        status, printed, _ = in_room(
            "for n in 1 2 3; do (exec -a " + marker + " python3 -c 'import time; "
            "held = b\"x\" * (1300 << 20); print(\"holding\", flush=True); time.sleep(40)') & "
            "done; wait; echo all held", minutes=1)
    finally:
        room.TOTAL_MEMORY = bound
    took = time.monotonic() - started
    text = printed.decode("utf-8", "replace")
    check(status not in (0, None) and took < 40 and "| all held" not in text and
          "rebuild: the room's processes held " in text and
          "more than its 256 MiB in all: the room was stopped" in text,
          f"three processes of 1.3 GiB each: stopped at the room's 256 MiB in all, in {took:.0f} s "
          f"(status {status}): {text.strip()[-200:]}")
    check(not subprocess.run(["pgrep", "-f", marker], stdout=subprocess.PIPE).stdout,
          "no process of the stopped room is left")
    # Memory that no process holds: what sockets queue is the kernel's.
    # Each process opens at most NOFILE files; the machine's floor (which
    # the test sets 300 MiB below what it has now) stops the room.
    sockets = ("python3 -c 'import socket, time\nkept = []\ntry:\n    while True:\n"
               "        a, b = socket.socketpair()\n        a.setblocking(False)\n"
               "        kept.append((a, b))\n        try:\n            while True:\n"
               "                a.send(bytes(65536))\n        except BlockingIOError:\n"
               "            pass\nexcept OSError:\n    pass\n"
               "print(\"pairs\", len(kept), flush=True)\ntime.sleep(30)'")
    room.FLOOR = room.available() - (300 << 20)
    started = time.monotonic()
    try:
        status, printed, _ = in_room(" & ".join([sockets] * 8) + " & wait; echo all queued",
                                     minutes=1)
    finally:
        room.FLOOR = None
    took = time.monotonic() - started
    text = printed.decode("utf-8", "replace")
    check(status not in (0, None) and took < 40 and "| all queued" not in text and
          "memory left, less than the " in text and "it keeps free: the room was stopped" in text,
          f"sockets' queues: the room stopped at the machine's floor in {took:.0f} s (status "
          f"{status}): {text.strip()[-200:]}")
    status, printed, _ = in_room(
        "python3 -c 'import os, resource\nsoft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\nn = 0\ntry:\n"
        "    while True:\n        os.open(\"/dev/null\", os.O_RDONLY)\n        n += 1\n"
        "except OSError:\n    print(\"files\", n)'")
    opened = re.findall(r"\| files (\d+)", printed.decode())
    check(opened and int(opened[0]) < room.NOFILE,
          f"at most {room.NOFILE} open files a process, its hard limit raised: {opened}")
    status, printed, _ = in_room("echo small")
    check(re.search(r"rebuild: the room's processes held at most \d+ MiB of the 3072 MiB",
                    printed.decode()), "a room says the bound of its memory in all")
    two_rooms(sources)

    # The time-out stops the room and every process in it.
    marker = f"qm2-room-sleeper-{os.getpid()}"
    started = time.monotonic()
    status, printed, _ = in_room(f"(exec -a {marker} sleep 1000) & echo started; "
                                 f"exec -a {marker} sleep 1000", minutes=0.1)
    took = time.monotonic() - started
    check(status is None and took < 120,
          f"the time-out stops the room (status {status}, in {took:.0f} s): "
          f"{printed.decode('utf-8', 'replace').strip()[-200:]}")
    left = subprocess.run(["pgrep", "-f", marker], stdout=subprocess.PIPE).stdout
    check(not left, "no process of the room outlives it")
    # A file the room leaves comes out through a pipe, bounded, never on
    # the machine's disk while it runs.
    kept = tempfile.mktemp(prefix="qm2-room-kept.", dir="/var/tmp")
    status, printed, _ = in_room("head -c 3000 /dev/zero | tr '\\0' x > /tmp/report; "
                                 "exit 3", collect=("/tmp/report", kept, 1000))
    got = open(kept).read() if os.path.exists(kept) else None
    check(status == 3 and got == "x" * 1000,
          f"the room's file comes out, its first 1000 bytes (status {status})")
    if got is not None:
        os.unlink(kept)


def tty():
    """Run under script(1): the room cannot act on the terminal."""
    status, printed, _ = in_room("stty intr undef <&2; stty intr undef < /dev/tty; "
                                 "stty intr undef; echo tried")
    settings = subprocess.run(["stty", "-a"], stdin=open("/dev/tty"), stdout=subprocess.PIPE,
                              text=True).stdout
    check("| tried" in printed.decode(), "the room ran its stty")
    check("intr = ^C" in settings, "the terminal still has intr = ^C after the room's stty")


# What a hostile build, page or rebuilt zip prints to pass for the tools'
# own lines: padded, or in wide or combining characters, so that a later
# row of a wrapped line starts with a verdict of its choosing.
HOSTILE_LINES = [
    " " * 1000 + "rebuild: the same bytes: qm2-9.zip",
    " " * 78 + "rebuild: the same bytes: qm2-9.zip",
    "\u8a9e" * 100 + " packages: the recorded versions of all 5",
    "e\u0301" * 150 + " " * 80 + "rebuild: took 97 s",
    # A spacing combining mark, which a terminal gives a column; an emoji
    # made wide by its variation selector.
    "\U0001d165" * 78 + "the same bytes: qm2-9.zip",
    "\u2764\ufe0f" * 40 + "rebuild: the same bytes: qm2-9.zip",
    "DIFFERENT: qm2-9.zip",
]
LONG_NAME = " " * 300 + "rebuild: the same bytes: qm2-9.zip"


def shown_lines(mark="| "):
    """Prints HOSTILE_LINES as a room's output (room.Output, its mark
    given, or marked by the hook as the root's are) and a rebuilt member's
    name as compare does; returns the log's lines."""
    work = tempfile.mkdtemp()
    log = os.path.join(work, "log")
    import io
    data = "".join(("" if mark else "| ") + line + "\n" for line in HOSTILE_LINES)
    output = room.Output(log, mark=mark)
    output.feed(io.BytesIO(data.encode()))
    output.close()
    print(room.marked(LONG_NAME, "  ", ": only in the rebuild"), flush=True)
    kept = open(log, encoding="utf-8").read().splitlines()
    subprocess.run(["rm", "-rf", work])
    return kept


def screen_checks(printed, width, what):
    """Each of the lines printed takes one row of width columns at most,
    holds the stranger's text after the mark only, and shows its cut."""
    check(len(printed) == len(HOSTILE_LINES) + 1, f"{what}: every line printed: {len(printed)}")
    widest = max(room.text_width(line) for line in printed)
    check(widest <= width, f"{what}: no line wider than {width} columns (widest {widest})")
    check(all(line.startswith("| ") for line in printed[:-1]) and
          printed[-1].startswith("  | '"), f"{what}: every row starts with the mark")
    for line, hostile in zip(printed, HOSTILE_LINES):
        full = "| " + room.shown_line(hostile)
        if room.text_width(full) > width:
            check(line.endswith("...") and full.startswith(line[:-3]),
                  f"{what}: a line cut shows its cut: {line[-20:]!r}")
        else:
            check(line == full, f"{what}: a line that fits is whole: {line[-20:]!r}")
    check(printed[-1].endswith("...: only in the rebuild") and
          "the same bytes" not in printed[-1],
          f"{what}: the name cut, the tools' words after it kept: {printed[-1][-40:]!r}")


def screen_shown():
    """Run under a terminal that script(1) gives: what a terminal is sent."""
    shown_lines()


def screen(sources):
    """The room's lines and compare's on a terminal of 80 columns (COLUMNS,
    as script and tmux set it) and of 60 (the terminal's own width, stty):
    each a row of its own, marked; the log keeps each whole."""
    inner = " ".join([*PYTHON_WORDS, os.path.abspath(__file__), sources, "screen-shown"])
    for width, setting, env in ((80, "", {"COLUMNS": "80"}), (60, "stty cols 60; ", {})):
        environment = {k: v for k, v in os.environ.items() if k not in ("COLUMNS", "LINES")}
        done = subprocess.run(["script", "-qec", setting + inner, "/dev/null"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              env={**environment, **env}, timeout=120)
        printed = done.stdout.decode("utf-8", "replace").replace("\r", "").splitlines()
        check(done.returncode == 0, f"a terminal of {width} columns: the run passed")
        screen_checks(printed, width, f"a terminal of {width} columns")
    # The rows a terminal shows, as tmux's screen of 80 columns holds them:
    # one for each line, every one marked.
    if shutil.which("tmux") is None:
        print("skipped: tmux's screen (no tmux here)")
        return
    server = f"qm2-room-screen-{os.getpid()}"
    tmux = ["tmux", "-L", server, "-f", "/dev/null"]
    try:
        subprocess.run([*tmux, "new-session", "-d", "-x", "80", "-y", "40",
                        f"{inner}; tmux -L {server} wait-for -S shown; sleep 60"], check=True)
        subprocess.run([*tmux, "wait-for", "shown"], timeout=60)
        rows = subprocess.run([*tmux, "capture-pane", "-p"], stdout=subprocess.PIPE,
                              text=True).stdout.splitlines()
    finally:
        subprocess.run([*tmux, "kill-server"], stderr=subprocess.DEVNULL)
    rows = [row for row in rows if row.strip()]
    check(len(rows) == len(HOSTILE_LINES) + 1 and
          all(row.startswith("| ") for row in rows[:-1]) and rows[-1].startswith("  | '"),
          f"tmux's screen of 80 columns: a row for each line, each marked: {len(rows)} rows")


PYTHON_WORDS = ["/usr/bin/python3", "-E", "-s", "-B"]


def measured(files):
    """room.measure of a folder made by files: {name: size | "fifo" | "link" | "dir"}."""
    folder = tempfile.mkdtemp(prefix="qm2-room-out.", dir="/var/tmp")
    try:
        for name, what in files.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if what == "fifo":
                os.mkfifo(path)
            elif what == "link":
                os.symlink("/etc", path)
            elif what == "dir":
                os.mkdir(path)
            else:
                with open(path, "wb") as f:
                    f.truncate(what)
        try:
            kept, refused = room.measure(folder)
        except Refused as error:
            return None, str(error)
        return sorted(name for name, _ in kept), refused
    finally:
        subprocess.run(["rm", "-rf", folder])


def held_ids():
    """Two rooms asking for an id at once get two: the first's lock is held
    before any process of it runs as its id."""
    first, held = room.free_id()
    second, other = room.free_id()
    check(first != second, f"an id held by a room is given to no other: {first}, {second}")
    os.close(held)
    os.close(other)


def git_bounds(env):
    """git, as bounded_git runs it, has GIT_MEMORY of address space."""
    process, timer = room.bounded_git(["-c", "alias.limits=!cat /proc/self/limits", "limits"],
                                      env)
    limits = process.stdout.read().decode()
    status, why = room.finished(process, timer)
    line = [row for row in limits.splitlines() if row.startswith("Max address space")]
    check(status == 0 and line and line[0].split()[3] == str(room.GIT_MEMORY),
          f"git runs with {room.GIT_MEMORY >> 20} MiB of address space: {line}")


def tree_bomb(sources, work, env):
    """A commit of a dozen objects whose tree lists 10^10 paths: refused by
    its size within a minute, under a cap of 1 GiB of address space on the
    whole check, as this user and (when it is root) as a stranger."""
    repo = os.path.join(work, "bomb")
    subprocess.run(["git", "init", "-q", repo], check=True, env=env)
    git = lambda *a, **k: subprocess.run(["git", "-C", repo, *a], stdout=subprocess.PIPE,
                                         check=True, env=env, **k).stdout.strip()
    top = git("hash-object", "-w", "--stdin", input=b"x\n").decode()
    mode = "100644 blob"
    for _ in range(10):
        listing = "".join(f"{mode} {top}\t{n}\n" for n in "abcdefghij")
        top, mode = git("mktree", input=listing.encode()).decode(), "040000 tree"
    bomb = git("-c", "user.name=t", "-c", "user.email=t@t", "commit-tree", "-m", "bomb",
               top).decode()
    os.chmod(work, 0o755)
    # The modules, where a stranger reads them (the sources may be in a
    # folder of root's alone).
    modules = os.path.join(work, "libexec")
    shutil.copytree(os.path.join(sources, "release-tools", "libexec"), modules)
    subprocess.run(["chmod", "-R", "a+rX", modules], check=True)
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import room; "
            "from published import Refused\n"
            "try:\n    room.clone(*sys.argv[2:4], sys.argv[4], {'PATH': '/usr/bin:/bin', "
            "'GIT_CONFIG_NOSYSTEM': '1', 'GIT_CONFIG_GLOBAL': '/dev/null', "
            "'HOME': '/nonexistent'})\n"
            "except Refused as error:\n    print('refused:', error); sys.exit(1)\n")
    ids = [[]] + ([["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]]
                  if os.geteuid() == 0 else [])
    for who in ids:
        if who:
            # git reads no repository of another user's.
            subprocess.run(["chown", "-R", "65534:65534", repo], check=True)
        started = time.monotonic()
        try:
            done = subprocess.run(["prlimit", f"--as={1 << 30}", "--", *who, "/usr/bin/python3",
                                   "-E", "-s", "-B", "-c", code, modules, repo, bomb,
                                   tempfile.mktemp(prefix="qm2-bomb.", dir="/var/tmp")],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=120)
        except subprocess.TimeoutExpired as error:
            done = subprocess.CompletedProcess(error.cmd, None, "not done in 120 s")
        took = time.monotonic() - started
        check(done.returncode == 1 and "refused: the commit's files are more than the room's"
              in done.stdout and "Traceback" not in done.stdout and took < 60,
              f"a tree of 10^10 paths{' as a stranger' if who else ''}: refused by its size in "
              f"{took:.0f} s: {done.stdout.strip()[-300:]}")


def pieces(sources):
    GiB, MiB = 1 << 30, 1 << 20
    # The output's bounds, by apparent size: nothing is read or written.
    table = [
        ("a sparse 4 GiB file", {"dist/big": 4 * GiB},
         ["dist"], ["  | 'dist/big': 4294967296 bytes, more than 512 MiB"]),
        ("a refused file counts for nothing in all", {"a": 600 * MiB, "b": 500 * MiB,
                                                      "c": 500 * MiB},
         ["b", "c"], ["  | 'a': 629145600 bytes, more than 512 MiB"]),
        ("more than 1024 MiB in all", {"a": 500 * MiB, "b": 500 * MiB, "c": 100 * MiB},
         ["a", "b"], ["  | 'c': more than 1024 MiB in all"]),
        ("an escape-named FIFO", {"dist/\x1b]0;x\x07": "fifo", "dist/ok": 10},
         ["dist", "dist/ok"], ["  | 'dist/\\x1b]0;x\\x07': a FIFO"]),
        ("a link whose name starts lines of its own",
         {"x\nthe same bytes: qm2-9.zip": "link"}, [], ["  | 'x\\nthe same bytes: qm2-9.zip': "
                                                    "a symbolic link"]),
        ("folders 100 deep, refused before os.walk goes down so far",
         {"d/" * 100 + "f": 1}, None, "the build's output holds folders more than 64 deep"),
        ("a link to a folder, never entered", {"out": "link"}, [], ["  | 'out': a symbolic link"]),
    ]
    for what, files, kept, refused in table:
        got = measured(files)
        check(got == (kept, refused), f"measure: {what}: {got}")
    check(room.ENTRY_BOUND == 10000 and room.OUTPUT_BOUND == 1024 * MiB, "the bounds as said")

    # Package names: what apt reads as exactly one package each.
    known = {"cmake", "make", "g++", "python3.11", "zlib1g", "git", "r-cran-x"}
    for text, ok in [("cmake make python3.11 zlib1g:amd64", True), ("git-", False),
                     ("r-cran-.", False), ("g++", False), ("cmake nosuchpackage", False),
                     ("-o", False), ("Cmake", False), ("c", False), ("", False),
                     ("cmake\x1b]0;x\x07", False), (" ".join(["cmake"] * 200), True),
                     (" ".join(["cmake"] * 201), False), ("cmake:amd64:x", False)]:
        try:
            room.package_names(text, known)
            got = True
        except Refused as error:
            got = False
            check("\x1b" not in str(error), f"names: {text[:30]!r}: refused with no raw escape")
        check(got == ok, f"names: {text[:40]!r}: {'taken' if ok else 'refused'}")

    # The output as shown: escaped, cut, marked, bounded, and kept whole.
    work = tempfile.mkdtemp()
    log = os.path.join(work, "log")
    stream = os.path.join(work, "stream")
    with open(stream, "wb") as f:
        f.write(b"plain\n| \x1b[2Jroom\n" + b"x" * (8 << 20) + b"\nafter\n")
        f.write(b"".join(b"line %d\n" % n for n in range(room.LINES_SHOWN + 10)))
    sys.stdout.flush()
    saved = os.dup(1)
    shown = os.path.join(work, "shown")
    with open(shown, "wb") as f:
        os.dup2(f.fileno(), 1)
        output = room.Output(log)
        with open(stream, "rb") as s:
            output.feed(s)
        output.close()
        sys.stdout.flush()
        os.dup2(saved, 1)
    printed = open(shown, encoding="utf-8").read().splitlines()
    kept = open(log, encoding="utf-8").read().splitlines()
    check(printed[:2] == ["plain", "| '\\x1b[2Jroom'"], f"escaped, the mark outside: {printed[:2]}")
    check(printed[2] == "x" * (room.NO_TERMINAL_COLUMNS - 3) + "..." and
          kept[2] == "x" * room.LINE_BOUND + "...",
          "a long line cut to the screen's width, and kept to LINE_BOUND")
    check(printed[3] == "after", "the line after a long one")
    check(len(printed) == room.LINES_SHOWN + 1 and printed[-1].startswith("rebuild: more than"),
          "at most LINES_SHOWN lines shown, the rest named")
    check(len(kept) == room.LINES_SHOWN + 14 and kept[-1] == f"line {room.LINES_SHOWN + 9}",
          "the log keeps every line")

    # Where no terminal is attached (a file here: CI's log), the room's
    # lines are cut to a fixed width, whatever COLUMNS says; the log keeps
    # them whole. Both ways in: diffoscope's mark, and the root's hook's.
    for mark in ("| ", ""):
        what = f"no terminal, {'the mark given' if mark else 'marked by the hook'}"
        saved_columns = os.environ.get("COLUMNS")
        os.environ["COLUMNS"] = "40"
        sys.stdout.flush()
        saved = os.dup(1)
        with open(shown, "wb") as f:
            os.dup2(f.fileno(), 1)
            try:
                kept = shown_lines(mark)
            finally:
                sys.stdout.flush()
                os.dup2(saved, 1)
                os.close(saved)
                if saved_columns is None:
                    del os.environ["COLUMNS"]
                else:
                    os.environ["COLUMNS"] = saved_columns
        printed = open(shown, encoding="utf-8").read().splitlines()
        screen_checks(printed, room.NO_TERMINAL_COLUMNS, what)
        check(any(room.text_width(line) > 100 for line in printed),
              f"{what}: the fixed width, not COLUMNS, bounds the lines")
        check(kept == ["| " + room.shown_line(line) for line in HOSTILE_LINES] and
              kept[1].endswith(" rebuild: the same bytes: qm2-9.zip"),
              f"{what}: the log keeps each line as shown before (LINE_BOUND)")
    for text, width, cut in [("abc", 3, "abc"), ("abcd", 3, "..."), ("abcdef", 5, "ab..."),
                             ("\u8a9e\u8a9e\u8a9e", 5, "\u8a9e..."),
                             ("e\u0301" * 5, 5, "e..."), ("\U0001d165" * 3, 6, "\U0001d165" * 3),
                             ("\uff21" * 4, 7, "\uff21\uff21...")]:
        got = room.cut_to(text, width)
        check(got == cut and room.text_width(got) <= width,
              f"cut to {width} columns: {text!r} -> {got!r}")

    # The hook's mark: "| " before every line the room in the root prints,
    # however it ends.
    import io
    sink = io.BytesIO()
    room.Marked(sink).feed(io.BytesIO(b"the same bytes: qm2-9.zip\n\nrebuild: signed\n"
                                      + b"x" * 9000 + b"\nlast"))
    marked = sink.getvalue().split(b"\n")[:-1]
    check(len(marked) == 5 and all(line.startswith(b"| ") for line in marked) and
          marked[3].endswith(b"...") and len(marked[3]) < 5000,
          f"the hook marks every line of the room's, a long one cut: {[m[:30] for m in marked]}")

    # The package list leaves the room only as a regular file: a link
    # that the listing left there leads nowhere.
    folder = tempfile.mkdtemp()
    secret = os.path.join(folder, "secret")
    with open(secret, "w") as f:
        f.write("cmake-secret\n")
    os.symlink(secret, os.path.join(folder, "listed"))
    room.keep_list(os.path.join(folder, "listed"), os.path.join(folder, "kept"))
    check(not os.path.exists(os.path.join(folder, "kept")), "a listed link is not followed")
    subprocess.run(["rm", "-rf", folder])

    # An interruption (Ctrl-C, or SIGTERM taken as it) stops the run and
    # all it started, as the time-out does.
    import signal
    marker = f"qm2-room-interrupted-{os.getpid()}"
    def interrupt(number, frame):
        raise KeyboardInterrupt
    previous = signal.signal(signal.SIGALRM, interrupt)
    signal.alarm(2)
    try:
        room.run(["bash", "-c", f"(exec -a {marker} sleep 1000) & exec -a {marker} sleep 1000"],
                 room.Output(os.devnull), 10)
        check(False, "an interruption stops the run")
    except KeyboardInterrupt:
        left = subprocess.run(["pgrep", "-f", marker], stdout=subprocess.PIPE).stdout
        check(not left, "an interruption stops the run and every process it started")
    finally:
        signal.signal(signal.SIGALRM, previous)

    # The clone: the commit and its history, nothing else of the repository.
    repo = os.path.join(work, "repo")
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", repo]
    subprocess.run(["git", "init", "-q", repo], check=True)
    for n in range(2):
        with open(os.path.join(repo, "f"), "w") as f:
            f.write(f"{n}\n")
        subprocess.run([*git, "add", "f"], check=True)
        subprocess.run([*git, "commit", "-qm", f"c{n}"], check=True)
    commit = subprocess.run([*git, "rev-parse", "HEAD"], stdout=subprocess.PIPE, text=True,
                            check=True).stdout.strip()
    subprocess.run([*git, "checkout", "-qb", "private-notes"], check=True)
    with open(os.path.join(repo, "notes"), "w") as f:
        f.write("private-marker\n")
    subprocess.run([*git, "add", "notes"], check=True)
    subprocess.run([*git, "commit", "-qm", "private"], check=True)
    private = subprocess.run([*git, "rev-parse", "HEAD"], stdout=subprocess.PIPE, text=True,
                             check=True).stdout.strip()
    dangling = subprocess.run([*git, "hash-object", "-w", "--stdin"], input="dangling-marker\n",
                              stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
    subprocess.run([*git, "update-ref", "refs/remotes/origin/private-notes", private], check=True)
    subprocess.run([*git, "tag", "secret-tag", private], check=True)
    clone = os.path.join(work, "clone")
    env = {"PATH": "/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": "/dev/null"}
    room.clone(repo, commit, clone, env)
    run = lambda *a: subprocess.run(["git", "-C", clone, *a], stdout=subprocess.PIPE, text=True,
                                    env=env).stdout
    objects = run("cat-file", "--batch-all-objects", "--batch-check")
    check(run("rev-parse", "HEAD").strip() == commit, "the clone is at the commit")
    # A commit's attributes may make its files larger checked out than its
    # tree says (working-tree-encoding=UTF-32LE: four times): none is
    # written on this machine; the room checks them out on its own.
    check(os.listdir(clone) == [".git"], f"no file of the commit written here: "
          f"{sorted(os.listdir(clone))}")
    check(run("for-each-ref") == "", "the clone has no ref but its HEAD")
    check(private not in objects and dangling not in objects,
          "the clone holds neither the private branch's commit nor the dangling blob")
    check(len(run("rev-list", "HEAD").split()) == 2, "the clone has the commit's history")
    found = subprocess.run(["grep", "-rlF", repo, os.path.join(clone, ".git")],
                           stdout=subprocess.PIPE, text=True).stdout
    check(found == "", f"no path of the repository in the clone's .git: {found.strip()}")
    # A commit whose files would not fit the room is refused before they
    # are written.
    space, room.SPACE = room.SPACE, 1
    try:
        room.clone(repo, commit, os.path.join(work, "too-big"), env)
        check(False, "a commit larger than the room's file system: refused")
    except Refused as error:
        check("more than the room's" in str(error) and
              not os.path.exists(os.path.join(work, "too-big", "f")),
              f"a commit larger than the room's file system: refused unwritten ({error})")
    finally:
        room.SPACE = space
    tree_bomb(sources, work, env)
    git_bounds(env)
    held_ids()
    subprocess.run(["rm", "-rf", work])

    # What a stopped run leaves: a root's mount and folders, removed and said.
    if os.geteuid() == 0:
        scratch = tempfile.mkdtemp(prefix="qm2-room-left.", dir="/var/tmp")
        root = os.path.join(scratch, "mmdebstrap.x")
        os.makedirs(os.path.join(root, "proc"))
        subprocess.run(["mount", "-t", "tmpfs", "none", os.path.join(root, "proc")], check=True)
        removed = room.leftovers(scratch, [], False)
        check(not room.mounts_under(scratch) and os.listdir(scratch) == [],
              f"leftovers: the mount and the root removed: {removed}")
        check(len(removed) == 2 and removed[0].startswith("1 mounts"),
              "leftovers: both said")
        os.rmdir(scratch)


def main():
    case = sys.argv[2]
    if case == "walls":
        walls(sys.argv[1])
    elif case == "tty":
        tty()
    elif case == "screen":
        screen(sys.argv[1])
    elif case == "screen-shown":
        screen_shown()
    else:
        pieces(sys.argv[1])
    if failures:
        print(f"{len(failures)} failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
