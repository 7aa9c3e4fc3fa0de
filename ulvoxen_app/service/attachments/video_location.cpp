// Video recognition by MIME type and brand, and the box walk that blanks
// location metadata.
#include "ulvoxen_app/service/attachments/video_location.h"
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

std::string_view fourCc(ByteView bytes, std::size_t at) {
    return {reinterpret_cast<const char*>(bytes.data()) + at, 4};
}

std::uint64_t bigEndian(ByteView bytes, std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t index = 0; index < count; ++index) value = (value << 8) | bytes[at + index];
    return value;
}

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

struct BoxWalk {
    const VideoRead& read;
    const VideoWrite& write;
    bool sawMovie = false;
    bool sawMedia = false;
};

QCoro::Task<void> blank(const VideoWrite& write, std::int64_t typeAt, std::int64_t bodyStart, std::int64_t end) {
    co_await write(typeAt, toBytes("free"));
    for (auto at = bodyStart; at < end; at += kPiece) {
        co_await write(at, Bytes(static_cast<std::size_t>(std::min(kPiece, end - at)), 0));
    }
}

QCoro::Task<void> walk(BoxWalk& state, std::int64_t start, std::int64_t end, bool topLevel) {
    auto position = start;
    while (position < end) {
        if (end - position < 8) throw VideoPreparationException("Truncated video box");
        const auto head = co_await state.read(position, std::min<std::int64_t>(16, end - position));
        if (head.size() < 8) throw VideoPreparationException("Truncated video box");
        const auto declared = bigEndian(head, 0, 4);
        const auto type = std::string(fourCc(head, 4));
        std::int64_t header = 8;
        std::uint64_t boxSize = declared;
        if (declared == 1) {
            if (head.size() < 16) throw VideoPreparationException("Truncated video box");
            boxSize = bigEndian(head, 8, 8);
            header = 16;
        } else if (declared == 0) {
            boxSize = static_cast<std::uint64_t>(end - position);
        }
        if (boxSize < static_cast<std::uint64_t>(header) || boxSize > static_cast<std::uint64_t>(end - position)) {
            throw VideoPreparationException("Inconsistent video box");
        }
        const auto boxEnd = position + static_cast<std::int64_t>(boxSize);
        if (topLevel && type == "moov") state.sawMovie = true;
        if (topLevel && type == "mdat") state.sawMedia = true;
        if (isOneOf(type, {"moov", "trak", "mdia", "minf", "stbl"})) {
            co_await walk(state, position + header, boxEnd, false);
        } else if (isOneOf(type, {"udta", "meta", "meco", "\xA9xyz", "loci", "gps ", "uuid"}) && state.write) {
            co_await blank(state.write, position + 4, position + header, boxEnd);
        }
        position = boxEnd;
    }
}

}  // namespace

bool isVideoAttachment(const std::string& fileName, ByteView head) {
    static const QRegularExpression audioExtension(QStringLiteral("\\.(m4a|m4b|m4p|aac|amr|mp3|wav|ogg|opus|flac)$"),
                                                   QRegularExpression::CaseInsensitiveOption);
    const auto byName = mimeOfName(fileName);
    if (byName.startsWith(QStringLiteral("audio/")) ||
        audioExtension.match(QString::fromStdString(fileName)).hasMatch()) {
        return false;
    }
    if (byName.startsWith(QStringLiteral("video/")) || mimeOfContent(head).startsWith(QStringLiteral("video/"))) {
        return true;
    }
    if (head.size() >= 24 && fourCc(head, 4) == "ftyp") {
        return !isOneOf(fourCc(head, 8),
                        {"avif", "avis", "heic", "heix", "mif1", "msf1", "M4A ", "M4B ", "M4P ", "F4A ", "F4B "});
    }
    return false;
}

QCoro::Task<bool> removeVideoLocation(VideoRead read, std::int64_t size, VideoWrite write) {
    if (size < 12) co_return false;
    const auto head = co_await read(0, 12);
    if (head.size() < 12 || fourCc(head, 4) != "ftyp") co_return false;
    if (!isOneOf(fourCc(head, 8), {"isom", "iso2", "iso3", "iso4", "iso5", "iso6", "mp41", "mp42", "avc1", "qt  ",
                                   "3gp4", "3gp5", "3gp6", "3gp7", "3g2a", "3g2b", "M4V ", "M4VH", "MSNV", "dash"})) {
        co_return false;
    }
    BoxWalk state{read, write};
    co_await walk(state, 0, size, true);
    if (!state.sawMovie || !state.sawMedia) throw VideoPreparationException("Incomplete video file");
    co_return true;
}

}  // namespace ulvox
