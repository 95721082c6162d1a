#!/usr/bin/env python3
"""The sealed room: the one place where anything runs on, or reads, what a
commit made. The build and its package listing run in it inside the clean
root (the verbs below, as mmdebstrap hooks), and diffoscope's comparison
runs in it on this machine (host_room); rebuild.py and release.py reach it
only through this module. Its walls, numbered as release-tools/README.md
("What the build can reach") lists them:

 1. A stranger's user. In the root, qm2-build, an id made for it that no
    user or group of the root or of this machine has, nor any other room
    running (free_id: each room holds its id's lock while it runs); on this
    machine, as root, such an id too; as another user, that user's own id,
    in a user namespace of its own (bubblewrap maps no other).
 2. No privileges: no capabilities and none to gain (setpriv: an empty
    bounding set, no_new_privs; bubblewrap --cap-drop ALL), so it cannot
    chroot, mount or change its ids, and a setuid program is useless.
 3. Namespaces of its own (bubblewrap --unshare-all): user, mount, PID, IPC,
    UTS, cgroup, and a network of loopback alone; none of its own inside
    (--disable-userns), where it could mount what no bound holds. Its
    processes see their own /proc, and none outlives the room (a PID
    namespace whose first process dies with its parent).
 4. Only its own files: the root read-only as its / (in the root), or this
    machine's programs (/usr, /etc) read-only and the copies it reads (on
    this machine); /dev (null, zero, full, random, urandom, tty, pts),
    /sys, /run and /mnt read-only; an environment of HOME, PATH and TERM
    only.
 5. No keyring and no terminal input: a seccomp filter made with Debian's
    libseccomp binding (python3-seccomp), given to bubblewrap --seccomp,
    refuses keyctl, add_key and request_key (the kernel's keyrings are not
    namespaced), the ioctls TIOCSTI and TIOCLINUX, and memfd_create,
    memfd_secret and shmget (memory that no address space counts), and
    io_uring_setup, io_uring_enter and io_uring_register (a way into the
    kernel that the filter cannot see into), with EPERM, for 32-bit calls
    as for 64-bit ones; a call of another ABI (x32) kills the process.
 6. No terminal: standard input is /dev/null, standard output and error
    one pipe that this module reads; each line it printed is shown after
    "| ", a control character (a line end too) escaped as the page reader
    escapes it, at most LINE_BOUND characters a line and LINES_SHOWN
    lines, and kept so (escaped, LOG_BOUND bytes at most) in a log file.
    On the screen each line is one row: cut, "..." at its end, to the
    terminal's width (COLUMNS where narrower; NO_TERMINAL_COLUMNS where
    standard output is no terminal), counted as a terminal counts (a wide
    character two columns, a combining one none), so that no row of it
    wraps onto one of its own without the mark. What compare and report
    (rebuild.py) show of a page's or the rebuilt zip's text (a member's
    name, a record's field) is quoted after "| " and cut so (marked). The
    room never holds a descriptor of the caller's terminal.
 7. Bounded disk: everything it may write (in the root its clone, its
    home, /root/out, /tmp, /var/tmp and /dev/shm; on this machine /tmp,
    from which the one file it hands back leaves through a pipe, bounded)
    is on a file system of its own of SPACE bytes and INODES files
    (tmpfs), gone with the room, and each file it writes is at most
    FILE_BOUND bytes (RLIMIT_FSIZE).
 8. Bounded processes and memory: at most NPROC processes of its user
    (RLIMIT_NPROC), MEMORY bytes of address space each (RLIMIT_AS), NOFILE
    open files each, no core files; and total_memory() in all, which a
    watch of /proc holds (Watch), the room killed past it or when this
    machine's available memory falls below machine_floor().
 9. Bounded time: the caller's time-out, after which the room and all it
    runs are stopped.
10. Its output measured before it is packed: folders and regular files
    only, each at most FILE_BOUND bytes and OUTPUT_BOUND in all by their
    apparent sizes (a sparse file by what it claims), at most ENTRY_BOUND
    of them; anything else is refused and named.
11. The commit alone: its clone is a fresh repository that fetched the
    recorded commit with its history, and nothing else of the rebuilder's
    repository (no other branch or tag, no unreachable object, no path);
    a commit whose files would not fit the room is refused before they
    are checked out, its listing read as a stream, and every git that
    reads it bounded in memory and time (bounded_git); its files are
    checked out in the room, on the room's file system.
12. Package names as apt reads them: what the commit's setup script lists
    is installed only as at most NAMES_BOUND names in Debian's syntax that
    apt knows as packages, each read as itself (no trailing - or +, no
    pattern).
13. Nothing left behind: what a stopped or failed run leaves (a root,
    mounts, mmdebstrap's folders, processes) is removed and said
    (rebuild.py's in_root, through leftovers()).

As mmdebstrap hooks:

    room.py build ROOT COMMAND   runs COMMAND with bash in ROOT/root/qm2,
                                 sealed; what it left in /root/out is packed
                                 into ROOT/root/qm2-out.tar
    room.py names ROOT           prints the packages that the listing left
                                 (ROOT/home/qm2-build/build-packages.txt),
                                 or refuses them
"""
import errno
import fcntl
import os
import platform
import pwd
import grp
import re
import resource
import signal
import stat
import subprocess
import sys
import tarfile
import threading

