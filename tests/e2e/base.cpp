// The end-to-end programs' own run-time support (base.h), on the system's
// calls alone. No 64-bit division or modulo appears here: on 32-bit x86 the
// compilers would call run-time helpers for them.
#include "base.h"

void* Allocate(size_t bytes) {
    void* memory = HeapAlloc(GetProcessHeap(), 0, bytes != 0 ? bytes : 1);
    if (memory == nullptr) {
        WriteError("out of memory\n");
        ExitProcess(3);
    }
    return memory;
}

void Release(void* memory) {
    if (memory != nullptr) HeapFree(GetProcessHeap(), 0, memory);
}

namespace {

// Appends `value` in `base` (10 or 16), at least `width` digits, padded with
// `pad` ('0' or ' ') on the left.
template <typename C>
void AppendUnsigned(Text<C>* out, unsigned long value, unsigned base, int width, C pad,
                    bool negative = false) {
    static const char digits[] = "0123456789abcdef";
    C buffer[24];
    int n = 0;
    do {
        buffer[n++] = static_cast<C>(digits[value % base]);
        value /= base;
    } while (value != 0);
    if (negative && pad == '0') out->push_back('-');
    if (negative) --width;
    for (int i = n; i < width; ++i) out->push_back(pad);
    if (negative && pad != '0') out->push_back('-');
    while (n > 0) out->push_back(buffer[--n]);
}

// Appends `value` with `precision` digits after the point, rounded half away
// from zero. The whole and the fraction are counted in units of 10^-precision
// as two 32-bit halves of billions, so that no 64-bit arithmetic is needed.
template <typename C>
void AppendFixed(Text<C>* out, double value, int precision) {
    if (value < 0) {
        out->push_back('-');
        value = -value;
    }
    double scale = 1;
    for (int i = 0; i < precision; ++i) scale *= 10;
    const double units = value * scale + 0.5;
    int high = static_cast<int>(units / 1e9);
    int low = static_cast<int>(units - high * 1e9);
    if (low < 0) {
        --high;
        low += 1000000000;
    } else if (low >= 1000000000) {
        ++high;
        low -= 1000000000;
    }
    // The digits of high and low, low padded to nine.
    C digits[32];
    int n = 0;
    for (int i = 0; i < 9; ++i) {
        digits[n++] = static_cast<C>('0' + low % 10);
        low /= 10;
    }
    while (high > 0) {
        digits[n++] = static_cast<C>('0' + high % 10);
        high /= 10;
    }
    while (n > precision + 1 && digits[n - 1] == '0') --n;  // leading zeros
    for (int i = n - 1; i >= 0; --i) {
        out->push_back(digits[i]);
        if (i == precision && precision > 0) out->push_back('.');
    }
}

template <typename C>
void AppendFormatOf(Text<C>* out, const C* format, va_list args) {
    for (const C* p = format; *p != 0; ++p) {
        if (*p != '%') {
            out->push_back(*p);
            continue;
        }
        const C* start = p++;
        C pad = ' ';
        if (*p == '0') {
            pad = '0';
            ++p;
        }
        int width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        int precision = -1;
        if (*p == '.') {
            precision = 0;
            ++p;
            while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
        }
        const bool isLong = *p == 'l';
        if (isLong) ++p;
        switch (*p) {
            case 'd':
            case 'i': {
                const long value = isLong ? va_arg(args, long) : va_arg(args, int);
                const unsigned long magnitude = value < 0 ? 0ul - static_cast<unsigned long>(value)
                                                          : static_cast<unsigned long>(value);
                AppendUnsigned(out, magnitude, 10, width, pad, value < 0);
                break;
            }
            case 'u':
            case 'x': {
                const unsigned long value =
                    isLong ? va_arg(args, unsigned long) : va_arg(args, unsigned);
                AppendUnsigned(out, value, *p == 'x' ? 16 : 10, width, pad);
                break;
            }
            case 'f': AppendFixed(out, va_arg(args, double), precision < 0 ? 6 : precision); break;
            case 'c': out->push_back(static_cast<C>(va_arg(args, int))); break;
            case 's': {
                if (isLong && sizeof(C) == 1) {
                    // A UTF-16 string in a format of bytes: not one of the forms taken.
                    out->append(start, static_cast<size_t>(p + 1 - start));
                    (void)va_arg(args, const void*);
                    break;
                }
                const C* text = va_arg(args, const C*);
                if (text == nullptr) {
                    const char null[] = "(null)";
                    for (const char* q = null; *q != '\0'; ++q) out->push_back(*q);
                    break;
                }
                const size_t n = Text<C>::Length(text);
                for (size_t i = n; i < static_cast<size_t>(width); ++i) out->push_back(' ');
                out->append(text, n);
                break;
            }
            case '%': out->push_back('%'); break;
            default:
                // Not one of the forms taken: kept as it stands.
                out->append(start, static_cast<size_t>(p - start));
                if (*p == 0) return;
                out->push_back(*p);
        }
    }
}

void WriteHandle(DWORD which, const String& text) {
    String bytes;
    for (char c : text) {
        if (c == '\n') bytes.push_back('\r');
        bytes.push_back(c);
    }
    const HANDLE handle = GetStdHandle(which);
    DWORD written = 0;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
        WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

template <typename C>
unsigned long ParseUnsignedOf(const C* text, int base, const C** end) {
    const C* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    const C* digits = p;
    unsigned long value = 0;
    for (;; ++p) {
        int digit;
        if (*p >= '0' && *p <= '9')
            digit = *p - '0';
        else if (*p >= 'a' && *p <= 'z')
            digit = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'Z')
            digit = *p - 'A' + 10;
        else
            break;
        if (digit >= base) break;
        value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit);
    }
    // No digits: nothing was read, as strtoul says.
    if (end != nullptr) *end = p != digits ? p : text;
    return negative ? 0ul - value : value;
}

}  // namespace

