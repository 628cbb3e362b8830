// Data blocks, the transfer file naming rule and the record line reader and
// writer.
#include "DlInterface.h"
#include "PtyKit.h"
#include "RecordFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

std::string ReadWholeFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteWholeFile(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
}

const std::string kDataLine = "0010" + std::string("0123456789ABCDEF") + "0123456789ABCDEF";

// ---------------------------------------------------------------- checksum

TEST(DlChecksumTest, AddsBytesModulo256) {
    struct Case {
        const char* name;
        std::string bytes;
        uint8_t expected;
    };
    const Case cases[] = {
        {"end record", std::string(36, 'F'), 0xD8},
        {"all zeros", std::string(36, '0'), 0xC0},
        {"data line", kDataLine, 0x05},
        {"carries dropped", std::string(3, '\xFF'), 0xFD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DlChecksum(Bytes(c.bytes), static_cast<uint16_t>(c.bytes.size())), c.expected);
    }
    EXPECT_EQ(DlChecksum(nullptr, 36), 0);
    EXPECT_EQ(DlChecksum(Bytes(kDataLine), 0), 0);
}

// ---------------------------------------------------------------- blocks

TEST(DownloadCreateDataBlockTest, BuildsOnlyFromExactly36Characters) {
    const std::string source = kDataLine + "XYZ";
    struct Case {
        const char* name;
        bool nullBuffer;
        bool nullData;
        uint16_t length;
        uint16_t expected;
    };
    const Case cases[] = {
        {"35 characters", false, false, 35, 0},  {"36 characters", false, false, 36, 38},
        {"37 characters", false, false, 37, 0},  {"null destination", true, false, 36, 0},
        {"null data", false, true, 36, 0},       {"no characters", false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t block[64];
        std::memset(block, 0xAA, sizeof block);
        const uint16_t result = DownloadCreateDataBlock(c.nullBuffer ? nullptr : block,
                                                        c.nullData ? nullptr : Bytes(source), c.length);
        EXPECT_EQ(result, c.expected);
        if (result == 0) {
            EXPECT_EQ(std::count(block, block + sizeof block, 0xAA), static_cast<long>(sizeof block)) << "written to";
            continue;
        }
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 36), kDataLine);
        EXPECT_EQ(block[36], 0x05);
        EXPECT_EQ(block[37], 0x00);
        EXPECT_EQ(block[38], 0xAA) << "written past the block";
    }
}

TEST(DownloadCreateDataBlockPacketTest, ArmsTenAttemptsOfAHundredTicks) {
    DlInterface engine;
    std::memcpy(engine.dataBuffer, std::string(36, 'F').data(), 36);
    engine.dataLength = 36;
    engine.packetState = PacketFailed;
    engine.retryCount = 4;
    engine.nakCount = 7;
    engine.timeoutCount = 3;

    EXPECT_TRUE(engine.DownloadCreateDataBlockPacket());
    EXPECT_EQ(engine.txLength, 38);
    EXPECT_EQ(engine.txBuffer[36], 0xD8);
    EXPECT_EQ(engine.txBuffer[37], 0x00);
    EXPECT_EQ(engine.packetState, PacketTransmit);
    EXPECT_EQ(engine.retryCount, 0);
    EXPECT_EQ(engine.maxRetries, 10);
    ASSERT_NE(engine.goodResponse, nullptr);
    ASSERT_NE(engine.badResponse, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(engine.goodResponse), "A");
    EXPECT_STREQ(reinterpret_cast<const char*>(engine.badResponse), "N");
    EXPECT_EQ(engine.responseLength, 1);
    EXPECT_EQ(engine.responseTimeout, 100);
    // Arming leaves the transfer's counters alone.
    EXPECT_EQ(engine.nakCount, 7);
    EXPECT_EQ(engine.timeoutCount, 3);
}

// ---------------------------------------------------------------- naming rule

