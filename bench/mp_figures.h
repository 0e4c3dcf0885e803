#pragma once

// The multiplayer data-path figures and their references. Each function
// runs one measurement and returns false with a reason when it could not.

#include <chrono>
#include <string>

namespace zeq::bench {

inline constexpr size_t kBigPacketBytes = 16u << 20;
inline constexpr size_t kBigFrameBytes = 32768;  // the raw reference's frames
inline constexpr size_t kSmallPacketBytes = 100;
inline constexpr int kThroughputRuns = 5;
// Runs of figure 6's 1,000 waiting packets, of ours and of the reference
// each (in turns): a busy machine disturbs a good share of runs this short.
inline constexpr int kWaitingRuns = 41;
// How many runs figure 6's waiting packets take: kWaitingRuns, or
// ZEQ_BENCH_WAITING_RUNS when set (thousands of runs for a profile).
int waiting_runs();
// How many 16 MiB packets figure 4 times: kThroughputRuns, or ZEQ_BENCH_RUNS
// when set (more runs for profiling a steady state).
int big_packet_runs();
// Packets sent and received before those, untimed: ZEQ_BENCH_WARMUP, else
// kWarmupRuns. The first packets of a connection measure one-time costs
// rather than throughput: TCP's slow start and buffer growth on every hop,
// and, on the receiving side, the allocator settling on where 16 MiB
// buffers come from (until then each delivered packet lands in fresh pages,
// 4096 page faults that cost more than the transfer on a virtual machine).
inline constexpr int kWarmupRuns = 4;
int big_packet_warmup();

// MB/s (10^6 bytes) of one 16 MiB packet, median of kThroughputRuns.
bool session_reliable_throughput(double& mb_per_s, std::string& error);
bool raw_tcp_throughput(double& mb_per_s, std::string& error);
bool enet_reliable_throughput(double& mb_per_s, std::string& error);

struct UnreliableRate {
    double delivered_per_s = 0;
    double datagrams_per_s = 0;  // datagrams that carried them
    double loss_percent = 0;
};
bool session_unreliable_rate(double seconds, UnreliableRate& rate, std::string& error);
bool raw_udp_rate(double seconds, UnreliableRate& rate, std::string& error);
bool enet_unreliable_rate(double seconds, UnreliableRate& rate, std::string& error);

struct PollCost {
    double idle_ns = 0;   // per call, nothing arriving
    double stats_ns = 0;  // the session's statistics, per call, while connected
};
bool session_poll_cost(PollCost& cost, std::string& error);
// The floor under any poll: one empty recv on a TCP and on a UDP socket.
bool raw_poll_cost(PollCost& cost, std::string& error);

// The lowest, middle and highest of a series of runs.
struct Spread {
    double low = 0;
    double median = 0;
    double high = 0;
    size_t runs = 0;
};
// Figure 6: CPU ns of the calls that take 1,000 small reliable packets
// waiting in the socket, ours (poll() of a session, the packets sent by
// another player through a zeq-relay) and the references (the same frames
// through zeq-raw-forwarder, read from a plain socket and cut, each body
// handed to the same kind of handler, and without it), waiting_runs() runs
// each, in turns (mp_waiting_bench.cpp).
struct WaitingCost {
    Spread ours;
    Spread reference;       // read, cut, each body handed to a handler like ours
    Spread bare;            // read and cut only
    double ours_calls = 0;  // median
    double reference_calls = 0;
};
bool waiting_packets_cost(WaitingCost& cost, std::string& error);

// Figure 6: one poll() that sends 64 queued 100 B unreliable packets, CPU
// ns of the calling thread (median of many); the reference sends the same
// 64 datagrams from a plain UDP socket connected to a zeq-relay, one send()
// each.
inline constexpr int kFlushedPackets = 64;
bool session_unreliable_flush(double& ns, std::string& error);
bool raw_unreliable_sends(double& ns, std::string& error);

struct Capacity {
    double datagrams_per_s = 0;
    double frames_per_s = 0;
    double cpu_us_per_datagram = 0;
    double cpu_us_per_frame = 0;
};
// 32 rooms of 4 players, each player sending to the next one of its room.
bool relay_capacity(double seconds, Capacity& capacity, std::string& error);
// The same 128 clients paired through the raw forwarder.
bool raw_forwarder_capacity(double seconds, Capacity& capacity, std::string& error);
// The same 128 datagram clients through the batching raw forwarder (datagrams
// only; the frame figures stay 0).
bool raw_batch_forwarder_capacity(double seconds, Capacity& capacity, std::string& error);

// Figure 9: `rooms` rooms of 4 on one zeq-relay, every player sending a
// 100 B unreliable update to its room `updates_per_second` times a second
// and a 1 KiB reliable packet to it once a second, for `seconds`.
struct RoomLoad {
    int players = 0;
    double relay_core_share = 0;  // relay CPU seconds per wall-clock second
    double update_loss_percent = 0;
    bool reliable_delivered = false;  // every reliable packet reached the room
    double updates_sent_per_s = 0;
};
bool relay_room_load(int rooms, int updates_per_second, double seconds, RoomLoad& load, std::string& error);

// Figure 8: ms from the last of 8 players connecting to every player
// registered at every other (median of 5 rooms); each player polls once per
// `frame`, or as fast as it can when that is zero.
bool lobby_registration(std::chrono::microseconds frame, double& median_ms, std::string& error);

}  // namespace zeq::bench
