// korrin-unit-sim: a simulated remote unit on a pseudo-terminal, for trying the
// loader without hardware and for measuring it against misbehaving units.
#include "UnitSim.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <ctime>

using namespace korrin::sim;

// Turns the command line into one UnitOptions, starts a UnitSim from it, and then stays on the
// main thread as a signal loop while the unit does its work on its own thread. The order matters:
// options are parsed and records loaded before the unit is built, and signals are blocked before
// it starts. The loop ends when the unit reports itself finished or a stop signal comes, and both
// ways lead through Stop to the summary. Exit code 2 means a bad --find-reply, 1 a record file or
// start that failed, 0 a normal end, including one by signal.
int main(int argc, char** argv) {
    UnitOptions opt;
    // On stop the link is left leading nowhere: a missing name would send the
    // next loader run in this directory to the machine's own /dev/ttyS port.
    opt.linkOnStop = LinkOnStop::Hide;
    std::string recordsFile;
    // -1 marks the option as not given, because 0 is a valid request that passes the range check
    // and asks for no records.
    int generate = -1;
    std::string findReply;

    CLI::App app{"Simulated Korrin remote unit on a pseudo-terminal"};
    app.add_option("--link", opt.link, "Path of the link to the unit's device side")->capture_default_str();
    auto* recordsOpt = app.add_option("--records", recordsFile, "Record file whose records the unit holds");
    app.add_option("--generate", generate, "Hold N generated records at 0000, 0010, ...")
        ->check(CLI::Range(0, kMaxGeneratedRecords))
        ->excludes(recordsOpt);
    app.add_option("--store", opt.storeFile, "Write the unit's records to FILE (CR LF lines) when a download ends");
    app.add_option("--seed", opt.seed, "Seed for generated data and noise")->capture_default_str();
    app.add_option("--nak-every", opt.nakEvery, "Answer \"N\" to every k-th received block")->check(CLI::NonNegativeNumber);
    app.add_option("--drop-every", opt.dropEvery, "Do not answer every k-th received block")->check(CLI::NonNegativeNumber);
    app.add_option("--corrupt-every", opt.corruptEvery, "Corrupt the checksum of every k-th sent block")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--repeat-every", opt.repeatEvery, "Send the previous block again as every k-th sent block")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--find-reply", findReply, "Answer the find with this character instead of \"r\"");
    app.add_flag("--silent", opt.silent, "Answer nothing");
    app.add_option("--reply-delay-ms", opt.replyDelayMs, "Delay every reply by N ms")->check(CLI::NonNegativeNumber);
    app.add_flag("--noise", opt.noise, "Send noise bytes before every reply");
    app.add_flag("--no-end-ack", opt.noEndAck, "Never acknowledge the end block");
    app.add_option("--misstore-every", opt.misstoreEvery,
                   "Acknowledge every k-th data block but keep it with its last character changed")
        ->check(CLI::NonNegativeNumber);
    // At 9600, for example, a byte takes 10 / 9600 s, about 1.04 ms. A rate of 0 has no byte time,
    // so it is refused here.
    app.add_option("--line-baud", opt.lineBaud, "Pace every byte at 10 bits per byte of RATE")->check(CLI::PositiveNumber);
    app.add_flag("--busy-poll", opt.busyPoll,
                 "During transfers, poll the line instead of sleeping: answers within microseconds, "
                 "as a unit's UART would, at the cost of a core (for measurements)");
    app.add_option("--trace", opt.traceFile, "Write one line per byte crossing the line to FILE");
    app.add_option("--exit-after", opt.exitAfter, "End after N transfers (download or upload) have ended")
        ->check(CLI::NonNegativeNumber);
    app.footer(
        "Signals:\n"
        "  SIGUSR1  stop answering while the link stays: bytes are read and dropped,\n"
        "           a transfer under way is cut (not counted by --exit-after, no --store)\n"
        "  SIGUSR2  answer again, from idle\n"
        "  SIGINT, SIGTERM, SIGHUP  end the unit");
    // The macro returns from main on a parse error and also after --help, so nothing below runs in
    // those cases.
    CLI11_PARSE(app, argc, argv);

    if (!findReply.empty()) {
        // Read as a string so that the length can be checked. size() counts bytes, so one
        // non-ASCII character in UTF-8 is refused too.
        if (findReply.size() != 1) {
            std::fprintf(stderr, "korrin-unit-sim: --find-reply takes one character\n");
            return 2;
        }
        opt.findReply = findReply[0];
    }
    // Done after parsing so that --seed counts wherever it stands on the command line.
    if (generate >= 0) opt.records = GenerateRecords(generate, opt.seed);
    std::string error;
    if (!recordsFile.empty() && !LoadRecordFile(recordsFile, opt.records, error)) {
        std::fprintf(stderr, "korrin-unit-sim: %s\n", error.c_str());
        return 1;
    }

    // Signals are taken by sigtimedwait below; blocked before the unit's thread
    // starts so that it inherits the mask and never receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    UnitSim unit(opt);
    if (!unit.Start(error)) {
        std::fprintf(stderr, "korrin-unit-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("ready on %s\n", unit.LinkPath().c_str());
    // Stdout is fully buffered when it is a pipe, so without the flush a script waiting for the
    // ready line would not see it.
    std::fflush(stdout);

    const timespec pollPeriod{0, 100 * 1000 * 1000};
    while (!unit.Finished()) {
        // Gives the signal number, or -1 when 100 ms pass without one; the loop then just checks
        // Finished again.
        const int sig = sigtimedwait(&signals, nullptr, &pollPeriod);
        if (sig == SIGUSR1 || sig == SIGUSR2) {
            unit.SetAnswering(sig == SIGUSR2);
            std::printf("%s\n", sig == SIGUSR2 ? "answering again" : "not answering");
            std::fflush(stdout);
            continue;
        }
        // SIGUSR1 and SIGUSR2 were handled above, so what arrives here is SIGINT, SIGTERM or
        // SIGHUP.
        if (sig > 0) break;
    }
    unit.Stop();
    std::printf("%s\n", Summary(unit.Counters(), unit.Records().size()).c_str());
    std::fflush(stdout);
    return 0;
}
