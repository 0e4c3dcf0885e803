#include "desktop_sim/connection_threads.h"

#include <utility>

namespace zeq::desktop_sim {

void ConnectionThreads::start(std::function<void()> serve) {
    reap_finished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([serve = std::move(serve), done]() {
        serve();
        done->store(true);
    });
    workers_.push_back(Worker{std::move(thread), std::move(done)});
}

void ConnectionThreads::join_all() {
    for (Worker& worker : workers_) {
        worker.thread.join();
    }
    workers_.clear();
}

void ConnectionThreads::reap_finished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace zeq::desktop_sim