void AppendFormat(String* out, const char* format, va_list args) {
    AppendFormatOf(out, format, args);
}

void AppendFormat(WString* out, const wchar_t* format, va_list args) {
    AppendFormatOf(out, format, args);
}

String Format(const char* format, ...) {
    String out;
    va_list args;
    va_start(args, format);
    AppendFormat(&out, format, args);
    va_end(args);
    return out;
}

WString Format(const wchar_t* format, ...) {
    WString out;
    va_list args;
    va_start(args, format);
    AppendFormat(&out, format, args);
    va_end(args);
    return out;
}

String Decimal(long value) { return Format("%ld", value); }

unsigned long ParseUnsigned(const char* text, int base, const char** end) {
    return ParseUnsignedOf(text, base, end);
}

unsigned long ParseUnsigned(const wchar_t* text, int base) {
    return ParseUnsignedOf<wchar_t>(text, base, nullptr);
}

int ParseInt(const char* text) { return static_cast<int>(ParseUnsigned(text, 10)); }

double ParseDouble(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    double value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
    if (*p == '.') {
        // The fraction's digits as a whole number, divided once: one rounding
        // for it, not one a digit.
        double fraction = 0;
        double scale = 1;
        for (++p; *p >= '0' && *p <= '9' && scale < 1e18; ++p) {
            fraction = fraction * 10 + (*p - '0');
            scale *= 10;
        }
        value += fraction / scale;
    }
    return negative ? -value : value;
}

double CountToDouble(const LARGE_INTEGER& count) {
    // Each part through a signed 32-bit conversion, which every compiler
    // makes inline: the high half as it is, the low one in two 16-bit parts.
    const DWORD low = count.u.LowPart;
    return static_cast<double>(count.u.HighPart) * 4294967296.0 +
           static_cast<double>(static_cast<LONG>(low >> 16)) * 65536.0 +
           static_cast<double>(static_cast<LONG>(low & 0xFFFF));
}

void WriteOut(const String& text) { WriteHandle(STD_OUTPUT_HANDLE, text); }
void WriteError(const String& text) { WriteHandle(STD_ERROR_HANDLE, text); }

void Print(const char* format, ...) {
    String out;
    va_list args;
    va_start(args, format);
    AppendFormat(&out, format, args);
    va_end(args);
    WriteOut(out);
}

List<WString> SplitCommandLine(const wchar_t* line) {
    List<WString> arguments;
    const wchar_t* p = line;
    // The program's name: up to the first blank outside quotes, the quotes
    // dropped, backslashes as they stand.
    WString name;
    bool quoted = false;
    for (; *p != 0 && (quoted || (*p != ' ' && *p != '\t')); ++p) {
        if (*p == '"')
            quoted = !quoted;
        else
            name.push_back(*p);
    }
    arguments.push_back(Move(name));
    // The arguments: 2n backslashes before a quote are n and the quote
    // toggles quoting; 2n+1 are n and a literal quote; within quotes, two
    // quotes are one literal quote; backslashes elsewhere stand as they are.
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == 0) break;
        WString argument;
        quoted = false;
        while (*p != 0 && (quoted || (*p != ' ' && *p != '\t'))) {
            if (*p == '\\') {
                size_t slashes = 0;
                while (*p == '\\') {
                    ++slashes;
                    ++p;
                }
                // Before a quote, half of them stand; an odd one makes the
                // quote a literal one. Elsewhere all stand.
                const size_t kept = *p == '"' ? slashes / 2 : slashes;
                for (size_t i = 0; i < kept; ++i) argument.push_back('\\');
                if (*p == '"' && slashes % 2 != 0) argument.push_back(*p++);
            } else if (*p == '"') {
                if (quoted && p[1] == '"') {
                    argument.push_back('"');
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            } else {
                argument.push_back(*p++);
            }
        }
        arguments.push_back(Move(argument));
    }
    return arguments;
}
