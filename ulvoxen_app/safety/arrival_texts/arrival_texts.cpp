/*
 * Builds the localized texts of arrival check-ins and their deliveries, and turns typed minutes
 * back into a number. The functions share no mutable state and work only from their arguments.
 * Digits are converted in two places: arrivalMessage() swaps the locale's number for plain digits
 * on the way out, and parseArrivalMinutes() maps several scripts to ASCII on the way in.
 */
#include "ulvoxen_app/safety/arrival_texts/arrival_texts.h"

#include <array>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/number_format.h"

namespace ulvox {

namespace {

std::int64_t minutesRoundedUp(std::chrono::microseconds duration) {
    // Without this, -90 seconds would round up to -1 minute.
    if (duration <= std::chrono::microseconds::zero()) return 0;
    return std::chrono::ceil<std::chrono::minutes>(duration).count();
}

// The first code point of each block of ten decimal digits read as ASCII.
constexpr std::array<char16_t, 7> kDigitBlocks = {0x0660, 0x06F0, 0x0966, 0x09E6, 0x0A66, 0x0BE6, 0x0C66};

}  // namespace

std::string arrivalMessage(const AppLocalizations& texts, const ArrivalCheckIn& checkIn) {
    QString message;
    switch (checkIn.state()) {
    case ArrivalState::cancelled:
        message = texts.arrivalCancelled();
        break;
    case ArrivalState::confirmed:
        message = texts.arrivalConfirmed();
        break;
    case ArrivalState::active: {
        // Adding 59 makes the integer division round up: 61 seconds give 120 / 60 = 2, and 60 give
        // 119 / 60 = 1.
        const auto minutes = (checkIn.remainingSeconds() + 59) / 60;
        // Plain digits: the catalogue writes numbers in the locale's pattern
        // (1,440, or another script's digits), and the message is read on
        // devices in other locales too.
        message = texts.arrivalActiveMessage(minutes);
        // The search needs the number exactly as the catalogue wrote it, so formatDecimal() has to
        // follow the same locale pattern; otherwise nothing is replaced.
        const QString formatted = formatDecimal(texts.localeName().toStdString(), minutes);
        message.replace(formatted, QString::number(minutes));
        break;
    }
    }
    auto text = message.toStdString();
    // Added after the replacement, so digits inside the note stay as typed.
    if (!checkIn.note().empty()) text += "\n\n" + checkIn.note();
    return text;
}

QString arrivalMinutes(const AppLocalizations& texts, std::chrono::microseconds duration) {
    return texts.arrivalMinutes(minutesRoundedUp(duration));
}

std::optional<std::int64_t> parseArrivalMinutes(const QString& text) {
    QString ascii;
    for (const QChar character : text.trimmed()) {
        const char16_t unit = character.unicode();
        bool mapped = false;
        for (const char16_t zero : kDigitBlocks) {
            // A block's ten digits are contiguous, so the distance from its zero is the value:
            // 0x096B - 0x0966 = 5. Other characters are copied unchanged and left for the check
            // below to refuse.
            if (unit >= zero && unit < zero + 10) {
                ascii.append(QChar(u'0' + (unit - zero)));
                mapped = true;
                break;
            }
        }
        if (!mapped) ascii.append(character);
    }
    if (ascii.isEmpty()) return std::nullopt;
    // One leading sign is allowed, but a sign alone is not a number.
    qsizetype start = ascii[0] == u'+' || ascii[0] == u'-' ? 1 : 0;
    if (start == ascii.size()) return std::nullopt;
    for (qsizetype i = start; i < ascii.size(); ++i) {
        if (ascii[i] < u'0' || ascii[i] > u'9') return std::nullopt;
    }
    bool ok = false;
    // Only an optional sign and digits are left by now, so this fails only when the value does not
    // fit in 64 bits.
    const qlonglong value = ascii.toLongLong(&ok, 10);
    if (!ok) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

QString arrivalDeliveryLabel(const AppLocalizations& texts, const ArrivalDelivery& delivery,
                             const std::vector<std::shared_ptr<const PrivateGroup>>& groups) {
    // Failed and abandoned are settled first, so they hold whatever the members' statuses say.
    if (delivery.state() == ArrivalDeliveryState::failed) return texts.arrivalDeliveryIssue();
    if (delivery.state() == ArrivalDeliveryState::abandoned) return texts.safetyCancelPending();
    // Only a target with an epoch and a delivery with a message id can be looked up among the
    // groups. The first matching group and message decide; if they show no receipt, the breaks
    // lead to the general label at the end.
    if (delivery.target().epoch() && delivery.messageId()) {
        for (const auto& group : groups) {
            if (!group || group->id() != delivery.target().id()) continue;
            for (const auto& entry : group->messages) {
                const auto* id = entry ? entry->get("id").text() : nullptr;
                if (id == nullptr || *id != *delivery.messageId()) continue;
                const auto* statuses = entry->get("status").map();
                if (statuses == nullptr || statuses->empty()) break;
                std::int64_t received = 0;
                for (const auto& [member, status] : *statuses) {
                    // "read" counts as received too, so delivered, read and sent give 2 of 3.
                    const auto* name = status.text();
                    if (name != nullptr && (*name == "delivered" || *name == "read")) ++received;
                }
                if (received > 0) {
                    return texts.arrivalGroupReceived(received, static_cast<std::int64_t>(statuses->size()));
                }
                break;
            }
            break;
        }
    }
    return delivery.state() == ArrivalDeliveryState::delivered ? texts.arrivalReceived()
                                                               : texts.arrivalSendingPending();
}

}  // namespace ulvox
