#!/usr/bin/env python3
"""End-to-end tests: the real launcher under Wine, against the fake game's real
windows in other processes.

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
import threading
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
        self.others = []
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

    def start_other(self, until, **settings):
        """Starts a fake game of its own, not the launcher's child, and
        returns its log once the log shows the event `until`."""
        log = self.path("other.log")
        with open(self.path(f"other-{len(self.others) + 1}.stderr"), "wb") as stderr:
            process = subprocess.Popen(
                [self.wine["WINE"], self.path("fakegame.exe")],
                env=self.environment(game_env(log=log, **settings)), stdin=subprocess.DEVNULL,
                stdout=stderr, stderr=stderr)
        self.others.append(process)
        wait_for_event(log, until, 120)
        return log

    def close(self):
        """Ends whatever this case started and left running."""
        for process in self.others:
            if process.poll() is None:
                process.kill()
            process.wait(timeout=30)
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


def sends(log):
    """The messages that reached the buttons from another thread, in order,
    as (button, message, wParam, lParam)."""
    return [tuple(words[1:5]) for _, words in log if words[0] == "send"]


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


PRESS = [("WM_LBUTTONDOWN", "0", "0"), ("WM_LBUTTONUP", "0", "0"), ("BM_SETSTATE", "1", "0")]


def launch_game(c, log_name="game.log", **settings):
    """Runs the fake game with `settings` through the launcher, expects the
    launcher to end cleanly, and returns its report and the game's log."""
    log = c.path(log_name)
    report = c.launch(c.qm2 + b" " + c.game, game_env(log=log, **settings))
    expect_clean_exit(report)
    return report, read_log(log)


def expect_pressed(got, button, what):
    """The first messages that reached the buttons are one press of `button`."""
    if got[:len(PRESS)] != [(button,) + m for m in PRESS]:
        fail(f"{what}: the first messages were {got[:2 * len(PRESS)]}")


def expect_tail_reaches_the_game(c, forms, tail):
    """For each (name form, folder) in `forms`, starts the launcher placed in
    that folder, its name written in that form, followed by `tail`; the game
    must get exactly `tail` as its command line. Bytes go through
    CreateProcessA and are compared with the game's ANSI command line; text
    goes through CreateProcessW and is compared with its UTF-16 one."""
    wide = isinstance(tail, str)
    for name_form, relative in forms:
        launcher = (c.place_launcher_w if wide else c.place_launcher)(relative)
        echo = c.path("echow.txt" if wide else "echo.txt")
        if os.path.exists(echo):
            os.remove(echo)
        echo_setting = {"echow" if wide else "echo": echo}
        report = c.launch(name_form % launcher + tail, game_env(exit=3, **echo_setting))
        expect_clean_exit(report)
        with open(echo, "rb") as f:
            got = f.read()
        expect_eq(got.decode("utf-8", "replace") if wide else got, tail,
                  f"the game's command line, launcher {relative}")


# ---------------------------------------------------------------------------


@case
def tail_reaches_the_game_byte_for_byte(c):
    # How the launcher's own name is written, and what follows it; the game
    # must see exactly what follows the name and the blanks after it.
    tail = c.game + b'  "a  b"\tc  '
    forms = [
        (b'"%s" \t  ', "Quill Marsh/qm2.exe"),
        (b"%s ", "caf\u00e9/qm2.exe"),
        (b'"%s"\t', "Quill Marsh/caf\u00e9 d\u00e9j\u00e0/qm2.exe"),
    ]
    expect_tail_reaches_the_game(c, forms, tail)


@case
def game_status_does_not_become_the_launchers(c):
    _, log = launch_game(c, mode="exit", delay=300, exit=3)
    expect_eq(log[-1][1], ["exit", "3"], "the game's own end")


def expect_start_failure(c, report, what):
    """The launcher could not start its game: the box names the call and
    gives the system's whole text for the code that is the exit status.
    Returns that text."""
    status = report.get("exit")
    if status in (None, "0", "timeout"):
        fail(f"{what}: exit status {status!r}")
    text = c.system_text(int(status))
    expect_eq(bytes.fromhex(report.get("box", "")), b"CreateProcess failed: " + text,
              f"{what}: the box's text")
    expect_eq(report.get("icon"), "1", f"{what}: the box's icon")
    expect_eq(report.get("owner"), "0", f"{what}: the box's owner")
    return text


@case
def a_game_that_cannot_start_is_reported(c):
    # A program that does not exist, an empty tail, and a tail of blanks.
    for what, line in [("missing program", c.qm2 + b" Z:\\no\\such\\game.exe -x"),
                       ("empty tail", c.qm2), ("only blanks", c.qm2 + b"  \t \x01 ")]:
        # Which code the system gives is its own business (Wine refuses an
        # empty command line with 2, the file not found): the box and the exit
        # status must agree with it.
        expect_start_failure(c, c.launch(line), what)


