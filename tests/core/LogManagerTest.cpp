/*
 * Checks which sink a LogManager writes to and how composite format strings are filled. The tests
 * log into in-memory sinks, shared with the manager, and read the lines back by level. Ordinary
 * lines follow a switch between engine and console, while errors stay with the engine.
 */
#include "core/LogManager.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace valskarn {
namespace {

TEST(LogManagerTest, InGameOnlySwitchesOrdinaryLinesToTheConsole) {
    auto engine = std::make_shared<MemoryLogSink>();
    auto console = std::make_shared<MemoryLogSink>();
    LogManager log(engine, console);
    log.Log("to engine");
    log.EnableInGameOnlyLog = true;
    log.Log("to console");
    log.LogError("failure");
    EXPECT_EQ(engine->Lines(LogLevel::Info), std::vector<std::string>{"to engine"});
    EXPECT_EQ(console->Lines(LogLevel::Info), std::vector<std::string>{"to console"});
    EXPECT_EQ(engine->Lines(LogLevel::Error), std::vector<std::string>{"failure"});
}

TEST(LogManagerTest, LogFormatFillsNumberedPlaceholders) {
    auto engine = std::make_shared<MemoryLogSink>();
    LogManager log(engine);
    log.LogFormat("Time elapsed: {0}", 12);
    // An index picks the argument by position, so {1} gives "a" and {0} gives "b"; doubled braces
    // come out as single ones.
    log.LogFormat("{1} before {0}, {{literal}}", "b", "a");
    EXPECT_EQ(engine->Lines(LogLevel::Info),
              (std::vector<std::string>{"Time elapsed: 12", "a before b, {literal}"}));
}

TEST(LogManagerTest, FormatRejectsMissingOrMalformedPlaceholders) {
    // With one argument, 0 is the sole valid index.
    EXPECT_THROW(FormatComposite("{1}", 1), std::invalid_argument);
    EXPECT_THROW(FormatComposite("{x}", 1), std::invalid_argument);
    EXPECT_THROW(FormatComposite("{0", 1), std::invalid_argument);
}

}  // namespace
}  // namespace valskarn
