// The desktop pipe as the client reads it: frames (4-byte little-endian
// length, 1..16 MiB of payload) cut by the client transport from the raw
// bytes the desktop wrote, each payload decoded as a server message. The
// whole input is decoded as one payload too, so the decoder also sees every
// byte string without framing in the way.

#include <chrono>
#include <memory>

#include "desktop/desktop_codec.h"
#include "desktop/desktop_frame.h"
#include "support/memory_pipe.h"
#include "fuzz_support.h"

namespace {

using namespace zeq::desktop;

void decode(const uint8_t* data, size_t size) {
    DesktopServerMessage message;
    SdkError error;
    if (!decode_server_message(data, size, message, error)) {
        ZEQ_FUZZ_CHECK(!error.message.empty());
        return;
    }
    if (message.kind == DesktopServerMessageKind::error) {
        ZEQ_FUZZ_CHECK(message.error.retryable == !is_non_retryable(message.error));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    decode(data, size);

    if (size >= kDesktopFrameHeaderBytes) {
        uint32_t length = 0;
        SdkError error;
        if (decode_desktop_frame_header(data, length, error)) {
            uint8_t again[kDesktopFrameHeaderBytes] = {};
            encode_desktop_frame_header(length, again);
            ZEQ_FUZZ_CHECK(std::equal(again, again + kDesktopFrameHeaderBytes, data));
            ZEQ_FUZZ_CHECK(length >= 1 && length <= kDesktopMaxPayloadBytes);
        } else {
            ZEQ_FUZZ_CHECK(error.message == "Desktop session frame length is invalid");
        }
    }

    // The same bytes as a stream from the desktop, then the desktop hangs up.
    static const std::shared_ptr<MemoryPipeNetwork> network = [] {
        auto made = MemoryPipeNetwork::create();
        made->listen("fuzz-desktop");
        return made;
    }();
    MemoryDesktopTransport transport(network);
    SdkError error;
    ZEQ_FUZZ_CHECK(transport.connect("fuzz-desktop", 1000, error));
    std::unique_ptr<MemoryPipeEnd> desktop = network->accept("fuzz-desktop", std::chrono::milliseconds(1000));
    ZEQ_FUZZ_CHECK(desktop != nullptr);
    ZEQ_FUZZ_CHECK(desktop->write_bytes(data, size));
    desktop->close();
    size_t consumed = 0;
    for (;;) {
        std::vector<uint8_t> payload;
        const DesktopReadResult result = transport.read_frame(payload, 0, error);
        if (result != DesktopReadResult::frame) {
            ZEQ_FUZZ_CHECK(result == DesktopReadResult::closed || result == DesktopReadResult::failed);
            break;
        }
        ZEQ_FUZZ_CHECK(!payload.empty() && payload.size() <= kDesktopMaxPayloadBytes);
        ZEQ_FUZZ_CHECK(consumed + kDesktopFrameHeaderBytes + payload.size() <= size);
        ZEQ_FUZZ_CHECK(std::equal(payload.begin(), payload.end(), data + consumed + kDesktopFrameHeaderBytes));
        consumed += kDesktopFrameHeaderBytes + payload.size();
        decode(payload.data(), payload.size());
    }
    return 0;
}
