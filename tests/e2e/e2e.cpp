// The end-to-end cases: the launcher under test started with exact command
// lines against the fake game's real windows, in other processes, and what
// came of it checked. A Windows program that runs unchanged on Windows and
// under Wine, one case a run:
//
//   e2e.exe CASE --qm2 PATH [--timeout SECONDS] [--label NAME] [--dir FOLDER]
//           [--emulated]
//
// PATH is the launcher under test; fakegame.exe lies beside this program.
// --timeout bounds one launch (60 s by default); --label names the case's
// folder (FOLDER\qm2-e2e\CASE-NAME, FOLDER the system's temporary folder by
// default), so that runs against different builds keep their own; --emulated says that the launcher
// runs under an emulator and takes minutes to start, and a case with a table of its own then runs
// one row of it.
//
// Each check that fails prints "file:line: Test failed: ..." and each case
// or row that the machine cannot run prints "file:line: Tests skipped: ..."
// with the reason; the last line counts both. The exit status is 0 when no
// check failed, 1 when one did, and 77 when the whole case was skipped.
// Everything a case starts runs in a job object that ends it all when this
// program ends.
//
// The cases are named once, in cases.cmake; the build writes them into
// e2e_cases.h, and each is a function of that name below.
//
// The program carries no C or C++ run-time (base.h stands in for them) and
// declares the system's calls itself (win32.h), so that every toolchain of
// the launcher builds it, the clang-cl one with no Windows SDK included.
#include "base.h"
#include "launch.h"
#include "win32.h"

namespace {

// ---------------------------------------------------------------------------
// Checks and their report.

int checks = 0;
int failures = 0;
int skips = 0;

const char* BaseName(const char* file) {
    const char* base = file;
    for (const char* p = file; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

// One line of the report, written whole.
void Say(const char* file, int line, const char* kind, const char* format, va_list args) {
    String text = Format("%s:%d: %s: ", BaseName(file), line, kind);
    AppendFormat(&text, format, args);
    text += "\n";
    WriteOut(text);
}

bool OkAt(const char* file, int line, bool condition, const char* format, ...) {
    ++checks;
    if (condition) return true;
    ++failures;
    va_list args;
    va_start(args, format);
    Say(file, line, "Test failed", format, args);
    va_end(args);
    return false;
}

void SkipAt(const char* file, int line, const char* format, ...) {
    ++skips;
    va_list args;
    va_start(args, format);
    Say(file, line, "Tests skipped", format, args);
    va_end(args);
}

#define ok(condition, ...) OkAt(__FILE__, __LINE__, (condition), __VA_ARGS__)
#define skip(...) SkipAt(__FILE__, __LINE__, __VA_ARGS__)

// Bytes as a C string literal's text, so that any byte shows in a report.
String Quote(const String& bytes) {
    String out = "\"";
    for (char b : bytes) {
        const unsigned char c = static_cast<unsigned char>(b);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += Format("\\x%02x", c);
        }
    }
    return out + "\"";
}

// ---------------------------------------------------------------------------
// Text and files.

WString Wide(const String& utf8) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    WString out(static_cast<size_t>(n), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

String Utf8(const WString& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    String out(static_cast<size_t>(n), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n,
                            nullptr, nullptr);
    return out;
}

// `text` in the ANSI code page; false when some character has no exact form
// there.
bool Ansi(const WString& text, String* out) {
    BOOL lossy = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0, nullptr, &lossy);
    out->assign(static_cast<size_t>(n), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                            static_cast<int>(text.size()), &(*out)[0], n, nullptr, &lossy);
    return !lossy;
}

WString FullPath(const WString& path) {
    wchar_t full[MAX_PATH * 4];
    const DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH * 4, full, nullptr);
    return n > 0 && n < MAX_PATH * 4 ? WString(full, n) : path;
}

bool ReadFileBytes(const WString& path, String* bytes) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bytes->clear();
    // From the heap: a frame this large would need a stack probe.
    const DWORD size = 65536;
    char* chunk = static_cast<char*>(Allocate(size));
    DWORD n;
    while (ReadFile(file, chunk, size, &n, nullptr) && n > 0) bytes->append(chunk, n);
    Release(chunk);
    CloseHandle(file);
    return true;
}

bool WriteFileBytes(const WString& path, const String& bytes) {
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    const BOOL written =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(file);
    return written && n == bytes.size();
}

// Removes a folder and all it holds.
void RemoveTree(const WString& dir) {
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const WString name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const WString path = dir + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(path);
            } else {
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
}