from published import LINE_CONTROL, Refused, shown, shown_path

MiB = 1 << 20
SPACE = 2048 * MiB
INODES = 100000
FILE_BOUND = 512 * MiB
OUTPUT_BOUND = 1024 * MiB
ENTRY_BOUND = 10000
DEPTH_BOUND = 64
NPROC = 512
# Open files of each process: what a socket or a pipe queues is the
# kernel's memory, which no address space counts.
NOFILE = 1024
MEMORY = 4096 * MiB
LINE_BOUND = 1000
LINES_SHOWN = 2000
LOG_BOUND = 64 * MiB
NAMES_BOUND = 200
# The list of packages the commit's setup script leaves in its home.
LIST_BOUND = 65536

USER = "qm2-build"
HOME = "/home/qm2-build"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
PYTHON = ["/usr/bin/python3", "-E", "-s", "-B"]


# Wall 5.

def seccomp_filter():
    """A file descriptor of the seccomp program (BPF) that bubblewrap loads."""
    try:
        import seccomp
    except ImportError:
        # Debian's binding, where a Python started without site (-S) does
        # not look.
        sys.path.append("/usr/lib/python3/dist-packages")
        try:
            import seccomp
        except ImportError:
            raise Refused("the room's seccomp filter needs Debian's python3-seccomp: "
                          "bash scripts/setup.sh rebuild installs it")
    rules = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    if platform.machine() == "x86_64":
        # 32-bit calls go through a table of their own.
        rules.add_arch(seccomp.Arch.X86)
    refuse = seccomp.ERRNO(errno.EPERM)
    # The kernel's keyrings; and memory that no address space counts
    # (RLIMIT_AS): anonymous files and System V segments, which outlive
    # their mappings.
    # io_uring: a second way into the kernel, whose operations no filter
    # of calls sees (container engines' default profiles refuse it too).
    for call in ("keyctl", "add_key", "request_key", "memfd_create", "memfd_secret", "shmget",
                 "io_uring_setup", "io_uring_enter", "io_uring_register"):
        try:
            rules.add_rule(refuse, call)
        except (RuntimeError, ValueError):
            # A call that this machine's tables do not name (memfd_secret on
            # older ones) cannot be made either.
            pass
    for request in (0x5412, 0x541C):  # TIOCSTI, TIOCLINUX
        # The kernel reads the request as 32 bits.
        rules.add_rule(refuse, "ioctl", seccomp.Arg(1, seccomp.MASKED_EQ, 0xFFFFFFFF, request))
    fd = os.memfd_create("qm2-room-seccomp", 0)
    with open(fd, "wb", closefd=False) as f:
        rules.export_bpf(f)
    os.lseek(fd, 0, os.SEEK_SET)
    return fd


# Walls 7 and 8.

def limits(nproc=NPROC, memory=MEMORY, file_bound=FILE_BOUND):
    """The function that bounds a process before it runs the room."""
    def bound():
        for which, value in ((resource.RLIMIT_FSIZE, file_bound),
                             (resource.RLIMIT_NPROC, nproc), (resource.RLIMIT_NOFILE, NOFILE),
                             (resource.RLIMIT_AS, memory), (resource.RLIMIT_CORE, 0)):
            set_bound(which, value)
    return bound


def set_bound(which, value):
    """Sets a resource's limits to value, or to the caller's own hard limit
    where that is lower: a bound is only ever made tighter."""
    hard = resource.getrlimit(which)[1]
    if hard != resource.RLIM_INFINITY:
        value = min(value, hard)
    resource.setrlimit(which, (value, value))


def stranger(id_):
    """setpriv's words that become id_ with no privileges (walls 1 and 2)."""
    return ["setpriv", f"--reuid={id_}", f"--regid={id_}", "--clear-groups", "--inh-caps=-all",
            "--bounding-set=-all", "--no-new-privs", "--"]


def bwrap(seccomp_fd, binds, home, chdir, env=()):
    """bubblewrap's words up to the command: walls 2 to 5, binds as
    (option, source, destination), and env's (name, value) beside HOME,
    PATH and TERM."""
    # --disable-userns: no namespace of its own inside, where it could mount
    # a file system of no bound.
    words = ["bwrap", "--unshare-all", "--unshare-user", "--disable-userns", "--die-with-parent",
             "--new-session", "--cap-drop", "ALL"]
    for bind in binds:
        words += list(bind)
    return words + ["--clearenv", "--setenv", "HOME", home, "--setenv", "PATH", PATH,
                    "--setenv", "TERM", "dumb",
                    *[word for pair in env for word in ("--setenv", *pair)],
                    "--seccomp", str(seccomp_fd),
                    "--chdir", chdir, "--"]


def read_only_system():
    """Binds of /dev, /proc, /sys, /run and /mnt as the room has them."""
    return [("--dev", "/dev"), ("--remount-ro", "/dev"), ("--proc", "/proc"),
            ("--tmpfs", "/sys"), ("--remount-ro", "/sys"), ("--tmpfs", "/run"),
            ("--remount-ro", "/run"), ("--tmpfs", "/mnt"), ("--remount-ro", "/mnt")]


# Wall 6.

