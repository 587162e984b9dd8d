/*
 * Packs a hello into eight little-endian bytes, version first, and unpacks it again, turning a
 * short payload or a low version into an empty result.
 */
#include "ExtensionHello.h"

#include "PacketFrame.h"

namespace vilkkula {

QByteArray EncodeHello(const ExtHello& hello) {
  QByteArray payload;
  AppendInt32LE(payload, hello.Version);
  AppendInt32LE(payload, qint32(hello.Capabilities));
  return payload;
}

std::optional<ExtHello> DecodeHello(const QByteArray& payload) {
  // Checked up front so that neither ReadInt32 below can throw.
  if (payload.size() < 8) return std::nullopt;
  PayloadReader reader(payload);
  ExtHello hello;
  hello.Version = reader.ReadInt32();
  hello.Capabilities = quint32(reader.ReadInt32());
  // What follows is for later versions to add.
  if (hello.Version < 1) return std::nullopt;
  return hello;
}

}  // namespace vilkkula