// Makes a folder and those above it.
bool MakeFolders(const WString& dir) {
    if (CreateDirectoryW(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        return true;
    const size_t cut = dir.find_last_of(L"\\/");
    if (cut == WString::npos || cut == 0 || !MakeFolders(dir.substr(0, cut))) return false;
    return CreateDirectoryW(dir.c_str(), nullptr) != 0;
}

// ---------------------------------------------------------------------------
// The case's setting: its folder, the programs in it, and its job.

// The options hold no text, and the texts live in the entry's frame: a
// global with a destructor would need the run-time's start and end.
struct Settings {
    DWORD timeoutMs;
    bool emulated;
};
Settings options = {60000, false};
HANDLE job = nullptr;

struct Place {
    WString qm2;      // the launcher under test
    WString caseDir;  // the case's own folder
    WString gameW;    // fakegame.exe in it
    String game;      // the same, in the ANSI code page
};
Place* place = nullptr;

WString CasePath(const WString& name) { return place->caseDir + L"\\" + name; }

// Whether a path holds a blank, and so must be quoted on a command line.
template <typename C>
bool HasBlank(const Text<C>& path) {
    return path.find(C(' ')) != Text<C>::npos || path.find(C('\t')) != Text<C>::npos;
}

// A path as one word of a command line: quoted when it holds a blank (the
// system's temporary folder may, under a user name with one).
template <typename C>
Text<C> Word(const Text<C>& path) {
    if (!HasBlank(path)) return path;
    Text<C> quoted;
    quoted += C('"');
    quoted += path;
    quoted += C('"');
    return quoted;
}
String CasePathA(const WString& name) {
    String path;
    Ansi(CasePath(name), &path);
    return path;
}

// Copies the launcher to `relative` in the case's folder (making its
// folders) and returns its full name.
WString PlaceLauncher(const WString& relative) {
    const WString target = CasePath(relative);
    const size_t cut = target.find_last_of(L'\\');
    MakeFolders(target.substr(0, cut));
    if (!CopyFileW(place->qm2.c_str(), target.c_str(), FALSE))
        ok(false, "copying the launcher to %s: error %lu", Utf8(target).c_str(), GetLastError());
    return target;
}

// The fake game's settings for one start, as its environment variables: set
// while the object lives, so that the launcher and its game inherit them.
// A setting: the variable's name after FAKEGAME_, in any case, and its value;
// one with no name sets nothing.
struct Setting {
    const char* key;
    String value;
};

class Game {
public:
    // NOLINTNEXTLINE(google-explicit-constructor)
    Game(const Setting& a, const Setting& b = {}, const Setting& c = {}, const Setting& d = {},
         const Setting& e = {}, const Setting& f = {}) {
        const Setting* const values[] = {&a, &b, &c, &d, &e, &f};
        for (const Setting* value : values)
            if (value->key != nullptr) Set(value->key, value->value);
    }
    ~Game() {
        for (const String& name : names_) SetEnvironmentVariableA(name.c_str(), nullptr);
    }
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;
    void Set(const char* key, const String& value) {
        String name = String("FAKEGAME_") + key;
        for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        SetEnvironmentVariableA(name.c_str(), value.c_str());
        names_.push_back(name);
    }

private:
    List<String> names_;
};

String Num(long value) { return Decimal(value); }

// Starts `line` (bytes through CreateProcessA; with `wide`, `lineW` through
// CreateProcessW) in the case's job and watches it to its end.
Launched Launch(const String& line, const WString& lineW = L"", bool wide = false,
                DWORD timeoutMs = 0) {
    Launched result;
    PROCESS_INFORMATION process = {};
    const DWORD start = GetTickCount();
    if (StartProcess(line, lineW, wide, job, &process, &result))
        WatchToEnd(&process, start, timeoutMs != 0 ? timeoutMs : options.timeoutMs, &result);
    return result;
}

Launched LaunchW(const WString& lineW) { return Launch("", lineW, true); }

// The launcher in the case's folder, and that launcher with the fake game
// and nothing else, in the ANSI code page.
String Qm2() { return Word(CasePathA(L"qm2.exe")); }
String LauncherAndGame() { return Qm2() + " " + place->game; }

String Describe(const Launched& run) {
    if (run.failedCall != nullptr)
        return String("not started: ") + run.failedCall + " error " + Num(run.error);
    if (run.timedOut) return "killed at the time-out";
    String text = "exit status " + Num(run.status);
    if (run.box) text += ", box " + Quote(run.boxText);
    return text;
}

bool ExpectCleanExit(const Launched& run, const char* what) {
    return ok(run.failedCall == nullptr && !run.timedOut && run.status == 0 && !run.box,
              "%s: expected the launcher to end with 0 and no box; %s", what,
              Describe(run).c_str());
}

// ---------------------------------------------------------------------------
// The fake game's log: one line an event, "<ms> <word> ...".

struct Entry {
    double when;
    List<String> words;
};

List<Entry> ReadLog(const WString& path) {
    List<Entry> entries;
    String bytes;
    if (!ReadFileBytes(path, &bytes)) return entries;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\n', at);
        if (end == String::npos) break;  // a line still being written
        const String line = bytes.substr(at, end - at);
        at = end + 1;
        Entry entry{ParseDouble(line.c_str()), {}};
        size_t word = line.find(' ');
        while (word != String::npos) {
            const size_t next = line.find(' ', word + 1);
            entry.words.push_back(
                line.substr(word + 1, next == String::npos ? String::npos : next - word - 1));
            word = next;
        }
        if (!entry.words.empty()) entries.push_back(entry);
    }
    return entries;
}

String Events(const List<Entry>& log) {
    String text;
    for (const Entry& entry : log) text += (text.empty() ? "" : " ") + entry.words[0];
    return text;
}

bool HasEvent(const List<Entry>& log, const char* event) {
    for (const Entry& entry : log)
        if (entry.words[0] == event) return true;
    return false;
}

// Waits until the log shows `event`.
bool WaitForEvent(const WString& log, const char* event, DWORD ms) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        if (HasEvent(ReadLog(log), event)) return true;
        Sleep(50);
    }
    return ok(false, "timed out after %lu ms waiting for '%s' in %s", ms, event, Utf8(log).c_str());
}