def lines(stream, bound):
    """Each line of the byte stream, without its end: (at most bound bytes
    of it, whether it was longer). A line is never held whole."""
    while True:
        line = stream.readline(bound + 1)
        if not line:
            return
        if line.endswith(b"\n"):
            yield line[:-1], False
        elif len(line) <= bound:
            yield line, False
        else:
            rest = line
            while rest and not rest.endswith(b"\n"):
                rest = stream.readline(1 << 16)
            yield line[:bound], True


def shown_line(text, cut=False):
    """A line of a stranger's output as it may go to a terminal: escaped as
    the page reader escapes when it holds a control character, cut after
    LINE_BOUND characters. A line end is escaped too: text is one line."""
    if LINE_CONTROL.search(text):
        return shown(text, LINE_BOUND) + ("..." if cut and len(text) <= LINE_BOUND else "")
    return text[:LINE_BOUND] + ("..." if cut or len(text) > LINE_BOUND else "")


# The width a line is cut to where standard output is no terminal (a pipe,
# a file: CI's log): a log is read later in a pager or a CI's page, most of
# them 120 columns wide or more, and at 120 the tools' own longest lines (a
# commit's two ids) stay whole.
NO_TERMINAL_COLUMNS = 120
# Below this, a terminal's width is taken for a mistake (0: unknown).
FEWEST_COLUMNS = 20
MARK = "| "
CUT = "..."


def columns():
    """How many columns a line may take on the screen that standard output
    shows: the terminal's width, or COLUMNS where it is set (script and
    tmux set it) and narrower; NO_TERMINAL_COLUMNS where standard output
    is no terminal. Read again for each line: a terminal may be resized."""
    try:
        fd = sys.stdout.fileno()
    except (AttributeError, ValueError, OSError):
        return NO_TERMINAL_COLUMNS
    if not os.isatty(fd):
        return NO_TERMINAL_COLUMNS
    widths = []
    try:
        widths.append(os.get_terminal_size(fd).columns)
    except OSError:
        pass
    if os.environ.get("COLUMNS", "").isdigit():
        widths.append(int(os.environ["COLUMNS"]))
    widths = [width for width in widths if width >= FEWEST_COLUMNS]
    return min(widths) if widths else NO_TERMINAL_COLUMNS


def char_width(char):
    """The columns char may take on a terminal, never fewer: 1 for a
    printable ASCII character, 2 for any other. (Terminals give a wide East
    Asian character two, an emoji one or two, a combining mark none or
    one, by tables of their own: counted as two, a line may be cut early,
    never too late.)"""
    return 1 if " " <= char <= "~" else 2


def text_width(text):
    return sum(char_width(char) for char in text)


def cut_to(text, width):
    """text as it takes at most width columns: itself where it fits, else
    cut and ended with CUT, within width."""
    if text_width(text) <= width:
        return text
    room, used, kept = width - len(CUT), 0, []
    for char in text:
        used += char_width(char)
        if used > room:
            break
        kept.append(char)
    return "".join(kept) + CUT


def on_screen(line, mark=MARK):
    """A stranger's line (shown_line's) as one row of the screen: after
    the mark, cut to the screen's width."""
    return mark + cut_to(line, max(columns() - text_width(mark), len(CUT)))


def marked(text, before="", after=""):
    """A line that shows text from a stranger (the build, a page, the
    rebuilt files) amid the tools' own words: before, then the mark and
    text quoted and escaped, cut so that the whole line takes one row of
    the screen, then after, whole. The tools' words never follow the
    stranger's on a row of their own."""
    room = columns() - text_width(before) - text_width(MARK) - text_width(after)
    return before + MARK + cut_to(repr(str(text)), max(room, len(CUT) + 2)) + after


class Output:
    """Shows the lines of a run's output on this terminal, each escaped and
    bounded, the first LINES_SHOWN of them, and keeps them all, escaped, in
    the file log (LOG_BOUND bytes at most). A line that starts with "| "
    came from a room: the mark stays outside the escaping, as the room can
    neither print it nor take it away (it is put before each of its lines),
    and on the screen the line is cut to the screen's width, so that no row
    of it wraps onto one of its own, unmarked; the log keeps it whole."""

    def __init__(self, log, mark=""):
        self.log, self.mark, self.count, self.logged = log, mark, 0, 0
        self.file = open(log, "w", encoding="utf-8")

    def feed(self, stream):
        for raw, cut in lines(stream, 4 * LINE_BOUND):
            text = raw.decode("utf-8", "backslashreplace")
            mark = self.mark
            if not mark and text.startswith("| "):
                mark, text = "| ", text[2:]
            line = mark + shown_line(text, cut)
            self.count += 1
            if self.count <= LINES_SHOWN:
                print(on_screen(line[len(mark):], mark) if mark else
                      cut_to(line, columns()), flush=True)
            elif self.count == LINES_SHOWN + 1:
                print(f"rebuild: more than {LINES_SHOWN} lines: the rest only in {self.log}",
                      flush=True)
            if self.logged + len(line) < LOG_BOUND:
                self.file.write(line + "\n")
                self.logged += len(line) + 1
            elif self.logged < LOG_BOUND:
                self.file.write(f"(more than {LOG_BOUND >> 20} MiB: the rest is not kept)\n")
                self.logged = LOG_BOUND
        self.file.flush()

    def close(self):
        self.file.close()


