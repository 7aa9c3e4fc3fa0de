// ConversationViews: the QML side of the shared conversation views' tables
// (quote texts, the status dot's colour role, a message's status icon and
// label, the reactions), in the catalogue of the engine's graph.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace ulvox {

class ConversationViews : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    // The quoted text, or "Message unavailable" for none (undefined, null).
    Q_INVOKABLE QString quoteText(const QVariant& text) const;
    Q_INVOKABLE QString removeQuoteLabel() const;
    Q_INVOKABLE int quoteLines(bool compact, bool removable) const;
    // "primary", "signal" or "variant" for a DeviceStatus value.
    Q_INVOKABLE QString statusRole(int deviceStatus) const;
    // {icon, label} of a MessageStatus value.
    Q_INVOKABLE QVariantMap messageStatus(int messageStatus) const;
    Q_INVOKABLE bool showsMessageStatus(bool sentByThisDevice, int messageStatus) const;
    // [{choice, name, key, symbol, label}] in the picker's order.
    Q_INVOKABLE QVariantList reactions() const;
    Q_INVOKABLE QVariantMap reaction(int choice) const;
    // The tooltip of a picker button; current is -1 without a reaction.
    Q_INVOKABLE QString reactionTooltip(int choice, int current) const;
    // The first of "Apple Color Emoji", "Segoe UI Emoji" and "Noto Color
    // Emoji" the system has, so that every symbol is a colour emoji.
    Q_INVOKABLE QString emojiFamily() const;
    Q_INVOKABLE QString reactionPending() const;
    Q_INVOKABLE QString reactionSendFailed() const;
};

}  // namespace ulvox
