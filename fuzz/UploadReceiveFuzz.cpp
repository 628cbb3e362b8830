// The upload's receive path fed arbitrary bytes from the unit's side.
//
// The input is a list of operations, each followed by one engine step:
//   0x00-0xDF  n: the next n input bytes as they stand
//   0xE0-0xEF  a run of (op - 0xDF) * 256 copies of the next byte
//   0xF0       a well-formed block for the address the engine expects, its
//              32 data characters taken from the input
//   0xF1       the well-formed end block
//   0xF2       a well-formed block for the address in the next two bytes
//   others     nothing new: a quiet tick
// Whatever the bytes, the engine must answer only whole blocks, at most one
// reply per block, "A" only for a block of 36 hexadecimal digits with the
// expected address (or FFFF) and a right checksum, and the file must hold
// exactly the records it acknowledged, in order.
#include "DlInterface.h"
#include "FuzzSupport.h"
#include "RecordFile.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

using namespace korrin::fuzz;

namespace {

constexpr size_t kBlockLength = 37;
// Below what a real line holds unread (a pty: 4095 bytes): the line in
// memory holds more, but no unit could have more waiting for the engine.
constexpr size_t kPendingLimit = 3700;
// Beyond the upload's 1500 quiet calls.
constexpr int kQuietCalls = 1600;
constexpr char kFileName[] = "upload.txt";

uint8_t Sum(std::string_view chars) {
    uint8_t sum = 0;
    for (char c : chars) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    return sum;
}

// Into chars, whose room is kept from input to input.
void Block(unsigned address, const uint8_t* data, size_t available, std::string& chars) {
    char head[5];
    std::snprintf(head, sizeof head, "%04X", address & 0xFFFFu);
    chars = head;
    for (size_t i = 0; i < 32; ++i) {
        const uint8_t b = i < available ? data[i] : 0;
        chars.push_back("0123456789ABCDEF"[b & 0x0F]);
    }
    chars.push_back(static_cast<char>(Sum(chars)));
}

bool AllHex(std::string_view chars) {
    return std::all_of(chars.begin(), chars.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    });
}

