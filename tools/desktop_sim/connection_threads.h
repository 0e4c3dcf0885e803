#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

namespace zeq::desktop_sim {

// One thread per connection. Finished threads are joined as new ones start,
// so a long-running server does not pile them up.
class ConnectionThreads {
public:
    ~ConnectionThreads() { join_all(); }

    void start(std::function<void()> serve);
    // Waits for every thread; the caller has asked them to stop first.
    void join_all();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap_finished();

    std::list<Worker> workers_;
};

}  // namespace zeq::desktop_sim
