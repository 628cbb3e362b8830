// Why a file failed, for the line the command line adds after a failure text
// about a file ("Failed to Open File", "Failed to Read File", "Failed to Write
// File at Address: ..."). The engine keeps no errno; the reason is found by a
// fresh look at the file now (open, stat, read), never from a stale errno.
#pragma once

#include <string>

namespace korrin::loader {

enum class FileUse { Read, Write };

// The path the engine's naming rule opens for fileName ("data" -> "data.txt");
// empty when the rule refuses the name.
std::string TransferFilePath(const std::string& fileName);

// "<path>: <reason>" for a file that is to be read or written as it stands.
std::string FileReason(const std::string& path, FileUse use);

// The same for a record file named as the engine names it, saying so when
// the rule changed the name or refused it.
std::string RecordFileReason(const std::string& fileName, FileUse use);

// True for the failure texts about a file that FileReason explains.
bool IsFileFailure(const std::string& text);

}  // namespace korrin::loader
