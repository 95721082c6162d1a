// The Windows calls, types and constants of the end-to-end programs (the
// suite, the fake game and the driver), declared by hand from their
// documented signatures, so that they build with no Windows SDK at hand (the
// clang-cl cross build) as well as with mingw-w64 and Visual Studio. They
// bind to the real KERNEL32 and USER32 exports through import libraries; the
// clang-cl build makes those from kernel32.def and user32.def beside this
// file, which list the same functions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
// On 32-bit x86, __stdcall makes the callee pop its own arguments, so every declaration must carry
// it exactly as the system exports do or the stack is left unbalanced after each call; x64
// compilers accept and ignore it.
#define WINAPI __stdcall
// dllimport makes each call go through the pointer the import library's __imp_ symbol names,
// rather than through a jump stub.
#define WINIMPORT __declspec(dllimport)
#else
// The host's unit tests of base.cpp, which stand in for the few calls it
// makes.
#define WINAPI
#define WINIMPORT
#endif
// Procedures the system calls back (window, dialog, enumeration, hook and timer) follow the same
// convention as the imports.
#define CALLBACK WINAPI

// An int, not bool: Windows reports success as any nonzero value, so results are tested against
// FALSE, never compared to TRUE.
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
#if defined(_WIN32)
// Windows keeps long at 32 bits on 64-bit targets too, so these two have the documented widths on
// both.
typedef unsigned long DWORD;
typedef long LONG;
#else
// The host's long is 64-bit: the 32-bit types keep the layouts.
typedef uint32_t DWORD;
typedef int32_t LONG;
#endif
typedef unsigned int UINT;
// 16-bit UTF-16 units on Windows; only the host build sees a wider wchar_t.
typedef wchar_t WCHAR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef wchar_t* LPWSTR;
typedef const wchar_t* LPCWSTR;
typedef void* HANDLE;
typedef void* LPVOID;
typedef WORD LANGID;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t SIZE_T;
// The message parameters and results are pointer-sized, so on 64-bit a message can carry a pointer
// or handle whole.
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
// Windows' own type tags, reserved identifiers as the platform names them.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
typedef struct HWND__* HWND;
// A distinct incomplete struct per handle kind makes an HWND and an HMENU different types to the
// compiler while each stays one pointer wide.
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HICON__* HICON;
typedef HICON HCURSOR;
typedef struct HBRUSH__* HBRUSH;
typedef struct HMENU__* HMENU;
typedef struct HHOOK__* HHOOK;

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
// A dialog procedure returns nonzero for a message it handled and zero to let the dialog manager
// handle it.
typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);
// Returning FALSE from the callback stops the enumeration early.
typedef BOOL(CALLBACK* WNDENUMPROC)(HWND, LPARAM);
typedef LRESULT(CALLBACK* HOOKPROC)(int, WPARAM, LPARAM);
typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

// The two views share storage: u gives the halves low part first, as x86 stores them, and QuadPart
// the whole signed count, which is how performance-counter readings are taken.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;

// nLength must hold sizeof(SECURITY_ATTRIBUTES); where a call takes a null pointer instead, the
// defaults apply and the handle is not inherited.
typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES;

// cb must hold sizeof(STARTUPINFOA) before CreateProcessA reads the rest; fields left zero mean
// the defaults.
typedef struct _STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOA;

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW;

// CreateProcess fills in both handles, and the caller owns them: each must be closed with
// CloseHandle even if only the ids are used.
typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION;

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

// 4 + 3 * 8 + 4 * 4 + 260 * 2 + 14 * 2 = 592 bytes, the size asserted below; FILETIME's 4-byte
// alignment leaves no padding.
typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[260];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW;

