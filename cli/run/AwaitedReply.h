// What fast timing needs to know of the engine, read from its record without
// the engine taking part: the reply its next step waits for, and whether an
// early step took that reply or only counted one more waiting call.
#pragma once

#include <cstdint>

class DlInterface;

namespace korrin::cli {

// Bytes that complete the reply the next step examines: the exchange's reply
// length while it awaits a reply, a whole block while an upload receives; 0
// while the engine waits on time (settles) or on nothing, and for the
// exchange's last waiting call, which ends its time-out.
int32_t AwaitedReplyBytes(const DlInterface& engine);

// The engine before a step, to tell afterwards what the step did.
struct StepMark {
    uint16_t interfaceState = 0;
    uint16_t packetState = 0;
    uint16_t waitCount = 0;
};

StepMark MarkStep(const DlInterface& engine);

// False when the step stayed in the same wait and only counted it on by one:
// bytes that were no reply (noise). True for everything else: a reply taken,
// a packet sent, the wait over.
bool StepTookReply(const StepMark& before, const DlInterface& after);

}  // namespace korrin::cli
