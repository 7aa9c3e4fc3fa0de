// Video recognition by MIME type and brand, and the box walk that blanks
// location metadata.
#include "ulvoxen_app/service/attachments/video_location.h"
#include "ulvoxen_app/service/attachments/iso_box_walk.h"
#include "ulvoxen_app/service/errors/app_errors.h"

#include <QByteArray>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QString>
#include <QCoroTask>

#include <algorithm>
#include <array>
#include <string_view>

namespace ulvox {
namespace {

constexpr std::int64_t kPiece = 16384;

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> choices) {
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

// The result points into the given bytes: they must outlive it and hold at least at + 4 bytes.
std::string_view fourCc(ByteView bytes, std::size_t at) {
    return {reinterpret_cast<const char*>(bytes.data()) + at, 4};
}

// Matches by extension alone, so the file need not exist and is not opened.
QString mimeOfName(const std::string& fileName) {
    static const QMimeDatabase database;
    return database.mimeTypeForFile(QString::fromStdString(fileName), QMimeDatabase::MatchExtension).name();
}

QString mimeOfContent(ByteView head) {
    static const QMimeDatabase database;
    return database
        .mimeTypeForData(QByteArray(reinterpret_cast<const char*>(head.data()), static_cast<qsizetype>(head.size())))
        .name();
}

// Leaves the size field as it is, so the box keeps its extent and the boxes after it are still
// found. A body from 100 to 40100 is zeroed in writes of 16384, 16384 and 7232 bytes. The writer
// is held by reference and must live until the task is done.
QCoro::Task<void> blank(const VideoWrite& write, std::int64_t typeAt, std::int64_t bodyStart, std::int64_t end) {
    co_await write(typeAt, toBytes("free"));
    for (auto at = bodyStart; at < end; at += kPiece) {
        co_await write(at, Bytes(static_cast<std::size_t>(std::min(kPiece, end - at)), 0));
    }
}

// The walk's fault in the words of a video.
[[noreturn]] void refuseVideoBoxes(const IsoBoxWalkError& error) {
    switch (error.fault()) {
        case IsoBoxWalkError::Fault::truncated: throw VideoPreparationException("Truncated video box");
        case IsoBoxWalkError::Fault::inconsistent: throw VideoPreparationException("Inconsistent video box");
        case IsoBoxWalkError::Fault::nestedTooDeep: throw VideoPreparationException("Video boxes nested too deeply");
    }
    throw VideoPreparationException("Inconsistent video box");
}

}  // namespace

bool isVideoAttachment(const std::string& fileName, ByteView head) {
    static const QRegularExpression audioExtension(QStringLiteral("\\.(m4a|m4b|m4p|aac|amr|mp3|wav|ogg|opus|flac)$"),
                                                   QRegularExpression::CaseInsensitiveOption);
    const auto byName = mimeOfName(fileName);
    // The name is judged before the content, so a name that says audio wins even if the bytes look
    // like a video.
    if (byName.startsWith(QStringLiteral("audio/")) ||
        audioExtension.match(QString::fromStdString(fileName)).hasMatch()) {
        return false;
    }
    if (byName.startsWith(QStringLiteral("video/")) || mimeOfContent(head).startsWith(QStringLiteral("video/"))) {
        return true;
    }
    // The brand stands in bytes 8 to 11, right after the "ftyp" type.
    if (head.size() >= 24 && fourCc(head, 4) == "ftyp") {
        return !isOneOf(fourCc(head, 8),
                        {"avif", "avis", "heic", "heix", "mif1", "msf1", "M4A ", "M4B ", "M4P ", "F4A ", "F4B "});
    }
    return false;
}

// The callbacks are taken by value so that the coroutine's frame owns them while it is suspended.
QCoro::Task<bool> removeVideoLocation(VideoRead read, std::int64_t size, VideoWrite write) {
    if (size < 12) co_return false;
    const auto head = co_await read(0, 12);
    // A file that doesn't start with "ftyp" and a listed brand is answered with false before the
    // walk begins, so nothing is written to it.
    if (head.size() < 12 || fourCc(head, 4) != "ftyp") co_return false;
    if (!isOneOf(fourCc(head, 8), {"isom", "iso2", "iso3", "iso4", "iso5", "iso6", "mp41", "mp42", "avc1", "qt  ",
                                   "3gp4", "3gp5", "3gp6", "3gp7", "3g2a", "3g2b", "M4V ", "M4VH", "MSNV", "dash"})) {
        co_return false;
    }
    IsoBoxWalk walk(size);
    bool sawMovie = false;
    bool sawMedia = false;
    while (const auto range = walk.next()) {
        const auto boxHead = co_await read(range->offset, range->length);
        IsoBox box;
        try {
            box = walk.accept(boxHead);
        } catch (const IsoBoxWalkError& error) {
            // This call always throws, so the box below is one that accept() has filled in.
            refuseVideoBoxes(error);
        }
        // Only top-level boxes count towards a complete movie; a box of the same type inside a
        // container does not.
        if (box.depth == 0 && box.type == "moov") sawMovie = true;
        if (box.depth == 0 && box.type == "mdat") sawMedia = true;
        // None of these types is a container the walk enters, so it has already stepped past the
        // box, and overwriting the body can't disturb the heads still to be read. The escape \xA9
        // is one raw byte, which keeps that type at four.
        if (write && isOneOf(box.type, {"udta", "meta", "meco", "\xA9xyz", "loci", "gps ", "uuid"})) {
            // The type sits 4 bytes into the box. With a 64-bit size, bodyStart is 16 bytes in, so
            // the long size field is not overwritten either.
            co_await blank(write, box.start + 4, box.bodyStart, box.end);
        }
    }
    // This is known only after the whole walk, when location boxes may already be blanked; a dry
    // run with an empty writer meets the same check without changing the file.
    if (!sawMovie || !sawMedia) throw VideoPreparationException("Incomplete video file");
    co_return true;
}

}  // namespace ulvox
