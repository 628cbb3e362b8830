#include "AwaitedReply.h"

#include "DlInterface.h"
#include "RecordFile.h"

namespace korrin::cli {

namespace {

constexpr int32_t kUnitBlockBytes = kDlRecordLength + 1;  // 36 characters and the checksum

bool InExchange(uint16_t state) {
    return state == InitAwaitReady || state == DownloadAwaitStart || state == DownloadAwaitAck ||
           state == UploadAwaitStart;
}

// The count of the engine's wait: calls without a reply in the exchange, the
// silence count while an upload receives.
uint16_t WaitCount(const DlInterface& engine) {
    return engine.interfaceState == UploadReceive ? engine.tickCounter : engine.responseTicks;
}

}  // namespace

int32_t AwaitedReplyBytes(const DlInterface& engine) {
    if (engine.interfaceState == UploadReceive) return kUnitBlockBytes;
    if (InExchange(engine.interfaceState) && engine.packetState == PacketAwaitReply) {
        // The call that ends the wait unless it finds the reply runs on its
        // deadline: run early for noise, it would cut the time-out short.
        if (engine.responseTicks + 1 >= engine.responseTimeout) return 0;
        return engine.responseLength > 0 ? engine.responseLength : 1;
    }
    return 0;
}

StepMark MarkStep(const DlInterface& engine) {
    return {engine.interfaceState, engine.packetState, WaitCount(engine)};
}

bool StepTookReply(const StepMark& before, const DlInterface& after) {
    const bool countedOn = after.interfaceState == before.interfaceState && after.packetState == before.packetState &&
                           !after.packetSentFlag && WaitCount(after) == before.waitCount + 1;
    return !countedOn;
}

}  // namespace korrin::cli
