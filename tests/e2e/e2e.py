#!/usr/bin/env python3
"""End-to-end cases that a Windows program cannot check for itself: the real
launcher under Wine, in Wine's own locales and under Wine's relay trace. The
rest of the suite is a Windows program (e2e.cpp). The harness here also runs
the demo and the benchmark.

    python3 -X utf8 e2e.py --env DIR --bin DIR --qm2 EXE CASE

DIR (--env) is a Wine environment made by tests/wine/wine-env.sh; --bin holds
driver.exe and fakegame.exe; EXE is the launcher under test. Each CASE is one
CTest test. Every Wine run has a time-out, and nothing is left running.
"""
import argparse
import contextlib
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import types

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def fail(message):
    raise AssertionError(message)


def expect_eq(actual, expected, what):
    if actual != expected:
        fail(f"{what}: expected {expected!r}, got {actual!r}")


def load_env(env_dir):
    """The variables that the Wine environment's env file exports, and None
    for those it unsets."""
    env = {}
    path = os.path.join(env_dir, "env")
    if not os.path.exists(path):
        fail(f"no Wine environment in {env_dir}: start it with tests/wine/wine-env.sh start")
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("export "):
                key, _, value = line[len("export "):].partition("=")
                env[key] = value.strip("'")
            elif line.startswith("unset "):
                env[line[len("unset "):]] = None
    return env


def winname(path):
    """The Windows name of a Unix path (Wine's drive Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def winpath(path):
    """The Windows name of a Unix path, as ANSI bytes: the environment's
    locale gives Wine code page 1252."""
    return winname(path).encode("cp1252")


def process_lives(pid, name, prefix):
    """Whether process `pid` runs (a zombie does not), has `name` in its
    command line and belongs to the Wine prefix `prefix`: a number that
    another process took over does not count."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            state = f.read().rsplit(b")", 1)[1].split()[0]
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read()
        with open(f"/proc/{pid}/environ", "rb") as f:
            environ = f.read().split(b"\0")
    except (OSError, IndexError):
        return False
    return (state not in (b"Z", b"X", b"x") and name.encode() in cmdline
            and f"WINEPREFIX={prefix}".encode() in environ)


def check_environment(env_dir, wine):
    """Fails unless the server and the keeper that the environment's start
    recorded still run: a server that quit and was replaced, or a desktop
    left without its keeper, would change what the cases see."""
    for name, program in (("server", "wineserver"), ("keeper", "notepad")):
        path = os.path.join(env_dir, f"{name}.pid")
        try:
            with open(path) as f:
                pid = int(f.read())
        except (OSError, ValueError):
            fail(f"the Wine environment records no {name} ({path}): start it with "
                 "tests/wine/wine-env.sh start")
        if not process_lives(pid, program, wine["WINEPREFIX"]):
            fail(f"the Wine environment's {name} ({program}, pid {pid}) is no longer running; "
                 f"the environment in {env_dir} must be started again")


