// Starts a program with an exact command line and reports how it ended, for
// the end-to-end tests. A program started from a Unix shell under Wine gets a
// command line rebuilt from its arguments; CreateProcessA here passes the
// bytes as they are. The command line comes hex-encoded, so that any byte
// survives the trip through the shell.
//
//   driver.exe --out FILE [--timeout MS] (--run HEX | --run-file PATH | --run-utf8 PATH)
//       Runs the command line, given in hex or as the bytes of a file (for
//       lines longer than the driver's own command line may be), through
//       CreateProcessA; or, with --run-utf8, a file's UTF-8 text through
//       CreateProcessW, so that any character reaches the program whatever
//       the ANSI code page. While it runs, a "Failed." box that appears is
//       read and dismissed (launch.h). FILE receives the lines:
//         exit <status>     or   exit timeout (the program was killed)
//         box <hex text>    the box's message, if one appeared
//         boxw <hex UTF-16LE>   the same message read as UTF-16, so that no
//                           code page stands between it and the system's text
//         icon <0|1>        whether the box shows an icon
//         owner <0|1>       whether the box has an owner window
//         ended <ms>        when the program ended, on the performance counter
//         driver-error <call> <code>   the driver's own failure, with the
//                           system's error code (or the C library's errno)
//   driver.exe --out FILE --format CODE
//       FILE receives "text <hex>", the system's text for CODE
//       (FORMAT_MESSAGE_FROM_SYSTEM, language 0, at most 259 characters) with
//       any insert marker (%1) as it stands, and "length <n>", the count
//       FormatMessageA returned; when that is 0, also "error <code>".
//   driver.exe --out FILE --format-w CODE
//       The same through FormatMessageW: "textw <hex UTF-16LE>" and "length
//       <n>" in characters, the text in the language of the driver's locale.
//
// Unlike the suite and the fake game, the driver keeps the C and C++
// run-times (it is built only where they are at hand); the system's calls it
// makes come from win32.h, like theirs, and texts cross to launch.h's types.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hex.h"
#include "launch.h"
#include "win32.h"

namespace {

std::string Unhex(const char* hex) {
    std::string out;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        const char pair[3] = {hex[i], hex[i + 1], '\0'};
        out += static_cast<char>(std::strtoul(pair, nullptr, 16));
    }
    return out;
}

// UTF-16 text as the hex of its bytes, little-endian.
std::string HexUtf16(const WString& text) {
    String bytes;
    for (wchar_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>((c >> 8) & 0xFF);
    }
    return Hex(bytes).c_str();
}

// Runs the command line: its bytes through CreateProcessA, or, when `utf8` is
// set, its UTF-8 text through CreateProcessW; writes the report's lines.
int Run(FILE* out, const std::string& commandLine, bool utf8, DWORD timeout) {
    WString lineW;
    if (utf8) {
        const int size = static_cast<int>(commandLine.size());
        const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, commandLine.data(), size,
                                          nullptr, 0);
        if (n == 0 && size > 0) {
            std::fprintf(out, "driver-error MultiByteToWideChar %lu\n", GetLastError());
            return 2;
        }
        lineW.assign(static_cast<size_t>(n), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, commandLine.data(), size, &lineW[0], n);
    }
    PROCESS_INFORMATION process = {};
    Launched result;
    if (!StartProcess(String(commandLine.data(), commandLine.size()), lineW, utf8, nullptr,
                      &process, &result)) {
        std::fprintf(out, "driver-error %s %lu\n", result.failedCall, result.error);
        return 2;
    }
    WatchToEnd(&process, GetTickCount(), timeout, &result);
    if (result.box)
        std::fprintf(out, "box %s\nboxw %s\nicon %d\nowner %d\n", Hex(result.boxText).c_str(),
                     HexUtf16(result.boxTextW).c_str(), result.icon ? 1 : 0, result.owner ? 1 : 0);
    if (result.timedOut)
        std::fprintf(out, "exit timeout\n");
    else
        std::fprintf(out, "exit %lu\nended %.3f\n", result.status, result.ended);
    return 0;
}

bool ReadBytes(const char* path, std::string* bytes) {
    FILE* in = std::fopen(path, "rb");
    if (in == nullptr) return false;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) bytes->append(chunk, n);
    std::fclose(in);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* outPath = nullptr;
    const char* run = nullptr;
    const char* format = nullptr;
    const char* formatW = nullptr;
    const char* runFile = nullptr;
    const char* runUtf8 = nullptr;
    DWORD timeout = 60000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--out") == 0) outPath = argv[i + 1];
        if (std::strcmp(argv[i], "--run") == 0) run = argv[i + 1];
        if (std::strcmp(argv[i], "--format") == 0) format = argv[i + 1];
        if (std::strcmp(argv[i], "--format-w") == 0) formatW = argv[i + 1];
        if (std::strcmp(argv[i], "--run-file") == 0) runFile = argv[i + 1];
        if (std::strcmp(argv[i], "--run-utf8") == 0) runUtf8 = argv[i + 1];
        if (std::strcmp(argv[i], "--timeout") == 0)
            timeout = std::strtoul(argv[i + 1], nullptr, 10);
    }
    const int jobs = (run != nullptr) + (runFile != nullptr) + (runUtf8 != nullptr) +
                     (format != nullptr) + (formatW != nullptr);
    if (outPath == nullptr || jobs != 1) {
        std::fprintf(stderr,
                     "usage: driver --out FILE [--timeout MS] "
                     "(--run HEX | --run-file PATH | --run-utf8 PATH | --format CODE | "
                     "--format-w CODE)\n");
        return 2;
    }
    FILE* out = std::fopen(outPath, "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "driver: cannot write %s (errno %d)\n", outPath, errno);
        return 2;
    }
    // Every line reaches the file as it is written, so that a report tells
    // how far the driver came even if it dies.
    std::setvbuf(out, nullptr, _IONBF, 0);
    int result = 0;
    if (format != nullptr) {
        // The insert markers stay as they stand: without the flag, a text
        // that holds one cannot be fetched at all with no arguments.
        char text[260] = {};
        const DWORD length =
            FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           std::strtoul(format, nullptr, 10), 0, text, sizeof text - 1, nullptr);
        std::fprintf(out, "text %s\nlength %lu\n", Hex(String(text)).c_str(), length);
        if (length == 0) std::fprintf(out, "error %lu\n", GetLastError());
    } else if (formatW != nullptr) {
        wchar_t text[4096] = {};
        const DWORD length =
            FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           std::strtoul(formatW, nullptr, 10), 0, text, 4095, nullptr);
        std::fprintf(out, "textw %s\nlength %lu\n", HexUtf16(WString(text)).c_str(), length);
        if (length == 0) std::fprintf(out, "error %lu\n", GetLastError());
    } else {
        std::string line;
        if (run != nullptr) {
            line = Unhex(run);
        } else if (!ReadBytes(runFile != nullptr ? runFile : runUtf8, &line)) {
            std::fprintf(out, "driver-error fopen %d\n", errno);
            std::fclose(out);
            return 2;
        }
        result = Run(out, line, runUtf8 != nullptr, timeout);
    }
    std::fclose(out);
    return result;
}
