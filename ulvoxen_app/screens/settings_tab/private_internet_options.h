// PrivateInternetOptionsController: the sheet of private messages over the
// Internet. Without a peer it holds the switch that allows sending over the
// Internet, who runs the relays, and one additional relay address; with a
// peer, the state of the agreement with that contact and the actions to
// allow, extend or stop Internet delivery for the conversation. The rules
// belong to the transport service; the sheet reads its state after every
// change and runs one operation at a time, each acting only while the sheet
// and its caller are still current.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/transport_service/ports/private_internet_options_ports.h"

namespace ulvox {

class AppServices;

// The relay address the field may save: the transport's normal form of a
// secure relay address, typed exactly in that form (lower-case scheme and
// host, no trailing dot), at most 512 characters. FormatError "Invalid
// secure relay address" or "Relay needs a public DNS name" otherwise.
std::string checkedRelayAddress(const QString& typed);

// Wraps text laid out left to right in isolation marks inside a
// right-to-left sentence.
QString isolatedLeftToRight(const QString& text, bool rightToLeft);

class PrivateInternetOptionsController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString peer READ peer WRITE setPeer NOTIFY changed)
    Q_PROPERTY(bool available READ available NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool relayInvalid READ relayInvalid NOTIFY changed)
    Q_PROPERTY(bool globalForm READ globalForm NOTIFY changed)
    Q_PROPERTY(bool peerBlockShown READ peerBlockShown NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString onlyWhileOpenText READ onlyWhileOpenText NOTIFY changed)
    Q_PROPERTY(QString disclosureText READ disclosureText NOTIFY changed)
    Q_PROPERTY(QString switchText READ switchText NOTIFY changed)
    Q_PROPERTY(QString expiryText READ expiryText NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QStringList proposalRelays READ proposalRelays NOTIFY changed)
    Q_PROPERTY(QString allowText READ allowText NOTIFY changed)
    Q_PROPERTY(bool stopShown READ stopShown NOTIFY changed)
    Q_PROPERTY(QString stopText READ stopText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString learnMoreText READ learnMoreText NOTIFY changed)
    Q_PROPERTY(QStringList learnMoreParagraphs READ learnMoreParagraphs NOTIFY changed)
    Q_PROPERTY(bool relayControlsShown READ relayControlsShown NOTIFY changed)
    Q_PROPERTY(QString relayCaption READ relayCaption NOTIFY changed)
    Q_PROPERTY(QString relayText READ relayText WRITE setRelayText NOTIFY changed)
    Q_PROPERTY(QString relayError READ relayError NOTIFY changed)
    Q_PROPERTY(QString saveText READ saveText NOTIFY changed)
    Q_PROPERTY(bool removeShown READ removeShown NOTIFY changed)
    Q_PROPERTY(QString removeText READ removeText NOTIFY changed)
public:
    using Current = std::function<bool()>;
    using DateText = std::function<QString(ProtocolTime)>;

    explicit PrivateInternetOptionsController(QObject* parent = nullptr);
    ~PrivateInternetOptionsController() override;

    void classBegin() override {}
    void componentComplete() override;
    // `current` answers whether the sheet and its caller are still in front.
    void attach(std::shared_ptr<PrivateInternetOptionsPort> port, AppLocalizations texts, Current current,
                bool rightToLeft, DateText dateText);

    QString peer() const { return m_peer ? QString::fromStdString(*m_peer) : QString(); }
    void setPeer(const QString& peer);
    bool available() const;
    bool enabled() const;
    bool busy() const { return m_busy; }
    bool failed() const { return m_failed; }
    bool relayInvalid() const { return m_relayInvalid; }
    bool globalForm() const { return !m_peer.has_value(); }
    bool peerBlockShown() const { return m_peer && available() && enabled(); }
    QString title() const { return m_texts ? m_texts->privateInternetTitle() : QString(); }
    QString onlyWhileOpenText() const;
    QString disclosureText() const;
    QString switchText() const { return m_texts ? m_texts->privateInternetSwitch() : QString(); }
    QString expiryText() const;
    QString statusText() const;
    QStringList proposalRelays() const;
    // Empty when the button does not show.
    QString allowText() const;
    bool stopShown() const;
    QString stopText() const { return m_texts ? m_texts->privateInternetStop() : QString(); }
    QString errorText() const { return m_failed && m_texts ? m_texts->error_generic() : QString(); }
    QString learnMoreText() const { return m_texts ? m_texts->learnMore() : QString(); }
    QStringList learnMoreParagraphs() const;
    bool relayControlsShown() const { return available() && globalForm(); }
    QString relayCaption() const { return m_texts ? m_texts->privateInternetRelayAddress() : QString(); }
    QString relayText() const { return m_relayText; }
    void setRelayText(const QString& text);
    QString relayError() const;
    QString saveText() const { return m_texts ? m_texts->socialProfileSave() : QString(); }
    bool removeShown() const;
    QString removeText() const { return m_texts ? m_texts->privateInternetRemoveRelay() : QString(); }
    int feedbacks() const { return m_feedbacks; }

    Q_INVOKABLE void setEnabledChoice(bool on);
    Q_INVOKABLE void saveRelay();
    Q_INVOKABLE void removeRelay();
    Q_INVOKABLE void allow();
    Q_INVOKABLE void stop();
    // Reads the transport's state again.
    Q_INVOKABLE void refresh() { Q_EMIT changed(); }

Q_SIGNALS:
    void changed();

private:
    bool live() const;
    void apply(std::function<QCoro::Task<void>(Current)> operation, std::function<void()> onSuccess = {});
    QCoro::Task<void> run(std::function<QCoro::Task<void>(Current)> operation, std::function<void()> onSuccess);
    QString operators() const;

    std::shared_ptr<PrivateInternetOptionsPort> m_port;
    std::optional<AppLocalizations> m_texts;
    Current m_current;
    DateText m_dateText;
    bool m_rightToLeft = false;
    std::optional<std::string> m_peer;
    QString m_relayText;
    bool m_relayTextTaken = false;
    bool m_busy = false;
    bool m_failed = false;
    bool m_relayInvalid = false;
    bool m_attached = false;
    int m_feedbacks = 0;
    std::shared_ptr<const int> m_alive;
    TaskOwner m_tasks;
};

}  // namespace ulvox
