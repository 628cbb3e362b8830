// A record file of arbitrary bytes: first read line by line with the record
// line reader, then sent whole by the download to a unit that acknowledges
// everything. Checked against the reading rule (exactly the line end goes, CR
// LF or LF; more than 36 characters or one that is not a hex digit is
// malformed; an empty line, the end of the file or a line completed to the
// end record is the end): the unit must receive exactly the blocks the file
// describes, each well formed, and the outcome must say what happened.
#include "DlInterface.h"
#include "FuzzSupport.h"
#include "RecordFile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

using namespace korrin::fuzz;

namespace {

constexpr size_t kMaxInput = 4096;
constexpr size_t kBlockLength = 38;

struct Line {
    DlLineKind kind;
    std::string_view text;  // the characters kept (in the input): a record's, or those of a line not all hex
};

using Block = std::array<char, kBlockLength>;

bool IsHexDigit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The lines the reader must produce, by the rule alone, up to the first that
// ends the download.
void ExpectedLines(const uint8_t* data, size_t size, std::vector<Line>& lines) {
    lines.clear();
    size_t pos = 0;
    for (;;) {
        if (pos >= size) {
            lines.push_back({DlLineEnd, {}});
            return;
        }
        size_t lf = pos;
        while (lf < size && data[lf] != '\n') ++lf;
        size_t length = lf - pos;
        if (lf < size && length > 0 && data[lf - 1] == '\r') --length;
        if (length == 0) {
            lines.push_back({DlLineEnd, {}});
            return;
        }
        if (length > kDlRecordLength) {
            lines.push_back({DlLineTooLong, {}});
            return;
        }
        const std::string_view text(reinterpret_cast<const char*>(data + pos), length);
        for (char c : text) {
            if (!IsHexDigit(static_cast<uint8_t>(c))) {
                lines.push_back({DlLineNotHex, text});
                return;
            }
        }
        lines.push_back({DlLineRecord, text});
        if (text.find_first_not_of('F') == std::string_view::npos) return;  // completed to the end record
        pos = lf + 1;
    }
}

void CheckReader(const uint8_t* data, size_t size, const std::vector<Line>& expected) {
    std::vector<uint8_t> copy(data, data + size);
    FILE* file = size > 0 ? fmemopen(copy.data(), size, "rb") : nullptr;
    if (size > 0) FUZZ_CHECK(file != nullptr);
    uint8_t line[kDlBufferSize];
    for (const Line& want : expected) {
        uint16_t length = 0xFFFF;
        std::memset(line, 0xAA, sizeof line);
        const DlLineKind kind = DlReadRecordLine(file, line, &length);
        FUZZ_CHECK(kind == want.kind);
        FUZZ_CHECK(length == want.text.size());
        FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(line), length) == want.text);
        // Nothing past the characters kept may be touched.
        FUZZ_CHECK(line[length] == 0xAA);
        if (kind == DlLineRecord || kind == DlLineEnd) {
            DlCompleteRecordLine(line, &length);
            FUZZ_CHECK(length == kDlRecordLength);
            for (size_t i = want.text.size(); i < kDlRecordLength; ++i) FUZZ_CHECK(line[i] == 'F');
            FUZZ_CHECK(line[kDlRecordLength] == 0xAA);
        }
    }
    if (file != nullptr) std::fclose(file);
}

Block BlockFor(std::string_view text) {
    Block block{};
    block.fill('F');
    std::copy(text.begin(), text.end(), block.begin());
    uint8_t sum = 0;
    for (size_t i = 0; i < kDlRecordLength; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(block[i]));
    block[kDlRecordLength] = static_cast<char>(sum);
    block[kDlRecordLength + 1] = '\0';
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EnterScratchDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    static DlInterface engine;
    static UnitLine unit(engine);

    // Kept from input to input with their room: allocations would cost more than the steps.
    static std::vector<Line> expected;
    static std::vector<Block> wantBlocks;
    static std::vector<Block> gotBlocks;
    ExpectedLines(data, size, expected);
    CheckReader(data, size, expected);

    // The blocks the unit must see, and whether the end record is among them.
    wantBlocks.clear();
    gotBlocks.clear();
    bool wantComplete = false;
    for (const Line& line : expected) {
        if (line.kind != DlLineRecord && line.kind != DlLineEnd) break;
        wantBlocks.push_back(BlockFor(line.text));
        if (wantBlocks.back() == BlockFor({})) wantComplete = true;
    }

    WriteWholeFile("records.txt", data, size);
    engine.DownloadData(true, reinterpret_cast<const uint8_t*>("records.txt"), nullptr);
    StepResult result = ResultPending;
    for (size_t call = 0; call < size + 100 && result == ResultPending; ++call) {
        result = engine.DownloadData(false, nullptr, nullptr);
        if (!engine.packetSentFlag || result != ResultPending) continue;
        uint8_t sent[kDlBufferSize];
        FUZZ_CHECK(engine.txLength == 1 || engine.txLength == kBlockLength);
        FUZZ_CHECK(unit.Receive(sent, engine.txLength));
        if (engine.txLength == 1) {
            FUZZ_CHECK(sent[0] == 'D' && gotBlocks.empty());
            FUZZ_CHECK(unit.Send(reinterpret_cast<const uint8_t*>("r"), 1, 1));
            continue;
        }
        Block got;
        std::memcpy(got.data(), sent, kBlockLength);
        gotBlocks.push_back(got);
        FUZZ_CHECK(unit.Send(reinterpret_cast<const uint8_t*>("A"), 1, 1));
    }

    FUZZ_CHECK(result != ResultPending);
    FUZZ_CHECK(engine.transferFile == nullptr);
    FUZZ_CHECK(unit.ReceiveStray().empty());
    FUZZ_CHECK(gotBlocks == wantBlocks);
    FUZZ_CHECK((result == ResultComplete) == wantComplete);
    const char* status = engine.GetStatusMessage();
    FUZZ_CHECK(std::strcmp(status, wantComplete ? "Transfer Complete" : "Error Parsing File") == 0);
    return 0;
}
