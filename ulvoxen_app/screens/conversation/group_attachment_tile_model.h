// GroupAttachmentTileModel: the attachment of a group post inside its
// bubble: what it is, how big, how far its transfer has come, and once the
// file is complete here a tap that saves it. It follows the group media
// service's presentation revision; saving is single-flight, re-checks after
// every wait that the tile, the visible content and the post are unchanged,
// and marks another member's post read only once its file was saved.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/media/ports/group_media_presentations.h"
#include "ulvoxen_app/screens/conversation/group_attachment_rules.h"

namespace ulvox {

class AppServices;
class AppUi;
class AttachmentStore;

class GroupAttachmentTileModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString fileName READ fileName NOTIFY changed)
    Q_PROPERTY(QString sizeText READ sizeText NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool voice READ voice NOTIFY changed)
    Q_PROPERTY(bool showsProgress READ showsProgress NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString progressLabel READ progressLabel NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    Q_PROPERTY(bool hasTalkiePlayer READ hasTalkiePlayer NOTIFY changed)
public:
    // Asks where to save and writes the bytes; true only when written.
    using Saver = std::function<QCoro::Task<bool>(Bytes bytes, std::string fileName, std::string title,
                                                  std::function<bool()> current)>;
    struct Attachment {
        std::string fileName;
        std::string fileHash;
        std::int64_t fileSize = 0;
        bool ptt = false;
        bool talkie = false;
    };

    explicit GroupAttachmentTileModel(QObject* parent = nullptr);
    ~GroupAttachmentTileModel() override;

    void attach(AppServices& services, Saver saver);
    // A different group or post forgets the presentation and asks again.
    void setPost(std::string groupId, std::string postId, Attachment attachment, bool mine);

    QString title() const;
    QString fileName() const { return QString::fromStdString(m_attachment.fileName); }
    QString sizeText() const;
    QString statusText() const;
    bool voice() const { return m_attachment.ptt; }
    bool showsProgress() const { return face().showsProgress; }
    double progress() const { return face().progress; }
    QString progressLabel() const { return m_texts ? m_texts->messageWaitingFileLabel() : QString(); }
    bool canSave() const;
    bool hasTalkiePlayer() const;
    bool saving() const { return m_saving; }
    GroupAttachmentFace face() const;
    // The complete file on this device, once the service presents one.
    std::optional<std::string> filePath() const {
        return m_presentation ? m_presentation->filePath : std::nullopt;
    }

    Q_INVOKABLE void tap();
    void refresh();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> ask(int revision);
    QCoro::Task<void> save();

    std::shared_ptr<GroupMediaPresentations> m_media;
    std::shared_ptr<AttachmentStore> m_store;
    std::shared_ptr<AppUi> m_ui;
    Saver m_saver;
    std::optional<AppLocalizations> m_texts;
    std::string m_groupId;
    std::string m_postId;
    Attachment m_attachment;
    bool m_mine = false;
    std::optional<int> m_askedRevision;
    std::optional<GroupAttachmentPresentation> m_presentation;
    bool m_failed = false;
    bool m_saving = false;
    std::uint64_t m_postGeneration = 0;
    std::shared_ptr<const int> m_alive;
    TaskOwner m_tasks;
};

}  // namespace ulvox
