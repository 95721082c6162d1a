// A stand-in for the game, for the end-to-end tests and the demo. It is set up
// through environment variables, so that its command line stays free for the
// tests of what the launcher passes on:
//
//   FAKEGAME_ECHO    file that receives this process's GetCommandLineA(), raw
//   FAKEGAME_ECHOW   file that receives its GetCommandLineW(), as UTF-8
//   FAKEGAME_EXIT    exit status (default 0)
//   FAKEGAME_LOG     file that receives one line per event (see Log)
//   FAKEGAME_LAYOUT  the error window's descendants: first, after, nested,
//                    nearmiss, empty, two, labels (default first)
//   FAKEGAME_MODE    exit     no window; end after FAKEGAME_DELAY ms
//                    close    show the error window after FAKEGAME_DELAY ms,
//                             close it on the click, end FAKEGAME_AFTER ms later
//                    stay     show it and keep it open for FAKEGAME_HOLD ms
//                    hang     show it, then stop handling messages for
//                             FAKEGAME_HOLD ms
//                    rebuild  destroy and rebuild it every FAKEGAME_PERIOD ms
//                             for FAKEGAME_HOLD ms and at least FAKEGAME_BUILDS
//                             times, with FAKEGAME_LABELS labels before its
//                             button, findable while it is built;
//                             then, if FAKEGAME_FINAL is set, show it once
//                             more for that many ms
//                    random   show it FAKEGAME_COUNT times, each after a random
//                             pause of FAKEGAME_MIN..FAKEGAME_MAX ms, closing it
//                             on the click
//                    dialog-a, dialog-w, messagebox
//                             an error window that the system builds instead
//                             of the game's own: show a main window, then
//                             FAKEGAME_COUNT times (default 3) pump messages
//                             for FAKEGAME_DELAY ms and show a modal window
//                             owned by the main window: a dialog from an
//                             in-memory template (DialogBoxIndirectParamA or
//                             ...W; an icon control with no text, a text, a
//                             default button "&Continue" and a button "&Quit",
//                             ending with the id of the button clicked, 101
//                             or 102), or MessageBoxA with
//                             MB_CANCELTRYCONTINUE (11 for its "&Continue");
//                             the game ends a window itself with IDCANCEL (2)
//                             after FAKEGAME_LIMIT ms (default 1000)
//   FAKEGAME_TITLE   the error window's title (default "BF2 Error")
//
// The log's events: "started <mode> pid <process id>" first; "shown" for
// each error window, written before anything can find the window by its
// title (see ShowErrorWindow); "final" before the last window of the rebuild mode is
// made; "hanging" before the game stops handling messages; "clicked
// <button>", "closed", "rebuilt <windows> presses <count>", and "exit
// <status>" last. A window that the system builds logs, once whole, "built
// unicode <0|1> owned <0|1>" (whether it is a Unicode window, and owned by
// the main window) and a "child <class> <hex text>" for each descendant in
// the order EnumChildWindows walks them, its stored text in hex (nothing for
// an empty one); "guard" if the game ended it itself; then "result <value>
// after <ms>", how long the modal call took.
//
// Every button of the game's own error window logs each message that reaches
// it by a send from another thread, but not the messages a button sends
// itself while it handles such a send (the system reports those as sends from
// another thread too), so a test sees exactly what the launcher sent, in
// order. The buttons of the windows that the system builds log nothing: their
// results tell which was pressed.
//
// The program carries no C or C++ run-time (base.h stands in for them) and
// declares the system's calls itself (win32.h).
#include "base.h"
#include "hex.h"
#include "win32.h"

namespace {

HANDLE logFile = nullptr;
LARGE_INTEGER frequency;
// Each button of the error window carries, in its user data, its name in the
// log and the button class's own window procedure.
struct ButtonData {
    String name;
    WNDPROC proc = nullptr;
};
int sendDepth = 0;  // logged sends being handled: the calls inside are not logged
HWND errorWindow = nullptr;
bool closeOnClick = false;
int presses = 0;

String Env(const char* name, const char* fallback = "") {
    char value[1024];
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value ? String(value, n) : String(fallback);
}

int EnvInt(const char* name, int fallback) {
    const String value = Env(name);
    return value.empty() ? fallback : ParseInt(value.c_str());
}

// Milliseconds on the system-wide performance counter, so that the times of
// different processes compare.
double Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return 1000.0 * CountToDouble(now) / CountToDouble(frequency);
}