// A message that reached a button from another thread: the button's name,
// the message, wParam and lParam.
using Send = List<String>;

List<Send> Sends(const List<Entry>& log, double after = -1) {
    List<Send> sends;
    for (const Entry& entry : log)
        if (entry.words[0] == "send" && entry.words.size() >= 5 && entry.when > after)
            sends.push_back(Send(entry.words.begin() + 1, entry.words.begin() + 5));
    return sends;
}

String Show(const List<Send>& sends, size_t most = 6) {
    String text = "[";
    for (size_t i = 0; i < sends.size() && i < most; ++i) {
        text += i == 0 ? "(" : ", (";
        for (size_t j = 0; j < sends[i].size(); ++j) text += (j == 0 ? "" : " ") + sends[i][j];
        text += ")";
    }
    return text + (sends.size() > most ? ", ...]" : "]");
}

// One press: what the launcher sends the button, in order.
const char* const kPress[3][3] = {
    {"WM_LBUTTONDOWN", "0", "0"}, {"WM_LBUTTONUP", "0", "0"}, {"BM_SETSTATE", "1", "0"}};

bool IsPressMessage(const Send& send, const String& button, int index) {
    return send[0] == button && send[1] == kPress[index][0] && send[2] == kPress[index][1] &&
           send[3] == kPress[index][2];
}

// The first messages that reached the buttons are one press of `button`.
bool ExpectPressed(const List<Send>& sends, const String& button, const char* what) {
    bool pressed = sends.size() >= 3;
    for (int i = 0; pressed && i < 3; ++i) pressed = IsPressMessage(sends[i], button, i);
    return ok(pressed, "%s: the first messages were %s, not one press of '%s'", what,
              Show(sends).c_str(), button.c_str());
}

// Runs the launcher with the fake game set up by `game`, logging to
// `logName`, expects it to end cleanly, and returns the game's log.
List<Entry> LaunchGame(Game& gameSettings, const wchar_t* logName = L"game.log",
                       Launched* run = nullptr) {
    const WString log = CasePath(logName);
    DeleteFileW(log.c_str());
    gameSettings.Set("log", CasePathA(logName));
    const Launched result = Launch(LauncherAndGame());
    ExpectCleanExit(result, Utf8(logName).c_str());
    if (run != nullptr) *run = result;
    return ReadLog(log);
}

// Starts a fake game of its own, not the launcher's child, and waits until
// its log shows `until`.
bool StartOther(Game& gameSettings, const char* until) {
    const wchar_t* logName = L"other.log";
    DeleteFileW(CasePath(logName).c_str());
    gameSettings.Set("log", CasePathA(logName));
    Launched result;
    PROCESS_INFORMATION process = {};
    if (!ok(StartProcess("", L"\"" + place->gameW + L"\"", true, job, &process, &result),
            "starting a game of its own: %s error %lu", result.failedCall, result.error))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return WaitForEvent(CasePath(logName), until, 120000);
}

// The system's text for `code`, with any insert marker (%1) as it stands.
String SystemText(DWORD code) {
    char text[260] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, sizeof text - 1, nullptr);
    return String(text, n);
}

// The launcher could not start its game: its exit status is the system's
// error code, and its box names the call and gives the system's whole text
// for that code, with an icon and no owner. Returns that text.
String ExpectStartFailure(const Launched& run, const char* what) {
    if (!ok(run.failedCall == nullptr && !run.timedOut && run.status != 0,
            "%s: expected the launcher to fail with an error code; %s", what,
            Describe(run).c_str()))
        return "";
    const String text = SystemText(run.status);
    // A fetch that failed as a launcher's can (no text at all) cannot make
    // the expected text agree with a box that lacks it.
    if (!ok(!text.empty(), "%s: the system gives no text for code %lu", what, run.status))
        return "";
    const String expected = "CreateProcess failed: " + text;
    ok(run.boxText == expected, "%s: the box's text was %s, expected %s", what,
       Quote(run.boxText).c_str(), Quote(expected).c_str());
    ok(run.icon, "%s: the box shows no icon", what);
    ok(!run.owner, "%s: the box has an owner window", what);
    return text;
}

