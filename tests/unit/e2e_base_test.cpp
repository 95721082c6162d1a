// The end-to-end programs' own run-time support (tests/e2e/base.cpp) on the
// host: its printf subset, number parsing and command-line split against
// the C library's and the C run-time's rules, and its texts and lists. The
// few system calls it makes are stood in for below, on the C library.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/base.h"

namespace {
// Every write lands here whatever the handle, so standard output and error interleave in one
// string.
std::string written;  // what base.cpp wrote to the standard handles
}  // namespace

extern "C" {
HANDLE GetProcessHeap(void) { return reinterpret_cast<HANDLE>(1); }
// The process heap maps onto malloc and free.
LPVOID HeapAlloc(HANDLE, DWORD, SIZE_T bytes) { return std::malloc(bytes); }
BOOL HeapFree(HANDLE, DWORD, LPVOID memory) {
    std::free(memory);
    return TRUE;
}
HANDLE GetStdHandle(DWORD) { return reinterpret_cast<HANDLE>(2); }
// Always reports the whole buffer written, so base.cpp never sees a short write.
BOOL WriteFile(HANDLE, const void* bytes, DWORD size, DWORD* done, void*) {
    written.append(static_cast<const char*>(bytes), size);
    *done = size;
    return TRUE;
}
void ExitProcess(UINT status) { std::exit(static_cast<int>(status)); }
}

