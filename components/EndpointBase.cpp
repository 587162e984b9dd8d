#include "EndpointBase.h"

#include "ComponentError.h"
#include "Connection.h"
#include "ExtensionHello.h"
#include "WinSockErrors.h"

#include <algorithm>
#include <cstdio>

namespace vilkkula {

namespace {

void WriteToStandardError(TCustomSimpleSocketm& /*Sender*/, const QString& Message) {
  std::fprintf(stderr, "%s\n", Message.toLocal8Bit().constData());
}

}  // namespace

TCustomSimpleSocketm::TCustomSimpleSocketm(int Role)
    : FRole(Role),
      m_errorReport(WriteToStandardError),
      m_backlog(std::make_shared<SendBacklog>(kDefaultSendBacklogLimit)) {
  m_backlog->SetOnRoom([this] { SendDeferredData(); });
}

// Sockets of connections still kept alive elsewhere may hold the backlog a
// little longer: it must not call back into an endpoint that is gone.
TCustomSimpleSocketm::~TCustomSimpleSocketm() { m_backlog->SetOnRoom({}); }

void TCustomSimpleSocketm::SetErrorReport(TErrorReport report) {
  m_errorReport = report ? std::move(report) : TErrorReport(WriteToStandardError);
}

qint64 TCustomSimpleSocketm::MaxFrameSize(const TSimpleTCPServerClient& Client) const {
  return std::max({kMaxControlFrameSize, qint64(Client.FReceivePacketSize) + kFrameHeaderSize, Client.FAllowedFrameSize});
}

// --- Notifications -----------------------------------------------------------

AsyncSocket::Sink TCustomSimpleSocketm::NotificationSink() {
  return [this](int socket, int event, int errorCode) { WMSocket(socket, event, errorCode); };
}

void TCustomSimpleSocketm::WMSocket(int Socket, int Event, int ErrorCode) {
  Guarded([&] {
    if (!Serves(Socket)) return;
    if (ErrorCode > wsa::LastNonError) {
      SocketError(Socket, ErrorCode);
      return;
    }
    switch (Event) {
      case FD_READ:
        ReadPath(Socket);
        break;
      case FD_ACCEPT:
        DoAccept();
        break;
      case FD_CONNECT:
        DoConnect();
        break;
      case FD_CLOSE:
        DoClose(Socket);
        break;
      default:
        break;
    }
  });
}

void TCustomSimpleSocketm::ReportException(const QString& Message) noexcept {
  try {
    m_errorReport(*this, Message);
  } catch (...) {
    // A report that fails itself has nowhere left to go.
  }
}

TCustomSimpleSocketm::Target TCustomSimpleSocketm::ConnectionFor(int /*Socket*/) { return {}; }

// Takes one whole frame per notification. The next read notification is
// arranged before the frame is dispatched, so a handler that runs a modal
// loop lets this connection's later packets, and its close, be handled.
void TCustomSimpleSocketm::ReadPath(int Socket) {
  const Target target = ConnectionFor(Socket);
  if (!target.Connection) return;  // a connection that is no longer listed
  TSimpleTCPServerClient& connection = *target.Connection;
  AsyncSocket* const socket = connection.FSocket.get();
  if (!socket || socket->Handle() != Socket) return;

  // A peer that does not read its answers could otherwise make them pile up
  // without end by asking again and again. Not on the client: its server
  // may be waiting in the same way, and neither would read again.
  if (FRole == kServerRole && UnsentReplies(connection) > kMaxUnsentReplies) {
    socket->PostReadAfterSending();
    return;
  }

  ByteQueue& inbox = socket->Inbox();
  const qint64 maxSize = MaxFrameSize(connection);
  socket->SetReadLimit(maxSize);
  const FrameCheck check = CheckFrame(inbox, maxSize);
  if (check.State == FrameState::Invalid) {
    ProtocolError(Socket, QStringLiteral("Invalid packet: a frame of %1 bytes is outside 8 to %2; connection closed")
                              .arg(check.Size)
                              .arg(maxSize));
    return;
  }
  if (check.State == FrameState::Incomplete) {
    socket->ReceiveMore(check.Missing);
    return;
  }
  ReceivedFrame frame = TakeFrame(inbox);
  if (const FrameCheck next = CheckFrame(inbox, maxSize); next.State == FrameState::Incomplete) {
    socket->ReceiveMore(next.Missing);
  } else {
    socket->PostRead();
  }
  Dispatch(connection, frame);
}

// What the connection's socket holds unsent apart from its last data frame,
// which the peer takes as it reads.
qint64 TCustomSimpleSocketm::UnsentReplies(const TSimpleTCPServerClient& Client) const {
  const AsyncSocket& socket = *Client.FSocket;
  const qint64 pending = socket.PendingSend();
  const qint64 unsentData = std::clamp<qint64>(Client.FDataFrameEnd - socket.SentTotal(), 0, pending);
  return pending - unsentData;
}

void TCustomSimpleSocketm::Dispatch(TSimpleTCPServerClient& Client, ReceivedFrame& Frame) {
  switch (Frame.ID) {
    case pidStreamData:
      DoStreamData(Client, Frame.Payload);
      break;
    case pidMessage:
      DoMessage(Client, Frame.Payload);
      break;
    default:
      DoPacket(Client, Frame.Payload, Frame.ID);
      break;
  }
}

// --- Errors ------------------------------------------------------------------

void TCustomSimpleSocketm::SocketError(int Socket, int ErrorCode) {
  CloseAfterError(Socket);
  ReportError(Socket, ErrorCode, SocketErrorText(ErrorCode));
}

void TCustomSimpleSocketm::ProtocolError(int Socket, const QString& Message) {
  CloseAfterError(Socket);
  ReportError(Socket, wsa::InvalidArgument, Message);
}

void TCustomSimpleSocketm::ReportError(int Socket, int ErrorCode, const QString& Message) {
  if (!OnError) throw ComponentError(Message);
  Raise(OnError, *this, Socket, ErrorCode, Message);
}

// --- Sending -----------------------------------------------------------------

qint64 TCustomSimpleSocketm::SendBuffer(TSimpleTCPServerClient& Client, const char* Buffer, qint64 Count) {
  AsyncSocket* const socket = Client.FSocket.get();
  if (!socket || Count == 0) return 0;
  const int handle = socket->Handle();
  if (const int error = socket->Send(Buffer, Count); error != wsa::NoError) {
    SocketError(handle, error);
    return -1;
  }
  return Count;
}

qint64 TCustomSimpleSocketm::SendPacket(TSimpleTCPServerClient& Client, const TSimplePacket& Packet) {
  if (!Client.FSocket) return 0;
  if (Packet.Size <= kFrameHeaderSize) {
    // The bare answers that pace a transfer: no buffer to allocate.
    char header[kFrameHeaderSize];
    WriteFrameHeader(header, kFrameHeaderSize, Packet.ID);
    return SendBuffer(Client, header, kFrameHeaderSize);
  }
  const QByteArray frame = EncodeFrame(Packet);
  return SendBuffer(Client, frame.constData(), frame.size());
}

void TCustomSimpleSocketm::SendOrHold(TSimpleTCPServerClient& Client, TSimplePacket Packet, bool Immediate) {
  if (Immediate || Client.FTransferState == 0 || FSendPacketsImmediately) {
    SendPacket(Client, Packet);
  } else {
    Client.FPacketQueue.AddPacket(std::move(Packet));
  }
}

void TCustomSimpleSocketm::SendReply(TSimpleTCPServerClient& Client, qint32 ID, QByteArray Payload) {
  const qint32 size = qint32(Payload.size());
  SendOrHold(Client, MakePacket(size, ID, std::move(Payload)), true);
}

TSimplePacket TCustomSimpleSocketm::BuildPacket(qint32 ID, qint32 DataSize, QIODevice* Data) {
  if (DataSize <= 0) return MakePacket(0, ID, {});
  QByteArray payload = Data ? Data->read(DataSize) : QByteArray();
  if (payload.size() != DataSize) throw ComponentError("Stream read error");
  return MakePacket(DataSize, ID, std::move(payload));
}

bool TCustomSimpleSocketm::SendDataFrame(TSimpleTCPServerClient& Client, const QByteArray& Frame) {
  AsyncSocket* const socket = Client.FSocket.get();
  if (!socket) return false;
  const int handle = socket->Handle();
  if (const int error = socket->Send(Frame); error != wsa::NoError) {
    SocketError(handle, error);  // may take the connection away
    return false;
  }
  Client.FDataFrameEnd = socket->SentTotal() + socket->PendingSend();
  Client.FLastTransfer.start();
  return true;
}

qint64 TCustomSimpleSocketm::RoomToSend(const TSimpleTCPServerClient& Client) const {
  return Client.FSocket ? m_backlog->RoomFor(Client.FSocket->PendingSend()) : 0;
}

void TCustomSimpleSocketm::WhenRoomToSend(TSimpleTCPServerClient& Client, std::function<void()> OnRoom) {
  Client.FOnRoomToSend = std::move(OnRoom);
  m_backlog->WaitForRoom();
}

// --- The extension's agreement -----------------------------------------------

// The first announcement of a peer counts; one that cannot be read leaves
// the peer speaking the plain protocol. A server answers with its own.
void TCustomSimpleSocketm::HandleHello(TSimpleTCPServerClient& Client, const QByteArray& Payload) {
  if (Client.FHelloReceived) return;
  const std::optional<ExtHello> hello = DecodeHello(Payload);
  if (!hello) return;
  Client.FHelloReceived = true;
  Client.FAgreedCapabilities = FExtensionCapabilities & hello->Capabilities;
  if (FRole == kServerRole) {
    SendReply(Client, pidExtHello, EncodeHello({kExtensionVersion, FExtensionCapabilities}));
  }
  if (Client.FSocket) Raise(OnExtensionAgreed, Client);
}

void TCustomSimpleSocketm::FlushQueue(TSimpleTCPServerClient& Client) {
  TSimplePacketList& queue = Client.FPacketQueue;
  // Newest first. Each packet leaves the queue before it is sent, so a
  // handler reached from a failing send finds the queue consistent.
  while (queue.Count() > 0) {
    const int newest = queue.Count() - 1;
    const TSimplePacket packet = queue.GetPacket(newest);
    queue.DeletePacket(newest);
    if (SendPacket(Client, packet) < 0) {
      queue.ClearPackets();  // the connection failed: the rest cannot follow
      return;
    }
  }
}

}  // namespace vilkkula
