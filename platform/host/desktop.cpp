/*
 * Plays the Windows calls of platform/winapi.h against one process-wide Desktop. Each call appends
 * a text line to Desktop::calls, answers from the scripted inputs and updates the state fields.
 * Windows live in a vector, and a window's handle is its index plus one. Find turns a handle back
 * into an entry, and AddWindow, DestroyWindow and the enumeration all work on that vector. Reset()
 * discards every field, so scripting has to come after it. ExitProcess throws ProcessExit, which
 * RunProcess catches and returns as the status.
 */
#include "platform/host/desktop.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <sstream>

namespace sim {
namespace {

// Created by desktop() on first use and never freed. Find dereferences it without creating it, so
// it relies on desktop() having run first.
Desktop* current = nullptr;

// Handles the simulated child process gets.
HANDLE const kProcessHandle = reinterpret_cast<HANDLE>(0x100);
HANDLE const kThreadHandle = reinterpret_cast<HANDLE>(0x104);
// CreateProcessA writes these into PROCESS_INFORMATION; nothing here reads the ids back.
const DWORD kProcessId = 0x200;
const DWORD kThreadId = 0x204;

// System error codes the simulated calls leave pending.
const DWORD kErrorInvalidHandle = 6;
// Left pending by FormatMessageA when a text and its terminator do not fit the buffer.
const DWORD kErrorInsufficientBuffer = 122;
const DWORD kErrorMessageNotFound = 317;  // ERROR_MR_MID_NOT_FOUND

// For the call record: a null pointer prints as null, unquoted, so it reads differently from any
// string, even an empty one.
std::string Quoted(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

// Names the handles the launcher is expected to pass. Any other handle prints as its pointer
// value, so an unexpected one still shows in the record.
std::string HandleName(HANDLE h) {
    if (h == kProcessHandle) return "process";
    if (h == kThreadHandle) return "thread";
    if (h == CURRENT_PROCESS_HANDLE) return "self";
    std::ostringstream out;
    out << h;
    return out.str();
}

// Prints ~0 for SIZE_T(-1), the value the launcher passes for both working-set bounds;
// SizeName(4096) gives 4096.
std::string SizeName(SIZE_T n) { return n == static_cast<SIZE_T>(-1) ? "~0" : std::to_string(n); }

// Handle h maps to windows[h - 1]. A null handle, or one past the end, gives null. Destroyed
// windows are still found, so callers check alive themselves.
Window* Find(HWND hwnd) {
    const auto index = reinterpret_cast<uintptr_t>(hwnd);
    if (index == 0 || index > current->windows.size()) return nullptr;
    return &current->windows[index - 1];
}

// bad-hwnd marks a handle Find rejects, so it reads differently from a null handle.
std::string WindowName(HWND hwnd) {
    if (hwnd == nullptr) return "null";
    const Window* w = Find(hwnd);
    return w ? w->label : "bad-hwnd";
}

// Names the three messages the launcher sends; any other message prints as its number.
std::string MessageName(UINT msg) {
    switch (msg) {
        case WM_LBUTTONDOWN: return "WM_LBUTTONDOWN";
        case WM_LBUTTONUP: return "WM_LBUTTONUP";
        case BM_SETSTATE: return "BM_SETSTATE";
        default: return std::to_string(msg);
    }
}

// The record is kept in call order. IsDBCSLeadByte and IsDBCSLeadByteEx never call this, so they
// leave no trace.
void Record(const std::string& call) { current->calls.push_back(call); }

// Depth-first, in pre-order: each live child, then its descendants, before the next sibling. A
// dead child is skipped along with its whole subtree. The parent must be a known handle, because
// Find's result is dereferenced.
void Descendants(HWND parent, std::vector<HWND>& out) {
    for (HWND child : Find(parent)->children) {
        if (!Find(child)->alive) continue;
        out.push_back(child);
        Descendants(child, out);
    }
}

// True when `text` holds an insert: a % followed by a digit 1 to 9, which
// the system would fill from an argument list.
bool HasInsert(const std::string& text) {
    // The bound i + 1 < size keeps text[i + 1] in range, so a text under two bytes holds no
    // insert. For example, "%1 not found" matches at i = 0, but "100%" does not match.
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '%' && text[i + 1] >= '1' && text[i + 1] <= '9') return true;
    return false;
}

// True when `s` holds no byte other than zero.
bool AllZero(const void* s, size_t n) {
    const auto* p = static_cast<const unsigned char*>(s);
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

// The operations below reach the Desktop through this call, so the first of them to run creates
// it.
Desktop& desktop() {
    if (current == nullptr) current = new Desktop();
    return *current;
}

// Assigns a fresh Desktop over the existing object. References taken earlier stay valid but now
// see empty fields, and the scripted windows and callbacks are dropped as well.
void Reset() { desktop() = Desktop(); }

// The handle is the vector's size after the push, which is the new index + 1: the first window
// gets 1 and the third gets 3. The parent, when given, must already exist, because its children
// list is reached through Find.
HWND AddWindow(const std::string& text, HWND parent, const std::string& label) {
    Desktop& d = desktop();
    Window w;
    w.text = text;
    w.label = label.empty() ? text : label;
    w.parent = parent;
    d.windows.push_back(w);
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(d.windows.size()));
    if (parent != nullptr) Find(parent)->children.push_back(hwnd);
    return hwnd;
}

// Marks the window and, recursively, every window in its children lists dead. The entries stay in
// the vector, so handles never shift, and a read of a destroyed handle fails instead of reaching
// another window.
void DestroyWindow(HWND hwnd) {
    Window* w = Find(hwnd);
    w->alive = false;
    for (HWND child : w->children) DestroyWindow(child);
}

// Calls desktop() first, so that current exists before Find uses it. The reference points into the
// windows vector, so a later AddWindow may reallocate it away.
Window& WindowOf(HWND hwnd) {
    desktop();
    return *Find(hwnd);
}

// Keeps a record line when the text before its first '(' is one of names. With {"CloseHandle"},
// the line CloseHandle(process) is kept and GetLastError() is dropped.
std::vector<std::string> CallsTo(const std::set<std::string>& names) {
    std::vector<std::string> out;
    const std::vector<std::string>& calls = desktop().calls;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(out), [&](const std::string& call) {
        return names.count(call.substr(0, call.find('('))) != 0;
    });
    return out;
}

// Only ProcessExit is caught. WaitAfterEnd and any other exception pass on to the caller.
std::optional<UINT> RunProcess(const std::function<void()>& entry) {
    try {
        entry();
    } catch (const ProcessExit& exit) {
        return exit.code;
    }
    return std::nullopt;
}

}  // namespace sim

