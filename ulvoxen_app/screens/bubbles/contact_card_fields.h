// The labelled fields of a contact card, in their fixed order and without
// the empty ones: what the exchange sheet offers to share, what its
// preview shows, and what a card bubble shows of a card.
#pragma once

#include <optional>
#include <set>
#include <vector>

#include <QString>
#include <QVariantList>

#include "ulvox_protocol/social/contact_card.h"

namespace ulvox {

class AppLocalizations;

struct ContactCardField {
    ContactDetailField key;
    QString label;
    QString value;
    // Phone numbers and e-mail addresses read left to right in any language.
    bool leftToRight = false;
};

std::vector<ContactCardField> contactCardFields(const AppLocalizations& texts, const ContactDetails& details);
// [{key, label, value, leftToRight}], only the keys in `only` when given.
QVariantList contactCardFieldRows(const std::vector<ContactCardField>& fields,
                                  const std::set<ContactDetailField>* only = nullptr);
// "displayName", "givenName", ...
QString contactDetailFieldName(ContactDetailField field);
// The field a screen names so; none for any other name.
std::optional<ContactDetailField> contactDetailFieldOfName(const QString& name);

}  // namespace ulvox
