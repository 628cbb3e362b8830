// Texts of the loader's own (the engine has its own status texts) that the
// faces show and tests pin: one spelling each.
#pragma once

namespace korrin::loader {

inline constexpr const char* kInterruptedText = "Interrupted";
inline constexpr const char* kNoUnitText = "No Remote Unit Found";
inline constexpr const char* kParseErrorText = "Error Parsing File";
inline constexpr const char* kTempFileText = "Failed to Create a Temporary File";
inline constexpr const char* kOpenFailedText = "Failed to Open File";
inline constexpr const char* kReadFailedText = "Failed to Read File";
inline constexpr const char* kWriteFailedText = "Failed to Write File";
inline constexpr const char* kCompleteText = "Transfer Complete";
inline constexpr const char* kKeptPrefix = "The records received are kept in ";

}  // namespace korrin::loader