// For each (name form, folder) in `forms`, starts the launcher placed in
// that folder, its name written in that form, followed by `tail`; the game
// must get exactly `tail` as its command line (its ANSI one, the line given
// as bytes).
// A way to write the launcher's name (a format of its path) and the folder
// it is placed in.
template <typename C>
struct NameForm {
    const C* format;
    WString folder;
};

template <size_t N>
void ExpectTailReachesTheGame(const NameForm<char> (&forms)[N], const String& tail) {
    const WString echo = CasePath(L"echo.txt");
    for (const auto& form : forms) {
        String launcher;
        if (!Ansi(PlaceLauncher(form.folder), &launcher)) {
            skip("the launcher's folder %s has no name in code page %u", Utf8(form.folder).c_str(),
                 GetACP());
            continue;
        }
        if (form.format[0] != '"' && HasBlank(launcher)) {
            skip("the launcher's name %s holds a blank, so it cannot go unquoted",
                 Quote(launcher).c_str());
            continue;
        }
        const String name = Format(form.format, launcher.c_str());
        DeleteFileW(echo.c_str());
        Game setup{{"exit", "3"}, {"echo", CasePathA(L"echo.txt")}};
        const Launched run = Launch(name + tail);
        ExpectCleanExit(run, Utf8(form.folder).c_str());
        String got;
        ReadFileBytes(echo, &got);
        ok(got == tail, "the game's command line, launcher %s: %s, expected %s",
           Utf8(form.folder).c_str(), Quote(got).c_str(), Quote(tail).c_str());
    }
}

// The same through CreateProcessW: the game's UTF-16 command line must be
// `tail`.
template <size_t N>
void ExpectWideTailReachesTheGame(const NameForm<wchar_t> (&forms)[N], const WString& tail) {
    const WString echo = CasePath(L"echow.txt");
    for (const auto& form : forms) {
        const WString launcher = PlaceLauncher(form.folder);
        if (form.format[0] != L'"' && HasBlank(launcher)) {
            skip("the launcher's name %s holds a blank, so it cannot go unquoted",
                 Quote(Utf8(launcher)).c_str());
            continue;
        }
        const WString name = Format(form.format, launcher.c_str());
        DeleteFileW(echo.c_str());
        Game setup{{"exit", "3"}, {"echow", CasePathA(L"echow.txt")}};
        const Launched run = LaunchW(name + tail);
        ExpectCleanExit(run, Utf8(form.folder).c_str());
        String got;
        ReadFileBytes(echo, &got);
        ok(got == Utf8(tail), "the game's command line, launcher %s: %s, expected %s",
           Utf8(form.folder).c_str(), Quote(got).c_str(), Quote(Utf8(tail)).c_str());
    }
}

// ---------------------------------------------------------------------------
// The cases.

void tail_reaches_the_game_byte_for_byte() {
    // How the launcher's own name is written, and what follows it; the game
    // must see exactly what follows the name and the blanks after it.
    const String tail = place->game + "  \"a  b\"\tc  ";
    ExpectTailReachesTheGame({{"\"%s\" \t  ", L"Quill Marsh\\qm2.exe"},
                              {"%s ", L"caf\u00e9\\qm2.exe"},
                              {"\"%s\"\t", L"Quill Marsh\\caf\u00e9 d\u00e9j\u00e0\\qm2.exe"}},
                             tail);
}

void game_status_does_not_become_the_launchers() {
    Game setup{{"mode", "exit"}, {"delay", "300"}, {"exit", "3"}};
    const List<Entry> log = LaunchGame(setup);
    const String endWords[] = {"exit", "3"};
    const List<String> end(endWords, endWords + 2);
    ok(!log.empty() && log.back().words == end, "the game's own end: its log's events were %s",
       Events(log).c_str());
}

void a_game_that_cannot_start_is_reported() {
    // A program that does not exist, an empty tail, and a tail of blanks.
    // Which code the system gives is its own business (Wine refuses an
    // empty command line with 2, the file not found): the box and the exit
    // status must agree with it.
    const String qm2 = Qm2();
    const Pair<const char*, String> starts[] = {
        {"missing program", qm2 + " Z:\\no\\such\\game.exe -x"},
        {"empty tail", qm2},
        {"only blanks", qm2 + "  \t \x01 "}};
    for (const auto& start : starts) ExpectStartFailure(Launch(start.second), start.first);
}

