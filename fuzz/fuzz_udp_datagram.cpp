// The unreliable channel's datagrams as the client reads them: the
// authentication acknowledgement (asked with and without an envelope
// version) and the data datagrams it then accepts for its session.

#include <string>

#include "fuzz_support.h"
#include "network/slot_metadata.h"
#include "network/udp_datagram.h"

namespace {

using namespace zeq::network;

void check_data_datagram(const uint8_t* data, size_t size, const std::vector<uint8_t>& session) {
    size_t offset = 0;
    if (!match_udp_data_datagram(data, size, session, offset)) {
        return;
    }
    ZEQ_FUZZ_CHECK(offset == kUdpDataPrefixBytes + session.size());
    ZEQ_FUZZ_CHECK(offset < size);
    ZEQ_FUZZ_CHECK(std::equal(session.begin(), session.end(), data + kUdpDataPrefixBytes));
    // The same payload sent back for the session is the same datagram.
    const std::vector<uint8_t> rebuilt = build_udp_data_datagram(session, data + offset, size - offset);
    ZEQ_FUZZ_CHECK(rebuilt.size() == size && std::equal(rebuilt.begin(), rebuilt.end(), data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte is the version the request asked for (0 = none).
    const uint8_t requested = data[0] & 1;
    const uint8_t* datagram = data + 1;
    const size_t datagram_size = size - 1;

    UdpAuthAcknowledgement ack;
    std::string error;
    std::vector<uint8_t> session{'s', 'e', 's', 's', 'i', 'o', 'n', '-', '0', '1'};
    if (read_udp_auth_acknowledgement(datagram, datagram_size, requested, ack, error)) {
        ZEQ_FUZZ_CHECK(!ack.session_id.empty());
        ZEQ_FUZZ_CHECK(ack.session_id.size() + 20 <= datagram_size);
        ZEQ_FUZZ_CHECK(ack.selected_version == requested);
        if (requested != 0) {
            ZEQ_FUZZ_CHECK(validate_slot_metadata(ack.player_slot, ack.host_slot, ack.roster));
        } else {
            ZEQ_FUZZ_CHECK(ack.roster.empty() && ack.player_slot == 0);
        }
        session = ack.session_id;
    } else {
        ZEQ_FUZZ_CHECK(!error.empty());
    }
    // Data datagrams: the input itself, for the session the acknowledgement
    // gave (or a fixed one), and for no session at all.
    check_data_datagram(datagram, datagram_size, session);
    check_data_datagram(datagram, datagram_size, std::vector<uint8_t>());
    return 0;
}
