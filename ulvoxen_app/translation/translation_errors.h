// The failures offline translation tells apart. They carry nothing but their
// kind (the missing packs excepted): the screens choose their own words.
#pragma once

#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/translation/translation_catalogue.h"

namespace ulvox {

// Another translation or pack operation runs; nothing is queued.
class TranslationBusy : public StateError {
public:
    TranslationBusy() : StateError("Translation busy") {}
};

// No route between the two languages, or no usable engine.
class TranslationUnavailable : public StateError {
public:
    TranslationUnavailable() : StateError("Translation unavailable") {}
};

// The packs of the route that are not installed, in route order.
class TranslationPacksMissing : public StateError {
public:
    explicit TranslationPacksMissing(std::vector<TranslationPack> missing)
        : StateError("Translation packs missing"), m_missing(std::move(missing)) {}
    const std::vector<TranslationPack>& missing() const { return m_missing; }

private:
    std::vector<TranslationPack> m_missing;
};

// The runtime closed or the caller stopped wanting the result.
class TranslationWorkWithdrawn : public StateError {
public:
    TranslationWorkWithdrawn() : StateError("Translation work withdrawn") {}
};

// Bytes that do not match their descriptor, or a pack that is not the
// catalogue's own.
class TranslationDataMismatch : public StateError {
public:
    TranslationDataMismatch() : StateError("Translation data mismatch") {}
};

// The engine gave no handle, no buffer or no output.
class TranslationEngineFailure : public StateError {
public:
    TranslationEngineFailure() : StateError("Translation engine failure") {}
};

// The pack server's answer is not the pack.
class TranslationDownloadFailed : public StateError {
public:
    TranslationDownloadFailed() : StateError("Translation download failed") {}
};

// A download that waits for Wi-Fi. The settings page tells it apart for
// systems that hold downloads back on mobile data; a desktop has no such
// rule, so this build's runtime never raises it.
class TranslationNeedsWifi : public StateError {
public:
    TranslationNeedsWifi() : StateError("Translation download needs Wi-Fi") {}
};

}  // namespace ulvox