void a_file_that_is_no_program_is_reported() {
    // The system's text for this code holds an insert marker (%1), with no
    // argument to fill it: the box keeps the text as it stands.
    WriteFileBytes(CasePath(L"notes.exe"),
                   "Notes for the next session: start the game through qm2.exe.\r\n");
    const String qm2 = Qm2();
    const String text =
        ExpectStartFailure(Launch(qm2 + " " + CasePathA(L"notes.exe") + " -x"), "a text file");
    ok(text.find("%1") != String::npos,
       "the system's text for this code holds no insert marker: %s", Quote(text).c_str());
}

void names_outside_the_ansi_code_page_reach_the_game() {
    // Folder names and arguments in scripts that no one code page holds,
    // started through CreateProcessW: the game's own command line, as the
    // system gives it in UTF-16, must be the tail exactly.
    const WString gameDir = CasePath(L"\u0418\u0433\u0440\u044b\\BF2");
    if (!ok(MakeFolders(gameDir), "making %s: error %lu", Utf8(gameDir).c_str(), GetLastError()))
        return;
    const WString movedGame = gameDir + L"\\fakegame.exe";
    if (!ok(CopyFileW(place->gameW.c_str(), movedGame.c_str(), FALSE) != 0,
            "copying the game: error %lu", GetLastError()))
        return;
    const WString tail = Word(movedGame) +
                         L"  \"\u03a3\u03ba\u03ac\u03ba\u03b9 \u0438 "
                         L"\u0448\u0430\u0445\u043c\u0430\u0442\u044b\"\t+\u043f\u0443"
                         L"\u0442\u044c=\u00e9\u03c9  ";
    ExpectWideTailReachesTheGame(
        {{L"%ls ", L"qm2.exe"},
         {L"\"%ls\" \t", L"\u0417\u0430\u043f\u0443\u0441\u043a \u03a9\\qm2.exe"}},
        tail);
}

// The error window's layouts, and the one button that alone must be
// pressed.
const Pair<const char*, const char*> kLayouts[] = {{"first", "continue"}, {"after", "continue"},
                                                   {"nested", "nested"},  {"nearmiss", "continue"},
                                                   {"empty", "continue"}, {"two", "first"}};

void only_the_exact_continue_button_is_pressed_again_and_again() {
    for (const auto& layout : kLayouts) {
        Game setup{{"mode", "stay"}, {"layout", layout.first}, {"delay", "200"}, {"hold", "1500"}};
        const WString logName = Wide(layout.first) + L".log";
        const List<Send> sends = Sends(LaunchGame(setup, logName.c_str()));
        String others;
        for (const Send& send : sends)
            if (send[0] != layout.second && others.find("'" + send[0] + "'") == String::npos)
                others += " '" + send[0] + "'";
        ok(others.empty() && !sends.empty(), "%s: buttons other than '%s' got messages:%s (%s)",
           layout.first, layout.second, others.c_str(), Show(sends).c_str());
        ok(sends.size() >= 6, "%s: pressed fewer than twice while the window stayed: %s",
           layout.first, Show(sends).c_str());
        // Every whole press in order; the last may have been cut by the end.
        bool inOrder = true;
        for (size_t i = 0; i < sends.size() - sends.size() % 3; ++i)
            inOrder = inOrder && IsPressMessage(sends[i], layout.second, static_cast<int>(i % 3));
        ok(inOrder, "%s: the messages were %s, not whole presses", layout.first,
           Show(sends, sends.size()).c_str());
    }
}

void the_dialog_closes_on_the_click() {
    Game setup{{"mode", "close"}, {"layout", "after"}, {"delay", "300"}, {"after", "200"}};
    const List<Entry> log = LaunchGame(setup);
    const char* const events[] = {"shown", "clicked", "closed"};
    for (const char* event : events)
        ok(HasEvent(log, event), "no '%s' in the game's log: %s", event, Events(log).c_str());
    const List<Send> sends = Sends(log);
    ok(sends.size() >= 2 && IsPressMessage(sends[0], "continue", 0) &&
           IsPressMessage(sends[1], "continue", 1),
       "the first messages were %s", Show(sends).c_str());
}

// The error windows that the system builds, as games raise them: each kind's
// mode of the fake game, the result its "&Continue" gives (the template
// dialog's button id; IDCONTINUE for the message box), and whether the window
// is a Unicode one (null: the system's own business).
struct SystemWindow {
    const char* mode;
    const char* continueId;
    const char* unicode;
};
const SystemWindow kSystemWindows[] = {
    {"messagebox", "11", nullptr}, {"dialog-a", "101", "0"}, {"dialog-w", "101", "1"}};

String Unhex(const String& hex) {
    String out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(ParseUnsigned(hex.substr(i, 2).c_str(), 16));
    return out;
}