// One line per event: "<ms> <event> <details>".
void Log(const String& line) {
    if (logFile == nullptr) return;
    const String text = Format("%.3f %s\n", Now(), line.c_str());
    DWORD written = 0;
    WriteFile(logFile, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

const char* MessageName(UINT msg) {
    switch (msg) {
        case WM_LBUTTONDOWN: return "WM_LBUTTONDOWN";
        case WM_LBUTTONUP: return "WM_LBUTTONUP";
        case BM_SETSTATE: return "BM_SETSTATE";
        case WM_GETTEXT: return "WM_GETTEXT";
        case WM_GETTEXTLENGTH: return "WM_GETTEXTLENGTH";
        default: return nullptr;
    }
}

// Only the handling of a logged send counts as depth: a send from another
// thread that arrives while a button handles some other message of its own
// (painting, say, or being made) is still logged.
ButtonData* DataOf(HWND button) {
    return reinterpret_cast<ButtonData*>(GetWindowLongPtrA(button, GWLP_USERDATA));
}

// The name that the log gives `button`; none for a window that is no button
// of ours.
String NameOf(HWND button) {
    const ButtonData* data = DataOf(button);
    return data != nullptr ? data->name : String();
}

LRESULT CALLBACK ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    ButtonData* data = DataOf(hwnd);
    const bool logged =
        sendDepth == 0 && (InSendMessageEx(nullptr) & (ISMEX_SEND | ISMEX_REPLIED)) == ISMEX_SEND;
    if (logged) {
        const char* name = MessageName(msg);
        String line;
        if (name != nullptr)
            line = Format("send %s %s %lu %ld", data->name.c_str(), name,
                          static_cast<unsigned long>(wParam), static_cast<long>(lParam));
        else
            line = Format("send %s 0x%04x %lu %ld", data->name.c_str(), msg,
                          static_cast<unsigned long>(wParam), static_cast<long>(lParam));
        Log(line);
        if (msg == WM_LBUTTONDOWN) ++presses;
    }
    if (logged) ++sendDepth;
    const LRESULT result = CallWindowProcA(data->proc, hwnd, msg, wParam, lParam);
    if (logged) --sendDepth;
    if (msg == WM_NCDESTROY) {
        // The button's last message: its data goes with it.
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
        Unmake(data);
    }
    return result;
}

LRESULT CALLBACK ErrorWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        const String name = NameOf(reinterpret_cast<HWND>(lParam));
        Log("clicked " + name);
        if (closeOnClick) DestroyWindow(hwnd);
        return 0;
    }
    if (msg == WM_DESTROY && hwnd == errorWindow) {
        errorWindow = nullptr;
        Log("closed");
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

HWND Child(HWND parent, const char* cls, const String& text, int y, DWORD style = 0) {
    return CreateWindowExA(0, cls, text.c_str(), WS_CHILD | WS_VISIBLE | style, 10, y, 200, 24,
                           parent, nullptr, GetModuleHandleA(nullptr), nullptr);
}

void Button(HWND parent, const String& text, const String& name, int y) {
    const HWND button = Child(parent, "BUTTON", text, y, BS_PUSHBUTTON);
    ButtonData* data = Make<ButtonData>();
    data->name = name;
    SetWindowLongPtrA(button, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(data));
    data->proc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(button, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ButtonProc)));
}

