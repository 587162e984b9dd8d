/*
 * Cuts a byte stream into frames in two steps: CheckFrame judges the front frame by its header,
 * then TakeFrame removes it once whole.
 */
#include "FrameReader.h"

#include "SocketLayer.h"

namespace vilkkula {

FrameCheck CheckFrame(const ByteQueue& buffer, qint64 maxFrameSize) {
  if (buffer.Size() < kFrameHeaderSize) return {FrameState::Incomplete, 0, kFrameHeaderSize - buffer.Size()};
  const qint32 size = ReadInt32LE(buffer.Data());
  // Judged before the payload arrives, so nobody waits for the bytes of a bad Size.
  if (size < kFrameHeaderSize || size > maxFrameSize) return {FrameState::Invalid, size, 0};
  if (buffer.Size() >= size) return {FrameState::Whole, size, 0};
  return {FrameState::Incomplete, size, size - buffer.Size()};
}

ReceivedFrame TakeFrame(ByteQueue& buffer) {
  const char* bytes = buffer.Data();
  ReceivedFrame frame;
  frame.Size = ReadInt32LE(bytes);
  frame.ID = ReadInt32LE(bytes + 4);
  frame.Payload = buffer.TakeFront(kFrameHeaderSize, frame.Size - kFrameHeaderSize);
  return frame;
}

}  // namespace vilkkula
