// One fixture for the download and upload machines: the machine's step
// operation driven call by call against a unit played by hand on ./COM3.
#pragma once

#include "DlInterface.h"
#include "EnginePort.h"
#include "PtyKit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

class TransferFixture : public ::testing::Test {
protected:
    using StepOperation = StepResult (DlInterface::*)(bool, const uint8_t*, DlConfig*);

    // closeState: where the machine stands once the transfer is over and the
    // file still has to be closed.
    TransferFixture(StepOperation operation, InterfaceState closingState) : step(operation), closeState(closingState) {}

    void SetUp() override { ASSERT_TRUE(korrin::testkit::OpenPort(engine, 3)); }

    StepResult Step() { return (engine.*step)(false, nullptr, nullptr); }
    StepResult Restart(const std::string& name) {
        return (engine.*step)(true, reinterpret_cast<const uint8_t*>(name.c_str()), nullptr);
    }
    std::string Status() { return engine.GetStatusMessage(); }

    // The unit writes; returns once the engine can see every byte.
    void Reply(const std::string& bytes) {
        unit.Write(bytes);
        ASSERT_TRUE(korrin::testkit::WaitUntil(
            [&] { return engine.ReadDataWaiting() >= static_cast<int32_t>(bytes.size()); }));
    }

    // True when something more reaches the unit within a short while.
    bool MoreOnTheLine() {
        using namespace std::chrono_literals;
        return korrin::testkit::WaitUntil([&] { return unit.Available() > 0; }, 200ms);
    }

    // Restart, the file checked, the command letter sent and answered "r".
    void Begin(const std::string& name, const std::string& letter) {
        ASSERT_EQ(Restart(name), ResultPending);
        ASSERT_EQ(Step(), ResultPending);  // file checked
        ASSERT_EQ(Step(), ResultPending);  // letter sent
        ASSERT_EQ(unit.Read(1), letter);
        Reply("r");
        ASSERT_EQ(Step(), ResultPending);
    }

    // Calls until the machine has closed the file and given its result.
    void ExpectOutcome(StepResult expected) {
        EXPECT_EQ(engine.interfaceState, closeState);
        EXPECT_EQ(Step(), ResultPending);
        EXPECT_EQ(engine.transferFile, nullptr);
        EXPECT_EQ(Step(), expected);
        EXPECT_EQ(Step(), expected) << "the outcome is repeated";
    }

    korrin::testkit::TempWorkDir dir;
    korrin::testkit::PtyUnit unit{3};
    DlInterface engine;

private:
    StepOperation step;
    InterfaceState closeState;
};
