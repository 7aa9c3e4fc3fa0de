// The conversation screen's test ports that beds over a real graph share
// with the screen's own tests.
#pragma once

#include <functional>

#include "ulvoxen_app/screens/chat/chat_ports.h"

namespace ulvox::test {

// A screen shown, current and focused throughout.
class ShownRoute final : public ChatRoutePort {
public:
    bool routeCurrent() const override { return true; }
    bool foregroundFocus() const override { return true; }
    bool contentVisible() const override { return true; }
    std::function<bool()> captureVisibleContent() override {
        return [] { return true; };
    }
};

}  // namespace ulvox::test