def tail_lines(path, count):
    """The last `count` lines of a file, as text."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 64 * 1024))
            data = f.read()
    except OSError:
        return []
    return data.decode("utf-8", "replace").splitlines()[-count:]


class Case:
    """A folder of its own for one case, with the programs copied in.

    `config` names the Wine environment folder (env), the fixtures' folder
    (bin), the launcher under test (qm2), its architecture (arch) and the
    time-out of one launch in seconds (timeout)."""

    def __init__(self, name, config):
        self.config = config
        self.wine = load_env(config.env)
        self.dir = os.path.join(config.env, "cases", f"{name}-{config.arch}")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        for exe in ("driver.exe", "fakegame.exe"):
            shutil.copy(os.path.join(config.bin, exe), self.dir)
        self.game = winpath(os.path.join(self.dir, "fakegame.exe"))
        self.qm2 = self.place_launcher("qm2.exe")
        self.runs = 0
        self.last = None  # what the latest run of the driver left

    def path(self, name):
        return os.path.join(self.dir, name)

    def place_launcher(self, relative):
        """Copies the launcher to `relative` in the case's folder and returns
        its Windows name as ANSI bytes; `place_launcher_w` as text."""
        return self.place_launcher_w(relative).encode("cp1252")

    def place_launcher_w(self, relative):
        target = os.path.join(self.dir, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(self.config.qm2, target)
        return winname(target)

    def environment(self, game):
        env = dict(os.environ)
        for key, value in self.wine.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        env.update({k: str(v) for k, v in game.items()})
        return env

    def launch(self, command_line, game=None, timeout_ms=None, stderr_path=None):
        """Starts the launcher through the driver with this exact command line
        and returns what the driver reports: bytes go through CreateProcessA,
        text (str) through CreateProcessW. `game` is the environment added
        for the run (the fake game's settings). Wine's stderr, the driver's
        and its children's, goes to `stderr_path`, by default a file of its
        own for each run in the case's folder."""
        timeout_ms = timeout_ms or self.config.timeout * 1000
        wide = isinstance(command_line, str)
        line = self.path("command-line.txt" if wide else "command-line.bin")
        with open(line, "wb") as f:
            f.write(command_line.encode("utf-8") if wide else command_line)
        option = "--run-utf8" if wide else "--run-file"
        self.last = self.run_driver("launch", [option, winname(line), "--timeout",
                                               str(timeout_ms)],
                                    game or {}, timeout_ms / 1000 + 120, stderr_path)
        return read_report(self.last)

    def run_driver(self, what, arguments, env, timeout, stderr_path=None):
        """Runs driver.exe with `arguments` after its --out and returns what a
        failure report needs: where its report is, its exit status and the
        file that keeps Wine's stderr."""
        self.runs += 1
        out = self.path(f"{what}.out")
        if os.path.exists(out):
            os.remove(out)
        run = {"out": out, "status": None,
               "stderr": stderr_path or self.path(f"{what}-{self.runs}.stderr")}
        with open(run["stderr"], "wb") as stderr:
            try:
                done = subprocess.run(
                    [self.wine["WINE"], self.path("driver.exe"), "--out", winname(out)]
                    + arguments, env=self.environment(env), stdin=subprocess.DEVNULL,
                    stdout=stderr, stderr=stderr, timeout=timeout, check=False)
                run["status"] = done.returncode
            except subprocess.TimeoutExpired:
                run["status"] = f"killed after {timeout:.0f} s"
        return run

    def explain_last_launch(self):
        """One line on the latest launch: the driver's whole report, its exit
        status and where Wine's stderr is kept; then the last lines of that
        stderr. Nothing if the case launched nothing."""
        if self.last is None:
            return "", []
        last = self.last
        report = read_lines(last["out"])
        line = (f" [last launch: driver report {report!r}, driver's exit status "
                f"{last['status']!r}, Wine's stderr in {last['stderr']}]")
        return line, tail_lines(last["stderr"], 20)

    # Wine's system texts are its own ("Success." for 0, say, where Windows
    # has other words), so the expected box text is built from what
    # FormatMessageA gives for the code under the same Wine. The driver
    # fetches it with its insert markers (%1) as they stand, and the text must
    # not be empty: a fetch that failed as a launcher's can (no text at all)
    # cannot make the expected text agree with a box that lacks it. With
    # `wide`, the text comes from FormatMessageW, as a str bound to no code
    # page; `env` is added to the driver's environment (a locale, say).
    def system_text(self, code, env=None, wide=False):
        option, key = ("--format-w", "textw") if wide else ("--format", "text")
        run = self.run_driver(option[2:], [option, str(code)], env or {}, 300)
        report = read_lines(run["out"])
        if report.get("length", "0") == "0" or key not in report:
            fail(f"the system gives no text for code {code} in {env or 'the environment'}: "
                 f"driver report {report!r}, exit status {run['status']!r}, Wine's stderr in "
                 f"{run['stderr']}")
        text = bytes.fromhex(report[key])
        if wide:
            text = text.decode("utf-16-le")
        expect_eq(len(text), int(report["length"]), f"the length of the text for code {code}")
        return text

    def close(self):
        """Ends whatever this case started and left running."""
        for name in (self.dir, winname(self.dir)):
            for pid in processes_of(self, re.escape(name)):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass


def locale_settings(c, name):
    """The environment that runs Wine in the Unix locale `name` (such as
    ru_RU.UTF-8): Wine takes the language of its texts and its ANSI code page
    from it. A locale the system has not built is made once, by localedef from
    Debian's locales package, in the Wine environment's folder."""
    settings = {"LANG": name, "LC_ALL": name, "LANGUAGE": ""}
    built = subprocess.run(["locale", "-a"], capture_output=True, text=True, check=True).stdout

    def key(locale):
        return locale.lower().replace("-", "")

    if key(name) in {key(line) for line in built.split()}:
        return settings
    folder = os.path.join(c.config.env, "locales")
    target = os.path.join(folder, name)
    if not os.path.exists(os.path.join(target, "LC_CTYPE")):
        os.makedirs(folder, exist_ok=True)
        language, _, charmap = name.partition(".")
        made = subprocess.run(["localedef", "-i", language, "-f", charmap, target],
                              capture_output=True, text=True)
        # localedef exits 1 for mere warnings; the locale is made all the same.
        if not os.path.exists(os.path.join(target, "LC_CTYPE")):
            fail(f"localedef could not make {name} (exit {made.returncode}): {made.stderr}")
    settings["LOCPATH"] = folder
    return settings


def launcher_emulated(c):
    """Whether the launcher under test runs under qemu's emulator here, where
    every one of its launches takes minutes."""
    return c.config.arch != "x64" and x86_emulated()


def x86_emulated():
    """Whether 32-bit programs run under qemu's emulator here."""
    return os.path.exists("/proc/sys/fs/binfmt_misc/qemu-i386")


@contextlib.contextmanager
def wine_session(build, arch, name):
    """A Wine environment of its own in the build folder `build`, and a Case
    in it for the launcher built there for `arch`; all of it is stopped and
    ended afterwards."""
    env_dir = os.path.join(build, f"{name}-env")
    wine_env = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                            "wine", "wine-env.sh")
    # The start says why when it fails, and leaves nothing running.
    if subprocess.run(["bash", wine_env, "start", env_dir], stdout=subprocess.DEVNULL,
                      timeout=600).returncode != 0:
        sys.exit(f"the Wine environment did not start (in {env_dir})")
    try:
        config = types.SimpleNamespace(
            env=env_dir, bin=os.path.join(build, "windows64", "tests", "e2e"),
            qm2=os.path.join(build, "windows" if arch == "x86" else "windows64", "qm2.exe"),
            arch=arch, timeout=900)
        c = Case(name, config)
        try:
            yield c
        finally:
            c.close()
    finally:
        subprocess.run(["bash", wine_env, "stop", env_dir], timeout=120)


