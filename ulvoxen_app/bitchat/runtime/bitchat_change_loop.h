// BitchatChangeLoop: the serial change loop of the discovery runtime. Each
// pass closes the parts that stopped being current (run, persona scope,
// room, in that order) and makes the ones that may exist (room, persona
// scope, run, in that order), maintaining the scope and the run; a change
// that arrives while a pass runs makes the loop go round once more.
#pragma once

#include <memory>

#include <QCoroFwd>

namespace ulvox::bitchat {

class BitchatRuntimeCore;

class BitchatChangeLoop {
public:
    static QCoro::Task<void> run(std::shared_ptr<BitchatRuntimeCore> core);

private:
    static QCoro::Task<void> openRoom(std::shared_ptr<BitchatRuntimeCore> core);
};

}  // namespace ulvox::bitchat
