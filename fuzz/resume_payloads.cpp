// The resume payload readers fed any payload of pidResumeRequest or
// pidResumeAccepted, and the length-prefixed string read from any bytes, from
// a buffer and from a sequential device. Each either refuses with "Stream read
// error" or reads what the payload's front really holds, which written again
// gives the same bytes.

#include "FuzzCheck.h"

#include "ComponentError.h"
#include "PacketFrame.h"
#include "ResumePackets.h"
#include "SequentialBytes.h"
#include "StreamUnit.h"

#include <QBuffer>

#include <cstring>
#include <optional>

using namespace vilkkula;
using vilkkula::fuzz::Expect;
using vilkkula::test::SequentialBytes;

namespace {

void ExpectReadError(const ComponentError& error) {
  Expect(std::strcmp(error.what(), "Stream read error") == 0, "a short or forged payload is a stream read error");
}

std::optional<QByteArray> ReadString(QIODevice& stream) {
  try {
    return ReadStreamString(stream);
  } catch (const ComponentError& error) {
    ExpectReadError(error);
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray payload(reinterpret_cast<const char*>(data), qsizetype(size));

  try {
    const ResumeRequest request = DecodeResumeRequest(payload);
    const QByteArray written = EncodeResumeRequest(request);
    Expect(payload.startsWith(written), "a resume request written again is the payload's front");
  } catch (const ComponentError& error) {
    ExpectReadError(error);
  }

  try {
    const qint32 totalSize = DecodeResumeAccepted(payload);
    Expect(payload.startsWith(EncodeResumeAccepted(totalSize)), "an acceptance written again is the payload's front");
  } catch (const ComponentError& error) {
    ExpectReadError(error);
  }

  QByteArray bytes = payload;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  const std::optional<QByteArray> fromBuffer = ReadString(buffer);
  if (fromBuffer) {
    Expect(payload.mid(4, fromBuffer->size()) == *fromBuffer && ReadInt32LE(payload.constData()) == fromBuffer->size(),
           "the string is the count and the bytes after it");
  }
  SequentialBytes sequential(payload);
  const std::optional<QByteArray> fromSequential = ReadString(sequential);
  Expect(fromSequential == fromBuffer, "a sequential device reads the same string as a buffer");
  Expect(sequential.LargestRead() <= 1024 * 1024, "a forged count costs no more than the bytes that arrive");
  return 0;
}
