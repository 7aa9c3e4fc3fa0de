// FeaturePresence: which feature runtimes the service graph holds, for the
// screens that show an entry only where its runtime exists but cannot name
// the runtime's type while it is still a stand-in bound by the composition.
// The composition registers one with the check; a graph without one holds
// none of these features.
#pragma once

#include <functional>
#include <utility>

namespace ulvox {

class FeaturePresence {
public:
    enum class Feature { translation, sociable, socialProfile, relayMode, localMediaIndicators };
    using Check = std::function<bool(Feature)>;

    explicit FeaturePresence(Check check) : m_check(std::move(check)) {}

    bool holds(Feature feature) const { return m_check && m_check(feature); }

private:
    Check m_check;
};

}  // namespace ulvox
