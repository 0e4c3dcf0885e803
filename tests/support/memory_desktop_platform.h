#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/desktop_platform.h"
#include "support/memory_pipe.h"

namespace zeq::desktop {

// A desktop platform whose transports run over a `MemoryPipeNetwork`; tests
// serve its endpoint and decide what a launch does.
class MemoryDesktopPlatform : public DesktopPlatform {
public:
    using LaunchHandler = std::function<bool(const DesktopSessionOptions&, SdkError&)>;

    explicit MemoryDesktopPlatform(std::shared_ptr<MemoryPipeNetwork> network,
                                   std::string endpoint = "zeq-test-desktop");

    std::unique_ptr<DesktopTransport> create_transport() override;
    std::string pipe_endpoint(const DesktopSessionOptions& options) override;
    uint32_t current_process_id() override;
    bool launch_desktop(const DesktopSessionOptions& options, SdkError& error) override;

    // Knobs and counters, safe to use from the test thread while a worker runs.
    void set_transports_available(bool available) { transports_available_ = available; }
    void set_process_id(uint32_t pid) { process_id_ = pid; }
    void set_launch_handler(LaunchHandler handler);
    int launch_count() const { return launch_count_; }
    int transports_created() const { return transports_created_; }

private:
    std::shared_ptr<MemoryPipeNetwork> network_;
    std::string endpoint_;
    std::atomic<bool> transports_available_{true};
    std::atomic<uint32_t> process_id_{4321};
    std::atomic<int> launch_count_{0};
    std::atomic<int> transports_created_{0};
    std::mutex launch_mutex_;
    LaunchHandler launch_handler_;
};

}  // namespace zeq::desktop
