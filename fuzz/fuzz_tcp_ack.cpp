// The TCP handshake acknowledgement: JSON from the data-plane server. An
// acknowledgement that is accepted with envelope version 1 must hand out slot
// metadata that the rest of the client can trust.

#include <string>

#include "fuzz_support.h"
#include "network/slot_metadata.h"
#include "network/tcp_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zeq::network;
    const std::vector<uint8_t> payload(data, data + size);
    TcpAcknowledgement ack;
    std::string error;
    if (!read_tcp_acknowledgement(payload, ack, error)) {
        ZEQ_FUZZ_CHECK(!error.empty());
        return 0;
    }
    if (ack.selected_version == 0) {
        ZEQ_FUZZ_CHECK(ack.player_slot == 0 && ack.host_slot == 0 && ack.roster.empty());
    } else {
        ZEQ_FUZZ_CHECK(ack.selected_version == 1);
        ZEQ_FUZZ_CHECK(validate_slot_metadata(ack.player_slot, ack.host_slot, ack.roster));
    }
    // The request side with the input as a token: valid UTF-8 always
    // encodes, anything else is refused rather than cut short.
    std::string json;
    const std::string token(data, data + size);
    error.clear();
    if (build_tcp_handshake(token, json, error)) {
        ZEQ_FUZZ_CHECK(!json.empty());
    } else {
        ZEQ_FUZZ_CHECK(!error.empty());
    }
    return 0;
}
