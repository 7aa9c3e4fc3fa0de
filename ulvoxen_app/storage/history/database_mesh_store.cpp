#include "ulvoxen_app/storage/history/database_mesh_store.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox {

QCoro::Task<std::vector<std::string>> DatabaseMeshStore::load() {
    auto opening = m_service.open();
    co_await opening;
    auto job = [](SqlDatabase& database) {
        auto statement = database.prepare("SELECT frame FROM mesh_queue");
        std::vector<std::string> frames;
        while (statement.step()) {
            // SQLite would convert a blob to text: a frame that is not text
            // was not written by this store.
            const auto frame = statement.value(0);
            const auto* text = frame.text();
            if (text == nullptr) throw TypeError(kFrameNotText);
            frames.push_back(*text);
        }
        return frames;
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

QCoro::Task<void> DatabaseMeshStore::put(std::string id, std::string frame) {
    auto opening = m_service.open();
    co_await opening;
    auto job = [id = std::move(id), frame = std::move(frame)](SqlDatabase& database) {
        database.prepare("INSERT OR REPLACE INTO mesh_queue (id, frame) VALUES (?1, ?2)").bindAll(id, frame).run();
    };
    auto running = m_service.run(std::move(job));
    co_await running;
}

QCoro::Task<void> DatabaseMeshStore::remove(std::string id) {
    auto opening = m_service.open();
    co_await opening;
    auto job = [id = std::move(id)](SqlDatabase& database) {
        database.prepare("DELETE FROM mesh_queue WHERE id = ?1").bind(1, id).run();
    };
    auto running = m_service.run(std::move(job));
    co_await running;
}

QCoro::Task<void> DatabaseMeshStore::removeText(std::string frame) {
    auto opening = m_service.open();
    co_await opening;
    auto job = [frame = std::move(frame)](SqlDatabase& database) {
        database.prepare("DELETE FROM mesh_queue WHERE frame = ?1").bind(1, frame).run();
    };
    auto running = m_service.run(std::move(job));
    co_await running;
}

}  // namespace ulvox