using sim::desktop;
using sim::Record;

extern "C" {

// Returns a pointer into commandLine's own storage, so the launcher can write through it.
// Reassigning commandLine, as Reset does, invalidates the pointer.
LPSTR WINAPI GetCommandLineA(void) {
    Record("GetCommandLineA()");
    return desktop().commandLine.data();
}

// Answers from the scripted leadBytes set, whatever the code page.
BOOL WINAPI IsDBCSLeadByte(BYTE c) { return desktop().leadBytes.count(c) != 0; }

// The lead bytes of Windows' double-byte code pages: Japanese (932), and
// simplified Chinese, Korean and traditional Chinese (936, 949, 950). Every
// other code page, UTF-8 included, has none.
BOOL WINAPI IsDBCSLeadByteEx(UINT codePage, BYTE c) {
    // The ranges are inclusive. In 932, 0x81 falls in the first range and is a lead byte, while
    // 0xA0 falls in neither range and is not. No row lists 65001, so in UTF-8 no byte is a lead
    // byte.
    const struct {
        UINT codePage;
        BYTE first, last;
    } kLeadBytes[] = {
        {932, 0x81, 0x9F}, {932, 0xE0, 0xFC}, {936, 0x81, 0xFE},
        {949, 0x81, 0xFE}, {950, 0x81, 0xFE},
    };
    return std::any_of(std::begin(kLeadBytes), std::end(kLeadBytes), [&](const auto& range) {
        return range.codePage == codePage && c >= range.first && c <= range.last;
    });
}

// Reports the scripted codePage, which is 1252 unless a script sets it.
UINT WINAPI GetACP(void) {
    Record("GetACP()");
    return desktop().codePage;
}

// Changes nothing and always succeeds; only the record shows what was passed.
BOOL WINAPI SetProcessWorkingSetSize(HANDLE h, SIZE_T minimum, SIZE_T maximum) {
    Record("SetProcessWorkingSetSize(" + sim::HandleName(h) + ", " + sim::SizeName(minimum) + ", " +
           sim::SizeName(maximum) + ")");
    return TRUE;
}

BOOL WINAPI CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                           SECURITY_ATTRIBUTES* processAttributes,
                           SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles,
                           DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory,
                           STARTUPINFOA* startup, PROCESS_INFORMATION* process) {
    std::ostringstream call;
    call << "CreateProcessA(" << sim::Quoted(applicationName) << ", " << sim::Quoted(commandLine)
         << ", " << (processAttributes ? "attrs" : "null") << ", "
         << (threadAttributes ? "attrs" : "null") << ", " << inheritHandles << ", " << creationFlags
         << ", " << (environment ? "env" : "null") << ", " << sim::Quoted(currentDirectory) << ", ";
    // startup{cb} means that cb equals the structure's size and every other byte is zero.
    // process{0} means that PROCESS_INFORMATION arrived all zero. Either lets the record show that
    // the caller zero-initialised the structures, without comparing pointers.
    if (startup == nullptr)
        call << "null";
    else if (startup->cb == sizeof(STARTUPINFOA) &&
             sim::AllZero(reinterpret_cast<char*>(startup) + sizeof startup->cb,
                          sizeof(STARTUPINFOA) - sizeof startup->cb))
        call << "startup{cb}";
    else
        call << "startup{other}";
    call << ", ";
    if (process == nullptr)
        call << "null";
    else if (sim::AllZero(process, sizeof *process))
        call << "process{0}";
    else
        call << "process{other}";
    call << ")";
    Record(call.str());

    sim::Desktop& d = desktop();
    // A scripted createError fails the call before PROCESS_INFORMATION is touched, so the caller's
    // structure keeps what it had.
    if (d.createError != 0) {
        d.lastError = d.createError;
        return FALSE;
    }
    process->hProcess = sim::kProcessHandle;
    process->hThread = sim::kThreadHandle;
    process->dwProcessId = sim::kProcessId;
    process->dwThreadId = sim::kThreadId;
    d.childRunning = true;
    return TRUE;
}

