#pragma once

// One TCP connection and everything the protocol keeps for it: the socket,
// the peer's host and the port, the registration, the state of a stream
// transfer in either direction, and the packets held back meanwhile. The
// server keeps one per accepted connection; the client is itself one.

#include "EndpointBase.h"
#include "PacketQueue.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QIODevice>
#include <QPointer>

#include <chrono>

namespace vilkkula {

class TSimpleTCPServerm;

class TSimpleTCPServerClient : public TCustomSimpleSocketm {
 public:
  static constexpr qint32 kDefaultPacketSize = 4096;

  TSimpleTCPServerClient();
  ~TSimpleTCPServerClient() override;

  // Closes the connection (False). Opening one outward is the client's.
  virtual void SetConnected(bool Value);
  // Forgets the incoming stream: received count, announced size, data info.
  void ResetTransfer();

  const QByteArray& Host() const { return FHost; }
  const QByteArray& UserName() const { return FUserName; }
  const QByteArray& Room() const { return FRoom; }
  bool IsConnected() const { return FConnected; }
  bool ConnectRequested() const { return FConnectRequested; }
  bool LetIn() const { return FLetIn; }

  // 0 idle; 1 sending (server connection) or receiving (client); 2 receiving
  // (server connection).
  quint8 TransferState() const { return FTransferState; }
  qint32 BytesToSend() const { return FBytesToSend; }
  qint64 BytesReceived() const { return FBytesReceived; }
  qint32 StreamSize() const { return FStreamSize; }
  const QByteArray& DataInfo() const { return FDataInfo; }
  qint32 SendPacketSize() const { return FSendPacketSize; }
  qint32 ReceivePacketSize() const { return FReceivePacketSize; }
  QIODevice* SendStream() const { return FSendStream.data(); }
  // A stream is being sent and all of it has been read and handed to the
  // socket: the only moment at which a peer's pidStreamReceived is true.
  bool SentWholeStream() const;
  const TSimplePacketList& PacketQueue() const { return FPacketQueue; }
  // The data packet the peer asked for waits for room in the send backlog.
  bool WaitingForRoom() const { return FDataPacketDeferred || bool(FOnRoomToSend); }
  // Bytes handed to the socket that the system has not taken yet.
  qint64 PendingSend() const { return FSocket ? FSocket->PendingSend() : 0; }
  // Bytes handed to the socket that have not reached the peer as far as its
  // acknowledgements tell: those not taken yet and those in flight.
  qint64 NotYetAcknowledged() const { return FSocket ? FSocket->PendingSend() + FSocket->Unacknowledged() : 0; }
  // How long the connection has gone without a transfer moving on it: since
  // a data packet was last asked for or received, a transfer began or ended,
  // or, when none ever ran, since it was made. Other packets do not count.
  std::chrono::milliseconds SinceTransfer() const { return std::chrono::milliseconds(FLastTransfer.elapsed()); }
  // On a server, the peer's IPv4 address in network byte order.
  quint32 PeerAddress() const { return FPeerAddress; }

  // What both sides of this connection have of the extension: 0 until the
  // peer has announced itself (and for a peer that never does).
  quint32 AgreedCapabilities() const { return FAgreedCapabilities; }
  bool Agreed(quint32 Capability) const { return (FAgreedCapabilities & Capability) == Capability; }
  // The largest frame this side accepts from the peer, beyond what the
  // endpoint allows anyway: what a layer above asked the peer to send.
  void AllowFramesUpTo(qint64 Size) { FAllowedFrameSize = Size; }
  // A transfer of the extension runs on the connection, driven from above:
  // as with a transfer of the endpoint's own, the connection does not give
  // way to a newcomer, and its beginning and end count as movement.
  void SetExtensionTransfer(bool Running) {
    FExtensionTransfer = Running;
    FLastTransfer.start();
  }
  bool Transferring() const { return FTransferState != 0 || FExtensionTransfer; }

  // From now on every byte of the connection passes through Filter, both
  // ways (SocketLayer.h); what arrived and was not yet read included.
  void SetByteFilter(std::unique_ptr<ByteFilter> Filter) {
    if (FSocket) FSocket->SetFilter(std::move(Filter));
  }

  // Ends the outgoing stream at the peer's next request (pidStopSending).
  void RequestStopSending() { FStopSending = true; }
  // Ends the incoming stream at the next data packet (pidStopReceiving).
  void RequestStopReceiving() { FStopReceiving = true; }
  bool StopSendingRequested() const { return FStopSending; }
  bool StopReceivingRequested() const { return FStopReceiving; }

 protected:
  // Hard-closes the socket: true when closed, false after a reported failure.
  bool CloseSocket();

  bool FConnectRequested = false;
  bool FConnected = false;
  qint32 FBytesToSend = 0;
  TSimplePacketList FPacketQueue;
  qint32 FReceivePacketSize = kDefaultPacketSize;
  QByteArray FRoom;
  bool FStopSending = false;
  quint8 FTransferState = 0;
  bool FStopReceiving = false;
  qint32 FStreamSize = 0;
  QByteArray FDataInfo;
  QByteArray FUserName;
  bool FLetIn = false;

  QByteArray FHost;
  qint32 FSendPacketSize = kDefaultPacketSize;
  qint64 FBytesReceived = 0;
  QPointer<QIODevice> FSendStream;  // lent by the application, never owned
  qint64 FSendStreamSize = 0;       // its size when the transfer began

  // The data packet the peer asked for waits for room in the send backlog.
  bool FDataPacketDeferred = false;
  // Where the last data frame ends among the bytes sent on the socket.
  qint64 FDataFrameEnd = 0;
  // Counts ResetTransfer, so that a handling can tell it ran meanwhile.
  quint32 FResets = 0;
  // On a server: the time by which the peer must have registered.
  QDeadlineTimer FRegisterBy;
  QElapsedTimer FLastTransfer;
  quint32 FPeerAddress = 0;
  // On a server: how often the peer broke the protocol.
  int FPeerFaults = 0;

  // The extension: whether this side announced itself (the client), whether
  // the peer did, and what both have.
  bool FHelloSent = false;
  bool FHelloReceived = false;
  quint32 FAgreedCapabilities = 0;
  qint64 FAllowedFrameSize = 0;
  bool FExtensionTransfer = false;
  // Runs once the send backlog has room again (WhenRoomToSend).
  std::function<void()> FOnRoomToSend;

 private:
  friend class TCustomSimpleSocketm;
  friend class TSimpleTCPServerm;
};

}  // namespace vilkkula