// Only the limits whose bits are set in LimitFlags take effect; with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE alone, every other field is ignored and may stay zero.
typedef struct _JOBOBJECT_BASIC_LIMIT_INFORMATION {
    LARGE_INTEGER PerProcessUserTimeLimit;
    LARGE_INTEGER PerJobUserTimeLimit;
    DWORD LimitFlags;
    SIZE_T MinimumWorkingSetSize;
    SIZE_T MaximumWorkingSetSize;
    DWORD ActiveProcessLimit;
    ULONG_PTR Affinity;
    DWORD PriorityClass;
    DWORD SchedulingClass;
} JOBOBJECT_BASIC_LIMIT_INFORMATION;

typedef struct _IO_COUNTERS {
    ULONGLONG ReadOperationCount;
    ULONGLONG WriteOperationCount;
    ULONGLONG OtherOperationCount;
    ULONGLONG ReadTransferCount;
    ULONGLONG WriteTransferCount;
    ULONGLONG OtherTransferCount;
} IO_COUNTERS;

// Passed to SetInformationJobObject under JobObjectExtendedLimitInformation, with its own sizeof
// as the length, even when only the basic limit flags are used.
typedef struct _JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
    JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
    IO_COUNTERS IoInfo;
    SIZE_T ProcessMemoryLimit;
    SIZE_T JobMemoryLimit;
    SIZE_T PeakProcessMemoryUsed;
    SIZE_T PeakJobMemoryUsed;
} JOBOBJECT_EXTENDED_LIMIT_INFORMATION;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT;

// On 32-bit it is six 4-byte fields with pt taking two, 28 bytes; on 64-bit message and time each
// leave 4 bytes of padding before an 8-byte-aligned field, giving 48.
typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG;

// On 64-bit, style is padded to 8 before the procedure pointer, then two ints and six pointers: 8
// + 8 + 8 + 48 = 72; on 32-bit it is ten 4-byte fields, 40.
typedef struct tagWNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
} WNDCLASSA;

// What a WH_CALLWNDPROCRET hook's lParam points to once a window procedure has returned; lResult
// is that procedure's result for the message.
typedef struct tagCWPRETSTRUCT {
    LRESULT lResult;
    LPARAM lParam;
    WPARAM wParam;
    UINT message;
    HWND hwnd;
} CWPRETSTRUCT;

// A dialog template's header: packed to WORDs, as the dialog manager reads it.
#pragma pack(push, 2)
typedef struct DLGTEMPLATE {
    DWORD style;
    DWORD dwExtendedStyle;
    // The number of item templates that follow the header's arrays.
    WORD cdit;
    short x;
    short y;
    short cx;
    short cy;
} DLGTEMPLATE;
#pragma pack(pop)
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

#if defined(_WIN32)
// The layouts the system reads, checked against their documented sizes.
static_assert(sizeof(STARTUPINFOA) == (sizeof(void*) == 8 ? 104 : 68), "STARTUPINFOA");
// The two differ only in string pointer types, so their layouts match field for field.
static_assert(sizeof(STARTUPINFOW) == sizeof(STARTUPINFOA), "STARTUPINFOW");
static_assert(sizeof(WIN32_FIND_DATAW) == 592, "WIN32_FIND_DATAW");
// On 64-bit the basic block is 64 bytes with padding after LimitFlags and ActiveProcessLimit, plus
// 48 of counters and four sizes of 32: 144; on 32-bit 44 bytes padded to 48 for the 8-byte
// counters, plus 48 and 16: 112.
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == (sizeof(void*) == 8 ? 144 : 112),
              "JOBOBJECT_EXTENDED_LIMIT_INFORMATION");
static_assert(sizeof(MSG) == (sizeof(void*) == 8 ? 48 : 28), "MSG");
static_assert(sizeof(WNDCLASSA) == (sizeof(void*) == 8 ? 72 : 40), "WNDCLASSA");
static_assert(sizeof(DLGTEMPLATE) == 18, "DLGTEMPLATE");
#endif

#define FALSE 0
#define TRUE 1