// Each wait that is not stopped appends its timeout to waitTimeouts and takes the next index
// before beforeWait runs, so the first wait's callback sees 0.
DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD milliseconds) {
    Record("WaitForSingleObject(" + sim::HandleName(h) + ", " + std::to_string(milliseconds) + ")");
    sim::Desktop& d = desktop();
    // Once a wait has told that the child ended (or failed), the watch is
    // over: a launcher that waits again is looping for ever. Stop it here
    // rather than let the test spin and the call record grow without end.
    if (d.watchEnded) throw sim::WaitAfterEnd{};
    d.waitTimeouts.push_back(milliseconds);
    const int index = d.waits++;
    if (d.beforeWait) d.beforeWait(index);
    const bool child = h == sim::kProcessHandle;
    // With timeoutsBeforeExit = 3, waits 0, 1 and 2 on the child time out, and wait 3 ends the
    // watch. A wait on any other handle ends the watch at once as a failure.
    if (child && index < d.timeoutsBeforeExit) return WAIT_TIMEOUT;
    d.watchEnded = true;
    // A failed wait leaves the invalid-handle code pending and does not change childRunning.
    if (!child || d.waitFails) {
        d.lastError = sim::kErrorInvalidHandle;
        return WAIT_FAILED;
    }
    d.childRunning = false;
    return WAIT_OBJECT_0;
}

// Records the close and succeeds; nothing is released.
BOOL WINAPI CloseHandle(HANDLE h) {
    Record("CloseHandle(" + sim::HandleName(h) + ")");
    return TRUE;
}

DWORD WINAPI GetLastError(void) {
    Record("GetLastError()");
    return desktop().lastError;
}

// lastError is the single pending code shared by every simulated call. Recording SetLastError as
// well shows where the launcher clears the code before a read.
void WINAPI SetLastError(DWORD code) {
    Record("SetLastError(" + std::to_string(code) + ")");
    desktop().lastError = code;
}