@case
def a_file_that_is_no_program_is_reported(c):
    # The system's text for this code holds an insert marker (%1), with no
    # argument to fill it: the box keeps the text as it stands.
    notes = c.path("notes.exe")
    with open(notes, "wb") as f:
        f.write(b"Notes for the next session: start the game through qm2.exe.\r\n")
    text = expect_start_failure(c, c.launch(c.qm2 + b" " + winpath(notes) + b" -x"),
                                "a text file as the game")
    if b"%1" not in text:
        fail(f"the system's text for this code holds no insert marker: {text!r}")


@case
def names_outside_the_ansi_code_page_reach_the_game(c):
    # Folder names and arguments in scripts that code page 1252 cannot hold,
    # started through CreateProcessW: the game's own command line, as the
    # system gives it in UTF-16, must be the tail exactly.
    game_dir = os.path.join(c.dir, "Игры", "BF2")
    os.makedirs(game_dir)
    shutil.copy(os.path.join(c.dir, "fakegame.exe"), game_dir)
    tail = winname(os.path.join(game_dir, "fakegame.exe")) + '  "Σκάκι и шахматы"\t+путь=éω  '
    forms = [("%s ", "qm2.exe"), ('"%s" \t', "Запуск Ω/qm2.exe")]
    expect_tail_reaches_the_game(c, forms, tail)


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


# The error window's layouts: which button alone must be pressed.
LAYOUTS = {
    "first": "continue",
    "after": "continue",
    "nested": "nested",
    "nearmiss": "continue",
    "empty": "continue",
    "two": "first",
}