TEST(DlTransferFileNameTest, AddsTxtUnlessTheNameHasAnExtension) {
    const std::string name499(499, 'a');
    const std::string name500(500, 'a');
    const std::string name600 = std::string(500, 'b') + std::string(100, 'c');
    struct Case {
        std::string given;
        std::string opened;
    };
    const Case cases[] = {
        {"data", "data.txt"},
        {"data.hex", "data.hex"},
        {"data.", "data."},
        {"C:\\run.1\\data", "C:\\run.1\\data.txt"},
        {"C:/run.1/data", "C:/run.1/data"},
        {"run.1\\data.bin", "run.1\\data.bin"},
        {"/tmp/run/data", "/tmp/run/data.txt"},
        {name499, name499 + ".txt"},
        {name500, name500},
        {name600, std::string(500, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given.substr(0, 40));
        char buffer[kDlFileNameBufferSize];
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_TRUE(DlTransferFileName(Bytes(c.given), buffer));
        EXPECT_EQ(std::string(buffer), c.opened);
    }
}

TEST(DlTransferFileNameTest, EmptyNameOpensNothing) {
    testkit::TempWorkDir dir;
    char buffer[kDlFileNameBufferSize];
    EXPECT_FALSE(DlTransferFileName(Bytes(""), buffer));
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(DlOpenTransferFile(Bytes(""), "w+"), nullptr);
    EXPECT_EQ(DlOpenTransferFile(nullptr, "w+"), nullptr);
    EXPECT_FALSE(std::ifstream(".txt").good());
}

TEST(DlOpenTransferFileTest, OpensTheNameTheRuleGives) {
    testkit::TempWorkDir dir;
    // A path of 500 characters: folders of 100 characters keep each component
    // within the file system's limit.
    std::string path;
    while (path.size() + 101 <= 500) {
        path += std::string(100, 'd');
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        path += "/";
    }
    path += std::string(500 - path.size(), 'f');
    ASSERT_EQ(path.size(), 500u);

    for (const std::string& given : {std::string("data"), std::string("data.hex"), path}) {
        SCOPED_TRACE(given.substr(0, 40));
        FILE* file = DlOpenTransferFile(Bytes(given), "w+");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    EXPECT_TRUE(std::ifstream("data.txt").good());
    EXPECT_TRUE(std::ifstream("data.hex").good());
    EXPECT_TRUE(std::ifstream(path).good());
    EXPECT_FALSE(std::ifstream(path + ".txt").good());
}

// ---------------------------------------------------------------- line reader

// What the download makes of a file: each line as sent (after completion to
// 36 characters), "" for the end record and "error" for a malformed line;
// reading stops at the first end record or error.
std::vector<std::string> ReadRecords(const std::string& content) {
    WriteWholeFile("records.txt", content);
    FILE* file = std::fopen("records.txt", "rb");
    std::vector<std::string> records;
    uint8_t line[300];
    for (int i = 0; i < 10; ++i) {
        uint16_t length = 999;
        if (!DlReadRecordLine(file, line, &length)) {
            EXPECT_EQ(length, 0);
            records.push_back("error");
            break;
        }
        if (length == 0) {
            DlCompleteRecordLine(line, &length);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(line), length), std::string(36, 'F'));
            records.push_back("");
            break;
        }
        DlCompleteRecordLine(line, &length);
        EXPECT_EQ(length, 36);
        records.push_back(std::string(reinterpret_cast<char*>(line), length));
    }
    std::fclose(file);
    return records;
}

TEST(DlReadRecordLineTest, Cases) {
    testkit::TempWorkDir dir;
    const std::string f28(28, 'F');
    const std::string line37 = kDataLine + "7";
    const std::string line38 = line37 + "8";
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"empty file", "", {""}},
        {"CR LF", kDataLine + "\r\n", {kDataLine, ""}},
        {"short line completed with F", "0010ABCD\r\n", {"0010ABCD" + f28, ""}},
        {"LF alone loses a character", "0010ABCD\n", {"0010ABC" + f28 + "F", ""}},
        {"no line end loses two", "0010ABCD", {"0010AB" + f28 + "FF", ""}},
        {"lone LF", "\n", {"\n" + std::string(35, 'F'), ""}},
        {"empty line ends the file", kDataLine + "\r\n\r\n" + kDataLine + "\r\n", {kDataLine, ""}},
        {"37 characters and CR LF", line37 + "\r\n", {"error"}},
        {"37 characters and LF", line37 + "\n", {kDataLine, ""}},
        {"38 characters and LF", line38 + "\n", {"error"}},
        {"long line after good ones", kDataLine + "\r\n" + line37 + "\r\n", {kDataLine, "error"}},
        {"line past the reader's buffer", std::string(150, '0') + "\r\n", {"error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadRecords(c.content), c.records);
    }
}

TEST(DlReadRecordLineTest, NoFileReadsAsTheEnd) {
    uint8_t line[300];
    uint16_t length = 5;
    EXPECT_TRUE(DlReadRecordLine(nullptr, line, &length));
    EXPECT_EQ(length, 0);
}

// ---------------------------------------------------------------- line writer

TEST(DlWriteRecordLineTest, Writes36CharactersAndCrLf) {
    testkit::TempWorkDir dir;
    FILE* file = std::fopen("out.txt", "w+");
    ASSERT_NE(file, nullptr);
    uint8_t buffer[300];
    std::string record = kDataLine + "Q";  // only 36 characters belong to the record
    EXPECT_TRUE(DlWriteRecordLine(file, Bytes(record), buffer));
    // Flushed at once: the bytes are in the file before it is closed.
    EXPECT_EQ(ReadWholeFile("out.txt"), kDataLine + "\r\n");
    std::string shortRecord = "0020ABCD";
    shortRecord.push_back('\0');
    shortRecord += std::string(27, '1');
    EXPECT_TRUE(DlWriteRecordLine(file, Bytes(shortRecord), buffer));
    std::fclose(file);
    EXPECT_EQ(ReadWholeFile("out.txt"), kDataLine + "\r\n0020ABCD\r\n");
}

TEST(DlWriteRecordLineTest, ReportsARecordThatDidNotReachTheFile) {
    FILE* file = std::fopen("/dev/full", "w");
    ASSERT_NE(file, nullptr);
    uint8_t buffer[300];
    EXPECT_FALSE(DlWriteRecordLine(file, Bytes(kDataLine), buffer));
    std::fclose(file);
    EXPECT_FALSE(DlWriteRecordLine(nullptr, Bytes(kDataLine), buffer));
}

}  // namespace