DWORD WINAPI FormatMessageA(DWORD flags, const void* source, DWORD code, DWORD language,
                            LPSTR buffer, DWORD size, void* arguments) {
    std::ostringstream call;
    call << "FormatMessageA(0x" << std::hex << flags << std::dec << ", "
         << (source ? "source" : "null") << ", " << code << ", " << language << ", buffer, " << size
         << ", " << (arguments ? "args" : "null") << ")";
    Record(call.str());
    sim::Desktop& d = desktop();
    const auto text = d.systemTexts.find(code);
    // An unknown code fails with formatSetsError when one is scripted, and otherwise with the
    // message-not-found code. The buffer is left untouched.
    if (text == d.systemTexts.end()) {
        d.lastError = d.formatSetsError ? d.formatSetsError : sim::kErrorMessageNotFound;
        return 0;
    }
    // Without arguments and without IGNORE_INSERTS, the system refuses a text
    // that holds an insert.
    if (sim::HasInsert(text->second) && (flags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0 &&
        arguments == nullptr) {
        d.lastError = ERROR_INVALID_PARAMETER;
        return 0;
    }
    // nSize counts bytes for the ANSI call, the terminator included; a text
    // that does not fit is refused. What the buffer holds then is not
    // defined: here it is as much of the text as fits, unterminated, the
    // worst a caller can meet.
    if (text->second.size() + 1 > size) {
        std::memcpy(buffer, text->second.data(), size);
        d.lastError = sim::kErrorInsufficientBuffer;
        return 0;
    }
    // On success the text and its terminator are copied, and the count excludes the terminator. A
    // 20-byte text with size 21 fits and returns 20; with size 20 it is refused.
    std::memcpy(buffer, text->second.c_str(), text->second.size() + 1);
    // Even a successful format can replace the pending code with a scripted one.
    if (d.formatSetsError) d.lastError = d.formatSetsError;
    return static_cast<DWORD>(text->second.size());
}

// Throws instead of ending the host, so nothing after the launcher's exit runs; RunProcess turns
// the throw into the returned status.
void WINAPI ExitProcess(UINT code) {
    Record("ExitProcess(" + std::to_string(code) + ")");
    throw sim::ProcessExit{code};
}

// Only live top-level windows match, by exact title, and the first in handle order wins. className
// is recorded but ignored, and a null windowName finds nothing.
HWND WINAPI FindWindowA(LPCSTR className, LPCSTR windowName) {
    const sim::Desktop& d = desktop();
    HWND found = nullptr;
    for (size_t i = 0; i < d.windows.size() && found == nullptr; ++i) {
        const sim::Window& w = d.windows[i];
        if (w.alive && w.parent == nullptr && windowName != nullptr && w.text == windowName)
            found = reinterpret_cast<HWND>(i + 1);
    }
    Record("FindWindowA(" + sim::Quoted(className) + ", " + sim::Quoted(windowName) +
           ") = " + sim::WindowName(found));
    return found;
}

BOOL WINAPI EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam) {
    Record("EnumChildWindows(" + sim::WindowName(parent) + ", proc, " + std::to_string(lParam) +
           ")");
    sim::Desktop& d = desktop();
    // Keeps the callback last passed, for reading after the run.
    d.lastEnumProc = proc;
    // Like the system, take the list first: windows destroyed during the
    // walk are still visited, and their reads fail.
    std::vector<HWND> list;
    // An unknown parent yields an empty walk. The result is TRUE whether or not the callback
    // stopped the walk early.
    if (sim::Find(parent) != nullptr) sim::Descendants(parent, list);
    for (HWND child : list)
        if (!proc(child, lParam)) break;
    return TRUE;
}

int WINAPI GetWindowTextA(HWND hwnd, LPSTR buffer, int size) {
    sim::Desktop& d = desktop();
    // beforeRead runs before the lookup, so a script can destroy the window being read and make
    // this very read fail with the invalid-handle code.
    if (d.beforeRead) d.beforeRead(hwnd);
    const sim::Window* w = sim::Find(hwnd);
    int result = 0;
    if (w == nullptr || !w->alive) {
        d.lastError = ERROR_INVALID_WINDOW_HANDLE;
    } else if (w->readError != 0) {
        d.lastError = w->readError;
    } else if (size > 0) {
        // Copies at most size - 1 bytes and then terminates: a 9-byte caption in a 128-byte buffer
        // is copied whole, and a 200-byte one is cut to 127. A size of zero or less copies nothing
        // and returns 0.
        const size_t n = std::min(w->text.size(), static_cast<size_t>(size - 1));
        std::memcpy(buffer, w->text.data(), n);
        buffer[n] = '\0';
        result = static_cast<int>(n);
    }
    Record("GetWindowTextA(" + sim::WindowName(hwnd) + ", " + std::to_string(size) +
           ") = " + std::to_string(result));
    return result;
}

LRESULT WINAPI SendMessageTimeoutA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags,
                                   UINT timeout, DWORD_PTR* result) {
    Record("SendMessageTimeoutA(" + sim::WindowName(hwnd) + ", " + sim::MessageName(msg) + ", " +
           std::to_string(wParam) + ", " + std::to_string(lParam) + ", " +
           (flags == SMTO_ABORTIFHUNG ? std::string("SMTO_ABORTIFHUNG") : std::to_string(flags)) +
           ", " + std::to_string(timeout) + ")");
    // Every send succeeds at once, and the result is zeroed when one is asked for. The message
    // reaches no window's state.
    if (result != nullptr) *result = 0;
    return 1;
}

int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    Record("MessageBoxA(" + sim::WindowName(owner) + ", " + sim::Quoted(text) + ", " +
           sim::Quoted(caption) + ", " + std::to_string(type) + ")");
    sim::Desktop& d = desktop();
    // Copies the text into a string, so the caller's buffer need not outlive the call.
    d.boxText = text;
    d.boxCaption = caption;
    d.boxType = type;
    d.boxOwnerNull = owner == nullptr;
    // A scripted code can replace the pending one after the box has shown. The exit status then
    // tells whether the caller read its code before or after the box.
    if (d.messageBoxSetsError) d.lastError = d.messageBoxSetsError;
    return 1;  // IDOK
}

}  // extern "C"
