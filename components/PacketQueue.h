#pragma once

// The queue of packets a connection holds back while a stream transfer runs.

#include "PacketFrame.h"

#include <QList>

namespace vilkkula {

class TSimplePacketList {
 public:
  // Appends a packet; the list now owns its payload. Returns its index.
  int AddPacket(TSimplePacket packet);
  // The packet at Index; it shares the listed payload.
  TSimplePacket GetPacket(int Index) const;
  // Frees the packet at Index; later packets move down one place.
  void DeletePacket(int Index);
  void ClearPackets();
  int Count() const { return int(m_packets.size()); }

 private:
  QList<TSimplePacket> m_packets;
};

}  // namespace vilkkula