void error_windows_the_system_builds_end_with_continue() {
    // Each starts with an icon control whose text is empty, before its
    // "&Continue": a launcher that took the empty text for a failed read would
    // end itself there with a "Failed." box. The game ends a window itself
    // with IDCANCEL (2) after a second, so a launcher that does not press in
    // time fails the case instead of holding the game. (Presses come within
    // tens of milliseconds, some hundreds on a loaded machine, and so they do
    // from an emulated launcher: only its start is slow there.)
    const int limit = 1000;
    const int count = 3;
    // The message box's buttons carry the system's own captions.
    const LANGID language = GetUserDefaultUILanguage();
    for (const SystemWindow& kind : kSystemWindows) {
        if (options.emulated && &kind != &kSystemWindows[0]) {
            // Each launch of the emulated launcher takes a minute or more:
            // it meets one kind, the message box, the one the system builds
            // whole.
            skip("%s: the launcher runs emulated here, and meets the message box alone", kind.mode);
            continue;
        }
        if (kind.unicode == nullptr && PRIMARYLANGID(language) != LANG_ENGLISH) {
            skip(
                "%s: the system's language is 0x%04x, and its message box's buttons are not "
                "captioned in English",
                kind.mode, language);
            continue;
        }
        Game setup{
            {"mode", kind.mode}, {"count", Num(count)}, {"delay", "200"}, {"limit", Num(limit)}};
        const WString logName = Wide(kind.mode) + L".log";
        const List<Entry> log = LaunchGame(setup, logName.c_str());
        // Each window as built: its "built" words and its descendants' texts.
        List<Pair<List<String>, List<String>>> windows;
        List<String> results, lasted;
        for (const Entry& entry : log) {
            if (entry.words[0] == "built") windows.push_back({entry.words, List<String>()});
            if (entry.words[0] == "child" && !windows.empty())
                windows.back().second.push_back(
                    Unhex(entry.words.size() > 2 ? entry.words[2] : ""));
            if (entry.words[0] == "result" && entry.words.size() >= 4) {
                results.push_back(entry.words[1]);
                lasted.push_back(entry.words[3]);
            }
        }
        if (!ok(windows.size() == static_cast<size_t>(count),
                "%s: %u windows built, not %d (events: %s)", kind.mode,
                static_cast<unsigned>(windows.size()), count, Events(log).c_str()))
            continue;
        bool emptyFirst = true;
        for (const auto& window : windows) {
            const List<String>& words = window.first;
            const List<String>& texts = window.second;
            ok(words.size() >= 5 && words[4] == "1", "%s: not owned by the game's main window",
               kind.mode);
            if (kind.unicode != nullptr)
                ok(words.size() >= 3 && words[2] == kind.unicode, "%s: a Unicode window: %s",
                   kind.mode, words.size() >= 3 ? words[2].c_str() : "?");
            bool hasContinue = false;
            for (size_t i = 0; i < texts.size(); ++i) hasContinue |= texts[i] == "&Continue";
            ok(hasContinue, "%s: no '&Continue' among the window's descendants", kind.mode);
            emptyFirst = emptyFirst && !texts.empty() && texts[0].empty();
        }
        // The fault this case is for needs an empty text before the button;
        // the system orders a message box's children as it likes.
        if (!emptyFirst) {
            if (kind.unicode == nullptr)
                skip(
                    "%s: the system puts no empty text before the buttons here, so the case "
                    "cannot show a launcher that stops at one",
                    kind.mode);
            else
                ok(false, "%s: the template's icon control did not come first", kind.mode);
        }
        String all;
        for (size_t i = 0; i < results.size(); ++i) all += " " + results[i] + "/" + lasted[i];
        bool allContinue = results.size() == static_cast<size_t>(count);
        for (const String& result : results) allContinue &= result == kind.continueId;
        ok(allContinue, "%s: the results and ms each window lasted were%s, not %s each (limit %d)",
           kind.mode, all.c_str(), kind.continueId, limit);
    }
}

void a_window_of_another_process_is_pressed() {
    Game other{{"mode", "stay"}, {"hold", "20000"}};
    if (!StartOther(other, "shown")) return;
    Game setup{{"mode", "exit"}, {"delay", "1000"}};
    LaunchGame(setup);
    ExpectPressed(Sends(ReadLog(CasePath(L"other.log"))), "continue", "the other process's window");
}

void a_hung_window_does_not_hold_the_launcher() {
    Game other{{"mode", "hang"}, {"hold", "120000"}};
    if (!StartOther(other, "hanging")) return;
    Game setup{{"mode", "exit"}, {"delay", "2000"}};
    Launched run;
    const List<Entry> log = LaunchGame(setup, L"game.log", &run);
    if (!ok(!log.empty() && run.ended > 0, "the game's log is empty, or the launcher never ended"))
        return;
    // Three sends of a second at most each, and room for a loaded machine.
    const double late = run.ended - log.back().when;
    ok(late <= 15000, "the launcher ended %.0f ms after its game", late);
}