def run(command, output, minutes=None, handed=(), watched=False, **options):
    """Runs command with /dev/null as its input and output into output (an
    Output), for at most minutes (None: no bound of its own); returns its
    status, or None when it was stopped by the time-out. Its processes are
    a session of their own, stopped whole (SIGTERM, then SIGKILL) on the
    time-out or an interruption. The descriptors handed go to it and are
    closed here. A room's run is watched: it ends at once when its
    processes hold more than TOTAL_MEMORY bytes in all (Watch)."""
    try:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, start_new_session=True,
                                   pass_fds=handed, **options)
    finally:
        for fd in handed:
            os.close(fd)
    reader = threading.Thread(target=output.feed, args=(process.stdout,), daemon=True)
    reader.start()
    watch = Watch(process) if watched else None
    try:
        status = process.wait(timeout=None if minutes is None else minutes * 60)
    except subprocess.TimeoutExpired:
        status = None
    finally:
        if watch:
            watch.done.set()
            watch.join()
        if process.returncode is None:
            stop(process)
        reader.join(timeout=60)
        process.stdout.close()
    if watch:
        watch.say()
    return status


# Wall 8, in total: the memory that a room's processes hold together.
TOTAL_MEMORY = 3072 * MiB
WATCH_SECONDS = 0.2
PAGE = os.sysconf("SC_PAGE_SIZE")


