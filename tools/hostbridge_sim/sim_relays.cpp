/*
 * Parses --relay targets and tracks which relay holds each of this bridge's rooms. RelayPlacement
 * keeps every room id on at most one relay's list and asks its check function whether a relay
 * answers before handing that relay out. It clears a relay's list whenever the check fails, and
 * release takes a finished room off. relay_takes_rooms is the check the program passes in, probing
 * the relay over TCP.
 */
#include "hostbridge_sim/sim_relays.h"

#include <algorithm>
#include <cstdlib>

#include "network/network_transport.h"
#include "network/socket_functions.h"
#include "network/socket_io.h"

namespace zeq::hostbridge_sim {
namespace {

bool parse_port_text(const std::string& text, uint16_t& port) {
    // At most five digits keeps strtol in range; "0" and "70000" then fail the range test.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    port = static_cast<uint16_t>(value);
    return value > 0 && value <= 65535;
}

}  // namespace

bool parse_relay_target(const std::string& text, RelayTarget& target, std::string& error) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        // Splitting on every colon means a host with a colon in it yields extra parts and is
        // refused; "h:1:2" gives three parts.
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    RelayTarget parsed;
    if ((parts.size() != 3 && parts.size() != 4) || parts[0].empty() ||
        parts[0].find_first_of("\"\\ ") != std::string::npos || !parse_port_text(parts[1], parsed.tcp_port) ||
        !parse_port_text(parts[2], parsed.udp_port) ||
        (parts.size() == 4 && !parse_port_text(parts[3], parsed.ready_port))) {
        error = "--relay takes HOST:TCP_PORT:UDP_PORT[:READY_PORT], not " + text;
        return false;
    }
    parsed.host = parts[0];
    target = parsed;
    return true;
}

bool RelayPlacement::place(const std::string& room_id, RelayTarget& out) {
    for (Entry& entry : relays_) {
        if (std::find(entry.rooms.begin(), entry.rooms.end(), room_id) == entry.rooms.end()) {
            continue;
        }
        if (check_(entry.target)) {
            out = entry.target;
            return true;
        }
        // A room sits on one relay only, so the search stops here and the room is placed afresh
        // below.
        entry.rooms.clear();  // it died, and its rooms with it
        break;
    }
    std::vector<Entry*> order;
    for (Entry& entry : relays_) {
        order.push_back(&entry);
    }
    // stable_sort keeps add order among equal counts: with counts 2, 1, 1 the order is the second
    // relay, the third, then the first. A relay that just failed above now has no rooms and is
    // checked again early.
    std::stable_sort(order.begin(), order.end(),
                     [](const Entry* a, const Entry* b) { return a->rooms.size() < b->rooms.size(); });
    for (Entry* entry : order) {
        if (check_(entry->target)) {
            entry->rooms.push_back(room_id);
            out = entry->target;
            return true;
        }
        entry->rooms.clear();
    }
    return false;
}

void RelayPlacement::release(const std::string& room_id) {
    for (Entry& entry : relays_) {
        entry.rooms.erase(std::remove(entry.rooms.begin(), entry.rooms.end(), room_id), entry.rooms.end());
    }
}

std::vector<size_t> RelayPlacement::room_counts() const {
    std::vector<size_t> counts;
    for (const Entry& entry : relays_) {
        counts.push_back(entry.rooms.size());
    }
    return counts;
}

bool relay_takes_rooms(const RelayTarget& target, int timeout_ms) {
    namespace net = zeq::network;
    net::TransportEndpoint endpoint;
    endpoint.host = target.host;
    // Without a ready port, opening the TCP connection is the whole check.
    endpoint.port = target.ready_port != 0 ? target.ready_port : target.tcp_port;
    std::string error;
    const net::SocketHandle socket =
        net::open_socket(endpoint, net::SocketType::stream, net::SocketProtocol::tcp, nullptr, error);
    if (socket == net::kInvalidSocket) {
        return false;
    }
    bool ready = true;
    if (target.ready_port != 0) {
        const std::string request = "GET /readyz HTTP/1.0\r\nHost: " + target.host + "\r\n\r\n";
        const std::string expected_end = " 200 ";
        // Reads "HTTP/1.x 200 " and compares the five bytes from offset 8 with " 200 "; a failed
        // send, a short reply or a timeout leaves ready false.
        uint8_t status_line[13] = {};  // "HTTP/1.1 200 "
        ready =
            net::set_receive_timeout(socket, timeout_ms) && net::set_send_timeout(socket, timeout_ms) &&
            net::send_all(socket, reinterpret_cast<const uint8_t*>(request.data()), request.size(), nullptr, error) &&
            net::receive_exact(socket, status_line, sizeof status_line, nullptr, error) &&
            std::string(reinterpret_cast<const char*>(status_line) + 8, 5) == expected_end;
    }
    net::close_socket(socket);
    return ready;
}

}  // namespace zeq::hostbridge_sim
