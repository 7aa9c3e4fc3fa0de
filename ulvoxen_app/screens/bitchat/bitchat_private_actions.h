// The actions sheet of one private Bitchat message: BitchatPrivateActionsState
// is the state behind BitchatPrivateActions.qml. It shows the nickname, the
// actions the row offers and a cancel tile. A tap acts only while the sheet
// is on the surface (its route current, resumed, focused), its generation is
// the one the tile was built under and the page's check passes; "Block"
// first asks "Block this person?" and keeps only itself and cancel. A stale
// sheet says the connection failed and leaves only cancel working.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_rows.h"

namespace ulvox {

class Navigator;

inline constexpr const char* kBitchatPrivateActionsUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Bitchat/BitchatPrivateActions.qml";

struct BitchatPrivateActionsConfig {
    // "Bitchat" when empty.
    QString nickname;
    std::vector<BitchatPrivateAction> actions;
    // The page's sheet check.
    std::function<bool()> isCurrent;
    // Called once with the chosen key ("cancel" included).
    std::function<void(const QString&)> onChoice;
    // Fires whenever what the sheet shows may have changed (the runtime).
    QObject* notifier = nullptr;
};

class BitchatPrivateActionsState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the private page")
    Q_PROPERTY(QVariantMap t READ texts CONSTANT)
    Q_PROPERTY(QString nickname READ nickname CONSTANT)
    Q_PROPERTY(int generation READ generationNumber NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(bool confirmingBlock READ confirmingBlock NOTIFY changed)
    Q_PROPERTY(QVariantList actions READ shownActions NOTIFY changed)
public:
    BitchatPrivateActionsState(Navigator& navigator, const AppLocalizations& texts, BitchatPrivateActionsConfig config,
                               AppLifecycleBinding* lifecycle = nullptr, QObject* parent = nullptr);
    ~BitchatPrivateActionsState() override;

    // The sheet's route, once pushed.
    void attach(std::uint64_t route);
    // The sheet went: nothing it holds acts any more.
    void dispose();

    bool surface() const;
    bool enabled() const;
    bool confirmingBlock() const { return m_confirmingBlock; }
    bool chosen() const { return m_chosen; }
    std::uint64_t generation() const { return m_generation; }
    int generationNumber() const { return static_cast<int>(m_generation); }
    QString nickname() const;
    QVariantMap texts() const;
    // The tiles shown now: while confirming a block only "block".
    QVariantList shownActions() const;

    // The tap on a tile built under `builtGeneration`; true when it acted.
    // A tap refused once leaves that tile inert.
    Q_INVOKABLE bool choose(const QString& key, int builtGeneration);

Q_SIGNALS:
    void changed();
    // The sheet should close (a choice was made).
    void closeRequested();

private:
    void raise() { ++m_generation; }
    void routeChanged();

    QPointer<Navigator> m_navigator;
    AppLocalizations m_texts;
    BitchatPrivateActionsConfig m_config;
    QPointer<AppLifecycleBinding> m_lifecycle;
    std::optional<std::uint64_t> m_route;
    std::optional<AppLifecycleState> m_lifecycleState;
    std::uint64_t m_generation = 0;
    bool m_routeCurrent = false;
    bool m_chosen = false;
    bool m_confirmingBlock = false;
    bool m_disposed = false;
    // The tiles (key, generation) that refused a tap.
    std::set<std::pair<QString, std::uint64_t>> m_inert;
};

}  // namespace ulvox
