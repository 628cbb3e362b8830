#include "Convert.h"

#include "Commands.h"
#include "Digest.h"
#include "FileReason.h"
#include "FileWrite.h"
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

namespace korrin::cli {

using formats::Format;
using formats::Image;
using formats::ReadResult;
using files::SameFile;
using files::WriteFailure;
using files::WriteFailureText;
using files::WriteFileWhole;

namespace {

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

// Reports a failure itself.
bool WriteOutput(Reporter& reporter, const std::string& fileName, const std::string& bytes,
                 const volatile std::sig_atomic_t* stop = nullptr) {
    WriteFailure failure;
    if (WriteFileWhole(fileName, bytes, failure, stop)) return true;
    if (stop != nullptr && *stop != 0) return false;  // the caller says it was interrupted
    reporter.Failure("Failed to Write File: " + fileName);
    reporter.Detail(WriteFailureText(fileName, failure));
    return false;
}

std::string Hex4(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

// Reads and converts; reports a failure itself.
// label names the file in messages.
std::optional<ReadResult> Load(Reporter& reporter, const std::string& fileName, const std::string& label,
                               Format format, const FormatOptions& options) {
    formats::FileRead file = formats::ReadFormatFile(fileName, format, options.base);
    if (!file.fileError.empty()) {
        reporter.Failure(file.fileError + ": " + label);
        if (IsFileFailure(file.fileError)) reporter.Detail(FileReason(fileName, FileUse::Read));
        return std::nullopt;
    }
    ReadResult& r = file.read;
    if (!r.image) {
        reporter.Failure(label + ": " + r.error);
        return std::nullopt;
    }
    return r;
}

std::optional<std::string> Encode(Reporter& reporter, const ReadResult& read, Format format, const FormatOptions& options) {
    // Intel HEX and S-records hold only the bytes set: there is nothing to fill.
    if ((format == Format::IntelHex || format == Format::Srec) && options.fillGiven) {
        reporter.Note(std::string("--fill has no effect on ") + formats::FormatTitle(format) +
                      " output: it holds only the bytes set");
    }
    std::string error;
    auto bytes = formats::Encode(*read.image, format, options.base, options.fill, read.start, error);
    if (!bytes) reporter.Failure(error);
    return bytes;
}

std::string Span(const Image& image) {
    return std::to_string(image.Count()) + " bytes set from " + Hex4(image.Lowest()) + " to " + Hex4(image.Highest());
}

uint32_t RowsToSend(const Image& image) { return image.Highest() / formats::kRowBytes + 1; }

}  // namespace

std::optional<uint8_t> ParseFill(const std::string& text) {
    const auto value = ParseHex(text, 0xFF);
    if (!value) return std::nullopt;
    return static_cast<uint8_t>(*value);
}

std::optional<uint32_t> ParseBase(const std::string& text) { return ParseHex(text, formats::kSpaceSize - 1); }

std::optional<Format> InputFormat(const std::string& fileName, const FormatOptions& options) {
    const std::optional<Format> format = options.from ? options.from : formats::FormatFromExtension(fileName);
    if (format == Format::Records) return std::nullopt;
    return format;
}

std::string TransferredFile(const std::string& fileName, bool upload, const FormatOptions& options) {
    const bool records = upload ? options.to.value_or(Format::Records) == Format::Records
                                : !InputFormat(fileName, options).has_value();
    return records ? TransferFilePath(fileName) : fileName;
}

ScratchFolder::~ScratchFolder() {
    if (folder.empty() || kept) return;
    for (const std::string& file : files) std::remove(file.c_str());
    rmdir(folder.c_str());
}

std::string ScratchFolder::NewRecordFile() {
    return NewFile(files.empty() ? "records.txt" : "records-" + std::to_string(files.size() + 1) + ".txt");
}

std::string ScratchFolder::NewFile(const std::string& name) {
    if (folder.empty()) {
        std::error_code ec;
        const std::filesystem::path parent = std::filesystem::temp_directory_path(ec);
        if (ec) {
            const char* tmpdir = std::getenv("TMPDIR");
            error = std::string("TMPDIR=") + (tmpdir != nullptr ? tmpdir : "") + ": " + ec.message();
            return "";
        }
        std::string pattern = (parent / "korrin-dl-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            error = parent.string() + ": " + std::strerror(errno);
            return "";
        }
        folder = pattern;
    }
    return files.emplace_back(folder + "/" + name);
}

std::optional<std::string> ScratchFolder::NewRecordFile(Reporter& reporter) {
    std::string path = NewRecordFile();
    if (!path.empty()) return path;
    reporter.Failure("Failed to Create a Temporary File");
    reporter.Detail(error);
    return std::nullopt;
}

std::optional<std::string> RecordFileToSend(Reporter& reporter, const std::string& fileName,
                                            const FormatOptions& options, ScratchFolder& scratch,
                                            const std::string& shownName) {
    const std::string shown = shownName.empty() ? fileName : shownName;
    const std::optional<Format> format = InputFormat(fileName, options);
    if (!format) return fileName;
    const auto loaded = Load(reporter, fileName, shown, *format, options);
    if (!loaded) return std::nullopt;
    const auto made = scratch.NewRecordFile(reporter);
    if (!made) return std::nullopt;
    const std::string& path = *made;
    WriteFailure failure;
    if (!WriteFileWhole(path, formats::WriteRecords(*loaded->image, options.fill), failure)) {
        reporter.Failure("Failed to Create a Temporary File");
        reporter.Detail(WriteFailureText(path, failure));
        return std::nullopt;
    }
    reporter.Note(shown + ": " + formats::FormatTitle(*format) + ", " + Span(*loaded->image) + ": " +
                  std::to_string(RowsToSend(*loaded->image)) + " records from 0000");
    return path;
}

namespace {
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
}  // namespace

std::optional<Snapshot> TakeSnapshot(const std::string& fileName, ScratchFolder& scratch, std::string& error) {
    FilePtr in(std::fopen(fileName.c_str(), "rb"));
    if (!in) {
        error = RecordFileReason(fileName, FileUse::Read);
        return std::nullopt;
    }
    Snapshot snapshot;
    snapshot.path = scratch.NewFile("given-" + std::filesystem::path(fileName).filename().string());
    if (snapshot.path.empty()) {
        error = scratch.Error();
        return std::nullopt;
    }
    FilePtr out(std::fopen(snapshot.path.c_str(), "wb"));
    if (!out) {
        error = snapshot.path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    files::Sha256 sum;
    char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
        sum.Add(buffer, n);
        if (std::fwrite(buffer, 1, n, out.get()) != n) {
            error = snapshot.path + ": " + std::strerror(errno);
            return std::nullopt;
        }
    }
    if (std::ferror(in.get())) {
        error = RecordFileReason(fileName, FileUse::Read);
        return std::nullopt;
    }
    if (std::fclose(out.release()) != 0) {
        error = snapshot.path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    snapshot.sha256 = sum.Hex();
    return snapshot;
}

bool WriteUploadAs(Reporter& reporter, const std::string& recordFile, const std::string& fileName,
                   const FormatOptions& options) {
    const auto loaded = Load(reporter, recordFile, "records received", Format::Records, options);
    if (!loaded) return false;
    const Format format = options.to.value_or(Format::Records);
    const auto bytes = Encode(reporter, *loaded, format, options);
    if (!bytes || !WriteOutput(reporter, fileName, *bytes)) return false;
    reporter.Success("Transfer Complete");
    reporter.Success(fileName + ": " + formats::FormatTitle(format) + ", " + Span(*loaded->image));
    return true;
}

namespace {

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
    const Format to = options.to ? *options.to : formats::FormatFromExtension(givenOut).value_or(Format::Records);
    // Record lines are named as a download names the file it reads.
    const std::string out = OutputName(givenOut, to);
    if (out.empty()) {
        reporter.Failure("korrin-dl: " + RecordFileReason(givenOut, FileUse::Write) + " (see korrin-dl --help)");
        return kExitUsage;
    }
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
    if (from != Format::Binary && !options.from) {
        // Text formats are told apart by what they hold; only a binary is known by name.
        std::string bytes;
        std::string error;
        const bool read = formats::ReadWholeFile(in, bytes, error);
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
    const auto loaded = Load(reporter, in, in, *from, options);
    if (stop != 0) return interrupted();
    if (!loaded) return kExitFailed;
    const auto bytes = Encode(reporter, *loaded, to, options);
    if (stop != 0) return interrupted();
    if (!bytes) return kExitFailed;
    if (!WriteOutput(reporter, out, *bytes, &stop)) return stop != 0 ? interrupted() : kExitFailed;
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
        if (!bytes.empty() && bytes.back() != '\n') ++lines;
        summary += ", " + std::to_string(lines) + (lines == 1 ? " line" : " lines");
    }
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
