// Attachment sources: a file picked for sending, with its name, its length
// and ranged or whole reads. A plain picked file is named after the last
// part of its path; NamedPathFile and NamedMemoryFile carry their own name.
// A stored attachment is read through OwnedAttachmentSource
// (owned_attachment_source.h).
#pragma once

#include <cstdint>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class AttachmentSource {
public:
    virtual ~AttachmentSource();

    virtual std::string name() const = 0;
    virtual QCoro::Task<std::int64_t> length() const = 0;
    // The bytes from start up to end (exclusive), fewer at the end of the file.
    virtual QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) const = 0;
    virtual QCoro::Task<Bytes> readAsBytes() const = 0;
};

// A file on disk. FormatError "Unreadable attachment" when it cannot be read.
class PathAttachmentSource : public AttachmentSource {
public:
    explicit PathAttachmentSource(std::string path);
    std::string name() const override;
    const std::string& path() const { return m_path; }
    QCoro::Task<std::int64_t> length() const override;
    QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) const override;
    QCoro::Task<Bytes> readAsBytes() const override;

private:
    std::string m_path;
};

class NamedPathFile : public PathAttachmentSource {
public:
    NamedPathFile(std::string path, std::string name);
    std::string name() const override { return m_name; }

private:
    std::string m_name;
};

class NamedMemoryFile : public AttachmentSource {
public:
    NamedMemoryFile(Bytes bytes, std::string name);
    std::string name() const override { return m_name; }
    const Bytes& bytes() const { return m_bytes; }
    QCoro::Task<std::int64_t> length() const override;
    QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) const override;
    QCoro::Task<Bytes> readAsBytes() const override;

private:
    Bytes m_bytes;
    std::string m_name;
};

}  // namespace ulvox
