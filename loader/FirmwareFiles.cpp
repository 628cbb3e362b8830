/*
 * Converts between toolchain formats and the record files the engine works with. Before a download
 * or verify, PrepareRecordsToSend settles the format, loads the image, writes it as records into a
 * ScratchFolder and counts them; after an upload, WriteUploadAs loads the records received and
 * encodes them as asked. Failures travel back in a JobResult, and an empty optional or false tells
 * the caller to stop. The ScratchFolder must outlive the use of a converted file, since its
 * destructor removes that file unless Keep was called.
 */
#include "FirmwareFiles.h"

#include "FileReason.h"
#include "FileWrite.h"
#include "FormatFiles.h"
#include "PathNames.h"
#include "RecordScan.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace korrin::loader {

using formats::Format;
using formats::Image;
using formats::ReadResult;

namespace {

std::string Hex4(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

// A failure text, and after one about the record file the path tried and why.
JobResult FileFailure(const std::string& text, const std::string& fileName) {
    JobResult failure = Failure(Outcome::Failed, text);
    if (IsFileFailure(text)) failure.details.push_back(RecordFileReason(fileName, FileUse::Read));
    return failure;
}

}  // namespace

std::optional<Format> InputFormat(const std::string& fileName, const FormatOptions& options) {
    const std::optional<Format> format = options.from ? options.from : formats::FormatFromExtension(fileName);
    // Records becomes nullopt whether it came from options.from or from the extension, so a value
    // here means that a conversion is needed.
    if (format == Format::Records) return std::nullopt;
    return format;
}

std::string TransferredFile(const std::string& fileName, bool upload, const FormatOptions& options) {
    // For an upload only options.to counts, and without it the file is a record file whatever its
    // extension; for a download the extension can decide.
    const bool records = upload ? options.to.value_or(Format::Records) == Format::Records
                                : !InputFormat(fileName, options).has_value();
    return records ? TransferFilePath(fileName) : fileName;
}

namespace {

// What a scratch folder could not remove when it ended: on Windows, a file
// the engine still has open (an interrupted transfer's), which Windows
// keeps. Removed as the program ends, once the engine has closed it.
struct Leftovers {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    ~Leftovers() {
        // Files go first, because rmdir removes only an empty folder.
        for (const std::string& file : files) std::remove(file.c_str());
        for (const std::string& folder : folders) rmdir(folder.c_str());
    }
};

Leftovers& LeftoverScratch() {
    static Leftovers leftovers;
    return leftovers;
}

}  // namespace

ScratchFolder::~ScratchFolder() {
    if (folder.empty() || kept) return;
    bool left = false;
    for (const std::string& file : files) {
        // A missing file is no failure: NewFile only hands out a name, which may never have been
        // written.
        if (std::remove(file.c_str()) != 0 && errno != ENOENT) {
            LeftoverScratch().files.push_back(file);
            left = true;
        }
    }
    // With a file left, rmdir could not succeed and is skipped. A folder that holds something else
    // fails here and is tried once more at program end.
    if (left || rmdir(folder.c_str()) != 0) LeftoverScratch().folders.push_back(folder);
}

std::string ScratchFolder::NewRecordFile() {
    // Successive calls give records.txt, records-2.txt, records-3.txt. Names from NewFile are
    // counted too, so a number can be skipped.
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
        // mkdtemp replaces the six X's in place, so the pattern must be writable and holds the
        // real name afterwards.
        std::string pattern = files::NameOfPath(parent / "korrin-dl-XXXXXX");
        if (mkdtemp(pattern.data()) == nullptr) {
            error = files::NameOfPath(parent) + ": " + std::strerror(errno);
            return "";
        }
        // Set only once the folder exists: the destructor takes a non-empty name for a folder it
        // has to remove, and after a failure the next call tries again.
        folder = pattern;
    }
    // Nothing is created here. The name is listed beforehand so that whatever is written there
    // later is removed with the folder.
    return files.emplace_back(folder + "/" + name);
}

std::optional<std::string> ScratchFolder::NewRecordFile(JobResult& failure) {
    std::string path = NewRecordFile();
    if (!path.empty()) return path;
    failure = Failure(Outcome::Failed, kTempFileText, {error});
    return std::nullopt;
}