#define MAX_PATH 260
// All bits set: CreateFile and FindFirstFile report failure with this value, where most other
// handle-returning calls, such as OpenProcess and CreateJobObjectW, return null.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
// GetFileAttributesW's failure result, so a missing path is told from a file whose attributes
// happen to be set.
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFul

// The standard-handle ids are small negatives carried in a DWORD: -11 becomes 0xFFFFFFF5.
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))

// What WaitForSingleObject and MsgWaitForMultipleObjects return when the interval ends with
// nothing signalled.
#define WAIT_TIMEOUT 0x00000102ul

// GetLastError's code after CreateDirectoryW on a directory that already exists, which callers may
// treat as success.
#define ERROR_ALREADY_EXISTS 183ul

// The new process's main thread does not run until ResumeThread, which leaves time to put the
// process in a job before it can start processes of its own.
#define CREATE_SUSPENDED 0x00000004ul
#define PROCESS_TERMINATE 0x0001ul
#define SYNCHRONIZE 0x00100000ul
// Closing the last handle to the job, which also happens when its owner exits, terminates every
// process still in it.
#define JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE 0x00002000ul
// The information class is passed as a plain int because SetInformationJobObject below is declared
// with one.
#define JobObjectExtendedLimitInformation 9

#define GENERIC_READ 0x80000000ul
#define GENERIC_WRITE 0x40000000ul
// Requested without GENERIC_WRITE, every write goes to the current end of the file.
#define FILE_APPEND_DATA 0x0004ul
#define FILE_SHARE_READ 0x00000001ul
#define FILE_SHARE_WRITE 0x00000002ul
#define CREATE_ALWAYS 2ul
#define OPEN_EXISTING 3ul
#define OPEN_ALWAYS 4ul
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010ul
#define FILE_ATTRIBUTE_NORMAL 0x00000080ul

#define HEAP_ZERO_MEMORY 0x00000008ul

#define CP_ACP 0u
#define CP_UTF8 65001u
// Makes MultiByteToWideChar fail on an invalid sequence instead of substituting a replacement
// character.
#define MB_ERR_INVALID_CHARS 0x00000008ul
// Makes WideCharToMultiByte use the default character rather than a look-alike for characters the
// code page lacks.
#define WC_NO_BEST_FIT_CHARS 0x00000400ul

// Needed with FORMAT_MESSAGE_FROM_SYSTEM when no arguments are passed: a system text holding %1
// would otherwise have its inserts read from a null argument list.
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200ul
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000ul

#define LANG_ENGLISH 0x09
// The primary language is the low 10 bits: 0x0409 & 0x3ff and 0x0809 & 0x3ff both give 0x09,
// LANG_ENGLISH.
#define PRIMARYLANGID(lgid) (static_cast<WORD>(lgid) & 0x3ff)

// The value goes through uintptr_t first so that a negative LPARAM splits by its bits; a
// WM_COMMAND wParam of 0x00000001 gives LOWORD 1 (IDOK) and HIWORD 0 (BN_CLICKED).
#define LOWORD(l) (static_cast<WORD>(static_cast<uintptr_t>(l) & 0xffff))
#define HIWORD(l) (static_cast<WORD>((static_cast<uintptr_t>(l) >> 16) & 0xffff))

