#include "FrameReader.h"

#include "SocketLayer.h"

namespace vilkkula {

FrameCheck CheckFrame(const ByteQueue& buffer, qint64 maxFrameSize) {
  if (buffer.Size() < kFrameHeaderSize) return {};
  const qint32 size = ReadInt32LE(buffer.Data());
  if (size < kFrameHeaderSize || size > maxFrameSize) return {FrameState::Invalid, size};
  return {buffer.Size() >= size ? FrameState::Whole : FrameState::Incomplete, size};
}

ReceivedFrame TakeFrame(ByteQueue& buffer) {
  const char* bytes = buffer.Data();
  ReceivedFrame frame;
  frame.Size = ReadInt32LE(bytes);
  frame.ID = ReadInt32LE(bytes + 4);
  frame.Payload = QByteArray(bytes + kFrameHeaderSize, frame.Size - kFrameHeaderSize);
  buffer.Consume(frame.Size);
  return frame;
}

}  // namespace vilkkula
