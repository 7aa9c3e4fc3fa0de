// LanCloseAll: the close rule of the LAN transport. Close steps run one
// after the other, each awaited; a step that fails is remembered (the first
// failure only) and the next step runs anyway; finish() raises the first
// failure once every step has run.
#pragma once

#include <exception>

#include <QCoroTask>

namespace ulvox {

class LanCloseAll {
public:
    // Runs one step, () -> QCoro::Task<void>, and keeps its failure.
    template <typename Step>
    QCoro::Task<void> run(Step step) {
        try {
            co_await step();
        } catch (...) {
            if (!m_first) m_first = std::current_exception();
        }
    }
    void finish() const {
        if (m_first) std::rethrow_exception(m_first);
    }

private:
    std::exception_ptr m_first;
};

}  // namespace ulvox
