#pragma once

// One accepted TCP connection: its socket, what it has sent us that is not
// yet cut into frames, and the frames waiting to be written to it. The
// output is bounded: a reader that falls further behind than the limit is
// refused more and then dropped by the server.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay/room_registry.h"

namespace zeq::relay {

class TcpConnection {
public:
    enum class Phase {
        handshake,  // waiting for the handshake frame
        joined,     // seated in a room: frames are envelopes
        closing,    // rejected: the answer drains, then the socket closes
        closed,     // gone; the server forgets it after the current events
    };
    enum class ReadStatus { open, eof, failed };
    enum class FlushStatus { drained, pending, failed };

    TcpConnection(int fd, ConnectionId id, std::string peer);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    int fd() const { return fd_; }
    ConnectionId id() const { return id_; }
    const std::string& peer() const { return peer_; }

    // Appends what has arrived to the input, at most about `budget` bytes,
    // so that one busy sender cannot hold the loop.
    ReadStatus read_available(size_t budget);
    // The bytes received and not yet taken, in one piece.
    const uint8_t* input_data() const { return input_.get() + input_begin_; }
    size_t input_size() const { return input_end_ - input_begin_; }
    // Takes `bytes` from the front of the input.
    void consume_input(size_t bytes);
    void clear_input() { input_begin_ = input_end_ = 0; }

    // Queues one frame around `size` payload bytes; false (nothing queued)
    // when the output would then exceed `max_bytes`.
    bool queue_frame(const uint8_t* payload, size_t size, size_t max_bytes);
    // Bytes already framed (whole frames, or the rest of one and whole
    // frames after it). With nothing queued they are written straight to the
    // socket and only what it does not take is queued; otherwise they go
    // behind what waits. The caller keeps them under the queue's limit.
    FlushStatus send_framed(const uint8_t* bytes, size_t size);
    // Writes queued bytes until the socket takes no more.
    FlushStatus flush();
    bool has_output() const { return queued_bytes_ > 0; }
    size_t queued_bytes() const { return queued_bytes_; }

    // Closes the socket; the object stays until the server forgets it.
    void close_socket();

    Phase phase = Phase::handshake;
    int64_t deadline_ms = 0;      // handshake or closing: when the connection is given up
    int64_t last_frame_ms = 0;    // joined: when the player last sent a frame
    bool write_interest = false;  // whether the loop watches for writability
    bool write_shut = false;      // closing: our side is shut after the answer
    // Whether the loop watches for input: not while the server's flow
    // control holds this connection behind a recipient that falls behind.
    bool read_interest = true;

private:
    // Room for a read behind the input; false when memory cannot be had.
    bool make_input_room();
    void append_output(const uint8_t* bytes, size_t size);

    int fd_;
    ConnectionId id_;
    std::string peer_;
    // Received bytes not yet taken are [input_begin_, input_end_); reads go
    // straight in behind them. Allocated at the first read, never
    // zero-filled, grown only for a frame larger than what is there.
    std::unique_ptr<uint8_t[]> input_;
    size_t input_capacity_ = 0;
    size_t input_begin_ = 0;
    size_t input_end_ = 0;
    // Frames waiting to be written, back to back, so that one send takes as
    // many as the socket will; bytes before `output_offset_` are written.
    std::vector<uint8_t> output_;
    size_t output_offset_ = 0;
    size_t queued_bytes_ = 0;
};

}  // namespace zeq::relay
