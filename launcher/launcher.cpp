// The launcher: starts the game, watches for its error window and presses
// that window's "&Continue" button while the game runs.
#include "launcher.h"

namespace {

const char kErrorWindowTitle[] = "BF2 Error";
const char kContinueCaption[] = "&Continue";
const char kFailureCaption[] = "Failed.";

// The wait on the game is the pause between passes: 2 ms while an error
// window is showing, growing by 2 ms a pass up to 100 ms while none is.
const DWORD kMinPollMs = 2;
const DWORD kPollStepMs = 2;
const DWORD kMaxPollMs = 100;

// A button of a hung window must not hold the launcher for long, or the end
// of the game would go unnoticed.
const UINT kSendTimeoutMs = 1000;

// A window's text as read, terminator included: a caption longer than this
// cannot be "&Continue" anyway.
const size_t kWindowTextSize = 128;

// The failure box shows at most this many characters (not bytes).
const size_t kBoxCharacters = 259;

// The failure message: the caller's text, ": ", then the system's text,
// fetched straight into place behind them. The system refuses a text that
// does not fit (it writes nothing usable, and the box would lose the text),
// and under the UTF-8 code page a Cyrillic, Greek or CJK character takes two
// or three bytes. The longest text a failed start or text read is known to
// leave is Windows' side-by-side configuration error (14001) in Russian,
// about 450 bytes; Wine's texts are 134 bytes at most (bench/system_texts.py).
// The box's 259 characters take 1,036 bytes at most. 3 KB holds either
// several times over and keeps the frame below one page, so that no compiler
// inserts a stack probe, which a program without the C run-time cannot link.
const size_t kMessageSize = 3072;

bool SameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Copies `text` to `buffer` from `used` on, stopping at `limit`; returns the
// new length. The caller's zero-filled buffer keeps its terminator.
size_t AppendText(char* buffer, size_t used, size_t limit, const char* text) {
    while (*text != '\0' && used < limit) buffer[used++] = *text++;
    return used;
}

// A byte of the form 10xxxxxx: in UTF-8, a part of a character after its
// first byte.
bool IsContinuationByte(char c) {
    const BYTE kMask = 0xC0;
    const BYTE kContinuation = 0x80;
    return (static_cast<BYTE>(c) & kMask) == kContinuation;
}

// Where the first `count` characters of `text` end, in bytes, in the code
// page `codePage`: a character is a byte in a single-byte code page, a lead
// byte and its trail byte in a double-byte one, and a lead byte and the
// continuation bytes (10xxxxxx) after it in UTF-8. A cut there never splits a
// character, so the box never ends in a stray half of one.
size_t CharactersEnd(const char* text, size_t count, UINT codePage) {
    size_t end = 0;
    for (size_t n = 0; n < count && text[end] != '\0'; ++n) {
        const BYTE c = static_cast<BYTE>(text[end++]);
        if (codePage == CP_UTF8) {
            while (IsContinuationByte(text[end])) ++end;
        } else if (IsDBCSLeadByteEx(codePage, c) && text[end] != '\0') {
            ++end;
        }
    }
    return end;
}

}  // namespace

void FailWithLastError(LPCSTR what) {
    char message[kMessageSize] = {};
    // Taken first: every call below may change the pending code.
    const DWORD code = GetLastError();

    size_t used = AppendText(message, 0, kBoxCharacters, what);
    used = AppendText(message, used, kBoxCharacters, ": ");
    // Some system texts hold inserts (%1 for a file name, say). There are no
    // arguments to put in, and without IGNORE_INSERTS the system refuses such
    // a text altogether; with it the text comes out whole, marker and all.
    // The last byte of the buffer is never offered, so the text always ends.
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       message + used, static_cast<DWORD>(sizeof message - used - 1), nullptr) == 0)
        message[used] = '\0';
    // The system's text comes in the code page the system gives this program
    // (UTF-8 where its manifest is honoured), not in one assumed here.
    message[CharactersEnd(message, kBoxCharacters, GetACP())] = '\0';

    MessageBoxA(nullptr, message, kFailureCaption, MB_ICONWARNING | MB_OK);
    ExitProcess(code != ERROR_SUCCESS ? code : 1);
}

BOOL CALLBACK PressContinueProc(HWND hwnd, LPARAM /*lParam*/) {
    char text[kWindowTextSize] = {};
    SetLastError(ERROR_SUCCESS);
    if (GetWindowTextA(hwnd, text, sizeof text) == 0) {
        // No pending code: the text is empty. An invalid handle: the window
        // closed while we walked its parent. Neither is the button.
        const DWORD error = GetLastError();
        if (error == ERROR_SUCCESS || error == ERROR_INVALID_WINDOW_HANDLE) return TRUE;
        FailWithLastError("GetWindowText failed");
    }
    if (!SameText(text, kContinueCaption)) return TRUE;

    SendMessageTimeoutA(hwnd, WM_LBUTTONDOWN, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, nullptr);
    SendMessageTimeoutA(hwnd, WM_LBUTTONUP, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, nullptr);
    SendMessageTimeoutA(hwnd, BM_SETSTATE, 1, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, nullptr);
    return FALSE;
}

int WINAPI WinMain(HINSTANCE /*hInstance*/, HINSTANCE /*hPrevInstance*/, LPSTR lpCmdLine,
                   int /*nShowCmd*/) {
    DWORD poll = kMinPollMs;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};

    SetProcessWorkingSetSize(CURRENT_PROCESS_HANDLE, static_cast<SIZE_T>(-1),
                             static_cast<SIZE_T>(-1));

    if (!CreateProcessA(nullptr, lpCmdLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        FailWithLastError("CreateProcess failed");

    // Any result but a time-out ends the watch: the game has ended, or the
    // wait itself failed.
    while (WaitForSingleObject(process.hProcess, poll) == WAIT_TIMEOUT) {
        const HWND errorWindow = FindWindowA(nullptr, kErrorWindowTitle);
        if (errorWindow != nullptr) {
            EnumChildWindows(errorWindow, PressContinueProc, 0);
            poll = kMinPollMs;
        } else if (poll + kPollStepMs < kMaxPollMs) {
            poll += kPollStepMs;
        } else {
            poll = kMaxPollMs;
        }
    }

    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return 0;
}
