// The launch and the watch loop: the calls of whole runs, compared as
// sequences, and the poll interval as the waits' time-outs.
#include <algorithm>

#include "sim_fixture.h"

namespace {

using Calls = std::vector<std::string>;

// The launch as the simulation records it: the command line passed on as given, nothing inherited,
// no creation flags, a startup block with only `cb` set and a zeroed process record.
const char kStart[] =
    "CreateProcessA(null, \"game.exe -x\", null, null, 0, 0, null, null, startup{cb}, "
    "process{0})";
// Each record of the error-window lookup starts with this text and ends with the label of the
// window found, or "null" when none was.
const char kLookUp[] = "FindWindowA(null, \"BF2 Error\") = ";

class WatchTest : public SimTest {};

TEST_F(WatchTest, TrimsStartsWatchesAndClosesInOrder) {
    // Three waits time out and the fourth sees the child end. That makes four waits of 2, 4, 6 and
    // 8 ms, with a lookup after each time-out but none after the final wait. The process handle is
    // closed before the thread handle.
    d.timeoutsBeforeExit = 3;

    EXPECT_EQ(RunWinMain("game.exe -x"), std::nullopt);

    const Calls expected = {
        "SetProcessWorkingSetSize(self, ~0, ~0)",
        kStart,
        "WaitForSingleObject(process, 2)",
        std::string(kLookUp) + "null",
        "WaitForSingleObject(process, 4)",
        std::string(kLookUp) + "null",
        "WaitForSingleObject(process, 6)",
        std::string(kLookUp) + "null",
        "WaitForSingleObject(process, 8)",
        "CloseHandle(process)",
        "CloseHandle(thread)",
    };
    EXPECT_EQ(d.calls, expected);
}

TEST_F(WatchTest, AFailedWaitEndsTheWatchLikeTheGamesEnd) {
    // With `waitFails`, the wait after the single time-out returns WAIT_FAILED instead of
    // reporting the end. The run must still close both handles and return without a box.
    d.timeoutsBeforeExit = 1;
    d.waitFails = true;

    EXPECT_EQ(RunWinMain("game.exe -x"), std::nullopt);  // WinMain returned 0

    const Calls expected = {
        "WaitForSingleObject(process, 2)",
        "WaitForSingleObject(process, 4)",
        "CloseHandle(process)",
        "CloseHandle(thread)",
    };
    EXPECT_EQ(sim::CallsTo({"WaitForSingleObject", "CloseHandle", "MessageBoxA"}), expected);
}

TEST_F(WatchTest, AGameThatEndsAtOnceIsNeverLookedFor) {
    // The child ends at the first wait, so only the first 2 ms wait happens and no window is
    // searched for.
    EXPECT_EQ(RunWinMain("game.exe -x"), std::nullopt);
    EXPECT_EQ(sim::CallsTo({"FindWindowA", "EnumChildWindows"}), Calls{});
    EXPECT_EQ(d.waitTimeouts, std::vector<DWORD>{2});
}

TEST_F(WatchTest, PollGrowsByTwoUpToAHundredWithoutAnErrorWindow) {
    // Sixty time-outs and the end make 61 waits. Wait k uses min(2k, 100), so the waits run 2, 4,
    // …, 100 at k = 50, then stay at 100 up to k = 61.
    d.timeoutsBeforeExit = 60;
    RunWinMain("game.exe");

    std::vector<DWORD> expected;
    for (DWORD k = 1; k <= 61; ++k) expected.push_back(std::min<DWORD>(2 * k, 100));
    EXPECT_EQ(d.waitTimeouts, expected);
}

TEST_F(WatchTest, PollFallsBackToTwoAfterEveryPassThatFindsAnErrorWindow) {
    // The window shows for three passes; with a button, and without one.
    for (const bool withButton : {true, false}) {
        SCOPED_TRACE(withButton ? "with button" : "without button");
        sim::Reset();
        d.timeoutsBeforeExit = 10;
        HWND error = nullptr;
        // `wait` counts from 0. The window appears just before wait 5 (12 ms), and passes 5, 6 and
        // 7 each find it, so waits 6 to 8 use 2 ms. It is gone before wait 8, so that pass finds
        // nothing and the poll grows again to 4 and 6.
        d.beforeWait = [&](int wait) {
            if (wait == 5) {
                error = sim::AddWindow("BF2 Error");
                sim::AddWindow(withButton ? "&Continue" : "&Quit", error);
            }
            if (wait == 8) sim::DestroyWindow(error);
        };

        RunWinMain("game.exe");

        EXPECT_EQ(d.waitTimeouts, (std::vector<DWORD>{2, 4, 6, 8, 10, 12, 2, 2, 2, 4, 6}));
        EXPECT_EQ(sim::CallsTo({"EnumChildWindows"}).size(), 3u);
        // Each pass that finds a window with a button sends three messages, so three passes send
        // nine.
        EXPECT_EQ(sim::CallsTo({"SendMessageTimeoutA"}).size(), withButton ? 9u : 0u);
    }
}

TEST_F(WatchTest, AnErrorWindowThatStaysIsPressedInEveryPassEveryTwoMilliseconds) {
    // The window exists from the start, so every pass finds it. All six waits use 2 ms, and five
    // passes each enumerate once and send three messages.
    d.timeoutsBeforeExit = 5;
    const HWND error = sim::AddWindow("BF2 Error", nullptr, "error");
    sim::AddWindow("&Continue", error, "button");

    RunWinMain("game.exe");

    EXPECT_EQ(d.waitTimeouts, (std::vector<DWORD>(6, 2)));
    EXPECT_EQ(sim::CallsTo({"EnumChildWindows"}), Calls(5, "EnumChildWindows(error, proc, 0)"));
    EXPECT_EQ(d.lastEnumProc, &PressContinueProc);
    EXPECT_EQ(sim::CallsTo({"SendMessageTimeoutA"}).size(), 15u);
}

TEST_F(WatchTest, TheErrorWindowIsFoundByItsTitleAlone) {
    d.timeoutsBeforeExit = 1;
    // A window whose title only begins with "BF2 Error" must not be taken. The lookup returns the
    // window labelled "error", which holds the button.
    sim::AddWindow("BF2 Error (other)");
    const HWND error = sim::AddWindow("BF2 Error", nullptr, "error");
    sim::AddWindow("&Continue", error, "button");

    RunWinMain("game.exe");

    EXPECT_EQ(sim::CallsTo({"FindWindowA"}), Calls{std::string(kLookUp) + "error"});
    EXPECT_EQ(sim::CallsTo({"SendMessageTimeoutA"}).size(), 3u);
}

// A launcher that read a wait's result the wrong way would wait for ever on
// a child that has ended. The simulated child stops such a run at its next
// wait, so the fault fails its test at once instead of stalling the suite.
TEST_F(WatchTest, AWaitAfterTheWatchHasEndedStopsTheRun) {
    for (const bool waitFails : {false, true}) {
        SCOPED_TRACE(waitFails ? "the last wait failed" : "the child ended");
        sim::Reset();
        d.timeoutsBeforeExit = 1;
        d.waitFails = waitFails;
        char line[] = "game.exe";
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &process));

        // The first wait times out, the second reports the end or the failure, and any wait after
        // that throws instead of blocking.
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 2), WAIT_TIMEOUT);
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 4),
                  waitFails ? WAIT_FAILED : WAIT_OBJECT_0);
        EXPECT_THROW(WaitForSingleObject(process.hProcess, 6), sim::WaitAfterEnd);
    }
}

}  // namespace
