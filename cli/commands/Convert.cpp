/*
 * Carries a memory image from one file format to another, and checks a single file without writing
 * anything. A conversion settles the output format and name first, refusing a folder or the input
 * itself, then works out the input format, loads the image, encodes it in memory and writes it
 * last. The stop flag is read between these steps, so an interrupt seen before the write never
 * touches the output. The check reads the file with the format its caller chose and sums up what
 * would be sent.
 */
#include "Convert.h"

#include "Commands.h"
#include "Digest.h"
#include "JobLayer.h"
#include "FileWrite.h"
#include "PathNames.h"
#include "FormatFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korrin::cli {

using formats::Format;
using formats::Image;
using formats::ReadResult;
using files::SameFile;

namespace {

// Takes at most eight digits after an optional 0x, so value cannot overflow 32 bits before the
// range test: "0x1F" gives 1 * 16 + 15 = 31. A bare "0x" keeps its x, which is no digit, and is
// refused. Leading zeros count towards the eight.
std::optional<uint32_t> ParseHex(std::string text, uint32_t max) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    if (value > max) return std::nullopt;
    return value;
}

}  // namespace

std::optional<uint8_t> ParseFill(const std::string& text) {
    // The limit makes the cast below lossless: "100" is 256 and is refused.
    const auto value = ParseHex(text, 0xFF);
    if (!value) return std::nullopt;
    return static_cast<uint8_t>(*value);
}

std::optional<uint32_t> ParseBase(const std::string& text) { return ParseHex(text, formats::kSpaceSize - 1); }


namespace {

bool NamesAFolder(const std::string& name) {
#ifdef _WIN32
    if (!name.empty() && (name.back() == '\\' || name.back() == ':')) return true;
#endif
    // A trailing slash counts even where no such folder exists; without one, a name that stat
    // cannot find is taken as a new file.
    if (!name.empty() && name.back() == '/') return true;
    struct stat st {};
    return stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty result means the name cannot serve as a record file; RunConvert then reports the
// reason.
std::string OutputName(const std::string& out, Format to) {
    if (to != Format::Records) return out;
    // A device or FIFO named as it stands is what the user means; no download reads one.
    struct stat st {};
    if (stat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return out;
    return TransferFilePath(out);
}

}  // namespace

int RunConvert(Reporter& reporter, const std::string& in, const std::string& givenOut, const FormatOptions& options,
               const volatile std::sig_atomic_t& stop) {
    // A folder, or a name ending as one, would leave a file named only by its extension.
    if (NamesAFolder(givenOut)) {
        reporter.Failure("korrin-dl: the output " + givenOut + " names a folder, not a file (see korrin-dl --help)");
        return kExitUsage;
    }
    const Format to = options.to ? *options.to : formats::FormatFromExtension(givenOut).value_or(Format::Records);
    // Record lines are named as a download names the file it reads.
    const std::string out = OutputName(givenOut, to);
    if (out.empty()) {
        reporter.Failure("korrin-dl: " + RecordFileReason(givenOut, FileUse::Write) + " (see korrin-dl --help)");
        return kExitUsage;
    }
    // Compared only after OutputName, which can make the two meet: with the input unit.txt, the
    // output "unit" becomes unit.txt for record lines.
    if (SameFile(in, out)) {
        reporter.Failure("korrin-dl: the output " + out + " is the input " + in +
                         ": write to another file (see korrin-dl --help)");
        return kExitUsage;
    }
    const auto interrupted = [&] {
        reporter.Failure(kInterruptedText);
        reporter.Detail(out + " was left as it was; no temporary file of it is left");
        return kExitInterrupted;
    };
    std::optional<Format> from = options.from ? options.from : formats::FormatFromExtension(in);
    // An unknown extension leaves from empty, which also differs from Binary, so that file is
    // judged by its content too.
    if (from != Format::Binary && !options.from) {
        // Text formats are told apart by what they hold; only a binary is known by name.
        std::string bytes;
        std::string error;
        const bool read = formats::ReadWholeFile(in, bytes, error);
        // Tested before the read's own result, so a stop during the read is reported as an
        // interrupt and not as a file error.
        if (stop != 0) return interrupted();
        if (!read) {
            reporter.Failure(error + ": " + in);
            if (IsFileFailure(error)) reporter.Detail(FileReason(in, FileUse::Read));
            return kExitFailed;
        }
        // A text file that says nothing recognisable is read by its extension, so
        // the reader names what is wrong with it (an empty .hex: "empty input").
        if (const auto guessed = formats::GuessFormat(bytes)) from = guessed;
        if (!from) {
            reporter.Failure(in + ": not Intel HEX, S-records or record lines (name the format with --from)");
            return kExitFailed;
        }
    }
    JobResult said;
    const auto loaded = LoadImage(in, in, *from, options, said);
    if (stop != 0) return interrupted();
    // A failed load skips the encoding and leaves bytes empty, so both failures end in the same
    // branch below.
    const auto bytes = loaded ? EncodeImage(*loaded, to, options, said) : std::nullopt;
    if (stop != 0) return interrupted();
    if (!bytes || !WriteWhole(out, *bytes, said, &stop)) {
        // Only a failed write is put down to the interrupt: one that completed has replaced the
        // output and is still reported as a success.
        if (stop != 0) return interrupted();
        reporter.Show(said);
        return kExitFailed;
    }
    reporter.Show(said);
    std::string what = std::string(formats::FormatTitle(*from)) + " to " + formats::FormatTitle(to) + ", " +
                       Span(*loaded->image);
    if (to == Format::Records) what += ", " + std::to_string(RowsToSend(*loaded->image)) + " records";
    reporter.Success(in + " -> " + out + ": " + what);
    return kExitOk;
}

int RunCheckFormat(Reporter& reporter, const std::string& fileName, Format format, const FormatOptions& options) {
    std::string bytes;
    std::string error;
    if (!formats::ReadWholeFile(fileName, bytes, error)) {
        reporter.Failure(error);
        if (IsFileFailure(error)) reporter.Detail(FileReason(fileName, FileUse::Read));
        return kExitFailed;
    }
    const ReadResult r = formats::Read(format, bytes, options.base);
    std::string summary = fileName + ": " + formats::FormatTitle(format);
    if (format != Format::Binary) {
        // All the file's lines, also those after a fault.
        size_t lines = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        // A last line without a newline counts too: "a\nb" has 2 lines, "a\n" has 1 and an empty
        // file has 0.
        if (!bytes.empty() && bytes.back() != '\n') ++lines;
        summary += ", " + std::to_string(lines) + (lines == 1 ? " line" : " lines");
    }
    // Content that cannot be read as the format is a finding and exits with kExitDifferent; a file
    // that cannot be read at all has already exited with kExitFailed.
    if (!r.image) {
        reporter.Info(r.error);
        reporter.Success(summary + ", 1 problem: nothing would be sent");
        return kExitDifferent;
    }
    reporter.Success(summary + ", " + Span(*r.image) + ", " + std::to_string(RowsToSend(*r.image)) +
                     " records to send, 0 problems");
    return kExitOk;
}

}  // namespace korrin::cli
