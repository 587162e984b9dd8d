/*
 * Keeps packets in the order they were added; deleting one shifts the index of every packet after
 * it.
 */
#include "PacketQueue.h"

namespace vilkkula {

int TSimplePacketList::AddPacket(TSimplePacket packet) {
  m_packets.append(std::move(packet));
  return Count() - 1;
}

TSimplePacket TSimplePacketList::GetPacket(int Index) const { return m_packets.at(Index); }

void TSimplePacketList::DeletePacket(int Index) { m_packets.removeAt(Index); }

void TSimplePacketList::ClearPackets() { m_packets.clear(); }

}  // namespace vilkkula
