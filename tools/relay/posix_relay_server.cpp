/*
 * Starts the relay and runs its single-threaded epoll loop, and carries the TCP side of rooms.
 * start opens the loop, the TCP listener, the UDP socket and the optional metrics endpoint. run
 * waits with a 100 ms tick, hands each event on by its key, then resumes released senders,
 * enforces deadlines and erases dropped connections. A TCP connection passes from handshake to
 * joined, or to closing after a rejection, and ends closed. Joined frames are routed to room
 * members, either as a direct run written from the sender's own input or through each recipient's
 * queue. flow_ holds senders whose recipients back up and releases them as queues drain.
 */
#include "relay/posix_relay_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

#include "relay/frame_cutter.h"
#include "relay/handshake_json.h"
#include "relay/posix_sockets.h"
#include "relay/process_stats.h"
#include "relay/relay_log.h"
#include "relay/steady_clock.h"
#include "relay/routing.h"
#include "relay/token_check.h"

namespace zeq::relay {
namespace {

// The handshake carries the token (up to 65535 characters) in JSON.
constexpr uint32_t kHandshakeFrameMaxBytes = 131072;
// How long a rejected connection may take to read its answer.
constexpr int64_t kClosingLingerMs = 2000;
// Per wake-up, so that one busy peer cannot starve the others.
constexpr size_t kReadBudgetBytes = 262144;
// The listener is watched level-triggered, so connections left past this cap wake the loop again
// at the next wait.
constexpr int kAcceptsPerWake = 64;
// Time-outs are looked for this often, however busy or idle the loop is.
constexpr int kDeadlineTickMs = 100;
// Handed to UdpEndpoint as its datagram buffer size, which is enough for the largest possible UDP
// datagram.
constexpr size_t kDatagramBufferBytes = 65536;
// Our own answers to a handshake are small and come first: they always fit.
constexpr size_t kUnlimitedQueue = std::numeric_limits<size_t>::max();
// This text is also a marker: drop_connection compares each reason with it to count slow-reader
// drops.
constexpr char kSlowReader[] = "send queue overflow: the player reads too slowly";
// Frames for one recipient are gathered into one write, up to this much.
constexpr size_t kFlushAtBytes = 65536;

}  // namespace

// flow_ gets the per-connection queue cap and the steady clock it uses to judge stalls. Connection
// ids start at kFirstConnectionId, and ids are also used as epoll keys.
RelayServer::RelayServer(const RelayConfig& config, std::string secret)
    : config_(config),
      secret_(std::move(secret)),
      registry_(RegistryLimits{config.max_rooms, config.max_room_players}),
      flow_(config.tcp_queue_max_bytes, steady_now_ms),
      next_id_(kFirstConnectionId) {}

// Clearing connections_ first lets each connection close its own socket; the listener and the
// spare descriptor are closed here.
RelayServer::~RelayServer() {
    connections_.clear();
    if (listener_fd_ >= 0) {
        ::close(listener_fd_);
    }
    if (spare_fd_ >= 0) {
        ::close(spare_fd_);
    }
}

// listener_fd_ is stored before the UDP socket is opened, so the destructor closes the listener
// even when a later step fails. A failure anywhere leaves `error` set and returns false.
bool RelayServer::start(std::string& error) {
    if (!loop_.open(error)) {
        return false;
    }
    BoundSocket tcp;
    BoundSocket udp;
    if (!open_tcp_listener(config_.bind_address, config_.tcp_port, tcp, error)) {
        return false;
    }
    listener_fd_ = tcp.fd;
    if (!open_udp_socket(config_.bind_address, config_.udp_port, udp, error)) {
        return false;
    }
    udp_ = std::make_unique<UdpEndpoint>(udp.fd, config_.udp_queue_max_datagrams, kDatagramBufferBytes);
    if (!loop_.add(listener_fd_, EPOLLIN, kListenerKey) || !loop_.add(udp.fd, EPOLLIN, kUdpKey)) {
        error = "cannot watch the sockets";
        return false;
    }
    // Reserves a descriptor that accept_connections can give up when the process runs out of
    // descriptors. If this open fails, spare_fd_ is -1 and that recovery is skipped.
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::string metrics_local;
    // The metrics endpoint exists only when an address is configured. Its callbacks capture
    // `this`, so they read this server's live state at each scrape.
    if (!config_.metrics_address.empty()) {
        metrics_ = std::make_unique<MetricsEndpoint>(
            loop_, kMetricsListenerKey, kFirstMetricsClientKey,
            MetricsEndpoint::Source{[this] { return ready(); }, [this] { return metrics_text(); }});
        if (!metrics_->open(config_.metrics_address, config_.metrics_port, metrics_local, error)) {
            return false;
        }
    }
    // Tests and scripts read the ports from this line.
    std::printf("zeq-relay: listening tcp=%s udp=%s%s\n", tcp.local.c_str(), udp.local.c_str(),
                metrics_local.empty() ? "" : (" metrics=" + metrics_local).c_str());
    std::fflush(stdout);
    return true;
}

// Ready means the relay is not draining and has room for at least one more room.
bool RelayServer::ready() const { return !draining_ && registry_.room_count() < config_.max_rooms; }

std::string RelayServer::metrics_text() const {
    // A copy is rendered so the UDP endpoint's queue-full count can be filled in without touching
    // the live counters.
    RelayCounters counters = counters_;
    counters.drops[static_cast<size_t>(Drop::udp_queue_full)] = udp_ ? udp_->dropped() : 0;
    RelayGauges gauges;
    gauges.rooms = registry_.room_count();
    gauges.players = registry_.player_count();
    gauges.connections = connections_.size();
    gauges.ready = ready();
    gauges.draining = draining_;
    ProcessStats stats;
    // Process figures are optional: if /proc cannot be read, the gauges leave them out and the
    // rest of the scrape still renders.
    if (read_process_stats(stats)) {
        gauges.has_process_stats = true;
        gauges.cpu_seconds = stats.cpu_seconds;
        gauges.resident_bytes = stats.resident_bytes;
    }
    return render_metrics(counters, gauges);
}

// Existing rooms keep running and only new rooms are refused. The deadline is the start time plus
// drain_seconds times 1000; for example, 30 s gives start + 30000 ms.
void RelayServer::begin_drain() {
    draining_ = true;
    registry_.refuse_new_rooms();
    drain_started_ms_ = steady_now_ms();
    drain_deadline_ms_ = drain_started_ms_ + static_cast<int64_t>(config_.drain_seconds) * 1000;
    relay_log("draining: " + std::to_string(registry_.room_count()) + " room(s) with " +
              std::to_string(registry_.player_count()) + " player(s) may run for up to " +
              std::to_string(config_.drain_seconds) + " s; no new rooms");
}

// Drain ends as soon as the last room is gone or the deadline has passed; run then stops, and
// shut_down drops whatever is still connected.
bool RelayServer::drain_over() {
    const int64_t now = steady_now_ms();
    if (registry_.room_count() == 0) {
        relay_log("drained: every room has ended after " + std::to_string(now - drain_started_ms_) + " ms");
        return true;
    }
    if (now >= drain_deadline_ms_) {
        relay_log("drain time is over: closing " + std::to_string(registry_.room_count()) + " room(s)");
        return true;
    }
    return false;
}

int RelayServer::run() {
    std::vector<PosixEventLoop::Event> events;
    for (;;) {
        // The 100 ms timeout makes the loop come round even when idle, so deadlines and the drain
        // end are still checked.
        if (!loop_.wait(kDeadlineTickMs, events)) {
            relay_log("event loop failed; stopping");
            shut_down();
            return 1;
        }
        // An interrupt or a second termination request stops the loop at once; the first
        // termination request only starts a drain.
        if (loop_.interrupted() || loop_.terminate_requests() > 1) {
            break;
        }
        if (loop_.terminate_requests() == 1 && !draining_) {
            begin_drain();
        }
        for (const PosixEventLoop::Event& event : events) {
            // owns() claims every key from the metrics endpoint's first client key upward, so it
            // is checked first, and TCP connection ids must stay below that key.
            if (metrics_ && metrics_->owns(event.key)) {
                metrics_->handle(event.key, event.events);
            } else if (event.key == kListenerKey) {
                accept_connections();
            } else if (event.key == kUdpKey) {
                if ((event.events & EPOLLIN) != 0) {
                    receive_datagrams();
                }
                if ((event.events & EPOLLOUT) != 0) {
                    udp_->flush();
                    watch_udp_writes();
                }
            } else {
                serve_connection(event.key, event.events);
            }
        }
        // Dropped connections are erased only after everything else in the pass, so no reference
        // taken while events were handled is left pointing at freed memory.
        resume_released();
        enforce_deadlines();
        forget_dropped();
        if (draining_ && drain_over()) {
            break;
        }
    }
    relay_log("stopping");
    shut_down();
    return 0;
}

// ---- TCP ------------------------------------------------------------------

void RelayServer::accept_connections() {
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd =
            ::accept4(listener_fd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // The freed spare lets one pending connection be accepted and closed at once. The
            // spare is then reopened, and the loop goes on in case more connections are waiting.
            if ((errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
                // Out of descriptors: the waiting connection would wake the
                // loop forever. Free the spare, take it and close it at once.
                ::close(spare_fd_);
                const int refused = ::accept4(listener_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (refused >= 0) {
                    ::close(refused);
                    counters_.rejected(Channel::tcp, Rejection::connection_limit);
                    relay_log("rejected tcp reason=out of file descriptors");
                }
                spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                continue;
            }
            return;  // EAGAIN, or an error of a connection already gone
        }
        const std::string peer = address_text(reinterpret_cast<const sockaddr*>(&address), length);
        // The connection limit is applied after accepting, so connections over the limit are
        // closed and counted rather than left waiting in the backlog.
        if (connections_.size() >= config_.max_connections) {
            ::close(fd);
            counters_.rejected(Channel::tcp, Rejection::connection_limit);
            relay_log("rejected tcp peer=" + peer + " reason=too many connections");
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const ConnectionId id = next_id_++;
        auto connection = std::make_unique<TcpConnection>(fd, id, peer);
        // The handshake deadline is enforced by enforce_deadlines, which drops the connection with
        // a timeout rejection.
        connection->deadline_ms = steady_now_ms() + config_.handshake_timeout_ms;
        if (!loop_.add(fd, EPOLLIN, id)) {
            continue;  // the connection's destructor closes it
        }
        connections_.emplace(id, std::move(connection));
    }
}

// Writes come before reads, because a flush can release held senders. Reads are then skipped for a
// held sender unless the event reports a hang-up or an error. Frames read here are processed and
// flushed before the connection's EOF or failure status is acted on.
void RelayServer::serve_connection(ConnectionId id, uint32_t events) {
    const auto found = connections_.find(id);
    if (found == connections_.end() || found->second->phase == TcpConnection::Phase::closed) {
        return;
    }
    TcpConnection& connection = *found->second;
    if ((events & EPOLLOUT) != 0) {
        flush_connection(connection);
        if (connection.phase == TcpConnection::Phase::closed) {
            return;
        }
    }
    // A held sender is not read (an event may still come from before the
    // hold); a hang-up or an error still is.
    if ((events & (EPOLLHUP | EPOLLERR)) == 0 && ((events & EPOLLIN) == 0 || flow_.is_held(connection.id()))) {
        return;
    }
    const TcpConnection::ReadStatus status = connection.read_available(kReadBudgetBytes);
    // A connection in the closing phase was rejected and waits only for its answer to go out, so
    // anything it sends is thrown away.
    if (connection.phase == TcpConnection::Phase::closing) {
        // A rejected peer has nothing more to say; its bytes are dropped.
        connection.clear_input();
    } else {
        process_input(connection);
        // One write per recipient for all the frames of this read.
        flush_delivered(connection);
    }
    if (connection.phase == TcpConnection::Phase::closed) {
        return;
    }
    // A connection that reaches EOF or a read failure while still in its handshake is counted as
    // abandoned and then dropped below.
    if (status != TcpConnection::ReadStatus::open && connection.phase == TcpConnection::Phase::handshake) {
        counters_.rejected(Channel::tcp, Rejection::abandoned);
    }
    if (status == TcpConnection::ReadStatus::eof) {
        drop_connection(connection, "closed by the player");
    } else if (status == TcpConnection::ReadStatus::failed) {
        drop_connection(connection, "receive failed");
    }
}

// Cuts frames from the start of the input until one is incomplete, the phase changes through a
// rejection or drop, or the sender becomes held partway. Frames left behind stay in the input for
// resume_released. The consumed prefix is removed only after the direct run that points into it
// has been sent.
void RelayServer::process_input(TcpConnection& connection) {
    size_t offset = 0;
    // A held sender's frames wait in its input until it is released.
    while (connection.phase == TcpConnection::Phase::handshake ||
           (connection.phase == TcpConnection::Phase::joined && !flow_.is_held(connection.id()))) {
        const bool handshake = connection.phase == TcpConnection::Phase::handshake;
        const uint8_t* input = connection.input_data();
        size_t payload_offset = 0;
        size_t payload_size = 0;
        const FrameCut cut =
            cut_frame(input, connection.input_size(), offset,
                      handshake ? kHandshakeFrameMaxBytes : config_.frame_max_bytes, payload_offset, payload_size);
        if (cut == FrameCut::need_more) {
            break;
        }
        if (cut == FrameCut::bad_length) {
            send_direct_run();  // the frames before it were good
            if (handshake) {
                reject(connection, Rejection::bad_handshake, "handshake frame length is out of range");
            } else {
                drop_connection(connection, "frame length is out of range");
            }
            return;
        }
        offset = payload_offset + payload_size;
        if (handshake) {
            handle_handshake(connection, input + payload_offset, payload_size);
        } else {
            handle_envelope_frame(connection, input + payload_offset, payload_size);
        }
    }
    // The run points into this input: it goes before the input moves on.
    send_direct_run();
    // A connection that was rejected or dropped during the loop has its input cleared entirely
    // rather than consumed up to `offset`.
    if (connection.phase == TcpConnection::Phase::handshake || connection.phase == TcpConnection::Phase::joined) {
        connection.consume_input(offset);
    } else {
        connection.clear_input();
    }
}

// Reads the request, admits the token, and joins the room; any failure rejects the connection with
// a matching cause. The acknowledgement is queued with no cap, since it is the first thing in the
// queue. If the acknowledgement cannot be built or queued, the join is undone with leave before
// the rejection.
void RelayServer::handle_handshake(TcpConnection& connection, const uint8_t* data, size_t size) {
    std::string token;
    std::string reason;
    if (!read_handshake_request(data, size, token, reason)) {
        reject(connection, Rejection::bad_handshake, reason);
        return;
    }
    RelayTokenClaims claims;
    if (!admit_relay_token(token, secret_, unix_now_ms(), claims, reason)) {
        reject(connection, Rejection::bad_token, reason);
        return;
    }
    RoomRegistry::Joined joined;
    if (!registry_.join(claims, connection.id(), joined, reason)) {
        reject(connection, reason == RoomRegistry::kDrainingReason ? Rejection::draining : Rejection::room_refused,
               reason);
        return;
    }
    std::string ack;
    if (!build_handshake_ack(joined.slot, joined.room->roster, ack) ||
        !connection.queue_frame(reinterpret_cast<const uint8_t*>(ack.data()), ack.size(), kUnlimitedQueue)) {
        RoomRegistry::Departed departed;
        registry_.leave(connection.id(), departed);
        reject(connection, Rejection::room_refused, "acknowledgement could not be built");
        return;
    }
    connection.phase = TcpConnection::Phase::joined;
    connection.last_frame_ms = steady_now_ms();
    counters_.accepted(Channel::tcp);
    // When the same player joins again, the registry reports the older connection. That connection
    // is logged here with its own peer and then dropped with an empty reason.
    if (joined.replaced != 0) {
        const auto old = connections_.find(joined.replaced);
        if (old != connections_.end()) {
            relay_log("leave " + player_text(claims.room_id, claims.player_id, joined.slot) +
                      " reason=replaced by a new connection peer=" + old->second->peer());
            drop_connection(*old->second, "");
        }
    }
    relay_log("join " + player_text(claims.room_id, claims.player_id, joined.slot) +
              " via=tcp peer=" + connection.peer() + (joined.room_created ? " opened-room" : ""));
    // Flushes at once so the acknowledgement goes out without waiting for the next event.
    flush_connection(connection);
}

// Counts the frame with its header. It silently ignores frames from a connection that has no room,
// and drops unroutable envelopes. It then delivers to each recipient connection, passing `sole` so
// that a single recipient can take the direct-run path.
void RelayServer::handle_envelope_frame(TcpConnection& connection, const uint8_t* data, size_t size) {
    connection.last_frame_ms = steady_now_ms();
    ++counters_.frames_received;
    counters_.bytes_received[static_cast<size_t>(Channel::tcp)] += kFrameHeaderBytes + size;
    uint8_t slot = 0;
    const Room* room = registry_.find_by_connection(connection.id(), slot);
    if (room == nullptr) {
        return;
    }
    const RouteDecision decision = route_envelope(data, size, slot, room->roster_slots);
    if (decision.verdict != RouteVerdict::forward) {
        counters_.dropped(Drop::unroutable);
        return;
    }
    if (decision.recipients == 0) {
        return;
    }
    // Delivering can drop a lagging reader, which changes the room: pick the
    // recipients first.
    recipients_.clear();
    for (const auto& seat : room->players) {
        if ((decision.recipients & slot_bit(seat.first)) != 0 && seat.second.connection != 0) {
            recipients_.push_back(seat.second.connection);
        }
    }
    const bool sole = recipients_.size() == 1;
    for (const ConnectionId to : recipients_) {
        deliver_frame(connection, to, data, size, sole);
    }
}

// Delivers one frame in one of three ways. It extends the current direct run when the frame
// follows it in the same sender's input. It starts a new direct run for a sole recipient whose
// queue is empty. Otherwise it queues the frame, flushing and retrying once before dropping the
// recipient as too slow. A frame that was queued may hold the sender, and the recipient is
// recorded once for flush_delivered.
void RelayServer::deliver_frame(TcpConnection& from, ConnectionId to, const uint8_t* data, size_t size, bool sole) {
    const auto found = connections_.find(to);
    if (found == connections_.end() || found->second->phase != TcpConnection::Phase::joined) {
        return;
    }
    TcpConnection& recipient = *found->second;
    // A run stays under the mark at which senders are held: what the socket
    // leaves of it fits the queue without passing it.
    const size_t run_limit = flow_.hold_mark();
    // `data` points at the payload inside the sender's input, and the frame header lies just
    // before it. A 100-byte payload therefore spans kFrameHeaderBytes + 100 bytes, starting
    // kFrameHeaderBytes earlier.
    const uint8_t* framed = data - kFrameHeaderBytes;
    const size_t framed_size = kFrameHeaderBytes + size;
    if (sole && direct_.size != 0 && direct_.from == from.id() && direct_.to == to &&
        direct_.begin + direct_.size == framed && direct_.size + framed_size <= run_limit) {
        direct_.size += framed_size;
        count_sent_frame(framed_size);
        return;
    }
    // Whatever waits in a run is written first, so that frames keep their order.
    send_direct_run();
    // send_direct_run can drop this recipient when a send fails, so its phase is checked again.
    if (recipient.phase != TcpConnection::Phase::joined) {
        return;
    }
    if (sole && !recipient.has_output() && framed_size <= run_limit) {
        direct_ = DirectRun{from.id(), to, framed, framed_size};
        count_sent_frame(framed_size);
        return;
    }
    if (!recipient.queue_frame(data, size, config_.tcp_queue_max_bytes)) {
        // What waits may fit the socket now: only a reader that still has
        // no room after that is too slow.
        flush_connection(recipient);
        if (recipient.phase != TcpConnection::Phase::joined) {
            return;
        }
        if (!recipient.queue_frame(data, size, config_.tcp_queue_max_bytes)) {
            drop_connection(recipient, kSlowReader);
            return;
        }
    }
    count_sent_frame(framed_size);
    // Once 64 KiB are queued, the queue is written out now rather than at the end of the read.
    if (recipient.queued_bytes() >= kFlushAtBytes) {
        flush_connection(recipient);
        if (recipient.phase != TcpConnection::Phase::joined) {
            return;
        }
    }
    hold_if_backlogged(from, recipient);
    // The list is searched linearly so each recipient appears once, and flush_delivered flushes it
    // once per read.
    for (const ConnectionId waiting : delivered_to_) {
        if (waiting == to) {
            return;
        }
    }
    delivered_to_.push_back(to);
}

void RelayServer::count_sent_frame(size_t framed_size) {
    ++counters_.frames_sent;
    counters_.bytes_sent[static_cast<size_t>(Channel::tcp)] += framed_size;
}

// The run is cleared before sending, so a drop triggered by the send cannot write the same bytes
// again. A recipient that has gone or is no longer joined makes the run be discarded.
void RelayServer::send_direct_run() {
    if (direct_.size == 0) {
        return;
    }
    const DirectRun run = direct_;
    direct_ = DirectRun{};
    const auto found = connections_.find(run.to);
    if (found == connections_.end() || found->second->phase != TcpConnection::Phase::joined) {
        return;
    }
    TcpConnection& recipient = *found->second;
    const TcpConnection::FlushStatus status = recipient.send_framed(run.begin, run.size);
    if (status == TcpConnection::FlushStatus::failed) {
        drop_connection(recipient, "send failed");
        return;
    }
    // The rest waits in the queue (under the hold mark) for writability.
    watch_writes(recipient, status == TcpConnection::FlushStatus::pending);
}

// delivered_to_ is swapped out first, so deliveries made during these flushes start a fresh list.
// Holds are rechecked only while both ends are still joined.
void RelayServer::flush_delivered(TcpConnection& sender) {
    std::vector<ConnectionId> recipients;
    recipients.swap(delivered_to_);
    for (const ConnectionId to : recipients) {
        const auto found = connections_.find(to);
        if (found == connections_.end() || found->second->phase != TcpConnection::Phase::joined) {
            continue;
        }
        TcpConnection& recipient = *found->second;
        flush_connection(recipient);
        if (recipient.phase == TcpConnection::Phase::joined && sender.phase == TcpConnection::Phase::joined) {
            hold_if_backlogged(sender, recipient);
        }
    }
}

// Each released sender gets its waiting frames processed and flushed. Doing so can release more
// senders, so the loop runs until released_ stays empty.
void RelayServer::resume_released() {
    // Taking up one sender's frames can hold it again, or release others.
    while (!released_.empty()) {
        std::vector<ConnectionId> ready;
        ready.swap(released_);
        for (const ConnectionId id : ready) {
            const auto found = connections_.find(id);
            if (found == connections_.end() || found->second->phase != TcpConnection::Phase::joined ||
                flow_.is_held(id)) {
                continue;
            }
            process_input(*found->second);
            flush_delivered(*found->second);
        }
    }
}

// When flow_ decides the sender must wait on this recipient's backlog, reading from the sender
// stops until a release restores it.
void RelayServer::hold_if_backlogged(TcpConnection& sender, const TcpConnection& recipient) {
    if (flow_.hold_if_backlogged(sender.id(), recipient.id(), recipient.queued_bytes())) {
        ++counters_.senders_held;
        watch_reads(sender, false);
    }
}

// Senders that have gone or are closed are skipped; the rest are read again and queued so their
// buffered frames are taken up later.
void RelayServer::resume_senders(const std::vector<ConnectionId>& senders) {
    for (const ConnectionId id : senders) {
        const auto found = connections_.find(id);
        if (found == connections_.end() || found->second->phase == TcpConnection::Phase::closed) {
            continue;
        }
        // Its socket shows at the next wait (level-triggered); frames
        // already in its input are taken up after the current events.
        watch_reads(*found->second, true);
        released_.push_back(id);
    }
}

// Moves the connection to the closing phase with a 2000 ms linger. It queues the rejection answer
// when one can be built and flushes it; the socket itself is closed later by the linger deadline.
void RelayServer::reject(TcpConnection& connection, Rejection why, const std::string& reason) {
    counters_.rejected(Channel::tcp, why);
    relay_log("rejected tcp peer=" + connection.peer() + " reason=" + reason);
    std::string answer;
    connection.clear_input();
    connection.phase = TcpConnection::Phase::closing;
    connection.deadline_ms = steady_now_ms() + kClosingLingerMs;
    if (build_handshake_rejection(reason, answer)) {
        connection.queue_frame(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), kUnlimitedQueue);
    }
    flush_connection(connection);
}

// The queue sizes before and after the write let flow_ release senders held on this recipient. A
// drained queue on a closing connection shuts our side of the socket once.
void RelayServer::flush_connection(TcpConnection& connection) {
    if (connection.phase == TcpConnection::Phase::closed) {
        return;
    }
    const size_t queued_before = connection.queued_bytes();
    const TcpConnection::FlushStatus status = connection.flush();
    if (status == TcpConnection::FlushStatus::failed) {
        drop_connection(connection, "send failed");
        return;
    }
    watch_writes(connection, status == TcpConnection::FlushStatus::pending);
    std::vector<ConnectionId> resumed;
    flow_.after_write(connection.id(), queued_before, connection.queued_bytes(), resumed);
    resume_senders(resumed);
    if (status == TcpConnection::FlushStatus::drained && connection.phase == TcpConnection::Phase::closing &&
        !connection.write_shut) {
        // The answer is out. Shutting our side lets the peer read it to the
        // end; closing only when the peer closes too (or the linger ends)
        // keeps unread input from turning into a reset that could lose it.
        ::shutdown(connection.fd(), SHUT_WR);
        connection.write_shut = true;
    }
}

void RelayServer::watch_writes(TcpConnection& connection, bool wanted) {
    if (connection.write_interest == wanted) {
        return;
    }
    connection.write_interest = wanted;
    update_interest(connection);
}

void RelayServer::watch_reads(TcpConnection& connection, bool wanted) {
    if (connection.read_interest == wanted || connection.phase == TcpConnection::Phase::closed) {
        return;
    }
    connection.read_interest = wanted;
    update_interest(connection);
}

void RelayServer::update_interest(TcpConnection& connection) {
    // A connection watched for neither still reports hang-ups and errors.
    const uint32_t events = (connection.read_interest ? EPOLLIN : 0u) | (connection.write_interest ? EPOLLOUT : 0u);
    loop_.modify(connection.fd(), events, connection.id());
}

// A second call on the same connection does nothing. The connection leaves its room, any direct
// run touching it is discarded, and it is removed from the loop and its socket closed. It is then
// marked closed and listed for forget_dropped, so the map entry outlives this call. Senders held
// on it are released.
void RelayServer::drop_connection(TcpConnection& connection, const std::string& reason) {
    if (connection.phase == TcpConnection::Phase::closed) {
        return;
    }
    if (reason == kSlowReader) {
        counters_.dropped(Drop::slow_reader);
    }
    RoomRegistry::Departed departed;
    if (registry_.leave(connection.id(), departed)) {
        relay_log("leave " + player_text(departed.room_id, departed.player_id, departed.slot) + " reason=" + reason +
                  (departed.room_removed ? " closed-room" : ""));
    } else if (connection.phase == TcpConnection::Phase::handshake && !reason.empty()) {
        relay_log("rejected tcp peer=" + connection.peer() + " reason=" + reason);
    }
    if (direct_.from == connection.id() || direct_.to == connection.id()) {
        direct_ = DirectRun{};  // its bytes lie in an input about to go
    }
    loop_.remove(connection.fd());
    connection.close_socket();
    connection.phase = TcpConnection::Phase::closed;
    dropped_.push_back(connection.id());
    std::vector<ConnectionId> resumed;
    flow_.forget(connection.id(), resumed);
    resume_senders(resumed);
}

void RelayServer::forget_dropped() {
    for (const ConnectionId id : dropped_) {
        connections_.erase(id);
    }
    dropped_.clear();
}

// Runs at most once per 100 ms tick and also enforces the metrics endpoint's deadlines.
// Connections are only marked here, so going through the map is unaffected by drops.
void RelayServer::enforce_deadlines() {
    const int64_t now = steady_now_ms();
    if (now < next_deadline_check_ms_) {
        return;
    }
    next_deadline_check_ms_ = now + kDeadlineTickMs;
    if (metrics_) {
        metrics_->enforce_deadlines(now);
    }
    for (auto& entry : connections_) {
        TcpConnection& connection = *entry.second;
        switch (connection.phase) {
        case TcpConnection::Phase::handshake:
            if (now >= connection.deadline_ms) {
                counters_.rejected(Channel::tcp, Rejection::timeout);
                drop_connection(connection, "no handshake in time");
            }
            break;
        case TcpConnection::Phase::closing:
            if (now >= connection.deadline_ms) {
                drop_connection(connection, "");
            }
            break;
        case TcpConnection::Phase::joined:
            // A stalled recipient is dropped as a slow reader before the idle check. A held sender
            // is never timed out as silent, because its frames are simply not being read.
            if (flow_.stalled(connection.id(), now)) {
                drop_connection(connection, kSlowReader);
                break;
            }
            // A held sender is not silent: we are not reading it.
            if (config_.idle_timeout_ms != 0 && !flow_.is_held(connection.id()) &&
                now - connection.last_frame_ms >= static_cast<int64_t>(config_.idle_timeout_ms)) {
                drop_connection(connection, "silent for too long");
            }
            break;
        case TcpConnection::Phase::closed:
            break;
        }
    }
}

// Drops every connection while iterating the map, which is safe because drop_connection only marks
// entries; forget_dropped then erases them all.
void RelayServer::shut_down() {
    for (auto& entry : connections_) {
        drop_connection(*entry.second, "relay stopping");
    }
    forget_dropped();
    relay_log("stopped");
}

}  // namespace zeq::relay
