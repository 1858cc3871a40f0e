// The event log keeps the newest events, and Report puts a line in the log.
#include "peer/event_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/files.h"
#include "test_support.h"

namespace wendaro::peer {
namespace {

TEST(EventLog, KeepsTheNewest30) {
    EventLog log;
    for (int i = 0; i < 31; ++i) log.AddEvent("send", "text", std::to_string(i));
    auto events = log.Events();
    ASSERT_EQ(events.size(), 30u);
    EXPECT_EQ(events.front().summary, "30");
    EXPECT_EQ(events.back().summary, "1");
    EXPECT_EQ(events.front().time.size(), 8u);
}

TEST(EventLog, ReportAlsoWritesTheLog) {
    testing::TempDir dir;
    auto file = OutFile::open(dir.file("wendaro.log"), OutFile::Mode::append);
    ASSERT_TRUE(file);
    auto logger = std::make_shared<Logger>(std::move(*file));
    EventLog log(logger);
    log.AddEvent("config", "settings", "only an event");
    log.Report("config", "device", "an event and a line");
    logger->closeFile();
    auto text = readFile(dir.file("wendaro.log"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("only an event"), std::string::npos);
    EXPECT_NE(text->find("an event and a line\n"), std::string::npos);
    ASSERT_EQ(log.Events().size(), 2u);
    EXPECT_EQ(log.Events()[0].kind, "device");
}

}  // namespace
}  // namespace wendaro::peer
