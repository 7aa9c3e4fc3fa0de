/*
 * Turns a message record and the messaging's transfer facts into the values a file bubble shows,
 * keeping no state beyond one shared MIME database. The media type derived from the file name or
 * path feeds both the icon and the preview choice. Progress takes two steps: one function picks
 * the kind of row, another turns a transfer state into a fraction and localized texts. The preview
 * and progress decisions return at the first matching case, so the order of their checks is part
 * of the result.
 */
#include "ulvoxen_app/screens/bubbles/file_bubble_rules.h"

#include <algorithm>
#include <cmath>

#include <QMimeDatabase>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/number_format.h"

namespace ulvox {
namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// MatchExtension looks at the name alone, so the file need not exist. The database's default type
// means no match and becomes an empty string, which ends in the general file icon and, unless the
// message is a talkie clip, no preview.
std::string typeByExtension(const std::string& name) {
    static const QMimeDatabase database;
    const auto type = database.mimeTypeForFile(QString::fromStdString(name), QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault()) return {};
    return type.name().toStdString();
}

bool deliveredOrRead(const Message& message) { return message.isDelivered || message.isRead; }

// Pads to at least two digits before the locale's digits replace the ASCII ones: 7 gives 07, while
// 125 stays 125. The value must not be negative.
QString twoDigits(std::int64_t value, const NumberSymbols& symbols) {
    std::string ascii = std::to_string(value);
    if (ascii.size() < 2) ascii.insert(ascii.begin(), 2 - ascii.size(), '0');
    QString out;
    appendLocaleDigits(out, symbols, ascii);
    return out;
}

}  // namespace

// A non-empty name decides alone: "notes" with the path "a.png" yields an empty type, because the
// path is tried only when the name is missing or empty.
std::string fileMediaType(const Message& message) {
    if (message.fileName && !message.fileName->empty()) return typeByExtension(*message.fileName);
    if (message.filePath && !message.filePath->empty()) return typeByExtension(*message.filePath);
    return {};
}

QString fileIconName(const std::string& mediaType) {
    if (startsWith(mediaType, "image/")) return QStringLiteral("image");
    if (startsWith(mediaType, "audio/")) return QStringLiteral("audiotrack");
    if (startsWith(mediaType, "video/")) return QStringLiteral("movie");
    if (mediaType == "application/pdf") return QStringLiteral("picture_as_pdf");
    return QStringLiteral("insert_drive_file");
}

bool nativeMediaAvailable() { return true; }

bool isTalkieClip(const Message& message) { return message.ptt && message.fileName == kTalkieClipName; }

FilePreviewKind filePreviewKind(const Message& message, const std::string& mediaType, bool nativeMedia) {
    // An unknown size counts as 0 and so passes the image limit.
    const std::int64_t size = message.fileSize.value_or(0);
    if (size <= kFilePreviewLimit && startsWith(mediaType, "image/")) return FilePreviewKind::image;
    if (!nativeMedia) return FilePreviewKind::none;
    const bool talkie = isTalkieClip(message);
    // Must come before the audio case: a talkie clip without a digest would otherwise get a
    // player. With a digest it is audio whatever its media type says.
    if (talkie && (!message.fileHash || message.fileHash->empty())) return FilePreviewKind::talkieUnavailable;
    if (talkie || startsWith(mediaType, "audio/")) return FilePreviewKind::audio;
    if (startsWith(mediaType, "video/")) return FilePreviewKind::video;
    return FilePreviewKind::none;
}

// Delivery or reading ends the activity even if the status still says sending.
bool isActiveFile(const Message& message) {
    if (deliveredOrRead(message)) return false;
    switch (message.status) {
    case MessageStatus::pending:
    case MessageStatus::sending:
    case MessageStatus::sent:
    case MessageStatus::waitingForFile:
    case MessageStatus::downloading:
        return true;
    default:
        return false;
    }
}