void a_window_rebuilt_every_few_milliseconds() {
    // Ten rebuilds at least however busy the machine: beside a CI run's other
    // jobs the game made 7 in its 6 s, and the case failed whatever the
    // launcher did.
    Game setup{
        {"mode", "rebuild"}, {"labels", "60"}, {"period", "5"}, {"hold", "6000"}, {"builds", "10"}};
    for (const Entry& entry : LaunchGame(setup)) {
        if (entry.words[0] != "rebuilt" || entry.words.size() < 4) continue;
        const int builds = ParseInt(entry.words[1].c_str());
        const int presses = ParseInt(entry.words[3].c_str());
        ok(builds >= 10 && presses >= 1, "%d windows built, %d pressed", builds, presses);
        return;
    }
    ok(false, "the game did not finish its rebuilds");
}

void windows_destroyed_mid_walk_hundreds_of_times() {
    // Hundreds of rebuilds however busy the machine: the game goes on until
    // it has made 200, and for 8 s at least.
    Game setup{{"mode", "rebuild"}, {"labels", "8"},   {"period", "0"},
               {"hold", "8000"},    {"builds", "200"}, {"final", "2000"}};
    const List<Entry> log = LaunchGame(setup);
    int builds = 0;
    double final = -1;
    for (const Entry& entry : log) {
        if (entry.words[0] == "rebuilt" && entry.words.size() > 1)
            builds = ParseInt(entry.words[1].c_str());
        if (entry.words[0] == "final" && final < 0) final = entry.when;
    }
    ok(builds >= 200, "the game rebuilt its window %d times, fewer than asked", builds);
    if (!ok(final >= 0, "the game showed no window that stayed: %s", Events(log).c_str())) return;
    ExpectPressed(Sends(log, final), "continue", "the window that stayed");
}

void a_thousand_descendants() {
    Game setup{{"mode", "stay"}, {"layout", "labels"}, {"labels", "1000"}, {"hold", "3000"}};
    ExpectPressed(Sends(LaunchGame(setup)), "continue", "the button after 1000 labels");
}

void long_command_lines() {
    const String qm2 = Qm2();
    const WString echo = CasePath(L"echo.txt");
    // A tail of 32,000 characters reaches the game whole.
    const String& game = place->game;
    const String tail = game + " " + String(32000 - game.size() - 1, 'x');
    {
        Game setup{{"echo", CasePathA(L"echo.txt")}};
        ExpectCleanExit(Launch(qm2 + " " + tail), "32,000 characters");
        String got;
        ReadFileBytes(echo, &got);
        ok(got == tail, "the game's 32,000-character command line: %u bytes, %s",
           static_cast<unsigned>(got.size()), got == tail ? "equal" : "not the tail");
    }
    // The longest line the system takes, 32,766 characters and the
    // terminator: the launcher passes its tail on whole. One character more
    // and the system refuses to start the launcher itself, so no tail that
    // the launcher is given can be too long for its own start of the game.
    String line = qm2 + " " + game + " ";
    line += String(32766 - line.size(), 'y');
    DeleteFileW(echo.c_str());
    {
        Game setup{{"echo", CasePathA(L"echo.txt")}};
        ExpectCleanExit(Launch(line), "32,766 characters");
        String got;
        ReadFileBytes(echo, &got);
        ok(got == line.substr(qm2.size() + 1), "the game's 32,766-character line: %u bytes",
           static_cast<unsigned>(got.size()));
    }
    // Windows refuses it with ERROR_FILENAME_EXCED_RANGE (206), Wine with
    // ERROR_INVALID_PARAMETER (87).
    const Launched tooLong = Launch(line + "y");
    ok(tooLong.failedCall != nullptr && (tooLong.error == 87 || tooLong.error == 206),
       "starting the launcher with 32,767 characters: %s, expected error 87 or 206",
       Describe(tooLong).c_str());
}

void a_game_killed_from_outside() {
    const WString log = CasePath(L"game.log");
    Game setup{{"log", CasePathA(L"game.log")}, {"mode", "exit"}, {"delay", "600000"}};
    Launched run;
    PROCESS_INFORMATION launcher = {};
    const DWORD start = GetTickCount();
    if (!ok(StartProcess(LauncherAndGame(), L"", false, job, &launcher, &run),
            "starting the launcher: %s error %lu", run.failedCall, run.error))
        return;
    if (!WaitForEvent(log, "started", options.timeoutMs)) {
        WatchToEnd(&launcher, start, 0, &run);
        return;
    }
    // "started exit pid <id>": the game's own process, not the launcher.
    const List<Entry> entries = ReadLog(log);
    const DWORD pid = entries[0].words.size() >= 4 ? ParseUnsigned(entries[0].words[3].c_str()) : 0;
    const HANDLE gameProcess = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!ok(gameProcess != nullptr, "opening the game's process %lu: error %lu", pid,
            GetLastError())) {
        WatchToEnd(&launcher, start, 0, &run);
        return;
    }
    const double killed = Now();
    ok(TerminateProcess(gameProcess, 1) != 0, "ending the game: error %lu", GetLastError());
    CloseHandle(gameProcess);
    WatchToEnd(&launcher, GetTickCount(), 60000, &run);
    if (!ExpectCleanExit(run, "the game ended from outside")) return;
    ok(run.ended - killed <= 20000, "the launcher ended %.0f ms after its game was ended",
       run.ended - killed);
}

