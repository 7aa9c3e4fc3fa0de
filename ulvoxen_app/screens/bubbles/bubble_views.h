// BubbleViews: the texts and actions of the small views a bubble shows
// under its content: the shared location's card (accuracy, fix age, the
// coordinates and their copy, opening a maps application) and the author
// update under an SOS (its symbol, heading and the status label readers
// see in their own language), in the catalogue of the engine's graph.
#pragma once

#include <cstdint>
#include <optional>

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_protocol/area/author_update.h"
#include "ulvox_protocol/area/shared_location.h"

namespace ulvox {

class AppLocalizations;

// The fix age in whole minutes, rounded up.
std::int64_t locationAgeMinutes(std::int64_t fixAgeSeconds);
// The latitude and longitude with exactly five decimals, joined by ", ",
// between a left-to-right isolate and its pop.
QString shownCoordinates(const SharedLocation& location);
QString authorUpdateStatusLabel(AuthorUpdateStatus status, const AppLocalizations& texts);

class BubbleViews : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    // {accuracy, age, uncertainty, coordinates, openMap, copy, show} for a
    // location map as the chat bubble gives it.
    Q_INVOKABLE QVariantMap locationTexts(const QVariantMap& location) const;
    // Puts the coordinates with seven decimals on the clipboard and says so.
    Q_INVOKABLE void copyLocation(const QVariantMap& location) const;
    // Opens the point in a maps application, or says none could.
    Q_INVOKABLE void openLocation(const QVariantMap& location) const;
    // {icon, heading, body, original, originalTitle} of one author update.
    Q_INVOKABLE QVariantMap authorUpdate(int status, qint64 atMicroseconds, const QVariant& text) const;

private:
    void shortMessage(const QString& text) const;
};

std::optional<SharedLocation> locationOfMap(const QVariantMap& location);

}  // namespace ulvox
