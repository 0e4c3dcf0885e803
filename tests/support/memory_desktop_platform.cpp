/*
 * Gives the desktop SDK in-memory transports and a fixed endpoint, with knobs the test thread sets
 * and a worker reads.
 */
#include "support/memory_desktop_platform.h"

namespace zeq::desktop {

MemoryDesktopPlatform::MemoryDesktopPlatform(std::shared_ptr<MemoryPipeNetwork> network, std::string endpoint)
    : network_(std::move(network)), endpoint_(std::move(endpoint)) {}

std::unique_ptr<DesktopTransport> MemoryDesktopPlatform::create_transport() {
    // When transports are switched off, returns nullptr without counting a transport.
    if (!transports_available_) {
        return nullptr;
    }
    ++transports_created_;
    return std::make_unique<MemoryDesktopTransport>(network_);
}

std::string MemoryDesktopPlatform::pipe_endpoint(const DesktopSessionOptions&) { return endpoint_; }

uint32_t MemoryDesktopPlatform::current_process_id() { return process_id_; }

bool MemoryDesktopPlatform::launch_desktop(const DesktopSessionOptions& options, SdkError& error) {
    // The launch is counted before the handler check, so failed launches count too.
    ++launch_count_;
    LaunchHandler handler;
    {
        std::lock_guard<std::mutex> lock(launch_mutex_);
        // The handler is copied under the lock and called outside it, so the test can swap in
        // another handler while one runs, and a handler can call set_launch_handler itself.
        handler = launch_handler_;
    }
    if (!handler) {
        error = make_channel_error("Desktop launch command could not be resolved");
        return false;
    }
    return handler(options, error);
}

void MemoryDesktopPlatform::set_launch_handler(LaunchHandler handler) {
    std::lock_guard<std::mutex> lock(launch_mutex_);
    launch_handler_ = std::move(handler);
}

}  // namespace zeq::desktop