def read_report(run):
    """The report of a run of the driver, as a dictionary."""
    if not os.path.exists(run["out"]):
        fail(f"the driver wrote no report (its exit status {run['status']!r})")
    return read_lines(run["out"])


def read_lines(path):
    """A driver's report file as a dictionary of its lines' first words to
    the rest; empty if there is no file."""
    report = {}
    with contextlib.suppress(OSError), open(path) as f:
        for line in f:
            key, _, value = line.strip().partition(" ")
            report[key] = value
    return report


def read_log(path):
    """The fake game's log as (time in ms, words) pairs."""
    if not os.path.exists(path):
        return []
    entries = []
    with open(path, encoding="latin-1") as f:
        for line in f:
            words = line.split()
            entries.append((float(words[0]), words[1:]))
    return entries


def wait_for_event(log, event, seconds):
    """Waits until the fake game's log shows `event`."""
    wait_for(lambda: any(w[0] == event for _, w in read_log(log)), seconds,
             f"'{event}' in {os.path.basename(log)}")


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    fail(f"timed out waiting for {what}")


def game_env(log=None, echo=None, echow=None, **settings):
    env = {f"FAKEGAME_{key.upper()}": value for key, value in settings.items()}
    if log:
        env["FAKEGAME_LOG"] = winname(log)
    if echo:
        env["FAKEGAME_ECHO"] = winname(echo)
    if echow:
        env["FAKEGAME_ECHOW"] = winname(echow)
    return env


def expect_clean_exit(report):
    expect_eq(report.get("exit"), "0", "launcher's exit status")
    if "box" in report:
        fail(f"unexpected failure box: {bytes.fromhex(report['box'])!r}")


# Locales whose texts Wine carries translated, and how to tell a text in
# their script: under them the launcher gets the system's texts in UTF-8, two
# or three bytes a character.
LANGUAGES = [
    ("ru_RU.UTF-8", "Cyrillic", re.compile("[\u0400-\u04ff]")),
    ("zh_CN.UTF-8", "CJK", re.compile("[\u4e00-\u9fff]")),
]


@case
def failure_texts_come_whole_in_the_systems_language(c):
    # The box, read back as UTF-16, holds the whole of the system's text for
    # the exit status, as FormatMessageW gives it in the same locale.
    notes = c.path("notes.exe")
    with open(notes, "wb") as f:
        f.write(b"Not a program.\r\n")
    qm2 = winname(c.path("qm2.exe"))
    starts = [("a game that is not there", f"{qm2} Z:\\no\\such\\game.exe -x"),
              ("a file that is no program", f"{qm2} {winname(notes)} -x")]
    cases = [(language, start) for language in LANGUAGES for start in starts]
    if launcher_emulated(c):
        cases = cases[:1]
    for (locale, script, letters), (what, line) in cases:
        settings = locale_settings(c, locale)
        report = c.launch(line, settings)
        status = report.get("exit")
        if status in (None, "0", "timeout"):
            fail(f"{what}, {locale}: exit status {status!r}")
        text = c.system_text(int(status), settings, wide=True)
        if not letters.search(text):
            fail(f"{what}, {locale}: the system's text for {status} is not in {script} "
                 f"script, so the locale did not take: {text!r}")
        expect_eq(bytes.fromhex(report.get("boxw", "")).decode("utf-16-le"),
                  "CreateProcess failed: " + text, f"{what}, {locale}: the box's text")


