#pragma once
// A frame as the links send it: encoded once, shared by every link it goes out on.
#include <memory>
#include <vector>

#include "frame.h"
#include "link.h"

namespace net {

inline Bytes shared(std::vector<uint8_t> v) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(v));
}

inline Bytes frame_of(FrameType type, std::vector<uint8_t> payload = {}) {
    return shared(encode_frame(type, payload));
}

}  // namespace net
