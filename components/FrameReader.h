#pragma once

// Reassembles frames from a connection's receive buffer, however the bytes
// arrived: one at a time, a header in pieces, or many frames in one read.

#include "PacketFrame.h"

#include <QByteArray>

namespace vilkkula {

class ByteQueue;

// Control packets are small; this bounds every frame a peer may send unless
// this side asked for larger data packets. A connection's receive buffer
// holds at most one frame of its limit. (A server holds its peers to less.)
inline constexpr qint64 kMaxControlFrameSize = 1024 * 1024;

enum class FrameState {
  Incomplete,  // more bytes are needed
  Whole,       // a whole frame is waiting
  Invalid,     // its Size is below 8 or above the limit: a protocol violation
};

struct FrameCheck {
  FrameState State = FrameState::Incomplete;
  qint32 Size = 0;      // the header's Size, once the header is there
  qint64 Missing = 0;   // bytes still to come for an incomplete frame
};

struct ReceivedFrame {
  qint32 Size = 0;
  qint32 ID = 0;
  QByteArray Payload;
};

// Looks at the frame at the front of the buffer without taking anything.
FrameCheck CheckFrame(const ByteQueue& buffer, qint64 maxFrameSize);

// Takes the whole frame at the front; CheckFrame must have said Whole. A
// large payload that the buffer ends with is taken without a copy.
ReceivedFrame TakeFrame(ByteQueue& buffer);

}  // namespace vilkkula