std::optional<ReadResult> LoadImage(const std::string& fileName, const std::string& label, Format format,
                                    const FormatOptions& options, JobResult& failure) {
    formats::FileRead file = formats::ReadFormatFile(fileName, format, options.base);
    if (!file.fileError.empty()) {
        failure = Failure(Outcome::Failed, file.fileError + ": " + label);
        failure.status = file.fileError;
        if (IsFileFailure(file.fileError)) failure.details.push_back(FileReason(fileName, FileUse::Read));
        return std::nullopt;
    }
    // The file could be read but gave no image: the reader's own error goes into the text, and the
    // status line gets the fixed short form.
    if (!file.read.image) {
        failure = Failure(Outcome::Failed, label + ": " + file.read.error);
        failure.status = kParseErrorText;
        return std::nullopt;
    }
    // A member of a local is not moved on return by itself; without std::move the whole result
    // would be copied.
    return std::move(file.read);
}

std::optional<std::string> EncodeImage(const ReadResult& read, Format format, const FormatOptions& options,
                                       JobResult& said) {
    // Intel HEX and S-records hold only the bytes set: there is nothing to fill.
    if ((format == Format::IntelHex || format == Format::Srec) && options.fillGiven) {
        said.notes.push_back(std::string("--fill has no effect on ") + formats::FormatTitle(format) +
                             " output: it holds only the bytes set");
    }
    std::string error;
    auto bytes = formats::Encode(*read.image, format, options.base, options.fill, read.start, error);
    if (!bytes) {
        // Only outcome and text are set, because assigning a fresh Failure would lose the note
        // made above.
        said.outcome = Outcome::Failed;
        said.text = error;
    }
    return bytes;
}

bool WriteWhole(const std::string& fileName, const std::string& bytes, JobResult& failure,
                const volatile std::sig_atomic_t* stop) {
    files::WriteFailure written;
    if (files::WriteFileWhole(fileName, bytes, written, stop)) return true;
    // Looked at only after the write failed, so a stop that arrives once the file is whole still
    // counts as success.
    if (stop != nullptr && *stop != 0) return false;
    failure = Failure(Outcome::Failed, std::string(kWriteFailedText) + ": " + fileName,
                      {files::WriteFailureText(fileName, written)});
    failure.status = kWriteFailedText;
    return false;
}

std::string Span(const Image& image) {
    return std::to_string(image.Count()) + " bytes set from " + Hex4(image.Lowest()) + " to " + Hex4(image.Highest());
}

// Counts from address 0, so unset rows below the data are included. With rows of 16 bytes, a
// highest address of 00FF gives 255 / 16 + 1 = 16 records, even if the lowest is 00F0.
uint32_t RowsToSend(const Image& image) { return image.Highest() / formats::kRowBytes + 1; }

JobResult PrepareRecordsToSend(const std::string& fileName, const FormatOptions& options, ScratchFolder& scratch,
                               bool forVerify, RecordsToSend& records, const std::string& shownName) {
    JobResult said;
    records.file = fileName;
    if (const std::optional<Format> format = InputFormat(fileName, options)) {
        // Only texts use the shown name; the file is still opened as fileName.
        const std::string shown = shownName.empty() ? fileName : shownName;
        const auto loaded = LoadImage(fileName, shown, *format, options, said);
        if (!loaded) return said;
        const auto made = scratch.NewRecordFile(said);
        if (!made) return said;
        files::WriteFailure failure;
        if (!files::WriteFileWhole(*made, formats::WriteRecords(*loaded->image, options.fill), failure)) {
            return Failure(Outcome::Failed, kTempFileText, {files::WriteFailureText(*made, failure)});
        }
        said.notes.push_back(shown + ": " + formats::FormatTitle(*format) + ", " + Span(*loaded->image) + ": " +
                             std::to_string(RowsToSend(*loaded->image)) + " records from 0000");
        records.file = *made;
    }
    // Read before any unit is looked for, so a missing file fails at once and
    // never starts a search that may not end.
    const SentRecords sent = CountSentRecords(records.file);
    if (!sent.opened) return FileFailure(kOpenFailedText, records.file);
    if (sent.readError) return FileFailure(kReadFailedText, records.file);
    if (forVerify && sent.parseError) return Failure(Outcome::Failed, kParseErrorText);
    records.count = sent.count;
    return said;
}

JobResult WriteUploadAs(const std::string& recordFile, const std::string& fileName, const FormatOptions& options) {
    JobResult said;
    const auto loaded = LoadImage(recordFile, "records received", Format::Records, options, said);
    if (!loaded) return said;
    const Format format = options.to.value_or(Format::Records);
    const auto bytes = EncodeImage(*loaded, format, options, said);
    if (!bytes) return said;
    // No stop flag is passed, so false here comes with the failure filled in.
    if (!WriteWhole(fileName, *bytes, said)) return said;
    // The outcome needs no setting: a new JobResult starts as Complete, and each failure above has
    // already returned.
    said.text = kCompleteText;
    said.details.push_back(fileName + ": " + formats::FormatTitle(format) + ", " + Span(*loaded->image));
    return said;
}

}  // namespace korrin::loader
