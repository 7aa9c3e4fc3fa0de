/*
 * Turns the transport port's state into a sheet's texts and flags, and the user's taps into port
 * operations. componentComplete collects the port, the texts and a visibility check from the
 * application graph and hands them to attach; no action can start before that. Apart from the
 * relay field's text, the getters ask the port each time, so a changed signal is what brings the
 * sheet up to date. Actions go through apply, which takes the busy flag, and run, which awaits the
 * operation and touches the controller afterwards only if it still exists.
 */
#include "ulvoxen_app/screens/settings_tab/private_internet_options.h"

#include <exception>
#include <utility>

#include <QCoroTask>
#include <QDateTime>
#include <QDebug>
#include <QGuiApplication>
#include <QLocale>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/private_internet/relay_address.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/transport_service/core/private_internet_ports.h"

namespace ulvox {

namespace {

bool upperCaseIn(std::string_view text) {
    for (const char c : text) {
        if (c >= 'A' && c <= 'Z') return true;
    }
    return false;
}

}  // namespace

// The limit counts UTF-8 bytes, while setRelayText cuts at the same number of UTF-16 units, so a
// text with accented letters can fit the field and still be refused here.
std::string checkedRelayAddress(const QString& typed) {
    const std::string text = typed.toStdString();
    if (text.size() > private_internet::kMaximumRelayAddressLength) {
        throw FormatError(private_internet::kInvalidRelayAddress);
    }
    const std::string normalized = transport::PrivateInternetProposal::endpoint(text);
    // The normal form also takes "WSS://Relay.Example." apart; the field
    // asks for the address as it will be stored.
    const std::size_t authorityStart = text.find("://");
    const std::size_t pathStart = authorityStart == std::string::npos ? std::string::npos : text.find('/', authorityStart + 3);
    const std::string authority = text.substr(0, pathStart);
    const std::size_t portStart = authority.find(':', authorityStart == std::string::npos ? 0 : authorityStart + 3);
    const std::string host = authority.substr(0, portStart);
    if (upperCaseIn(authority) || (!host.empty() && host.back() == '.')) {
        throw FormatError(private_internet::kInvalidRelayAddress);
    }
    return normalized;
}

// U+2066 opens a left-to-right isolate and U+2069 closes it, so the two must stay paired. Empty
// text stays empty, so callers don't get a string of invisible marks.
QString isolatedLeftToRight(const QString& text, bool rightToLeft) {
    if (!rightToLeft || text.isEmpty()) return text;
    return QChar(0x2066) + text + QChar(0x2069);
}

PrivateInternetOptionsController::PrivateInternetOptionsController(QObject* parent)
    : QObject(parent), m_alive(std::make_shared<const int>(0)) {}

// Expires the token before the members are destroyed, m_tasks among them. run holds it only
// weakly, so a run that resumes from here on leaves the members alone.
PrivateInternetOptionsController::~PrivateInternetOptionsController() { m_alive.reset(); }

void PrivateInternetOptionsController::componentComplete() {
    // Dependencies already given through attach are kept, not replaced by those of the graph.
    if (m_attached) return;
    AppServices* services = AppGraph::of(this);
    if (!services) return;
    std::shared_ptr<PrivateInternetOptionsPort> port;
    if (services->contains<PrivateInternetOptionsPort>()) port = services->read<PrivateInternetOptionsPort>();
    std::shared_ptr<AppUi> ui = services->contains<AppUi>() ? services->read<AppUi>() : nullptr;
    // Held weakly so that the stored check doesn't keep the AppUi alive. With no AppUi, or once it
    // is gone, the check answers false and live() refuses every action.
    const std::weak_ptr<AppUi> weakUi = ui;
    Current current = [weakUi] {
        const auto held = weakUi.lock();
        return held && held->hasVisibleContent();
    };
    const QLocale locale;
    // Shows the day in the user's time zone: an expiry at 23:30 UTC reads as the next day at
    // UTC+2.
    DateText date = [locale](ProtocolTime time) {
        const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
        return locale.toString(QDateTime::fromMSecsSinceEpoch(milliseconds.count()).toLocalTime().date(),
                               QLocale::LongFormat);
    };
    attach(std::move(port), graphTexts(*services), std::move(current),
           QGuiApplication::layoutDirection() == Qt::RightToLeft, std::move(date));
}

void PrivateInternetOptionsController::attach(std::shared_ptr<PrivateInternetOptionsPort> port, AppLocalizations texts,
                                              Current current, bool rightToLeft, DateText dateText) {
    m_attached = true;
    m_port = std::move(port);
    m_texts = std::move(texts);
    m_current = std::move(current);
    m_rightToLeft = rightToLeft;
    m_dateText = std::move(dateText);
    // The field is filled from the port once, at the first attach that brings a port. A later
    // attach leaves alone what the user has typed since.
    if (!m_relayTextTaken && m_port) {
        m_relayText = QString::fromStdString(m_port->configuredRelay().value_or(std::string()));
        m_relayTextTaken = true;
    }
    Q_EMIT changed();
}

// An empty string means no peer and switches the sheet to its global form.
void PrivateInternetOptionsController::setPeer(const QString& peer) {
    m_peer = peer.isEmpty() ? std::nullopt : std::optional<std::string>(peer.toStdString());
    Q_EMIT changed();
}

bool PrivateInternetOptionsController::available() const { return m_port && m_port->available(); }
// available() goes first because it also covers a null port.
bool PrivateInternetOptionsController::enabled() const { return available() && m_port->enabled(); }

QString PrivateInternetOptionsController::operators() const {
    if (!m_port) return {};
    return isolatedLeftToRight(QString::fromStdString(m_port->operatorNames(m_peer)), m_rightToLeft);
}

QString PrivateInternetOptionsController::onlyWhileOpenText() const {
    return available() && m_texts ? m_texts->privateInternetOnlyWhileOpen() : QString();
}

QString PrivateInternetOptionsController::disclosureText() const {
    if (!m_texts || !available()) return {};
    // The global form always discloses; the peer form while a proposal waits.
    if (globalForm() || (peerBlockShown() && m_port->proposal(*m_peer))) {
        return m_texts->privateInternetDisclosure(operators());
    }
    return {};
}

QString PrivateInternetOptionsController::expiryText() const {
    if (!m_texts || !m_peer || !m_port || !m_dateText) return {};
    const auto expiry = m_port->expiresAt(*m_peer);
    if (!expiry) return {};
    return m_texts->privateInternetExpiry(m_dateText(*expiry));
}

// The order decides: waiting for the other person wins over being able to agree, and the proximity
// text is left for when neither holds. The text is empty when the user can agree but the peer
// hasn't yet.
QString PrivateInternetOptionsController::statusText() const {
    if (!m_texts || !peerBlockShown()) return {};
    if (m_port->waiting(*m_peer)) return m_texts->privateInternetWaiting();
    if (m_port->canAgree(*m_peer)) {
        return m_port->requestedByPeer(*m_peer) ? m_texts->privateInternetPeerAgreed() : QString();
    }
    return m_texts->privateInternetProximity();
}

QStringList PrivateInternetOptionsController::proposalRelays() const {
    if (!peerBlockShown()) return {};
    QStringList relays;
    if (const auto proposal = m_port->proposal(*m_peer)) {
        for (const std::string& relay : proposal->relays) relays.append(QString::fromStdString(relay));
    }
    return relays;
}

// Also the guard of allow(): an empty text both hides the button and refuses the action. An
// agreement that already has an expiry is offered for renewal, otherwise a first approval is
// offered.
QString PrivateInternetOptionsController::allowText() const {
    if (!m_texts || !peerBlockShown() || !m_port->canAgree(*m_peer) || m_port->waiting(*m_peer)) return {};
    return m_port->expiresAt(*m_peer) ? m_texts->privateInternetRenew() : m_texts->privateInternetAllowConversation();
}

bool PrivateInternetOptionsController::stopShown() const {
    return peerBlockShown() && (m_port->expiresAt(*m_peer) || m_port->waiting(*m_peer));
}

QStringList PrivateInternetOptionsController::learnMoreParagraphs() const {
    if (!m_texts) return {};
    if (!available()) return {m_texts->privateInternetUnavailable()};
    QStringList paragraphs;
    if (globalForm()) {
        // Past the globalForm() test a peer is set, so the else branch may dereference it. The
        // disclosure is added there only without a proposal; with one, disclosureText() carries it
        // while the peer block shows.
        paragraphs.append(m_texts->privateInternetDefaultRelay(
            isolatedLeftToRight(QString::fromStdString(m_port->defaultRelays()), m_rightToLeft)));
    } else if (!m_port->proposal(*m_peer)) {
        paragraphs.append(m_texts->privateInternetDisclosure(operators()));
    }
    paragraphs.append(m_texts->privateInternetOnlyWhileOpen());
    paragraphs.append(m_texts->privateInternetDetails());
    const QString expiry = expiryText();
    if (!expiry.isEmpty()) paragraphs.append(expiry);
    paragraphs.append(m_texts->privateInternetProximity());
    return paragraphs;
}

void PrivateInternetOptionsController::setRelayText(const QString& text) {
    const QString cut = text.left(static_cast<qsizetype>(private_internet::kMaximumRelayAddressLength));
    // The same text still goes through while the error shows, so that the error is cleared.
    if (cut == m_relayText && !m_relayInvalid) return;
    m_relayText = cut;
    m_relayInvalid = false;
    Q_EMIT changed();
}

QString PrivateInternetOptionsController::relayError() const {
    return m_relayInvalid && m_texts ? m_texts->privateInternetRelayAddressError() : QString();
}

bool PrivateInternetOptionsController::removeShown() const {
    return relayControlsShown() && m_port->configuredRelay().has_value();
}

// A missing check counts as current; a missing port never does.
bool PrivateInternetOptionsController::live() const { return m_attached && m_port && (!m_current || m_current()); }

void PrivateInternetOptionsController::setEnabledChoice(bool on) {
    apply([port = m_port, on](Current) { return port->setEnabled(on); });
}

void PrivateInternetOptionsController::saveRelay() {
    // apply tests this again, but testing first keeps a tap during a running operation from
    // raising the address error.
    if (m_busy || !live()) return;
    std::string address;
    try {
        address = checkedRelayAddress(m_relayText.trimmed());
    } catch (const FormatError& error) {
        qDebug() << "Relay address refused:" << error.what();
        m_relayInvalid = true;
        Q_EMIT changed();
        return;
    }
    // The trimmed text as typed: the transport stores its normal form.
    std::optional<std::string> typed = m_relayText.trimmed().toStdString();
    apply([port = m_port, typed](Current) { return port->setRelay(typed); });
}

void PrivateInternetOptionsController::removeRelay() {
    // The field is cleared only after the port succeeded, so a failed removal keeps the text. The
    // callback may use this because run calls it only after its alive test.
    apply([port = m_port](Current) { return port->setRelay(std::nullopt); },
          [this] {
              m_relayText.clear();
              m_relayInvalid = false;
          });
}

void PrivateInternetOptionsController::allow() {
    if (!m_peer || allowText().isEmpty()) return;
    const auto proposal = m_port->proposal(*m_peer);
    // Names the proposal that stands at the moment of the tap, read before the operation starts.
    std::optional<std::string> id = proposal ? std::optional<std::string>(proposal->id) : std::nullopt;
    // The user's approval outlives the sheet: the other person may agree
    // after this sheet has closed, and an approval bound to the sheet would
    // leave "Waiting for the other person to agree." standing for an
    // agreement that could never complete. "Stop for this conversation",
    // switching off or the session's end still end it.
    apply([port = m_port, peer = *m_peer, id](Current) { return port->agree(peer, [] { return true; }, id); });
}

void PrivateInternetOptionsController::stop() {
    if (!m_peer || !stopShown()) return;
    apply([port = m_port, peer = *m_peer](Current) { return port->withdraw(peer); });
}

void PrivateInternetOptionsController::apply(std::function<QCoro::Task<void>(Current)> operation,
                                             std::function<void()> onSuccess) {
    if (m_busy || !live()) return;
    // Set before the task starts, so a second tap is refused at once. run clears it.
    m_busy = true;
    m_failed = false;
    Q_EMIT changed();
    m_tasks.start([this, operation = std::move(operation), onSuccess = std::move(onSuccess)]() {
        return run(operation, onSuccess);
    }, "Private internet option");
}

QCoro::Task<void> PrivateInternetOptionsController::run(std::function<QCoro::Task<void>(Current)> operation,
                                                        std::function<void()> onSuccess) {
    // Copies taken before the await, because the controller may be destroyed while the operation
    // runs.
    const std::weak_ptr<const int> alive = m_alive;
    const Current sheetCurrent = m_current;
    Current current = [alive, sheetCurrent] { return !alive.expired() && (!sheetCurrent || sheetCurrent()); };
    bool failedNow = false;
    try {
        // The call is inside the try as well, so an exception thrown before the first suspension
        // also counts as a failure.
        auto running = operation(current);
        co_await running;
    } catch (const std::exception& error) {
        qWarning() << "Private internet option failed:" << error.what();
        failedNow = true;
    }
    // Must come before any use of a member: from here on, this may be gone.
    if (alive.expired()) co_return;
    m_busy = false;
    if (failedNow) {
        m_failed = true;
    } else {
        // Haptics are a no-op on Linux; counted so the rule can be tested.
        if (current()) ++m_feedbacks;
        // Runs even when the sheet is no longer in front, since the port's state has changed
        // either way; only the feedback depends on visibility.
        if (onSuccess) onSuccess();
    }
    Q_EMIT changed();
}

}  // namespace ulvox