@case
def only_the_exact_continue_button_is_pressed_again_and_again(c):
    for layout, button in LAYOUTS.items():
        _, log = launch_game(c, f"{layout}.log", mode="stay", layout=layout, delay=200, hold=1500)
        got = sends(log)
        pressed = {s[0] for s in got}
        expect_eq(pressed, {button}, f"{layout}: the buttons that got messages")
        messages = [s[1:] for s in got]
        if len(messages) < 2 * len(PRESS):
            fail(f"{layout}: pressed fewer than twice while the window stayed: {messages}")
        full = len(messages) - len(messages) % len(PRESS)
        expect_eq(messages[:full], PRESS * (full // len(PRESS)), f"{layout}: the messages")


@case
def the_dialog_closes_on_the_click(c):
    _, log = launch_game(c, mode="close", layout="after", delay=300, after=200)
    events = [w[0] for _, w in log]
    for event in ("shown", "clicked", "closed"):
        if event not in events:
            fail(f"no '{event}' in the game's log: {events}")
    expect_eq(sends(log)[:2], [("continue",) + PRESS[0], ("continue",) + PRESS[1]],
              "the first messages")


# The error windows that the system builds, as games raise them: each kind's
# mode of the fake game, the result its "&Continue" gives (the template
# dialog's button id; IDCONTINUE for the message box), and whether the window
# is a Unicode one (None: the system's own business; Wine's MessageBoxA makes
# one).
SYSTEM_WINDOWS = [
    ("messagebox", "11", None),
    ("dialog-a", "101", "0"),
    ("dialog-w", "101", "1"),
]


@case
def error_windows_the_system_builds_end_with_continue(c):
    # Each starts with an icon control whose text is empty, before its
    # "&Continue": a launcher that took the empty text for a failed read would
    # end itself there with a "Failed." box. The game ends a window itself
    # with IDCANCEL (2) after a second, so a launcher that does not press in
    # time fails the case instead of holding the game. (Presses come within
    # tens of milliseconds, some hundreds on a loaded machine, and so they do
    # from a launcher that runs under qemu: only its start is slow there.)
    limit = 1000
    kinds = SYSTEM_WINDOWS
    if launcher_emulated(c):
        # Each launch of the emulated launcher takes a minute or more: it
        # meets one kind, the message box, the one the system builds whole.
        kinds = SYSTEM_WINDOWS[:1]
    count = 3
    for mode, continue_id, unicode in kinds:
        try:
            _, log = launch_game(c, f"{mode}.log", mode=mode, count=count, delay=200,
                                 limit=limit)
        except AssertionError as error:
            fail(f"{mode}: {error}")
        # Each window as built: its "built" words and its descendants' texts.
        windows = []
        for _, words in log:
            if words[0] == "built":
                windows.append((words, []))
            elif words[0] == "child" and windows:
                windows[-1][1].append(bytes.fromhex("".join(words[2:])))
        expect_eq(len(windows), count, f"{mode}: windows built")
        for words, texts in windows:
            expect_eq(words[4], "1", f"{mode}: owned by the game's main window")
            if unicode is not None:
                expect_eq(words[2], unicode, f"{mode}: a Unicode window")
            # The fault this case is for needs an empty text first.
            if texts[:1] != [b""] or b"&Continue" not in texts[1:]:
                fail(f"{mode}: the window's descendants' texts were {texts}, "
                     "not an empty one first and a '&Continue' after it")
        results = [w[1] for _, w in log if w[0] == "result"]
        lasted = [w[3] for _, w in log if w[0] == "result"]
        expect_eq(results, [continue_id] * count,
                  f"{mode}: the results (each window lasted {lasted} ms, limit {limit})")


@case
def a_window_of_another_process_is_pressed(c):
    other_log = c.start_other("shown", mode="stay", hold=20000)
    launch_game(c, mode="exit", delay=1000)
    expect_pressed(sends(read_log(other_log)), "continue", "the other process's window")


@case
def a_hung_window_does_not_hold_the_launcher(c):
    c.start_other("hanging", mode="hang", hold=120000)
    report, log = launch_game(c, mode="exit", delay=2000)
    game_end = log[-1][0]
    late = float(report["ended"]) - game_end
    # Three sends of a second at most each, and room for a loaded machine.
    if late > 15000:
        fail(f"the launcher ended {late:.0f} ms after its game")


@case
def a_window_rebuilt_every_few_milliseconds(c):
    _, log = launch_game(c, mode="rebuild", labels=60, period=5, hold=6000)
    summary = [w for _, w in log if w[0] == "rebuilt"]
    if not summary:
        fail("the game did not finish its rebuilds")
    builds, presses = int(summary[0][1]), int(summary[0][3])
    if builds < 10 or presses < 1:
        fail(f"{builds} windows built, {presses} pressed")


@case
def long_command_lines(c):
    # A tail of 32,000 characters reaches the game whole.
    tail = c.game + b" " + b"x" * (32000 - len(c.game) - 1)
    echo = c.path("echo.txt")
    report = c.launch(c.qm2 + b" " + tail, game_env(echo=echo))
    expect_clean_exit(report)
    with open(echo, "rb") as f:
        expect_eq(f.read(), tail, "the game's 32,000-character command line")
    # The longest line the system takes, 32,766 characters and the
    # terminator: the launcher passes its tail on whole. One character more
    # and the system refuses to start the launcher itself, so no tail that
    # the launcher is given can be too long for its own start of the game.
    line = c.qm2 + b" " + c.game + b" "
    line += b"y" * (32766 - len(line))
    os.remove(echo)
    report = c.launch(line, game_env(echo=echo))
    expect_clean_exit(report)
    with open(echo, "rb") as f:
        expect_eq(f.read(), line[len(c.qm2) + 1:], "the game's 32,766-character line")
    expect_eq(c.launch(line + b"y").get("driver-error"), "CreateProcessA 87",
              "starting the launcher with 32,767 characters")


@case
def a_game_killed_from_outside(c):
    log = c.path("game.log")
    result = {}
    launch = threading.Thread(target=lambda: result.update(
        c.launch(c.qm2 + b" " + c.game, game_env(log=log, mode="exit", delay=600000))))
    launch.start()
    wait_for_event(log, "started", c.config.timeout)
    pids = processes_of(c, r"^[^ ]*fakegame\.exe")  # the game, not the launcher
    if len(pids) != 1:
        fail(f"expected one game process, found {pids}")
    killed = time.monotonic()
    os.kill(pids[0], signal.SIGKILL)
    launch.join(60)
    if launch.is_alive():
        fail("the launcher did not end after its game was killed")
    expect_clean_exit(result)
    late = time.monotonic() - killed
    if late > 20:
        fail(f"the launcher ended {late:.1f} s after its game was killed")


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


@case
def windows_destroyed_mid_walk_hundreds_of_times(c):
    # Hundreds of rebuilds however busy the machine: the game goes on until
    # it has made 200, and for 8 s at least.
    _, entries = launch_game(c, mode="rebuild", labels=8, period=0, hold=8000, builds=200,
                             final=2000)
    summary = [w for _, w in entries if w[0] == "rebuilt"]
    if not summary or int(summary[0][1]) < 200:
        fail(f"the game rebuilt its window fewer times than asked: {summary}")
    final = [when for when, w in entries if w[0] == "final"]
    if not final:
        fail("the game showed no window that stayed")
    after = [tuple(w[1:5]) for when, w in entries if when > final[0] and w[0] == "send"]
    expect_pressed(after, "continue", "the window that stayed")


@case
def a_thousand_descendants(c):
    _, log = launch_game(c, mode="stay", layout="labels", labels=1000, hold=3000)
    expect_pressed(sends(log), "continue", "the button after 1000 labels")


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
