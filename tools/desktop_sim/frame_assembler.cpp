/*
 * Splits a byte stream into frames using state kept across calls. Bytes first fill the fixed-size
 * header; once it is complete it is decoded into length_. Later bytes then fill payload_ up to
 * that length. A finished payload is moved into `frames` and the state is reset, so the next byte
 * starts a new header.
 */
#include "desktop_sim/frame_assembler.h"

#include <algorithm>

namespace zeq::desktop_sim {

using zeq::desktop::kDesktopFrameHeaderBytes;

bool FrameAssembler::feed(const uint8_t* data, size_t size, std::vector<std::vector<uint8_t>>& frames,
                          zeq::desktop::SdkError& error) {
    size_t pos = 0;
    while (pos < size) {
        if (header_used_ < kDesktopFrameHeaderBytes) {
            const size_t take = std::min(kDesktopFrameHeaderBytes - header_used_, size - pos);
            std::copy(data + pos, data + pos + take, header_ + header_used_);
            header_used_ += take;
            pos += take;
            if (header_used_ < kDesktopFrameHeaderBytes) {
                // The partial header stays in header_ and the next feed call continues filling it.
                break;
            }
            if (!zeq::desktop::decode_desktop_frame_header(header_, length_, error)) {
                // Frames completed earlier in this same call stay in `frames` for the caller.
                return false;
            }
            payload_.clear();
        }
        // Grows with what actually arrived, so an announced length alone
        // never makes us reserve 16 MiB.
        const size_t take = std::min(static_cast<size_t>(length_) - payload_.size(), size - pos);
        payload_.insert(payload_.end(), data + pos, data + pos + take);
        pos += take;
        // A frame is done exactly when the payload reaches the decoded length; the header is only
        // decoded once, so a frame splits across calls at any byte.
        if (payload_.size() == length_) {
            frames.push_back(std::move(payload_));
            // Assigning a fresh vector puts the moved-from payload_ into a known empty state
            // before the next frame.
            payload_ = std::vector<uint8_t>();
            header_used_ = 0;
            length_ = 0;
        }
    }
    return true;
}

}  // namespace zeq::desktop_sim