// Lays out the error window's descendants; the button names are what the
// log calls them.
void Layout(HWND window, const String& layout, int labels) {
    if (layout == "after") {
        Child(window, "STATIC", "The game has met an error.", 10);
        Button(window, "&Quit", "quit", 40);
        Button(window, "&Continue", "continue", 70);
    } else if (layout == "nested") {
        Child(window, "STATIC", "The game has met an error.", 10);
        const HWND outer = Child(window, "STATIC", "outer", 40);
        Child(outer, "STATIC", "details", 0);
        const HWND inner = Child(outer, "STATIC", "inner", 0);
        Button(inner, "&Continue", "nested", 0);
        Button(window, "&Quit", "quit", 100);
    } else if (layout == "nearmiss") {
        const char* const misses[] = {"&continue", "Continue", "&Continue ", "&Continue...",
                                      "&CONTINUE"};
        int y = 10;
        for (const char* miss : misses) {
            Button(window, miss, String("miss:") + miss, y);
            y += 30;
        }
        Button(window, "&Continue", "continue", y);
    } else if (layout == "empty") {
        Child(window, "STATIC", "", 10);
        Button(window, "&Continue", "continue", 40);
    } else if (layout == "two") {
        Button(window, "&Continue", "first", 10);
        Button(window, "&Continue", "second", 40);
    } else if (layout == "labels") {
        for (int i = 0; i < labels; ++i) Child(window, "STATIC", "label " + Decimal(i), 10);
        Button(window, "&Continue", "continue", 40);
    } else {  // first
        Button(window, "&Continue", "continue", 10);
        Button(window, "&Quit", "quit", 40);
    }
}

// Makes the error window and shows it. A launcher looks the window up by its
// title and may press its button the moment it has one, and this thread may
// handle that press inside any call that waits on another thread (showing a
// window does), so "shown" is logged before the window can be found and
// every press follows it in the log. The window is built and shown untitled,
// then "shown" is logged, then it takes its title; or, when `whileBuilt` is
// set, "shown" comes first and the window has its title from the start, so
// that a launcher can find it and walk it while its descendants are made.
HWND ShowErrorWindow(const String& title, const String& layout, int labels,
                     bool whileBuilt = false) {
    if (whileBuilt) Log("shown");
    errorWindow = CreateWindowExA(0, "FakeGameError", whileBuilt ? title.c_str() : "",
                                  WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, 100, 100, 260, 260,
                                  nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    Layout(errorWindow, layout, labels);
    ShowWindow(errorWindow, SW_SHOWNORMAL);
    if (!whileBuilt) {
        Log("shown");
        SetWindowTextA(errorWindow, title.c_str());
    }
    return errorWindow;
}

// Handles the messages that are waiting, and no more.
void DispatchWaiting() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// Handles messages until `deadline` (ms since start), or until the error
// window has closed when `untilClosed` is set.
void Pump(double deadline, bool untilClosed) {
    while (Now() < deadline && !(untilClosed && errorWindow == nullptr)) {
        // Through int: Visual Studio's compiler makes a double's conversion
        // to an unsigned type on 32-bit x86 a call into its run-time. Waits
        // are far below 2^31 ms.
        const double left = deadline - Now();
        MsgWaitForMultipleObjects(0, nullptr, FALSE,
                                  left > 1 ? static_cast<DWORD>(static_cast<int>(left)) : 1,
                                  QS_ALLINPUT);
        DispatchWaiting();
    }
}

// The error windows that the system builds, each owned by the game's main
// window: a dialog from an in-memory template through the dialog manager, as
// an ANSI or a Unicode window, and a message box.
enum class SystemWindow { kDialogA, kDialogW, kMessageBox };

// The template dialog's controls.
const int kIconId = 100;
const int kContinueId = 101;
const int kQuitId = 102;
HWND mainWindow = nullptr;

// A window's text as it is stored, which is what another process's
// GetWindowTextA reads, as UTF-8.
String StoredText(HWND hwnd) {
    wchar_t text[256] = {};
    const int n = InternalGetWindowText(hwnd, text, 256);
    char utf8[1024] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, n, utf8, sizeof utf8 - 1, nullptr, nullptr);
    return String(utf8);
}

BOOL CALLBACK LogChildProc(HWND hwnd, LPARAM /*lParam*/) {
    char cls[64] = {};
    GetClassNameA(hwnd, cls, sizeof cls);
    Log(String("child ") + cls + " " + Hex(StoredText(hwnd)));
    return TRUE;
}

