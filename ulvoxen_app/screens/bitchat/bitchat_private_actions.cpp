/*
 * Decides whether a tap on the sheet may still act. Tiles carry the generation they were built
 * under, and the counter moves on when the app leaves the resumed state, the route stops being
 * current, a block confirmation starts or the sheet is disposed, so an older tile no longer
 * matches. Navigator, lifecycle, focus and notifier signals end in changed(), after which the view
 * can read the state again. Until attach() supplies the route, surface() stays false and every tap
 * is refused.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_private_actions.h"

#include <algorithm>

#include <QGuiApplication>

#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/screens/kit/navigator.h"

namespace ulvox {

BitchatPrivateActionsState::BitchatPrivateActionsState(Navigator& navigator, const AppLocalizations& texts,
                                                       BitchatPrivateActionsConfig config,
                                                       AppLifecycleBinding* lifecycle, QObject* parent)
    : QObject(parent),
      m_navigator(&navigator),
      m_texts(texts),
      m_config(std::move(config)),
      m_lifecycle(lifecycle != nullptr ? lifecycle : &AppLifecycleBinding::instance()) {
    // Read once here because the signal reports changes, not the state the sheet starts in.
    m_lifecycleState = m_lifecycle->state();
    QObject::connect(m_lifecycle, &AppLifecycleBinding::stateChanged, this, [this](AppLifecycleState state) {
        m_lifecycleState = state;
        if (state != AppLifecycleState::resumed) raise();
        Q_EMIT changed();
    });
    // Losing focus leaves the generation alone, unlike a pause: surface() is asked again, and
    // tiles not tapped meanwhile work once focus returns.
    QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this] { Q_EMIT changed(); });
    QObject::connect(&navigator, &Navigator::depthChanged, this, &BitchatPrivateActionsState::routeChanged);
    QObject::connect(&navigator, &Navigator::coveredChanged, this, [this](quint64 id, bool) {
        if (m_route && *m_route == id) routeChanged();
    });
    if (m_config.notifier != nullptr) {
        // The notifier is known here as a plain QObject, so the connection goes by signal name at
        // run time and needs a changed() without arguments.
        QObject::connect(m_config.notifier, SIGNAL(changed()), this, SIGNAL(changed()));
    }
}

BitchatPrivateActionsState::~BitchatPrivateActionsState() { dispose(); }

void BitchatPrivateActionsState::attach(std::uint64_t route) {
    m_route = route;
    routeChanged();
}

void BitchatPrivateActionsState::dispose() {
    if (m_disposed) return;
    m_disposed = true;
    raise();
    if (m_lifecycle) QObject::disconnect(m_lifecycle, nullptr, this, nullptr);
    if (m_navigator) QObject::disconnect(m_navigator, nullptr, this, nullptr);
    if (m_config.notifier != nullptr) QObject::disconnect(m_config.notifier, nullptr, this, nullptr);
    QObject::disconnect(qGuiApp, nullptr, this, nullptr);
    m_config.onChoice = nullptr;
    m_config.isCurrent = nullptr;
}

void BitchatPrivateActionsState::routeChanged() {
    if (m_disposed || !m_route || !m_navigator) return;
    const bool current = m_navigator->contains(*m_route) && m_navigator->isCurrent(*m_route);
    // Covered or gone: taps built before must not land.
    if (m_routeCurrent && !current) raise();
    m_routeCurrent = current;
    Q_EMIT changed();
}

bool BitchatPrivateActionsState::surface() const {
    if (m_disposed || !m_route || !m_navigator || !m_routeCurrent) return false;
    if (!m_navigator->contains(*m_route) || !m_navigator->isCurrent(*m_route)) return false;
    if (m_lifecycleState && *m_lifecycleState != AppLifecycleState::resumed) return false;
    return appHasForegroundFocus({}, true);
}

bool BitchatPrivateActionsState::enabled() const {
    return !m_chosen && surface() && m_config.isCurrent && m_config.isCurrent();
}

QString BitchatPrivateActionsState::nickname() const {
    return m_config.nickname.isEmpty() ? QStringLiteral("Bitchat") : m_config.nickname;
}

QVariantMap BitchatPrivateActionsState::texts() const {
    return {{QStringLiteral("confirmBlock"), m_texts.blockUserConfirm()},
            {QStringLiteral("connection"), m_texts.error_connection()},
            {QStringLiteral("cancel"), m_texts.cancel()}};
}

QVariantList BitchatPrivateActionsState::shownActions() const {
    QVariantList out;
    for (const BitchatPrivateAction& action : m_config.actions) {
        if (m_confirmingBlock && action.key != QStringLiteral("block")) continue;
        out.append(QVariantMap{{QStringLiteral("key"), action.key},
                               {QStringLiteral("label"), action.label},
                               {QStringLiteral("icon"), action.icon}});
    }
    return out;
}

bool BitchatPrivateActionsState::choose(const QString& key, int builtGeneration) {
    const std::pair<QString, std::uint64_t> tile{key, static_cast<std::uint64_t>(builtGeneration)};
    if (m_inert.count(tile) > 0) return false;
    const bool cancel = key == QStringLiteral("cancel");
    const bool offered = cancel || std::any_of(m_config.actions.begin(), m_config.actions.end(),
                                               [&key](const BitchatPrivateAction& action) { return action.key == key; });
    // Cancel skips the page's check, so it can still close a sheet whose message is no longer
    // current, but it needs the surface and a matching generation like the others.
    const bool acts = offered && surface() && tile.second == m_generation && !m_chosen &&
                      (cancel || (m_config.isCurrent && m_config.isCurrent())) &&
                      (!m_confirmingBlock || cancel || key == QStringLiteral("block"));
    if (!acts) {
        // The surface or the page's check can recover within one generation; without this record a
        // tile that refused a tap would start acting again.
        m_inert.insert(tile);
        return false;
    }
    // With generation 0, the first tap on block moves it to 1 and returns true with nothing chosen
    // yet. The second half of a double tap still carries 0 and is refused; a tile rebuilt under 1
    // goes on to onChoice.
    if (key == QStringLiteral("block") && !m_confirmingBlock) {
        raise();
        m_confirmingBlock = true;
        Q_EMIT changed();
        return true;
    }
    // Set before the callback runs, so a tap arriving from inside it is refused.
    m_chosen = true;
    Q_EMIT changed();
    // Called through a copy, because the callback may dispose the sheet, and that clears the
    // member.
    if (const auto onChoice = m_config.onChoice) onChoice(key);
    Q_EMIT closeRequested();
    return true;
}

}  // namespace ulvox
