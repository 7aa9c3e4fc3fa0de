// The check every finished recording passes before the recorder hands it
// on: a whole MPEG-4 file (every box inside the file, a movie index and a
// media data box) whose tracks hold at least one sample. A writer that
// stopped before it finished the file, or a capture that never received
// sound, leaves a file that players refuse ("This file is corrupt", "no
// playable streams"); such a file is never sent.
#pragma once

#include <string>

namespace ulvox {

inline constexpr const char* kRecordingIncomplete = "Recording is not a complete MPEG-4 file";
inline constexpr const char* kRecordingSilent = "Recording holds no sound";

// FormatError kRecordingIncomplete for a file that is missing, unreadable,
// of another kind, cut short or without its index; kRecordingSilent for a
// complete file whose tracks hold no sample. Reads box heads only, so a
// crafted file costs at most the box walk's bound.
void requireCompleteRecording(const std::string& path);

}  // namespace ulvox