def total_memory():
    """The bound of a room's processes' memory in all: TOTAL_MEMORY, or half
    of this machine's memory where that is less."""
    return min(TOTAL_MEMORY, os.sysconf("SC_PHYS_PAGES") * PAGE // 2)


# The memory this machine keeps free while a room runs (None: a tenth of
# it, at least 512 MiB).
FLOOR = None


def machine_floor():
    return FLOOR if FLOOR is not None else max(
        512 * MiB, os.sysconf("SC_PHYS_PAGES") * PAGE // 10)


def available():
    """The memory this machine has available (MemAvailable), in bytes."""
    with open("/proc/meminfo", encoding="ascii") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) << 10
    return os.sysconf("SC_AVPHYS_PAGES") * PAGE


class Watch(threading.Thread):
    """Every WATCH_SECONDS, the memory that the process and its descendants
    hold (resident, as /proc tells it), and the memory this machine has
    available: when the first passes the bound, or the second falls below
    machine_floor() (the kernel's memory that a room's sockets and pipes
    queue is no process's), the process's session is killed at once. (Its
    processes' address space is bounded each by RLIMIT_AS, and their number
    by RLIMIT_NPROC; the sum of those is far above a machine's memory.)"""

    def __init__(self, process, bound=None):
        super().__init__(daemon=True)
        self.process, self.bound, self.floor = process, bound or total_memory(), machine_floor()
        self.peak, self.why = 0, None
        self.done = threading.Event()
        self.start()

    def run(self):
        while not self.done.wait(WATCH_SECONDS):
            held, free = resident(self.process.pid), available()
            self.peak = max(self.peak, held)
            if held > self.bound:
                self.why = (f"the room's processes held {held >> 20} MiB, more than its "
                            f"{self.bound >> 20} MiB in all")
            elif free < self.floor:
                self.why = (f"this machine had {free >> 20} MiB of memory left, less than the "
                            f"{self.floor >> 20} MiB it keeps free")
            if self.why:
                try:
                    os.killpg(self.process.pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
                return

    def say(self):
        if self.why:
            print(f"rebuild: {self.why}: the room was stopped", flush=True)
        else:
            print(f"rebuild: the room's processes held at most {self.peak >> 20} MiB of the "
                  f"{self.bound >> 20} MiB they may hold in all", flush=True)


def resident(top):
    """The bytes that the process top and its descendants hold in memory."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rpartition(b")")[2].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    held, todo = 0, [top]
    while todo:
        pid = todo.pop()
        todo += children.get(pid, [])
        try:
            with open(f"/proc/{pid}/statm", "rb") as f:
                held += int(f.read().split()[1]) * PAGE
        except (OSError, IndexError, ValueError):
            pass
    return held


def stop(process):
    """Stops process and its session: SIGTERM first, on which mmdebstrap
    removes its root; SIGKILL a minute later."""
    for sig, wait in ((signal.SIGTERM, 60), (signal.SIGKILL, 30)):
        try:
            os.killpg(process.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            process.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            pass


def free_id(taken=lambda _: False):
    """(id, descriptor) of an id below 65536 (the ids that a root made
    without root maps) that no user or group of this machine has, nor any
    that taken says, nor any process runs as, nor any other room running
    holds: each room holds its id's lock file in ids_folder() (flock) for as
    long as the descriptor is open, so that one room's processes count
    against no other's."""
    folder = ids_folder()
    # A room's processes may outlive its lock a moment, as they die.
    running = set()
    for entry in os.listdir("/proc"):
        try:
            running.add(entry.isdigit() and os.stat(f"/proc/{entry}").st_uid)
        except OSError:
            pass
    for id_ in range(60500, 65534):
        if taken(id_) or known_id(id_) or id_ in running:
            continue
        fd = os.open(os.path.join(folder, str(id_)),
                     os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            continue
        return id_, fd
    raise Refused("no free id for the room's user")


def known_id(id_):
    """Whether a user or group of this machine has the id."""
    for lookup in (pwd.getpwuid, grp.getgrgid):
        try:
            lookup(id_)
            return True
        except KeyError:
            pass
    return False


def ids_folder():
    """The folder of the ids' lock files of this machine's user, kept as its
    own: one for each user, as the ids of a root made without root are the
    user's subordinate ids. (In mmdebstrap's user namespace, this process's
    root is that user.)"""
    user = os.getuid()
    try:
        with open("/proc/self/uid_map", encoding="utf-8") as f:
            first = f.readline().split()
        if first[0] == str(user):
            user = int(first[1])
    except (OSError, IndexError, ValueError):
        pass
    folder = f"/tmp/qm2-rooms-{user}"
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    info = os.lstat(folder)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid() or info.st_mode & 0o077:
        raise Refused(f"{folder}, where the rooms hold their ids, is not a folder of this "
                      "user's alone: remove it")
    return folder


# The room on this machine: diffoscope's.

def processes_of(uid):
    """How many processes uid runs."""
    count = 0
    for entry in os.listdir("/proc"):
        try:
            count += entry.isdigit() and os.stat(f"/proc/{entry}").st_uid == uid
        except OSError:
            pass
    return count


def host_room(command, readable, output, minutes, space=SPACE, env=(), collect=None):
    """Runs command sealed on this machine: its programs and /etc
    read-only, the files readable as {name: path} read-only in /in (their
    folders must be open to every user), a /tmp of space bytes, and env's
    (name, value) in its environment. collect, (file in the room, path,
    bound), is a file that the command leaves in its /tmp: its first bound
    bytes are written to path through a pipe, as the room ends. Returns the
    command's status, or None when stopped by the time-out."""
    binds = [("--ro-bind", "/usr", "/usr"), ("--ro-bind", "/etc", "/etc")]
    for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
        path = "/" + name
        if os.path.islink(path):
            binds.append(("--symlink", os.readlink(path), path))
        elif os.path.isdir(path):
            binds.append(("--ro-bind", path, path))
    binds += read_only_system()
    binds += [("--size", str(space), "--tmpfs", "/tmp"), ("--dir", "/in")]
    binds += [("--ro-bind", path, f"/in/{name}") for name, path in readable.items()]
    first, nproc, held = [], NPROC, None
    if os.geteuid() == 0:
        id_, held = free_id()
        first = stranger(id_)
    else:
        # The room is this user's: its processes count beside the user's own.
        nproc += processes_of(os.getuid())
    fd = seccomp_filter()
    handed, collector = [fd], None
    if collect:
        inside, path, bound = collect
        reading, writing = os.pipe()
        handed.append(writing)
        command = ["/bin/bash", "-c", 'f=$1 fd=$2; shift 2; "$@"; status=$?; '
                   'cat -- "$f" >&"$fd" 2> /dev/null; exit "$status"', "collect", inside,
                   str(writing), *command]
        collector = threading.Thread(target=collected, args=(reading, path, bound), daemon=True)
        collector.start()
    try:
        status = run([*first, *bwrap(fd, binds, "/tmp", "/tmp", env), *command], output, minutes,
                     handed=tuple(handed), preexec_fn=limits(nproc), env={"PATH": PATH},
                     watched=True)
    finally:
        if held is not None:
            os.close(held)
    if collector:
        collector.join(timeout=60)
    return status


def unsealable():
    """Why no room can be made on this machine (a chroot, or no user
    namespaces for a user who is not root), or None when one can."""
    first, held = [], None
    if os.geteuid() == 0:
        id_, held = free_id()
        first = stranger(id_)
    try:
        done = subprocess.run([*first, "bwrap", "--unshare-all", "--unshare-user",
                               "--disable-userns", "--ro-bind", "/", "/", "true"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        return str(error)
    finally:
        if held is not None:
            os.close(held)
    return None if done.returncode == 0 else shown_line(done.stdout.strip())


def collected(reading, path, bound):
    """Writes the first bound bytes read from the descriptor reading to a
    new file at path (never through a link), and reads the rest away."""
    with os.fdopen(reading, "rb") as pipe:
        data = pipe.read(bound)
        while pipe.read(1 << 20):
            pass
    if data:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644)
        with os.fdopen(fd, "wb") as f:
            f.write(data)


# The room in the root: the build and the package listing.

def build_user(root):
    """(id, descriptor of its lock) of the root's qm2-build: an id that no
    other user or group of the root has, nor any other room running holds,
    written into the root's files afresh for each run."""
    lines = {}
    for name in ("passwd", "group", "shadow"):
        path = os.path.join(root, "etc", name)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                lines[name] = [line for line in f if line.split(":")[0] != USER]
    taken = {int(fields[2]) for name in ("passwd", "group") for fields in
             (line.split(":") for line in lines[name]) if len(fields) > 2 and fields[2].isdigit()}
    id_, held = free_id(taken.__contains__)
    lines["passwd"].append(f"{USER}:x:{id_}:{id_}:qm2 build:{HOME}:/bin/bash\n")
    lines["group"].append(f"{USER}:x:{id_}:\n")
    if "shadow" in lines:
        lines["shadow"].append(f"{USER}:!:1::::::\n")
    for name, kept in lines.items():
        with open(os.path.join(root, "etc", name), "w", encoding="utf-8") as f:
            f.writelines(kept)
    return id_, held


def build(root, command):
    """The hook: the build's user, the places the room's file system is
    bound to, then the rest in a mount and PID namespace of this hook's own
    (bubblewrap reads its own process's entry in /proc, which must be of its
    PID namespace; in mode unshare the hook's /proc is the machine's), so
    that the room's file system goes with it."""
    if not os.path.isdir(os.path.join(root, "root/qm2")):
        raise Refused(f"no clone at {root}/root/qm2")
    # The id's lock goes with the hook through exec, held until the room ends.
    id_, held = build_user(root)
    os.set_inheritable(held, True)
    for place in (HOME.lstrip("/"), "root/out", "mnt"):
        os.makedirs(os.path.join(root, place), exist_ok=True)
    # Into /root (0700 in Debian), to the clone and the output only.
    os.chmod(os.path.join(root, "root"), 0o711)
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
                          "--mount-proc", "--kill-child", "--", *PYTHON,
                          os.path.abspath(__file__), "inside", root, str(id_), command])


# The first words of every command in the room: the commit's files checked
# out from the clone's HEAD, into the room's own file system.
CHECKOUT = "git reset -q --hard HEAD || exit\n"

# The room's places on its own file system, and where the room sees them.
PLACES = {"qm2": "/root/qm2", "out": "/root/out", "home": HOME, "tmp": "/tmp",
          "var-tmp": "/var/tmp", "shm": "/dev/shm"}


def inside(root, id_, command):
    space = os.path.join(root, "mnt")
    status = subprocess.run(["mount", "-t", "tmpfs", "-o",
                             f"size={SPACE},nr_inodes={INODES},mode=0755", "qm2-room", space]
                            ).returncode
    if status != 0:
        raise Refused("the room's file system cannot be made")
    for name in PLACES:
        os.mkdir(os.path.join(space, name), 0o1777 if "tmp" in name else 0o755)
    # The clone, copied afresh for each run: one run's changes reach no other.
    copy = subprocess.run(["cp", "-a", os.path.join(root, "root/qm2/."),
                           os.path.join(space, "qm2")], stderr=subprocess.PIPE, text=True)
    if copy.returncode != 0:
        raise Refused(f"the clone does not fit the room's {SPACE >> 20} MiB: "
                      f"{shown_line(copy.stderr.strip())}")
    subprocess.run(["chown", "-R", f"{id_}:{id_}", space], check=True)
    os.chmod(os.path.join(space, "home"), 0o700)
    binds = [("--ro-bind", root, "/")]
    binds += [("--bind", os.path.join(space, name), place) for name, place in PLACES.items()
              if place != "/dev/shm"]
    system = read_only_system()
    # /dev/shm on the room's file system, before /dev is made read-only.
    binds += system[:1] + [("--bind", os.path.join(space, "shm"), "/dev/shm")] + system[1:]
    fd = seccomp_filter()
    marked = Marked(sys.stdout.buffer)
    status = run([*stranger(id_), *bwrap(fd, binds, HOME, "/root/qm2"), "/bin/bash", "-c",
                  CHECKOUT + command], marked, handed=(fd,), preexec_fn=limits(), env={},
                 watched=True)
    used = os.statvfs(space)
    print(f"rebuild: the room used {(used.f_blocks - used.f_bfree) * used.f_frsize >> 20} MiB "
          f"of its {SPACE >> 20} MiB", flush=True)
    listed = os.path.join(space, "home/build-packages.txt")
    if os.path.lexists(listed):
        keep_list(listed, os.path.join(root, HOME.lstrip("/"), "build-packages.txt"))
    pack(os.path.join(space, "out"), os.path.join(root, "root/qm2-out.tar"))
    return status


class Marked:
    """The room's output as it leaves the hook: "| " before each line."""

    def __init__(self, out):
        self.out = out

    def feed(self, stream):
        for raw, cut in lines(stream, 4 * LINE_BOUND):
            self.out.write(b"| " + raw + (b"..." if cut else b"") + b"\n")
            self.out.flush()


def keep_list(listed, kept):
    """The package list, copied out of the room's home while the room is
    there: a regular file only, its first LIST_BOUND bytes."""
    try:
        fd = os.open(listed, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return
    with os.fdopen(fd, "rb") as f:
        if stat.S_ISREG(os.fstat(fd).st_mode):
            with open(kept, "wb") as k:
                k.write(f.read(LIST_BOUND))


def too_large(size, total):
    """Why a file of size bytes may not be kept after total bytes kept
    already, or None: the bounds of the build's output, for every reader."""
    if size > FILE_BOUND:
        return f"{size} bytes, more than {FILE_BOUND >> 20} MiB"
    if total + size > OUTPUT_BOUND:
        return f"more than {OUTPUT_BOUND >> 20} MiB in all"
    return None


def refusal(name, why):
    """A line of a refusal that names a stranger's file: indented, its name
    quoted after the mark (marked), then why."""
    return marked(name, "  ", f": {why}")


def refused_output(refused):
    """The refusal of a build's output that holds the refused lines."""
    return Refused("the build's output holds what a build's output may not, refused:\n"
                   + "\n".join(refused))


def measure(out):
    """What the folder out holds, measured by lstat without reading or
    following anything: ([(relative path, lstat)] of what may be packed,
    [refusals]). Sizes are apparent sizes, so a sparse file counts as what
    it claims; only what is kept counts into the total."""
    kept, refused, total, count = [], [], 0, 0
    for top, folders, files in os.walk(out):
        # os.walk goes down by recursion: a folder deeper than DEPTH_BOUND
        # is refused, and not entered.
        if folders and os.path.relpath(top, out).count(os.sep) + 1 >= DEPTH_BOUND:
            raise Refused(f"the build's output holds folders more than {DEPTH_BOUND} deep")
        for name in sorted(folders + files):
            path = os.path.join(top, name)
            relative = os.path.relpath(path, out)
            count += 1
            if count > ENTRY_BOUND:
                raise Refused(f"the build's output holds more than {ENTRY_BOUND} files and "
                              "folders")
            info = os.lstat(path)
            mode = info.st_mode
            if stat.S_ISDIR(mode):
                kept.append((relative, info))
            elif stat.S_ISREG(mode):
                why = too_large(info.st_size, total)
                if why:
                    refused.append(refusal(relative, why))
                else:
                    total += info.st_size
                    kept.append((relative, info))
            else:
                refused.append(refusal(relative, (
                    "a symbolic link" if stat.S_ISLNK(mode) else
                    "a FIFO" if stat.S_ISFIFO(mode) else
                    "a socket" if stat.S_ISSOCK(mode) else
                    "a device" if stat.S_ISCHR(mode) or stat.S_ISBLK(mode) else
                    "not a regular file")))
        # os.walk lists a link to a folder among the folders; it is refused
        # above and never entered.
        folders[:] = [name for name in folders
                      if not os.path.islink(os.path.join(top, name))]
    return kept, refused


def pack(out, packed):
    """Packs the room's output into the tar file packed once it is
    measured; what may not be packed is refused and named (status 1)."""
    kept, refused = measure(out)
    if refused:
        raise refused_output(refused)
    with tarfile.open(packed, "w", format=tarfile.PAX_FORMAT) as tar:
        for relative, info in kept:
            member = tarfile.TarInfo(relative)
            member.mode = stat.S_IMODE(info.st_mode) & 0o755
            member.mtime = int(info.st_mtime)
            if stat.S_ISDIR(info.st_mode):
                member.type = tarfile.DIRTYPE
                tar.addfile(member)
                continue
            fd = os.open(os.path.join(out, relative), os.O_RDONLY | os.O_NOFOLLOW)
            with os.fdopen(fd, "rb") as f:
                member.size = os.fstat(fd).st_size
                tar.addfile(member, f)


# Wall 11.

# What git may take on this machine to read a commit before any room is
# made: its address space, its time, and the parts of pack files it maps at
# once (so that a large repository's packs fit that address space).
GIT_MEMORY = 1024 * MiB
GIT_MINUTES = 5
GIT_BOUNDED = ["-c", "core.packedGitWindowSize=32m", "-c", "core.packedGitLimit=256m",
               "-c", "core.deltaBaseCacheLimit=64m"]
# The longest entry of a tree's listing that is read: git's own bound on a
# path is far below it.
ENTRY_BYTES = 1 << 16


def bounded_git(args, env, stdout=subprocess.PIPE):
    """A git process of args, started with GIT_MEMORY bytes of address space
    and no core file, in a session of its own that a timer ends whole after
    GIT_MINUTES: (process, timer). The caller reads it and calls
    finished()."""
    process = subprocess.Popen(["git", *GIT_BOUNDED, *args], env=env, stdin=subprocess.DEVNULL,
                               stdout=stdout, stderr=subprocess.STDOUT, start_new_session=True,
                               preexec_fn=git_limits)
    timer = threading.Timer(GIT_MINUTES * 60, killed, (process,))
    timer.daemon = True
    timer.start()
    return process, timer


def git_limits():
    for which, value in ((resource.RLIMIT_AS, GIT_MEMORY), (resource.RLIMIT_CORE, 0)):
        set_bound(which, value)


def killed(process):
    """Ends process and its session at once."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def clone(sources, commit, clone_to, env):
    """A fresh repository at clone_to holding commit at its HEAD, and the
    history it needs: fetched by its id, so no other ref, no object that it
    does not reach and no path of sources goes with it. Each git runs with
    the bounds of bounded_git. Its files are not checked out here: the
    commit's own attributes (an encoding, line ends) may make them larger
    than the tree says; the room checks them out (CHECKOUT), on its own
    file system."""
    steps = [("init", "-q", "--template=", clone_to),
             ("-C", clone_to, "-c", "core.logAllRefUpdates=false", "fetch", "-q", "--no-tags",
              "--no-write-fetch-head", "--no-recurse-submodules", sources, commit),
             ("-C", clone_to, "-c", "core.logAllRefUpdates=false", "update-ref", "--no-deref",
              "HEAD", commit)]
    for args, verb in zip(steps, ("init", "fetch", "update-ref")):
        if verb == "update-ref":
            tree_fits(clone_to, commit, env)
        process, timer = bounded_git(args, env)
        said = process.stdout.read(ENTRY_BYTES)
        while process.stdout.read(1 << 16):
            pass
        status, why = finished(process, timer)
        if status != 0:
            said = shown_line(said.decode("utf-8", "replace").strip())
            raise Refused(f"git {verb}: {why or said}")


def finished(process, timer):
    """(status, why or None) of a process of bounded_git whose output is
    read: ended at once if it is still running, and why it failed when a
    bound ended it (its time, its memory)."""
    if process.poll() is None:
        killed(process)
    status = process.wait()
    late = not timer.is_alive() and status != 0
    timer.cancel()
    if late:
        return status, f"not done within {GIT_MINUTES} min"
    if status in (-signal.SIGKILL, -signal.SIGSEGV, -signal.SIGABRT, 128):
        # git ends with 128 on "fatal: Out of memory"; a bounded address
        # space ends other programs with a signal.
        return status, (f"ended with status {status}, within {GIT_MEMORY >> 20} MiB of "
                        "address space")
    return status, None


def tree_fits(repository, commit, env):
    """Refuses a commit whose files and folders, checked out, would not fit
    the room's file system (SPACE bytes, INODES files), before they are
    written. A tree may name the same trees again and again, and so list
    far more paths than it holds objects: git's listing is read as a stream
    and stopped at the bounds, never held, and git runs with the bounds of
    bounded_git."""
    process, timer = bounded_git(["-C", repository, "ls-tree", "-r", "-t", "-l", "-z", commit],
                                 env)
    entries = size = 0
    rest, over = b"", None
    while over is None:
        chunk = process.stdout.read1(1 << 16)
        if not chunk:
            break
        parts = (rest + chunk).split(b"\0")
        rest = parts.pop()
        for entry in parts:
            words = entry.split(None, 4)
            entries += 1
            if len(words) > 3 and words[3].isdigit():
                size += int(words[3])
        if size > SPACE or entries > INODES:
            over = (f"the commit's files are more than the room's {SPACE >> 20} MiB or "
                    f"{INODES} files and folders (past {size >> 20} MiB in {entries} of them "
                    "when the listing was stopped)")
        elif len(rest) > ENTRY_BYTES:
            over = f"the commit's tree lists a path of more than {ENTRY_BYTES} bytes"
    status, why = finished(process, timer)
    process.stdout.close()
    if over:
        raise Refused(over)
    if status != 0:
        raise Refused(f"git ls-tree: the commit's tree cannot be read"
                      + (f" ({why})" if why else f" (status {status})"))


# Wall 12.

NAME = re.compile(r"[a-z0-9][a-z0-9+.-]*[a-z0-9](:[a-z0-9][a-z0-9-]*)?")


def package_names(text, known):
    """The package names in text (a commit's list, words), each one that
    apt reads as that package: in Debian's syntax, not ending in - or +
    (apt reads them as remove and install) and a name that apt knows as
    a package (apt reads an unknown one with . or + as a pattern); at most
    NAMES_BOUND. Anything else is refused, named."""
    words = text.split()
    if not words:
        raise Refused("the commit's scripts/setup.sh build --list asks for no packages")
    if len(words) > NAMES_BOUND:
        raise Refused(f"the commit's scripts/setup.sh build --list asks for {len(words)} "
                      f"packages, more than {NAMES_BOUND}")
    odd = [word for word in words
           if not NAME.fullmatch(word) or word.split(":")[0] not in known]
    if odd:
        raise Refused("the commit's scripts/setup.sh build --list asks for what apt would not "
                      "read as a package of the archive: " + ", ".join(shown(word)
                                                                         for word in odd[:20]))
    return words


def names(root):
    listed = os.path.join(root, HOME.lstrip("/"), "build-packages.txt")
    try:
        fd = os.open(listed, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        raise Refused("the commit's scripts/setup.sh build --list gave no list")
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Refused("the commit's scripts/setup.sh build --list gave no list")
        text = f.read(LIST_BOUND).decode("utf-8", "replace")
    known = subprocess.run(["chroot", root, "apt-cache", "pkgnames"], stdout=subprocess.PIPE,
                           text=True, check=True).stdout.split()
    print(" ".join(package_names(text, {name.split(":")[0] for name in known})))


# Wall 13.

def mounts_under(folder):
    """The mount points of this machine's mount namespace below folder,
    deepest first."""
    found = []
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        for line in f:
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4])
            if point.startswith(folder.rstrip("/") + "/"):
                found.append(point)
    return sorted(found, key=len, reverse=True)


def leftovers(folder, sudo, rootless):
    """Removes what a run of mmdebstrap left in folder (its TMPDIR): the
    mounts of a root made as root, then the folders; returns what it
    removed, as words for a message."""
    removed = []
    points = mounts_under(folder)
    for point in points:
        subprocess.run([*sudo, "umount", "--lazy", point], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    if points:
        removed.append(f"{len(points)} mounts ({', '.join(shown_path(p) for p in points)})")
    entries = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    for name in entries:
        path = os.path.join(folder, name)
        if rootless:
            # Files of the namespace's other users are the subordinate ids'.
            subprocess.run(["mmdebstrap", "--unshare-helper", "rm", "-rf", path],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            subprocess.run([*sudo, "rm", "-rf", "--one-file-system", path],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not os.path.lexists(path):
            removed.append(shown_path(path))
        else:
            removed.append(f"not {shown_path(path)}, which could not be removed")
    return removed


def main():
    verb = sys.argv[1] if len(sys.argv) > 1 else ""
    wanted = {"build": 4, "inside": 5, "names": 3}
    if len(sys.argv) != wanted.get(verb, -1):
        print("usage: room.py build ROOT COMMAND | names ROOT", file=sys.stderr)
        return 2
    try:
        if verb == "build":
            build(sys.argv[2], sys.argv[3])
        if verb == "inside":
            return inside(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        names(sys.argv[2])
        return 0
    except Refused as error:
        print(f"rebuild: {error}", file=sys.stderr, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
