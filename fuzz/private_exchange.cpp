// The private exchange's readers and the channel that uses them, fed any
// bytes. A start, an answer or a refusal is read only when it is exactly
// what writing it again gives; the channel, in either role, takes any bytes
// from the wire (frames in clear, the exchange's messages, records that are
// not TLS) without crashing, and passes on nothing it did not receive in
// clear before the exchange.

#include "FuzzCheck.h"

#include "PrivateChannel.h"
#include "PrivatePackets.h"

using namespace vilkkula;
using vilkkula::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));

  if (const std::optional<PrivateStart> start = DecodePrivateStart(bytes)) {
    Expect(EncodePrivateStart(*start) == bytes, "a start written again is the payload");
  }
  if (const std::optional<PrivateAnswer> answer = DecodePrivateAnswer(bytes)) {
    Expect(EncodePrivateAnswer(*answer) == bytes, "an answer written again is the payload");
  }
  if (DecodePrivateRefuse(bytes)) Expect(bytes.size() == 4, "a refusal is four bytes");

  if (size == 0) return 0;
  // The first byte picks the role and how the rest is cut into reads.
  const bool sender = data[0] & 1;
  const qsizetype piece = 1 + (data[0] >> 1);
  PrivateParty party;
  party.Sender = sender;
  party.Name = "fuzz";
  party.Code = [] { return QByteArray("123456"); };
  PrivateChannel channel(party, "127.0.0.1");
  QByteArray wire;
  if (!channel.Start(wire)) return 0;
  ByteQueue plain;
  const QByteArray input = bytes.mid(1);
  for (qsizetype at = 0; at < input.size(); at += piece) {
    QByteArray answer;
    const QByteArray part = input.mid(at, piece);
    if (!channel.Incoming(part.constData(), part.size(), plain, answer)) break;
  }
  Expect(plain.Size() <= input.size(), "nothing is passed on that did not arrive");
  QByteArray sent;
  channel.Outgoing("x", 1, sent);
  return 0;
}