namespace {

// Copies by data and size, so embedded zero bytes survive.
std::string Std(const String& text) { return std::string(text.data(), text.size()); }

TEST(E2eBase, FormatsAsPrintfDoes) {
    const struct {
        const char* expected;
        String got;
    } cases[] = {
        {"-5 7 4000000000", Format("%d %u %lu", -5, 7u, 4000000000ul)},
        {"-2147483648", Format("%ld", -2147483647L - 1)},
        {"0x00f3 0a ff", Format("0x%04x %02x %x", 0xF3u, 10u, 255u)},
        {"[  42]", Format("[%4d]", 42)},
        {"send continue WM_LBUTTONDOWN 0 0",
         Format("send %s %s %lu %ld", "continue", "WM_LBUTTONDOWN", 0ul, 0L)},
        {"100%", Format("100%%")},
        {"(null) c", Format("%s %c", static_cast<const char*>(nullptr), 'c')},
        // Forms it does not take stay as they stand.
        {"%q %ls", Format("%q %ls", L"wide")},
        {"0.000 0.5 2 -3 -0", Format("%.3f %.1f %.0f %.0f %.0f", 0.0, 0.5, 1.5, -2.6, -0.4)},
        // Times in ms as the fake game logs them: beyond 32 bits of units.
        {"123456789012.346", Format("%.3f", 123456789012.3456)},
        {"86400000.125", Format("%.3f", 86400000.125)},
        {"1000000000.000", Format("%.3f", 1e9)},
        {"999999999.9995", Format("%.4f", 999999999.9995)},
        {"1000000000.0", Format("%.1f", 999999999.96)},
        {"3.141593", Format("%f", 3.14159265)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, Std(c.got));
    // In the wide form %s and %ls both take wide strings.
    EXPECT_TRUE(Format(L"\"%ls\" \t", L"C:\\q m\\qm2.exe") == L"\"C:\\q m\\qm2.exe\" \t");
    EXPECT_TRUE(Format(L"%s|%d", L"x", -1) == L"x|-1");
}

TEST(E2eBase, IntegersAndFixedPointMatchTheCLibrary) {
    char expected[64];
    for (long v = -70000; v <= 70000; v += 7) {
        std::snprintf(expected, sizeof expected, "%ld %lx %06d", v, static_cast<unsigned long>(v),
                      static_cast<int>(v));
        EXPECT_EQ(expected, Std(Format("%ld %lx %06d", v, static_cast<unsigned long>(v),
                                       static_cast<int>(v))));
    }
    // Values a quarter of a unit away from a tie, where rounding cannot differ.
    for (double v = 0.00025; v < 5e8; v = v * 1.37 + 0.001) {
        // Truncating to whole thousandths and adding 0.00025 keeps every value a quarter unit off
        // a tie: 0.00025 prints as 0.000, and 0.25025 as 0.
        const double value = static_cast<double>(static_cast<long long>(v * 1000)) / 1000 + 0.00025;
        std::snprintf(expected, sizeof expected, "%.3f %.0f", value, value + 0.25);
        EXPECT_EQ(expected, Std(Format("%.3f %.0f", value, value + 0.25))) << value;
    }
}

TEST(E2eBase, ParsesAsTheCLibraryDoes) {
    const char* const texts[] = {"0", "42",     "  17 rest", "-3", "+8", "4294967295", "x9",
                                 "",  "12.5e3", "007",       "ff", "1a", "\t\n 5"};
    for (const char* text : texts) {
        const char* end = nullptr;
        char* stdEnd = nullptr;
        // Only the low 32 bits compare, since the host's unsigned long may be 64 bits wide.
        EXPECT_EQ(std::strtoul(text, &stdEnd, 10) & 0xFFFFFFFFul,
                  ParseUnsigned(text, 10, &end) & 0xFFFFFFFFul)
            << text;
        // The end must stop where strtoul's does: 4 for "  17 rest", 2 for "12.5e3", and the start
        // itself for "x9" and "" where no digits are read.
        EXPECT_EQ(stdEnd - text, end - text) << text;
        EXPECT_EQ(std::strtoul(text, nullptr, 16), ParseUnsigned(text, 16)) << text;
        EXPECT_EQ(std::atoi(text), ParseInt(text)) << text;
    }
    const char* const numbers[] = {"0", "1234.567 started", "-0.5", "86400000.125", "17", ".25"};
    for (const char* text : numbers)
        EXPECT_DOUBLE_EQ(std::strtod(text, nullptr), ParseDouble(text));
    EXPECT_EQ(600ul, ParseUnsigned(L"600"));
}

TEST(E2eBase, CountsBecomeDoublesExactly) {
    // The counts cross the 32-bit boundary in both directions, reach 2^53 - 1, the largest value a
    // double is sure to hold exactly, and include negatives whose high part is signed.
    const long long counts[] = {0,
                                1,
                                0xFFFFFFFFll,
                                0x100000000ll,
                                0x1234ABCDll,
                                123456789012345ll,
                                (1ll << 53) - 1,
                                -1,
                                -0x100000001ll};
    for (long long count : counts) {
        LARGE_INTEGER value;
        value.QuadPart = count;
        EXPECT_EQ(static_cast<double>(count), CountToDouble(value)) << count;
    }
}

std::vector<std::wstring> Split(const wchar_t* line) {
    std::vector<std::wstring> out;
    for (const WString& argument : SplitCommandLine(line))
        out.emplace_back(argument.data(), argument.size());
    return out;
}

TEST(E2eBase, SplitsTheCommandLineAsTheCRunTimeDoes) {
    const struct {
        const wchar_t* line;
        std::vector<std::wstring> arguments;
    } cases[] = {
        {L"e2e.exe", {L"e2e.exe"}},
        {L"\"C:\\Quill Marsh\\e2e.exe\" list", {L"C:\\Quill Marsh\\e2e.exe", L"list"}},
        {L"e2e.exe case --qm2 \"Z:\\a b\\qm2.exe\"  --timeout\t600 ",
         {L"e2e.exe", L"case", L"--qm2", L"Z:\\a b\\qm2.exe", L"--timeout", L"600"}},
        // The name keeps its backslashes; a quote in it toggles.
        {L"a\\\"b c\" d", {L"a\\b c", L"d"}},
        {L"p a\\\\b \\\\\\\"q \\\\\"r s\"", {L"p", L"a\\\\b", L"\\\"q", L"\\r s"}},
        {L"p \"a\"\"b\" \"\" x", {L"p", L"a\"b", L"", L"x"}},
        {L"p ab\"c d\"e f", {L"p", L"abc de", L"f"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.arguments, Split(c.line)) << c.line;
}

TEST(E2eBase, TextsAndListsOwnTheirElements) {
    String text = "qm2-e2e\\case";
    String copy = text;
    copy += "-run";
    EXPECT_EQ("qm2-e2e\\case", Std(text));
    EXPECT_EQ("qm2-e2e\\case-run", Std(copy));
    // The backslash of "qm2-e2e\\case" sits at index 7.
    EXPECT_EQ(7u, text.find_last_of("\\/"));
    EXPECT_EQ(String::npos, text.find('x'));
    EXPECT_EQ(4u, copy.find(String("e2e")));
    // A search starting at 5 begins past the only match at 4.
    EXPECT_EQ(String::npos, copy.find(String("e2e"), 5));
    EXPECT_EQ("case", Std(text.substr(8)));
    // A start past the end yields an empty text.
    EXPECT_EQ("", Std(text.substr(99, 3)));
    EXPECT_TRUE(String() == "");
    EXPECT_STREQ("", String().c_str());
    EXPECT_EQ(3u, String(3, '\0').size());

    // Growth past every capacity keeps each element whole, and copies of a
    // list are its own.
    List<String> words;
    // Lengths cycle through 0 to 39 plus the number, so the list grows through its capacities with
    // texts of every size.
    for (int i = 0; i < 300; ++i)
        words.push_back(String(static_cast<size_t>(i % 40), 'a') + Decimal(i));
    List<String> other = words;
    other[0] = "changed";
    ASSERT_EQ(300u, words.size());
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(std::string(static_cast<size_t>(i % 40), 'a') + std::to_string(i), Std(words[i]));
    // Only the copy changed: words[0] is still the 0-character prefix plus "0".
    EXPECT_EQ("0", Std(words[0]));
    EXPECT_FALSE(other == words);
    other[0] = "0";
    EXPECT_TRUE(other == words);
}

TEST(E2eBase, OutputTakesTheRunTimesTextMode) {
    written.clear();
    Print("a:%d: Test failed: %s\n", 3, "x");
    WriteError("usage\n");
    // Each newline goes out as CRLF, as the C run-time's text mode writes it.
    EXPECT_EQ("a:3: Test failed: x\r\nusage\r\n", written);
}

}  // namespace
