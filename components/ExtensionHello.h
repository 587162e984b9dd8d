#pragma once

// How two endpoints that know more than the plain protocol find each other:
// a client that has something to offer announces it right after it
// registers, and a server that has something too answers. A peer that knows
// nothing of it hands the one packet to its application, which drops it, and
// is never sent anything further. What the capability bits mean is the
// business of the layer above (docs/protocol.md).

#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace vilkkula {

// The range reserved for the extension: "VK" in the two high bytes, far
// from the application's own 1001-1005.
inline constexpr qint32 kFirstExtensionId = 0x564B0000;
inline constexpr qint32 kLastExtensionId = 0x564BFFFF;
inline bool IsExtensionPacket(qint32 id) { return id >= kFirstExtensionId && id <= kLastExtensionId; }

inline constexpr qint32 pidExtHello = 0x564B0001;
inline constexpr qint32 kExtensionVersion = 1;

// pidExtHello: the version and capabilities of the side that sends it.
struct ExtHello {
  qint32 Version = kExtensionVersion;
  quint32 Capabilities = 0;
};
QByteArray EncodeHello(const ExtHello& hello);
// Nothing for a payload too short or a version below 1.
std::optional<ExtHello> DecodeHello(const QByteArray& payload);

}  // namespace vilkkula
