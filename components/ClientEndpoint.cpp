#include "ClientEndpoint.h"

#include "ComponentError.h"
#include "ExtensionHello.h"
#include "WinSockErrors.h"

#include <QBuffer>

#include <netinet/in.h>

#include <utility>

namespace vilkkula {

TSimpleTCPClientm::TSimpleTCPClientm() = default;

TSimpleTCPClientm::~TSimpleTCPClientm() {
  FDestroying = true;
  try {
    SetConnected(false);
  } catch (...) {
    // Nothing can be reported from a destructor; the socket is released anyway.
  }
}

// --- Connecting --------------------------------------------------------------

void TSimpleTCPClientm::SetConnected(bool Value) {
  if (FDesigning) {
    if (Value) throw ComponentError("Can not connect at design-time");
    return;
  }
  if (Value == FConnectRequested) return;
  ResetTransfer();
  FConnectRequested = Value;

  if (Value) {
    if (FRoom.isEmpty() || FUserName.isEmpty()) {
      throw ComponentError("Room and username must be specified before connected!");
    }
    StartConnect();
    return;
  }
  if (m_lookup) {
    m_lookup.reset();  // still resolving: there is no socket to close yet
  } else if (!CloseSocket()) {
    return;
  }
  FinishDisconnect();
}

void TSimpleTCPClientm::StartConnect() {
  // An empty host name stands for this computer, as it does for the sockets
  // library of the platform this protocol comes from.
  if (FHost.isEmpty()) {
    ConnectTo(htonl(INADDR_LOOPBACK));
    return;
  }
  const quint32 address = ParseDottedAddress(FHost);
  if (address != INADDR_NONE) {
    ConnectTo(address);
    return;
  }
  // A host name is resolved without holding up the event loop.
  m_lookup = HostLookup::Start(FHost, [this](quint32 resolved, int error) {
    m_lookup.reset();
    Guarded([&] {
      if (error != wsa::NoError) {
        SocketError(kNoSocket, error);
      } else {
        ConnectTo(resolved);
      }
    });
  });
}

void TSimpleTCPClientm::ConnectTo(quint32 Address) {
  int error = wsa::NoError;
  std::unique_ptr<AsyncSocket> socket = AsyncSocket::Create(error);
  if (!socket) {
    SocketError(kNoSocket, error);
    return;
  }
  socket->SetReadLimit(MaxFrameSize(*this));
  socket->SetSendBacklog(Backlog());
  socket->Select(NotificationSink(), FD_READ | FD_CONNECT | FD_CLOSE);
  FSocket = std::move(socket);
  error = FSocket->Connect(Address, FPort);
  if (error != wsa::NoError) SocketError(FSocket->Handle(), error);
}

void TSimpleTCPClientm::FinishDisconnect() {
  FConnected = false;
  // A transfer broken off by a disconnect is over: otherwise packets sent
  // later would stay held back for ever.
  FTransferState = 0;
  FSendStream = nullptr;
  FStopSending = false;
  FStopReceiving = false;
  FPacketQueue.ClearPackets();
  FHelloSent = false;
  FHelloReceived = false;
  FAgreedCapabilities = 0;
  FAllowedFrameSize = 0;
  FOnRoomToSend = {};
  if (!FDestroying) Raise(OnDisconnected, *this);
}

void TSimpleTCPClientm::CloseAfterError(int /*Socket*/) {
  if (FConnectRequested && !FSocket && !m_lookup) {
    // The connect failed before any socket existed: nothing to close, and
    // the user hears of the failure itself rather than of closing nothing.
    FConnectRequested = false;
    FinishDisconnect();
    return;
  }
  SetConnected(false);
}

template <class T>
void TSimpleTCPClientm::ChangeAddress(T& Field, const T& Value, const char* ChangeRefused) {
  if (FDesigning || (Value != Field && !FConnected)) {
    Field = Value;
    return;
  }
  if (Value == Field) return;
  if (!FAllowChangeHostAndPortOnConnection) throw ComponentError(ChangeRefused);
  SetConnected(false);
  Field = Value;
  SetConnected(true);
  ResetTransfer();
}

void TSimpleTCPClientm::SetHost(const QByteArray& Value) {
  ChangeAddress(FHost, Value, "Can not change Host while connected");
}

void TSimpleTCPClientm::SetPort(quint16 Value) { ChangeAddress(FPort, Value, "Can not change Port while connected"); }

// --- Notifications -----------------------------------------------------------

TCustomSimpleSocketm::Target TSimpleTCPClientm::ConnectionFor(int Socket) {
  if (Socket == kNoSocket || this->Socket() != Socket) return {};
  return {this, nullptr};
}

void TSimpleTCPClientm::DoConnect() {
  FConnected = true;
  Raise(OnConnected, *this);
}

void TSimpleTCPClientm::DoClose(int /*Socket*/) {
  SetConnected(false);
  if (!FDestroying && FAutoTryReconnect) SetConnected(true);
}

void TSimpleTCPClientm::DoStreamData(TSimpleTCPServerClient& Client, const QByteArray& Payload) {
  HandleStreamData(Client, Payload);
}

void TSimpleTCPClientm::DoMessage(TSimpleTCPServerClient& /*Client*/, const QByteArray& TheMessage) {
  try {
    Raise(OnMessageCome, *this, TheMessage);
  } catch (...) {
    // A message handler's failure is dropped without a report.
  }
}

void TSimpleTCPClientm::DoPacket(TSimpleTCPServerClient& Client, const QByteArray& Payload, qint32 ID) {
  // The server's orders to go: disconnect first, so that Connected already
  // reads False in the packet's own event.
  static constexpr std::pair<qint32, TNotifyEvent TSimpleTCPClientm::*> kDisconnectingPackets[] = {
      {pidDisconnectAll, &TSimpleTCPClientm::OnServerDisconnectAll},
      {pidDisconnectYou, &TSimpleTCPClientm::OnServerDisconnectYou},
      {pidKickYouOut, &TSimpleTCPClientm::OnServerKickYouOut},
      {pidNotLetIn, &TSimpleTCPClientm::OnServerNotLetIn},
      {pidNameInUse, &TSimpleTCPClientm::OnServerNameInUse},
      {pidLaggedOut, &TSimpleTCPClientm::OnLaggedOut},
  };
  for (const auto& [id, event] : kDisconnectingPackets) {
    if (id != ID) continue;
    SetConnected(false);
    if (ID == pidDisconnectAll) FPacketQueue.ClearPackets();
    Raise(this->*event, *this);
    return;  // no flush: the client is no longer connected
  }

  if (ID == pidRequestUserName) {
    // The announcement goes first, once per connection: a server that does
    // not know it drops it unseen, as it drops anything before a registration.
    if (FExtensionCapabilities != 0 && !std::exchange(FHelloSent, true)) {
      SendReply(*this, pidExtHello, EncodeHello({kExtensionVersion, FExtensionCapabilities}));
    }
    SendReply(*this, pidUserName, EncodeUserName(FUserName, FRoom));
  } else if (ID == pidExtHello && FHelloSent) {
    HandleHello(*this, Payload);
  } else if (ID == pidAccepted) {
    Raise(OnServerAccept, *this);
  } else if (ID >= pidNewStream && ID <= pidStopSending) {
    HandleStreamPacket(Client, Payload, ID);
  } else {
    if (OnUnknownPacketID) WithPayloadStream(Payload, [&](QBuffer& data) { Raise(OnUnknownPacketID, data, ID); });
  }
  if (FTransferState == 0 && FConnected) FlushPacketQueue();
}

// --- Sending -----------------------------------------------------------------

void TSimpleTCPClientm::SendPacketToServer(qint32 ID, qint32 DataSize, QIODevice* Data, bool Immediate) {
  if (Data && DataSize > 0) Data->seek(0);
  SendOrHold(*this, BuildPacket(ID, DataSize, Data), Immediate);
}

void TSimpleTCPClientm::SendDataToServer(qint32 ID, qint32 DataSize, QIODevice* Data) {
  SendOrHold(*this, BuildPacket(ID, DataSize, Data), false);
}

void TSimpleTCPClientm::SendDataToServer(qint32 ID, qint32 DataSize, std::unique_ptr<QIODevice> Data) {
  SendOrHold(*this, BuildPacket(ID, DataSize, Data.get()), false);
}

void TSimpleTCPClientm::FlushPacketQueue() { FlushQueue(*this); }

void TSimpleTCPClientm::PrepareToReceive(qint32 StreamSize) {
  FTransferState = 1;
  FBytesReceived = 0;
  FStreamSize = StreamSize;
  FStopReceiving = false;
}

void TSimpleTCPClientm::StopReceiving() {
  FTransferState = 0;
  FStopReceiving = false;
  ResetTransfer();  // the data packet being handled, if any, completes nothing
  if (!FConnected) return;
  SendReply(*this, pidStopReceiving);
  FlushPacketQueue();  // held back while the stream came
}

// --- Stream events -----------------------------------------------------------

void TSimpleTCPClientm::RaiseNewStreamComing(TSimpleTCPServerClient&, qint32 StreamSize, const QByteArray& DataInfo,
                                             bool& Accept, qint32& PacketSize) {
  Raise(OnNewStreamComing, StreamSize, DataInfo, Accept, PacketSize);
}
void TSimpleTCPClientm::RaisePacketCome(TSimpleTCPServerClient&, const QByteArray& Payload) {
  if (!OnPacketCome) return;
  WithPayloadStream(Payload, [&](QBuffer& data) { Raise(OnPacketCome, data, qint32(Payload.size())); });
}
void TSimpleTCPClientm::RaiseStreamReceived(TSimpleTCPServerClient&, qint64 DataSize, const QByteArray& DataInfo) {
  Raise(OnStreamReceived, DataSize, DataInfo);
}
void TSimpleTCPClientm::RaiseStopSendingStream(TSimpleTCPServerClient&) { Raise(OnServerStopSendingStream, *this); }
void TSimpleTCPClientm::RaiseAcceptStream(TSimpleTCPServerClient&) { Raise(OnServerAcceptStream, *this); }
void TSimpleTCPClientm::RaiseDenyStream(TSimpleTCPServerClient&) { Raise(OnServerDenyStream, *this); }
void TSimpleTCPClientm::RaiseReceivedStream(TSimpleTCPServerClient&) { Raise(OnServerReceivedStream, *this); }
void TSimpleTCPClientm::RaiseStopReceivingStream(TSimpleTCPServerClient&) {
  Raise(OnServerStopReceivingStream, *this);
}

}  // namespace vilkkula