// Once the dialog manager has sent WM_INITDIALOG, the window is whole (the
// message box takes its title, texts and buttons then): logs whether it is a
// Unicode window and owned by the main window, and its descendants in the
// order in which EnumChildWindows walks them, each with its class and its
// stored text in hex (nothing for an empty text).
LRESULT CALLBACK AfterInitProc(int code, WPARAM wParam, LPARAM lParam) {
    const CWPRETSTRUCT* sent = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
    if (code == HC_ACTION && sent->message == WM_INITDIALOG) {
        Log("built unicode " + Decimal(IsWindowUnicode(sent->hwnd) ? 1 : 0) + " owned " +
            Decimal(GetWindow(sent->hwnd, GW_OWNER) == mainWindow ? 1 : 0));
        EnumChildWindows(sent->hwnd, LogChildProc, 0);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Ends the modal window of this thread that the main window owns, with a
// result that is no Continue, so that a launcher that never presses cannot
// hold the game. A thread timer: the modal loop dispatches it.
BOOL CALLBACK EndOwnedProc(HWND hwnd, LPARAM /*lParam*/) {
    if (GetWindow(hwnd, GW_OWNER) != mainWindow) return TRUE;
    Log("guard");
    EndDialog(hwnd, IDCANCEL);
    return FALSE;
}

void CALLBACK GuardProc(HWND /*hwnd*/, UINT /*msg*/, UINT_PTR timer, DWORD /*time*/) {
    KillTimer(nullptr, timer);
    EnumThreadWindows(GetCurrentThreadId(), EndOwnedProc, 0);
}

INT_PTR CALLBACK ErrorDialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM /*lParam*/) {
    if (msg == WM_INITDIALOG) {
        SendDlgItemMessageA(hwnd, kIconId, STM_SETICON,
                            reinterpret_cast<WPARAM>(LoadIconA(nullptr, IDI_ERROR)), 0);
        return TRUE;
    }
    if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        const int id = LOWORD(wParam);
        if (id == kContinueId || id == kQuitId || id == IDCANCEL) EndDialog(hwnd, id);
        return TRUE;
    }
    return FALSE;
}

// An in-memory dialog template, in WORDs: the header, then the items, each
// DWORD-aligned; every string in it is UTF-16, whichever call shows it.
class DialogTemplate {
public:
    DialogTemplate(const String& title, DWORD style, int items, short cx, short cy) {
        Dwords(style, 0);
        words_.push_back(static_cast<WORD>(items));
        Rect(0, 0, cx, cy);
        words_.push_back(0);  // no menu
        words_.push_back(0);  // the dialog class
        Text(title);
    }
    // `cls` is the ordinal of a predefined class (0x80 button, 0x82 static).
    void Item(WORD cls, const String& text, int id, DWORD style, short y) {
        if (words_.size() % 2 != 0) words_.push_back(0);
        Dwords(WS_CHILD | WS_VISIBLE | style, 0);
        Rect(10, y, 180, 14);
        words_.push_back(static_cast<WORD>(id));
        words_.push_back(0xFFFF);
        words_.push_back(cls);
        Text(text);
        words_.push_back(0);  // no creation data
    }
    const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

private:
    void Dwords(DWORD a, DWORD b) {
        const DWORD both[] = {a, b};
        for (DWORD d : both) {
            words_.push_back(LOWORD(d));
            words_.push_back(HIWORD(d));
        }
    }
    void Rect(short x, short y, short cx, short cy) {
        const short all[] = {x, y, cx, cy};
        for (short v : all) words_.push_back(static_cast<WORD>(v));
    }
    void Text(const String& text) {  // ASCII
        for (char ch : text) words_.push_back(static_cast<WORD>(static_cast<unsigned char>(ch)));
        words_.push_back(0);
    }
    List<WORD> words_;
};

