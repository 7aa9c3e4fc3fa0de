// LatchedGate: a check that may only close. It asks its condition each
// time it is asked, and after the first false answer, an exception of the
// condition, or a question asked from inside the condition itself, it
// answers false for good. Copies share one latch, so every holder sees the
// gate close at once. A close for any reason but a plain false is logged.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ulvox {

class LatchedGate {
public:
    // A gate that stays closed.
    LatchedGate();
    // `name` appears in the log line that says why the gate closed.
    explicit LatchedGate(std::function<bool()> condition, std::string name = {});

    static LatchedGate closed() { return LatchedGate(); }

    bool operator()() const;
    // False once the gate has latched; asks nothing.
    bool isOpen() const;
    // Latches the gate now.
    void close() const;

private:
    struct State {
        std::function<bool()> condition;
        std::string name;
        bool latched = false;
        bool asking = false;
    };
    std::shared_ptr<State> m_state;
};

}  // namespace ulvox
