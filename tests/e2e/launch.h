// Starting a program with an exact command line and watching it to its end,
// as the end-to-end tests start the launcher: the bytes through
// CreateProcessA, or text through CreateProcessW, so that the program gets
// exactly that line; while it runs, a "Failed." box that appears is read from
// its own controls and dismissed. Shared by the suite (e2e.cpp) and the
// driver (driver.cpp).
#pragma once

#include "base.h"
#include "win32.h"

// Milliseconds on the system-wide performance counter, so that the times of
// different processes compare.
inline double Now() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return 1000.0 * CountToDouble(now) / CountToDouble(frequency);
}

// What one start of a program came to.
struct Launched {
    const char* failedCall = nullptr;  // the call that could not start it, if any
    DWORD error = 0;                   // that call's error code
    bool timedOut = false;             // killed at the time-out
    DWORD status = 0;                  // its exit status
    double ended = 0;                  // when it ended, on Now()'s clock
    bool box = false;                  // a "Failed." box appeared
    String boxText;                    // its message as ANSI bytes
    WString boxTextW;                  // the same message read as UTF-16
    bool icon = false;                 // the box shows an icon
    bool owner = false;                // the box has an owner window
};

struct BoxParts {
    String text;
    WString textW;
    bool icon = false;
};

// The most of a box's text that is read, in characters.
const int kBoxTextSize = 2048;

inline BOOL CALLBACK ReadBoxChild(HWND child, LPARAM param) {
    auto* parts = reinterpret_cast<BoxParts*>(param);
    char cls[64] = {};
    GetClassNameA(child, cls, sizeof cls);
    if (lstrcmpiA(cls, "Static") != 0) return TRUE;
    if ((GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
        parts->icon = true;
        return TRUE;
    }
    if (!parts->text.empty()) return TRUE;
    // The buffers come from the heap: a frame this large would need a stack
    // probe, a run-time helper.
    char* text = static_cast<char*>(Allocate(kBoxTextSize));
    if (GetWindowTextA(child, text, kBoxTextSize) > 0) parts->text = text;
    Release(text);
    wchar_t* textW = static_cast<wchar_t*>(Allocate(kBoxTextSize * sizeof(wchar_t)));
    if (GetWindowTextW(child, textW, kBoxTextSize) > 0) parts->textW = textW;
    Release(textW);
    return TRUE;
}

// Starts `line`: the bytes through CreateProcessA, or, when `wide` is set,
// the text `lineW` through CreateProcessW. With a `job`, the process starts
// suspended, joins the job (and so do all it starts) and then runs.
inline bool StartProcess(const String& line, const WString& lineW, bool wide, HANDLE job,
                         PROCESS_INFORMATION* process, Launched* result) {
    const DWORD flags = job != nullptr ? CREATE_SUSPENDED : 0;
    BOOL started;
    if (!wide) {
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        String copy = line;
        copy.push_back('\0');
        started = CreateProcessA(nullptr, &copy[0], nullptr, nullptr, FALSE, flags, nullptr,
                                 nullptr, &startup, process);
    } else {
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        WString copy = lineW;
        copy.push_back(L'\0');
        started = CreateProcessW(nullptr, &copy[0], nullptr, nullptr, FALSE, flags, nullptr,
                                 nullptr, &startup, process);
    }
    if (!started) {
        result->failedCall = wide ? "CreateProcessW" : "CreateProcessA";
        result->error = GetLastError();
        return false;
    }
    if (job != nullptr) {
        if (!AssignProcessToJobObject(job, process->hProcess)) {
            result->failedCall = "AssignProcessToJobObject";
            result->error = GetLastError();
            TerminateProcess(process->hProcess, 255);
            CloseHandle(process->hThread);
            CloseHandle(process->hProcess);
            return false;
        }
        ResumeThread(process->hThread);
    }
    return true;
}

// Waits for the started process to end, at most `timeout` ms from `start`
// (GetTickCount), reading and dismissing any "Failed." box; kills it at the
// time-out. Closes the process's handles.
inline void WatchToEnd(PROCESS_INFORMATION* process, DWORD start, DWORD timeout, Launched* result) {
    DWORD wait;
    while ((wait = WaitForSingleObject(process->hProcess, 10)) == WAIT_TIMEOUT) {
        if (GetTickCount() - start > timeout) break;
        // The box is created hidden and untitled and filled in afterwards:
        // read it once it shows, then press its OK.
        const HWND box = FindWindowA(nullptr, "Failed.");
        if (box == nullptr || !IsWindowVisible(box)) continue;
        BoxParts parts;
        EnumChildWindows(box, ReadBoxChild, reinterpret_cast<LPARAM>(&parts));
        if (parts.text.empty()) continue;
        if (!result->box) {
            result->box = true;
            result->boxText = parts.text;
            result->boxTextW = parts.textW;
            result->icon = parts.icon;
            result->owner = GetWindow(box, GW_OWNER) != nullptr;
        }
        PostMessageA(box, WM_COMMAND, IDOK, 0);
    }
    if (wait == WAIT_TIMEOUT) {
        TerminateProcess(process->hProcess, 255);
        WaitForSingleObject(process->hProcess, 5000);
        result->timedOut = true;
    } else {
        result->ended = Now();
        GetExitCodeProcess(process->hProcess, &result->status);
    }
    CloseHandle(process->hThread);
    CloseHandle(process->hProcess);
}