#define WS_OVERLAPPED 0x00000000ul
#define WS_POPUP 0x80000000ul
#define WS_CHILD 0x40000000ul
#define WS_VISIBLE 0x10000000ul
#define WS_CAPTION 0x00C00000ul
#define WS_SYSMENU 0x00080000ul
#define WS_THICKFRAME 0x00040000ul
#define WS_MINIMIZEBOX 0x00020000ul
#define WS_MAXIMIZEBOX 0x00010000ul
// The same bit as WS_MAXIMIZEBOX: on a control it means tab stop, on a top-level window maximize
// box.
#define WS_TABSTOP 0x00010000ul
#define WS_OVERLAPPEDWINDOW \
    (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define DS_MODALFRAME 0x80ul
#define BS_PUSHBUTTON 0x00000000ul
#define BS_DEFPUSHBUTTON 0x00000001ul
#define SS_LEFT 0x00000000ul
#define SS_ICON 0x00000003ul
// A static control's type is the low five bits taken as a number, not a set of flags, so a type is
// tested as (style & SS_TYPEMASK) == SS_ICON.
#define SS_TYPEMASK 0x0000001Ful

#define GWL_STYLE (-16)
#define GWLP_WNDPROC (-4)
// A pointer-sized slot in every window, free for the program's own use.
#define GWLP_USERDATA (-21)
#define GW_OWNER 4

#define SW_SHOWNORMAL 1
// As a class background, the system takes this index plus one, cast to HBRUSH.
#define COLOR_BTNFACE 15

#define WM_DESTROY 0x0002u
// The last message a window receives, after its children are gone.
#define WM_NCDESTROY 0x0082u
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
// Its lParam carries the dwInitParam passed to DialogBoxIndirectParam.
#define WM_INITDIALOG 0x0110u
#define WM_COMMAND 0x0111u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
// A wParam of TRUE draws the button as pressed, FALSE as released, without a click being sent.
#define BM_SETSTATE 0x00F3u
#define STM_SETICON 0x0170u
#define BN_CLICKED 0

#define IDOK 1
#define IDCANCEL 2
#define IDCONTINUE 11
// A system icon's resource ordinal in pointer form, as LoadIconA takes it with a null instance.
#define IDI_ERROR (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(32513)))

#define MB_ICONERROR 0x00000010u
// The box returns IDCANCEL, IDTRYAGAIN or IDCONTINUE.
#define MB_CANCELTRYCONTINUE 0x00000006u

// Bits of InSendMessageEx's result: the message came by SendMessage from another thread, and it
// has been replied to already.
#define ISMEX_SEND 0x00000001ul
#define ISMEX_REPLIED 0x00000008ul
#define PM_REMOVE 0x0001u
#define QS_ALLINPUT 0x04FFul
// The hook runs on the hooked thread after each window procedure returns, with lParam pointing at
// a CWPRETSTRUCT.
#define WH_CALLWNDPROCRET 12
// A hook procedure must hand any negative code on to CallNextHookEx without acting on it.
#define HC_ACTION 0

#ifdef __cplusplus
extern "C" {
#endif

// KERNEL32
WINIMPORT LPSTR WINAPI GetCommandLineA(void);
WINIMPORT LPWSTR WINAPI GetCommandLineW(void);
// Marked noreturn so the compiler knows no code after the call runs.
[[noreturn]] WINIMPORT void WINAPI ExitProcess(UINT uExitCode);
WINIMPORT HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
WINIMPORT HANDLE WINAPI GetProcessHeap(void);
WINIMPORT LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
WINIMPORT BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
WINIMPORT DWORD WINAPI GetLastError(void);
WINIMPORT UINT WINAPI GetACP(void);
WINIMPORT LANGID WINAPI GetUserDefaultUILanguage(void);
WINIMPORT DWORD WINAPI GetTickCount(void);
WINIMPORT void WINAPI Sleep(DWORD dwMilliseconds);
WINIMPORT BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
WINIMPORT BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
WINIMPORT DWORD WINAPI GetCurrentProcessId(void);
WINIMPORT DWORD WINAPI GetCurrentThreadId(void);
WINIMPORT HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
WINIMPORT DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// Returns 0 if the variable is unset, its length without the terminator if it fits, and the size
// it needs with the terminator if not.
WINIMPORT DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
WINIMPORT BOOL WINAPI SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue);
// A length of -1 converts through the terminator and counts it in the result.
WINIMPORT int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                                         int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar);
WINIMPORT int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                                         int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                         LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar);
WINIMPORT int WINAPI lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2);
WINIMPORT DWORD WINAPI FormatMessageA(DWORD dwFlags, const void* lpSource, DWORD dwMessageId,
                                      DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                                      void* Arguments);
