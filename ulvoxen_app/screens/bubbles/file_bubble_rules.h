// The file bubble's rules: which preview a stored file gets (an image under
// the preview limit, an inline audio player, a play button for a video),
// the icon of its media type, and what its progress indicator shows for the
// message and the messaging's transfer state, first match winning. Plain
// values in and out, so the tables can be checked without a screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <QString>

#include "ulvoxen_app/messaging/files/private_files.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

class AppLocalizations;

// A file of at most this size, or of unknown size, may be shown as an
// image; above it a file is large (its receiver accepts it first) and its
// bytes are never read for a preview.
inline constexpr std::int64_t kFilePreviewLimit = 33'554'432;
// An active file above this size with no transfer state yet waits for a
// direct connection.
inline constexpr std::int64_t kDirectLinkThreshold = 262'144;
inline constexpr const char* kTalkieClipName = "talkie.opus";

enum class FilePreviewKind : std::uint8_t { none, image, talkieUnavailable, audio, video };

// The media type looked up by extension from the file name, else the path;
// empty when the extension is unknown.
std::string fileMediaType(const Message& message);
// "image", "audio_file", "movie", "picture_as_pdf" or "insert_drive_file".
QString fileIconName(const std::string& mediaType);
// Whether the system plays media itself; the desktop build takes the
// branch of the system it was written for, where it does.
bool nativeMediaAvailable();
bool isTalkieClip(const Message& message);
// What shows below the file row of a message that has a path.
FilePreviewKind filePreviewKind(const Message& message, const std::string& mediaType, bool nativeMedia);

// What the messaging knows of one file besides its record.
struct FileTransferFacts {
    std::optional<FileTransferState> transfer;
    bool integrityFailed = false;
    // A large incoming file the user accepted on this device.
    bool acceptedLarge = false;
    // A large outgoing file that waits for the recipient's acceptance.
    bool awaitingAcceptance = false;
};

enum class FileProgressKind : std::uint8_t {
    nothing,
    integrityFailed,
    largeReceive,
    waitingConsent,
    progress,
    activeRow,
    stopped,
};

struct FileProgressDecision {
    FileProgressKind kind = FileProgressKind::nothing;
    // Of the active row: the direct-connection notice and the connect button.
    bool waitingFast = false;
    bool connect = false;
    // The stop button (large receive, waiting consent, an active file).
    bool stop = false;
};

bool isActiveFile(const Message& message);
FileProgressDecision decideFileProgress(const Message& message, const FileTransferFacts& facts);

// The progress view's texts: the status line and the remaining time.
struct FileProgressTexts {
    bool indeterminate = false;
    double value = 0;
    QString status;
    QString remaining;
};
FileProgressTexts fileProgressTexts(const FileTransferState& transfer, const AppLocalizations& texts);
// The remaining time rounded up to whole seconds as minutes ":" seconds,
// each of at least two digits in the locale's digits, minutes not capped,
// between a left-to-right isolate and its pop.
QString remainingTimeText(std::chrono::microseconds remaining, const AppLocalizations& texts);
// The progress, kept between 0 and 1, as a whole percentage in the locale.
QString progressPercentText(double progress, const AppLocalizations& texts);

}  // namespace ulvox
