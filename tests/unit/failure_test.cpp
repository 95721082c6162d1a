// The failure report: the box's text, caption and type, and the exit status.
#include "sim_fixture.h"

namespace {

using Calls = std::vector<std::string>;

class FailureTest : public SimTest {
protected:
    std::optional<UINT> Fail(DWORD code) {
        d.lastError = code;
        return sim::RunProcess([] { FailWithLastError("CreateProcess failed"); });
    }
};

TEST_F(FailureTest, ShowsTheCallAndTheSystemsTextThenExitsWithTheCode) {
    d.systemTexts[2] = "File not found.\r\n";

    EXPECT_EQ(Fail(2), 2u);

    const Calls expected = {
        "GetLastError()",
        "FormatMessageA(0x1200, null, 2, 0, buffer, 259, null)",
        "MessageBoxA(null, \"CreateProcess failed: File not found.\r\n\", \"Failed.\", 48)",
        "ExitProcess(2)",
    };
    EXPECT_EQ(d.calls, expected);
    EXPECT_TRUE(d.boxOwnerNull);
    EXPECT_EQ(d.boxType, MB_ICONWARNING);
}

// The system's texts for some codes hold inserts for a file name and the
// like. The box keeps such a text whole, its insert marker as it stands.
TEST_F(FailureTest, ASystemTextWithAnInsertIsShownWhole) {
    const struct {
        DWORD code;
        const char* text;
    } cases[] = {
        {193, "%1 is not a valid application.\r\n"},
        {216, "This version of %1 is not compatible. Check %2.\r\n"},
        {1, "Ends with an insert %9"},
    };
    for (const auto& c : cases) {
        sim::Reset();
        d.systemTexts[c.code] = c.text;

        EXPECT_EQ(Fail(c.code), c.code) << c.text;
        EXPECT_EQ(d.boxText, std::string("CreateProcess failed: ") + c.text);
    }
}

TEST_F(FailureTest, WithoutASystemTextNothingFollowsTheColon) {
    EXPECT_EQ(Fail(0xE0001234u), 0xE0001234u);
    EXPECT_EQ(d.boxText, "CreateProcess failed: ");
}

TEST_F(FailureTest, ALongMessageIsCutTo259Characters) {
    d.systemTexts[87] = std::string(250, 'x');

    Fail(87);

    EXPECT_EQ(d.boxText, "CreateProcess failed: " + std::string(259 - 22, 'x'));
}

TEST_F(FailureTest, TheExitStatusIsTheCodeTakenBeforeTheBox) {
    d.systemTexts[2] = "File not found.\r\n";
    d.formatSetsError = 1813;
    d.messageBoxSetsError = 1400;

    EXPECT_EQ(Fail(2), 2u);
    EXPECT_EQ(d.boxText, "CreateProcess failed: File not found.\r\n");
}

TEST_F(FailureTest, NoPendingCodeStillExitsAsAFailure) {
    d.systemTexts[0] = "Success.\n";

    EXPECT_EQ(Fail(0), 1u);
    EXPECT_EQ(d.boxText, "CreateProcess failed: Success.\n");
}

TEST_F(FailureTest, AGameThatCannotStartIsNeverWatched) {
    d.createError = 193;  // ERROR_BAD_EXE_FORMAT
    d.systemTexts[193] = "Bad EXE format for %1.\r\n";

    EXPECT_EQ(RunWinMain("notes.txt"), 193u);

    EXPECT_EQ(d.boxText, "CreateProcess failed: Bad EXE format for %1.\r\n");
    EXPECT_EQ(sim::CallsTo({"WaitForSingleObject", "CloseHandle", "FindWindowA"}), Calls{});
}

}  // namespace
