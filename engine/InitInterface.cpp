// Discovery: probe COM1 to COM9 for the remote unit, one step per call.
//
// A restart closes the port and puts the counter before COM1. For each port:
// InitNextPort closes the previous port and announces the next, InitSettle
// waits kSettleTicks calls, InitOpenPort opens at the configured rate (a port
// that does not open is skipped), InitSendFind arms the find exchange and
// InitAwaitReady runs it one PacketSend per call. The first port that answers
// stays open (InitReady); after COM9, InitFailed. Both are final until the
// next restart. A port that does not open costs 37 calls, a silent one 289.
#include "DlConfig.h"
#include "DlInterface.h"

namespace {

constexpr int32_t kFirstPort = 1;
constexpr int32_t kLastPort = 9;
constexpr uint16_t kSettleTicks = 35;
constexpr uint16_t kFindReplyTicks = 250;
constexpr int32_t kDefaultBaudRate = 9600;  // when no settings object is given

}  // namespace

StepResult DlInterface::InitInterface(bool restartFlag, DlConfig* configPtr) {
    packetSentFlag = false;
    if (restartFlag) {
        Close();
        interfaceState = InitNextPort;
        portNumber = kFirstPort - 1;  // raised before use
        return ResultPending;
    }

    switch (interfaceState) {
    case InitNextPort:
        Close();
        ++portNumber;
        if (portNumber > kLastPort) {
            interfaceState = InitFailed;  // the status still names the last port
            break;
        }
        SetStatus("Checking Port %d", static_cast<int>(portNumber));
        tickCounter = 0;
        interfaceState = InitSettle;
        break;

    case InitSettle:
        if (++tickCounter >= kSettleTicks) interfaceState = InitOpenPort;
        break;

    case InitOpenPort: {
        // Read at every open, so a changed rate applies from the next port.
        const int32_t rate = configPtr != nullptr ? configPtr->GetDataLoaderBaudRate() : kDefaultBaudRate;
        SetPortA(portNumber);
        SetBaudRate(rate);
        interfaceState = Open() ? InitSendFind : InitNextPort;
        break;
    }

    case InitSendFind:
        CreateStringPacket(vemoFind, vemoReady, kFindReplyTicks);
        interfaceState = InitAwaitReady;
        break;

    case InitAwaitReady:
        switch (PacketSend()) {
        case ResultComplete: interfaceState = InitReady; break;
        case ResultFailed: interfaceState = InitNextPort; break;
        default: break;
        }
        break;

    case InitReady:
        SetStatus("Data Loader Ready on Port %d", static_cast<int>(portNumber));
        return ResultComplete;

    default:  // InitFailed, and any state that is not discovery's
        return ResultFailed;
    }
    return ResultPending;
}
