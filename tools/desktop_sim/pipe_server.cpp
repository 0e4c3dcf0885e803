#include <memory>

#include "desktop_sim/connection_threads.h"
#include "desktop_sim/sim_log.h"
#include "desktop_sim/sim_server.h"
#include "platform/pipe_server.h"

namespace zeq::desktop_sim {
namespace {

using zeq::platform::AcceptResult;
using zeq::platform::PipeStream;

// One accepted client; every wait also watches the stop signal. The client
// sees the end of the stream once this is gone.
class PipeConnection : public SimConnection {
public:
    explicit PipeConnection(std::shared_ptr<PipeStream> stream) : stream_(std::move(stream)) {}
    ~PipeConnection() override { stream_->close(); }
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;

    ReadStatus read_some(uint8_t* out, size_t capacity, size_t& got, int32_t timeout_ms) override {
        switch (stream_->read_some(out, capacity, got, timeout_ms)) {
        case PipeStream::Status::ok:
            return ReadStatus::data;
        case PipeStream::Status::timeout:
            return ReadStatus::timeout;
        case PipeStream::Status::stopped:
            return ReadStatus::stopped;
        case PipeStream::Status::closed:
            break;
        }
        return ReadStatus::closed;
    }

    bool write_all(const uint8_t* data, size_t size) override { return stream_->write_all(data, size); }

private:
    std::shared_ptr<PipeStream> stream_;
};

}  // namespace

bool run_sim_server(const std::string& endpoint, const SimShared& shared, std::string& error) {
    zeq::platform::PipeListener listener;
    if (!listener.listen(endpoint, error)) {
        return false;
    }
    if (listener.removed_stale()) {
        sim_log("removed a stale socket at " + listener.name());
    }
    sim_log("serving " + listener.name());

    ConnectionThreads threads;
    int64_t accepted = 0;
    for (;;) {
        std::unique_ptr<PipeStream> client;
        std::string failure;
        const AcceptResult result = listener.accept(-1, stop_signal(), client, failure);
        if (result == AcceptResult::stopped) {
            sim_log("stop requested");
            break;
        }
        if (result == AcceptResult::failed) {
            sim_log(failure);  // once serving, a failure ends the loop like a stop
            break;
        }
        if (result != AcceptResult::accepted) {
            continue;  // the client gave up before we got to it
        }
        const int64_t index = ++accepted;
        sim_log("conn " + std::to_string(index) + ": connected");
        // std::function needs a copyable callable: the stream rides in a shared_ptr.
        std::shared_ptr<PipeStream> stream(std::move(client));
        threads.start([stream, index, &shared]() {
            PipeConnection connection(stream);
            serve_connection(connection, shared, index);
        });
    }

    if (listener.close()) {
        sim_log("removed " + listener.name());
    }
    request_stop();  // wakes every connection, also when the loop ended on a failure
    threads.join_all();
    return true;
}

}  // namespace zeq::desktop_sim