def processes_of(c, pattern):
    """The Linux processes of this Wine environment whose command line matches
    the regular expression `pattern`."""
    found = subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True)
    prefix = f"WINEPREFIX={c.wine['WINEPREFIX']}".encode()
    pids = []
    for pid in (int(p) for p in found.stdout.split()):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if prefix in f.read().split(b"\0"):
                    pids.append(pid)
        except OSError:
            pass
    return pids


def image_range(path):
    """The address range that a PE file's image takes when loaded."""
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    if magic == 0x10B:
        base = struct.unpack_from("<I", data, optional + 28)[0]
    else:
        base = struct.unpack_from("<Q", data, optional + 24)[0]
    size = struct.unpack_from("<I", data, optional + 56)[0]
    return base, base + size


# Everything the launcher itself may call.
OWN_CALLS = {
    "GetCommandLineA", "IsDBCSLeadByte", "IsDBCSLeadByteEx", "GetACP", "SetProcessWorkingSetSize",
    "CreateProcessA", "WaitForSingleObject", "CloseHandle", "GetLastError", "SetLastError",
    "FormatMessageA", "ExitProcess", "FindWindowA", "EnumChildWindows", "GetWindowTextA",
    "SendMessageTimeoutA", "MessageBoxA",
}


@case
def the_launcher_opens_no_file_or_registry_key(c):
    # Wine's relay trace logs every call into its DLLs with the caller's
    # return address; the calls from inside the launcher's image are its own.
    trace = c.path("relay.log")
    report = c.launch(c.qm2 + b" " + c.game,
                      dict(game_env(mode="close", delay=300), WINEDEBUG="+pid,+relay"),
                      stderr_path=trace)
    expect_clean_exit(report)
    low, high = image_range(c.config.qm2)
    calls = set()
    with open(trace, "rb") as f:
        for line in f:
            if b":Call " not in line or b" ret=" not in line:
                continue
            ret = int(line.rsplit(b" ret=", 1)[1].strip(), 16)
            if low <= ret < high:
                calls.add(line.split(b":Call ", 1)[1].split(b"(", 1)[0].split(b".")[-1].decode())
    for needed in ("CreateProcessA", "WaitForSingleObject", "GetWindowTextA"):
        if needed not in calls:
            fail(f"the trace shows no {needed} of the launcher's: {sorted(calls)}")
    expect_eq(calls - OWN_CALLS, set(), "calls of the launcher's beyond its own operations")


@case
def a_case_of_the_program_leaves_nothing_running(c):
    # The suite's program starts a game of its own that stops handling
    # messages for two minutes; the job it starts everything in ends that
    # game, and all else, as soon as the program ends.
    program = os.path.join(c.config.bin, "e2e.exe")
    with open(c.path("program.out"), "wb") as out:
        run = subprocess.run(
            [c.wine["WINE"], program, "a_hung_window_does_not_hold_the_launcher",
             "--qm2", winname(c.config.qm2), "--label", f"job-{c.config.arch}",
             "--timeout", str(c.config.timeout)],
            env=c.environment({}), stdin=subprocess.DEVNULL, stdout=out, stderr=out,
            timeout=c.config.timeout * 3 + 120, check=False)
    if run.returncode != 0:
        fail(f"the program's case failed (exit {run.returncode}): see {c.path('program.out')}")
    def games():
        return processes_of(c, r"qm2-e2e.*fakegame\.exe")

    try:
        wait_for(lambda: not games(), 20, "the case's games to end with the program")
    except AssertionError:
        fail(f"games of the program's case still run after it ended: pids {games()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--env", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--qm2", required=True)
    parser.add_argument("--arch", default="x86")
    parser.add_argument("--timeout", type=int, default=60, help="seconds for one launch")
    parser.add_argument("case", choices=sorted(CASES) + ["list"])
    args = parser.parse_args()
    # Expected and found texts may hold any character, whatever the locale.
    sys.stdout.reconfigure(errors="backslashreplace")
    if args.case == "list":
        print(";".join(CASES))
        return 0
    if sys.getfilesystemencoding() != "utf-8":
        print(f"FAIL {args.case}: file names would be written in "
              f"{sys.getfilesystemencoding()}, not in UTF-8 as Wine reads them: run python3 -X utf8")
        return 1
    c = None
    try:
        c = Case(args.case, args)
        check_environment(args.env, c.wine)
        try:
            CASES[args.case](c)
        finally:
            c.close()
        check_environment(args.env, c.wine)
    except AssertionError as error:
        # One line, which CTest matches; then the end of Wine's stderr.
        line, stderr = c.explain_last_launch() if c else ("", [])
        print(f"FAIL {args.case}: {error}{line}")
        for text in stderr:
            print(f"    {text}")
        return 1
    print(f"PASS {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
