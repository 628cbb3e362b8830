// What the loader shows its user, in-process: the progress bar's text, the
// JSON encoder, and the reporter writing into memory streams, byte for byte.
#include "Reporter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using dlcli::Progress;

Progress Figures(uint32_t records, std::optional<uint32_t> total, double seconds, uint16_t naks = 0,
                 uint16_t timeouts = 0) {
    Progress p;
    p.records = records;
    p.total = total;
    p.naks = naks;
    p.timeouts = timeouts;
    p.seconds = seconds;
    return p;
}

TEST(FormatBar, Rows) {
    struct Case {
        const char* name;
        Progress progress;
        const char* expected;
    } const cases[] = {
        {"half way", Figures(50, 100, 10, 1, 2),
         "[##########..........] 50/100  50%  5.0 rec/s  naks 1  timeouts 2  ETA 0:10"},
        {"no rate yet", Figures(0, 300, 0), "[....................] 0/300   0%  0.0 rec/s  naks 0  timeouts 0  ETA --:--"},
        // Neither the bar nor the percentage round up to done before the last record.
        {"one record short", Figures(299, 300, 29.9),
         "[###################.] 299/300  99%  10.0 rec/s  naks 0  timeouts 0  ETA 0:00"},
        {"all sent", Figures(300, 300, 30), "[####################] 300/300 100%  10.0 rec/s  naks 0  timeouts 0  ETA 0:00"},
        // More blocks than the file's count (a retried last block): full, and no ETA
        // worked out from a negative remainder.
        {"past the total", Figures(310, 300, 31),
         "[####################] 310/300 100%  10.0 rec/s  naks 0  timeouts 0  ETA --:--"},
        {"an empty file", Figures(0, 0, 1), "[####################] 0/0 100%  0.0 rec/s  naks 0  timeouts 0  ETA --:--"},
        {"ETA over an hour", Figures(10, 4096, 10),
         "[....................] 10/4096   0%  1.0 rec/s  naks 0  timeouts 0  ETA 68:06"},
        // 11 records left at 5/3 rec/s: 6.6 s.
        {"ETA to the nearest second", Figures(5, 16, 3),
         "[######..............] 5/16  31%  1.7 rec/s  naks 0  timeouts 0  ETA 0:07"},
        // An upload does not know how many records the unit holds.
        {"no total", Figures(42, std::nullopt, 4, 3, 1), "42 records  10.5 rec/s  naks 3"},
        {"no total, no rate yet", Figures(0, std::nullopt, 0), "0 records  0.0 rec/s  naks 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dlcli::FormatBar(c.progress), c.expected);
    }
}

TEST(FormatJson, Rows) {
    struct Case {
        const char* name;
        Progress progress;
        const char* expected;
    } const cases[] = {
        {"download", Figures(2, 2, 0.09), R"({"records":2,"total":2,"naks":0,"timeouts":0,"rate":22.2})"},
        {"upload: no total", Figures(5, std::nullopt, 2, 1, 2),
         R"({"records":5,"total":null,"naks":1,"timeouts":2,"rate":2.5})"},
        {"no rate yet", Figures(0, 4096, 0), R"({"records":0,"total":4096,"naks":0,"timeouts":0,"rate":0.0})"},
        {"largest counters", Figures(4096, 4096, 0, 65535, 65535),
         R"({"records":4096,"total":4096,"naks":65535,"timeouts":65535,"rate":0.0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dlcli::FormatJson(c.progress), c.expected);
    }
}

TEST(JsonString, Rows) {
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    } const cases[] = {
        {"plain text", "Transfer Complete", R"("Transfer Complete")"},
        {"empty", "", R"("")"},
        {"quotes", R"(say "hi")", R"("say \"hi\"")"},
        {"backslashes", R"(C:\dir\)", R"("C:\\dir\\")"},
        {"a backslash before a quote", R"(\")", R"("\\\"")"},
        {"line ends and tab", "a\r\n\tb", R"("a\u000d\u000a\u0009b")"},
        {"a NUL inside", std::string("a\0b", 3), R"("a\u0000b")"},
        {"escape sequence and DEL", "\x1b[K\x7f", R"("\u001b[K\u007f")"},
        {"last control byte, first and last printable", "\x1f ~", R"("\u001f ~")"},
        // Each byte outside ASCII is escaped as its own code: the line stays
        // ASCII and no byte is lost, whatever the text's encoding.
        {"non-ASCII", "caf\xc3\xa9 \xff", R"("caf\u00c3\u00a9 \u00ff")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dlcli::JsonString(c.text), c.expected);
    }
}

}  // namespace
