#pragma once

// The relay's rooms and who is in them, without any socket: players are
// known by an opaque TCP connection id and, once they have authenticated the
// unreliable channel, by a session id and the address their datagrams go to.
//
// A room comes to life with the first valid token that names it; that
// token's roster fixes the room's slots and player ids for as long as the
// room lives, and a token that brings another roster is turned away. A room
// lives while any player holds a TCP connection in it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/replay_window.h"
#include "relay/routing.h"
#include "relay_token/token_claims.h"

namespace zeq::relay {

using ConnectionId = uint64_t;  // 0 is never a connection
inline constexpr size_t kSessionIdBytes = 16;
using SessionId = std::array<uint8_t, kSessionIdBytes>;
// A datagram peer's address in whatever form the socket layer keeps it.
using PeerAddress = std::vector<uint8_t>;

struct RegistryLimits {
    size_t max_rooms = 1024;
    size_t max_room_players = 64;  // largest roster a room may have
};

struct RoomPlayer {
    std::string player_id;
    ConnectionId connection = 0;
    bool has_session = false;
    SessionId session{};
    PeerAddress address;                   // where the player's datagrams go
    std::vector<uint8_t> session_request;  // the authentication request that opened the session
    ReplayWindow seen;                     // the session's datagrams so far, by sequence number
    SeenDigests seen_unnumbered;           // and those without one, by digest
};

struct Room {
    std::string id;
    std::vector<RelayRosterEntry> roster;  // ordered by slot
    SlotMask roster_slots = 0;
    std::map<uint8_t, RoomPlayer> players;  // by slot: those connected now
};

class RoomRegistry {
public:
    explicit RoomRegistry(RegistryLimits limits) : limits_(limits) {}

    struct Joined {
        const Room* room = nullptr;
        uint8_t slot = 0;
        ConnectionId replaced = 0;  // an older connection of the same player, now out
        bool room_created = false;
    };
    // Seats the claims' player in its room under `connection` (not yet known
    // here). A player who is already connected is replaced by the newcomer:
    // the caller closes `replaced`. False with a reason for the log and the
    // rejection.
    bool join(const RelayTokenClaims& claims, ConnectionId connection, Joined& out, std::string& reason);

    struct Departed {
        std::string room_id;
        std::string player_id;
        uint8_t slot = 0;
        bool room_removed = false;
    };
    // Takes the player of `connection` out of its room, with its datagram
    // session; the room goes when it is empty. False when the connection
    // holds no seat (it never joined, or was replaced).
    bool leave(ConnectionId connection, Departed& out);

    // What became of an authentication request.
    enum class SessionOpen {
        opened,         // the player's datagram session is `fresh`, reachable at `from`
        repeated,       // byte for byte the request that opened the player's session, from the
                        // session's address: a client asking again after a lost
                        // acknowledgement; the session stays as it is
        not_connected,  // refused: the player holds no TCP seat in that room with that roster
        id_in_use,      // refused: `fresh` is another session's id
        already_open,   // refused: the player has a session, and this is another
                        // request or comes from elsewhere (a captured one sent again)
    };
    struct SessionGrant {
        const Room* room = nullptr;  // null only when not_connected
        uint8_t slot = 0;
        SessionId session{};  // `fresh`, or the session a repeat asked for again
    };
    // Gives the claims' player the datagram session `fresh` at `from`, unless
    // it has one already (see SessionOpen). Only a new TCP seat, which ends
    // the old session, lets the player open another. `request` is the whole
    // authentication request.
    SessionOpen open_session(const RelayTokenClaims& claims, const SessionId& fresh,
                             const std::vector<uint8_t>& request, const PeerAddress& from, SessionGrant& out);
    static const char* refusal_text(SessionOpen outcome);

    // The room and slot of a TCP connection, or null.
    const Room* find_by_connection(ConnectionId connection, uint8_t& slot) const;
    // The room and slot of a datagram session, or null, whatever address the
    // datagram came from; the player's `address` says where its datagrams go.
    const Room* find_by_session(const SessionId& session, uint8_t& slot) const;

    // Home routers forget a quiet UDP mapping after a minute or two and give
    // the player's next datagram a new source port; the session then follows
    // its player. The session id travels in the clear, so the caller asks
    // only for datagrams that also hold a valid envelope from the session's
    // own slot, with the stamp that tells them from copies. Copies of the
    // player's datagrams, from anywhere, carry sequence numbers the session
    // has seen: they neither move it nor go on. Only a datagram newer than
    // all before moves the session, so the player's own next datagram always
    // wins it back. A session whose datagrams never carried a peer packet
    // (a client other than the library's) moves on any datagram from
    // elsewhere that is none of the last ones it had.
    enum class Arrival {
        accepted,  // from the session's address, not seen before: forward it
        moved,     // newer than all before, from elsewhere: the session is at `from` now,
                   // `previous` is where its datagrams went until now; forward it
        replayed,  // seen before, too old to tell, or older than the newest from elsewhere: drop it
        unproven,  // from elsewhere without a sequence number to a session whose datagrams
                   // carry them: drop it, move nothing
        unknown,   // no such session
    };
    Arrival admit_datagram(const SessionId& session, const PeerAddress& from, const DatagramStamp& stamp,
                           PeerAddress& previous);

    size_t room_count() const { return rooms_.size(); }
    size_t player_count() const { return by_connection_.size(); }

    // From now on `join` seats players only in rooms that exist already; a
    // token for any other room is refused with kDrainingReason.
    void refuse_new_rooms() { refuse_new_rooms_ = true; }
    bool refuses_new_rooms() const { return refuse_new_rooms_; }
    static constexpr const char* kDrainingReason = "relay is draining: no new rooms";
    const Room* find_room(const std::string& room_id) const;

private:
    struct Seat {
        std::string room_id;
        uint8_t slot = 0;
    };
    struct SessionIdHash {
        size_t operator()(const SessionId& id) const;
    };

    // The seat of a session whose player is still seated, or null.
    const Seat* session_seat(const SessionId& session) const;
    // admit_datagram for a datagram without a sequence number.
    static Arrival admit_unnumbered(RoomPlayer& player, const PeerAddress& from, uint64_t digest,
                                    PeerAddress& previous);
    void forget_session(RoomPlayer& player);

    RegistryLimits limits_;
    bool refuse_new_rooms_ = false;
    std::unordered_map<std::string, Room> rooms_;
    std::unordered_map<ConnectionId, Seat> by_connection_;
    std::unordered_map<SessionId, Seat, SessionIdHash> by_session_;
};

// The roster in slot order, as rooms keep it and acknowledgements carry it.
std::vector<RelayRosterEntry> roster_by_slot(std::vector<RelayRosterEntry> roster);

}  // namespace zeq::relay
