// Frame reassembly fed a peer's bytes in arbitrary pieces. The frames it takes,
// and where it finds a frame invalid, must be the same as reading the same
// bytes in one piece: the pieces a connection happens to receive never change
// what it dispatches.
//
// Input: the stream's bytes from the front; the frame size limit and the size
// of each piece from the back (FuzzedDataProvider's layout).

#include "FuzzCheck.h"

#include "FrameReader.h"
#include "SocketLayer.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

using namespace vilkkula;
using vilkkula::fuzz::Expect;

namespace {

struct Reading {
  std::vector<ReceivedFrame> Frames;
  bool Invalid = false;
};

// The frames of the whole stream, read in one piece.
Reading ReadWhole(const QByteArray& stream, qint64 maxFrameSize) {
  Reading reading;
  qsizetype position = 0;
  while (stream.size() - position >= kFrameHeaderSize) {
    const qint32 size = ReadInt32LE(stream.constData() + position);
    if (size < kFrameHeaderSize || size > maxFrameSize) {
      reading.Invalid = true;
      break;
    }
    if (stream.size() - position < size) break;
    const qint32 id = ReadInt32LE(stream.constData() + position + 4);
    reading.Frames.push_back({size, id, stream.mid(position + kFrameHeaderSize, size - kFrameHeaderSize)});
    position += size;
  }
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // The limit of a connection that has not asked for data packets, or the
  // data packet size a receiver chose (plus the header).
  const qint64 maxFrameSize =
      input.ConsumeBool() ? kMaxControlFrameSize : input.ConsumeIntegralInRange<qint64>(0, 70000);

  ByteQueue buffer;
  QByteArray stream;
  Reading reading;
  while (input.remaining_bytes() > 0 && !reading.Invalid) {
    // One receive: room for a chunk, of which some bytes arrive (maybe none).
    const size_t room = input.ConsumeIntegralInRange<size_t>(0, 70000);
    const size_t arrived = input.ConsumeIntegralInRange<size_t>(0, room);
    const std::vector<char> bytes = input.ConsumeBytes<char>(arrived);
    char* space = buffer.Reserve(qsizetype(room));
    std::copy(bytes.begin(), bytes.end(), space);
    buffer.Commit(qsizetype(bytes.size()));
    stream.append(bytes.data(), qsizetype(bytes.size()));

    for (;;) {
      const FrameCheck check = CheckFrame(buffer, maxFrameSize);
      if (check.State == FrameState::Invalid) reading.Invalid = true;
      if (check.State != FrameState::Whole) break;
      reading.Frames.push_back(TakeFrame(buffer));
      const ReceivedFrame& frame = reading.Frames.back();
      Expect(frame.Size >= kFrameHeaderSize && frame.Size <= maxFrameSize, "a taken frame is within the limit");
      Expect(frame.Payload.size() == frame.Size - kFrameHeaderSize, "the payload is the frame less its header");
    }
  }

  const Reading whole = ReadWhole(stream, maxFrameSize);
  Expect(reading.Invalid == whole.Invalid, "the same bytes are invalid however they arrive");
  Expect(reading.Frames.size() == whole.Frames.size(), "the same number of frames however they arrive");
  for (size_t index = 0; index < whole.Frames.size(); ++index) {
    const ReceivedFrame& piecewise = reading.Frames[index];
    const ReceivedFrame& expected = whole.Frames[index];
    Expect(piecewise.Size == expected.Size && piecewise.ID == expected.ID && piecewise.Payload == expected.Payload,
           "the same frames however the bytes arrive");
  }
  return 0;
}