WINIMPORT DWORD WINAPI FormatMessageW(DWORD dwFlags, const void* lpSource, DWORD dwMessageId,
                                      DWORD dwLanguageId, LPWSTR lpBuffer, DWORD nSize,
                                      void* Arguments);
// CreateProcessW may write into its command line, so that argument must be a writable buffer,
// never a literal.
WINIMPORT BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                                     SECURITY_ATTRIBUTES* lpProcessAttributes,
                                     SECURITY_ATTRIBUTES* lpThreadAttributes, BOOL bInheritHandles,
                                     DWORD dwCreationFlags, LPVOID lpEnvironment,
                                     LPCSTR lpCurrentDirectory, STARTUPINFOA* lpStartupInfo,
                                     PROCESS_INFORMATION* lpProcessInformation);
WINIMPORT BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                     SECURITY_ATTRIBUTES* lpProcessAttributes,
                                     SECURITY_ATTRIBUTES* lpThreadAttributes, BOOL bInheritHandles,
                                     DWORD dwCreationFlags, LPVOID lpEnvironment,
                                     LPCWSTR lpCurrentDirectory, STARTUPINFOW* lpStartupInfo,
                                     PROCESS_INFORMATION* lpProcessInformation);
WINIMPORT HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
WINIMPORT BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
WINIMPORT BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode);
// Returns the previous suspend count, or (DWORD)-1 on failure.
WINIMPORT DWORD WINAPI ResumeThread(HANDLE hThread);
WINIMPORT DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
WINIMPORT BOOL WINAPI CloseHandle(HANDLE hObject);
WINIMPORT HANDLE WINAPI CreateJobObjectW(SECURITY_ATTRIBUTES* lpJobAttributes, LPCWSTR lpName);
WINIMPORT BOOL WINAPI SetInformationJobObject(HANDLE hJob, int JobObjectInformationClass,
                                              LPVOID lpJobObjectInformation,
                                              DWORD cbJobObjectInformationLength);
WINIMPORT BOOL WINAPI AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess);
WINIMPORT HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                    SECURITY_ATTRIBUTES* lpSecurityAttributes,
                                    DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                    HANDLE hTemplateFile);
WINIMPORT HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                    SECURITY_ATTRIBUTES* lpSecurityAttributes,
                                    DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                    HANDLE hTemplateFile);
WINIMPORT BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                               DWORD* lpNumberOfBytesRead, void* lpOverlapped);
WINIMPORT BOOL WINAPI WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
                                DWORD* lpNumberOfBytesWritten, void* lpOverlapped);
WINIMPORT BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                                BOOL bFailIfExists);
WINIMPORT BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);
WINIMPORT BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName,
                                       SECURITY_ATTRIBUTES* lpSecurityAttributes);
WINIMPORT BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName);
WINIMPORT DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
WINIMPORT BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);
// The search handle fails as INVALID_HANDLE_VALUE and is closed with FindClose, not CloseHandle.
WINIMPORT HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, WIN32_FIND_DATAW* lpFindFileData);
WINIMPORT BOOL WINAPI FindNextFileW(HANDLE hFindFile, WIN32_FIND_DATAW* lpFindFileData);
WINIMPORT BOOL WINAPI FindClose(HANDLE hFindFile);
// Returns the size it needs, with the terminator, when the buffer is too small, and the length
// without it otherwise.
WINIMPORT DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                                        LPWSTR* lpFilePart);
WINIMPORT DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);

