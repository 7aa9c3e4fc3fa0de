/*
 * Reads attachment content either from a path or from bytes held in memory. The path source keeps
 * no open file: each call opens or queries the path anew, so length and reads reflect the file as
 * it is at that moment. The memory source answers from its own copy, which does not change between
 * calls. Reads return fresh buffers that the caller owns.
 */
#include "ulvoxen_app/files/attachments/attachment_source.h"

#include <algorithm>
#include <utility>

#include <QFile>
#include <QString>
#include <QCoroTask>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

constexpr const char* kUnreadable = "Unreadable attachment";

Bytes sourceBytesOf(const QByteArray& data) { return Bytes(data.begin(), data.end()); }

}  // namespace

AttachmentSource::~AttachmentSource() = default;

PathAttachmentSource::PathAttachmentSource(std::string path) : m_path(std::move(path)) {}

// "/a/b.txt" gives "b.txt", and a path without a slash is returned whole.
std::string PathAttachmentSource::name() const {
    const auto slash = m_path.rfind('/');
    return slash == std::string::npos ? m_path : m_path.substr(slash + 1);
}

QCoro::Task<std::int64_t> PathAttachmentSource::length() const {
    QFile file(QString::fromStdString(m_path));
    // QFile reports size 0 for a missing file, which would otherwise pass as an empty attachment.
    if (!file.exists()) throw FormatError(kUnreadable);
    co_return static_cast<std::int64_t>(file.size());
}

QCoro::Task<Bytes> PathAttachmentSource::read(std::int64_t start, std::int64_t end) const {
    QFile file(QString::fromStdString(m_path));
    if (!file.open(QIODevice::ReadOnly) || start < 0 || !file.seek(start)) throw FormatError(kUnreadable);
    // end - start only once end lies past start, so it cannot overflow.
    co_return sourceBytesOf(file.read(end > start ? end - start : 0));
}

QCoro::Task<Bytes> PathAttachmentSource::readAsBytes() const {
    QFile file(QString::fromStdString(m_path));
    if (!file.open(QIODevice::ReadOnly)) throw FormatError(kUnreadable);
    co_return sourceBytesOf(file.readAll());
}

NamedPathFile::NamedPathFile(std::string path, std::string name)
    : PathAttachmentSource(std::move(path)), m_name(std::move(name)) {}

NamedMemoryFile::NamedMemoryFile(Bytes bytes, std::string name) : m_bytes(std::move(bytes)), m_name(std::move(name)) {}

QCoro::Task<std::int64_t> NamedMemoryFile::length() const { co_return static_cast<std::int64_t>(m_bytes.size()); }

QCoro::Task<Bytes> NamedMemoryFile::read(std::int64_t start, std::int64_t end) const {
    const auto size = static_cast<std::int64_t>(m_bytes.size());
    // Out-of-range bounds are clamped, not refused as a negative start is for a path. With 10
    // bytes, (-3, 4) gives 0 to 4, (8, 20) gives 8 to 10, and (6, 2) gives nothing.
    const auto from = std::clamp<std::int64_t>(start, 0, size);
    const auto to = std::clamp<std::int64_t>(end, from, size);
    co_return Bytes(m_bytes.begin() + from, m_bytes.begin() + to);
}

QCoro::Task<Bytes> NamedMemoryFile::readAsBytes() const { co_return m_bytes; }

}  // namespace ulvox
