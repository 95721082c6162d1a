// The Windows operations the launcher stands on, declared by hand from their
// documented signatures.
//
// Built for Windows (by mingw-w64 gcc or by the MSVC family) these bind to the
// real KERNEL32 and USER32 exports through import libraries. Built on the host
// they bind to the simulated desktop in platform/host/, which has the same
// names and signatures and records every call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
// On 32-bit Windows these functions use __stdcall, where the callee pops its own arguments. On the
// host both macros are empty, so the same declarations match the simulated definitions.
#define WINAPI __stdcall
// dllimport makes calls go through the import table's pointer instead of a local jump stub.
#define WINIMPORT __declspec(dllimport)
#else
#define WINAPI
#define WINIMPORT
#endif
// Callbacks share WINAPI's convention, so the system can call a WNDENUMPROC such as
// PressContinueProc.
#define CALLBACK WINAPI

// BOOL is an int, so any nonzero result counts as true; test results against zero rather than
// against TRUE.
typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
// Fixed widths keep DWORD and UINT at 32 bits on 64-bit hosts, where long is 64 bits on Linux.
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef void* HANDLE;
typedef void* LPVOID;
// Windows' own type tags, reserved identifiers as the platform names them.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
typedef struct HWND__* HWND;
// An incomplete struct pointer, like HWND, so a HINSTANCE converts neither to HWND nor implicitly
// from a void* HANDLE.
typedef struct HINSTANCE__* HINSTANCE;
// Pointer-sized, so that message parameters and results can carry handles and pointers on 64-bit
// builds.
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uintptr_t SIZE_T;
typedef uintptr_t DWORD_PTR;

typedef BOOL(CALLBACK* WNDENUMPROC)(HWND, LPARAM);

// Laid out field by field as the system reads it. cb must hold sizeof(STARTUPINFOA), and the
// remaining fields may stay zero.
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

// Filled by CreateProcessA; the caller owns both handles and closes them.
typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION;

// Only ever passed as a pointer, so an incomplete type is enough.
typedef struct _SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES;
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

#define FALSE 0
#define TRUE 1

// The current-process pseudo-handle, as GetCurrentProcess() returns it.
#define CURRENT_PROCESS_HANDLE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// WaitForSingleObject's results: the object signalled, the time ran out, or the wait failed with a
// code pending.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

// ERROR_SUCCESS also stands for no code pending once SetLastError(0) has run.
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INVALID_WINDOW_HANDLE 1400u
#define ERROR_TIMEOUT 1460u

// IGNORE_INSERTS leaves %1-style markers in the text instead of reading them from arguments.
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u

#define MB_OK 0x00000000u
#define MB_ICONWARNING 0x00000030u

#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
#define BM_SETSTATE 0x00F3u

// With this flag, a send to a thread the system judges hung returns at once instead of waiting out
// the timeout.
#define SMTO_ABORTIFHUNG 0x0002u

#define SW_SHOWDEFAULT 10

// The UTF-8 code page, which GetACP reports when the program's manifest asks for UTF-8.
#define CP_UTF8 65001u

#ifdef __cplusplus
extern "C" {
#endif

// KERNEL32
WINIMPORT LPSTR WINAPI GetCommandLineA(void);
WINIMPORT BOOL WINAPI IsDBCSLeadByte(BYTE TestChar);
WINIMPORT BOOL WINAPI IsDBCSLeadByteEx(UINT CodePage, BYTE TestChar);
// Reports the process's ANSI code page, the one the A functions' texts come in.
WINIMPORT UINT WINAPI GetACP(void);
WINIMPORT BOOL WINAPI SetProcessWorkingSetSize(HANDLE hProcess, SIZE_T dwMinimumWorkingSetSize,
                                               SIZE_T dwMaximumWorkingSetSize);
WINIMPORT BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                                     SECURITY_ATTRIBUTES* lpProcessAttributes,
                                     SECURITY_ATTRIBUTES* lpThreadAttributes, BOOL bInheritHandles,
                                     DWORD dwCreationFlags, LPVOID lpEnvironment,
                                     LPCSTR lpCurrentDirectory, STARTUPINFOA* lpStartupInfo,
                                     PROCESS_INFORMATION* lpProcessInformation);
WINIMPORT DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
WINIMPORT BOOL WINAPI CloseHandle(HANDLE hObject);
WINIMPORT DWORD WINAPI GetLastError(void);
WINIMPORT void WINAPI SetLastError(DWORD dwErrCode);
WINIMPORT DWORD WINAPI FormatMessageA(DWORD dwFlags, const void* lpSource, DWORD dwMessageId,
                                      DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                                      void* Arguments);
// The [[noreturn]] mark lets callers such as FailWithLastError carry it themselves. The simulated
// ExitProcess keeps the promise by throwing.
[[noreturn]] WINIMPORT void WINAPI ExitProcess(UINT uExitCode);

// USER32
WINIMPORT HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName);
WINIMPORT BOOL WINAPI EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam);
// Returns the length copied, without the terminator. A zero result is only a failure when a code
// is pending, so callers clear the code first.
WINIMPORT int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount);
WINIMPORT LRESULT WINAPI SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam,
                                             UINT fuFlags, UINT uTimeout, DWORD_PTR* lpdwResult);
WINIMPORT int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

#ifdef __cplusplus
}
#endif