// Shows one error window of `kind`, owned by the main window, and returns
// its result: the dialog's template has an icon control with no text (the
// error icon is set in WM_INITDIALOG), a text, a default button "&Continue"
// and a button "&Quit", in that order.
INT_PTR ShowSystemWindow(SystemWindow kind, const String& title) {
    const char text[] = "The game has met an error.";
    if (kind == SystemWindow::kMessageBox)
        return MessageBoxA(mainWindow, text, title.c_str(), MB_CANCELTRYCONTINUE | MB_ICONERROR);
    DialogTemplate dialog(title, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 4,
                          200, 100);
    dialog.Item(0x82, "", kIconId, SS_ICON, 8);
    dialog.Item(0x82, text, -1, SS_LEFT, 30);
    dialog.Item(0x80, "&Continue", kContinueId, BS_DEFPUSHBUTTON | WS_TABSTOP, 50);
    dialog.Item(0x80, "&Quit", kQuitId, BS_PUSHBUTTON | WS_TABSTOP, 70);
    const HINSTANCE instance = GetModuleHandleA(nullptr);
    return kind == SystemWindow::kDialogA
               ? DialogBoxIndirectParamA(instance, dialog.Get(), mainWindow, ErrorDialogProc, 0)
               : DialogBoxIndirectParamW(instance, dialog.Get(), mainWindow, ErrorDialogProc, 0);
}

// Shows the game's main window, then `count` times pumps its messages for
// `delay` ms, logs "shown" and shows a system-built error window, ending it
// itself after `limit` ms unless something else has; logs each result and
// how long the window lasted.
void ShowSystemWindows(SystemWindow kind, const String& title, int count, int delay, int limit) {
    mainWindow = CreateWindowExA(0, "FakeGameMain", "Fake Game", WS_OVERLAPPEDWINDOW, 50, 50, 400,
                                 300, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    ShowWindow(mainWindow, SW_SHOWNORMAL);
    const HHOOK hook =
        SetWindowsHookExA(WH_CALLWNDPROCRET, AfterInitProc, nullptr, GetCurrentThreadId());
    for (int i = 0; i < count; ++i) {
        Pump(Now() + delay, false);
        Log("shown");
        const UINT_PTR guard = SetTimer(nullptr, 0, static_cast<UINT>(limit), GuardProc);
        const double start = Now();
        const INT_PTR result = ShowSystemWindow(kind, title);
        const double lasted = Now() - start;
        KillTimer(nullptr, guard);
        Log(Format("result %ld after %.1f", static_cast<long>(result), lasted));
    }
    UnhookWindowsHookEx(hook);
    DestroyWindow(mainWindow);
}

// Writes `bytes` to the file `path`, made anew.
void WriteWhole(const String& path, const char* bytes, size_t size) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, bytes, static_cast<DWORD>(size), &written, nullptr);
    CloseHandle(file);
}

// The C run-time's rand(), seeded as srand() seeds it: the same sequence.
unsigned long randomState = 1;
int Random() {
    randomState = randomState * 214013ul + 2531011ul;
    return static_cast<int>((randomState >> 16) & 0x7FFF);
}

