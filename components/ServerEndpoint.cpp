#include "ServerEndpoint.h"

#include "ComponentError.h"
#include "ExtensionHello.h"
#include "WinSockErrors.h"

#include <QBuffer>

#include <algorithm>

namespace vilkkula {

namespace {

// The kinds of report the gate tells apart besides the error codes: a
// handling of a peer's packet that failed.
constexpr int kFailedHandling = 1;

}  // namespace

TSimpleTCPServerm::TSimpleTCPServerm()
    : TCustomSimpleSocketm(kServerRole),
      m_reports([this](quint32 Peer, int Kind, const QString& Text, qint64 Count) {
        ReportHeldBack(Peer, Kind, Text, Count);
      }) {
  m_timer.setSingleShot(true);
  m_timer.callOnTimeout([this] { Guarded([this] { Housekeeping(); }); });
}

TSimpleTCPServerm::~TSimpleTCPServerm() {
  FDestroying = true;
  try {
    SetListen(false);
  } catch (...) {
    // Nothing can be reported from a destructor; every socket is released anyway.
  }
}

// --- Listening ---------------------------------------------------------------

void TSimpleTCPServerm::SetListen(bool Value) {
  if (FDesigning) {
    FListen = Value;
    return;
  }
  if (Value == FListen) return;

  if (Value) {
    int error = wsa::NoError;
    std::unique_ptr<AsyncSocket> socket = AsyncSocket::Create(error);
    if (!socket) {
      SocketError(kNoSocket, error);
      return;
    }
    const int handle = socket->Handle();
    error = socket->Bind(FPort);
    if (error == wsa::NoError) error = socket->Listen();
    if (error != wsa::NoError) {
      socket.reset();  // a failed start leaves no socket open
      SocketError(handle, error);
      return;
    }
    // Accepted sockets take these over: a new peer may first send no more
    // than a registration, and all of them share one send backlog.
    socket->SetReadLimit(kMaxRegistrationFrameSize);
    socket->SetSendBacklog(Backlog());
    socket->Select(NotificationSink(), FD_READ | FD_ACCEPT | FD_CLOSE);
    FSocket = std::move(socket);
    FListen = true;
    return;
  }

  // Connections dropped here raise no OnClientDisconnected; each is freed as
  // soon as no handling of one of its packets still runs.
  const ClientList dropped = std::exchange(FClients, {});
  std::for_each(dropped.rbegin(), dropped.rend(), [](const auto& client) { client->SetConnected(false); });

  const int handle = Socket();
  const int error = FSocket ? FSocket->Close() : wsa::NoError;
  FSocket.reset();
  FListen = false;
  m_timer.stop();
  m_acceptPaused = false;
  m_descriptorShortage = false;
  m_connectionsFull = false;
  // Reported without passing through CloseAfterError, which would try to
  // stop listening again: the descriptor is released whatever close says.
  if (error != wsa::NoError) ReportError(handle, error, SocketErrorText(error));
}

void TSimpleTCPServerm::SetPort(quint16 Value) {
  if (FDesigning || !FListen) {
    FPort = Value;
    return;
  }
  if (Value == FPort) return;
  if (!FAllowChangeHostAndPortOnConnection) throw ComponentError("Can not change Port while listening");
  SetListen(false);
  FPort = Value;
  SetListen(true);
}

QByteArray TSimpleTCPServerm::LocalHostName() {
  int error = wsa::NoError;
  QByteArray name = vilkkula::LocalHostName(error);
  if (error != wsa::NoError) SocketError(Socket(), error);
  return name;
}

QByteArray TSimpleTCPServerm::LocalIP() {
  int error = wsa::NoError;
  QByteArray address = LocalIPv4Address(error);
  if (error != wsa::NoError) SocketError(Socket(), error);
  return address;
}

// --- Connections -------------------------------------------------------------

TSimpleTCPServerClient& TSimpleTCPServerm::Clients(int Index) const {
  if (Index < 0 || Index >= ClientCount()) {
    throw ComponentError(QStringLiteral("List index out of bounds (%1)").arg(Index));
  }
  return *FClients[size_t(Index)];
}

TSimpleTCPServerm::ClientList::iterator TSimpleTCPServerm::FindClient(int Socket) {
  return std::find_if(FClients.begin(), FClients.end(),
                      [Socket](const auto& client) { return client->Socket() == Socket; });
}

TSimpleTCPServerm::ClientList::const_iterator TSimpleTCPServerm::FindClient(int Socket) const {
  return std::find_if(FClients.begin(), FClients.end(),
                      [Socket](const auto& client) { return client->Socket() == Socket; });
}

TCustomSimpleSocketm::Target TSimpleTCPServerm::ConnectionFor(int Socket) {
  const auto found = FindClient(Socket);
  if (found == FClients.end()) return {};
  return {found->get(), *found};
}

void TSimpleTCPServerm::ForEachConnection(const std::function<void(TSimpleTCPServerClient&)>& Action) {
  const ClientList listed = FClients;  // an action may drop connections
  for (const auto& client : listed) Action(*client);
}

// A connection that is not listed, because it went or because OnAccept is
// still deciding on it, is none of the server's business yet.
bool TSimpleTCPServerm::Serves(int Socket) const {
  return Socket == this->Socket() || FindClient(Socket) != FClients.end();
}

qint64 TSimpleTCPServerm::MaxFrameSize(const TSimpleTCPServerClient& Client) const {
  if (!Client.FLetIn) return kMaxRegistrationFrameSize;
  return std::max({kMaxPeerFrameSize, qint64(Client.FReceivePacketSize) + kFrameHeaderSize, Client.FAllowedFrameSize});
}

std::shared_ptr<TSimpleTCPServerClient> TSimpleTCPServerm::DropClient(int Socket) {
  const auto found = Socket == kNoSocket ? FClients.end() : FindClient(Socket);
  if (found == FClients.end()) return nullptr;
  std::shared_ptr<TSimpleTCPServerClient> client = *found;
  FClients.erase(found);
  client->FSocket->Select({}, 0);  // nothing more from it while its handler runs
  client->FOnRoomToSend = {};
  const auto close = [&] {
    client->SetConnected(false);
    if (m_acceptPaused) ResumeAccepting();  // a descriptor has just come free
  };
  try {
    if (!FDestroying) Raise(OnClientDisconnected, *this, *client);
  } catch (...) {
    close();
    throw;
  }
  close();
  return client;
}

// --- Accepting ---------------------------------------------------------------

void TSimpleTCPServerm::DoAccept() {
  // After a shortage of descriptors, every connection that waited meanwhile
  // is taken at once, until none is left: then the shortage is over.
  while (AcceptOne() && m_descriptorShortage) {
  }
}

bool TSimpleTCPServerm::AcceptOne() {
  if (!FSocket) return false;
  quint32 peer = 0;
  int error = wsa::NoError;
  std::unique_ptr<AsyncSocket> socket = FSocket->Accept(peer, error);
  if (!socket) {
    AcceptFailed(error);
    return false;
  }
  if (KeptOut(peer)) {
    socket->HardClose();
  } else if (!MakeRoomFor(peer)) {
    TurnAway(std::move(socket));
  } else if (FSocket) {  // unless a handler of the connection that gave way stopped listening
    m_connectionsFull = false;
    Admit(std::move(socket), peer);
  }
  return true;
}

bool TSimpleTCPServerm::KeptOut(quint32 Address) {
  const auto found = m_keptOut.find(Address);
  if (found == m_keptOut.end()) return false;
  if (!found->second.hasExpired()) return true;
  m_keptOut.erase(found);
  return false;
}

bool TSimpleTCPServerm::MakeRoomFor(quint32 Address) {
  const auto fromAddress = [Address](const TSimpleTCPServerClient& client) { return client.FPeerAddress == Address; };
  const auto listedFromAddress =
      std::count_if(FClients.begin(), FClients.end(), [&](const auto& client) { return fromAddress(*client); });
  if (listedFromAddress >= FMaxConnectionsPerAddress &&
      !CloseOneToMakeRoom(fromAddress, Address, QStringLiteral("for %1").arg(QString::fromLatin1(DottedAddress(Address))))) {
    return false;
  }
  // Reported as about nobody in particular: the peers that give way to many
  // newcomers from many addresses are many.
  return ClientCount() < FMaxConnections ||
         CloseOneToMakeRoom([](const TSimpleTCPServerClient&) { return true; }, 0, QStringLiteral("of the server"));
}

bool TSimpleTCPServerm::CloseOneToMakeRoom(const std::function<bool(const TSimpleTCPServerClient&)>& Matching,
                                           quint32 ReportAbout, const QString& Limit) {
  // Gives way before: not let in before let in, then the earlier start of
  // the time without a transfer (for one not let in: its arrival).
  const auto givesWayBefore = [](const TSimpleTCPServerClient& a, const TSimpleTCPServerClient& b) {
    if (a.FLetIn != b.FLetIn) return !a.FLetIn;
    return a.FLastTransfer < b.FLastTransfer;
  };
  TSimpleTCPServerClient* chosen = nullptr;
  for (const auto& client : FClients) {
    if (client->Transferring() || !Matching(*client)) continue;
    if (!chosen || givesWayBefore(*client, *chosen)) chosen = client.get();
  }
  if (!chosen) return false;
  const QString message = QStringLiteral("Connection limit %1 reached; the connection from %2 that waited longest "
                                         "was closed to let a new one in")
                              .arg(Limit, QString::fromLatin1(chosen->FHost));
  const int socket = chosen->Socket();
  DropClient(socket);
  if (m_reports.Pass(ReportAbout, wsa::TooManyUsers, message)) Notify(socket, wsa::TooManyUsers, message);
  return true;
}

void TSimpleTCPServerm::Notify(int Socket, int ErrorCode, const QString& Message) {
  if (OnError) {
    Raise(OnError, *this, Socket, ErrorCode, Message);
  } else {
    ReportException(Message);
  }
}

// --- Reports about peers -------------------------------------------------------

void TSimpleTCPServerm::ReportError(int Socket, int ErrorCode, const QString& Message) {
  const DroppedPeer failed = std::exchange(m_failedPeer, {});
  const auto listed = Socket == kNoSocket ? FClients.end() : FindClient(Socket);
  const bool aboutPeer = listed != FClients.end() || (Socket != kNoSocket && failed.Socket == Socket);
  const quint32 peer = listed != FClients.end() ? (*listed)->FPeerAddress : failed.Address;
  if (aboutPeer && !m_reports.Pass(peer, ErrorCode, Message)) return;
  TCustomSimpleSocketm::ReportError(Socket, ErrorCode, Message);
}

void TSimpleTCPServerm::ReportHeldBack(quint32 Peer, int Kind, const QString& Text, qint64 Count) {
  const QString message = QStringLiteral("%1 (%2 more like this about %3 in %4 s)")
                              .arg(Text)
                              .arg(Count)
                              .arg(Peer == 0 ? QStringLiteral("other peers") : QString::fromLatin1(DottedAddress(Peer)))
                              .arg(double(m_reports.Interval().count()) / 1000.0);
  Guarded([&] {
    if (Kind == kFailedHandling) {
      ReportException(message);
    } else {
      Notify(kNoSocket, Kind, message);
    }
  });
}

bool TSimpleTCPServerm::CountPeerFault(TSimpleTCPServerClient& Client) {
  if (++Client.FPeerFaults < kMaxPeerFaults || !Client.FSocket) return false;
  ProtocolError(Client.Socket(), QStringLiteral("The peer at %1 broke the protocol %2 times; connection closed")
                                     .arg(QString::fromLatin1(Client.FHost))
                                     .arg(Client.FPeerFaults));
  return true;
}

void TSimpleTCPServerm::ProtocolError(int Socket, const QString& Message) {
  const auto listed = FindClient(Socket);
  if (listed != FClients.end() && FKeepOutTime.count() > 0) {
    // Those whose time is up go first, so that offenders come and go.
    std::erase_if(m_keptOut, [](const auto& entry) { return entry.second.hasExpired(); });
    if (m_keptOut.size() < kMaxKeptOut) m_keptOut[(*listed)->FPeerAddress] = QDeadlineTimer(FKeepOutTime);
  }
  TCustomSimpleSocketm::ProtocolError(Socket, Message);
}

template <class Handling>
void TSimpleTCPServerm::AsPeerPacket(TSimpleTCPServerClient& Client, Handling&& handling) {
  try {
    handling();
  } catch (const std::exception& error) {
    // A connection that failed meanwhile was reported with its failure.
    if (!Client.FSocket) throw;
    const QString message = QString::fromUtf8(error.what());
    if (m_reports.Pass(Client.FPeerAddress, kFailedHandling, message)) ReportException(message);
    CountPeerFault(Client);
  }
}

void TSimpleTCPServerm::AcceptFailed(int Error) {
  switch (Error) {
    case wsa::WouldBlock:
      m_descriptorShortage = false;  // nothing was pending after all
      return;
    case wsa::Interrupted:
      return;
    case wsa::ConnectionAborted:
      // A connection its peer gave up before it was taken is that peer's
      // failure alone: reported, and the server keeps listening.
      ReportError(kNoSocket, Error, SocketErrorText(Error));
      return;
    case wsa::TooManyOpenFiles:
      // Temporary: the connections wait in the listening queue meanwhile.
      PauseAccepting();
      if (m_descriptorShortage) return;
      m_descriptorShortage = true;
      ReportError(kNoSocket, Error, SocketErrorText(Error));
      return;
    default:
      SocketError(kNoSocket, Error);
      return;
  }
}

void TSimpleTCPServerm::TurnAway(std::unique_ptr<AsyncSocket> Socket) {
  Socket->HardClose();
  if (m_connectionsFull) return;
  m_connectionsFull = true;
  ReportError(kNoSocket, wsa::TooManyUsers, SocketErrorText(wsa::TooManyUsers));
}

void TSimpleTCPServerm::Admit(std::unique_ptr<AsyncSocket> Socket, quint32 PeerAddress) {
  auto client = std::make_shared<TSimpleTCPServerClient>();
  client->FSocket = std::move(Socket);
  client->FPeerAddress = PeerAddress;
  client->FHost = DottedAddress(PeerAddress);
  client->FPort = FPort;
  client->FConnectRequested = true;
  client->FConnected = true;

  bool accept = true;
  Raise(OnAccept, *this, *client, accept);
  // A peer that went while OnAccept ran (its handler ran a modal loop) was
  // never announced: it goes without a word, as does one accepted by a
  // server that stopped listening meanwhile.
  if (!accept || !client->FSocket || client->FSocket->PeerGone() || !FListen) {
    client->SetConnected(false);
    return;
  }
  client->FRegisterBy = QDeadlineTimer(FRegistrationTimeout);
  FClients.push_back(client);
  ArmTimer(client->FRegisterBy);
  // Bytes that came while OnAccept ran found no listed connection.
  if (client->FSocket->Inbox().Size() > 0) client->FSocket->PostRead();
  SendPacketToClient(*client, pidRequestUserName, 0, nullptr, true);
  if (client->FSocket) Raise(OnClientConnected, *this, *client);  // unless that send failed and dropped it
}

void TSimpleTCPServerm::PauseAccepting() {
  FSocket->SetAccepting(false);
  m_acceptPaused = true;
  m_acceptRetryAt = QDeadlineTimer(kAcceptRetryPause);
  ArmTimer(m_acceptRetryAt);
}

void TSimpleTCPServerm::ResumeAccepting() {
  m_acceptPaused = false;
  if (FSocket) FSocket->SetAccepting(true);
}

// --- Housekeeping ------------------------------------------------------------

void TSimpleTCPServerm::Housekeeping() {
  if (m_acceptPaused && m_acceptRetryAt.hasExpired()) ResumeAccepting();
  const ClientList listed = FClients;
  for (const auto& client : listed) {
    if (!client->FLetIn && client->FRegisterBy.hasExpired()) DropClient(client->Socket());
  }
  ScheduleHousekeeping();
}

void TSimpleTCPServerm::ArmTimer(const QDeadlineTimer& Due) {
  if (m_timer.isActive() && m_timerDue <= Due) return;
  m_timerDue = Due;
  m_timer.start(std::chrono::milliseconds(std::max<qint64>(0, Due.remainingTime())));
}

void TSimpleTCPServerm::ScheduleHousekeeping() {
  m_timer.stop();
  if (m_acceptPaused) ArmTimer(m_acceptRetryAt);
  for (const auto& client : FClients) {
    if (!client->FLetIn) ArmTimer(client->FRegisterBy);
  }
}

void TSimpleTCPServerm::DoClose(int Socket) { DropClient(Socket); }

// One connection's failure (a reset, a failed send) drops that connection
// alone; only a failure of the listening socket stops the server.
void TSimpleTCPServerm::CloseAfterError(int Socket) {
  if (const auto dropped = DropClient(Socket)) {
    m_failedPeer = {Socket, dropped->FPeerAddress};
    return;
  }
  if (Socket == this->Socket() || Socket == kNoSocket) SetListen(false);
}

// --- Packets -----------------------------------------------------------------

void TSimpleTCPServerm::DoPacket(TSimpleTCPServerClient& Client, const QByteArray& Payload, qint32 ID) {
  AsPeerPacket(Client, [&] { HandlePacket(Client, Payload, ID); });
}

void TSimpleTCPServerm::HandlePacket(TSimpleTCPServerClient& Client, const QByteArray& Payload, qint32 ID) {
  if (ID == pidUserName) {
    Register(Client, Payload);
  } else if (ID == pidExtHello && FExtensionCapabilities != 0) {
    // A Vilkkula client announces itself just before it registers, so that
    // the server knows what it may offer by the time it lets it in.
    HandleHello(Client, Payload);
  } else if (!Client.FLetIn) {
    return;  // nothing but a registration is served before a connection is let in
  } else if (ID >= pidNewStream && ID <= pidStopSending) {
    if (MovesTransfer(Client, ID)) Client.FLastTransfer.start();
    HandleStreamPacket(Client, Payload, ID);
    if (ID == pidNewStream && Client.FTransferState == 2) Client.FLastTransfer.start();  // accepted
  } else {
    if (OnUnknownPacketID) {
      WithPayloadStream(Payload, [&](QBuffer& data) { Raise(OnUnknownPacketID, Client, data, ID); });
    }
  }
  if (Client.FTransferState == 0) FlushPacketQueue(Client);
}

void TSimpleTCPServerm::DoStreamData(TSimpleTCPServerClient& Client, const QByteArray& Payload) {
  if (!Client.FLetIn) return;
  if (Client.FTransferState == 2) Client.FLastTransfer.start();
  AsPeerPacket(Client, [&] { HandleStreamData(Client, Payload); });
}

// The packets by which a peer that is sent a stream moves it on or ends it.
bool TSimpleTCPServerm::MovesTransfer(const TSimpleTCPServerClient& Client, qint32 ID) {
  return Client.FTransferState == 1 && (ID == pidNextPacket || ID == pidStreamReceived || ID == pidStopReceiving);
}

void TSimpleTCPServerm::DoMessage(TSimpleTCPServerClient& Client, const QByteArray& TheMessage) {
  if (!Client.FLetIn) return;
  try {
    Raise(OnClientMessageCome, *this, Client, TheMessage);
  } catch (...) {
    // A message handler's failure is dropped without a report.
  }
}

void TSimpleTCPServerm::Register(TSimpleTCPServerClient& Client, const QByteArray& Payload) {
  const Registration registration = DecodeUserName(Payload);
  if (!FAllowSameUserNames) {
    // Byte for byte; the registering connection is listed too, with its
    // earlier name or none, so an empty name is always in use.
    const bool taken = std::any_of(FClients.begin(), FClients.end(), [&](const auto& listed) {
      return listed->FUserName == registration.UserName;
    });
    if (taken) {
      Client.FLetIn = false;
      SendReply(Client, pidNameInUse);
      return;
    }
  }
  Client.FUserName = registration.UserName;
  Client.FRoom = registration.Room;
  bool dontLetIn = false;
  Raise(OnServerGetUserName, Client, dontLetIn, registration.Room, registration.UserName);
  Client.FLetIn = !dontLetIn;
  SendReply(Client, dontLetIn ? pidNotLetIn : pidAccepted);
}

void TSimpleTCPServerm::DisconnectAll() {
  const ClientList listed = FClients;  // a failed send drops its connection from the list
  std::for_each(listed.rbegin(), listed.rend(),
                [this](const auto& client) { SendPacketToClient(*client, pidDisconnectYou, 0, nullptr, false); });
}

// --- Sending -----------------------------------------------------------------

void TSimpleTCPServerm::SendPacketToClient(TSimpleTCPServerClient& Client, qint32 ID, qint32 DataSize,
                                           QIODevice* Data, bool Immediate) {
  if (Data && DataSize > 0) Data->seek(0);
  SendOrHold(Client, BuildPacket(ID, DataSize, Data), Immediate);
}

void TSimpleTCPServerm::SendDataToClient(TSimpleTCPServerClient& Client, qint32 ID, qint32 DataSize,
                                         QIODevice* Data) {
  SendOrHold(Client, BuildPacket(ID, DataSize, Data), false);
}

void TSimpleTCPServerm::SendDataToClient(TSimpleTCPServerClient& Client, qint32 ID, qint32 DataSize,
                                         std::unique_ptr<QIODevice> Data) {
  SendOrHold(Client, BuildPacket(ID, DataSize, Data.get()), false);
}

void TSimpleTCPServerm::FlushPacketQueue(TSimpleTCPServerClient& Client) { FlushQueue(Client); }

// --- Stream transfer ---------------------------------------------------------

void TSimpleTCPServerm::OfferStream(TSimpleTCPServerClient& Client, qint32 StreamSize, const QByteArray& DataInfo) {
  QByteArray payload = EncodeNewStream(StreamSize, DataInfo);
  const qint32 size = qint32(payload.size());
  SendOrHold(Client, MakePacket(size, pidNewStream, std::move(payload)), false);
}

qint32 TSimpleTCPServerm::SendStream(TSimpleTCPServerClient& Client, QIODevice* Stream, qint32 Size) {
  if (Client.FTransferState == 1) throw ComponentError("Client is already receiving a stream.");
  Client.FSendStream = Stream;
  // Taken once: asking a file for its size costs a system call, too much for
  // every packet. A file that shrinks meanwhile still shows as a short read.
  Client.FSendStreamSize = Stream ? Stream->size() : 0;
  Client.FTransferState = 1;
  Client.FBytesToSend = Size;
  Client.FDataPacketDeferred = false;
  Client.FLastTransfer.start();
  // A stream that fails at once stops the transfer that the peer, having
  // accepted, waits for; the caller hears why.
  return SendNextDataPacket(Client);
}

void TSimpleTCPServerm::StopSending(TSimpleTCPServerClient& Client) {
  if (Client.FTransferState == 1) StopSendingStream(Client);
}

void TSimpleTCPServerm::RaiseNewStreamComing(TSimpleTCPServerClient& Client, qint32 StreamSize,
                                             const QByteArray& DataInfo, bool& Accept, qint32& PacketSize) {
  Raise(OnNewStreamComing, Client, StreamSize, DataInfo, Accept, PacketSize);
}
void TSimpleTCPServerm::RaisePacketCome(TSimpleTCPServerClient& Client, const QByteArray& Payload) {
  if (!OnClientPacketCome) return;
  WithPayloadStream(Payload, [&](QBuffer& data) { Raise(OnClientPacketCome, Client, data, qint32(Payload.size())); });
}
void TSimpleTCPServerm::RaiseStreamReceived(TSimpleTCPServerClient& Client, qint64 DataSize,
                                            const QByteArray& DataInfo) {
  Raise(OnStreamReceived, Client, DataSize, DataInfo);
}
void TSimpleTCPServerm::RaiseStopSendingStream(TSimpleTCPServerClient& Client) {
  Raise(OnClientStopSendingStream, Client);
}
void TSimpleTCPServerm::RaiseAcceptStream(TSimpleTCPServerClient& Client) { Raise(OnClientAcceptStream, Client); }
void TSimpleTCPServerm::RaiseDenyStream(TSimpleTCPServerClient& Client) { Raise(OnClientDenyStream, Client); }
void TSimpleTCPServerm::RaiseReceivedStream(TSimpleTCPServerClient& Client) {
  Raise(OnClientReceivedStream, Client);
}
void TSimpleTCPServerm::RaiseStopReceivingStream(TSimpleTCPServerClient& Client) {
  Raise(OnClientStopReceivingStream, Client);
}

}  // namespace vilkkula
