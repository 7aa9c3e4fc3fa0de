// The one way the contact policies store a preference: a write the store does
// not confirm fails with StateError carrying the policy's own "could not be
// saved" text, after the preferences were read back from their store, so
// the in-memory copy never claims a value that was not stored.
#pragma once

#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox {

QCoro::Task<void> storePolicyPreference(PreferencesStore& preferences, std::string key, PreferenceValue value,
                                        std::string refusal);

// As above for a removal.
QCoro::Task<void> removePolicyPreference(PreferencesStore& preferences, std::string key, std::string refusal);

}  // namespace ulvox