int Main() {
    QueryPerformanceFrequency(&frequency);

    const String echo = Env("FAKEGAME_ECHO");
    if (!echo.empty()) {
        const char* line = GetCommandLineA();
        WriteWhole(echo, line, String::Length(line));
    }
    const String echoW = Env("FAKEGAME_ECHOW");
    if (!echoW.empty()) {
        const wchar_t* line = GetCommandLineW();
        const int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
        String utf8(n > 0 ? static_cast<size_t>(n) : 1, '\0');
        WideCharToMultiByte(CP_UTF8, 0, line, -1, &utf8[0], n, nullptr, nullptr);
        WriteWhole(echoW, utf8.data(), String::Length(utf8.c_str()));
    }
    // The log is appended to, shared with readers as the C run-time shares
    // its files.
    const String logPath = Env("FAKEGAME_LOG");
    if (!logPath.empty()) {
        logFile = CreateFileA(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (logFile == INVALID_HANDLE_VALUE) logFile = nullptr;
    }

    WNDCLASSA wc = {};
    wc.lpfnWndProc = ErrorWindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "FakeGameError";
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    RegisterClassA(&wc);
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "FakeGameMain";
    RegisterClassA(&wc);

    const String mode = Env("FAKEGAME_MODE", "exit");
    const String title = Env("FAKEGAME_TITLE", "BF2 Error");
    const String layout = Env("FAKEGAME_LAYOUT", "first");
    const int labels = EnvInt("FAKEGAME_LABELS", 0);
    const int delay = EnvInt("FAKEGAME_DELAY", 0);
    const int hold = EnvInt("FAKEGAME_HOLD", 0);
    Log("started " + mode + " pid " + Decimal(static_cast<long>(GetCurrentProcessId())));

    if (mode == "close") {
        Pump(Now() + delay, false);
        closeOnClick = true;
        ShowErrorWindow(title, layout, labels);
        Pump(Now() + EnvInt("FAKEGAME_WAIT", 60000), true);
        Pump(Now() + EnvInt("FAKEGAME_AFTER", 0), false);
    } else if (mode == "stay") {
        Pump(Now() + delay, false);
        ShowErrorWindow(title, layout, labels);
        Pump(Now() + hold, false);
    } else if (mode == "hang") {
        ShowErrorWindow(title, layout, labels);
        Pump(Now() + 50, false);
        Log("hanging");
        Sleep(static_cast<DWORD>(hold));
    } else if (mode == "rebuild") {
        const double end = Now() + hold;
        const int period = EnvInt("FAKEGAME_PERIOD", 5);
        // A count as well as a time: on a busy machine a build takes longer.
        const int least = EnvInt("FAKEGAME_BUILDS", 0);
        int builds = 0;
        while (Now() < end || builds < least) {
            ShowErrorWindow(title, "labels", labels, true);
            ++builds;
            Pump(Now() + period, false);
            DestroyWindow(errorWindow);
        }
        Log("rebuilt " + Decimal(builds) + " presses " + Decimal(presses));
        const int final = EnvInt("FAKEGAME_FINAL", 0);
        if (final > 0) {
            // The window that stays is built whole, every button subclassed,
            // before it takes its title: its first press is logged in full.
            // With no time between rebuilds the loop above never read its
            // queue, and a thread that has not read it for five seconds
            // counts as hung: the system drops at once a send that gives up
            // on hung windows (the launcher's), which lost that first press
            // whenever the launcher came between the title and the pump.
            // Reading the queue now ends that.
            DispatchWaiting();
            Log("final");
            ShowErrorWindow(title, "labels", labels);
            Pump(Now() + final, false);
        }
    } else if (mode == "random") {
        closeOnClick = true;
        randomState = static_cast<unsigned>(EnvInt("FAKEGAME_SEED", 1));
        const int count = EnvInt("FAKEGAME_COUNT", 5);
        const int low = EnvInt("FAKEGAME_MIN", 100);
        const int high = EnvInt("FAKEGAME_MAX", 1000);
        for (int i = 0; i < count; ++i) {
            Pump(Now() + low + Random() % (high - low + 1), false);
            ShowErrorWindow(title, layout, labels);
            Pump(Now() + EnvInt("FAKEGAME_WAIT", 10000), true);
            if (errorWindow != nullptr) DestroyWindow(errorWindow);
        }
        Pump(Now() + EnvInt("FAKEGAME_AFTER", 0), false);
    } else if (mode == "dialog-a" || mode == "dialog-w" || mode == "messagebox") {
        const SystemWindow kind = mode == "dialog-a"   ? SystemWindow::kDialogA
                                  : mode == "dialog-w" ? SystemWindow::kDialogW
                                                       : SystemWindow::kMessageBox;
        ShowSystemWindows(kind, title, EnvInt("FAKEGAME_COUNT", 3), delay,
                          EnvInt("FAKEGAME_LIMIT", 1000));
    } else {
        Pump(Now() + delay, false);
    }

    const int status = EnvInt("FAKEGAME_EXIT", 0);
    Log("exit " + Decimal(status));
    if (logFile != nullptr) CloseHandle(logFile);
    return status;
}

}  // namespace

// The process entry, a GUI program's: the fake game reads no arguments.
extern "C" void WinMainCRTStartup(void) { ExitProcess(static_cast<UINT>(Main())); }
