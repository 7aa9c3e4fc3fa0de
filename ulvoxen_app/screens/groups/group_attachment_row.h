// GroupAttachmentRowModel: the attachment of one group post as its bubble
// shows it: the conversation views' tile (name, size, status line,
// progress, saving) and, once the file is complete on this device and is a
// picture, its preview. The state reads as one word: "progress" while the
// file arrives or is checked, "complete", "stopped" or "failed". The
// preview is decoded off the event loop from the complete file, once per
// path; a preview that cannot be read or decoded leaves the tile alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtQml/qqmlregistration.h>
#include <QCoroFwd>
#include <QImage>
#include <QObject>
#include <QString>
#include <QVariant>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/screens/conversation/group_attachment_tile_model.h"

namespace ulvox {

class GroupAttachment;

class GroupAttachmentRowModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the group conversation for each attachment row")
    Q_PROPERTY(QObject* tile READ tileObject CONSTANT)
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(bool hasPreview READ hasPreview NOTIFY changed)
    Q_PROPERTY(QVariant previewImage READ previewImage NOTIFY changed)
    Q_PROPERTY(double previewAspect READ previewAspect NOTIFY changed)
    Q_PROPERTY(QString previewLabel READ previewLabel NOTIFY changed)
public:
    // The picture at the complete file's path, scaled for a bubble; a null
    // image when it does not decode.
    using PreviewReader = std::function<QCoro::Task<QImage>(std::string path)>;

    GroupAttachmentRowModel(std::unique_ptr<GroupAttachmentTileModel> tile, PreviewReader preview,
                            QObject* parent = nullptr);
    ~GroupAttachmentRowModel() override;

    // The post this row shows; the same post again changes nothing.
    void setPost(std::string groupId, std::string postId, const GroupAttachment& attachment, bool mine);

    GroupAttachmentTileModel& tile() const { return *m_tile; }
    QObject* tileObject() const { return m_tile.get(); }
    QString state() const;
    bool hasPreview() const { return !m_image.isNull(); }
    QVariant previewImage() const { return m_image.isNull() ? QVariant() : QVariant(m_image); }
    double previewAspect() const;
    QString previewLabel() const { return m_tile->fileName(); }

Q_SIGNALS:
    void changed();

private:
    void tileChanged();
    QCoro::Task<void> decode(std::string path, std::uint64_t generation);

    std::unique_ptr<GroupAttachmentTileModel> m_tile;
    PreviewReader m_preview;
    std::string m_groupId;
    std::string m_postId;
    bool m_picture = false;
    // The path the preview was asked for, and its answer.
    std::optional<std::string> m_previewPath;
    QImage m_image;
    std::uint64_t m_generation = 0;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

// Whether a descriptor names a picture: its MIME type, else its name.
bool groupAttachmentIsPicture(const GroupAttachment& attachment);

}  // namespace ulvox
