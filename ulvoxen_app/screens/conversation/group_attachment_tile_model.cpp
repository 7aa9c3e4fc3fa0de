/*
 * Turns the media service's answers about one post into the values the tile shows, and runs the
 * save that a tap starts. A revision signal or a new post leads to refresh, which starts ask; ask
 * stores the answer and emits changed, on which QML reads the properties again. Both coroutines
 * can outlast the post they began with, or the tile itself. They therefore hold a weak copy of
 * m_alive and the value of m_postGeneration, and check these after a wait before they use its
 * result.
 */
#include "ulvoxen_app/screens/conversation/group_attachment_tile_model.h"

#include <exception>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/utils/attachment_labels.h"

namespace ulvox {

GroupAttachmentTileModel::GroupAttachmentTileModel(QObject* parent)
    : QObject(parent), m_alive(std::make_shared<const int>(0)) {}

// Expires the token while the other members still exist, so that a coroutine resuming from here on
// finds it gone and leaves the tile alone.
GroupAttachmentTileModel::~GroupAttachmentTileModel() { m_alive.reset(); }

void GroupAttachmentTileModel::attach(AppServices& services, Saver saver) {
    m_texts = graphTexts(services);
    m_saver = std::move(saver);
    if (services.contains<GroupMediaPresentations>()) {
        m_media = services.read<GroupMediaPresentations>();
        connect(m_media.get(), &GroupMediaPresentations::presentationRevisionChanged, this,
                &GroupAttachmentTileModel::refresh);
    }
    if (services.contains<AttachmentStore>()) m_store = services.read<AttachmentStore>();
    if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
    refresh();
}

void GroupAttachmentTileModel::setPost(std::string groupId, std::string postId, Attachment attachment, bool mine) {
    // The same post with a new attachment value keeps its presentation and generation, so a
    // running save stays valid. For another post, clearing m_askedRevision makes refresh ask even
    // though the service's revision has not moved.
    if (groupId != m_groupId || postId != m_postId) {
        ++m_postGeneration;
        m_askedRevision.reset();
        m_presentation.reset();
        m_failed = false;
    }
    m_groupId = std::move(groupId);
    m_postId = std::move(postId);
    m_attachment = std::move(attachment);
    m_mine = mine;
    refresh();
}

void GroupAttachmentTileModel::refresh() {
    const int revision = m_media ? m_media->presentationRevision() : 0;
    if (m_askedRevision != revision && !m_groupId.empty()) {
        m_askedRevision = revision;
        m_tasks.start([this, revision]() { return ask(revision); }, "group attachment presentation");
    }
    Q_EMIT changed();
}

QCoro::Task<void> GroupAttachmentTileModel::ask(int revision) {
    const std::weak_ptr<const int> alive = m_alive;
    const std::uint64_t generation = m_postGeneration;
    std::optional<GroupMediaPresentation> answer;
    bool failed = false;
    try {
        if (m_media) {
            auto asking = m_media->presentation(m_groupId, m_postId);
            answer = co_await asking;
        }
    } catch (const std::exception& error) {
        qDebug("A group attachment's presentation failed: %s", error.what());
        failed = true;
    }
    // The token comes first, since the other tests read members. The generation is needed besides
    // the revision: if the tile moves from post A to post B while the service stays at revision 7,
    // the answer for A still matches m_askedRevision and would be shown for B. An answer for an
    // older revision is dropped because a newer question has been started.
    if (alive.expired() || generation != m_postGeneration || m_askedRevision != revision) co_return;
    m_failed = failed;
    if (answer) {
        m_presentation = GroupAttachmentPresentation{answer->filePath, answer->bytesHeld, answer->stopped};
    } else {
        m_presentation.reset();
    }
    Q_EMIT changed();
}

GroupAttachmentFace GroupAttachmentTileModel::face() const {
    return groupAttachmentFace(m_attachment.fileSize, m_presentation, m_failed);
}

QString GroupAttachmentTileModel::title() const {
    if (m_attachment.ptt && m_texts) return m_texts->voiceMessageLabel();
    return fileName();
}

QString GroupAttachmentTileModel::sizeText() const {
    return m_texts ? attachmentSizeLabel(m_attachment.fileSize, *m_texts) : QString();
}

QString GroupAttachmentTileModel::statusText() const {
    if (!m_texts) return {};
    switch (face().status) {
        case GroupAttachmentStatus::unavailable:
            return m_texts->attachmentUnavailable();
        case GroupAttachmentStatus::stopped:
            return m_texts->fileStoppedLabel();
        case GroupAttachmentStatus::save:
            return m_texts->saveFile();
        case GroupAttachmentStatus::waiting:
            return m_texts->messageWaitingFileLabel();
        case GroupAttachmentStatus::verifying:
            break;
    }
    return m_texts->fileVerifyingLabel();
}

bool GroupAttachmentTileModel::canSave() const {
    return m_media && m_presentation && m_presentation->filePath && !m_saving && m_saver;
}

bool GroupAttachmentTileModel::hasTalkiePlayer() const {
    return groupTileHasTalkiePlayer(m_attachment.talkie, m_presentation && m_presentation->filePath, m_store != nullptr);
}

void GroupAttachmentTileModel::tap() {
    if (!canSave()) return;
    // Set before the task starts, so a second tap fails canSave. setPost does not clear it: after
    // a change of post the tile stays locked until the old save ends.
    m_saving = true;
    Q_EMIT changed();
    m_tasks.start([this]() { return save(); }, "group attachment save");
}

QCoro::Task<void> GroupAttachmentTileModel::save() {
    const std::weak_ptr<const int> alive = m_alive;
    const std::uint64_t generation = m_postGeneration;
    // Copies, because setPost can replace the members during the waits and markRead must name the
    // post whose file was saved.
    const std::string groupId = m_groupId;
    const std::string postId = m_postId;
    const std::string fileName = m_attachment.fileName;
    const bool mine = m_mine;
    const auto media = m_media;
    const auto store = m_store;
    const auto ui = m_ui;
    const AppUi::Guard visible = ui ? ui->captureVisibleContent() : AppUi::Guard([] { return true; });
    std::function<bool()> current = [this, alive, generation, visible] {
        // The token is tested first, because m_postGeneration can be read only while the tile
        // exists.
        return !alive.expired() && visible() && m_postGeneration == generation;
    };
    const AppLocalizations texts = *m_texts;
    bool failed = false;
    try {
        // Asks afresh instead of taking the path from m_presentation, which may have been stored
        // long before the tap.
        auto asking = media->presentation(groupId, postId);
        const auto answer = co_await asking;
        if (current()) {
            if (!answer || !answer->filePath) throw StateError("File unavailable");
            if (!store) throw StateError("Attachment storage is closed");
            auto reading = store->read(*answer->filePath);
            Bytes bytes = co_await reading;
            if (current()) {
                auto saving = m_saver(std::move(bytes), fileName, texts.saveFile().toStdString(), current);
                const bool saved = co_await saving;
                if (saved && current()) {
                    if (!mine) {
                        auto marking = media->markRead(groupId, postId, current);
                        co_await marking;
                    }
                    if (current() && ui) ui->message(texts.success().toStdString(), texts.fileSavedLabel().toStdString());
                }
            }
        }
    } catch (const std::exception& error) {
        qDebug("A group attachment was not saved: %s", error.what());
        failed = true;
    }
    // Only the token counts here: even if the post or the visible content has changed, m_saving
    // has to be cleared, or canSave would stay false.
    if (alive.expired()) co_return;
    if (failed && ui) ui->message(std::string(), texts.attachmentUnavailable().toStdString());
    m_saving = false;
    Q_EMIT changed();
}

}  // namespace ulvox