// USER32
WINIMPORT HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName);
WINIMPORT BOOL WINAPI IsWindowVisible(HWND hWnd);
WINIMPORT BOOL WINAPI IsWindowUnicode(HWND hWnd);
WINIMPORT HWND WINAPI GetWindow(HWND hWnd, UINT uCmd);
WINIMPORT BOOL WINAPI EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam);
WINIMPORT BOOL WINAPI EnumThreadWindows(DWORD dwThreadId, WNDENUMPROC lpfn, LPARAM lParam);
WINIMPORT int WINAPI GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount);
WINIMPORT LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex);
WINIMPORT int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount);
WINIMPORT int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
// Reads a window's text without sending it WM_GETTEXT, so a window whose thread is not answering
// messages does not block the caller.
WINIMPORT int WINAPI InternalGetWindowText(HWND hWnd, LPWSTR pString, int cchMaxCount);
WINIMPORT BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString);
WINIMPORT BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
WINIMPORT DWORD WINAPI InSendMessageEx(LPVOID lpReserved);
WINIMPORT LRESULT WINAPI CallWindowProcA(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam,
                                         LPARAM lParam);
WINIMPORT LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Returns the class atom, or 0 on failure.
WINIMPORT WORD WINAPI RegisterClassA(const WNDCLASSA* lpWndClass);
WINIMPORT HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName,
                                      DWORD dwStyle, int X, int Y, int nWidth, int nHeight,
                                      HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                                      LPVOID lpParam);
WINIMPORT BOOL WINAPI DestroyWindow(HWND hWnd);
WINIMPORT BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow);
WINIMPORT BOOL WINAPI PeekMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                                   UINT wRemoveMsg);
WINIMPORT BOOL WINAPI TranslateMessage(const MSG* lpMsg);
WINIMPORT LRESULT WINAPI DispatchMessageA(const MSG* lpMsg);
// Returns WAIT_OBJECT_0 + nCount when input matching the wake mask arrives, ahead of any handle.
WINIMPORT DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles,
                                                 BOOL fWaitAll, DWORD dwMilliseconds,
                                                 DWORD dwWakeMask);
// With a null module and a thread id, the procedure must live in the calling module and hooks only
// that thread.
WINIMPORT HHOOK WINAPI SetWindowsHookExA(int idHook, HOOKPROC lpfn, HINSTANCE hmod,
                                         DWORD dwThreadId);
WINIMPORT BOOL WINAPI UnhookWindowsHookEx(HHOOK hhk);
WINIMPORT LRESULT WINAPI CallNextHookEx(HHOOK hhk, int nCode, WPARAM wParam, LPARAM lParam);
WINIMPORT UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse,
                                   TIMERPROC lpTimerFunc);
WINIMPORT BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent);
WINIMPORT BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult);
WINIMPORT LRESULT WINAPI SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam,
                                             LPARAM lParam);
WINIMPORT HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName);
// Returns the value given to EndDialog, or -1 if the dialog could not be made; the template must
// be DWORD-aligned.
WINIMPORT INT_PTR WINAPI DialogBoxIndirectParamA(HINSTANCE hInstance,
                                                 const DLGTEMPLATE* hDialogTemplate,
                                                 HWND hWndParent, DLGPROC lpDialogFunc,
                                                 LPARAM dwInitParam);
WINIMPORT INT_PTR WINAPI DialogBoxIndirectParamW(HINSTANCE hInstance,
                                                 const DLGTEMPLATE* hDialogTemplate,
                                                 HWND hWndParent, DLGPROC lpDialogFunc,
                                                 LPARAM dwInitParam);
WINIMPORT int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
#if defined(_WIN64)
// USER32 exports the ...LongPtr names only on 64-bit.
WINIMPORT LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex);
WINIMPORT LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
#else
WINIMPORT LONG WINAPI SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong);
#endif

#ifdef __cplusplus
}
#endif

#if !defined(_WIN64)
// 32-bit USER32 has no ...LongPtr exports: a window's pointer-sized fields are
// its LONG ones there.
inline LONG_PTR GetWindowLongPtrA(HWND hWnd, int nIndex) { return GetWindowLongA(hWnd, nIndex); }
// On 32-bit, LONG_PTR and LONG have the same width, so the cast keeps every bit.
inline LONG_PTR SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    return SetWindowLongA(hWnd, nIndex, static_cast<LONG>(dwNewLong));
}
#endif