unsigned AddressOf(std::string_view block) {
    const auto* b = reinterpret_cast<const uint8_t*>(block.data());
    return Serial::FromHexAscii(b[0], b[1]) * 256u + Serial::FromHexAscii(b[2], b[3]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EnterScratchDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static DlInterface engine;
    static UnitLine unit(engine);
    unit.ReceiveStray();

    // Start: "U" out, "r" back; the step that reads the "r" begins receiving.
    engine.UploadData(true, reinterpret_cast<const uint8_t*>(kFileName), nullptr);
    for (int call = 0; call < 3 && engine.interfaceState != UploadAwaitStart; ++call) {
        FUZZ_CHECK(engine.UploadData(false, nullptr, nullptr) == ResultPending);
    }
    uint8_t command = 0;
    FUZZ_CHECK(unit.Receive(&command, 1));
    FUZZ_CHECK(command == 'U');
    FUZZ_CHECK(unit.Send(reinterpret_cast<const uint8_t*>("r"), 1, 1));
    FUZZ_CHECK(engine.UploadData(false, nullptr, nullptr) == ResultPending);
    FUZZ_CHECK(engine.interfaceState == UploadReceive);

    // Kept from input to input with their room: an allocation per step would
    // cost more than the step.
    static std::string pending;  // written by the unit, not yet read by the engine
    static std::string wantFile;
    static std::string bytes;
    pending.clear();
    wantFile.clear();
    unsigned expectedAddress = 0;
    bool endAccepted = false;
    StepResult result = ResultPending;

    auto step = [&] {
        const uint16_t naks = engine.nakCount;
        const uint32_t records = engine.recordCount;
        const bool last = engine.lastBlockFlag;
        // Only a receiving upload reads the line; after the end block or a
        // final rejection the bytes stay unread.
        const bool receiving = engine.interfaceState == UploadReceive;
        result = engine.UploadData(false, nullptr, nullptr);
        FUZZ_CHECK(engine.recordCount >= records);
        FUZZ_CHECK(engine.blockAddress == static_cast<int32_t>(engine.recordCount) * kDlAddressStep);
        const int replies = (engine.nakCount - naks) + static_cast<int>(engine.recordCount - records) +
                            (engine.lastBlockFlag && !last ? 1 : 0);
        FUZZ_CHECK(replies <= 1);
        uint8_t reply = 0;
        if (replies == 1) FUZZ_CHECK(unit.Receive(&reply, 1));
        if (!receiving || pending.size() < kBlockLength) {
            FUZZ_CHECK(replies == 0);
            return;
        }
        const std::string_view block = std::string_view(pending).substr(0, kBlockLength);
        const unsigned blockAddress = AddressOf(block);
        const bool acceptable = static_cast<uint8_t>(block[kDlRecordLength]) == Sum(block.substr(0, kDlRecordLength)) &&
                                AllHex(block.substr(0, kDlRecordLength)) &&
                                (blockAddress == expectedAddress || blockAddress == 0xFFFF);
        if (replies == 0) {
            // Only the rejection that ends the upload goes unanswered.
            FUZZ_CHECK(!acceptable && result == ResultPending && engine.interfaceState == UploadCloseFile);
            pending.erase(0, kBlockLength);
            return;
        }
        FUZZ_CHECK(reply == (acceptable ? 'A' : 'N'));
        if (acceptable && blockAddress == 0xFFFF) {
            endAccepted = true;
        } else if (acceptable) {
            wantFile += block.substr(0, kDlRecordLength);
            wantFile += "\r\n";
            expectedAddress += 16;
        }
        pending.clear();  // the engine drops what waits after each reply
    };

    size_t pos = 0;
    while (pos < size && result == ResultPending) {
        const uint8_t op = data[pos++];
        bytes.clear();
        if (op < 0xE0) {
            const size_t n = std::min<size_t>(op, size - pos);
            bytes.assign(reinterpret_cast<const char*>(data + pos), n);
            pos += n;
        } else if (op < 0xF0) {
            const char fill = pos < size ? static_cast<char>(data[pos++]) : 0;
            bytes.assign(static_cast<size_t>(op - 0xDF) * 256, fill);
        } else if (op == 0xF0) {
            Block(expectedAddress, data + pos, size - pos, bytes);
            pos += std::min<size_t>(32, size - pos);
        } else if (op == 0xF1) {
            bytes.assign(kDlRecordLength, 'F');
            bytes.push_back(static_cast<char>(Sum(bytes)));
        } else if (op == 0xF2) {
            unsigned address = 0;
            for (int i = 0; i < 2 && pos < size; ++i) address = address * 256 + data[pos++];
            Block(address, data + pos, size - pos, bytes);
            pos += std::min<size_t>(32, size - pos);
        }
        bytes.resize(std::min(bytes.size(), kPendingLimit - pending.size()));
        if (!bytes.empty()) {
            FUZZ_CHECK(unit.Send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                 static_cast<int32_t>(pending.size() + bytes.size())));
            pending += bytes;
        }
        step();
    }
    // The unit falls silent. A receiving upload has less than a block
    // unread, and one that no longer receives reads nothing: no reply may
    // come until the upload ends. The steps run back to back and the counts
    // that show a reply are compared once, after them.
    const uint16_t quietNaks = engine.nakCount;
    const uint32_t quietRecords = engine.recordCount;
    const bool quietLast = engine.lastBlockFlag;
    FUZZ_CHECK(engine.interfaceState != UploadReceive || pending.size() < kBlockLength);
    for (int call = 0; call < kQuietCalls && result == ResultPending; ++call) {
        result = engine.UploadData(false, nullptr, nullptr);
    }
    FUZZ_CHECK(engine.nakCount == quietNaks && engine.recordCount == quietRecords && engine.lastBlockFlag == quietLast);
    FUZZ_CHECK(engine.blockAddress == static_cast<int32_t>(engine.recordCount) * kDlAddressStep);

    FUZZ_CHECK(result != ResultPending);
    FUZZ_CHECK(engine.transferFile == nullptr);
    FUZZ_CHECK(unit.ReceiveStray().empty());
    FUZZ_CHECK(ReadWholeFile(kFileName) == wantFile);
    FUZZ_CHECK((result == ResultComplete) == endAccepted);
    const std::string status = engine.GetStatusMessage();
    if (endAccepted) {
        FUZZ_CHECK(status == "Transfer Complete");
    } else {
        FUZZ_CHECK(status.rfind("Transfer Failed at Address: ", 0) == 0 ||
                   status.rfind("Transfer Timed Out at Address: ", 0) == 0);
    }
    return 0;
}
