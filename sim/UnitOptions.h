// How a simulated unit is set up: its link, its memory, its fault switches
// and its line; korrin-unit-sim's options map onto these one to one.
#pragma once

#include "Records.h"

#include <cstdint>
#include <string>

namespace korrin::sim {

// What becomes of the link when the unit stops or hangs up.
enum class LinkOnStop {
    Remove,  // the name is gone
    Hide,    // replaced by a link that leads nowhere (a missing COM name would
             // send the loader to the machine's own /dev/ttyS port)
    Leave,   // left pointing at the vanished device
};

struct UnitOptions {
    std::string link = "./COM3";
    RecordMap records{};
    uint32_t seed = 1;  // noise bytes are drawn from it

    // Faults; 0 or false is off. "Every k-th" counts from the unit's start:
    // received blocks for nak/drop, sent blocks (resends included) for corrupt/repeat.
    int nakEvery = 0;      // answer "N" to every k-th received block
    int dropEvery = 0;     // do not answer every k-th received block (it is lost)
    int corruptEvery = 0;  // every k-th sent block carries checksum + 1
    int repeatEvery = 0;   // every k-th sent block is the previous block again
    char findReply = 'r';  // answer to "T"
    bool silent = false;   // answer nothing at all
    int replyDelayMs = 0;  // every reply ("r", "A", "N") waits this long
    bool noise = false;    // 1 to 3 bytes other than "r", "A", "N" before every reply
    bool noEndAck = false; // never answer the end block (receiving goes on)
    int misstoreEvery = 0; // every k-th accepted data block is acknowledged but kept with its last byte changed

    int lineBaud = 0;  // > 0: every byte sent and accepted takes 10 bits at this rate
    bool busyPoll = false;  // poll the line instead of sleeping during transfers (costs a core)
    std::string traceFile{};
    std::string storeFile{};  // written (CR LF lines, address order) when receiving ends
    int exitAfter = 0;      // > 0: finish after this many transfers have ended
    LinkOnStop linkOnStop = LinkOnStop::Hide;
};

}  // namespace korrin::sim
