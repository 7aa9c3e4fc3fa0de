/*
 * Adds a decoded picture preview to a group post's attachment tile and reduces the tile's status
 * to one word for QML. Each change of the tile runs tileChanged, which starts a decode once a
 * picture is complete and drops the image when the file goes. A generation counter ties each
 * decode to the post and path it was started for, so late answers are discarded.
 */
#include "ulvoxen_app/screens/groups/group_attachment_row.h"

#include <exception>
#include <utility>

#include <QCoroTask>
#include <QMimeDatabase>
#include <QQmlEngine>
#include <QtDebug>

#include "ulvox_protocol/groups/group_attachment.h"

namespace ulvox {

bool groupAttachmentIsPicture(const GroupAttachment& attachment) {
    if (attachment.ptt()) return false;
    // A stated MIME type decides alone: "application/pdf" with the name photo.png is not a
    // picture. Only without a type does the extension count, and then photo.png is one.
    if (attachment.mimeType())
        return QString::fromStdString(*attachment.mimeType()).startsWith(QLatin1String("image/"));
    const QMimeType type =
        QMimeDatabase().mimeTypeForFile(QString::fromStdString(attachment.fileName()), QMimeDatabase::MatchExtension);
    return type.isValid() && type.name().startsWith(QLatin1String("image/"));
}

GroupAttachmentRowModel::GroupAttachmentRowModel(std::unique_ptr<GroupAttachmentTileModel> tile, PreviewReader preview,
                                                 QObject* parent)
    : QObject(parent), m_tile(std::move(tile)), m_preview(std::move(preview)) {
    // QML reads the tile through this row; it stays this row's to delete.
    QQmlEngine::setObjectOwnership(m_tile.get(), QQmlEngine::CppOwnership);
    connect(m_tile.get(), &GroupAttachmentTileModel::changed, this, &GroupAttachmentRowModel::tileChanged);
}

// Expires the marker before the members are destroyed, so a decode that resumes from here on
// returns without touching them.
GroupAttachmentRowModel::~GroupAttachmentRowModel() { m_alive.reset(); }

void GroupAttachmentRowModel::setPost(std::string groupId, std::string postId, const GroupAttachment& attachment,
                                      bool mine) {
    if (groupId != m_groupId || postId != m_postId) {
        // Makes a decode still running for the previous post stale.
        ++m_generation;
        m_previewPath.reset();
        m_image = QImage();
    }
    m_groupId = groupId;
    m_postId = postId;
    // Set before the tile gets the post, because a change it signals from inside setPost runs
    // tileChanged, which reads this.
    m_picture = groupAttachmentIsPicture(attachment);
    const bool talkie = attachment.ptt() && attachment.talkieOpus().has_value();
    m_tile->setPost(std::move(groupId), std::move(postId),
                    {attachment.fileName(), attachment.fileHash(), attachment.fileSize(), attachment.ptt(), talkie},
                    mine);
}

QString GroupAttachmentRowModel::state() const {
    switch (m_tile->face().status) {
        case GroupAttachmentStatus::unavailable: return QStringLiteral("failed");
        case GroupAttachmentStatus::stopped: return QStringLiteral("stopped");
        case GroupAttachmentStatus::save: return QStringLiteral("complete");
        case GroupAttachmentStatus::waiting:
        case GroupAttachmentStatus::verifying: break;
    }
    return QStringLiteral("progress");
}

double GroupAttachmentRowModel::previewAspect() const {
    // Height over width: 400 by 300 gives 0.75, and 0 means there is no picture.
    return m_image.isNull() || m_image.width() <= 0 ? 0.0 : static_cast<double>(m_image.height()) / m_image.width();
}

void GroupAttachmentRowModel::tileChanged() {
    const std::optional<std::string> path = m_tile->filePath();
    const bool complete = m_tile->face().status == GroupAttachmentStatus::save && path;
    if (complete && m_picture && m_preview && m_previewPath != path) {
        // Stored before the decode starts, so further changes with the same path do not start
        // another, even after a failed one.
        m_previewPath = path;
        m_image = QImage();
        // If path A starts as generation 4 and path B as 5, A's late answer no longer matches and
        // is dropped.
        const std::uint64_t generation = ++m_generation;
        m_tasks.start([this, path = *path, generation]() { return decode(path, generation); },
                      "group attachment preview");
    } else if (!complete && m_previewPath) {
        // The file went (stopped, erased): so does its picture.
        ++m_generation;
        m_previewPath.reset();
        m_image = QImage();
    }
    Q_EMIT changed();
}

QCoro::Task<void> GroupAttachmentRowModel::decode(std::string path, std::uint64_t generation) {
    const std::weak_ptr<const int> alive = m_alive;
    QImage image;
    try {
        auto reading = m_preview(std::move(path));
        image = co_await reading;
    } catch (const std::exception& error) {
        qDebug("A group attachment's preview was not made: %s", error.what());
    }
    // The marker is tested first, since m_generation may be read only while the row exists.
    if (alive.expired() || generation != m_generation) co_return;
    m_image = std::move(image);
    Q_EMIT changed();
}

}  // namespace ulvox
