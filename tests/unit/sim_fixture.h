// Each test starts on a new, empty simulated desktop.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "launcher/launcher.h"
#include "platform/host/desktop.h"

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { sim::Reset(); }
    sim::Desktop& d = sim::desktop();

    // Runs WinMain as the start-up would, with `tail` as its command line.
    std::optional<UINT> RunWinMain(std::string tail) {
        tail_ = std::move(tail);
        return sim::RunProcess([this] {
            const int status = WinMain(nullptr, nullptr, tail_.data(), SW_SHOWDEFAULT);
            ASSERT_EQ(status, 0);
        });
    }

private:
    std::string tail_;
};

// A parameterised case's test name: its index and its `name` field, with
// every character that may not stand in a test name made an underscore.
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        std::string name = std::to_string(info.index) + "_" + info.param.name;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    }
};
