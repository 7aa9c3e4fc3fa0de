// Video and picture recognition by MIME type and brand, and the cleaning of
// videos reached through callbacks.
#include "ulvoxen_app/files/metadata/media_metadata.h"

#include <QByteArray>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QString>
#include <QCoroTask>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace {

// The largest body write, which bounds the buffer needed however large a metadata box is.
constexpr std::int64_t kMetadataZeroPiece = 16384;

std::string_view metadataFourCc(ByteView bytes, std::size_t at) {
    return {reinterpret_cast<const char*>(bytes.data()) + at, 4};
}

bool metadataBrandIn(ByteView head, std::initializer_list<std::string_view> brands) {
    // The length test comes first because both four-byte reads below rely on it.
    return head.size() >= 12 && metadataFourCc(head, 4) == "ftyp" &&
           std::find(brands.begin(), brands.end(), metadataFourCc(head, 8)) != brands.end();
}

const QMimeDatabase& metadataMimeDatabase() {
    static const QMimeDatabase database;
    return database;
}

QByteArray metadataBytes(ByteView bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

bool isVideoAttachment(const std::string& fileName, ByteView head) {
    static const QRegularExpression audioExtension(QStringLiteral("\\.(m4a|m4b|m4p|aac|amr|mp3|wav|ogg|opus|flac)$"),
                                                   QRegularExpression::CaseInsensitiveOption);
    const auto name = QString::fromStdString(fileName);
    // MatchExtension judges by the name alone, so the file need not exist or be readable.
    const auto byName = metadataMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension).name();
    // Audio names are settled before the content is looked at, since an M4A file shares its
    // container with video and could be taken for one.
    if (byName.startsWith(QStringLiteral("audio/")) || audioExtension.match(name).hasMatch()) return false;
    if (byName.startsWith(QStringLiteral("video/"))) return true;
    if (metadataMimeDatabase().mimeTypeForData(metadataBytes(head)).name().startsWith(QStringLiteral("video/"))) {
        return true;
    }
    if (head.size() < 12 || metadataFourCc(head, 4) != "ftyp") return false;
    // An unlisted brand counts as video here, whereas IsoBoxWalk::accepts knows a closed list. A
    // true answer therefore does not promise that the cleaning will take the file.
    return !metadataBrandIn(head, {"avif", "avis", "heic", "heix", "mif1", "msf1", "M4A ", "M4B ", "M4P ", "F4A ",
                                   "F4B "});
}

bool isImageAttachment(std::string_view name, ByteView header) {
    const auto type = metadataMimeDatabase().mimeTypeForFileNameAndData(
        QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())), metadataBytes(header));
    if (type.name().startsWith(QStringLiteral("image/"))) return true;
    // The brand check is a second chance for files whose MIME type was not resolved to an image
    // type.
    return metadataBrandIn(header, {"avif", "avis", "heic", "heix", "hevc", "hevx", "mif1", "msf1"});
}

namespace {

// One write of the cleaning: the "free" type over a blanked box's type, or
// `zeros` bytes of zeros over part of its body.
struct MetadataPatch {
    std::int64_t offset;
    // Zero marks the type write. No body piece can have this value, because pieces are made only
    // while bytes remain.
    std::int64_t zeros;
};

// Every write that blanks the boxes, the type first, then the body in pieces.
std::vector<MetadataPatch> metadataPatches(const std::vector<IsoBox>& blanks) {
    std::vector<MetadataPatch> patches;
    for (const auto& box : blanks) {
        patches.push_back({box.start + 4, 0});
        // A box from 100 to 40108 with an 8-byte head gives the type at 104, then 16384 zeros at
        // 108, 16384 at 16492 and 7232 at 32876. An empty body gives the type write alone.
        for (auto at = box.bodyStart; at < box.end; at += kMetadataZeroPiece) {
            patches.push_back({at, std::min(kMetadataZeroPiece, box.end - at)});
        }
    }
    return patches;
}

const Bytes& metadataZeros() {
    static const Bytes zeros(static_cast<std::size_t>(kMetadataZeroPiece), 0);
    return zeros;
}

ByteView metadataPatchBytes(const MetadataPatch& patch) {
    static const Bytes freeType = toBytes("free");
    // Both sources are function-local statics, so the returned view stays valid after the call.
    return patch.zeros == 0 ? ByteView(freeType) : ByteView(metadataZeros()).first(static_cast<std::size_t>(patch.zeros));
}

[[noreturn]] void refuseVideoBoxes(const IsoBoxWalkError& error) {
    // The log keeps the walk's own reason, which the exception thrown next does not carry.
    qCDebug(lcFileStorage) << "video boxes refused:" << error.what();
    throw VideoPreparationException();
}

}  // namespace

// The callbacks are taken by value so that they live in the coroutine's frame across every wait.
QCoro::Task<bool> removeVideoLocation(VideoRead read, std::int64_t size, VideoWrite write) {
    // Returning here also keeps a negative size from reaching the walk's constructor, which would
    // throw ArgumentError.
    if (size < 12) co_return false;
    const auto head = co_await read(0, 12);
    if (head.size() < 12 || !IsoBoxWalk::accepts(head, IsoCleaning::video)) co_return false;
    IsoBoxWalk walk(size, IsoCleaning::video);
    // The whole tree is walked before anything is written, so a broken file
    // stays as it is without a walk of its own to find that out first.
    std::vector<IsoBox> blanks;
    try {
        while (const auto range = walk.next()) {
            const auto boxHead = co_await read(range->offset, range->length);
            auto box = walk.accept(boxHead);
            // Only the boxes to blank are remembered, so memory grows with their number and not
            // with the file's size.
            if (box.blank) blanks.push_back(std::move(box));
        }
        walk.finish();
    } catch (const IsoBoxWalkError& error) {
        refuseVideoBoxes(error);
    }
    // Tested after finish(), so a check without a writer still throws for a broken tree.
    if (!write) co_return true;
    for (const auto& patch : metadataPatches(blanks)) {
        const auto bytes = metadataPatchBytes(patch);
        // The writer gets its own copy, which it can hold for as long as its task runs.
        co_await write(patch.offset, Bytes(bytes.begin(), bytes.end()));
    }
    co_return true;
}

// The blocking twin of removeVideoLocation shares its walk, patch list and error translation; a
// change to the order of steps in one belongs in the other. References suffice for the callbacks
// because nothing here suspends.
bool removeVideoLocationNow(const VideoReadNow& read, std::int64_t size, const VideoWriteNow& write) {
    if (size < 12) return false;
    const auto head = read(0, 12);
    if (head.size() < 12 || !IsoBoxWalk::accepts(head, IsoCleaning::video)) return false;
    IsoBoxWalk walk(size, IsoCleaning::video);
    std::vector<IsoBox> blanks;
    try {
        while (const auto range = walk.next()) {
            // The bytes read may die with this statement, since the returned box holds its own
            // copy of the type.
            auto box = walk.accept(read(range->offset, range->length));
            if (box.blank) blanks.push_back(std::move(box));
        }
        walk.finish();
    } catch (const IsoBoxWalkError& error) {
        refuseVideoBoxes(error);
    }
    if (!write) return true;
    // The writer gets a view of the static patch bytes, without the copy the waiting form makes.
    for (const auto& patch : metadataPatches(blanks)) write(patch.offset, metadataPatchBytes(patch));
    return true;
}

}  // namespace ulvox