// The case table, from cases.cmake.
struct Case {
    const char* name;
    void (*run)();
};
const Case kCases[] = {
#define QM2_CASE(name) {#name, name},
#include "e2e_cases.h"
#undef QM2_CASE
};

bool PrepareJob() {
    job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    return ok(job != nullptr && SetInformationJobObject(job, JobObjectExtendedLimitInformation,
                                                        &limits, sizeof limits),
              "making the job that ends the case's processes: error %lu", GetLastError());
}

// The case's folder, made anew with fakegame.exe and the launcher in it.
bool PrepareFolder(const wchar_t* name, const WString& label, WString folder) {
    WString& caseDir = place->caseDir;
    if (folder.empty()) {
        wchar_t temp[MAX_PATH + 1];
        const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
        folder = WString(temp, n);
    } else {
        folder = FullPath(folder) + L"\\";
    }
    caseDir = folder + L"qm2-e2e\\" + name + L"-" + label;
    RemoveTree(caseDir);
    if (!ok(MakeFolders(caseDir), "making the case's folder %s: error %lu", Utf8(caseDir).c_str(),
            GetLastError()))
        return false;
    wchar_t self[MAX_PATH * 2];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    WString source(self, length);
    source = source.substr(0, source.find_last_of(L'\\') + 1) + L"fakegame.exe";
    place->gameW = CasePath(L"fakegame.exe");
    if (!ok(CopyFileW(source.c_str(), place->gameW.c_str(), FALSE) != 0, "copying %s: error %lu",
            Utf8(source).c_str(), GetLastError()))
        return false;
    if (!ok(Ansi(place->gameW, &place->game), "the case's folder %s has no name in code page %u",
            Utf8(caseDir).c_str(), GetACP()))
        return false;
    place->game = Word(place->game);
    if (!ok(GetFileAttributesW(place->qm2.c_str()) != INVALID_FILE_ATTRIBUTES, "no launcher at %s",
            Utf8(place->qm2).c_str()))
        return false;
    PlaceLauncher(L"qm2.exe");
    return failures == 0;
}

int Usage() {
    WriteError(
        "usage: e2e CASE --qm2 PATH [--timeout SECONDS] [--label NAME] [--dir FOLDER] "
        "[--emulated]\n"
        "       e2e list\n");
    return 2;
}

int Main(int argc, const WString* argv) {
    if (argc == 2 && argv[1] == L"list") {
        for (const Case& c : kCases) Print("%s\n", c.name);
        return 0;
    }
    if (argc < 2) return Usage();
    const Case* chosen = nullptr;
    for (const Case& c : kCases)
        if (Wide(c.name) == argv[1]) chosen = &c;
    Place here;
    place = &here;
    WString label = L"run";
    WString folder;
    for (int i = 2; i < argc; ++i) {
        const WString& option = argv[i];
        if (option == L"--emulated") {
            options.emulated = true;
        } else if (i + 1 < argc && option == L"--qm2") {
            here.qm2 = FullPath(argv[++i]);
        } else if (i + 1 < argc && option == L"--timeout") {
            options.timeoutMs = ParseUnsigned(argv[++i].c_str()) * 1000;
        } else if (i + 1 < argc && option == L"--label") {
            label = argv[++i];
        } else if (i + 1 < argc && option == L"--dir") {
            folder = argv[++i];
        } else {
            return Usage();
        }
    }
    if (chosen == nullptr || here.qm2.empty()) return Usage();
    if (PrepareJob() && PrepareFolder(argv[1].c_str(), label, folder)) chosen->run();
    Print("e2e: %s: %d tests executed (%d failures), %d skipped, in %s\n", chosen->name, checks,
          failures, skips, Utf8(here.caseDir).c_str());
    if (failures > 0) return 1;
    return checks == 0 && skips > 0 ? 77 : 0;
}

}  // namespace

// The process entry, a console program's: the arguments split from the
// command line as the C run-time would give them to wmain.
extern "C" void mainCRTStartup(void) {
    int status;
    {
        const List<WString> arguments = SplitCommandLine(GetCommandLineW());
        status = Main(static_cast<int>(arguments.size()), arguments.data());
    }
    ExitProcess(static_cast<UINT>(status));
}
