// The author's update of an own public post: the limit of updates (2 on an
// alert or a mutual-aid post, 3 otherwise), the choice dialog's rows, the
// clarification dialog's check ("Update: " and the text, at most 2,048
// UTF-8 bytes), the end's label, and the flow that publishes at most one
// update or hands an SOS post's end over to its SOS batch.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppUi;

inline constexpr std::size_t kClarificationMaxBytes = 2048;

std::size_t authorUpdateLimit(const AreaPost& post);
// Fewer updates attached than the limit, whatever their status.
bool mayClarify(const AreaPost& post);
QString authorUpdateStatus(const AppLocalizations& texts, AuthorUpdateStatus status);
// The end's label: "Need met" or "No longer available" on a mutual-aid
// post, "I no longer need help" on a resolved SOS, else the status label.
QString authorUpdateEndLabel(const AreaPost& post, AuthorUpdateStatus status, const AppLocalizations& texts);

struct AuthorUpdateChoice {
    AuthorUpdateStatus status = AuthorUpdateStatus::info;
    QString label;
    QString icon;
};
std::vector<AuthorUpdateChoice> authorUpdateChoices(const AreaPost& post, const AppLocalizations& texts);

// The clarification's candidate: "Update: " and the trimmed text; valid
// when the trimmed text is not blank and the candidate fits.
struct Clarification {
    QString candidate;
    bool blank = true;
    bool valid = false;
};
Clarification clarificationOf(const QString& typed, const AppLocalizations& texts);

// The update choice dialog's rows; choosing one closes it with its status.
class UpdateChoiceController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the update flow")
    Q_PROPERTY(QVariantList rows READ rows CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
public:
    UpdateChoiceController(std::vector<AuthorUpdateChoice> choices, AppLocalizations texts);
    QVariantList rows() const;
    QString title() const { return m_texts.updateAction(); }
    // The status of a row, by its index; none for another index.
    std::optional<AuthorUpdateStatus> statusAt(int index) const;
    // Its name ("info", "resolved", "falseAlarm"), which closes the dialog.
    Q_INVOKABLE QString statusName(int index) const;

private:
    std::vector<AuthorUpdateChoice> m_choices;
    AppLocalizations m_texts;
};

// The clarification dialog's field, its error and Send.
class UpdateClarificationController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the update flow")
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    explicit UpdateClarificationController(AppLocalizations texts);
    QString text() const { return m_text; }
    void setText(const QString& text);
    bool canSend() const { return m_clarification.valid; }
    QString error() const;
    QVariantMap texts() const;
    const Clarification& clarification() const { return m_clarification; }

Q_SIGNALS:
    void changed();

private:
    AppLocalizations m_texts;
    QString m_text;
    Clarification m_clarification;
};

// What the flow reaches: the public area's update and the post's SOS batch.
class PublicPostUpdateHost {
public:
    virtual ~PublicPostUpdateHost() = default;
    virtual QCoro::Task<void> publishAreaUpdate(std::string postId, std::string text, AuthorUpdateStatus status) = 0;
    // The own SOS batch whose public post is this post or whose references hold it.
    virtual std::optional<std::string> sosBatchFor(const std::string& postId) const = 0;
    // Hands the end of that batch over to the SOS end (its own confirmation).
    virtual QCoro::Task<void> endSos(std::string batchId, AuthorUpdateStatus status) = 0;
};

// The flow of one update; `shown` is asked after every wait.
QCoro::Task<void> runPublicPostUpdate(PublicPostUpdateHost& host, AppUi& ui, AppLocalizations texts, AreaPost post,
                                      std::function<bool()> shown);

inline constexpr const char* kUpdateChoiceDialogUrl = "qrc:/qt-project.org/imports/Ulvoxen/Safety/UpdateChoiceDialog.qml";
inline constexpr const char* kUpdateClarificationDialogUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Safety/UpdateClarificationDialog.qml";

}  // namespace ulvox