FileProgressDecision decideFileProgress(const Message& message, const FileTransferFacts& facts) {
    FileProgressDecision decision;
    const MessageStatus status = message.status;
    const bool cancelled = status == MessageStatus::cancelled;
    const bool failed = status == MessageStatus::failed;
    if (message.historyOnly) return decision;
    if (facts.integrityFailed && !deliveredOrRead(message) && !cancelled) {
        decision.kind = FileProgressKind::integrityFailed;
        return decision;
    }
    const bool large = message.fileSize && *message.fileSize > kFilePreviewLimit;
    // An incoming file of 40,000,000 bytes stops here until it is accepted on this device; after
    // that the same message falls through to the transfer or active cases below.
    if (large && !message.sent && !failed && !cancelled && !deliveredOrRead(message) && !facts.acceptedLarge) {
        decision.kind = FileProgressKind::largeReceive;
        decision.stop = true;
        return decision;
    }
    if (large && message.sent && !failed && facts.awaitingAcceptance && !deliveredOrRead(message) && !cancelled) {
        decision.kind = FileProgressKind::waitingConsent;
        decision.stop = true;
        return decision;
    }
    if (!cancelled && facts.transfer &&
        (facts.transfer->status == MessageStatus::sending || facts.transfer->status == MessageStatus::downloading ||
         facts.transfer->status == MessageStatus::waitingForFile)) {
        decision.kind = FileProgressKind::progress;
        // The transfer state can still be running when the message already counts as delivered;
        // the progress then shows without a stop button.
        decision.stop = isActiveFile(message);
        return decision;
    }
    if (isActiveFile(message)) {
        decision.kind = FileProgressKind::activeRow;
        // With no transfer state, 300,000 bytes shows the notice and exactly 262,144 does not. The
        // connect button further needs an outgoing message that is still pending.
        decision.waitingFast = !facts.transfer && message.fileSize && *message.fileSize > kDirectLinkThreshold;
        decision.connect = decision.waitingFast && message.sent && status == MessageStatus::pending;
        decision.stop = true;
        return decision;
    }
    // A cancelled outgoing file shows nothing, and so does a failed one with no running transfer.
    if (!message.sent && cancelled) decision.kind = FileProgressKind::stopped;
    return decision;
}

QString progressPercentText(double progress, const AppLocalizations& texts) {
    // NaN has to be replaced first, since clamping would let it through to the rounding. A
    // progress of 0.756 gives 76 and 1.3 gives 100.
    const double kept = std::clamp(std::isnan(progress) ? 0.0 : progress, 0.0, 1.0);
    const auto percent = static_cast<std::int64_t>(std::lround(kept * 100));
    return formatDecimal(texts.localeName().toStdString(), percent) + QStringLiteral("%");
}

QString remainingTimeText(std::chrono::microseconds remaining, const AppLocalizations& texts) {
    const std::int64_t micros = std::max<std::int64_t>(remaining.count(), 0);
    // Adding 999,999 before the division rounds up: 61,000,001 microseconds become 62 seconds,
    // shown as 01:02. The isolate marks around the result keep minutes before seconds inside
    // right-to-left text.
    const std::int64_t seconds = (micros + 999'999) / 1'000'000;
    const auto& symbols = NumberSymbols::forLocale(texts.localeName().toStdString());
    return QStringLiteral("\u2066") + twoDigits(seconds / 60, symbols) + QStringLiteral(":") +
           twoDigits(seconds % 60, symbols) + QStringLiteral("\u2069");
}

FileProgressTexts fileProgressTexts(const FileTransferState& transfer, const AppLocalizations& texts) {
    FileProgressTexts out;
    const bool connecting = transfer.phase == FileTransferPhase::connecting;
    const bool verifying = transfer.phase == FileTransferPhase::verifying;
    out.indeterminate = connecting || verifying;
    out.value = std::clamp(std::isnan(transfer.progress) ? 0.0 : transfer.progress, 0.0, 1.0);
    const QString percent = progressPercentText(transfer.progress, texts);
    if (connecting) {
        out.status = texts.fileConnectingLabel();
    } else if (verifying) {
        out.status = texts.fileVerifyingLabel();
    } else if (transfer.direct) {
        out.status = texts.fileDirectSendingLabel() + QStringLiteral(" ") + percent;
    } else {
        out.status = percent;
    }
    // No time is shown while connecting or verifying, nor when less than one whole microsecond
    // remains, so a zero or negative estimate leaves the text empty.
    if (!out.indeterminate && transfer.remaining &&
        std::chrono::duration_cast<std::chrono::microseconds>(*transfer.remaining).count() >= 1) {
        out.remaining = texts.fileRemainingLabel(
            remainingTimeText(std::chrono::duration_cast<std::chrono::microseconds>(*transfer.remaining), texts));
    }
    return out;
}

}  // namespace ulvox
