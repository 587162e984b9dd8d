#pragma once

// The listening side: accepts connections, asks each to register a user name
// and a room, serves only the connections it let in, and sends streams.

#include "Connection.h"
#include "ReportGate.h"

#include <QDeadlineTimer>
#include <QTimer>

#include <chrono>
#include <memory>
#include <unordered_map>
#include <vector>

namespace vilkkula {

class TSimpleTCPServerm;

using TSimpleTCPAcceptEvent =
    std::function<void(TSimpleTCPServerm& Sender, TSimpleTCPServerClient& Client, bool& Accept)>;
using TSimpleTCPServermEvent = std::function<void(TSimpleTCPServerm& Sender, TSimpleTCPServerClient& Client)>;
using TSimpleTCPServermDataAvailEvent =
    std::function<void(TSimpleTCPServerClient& Client, QBuffer& Data, qint32 DataSize)>;
using TSimpleTCPServermIOEvent =
    std::function<void(TSimpleTCPServerm& Sender, TSimpleTCPServerClient& Client, const QByteArray& TheMessage)>;
using TSimpleTCPServerEvent = std::function<void(TSimpleTCPServerClient& Client)>;
using TSimpleTCPServerNewStreamComingEvent = std::function<void(
    TSimpleTCPServerClient& Client, qint32 StreamSize, const QByteArray& DataInfo, bool& Accept, qint32& PacketSize)>;
using TSimpleTCPRegisterUserEvent = std::function<void(TSimpleTCPServerClient& Client, bool& DontLetIn,
                                                       const QByteArray& TheRoom, const QByteArray& TheUserName)>;
using TSimpleTCPServerDataReceivedEvent =
    std::function<void(TSimpleTCPServerClient& Client, qint64 DataSize, const QByteArray& DataInfo)>;
using TSimpleTCPServerUnknownIDEvent = std::function<void(TSimpleTCPServerClient& Client, QBuffer& Data, qint32 ID)>;

class TSimpleTCPServerm final : public TCustomSimpleSocketm {
 public:
  // What peers can make the server hold is bounded by these, together with
  // the send backlog (the base's): each connection's receive buffer holds at
  // most one frame of its limit, so 1024 connections hold 16 MiB at most.
  //
  // At either limit a newcomer is let in by closing the connection that can
  // best give way: one not let in, the one waiting longest first; else the
  // one let in that has gone longest without a transfer. A running transfer
  // never gives way; when nothing can, the newcomer is closed at once. So
  // peers that register and then idle, however many, shut nobody out.
  static constexpr int kDefaultMaxConnections = 1024;
  // Connections from one IPv4 address: a few dozen, as many as a busy host
  // behind one address (a NAT) sensibly needs.
  static constexpr int kDefaultMaxConnectionsPerAddress = 32;
  // A peer that has not been let in may send nothing but its registration, a
  // user name and a room: a few bytes each in practice.
  static constexpr qint64 kMaxRegistrationFrameSize = 4 * 1024;
  // Every other frame from a peer that was let in, unless the server asked
  // for larger data packets: offers, answers, messages and the application's
  // own packets are all small.
  static constexpr qint64 kMaxPeerFrameSize = 16 * 1024;
  // A connection that has not been let in by then is closed: generous for a
  // person on a slow link, short for a peer that only holds a connection.
  static constexpr std::chrono::milliseconds kDefaultRegistrationTimeout{30000};
  // A peer that breaks the protocol this often on one connection (packets
  // it must not send, payloads that cannot be read) is disconnected.
  static constexpr int kMaxPeerFaults = 10;
  // A peer disconnected for breaking the protocol is kept out this long:
  // further connections from its address are closed as soon as accepted,
  // so that connecting again and again costs the server next to nothing.
  // Others from the same address (behind one NAT) wait as long.
  static constexpr std::chrono::milliseconds kDefaultKeepOutTime{10000};
  // Addresses kept out at once; beyond, an offender is only disconnected.
  static constexpr size_t kMaxKeptOut = 4096;
  // With no descriptor left for a new connection, accepting waits this long,
  // or until one of the server's own connections closes.
  static constexpr std::chrono::milliseconds kAcceptRetryPause{100};

  TSimpleTCPServerm();
  ~TSimpleTCPServerm() override;

  bool AllowSameUserNames() const { return FAllowSameUserNames; }
  void SetAllowSameUserNames(bool Value) { FAllowSameUserNames = Value; }

  bool Listen() const { return FListen; }
  void SetListen(bool Value);
  // "Can not change Port while listening" unless changes are allowed, in
  // which case the server restarts on the new port.
  void SetPort(quint16 Value);

  QByteArray LocalHostName();
  QByteArray LocalIP();

  int MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(int Value) { FMaxConnections = Value; }
  int MaxConnectionsPerAddress() const { return FMaxConnectionsPerAddress; }
  void SetMaxConnectionsPerAddress(int Value) { FMaxConnectionsPerAddress = Value; }
  std::chrono::milliseconds KeepOutTime() const { return FKeepOutTime; }
  void SetKeepOutTime(std::chrono::milliseconds Value) { FKeepOutTime = Value; }
  std::chrono::milliseconds RegistrationTimeout() const { return FRegistrationTimeout; }
  void SetRegistrationTimeout(std::chrono::milliseconds Value) { FRegistrationTimeout = Value; }

  // Reports about one peer are collapsed (ReportGate): this often at most
  // per peer and kind of report.
  std::chrono::milliseconds ReportInterval() const { return m_reports.Interval(); }
  void SetReportInterval(std::chrono::milliseconds Value) { m_reports.SetInterval(Value); }

  // Counts a breach of the protocol by the peer of Client: the server counts
  // those of the packets it handles itself, the application those of its own
  // packets. At the kMaxPeerFaults-th the connection is closed and reported
  // as after an error; true then, and Client is gone.
  bool CountPeerFault(TSimpleTCPServerClient& Client);
  // Writes the counts of reports held back, without waiting for their
  // interval: when the program ends.
  void WriteHeldBackReports() { m_reports.WriteHeldBack(); }

  // Peers are held to less than the base allows.
  qint64 MaxFrameSize(const TSimpleTCPServerClient& Client) const override;

  // The connections in order of acceptance; 0 is the oldest.
  int ClientCount() const { return int(FClients.size()); }
  TSimpleTCPServerClient& Clients(int Index) const;

  // Asks every listed connection to disconnect (pidDisconnectYou).
  void DisconnectAll();

  void SendPacketToClient(TSimpleTCPServerClient& Client, qint32 ID, qint32 DataSize, QIODevice* Data,
                          bool Immediate);
  void SendDataToClient(TSimpleTCPServerClient& Client, qint32 ID, qint32 DataSize, QIODevice* Data);
  // As above, and the stream is freed once its payload has been read.
  void SendDataToClient(TSimpleTCPServerClient& Client, qint32 ID, qint32 DataSize, std::unique_ptr<QIODevice> Data);
  void FlushPacketQueue(TSimpleTCPServerClient& Client);

  void OfferStream(TSimpleTCPServerClient& Client, qint32 StreamSize, const QByteArray& DataInfo);
  // Lends Stream to the connection and sends Size bytes of it from its
  // current position, one data packet per request of the peer.
  qint32 SendStream(TSimpleTCPServerClient& Client, QIODevice* Stream, qint32 Size);
  // Ends the stream being sent to Client now, without waiting for the
  // peer's next request (which a stalled peer never sends): the peer gets
  // pidStopSending and the stream is given back. Nothing happens when no
  // stream is being sent to it.
  void StopSending(TSimpleTCPServerClient& Client);

  TSimpleTCPAcceptEvent OnAccept;
  TSimpleTCPServermEvent OnClientConnected;
  TSimpleTCPServermEvent OnClientDisconnected;
  TSimpleTCPServermEvent OnClientLagged;  // never raised
  TSimpleTCPServermDataAvailEvent OnClientPacketCome;
  TSimpleTCPServermIOEvent OnClientMessageCome;
  TSimpleTCPServerEvent OnClientReceivedStream;
  TSimpleTCPServerEvent OnClientStopReceivingStream;
  TSimpleTCPServerEvent OnClientStopSendingStream;
  TNotifyEvent OnClientDenyStream;    // Sender: the connection
  TNotifyEvent OnClientAcceptStream;  // Sender: the connection
  TSimpleTCPServerNewStreamComingEvent OnNewStreamComing;
  TSimpleTCPRegisterUserEvent OnServerGetUserName;
  TSimpleTCPServerDataReceivedEvent OnStreamReceived;
  TSimpleTCPServerUnknownIDEvent OnUnknownPacketID;

 protected:
  Target ConnectionFor(int Socket) override;
  void ForEachConnection(const std::function<void(TSimpleTCPServerClient&)>& Action) override;
  bool Serves(int Socket) const override;
  void DoAccept() override;
  void DoClose(int Socket) override;
  void DoStreamData(TSimpleTCPServerClient& Client, const QByteArray& Payload) override;
  void DoMessage(TSimpleTCPServerClient& Client, const QByteArray& TheMessage) override;
  void DoPacket(TSimpleTCPServerClient& Client, const QByteArray& Payload, qint32 ID) override;
  void CloseAfterError(int Socket) override;
  // Reports about one peer go through the gate.
  void ReportError(int Socket, int ErrorCode, const QString& Message) override;
  // And the peer's address is kept out for a while.
  void ProtocolError(int Socket, const QString& Message) override;

  void RaiseNewStreamComing(TSimpleTCPServerClient& Client, qint32 StreamSize, const QByteArray& DataInfo,
                            bool& Accept, qint32& PacketSize) override;
  void RaisePacketCome(TSimpleTCPServerClient& Client, const QByteArray& Payload) override;
  void RaiseStreamReceived(TSimpleTCPServerClient& Client, qint64 DataSize, const QByteArray& DataInfo) override;
  void RaiseStopSendingStream(TSimpleTCPServerClient& Client) override;
  void RaiseAcceptStream(TSimpleTCPServerClient& Client) override;
  void RaiseDenyStream(TSimpleTCPServerClient& Client) override;
  void RaiseReceivedStream(TSimpleTCPServerClient& Client) override;
  void RaiseStopReceivingStream(TSimpleTCPServerClient& Client) override;

 private:
  using ClientList = std::vector<std::shared_ptr<TSimpleTCPServerClient>>;

  ClientList::iterator FindClient(int Socket);
  ClientList::const_iterator FindClient(int Socket) const;
  // Takes a connection off the list, raises OnClientDisconnected while it
  // still holds its socket and transfer, then closes it. Null when no listed
  // connection holds Socket.
  std::shared_ptr<TSimpleTCPServerClient> DropClient(int Socket);
  // Packets other than data and messages; what it raises is the peer's breach.
  void HandlePacket(TSimpleTCPServerClient& Client, const QByteArray& Payload, qint32 ID);
  void Register(TSimpleTCPServerClient& Client, const QByteArray& Payload);
  static bool MovesTransfer(const TSimpleTCPServerClient& Client, qint32 ID);

  // Takes one pending connection; false when none was taken.
  bool AcceptOne();
  void AcceptFailed(int Error);
  bool KeptOut(quint32 Address);
  // Room for one more connection from Address, made by closing one that
  // can give way where a limit is reached; false when none can.
  bool MakeRoomFor(quint32 Address);
  // Closes the connection among those Matching that can best give way;
  // false when none can.
  // The report of it counts as about ReportAbout (0: nobody in particular).
  bool CloseOneToMakeRoom(const std::function<bool(const TSimpleTCPServerClient&)>& Matching, quint32 ReportAbout,
                          const QString& Limit);
  void Admit(std::unique_ptr<AsyncSocket> Socket, quint32 PeerAddress);
  // Reports what the server did on its own, without raising: through
  // OnError, or else the error report.
  void Notify(int Socket, int ErrorCode, const QString& Message);
  // Runs the handling of a packet from Client: what it raises is the
  // peer's breach of the protocol, reported through the gate and counted.
  template <class Handling>
  void AsPeerPacket(TSimpleTCPServerClient& Client, Handling&& handling);
  // Writes a count of reports held back by the gate.
  void ReportHeldBack(quint32 Peer, int Kind, const QString& Text, qint64 Count);
  void TurnAway(std::unique_ptr<AsyncSocket> Socket);
  void PauseAccepting();
  void ResumeAccepting();

  // The server's one timer: registration deadlines and the retry of accepting.
  void Housekeeping();
  void ArmTimer(const QDeadlineTimer& Due);
  void ScheduleHousekeeping();

  bool FAllowSameUserNames = false;
  bool FListen = false;
  int FMaxConnections = kDefaultMaxConnections;
  int FMaxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
  std::chrono::milliseconds FRegistrationTimeout = kDefaultRegistrationTimeout;
  std::chrono::milliseconds FKeepOutTime = kDefaultKeepOutTime;
  // Shared so that a connection dropped while one of its packets is being
  // handled (a handler's modal loop) lives until that handling returns.
  ClientList FClients;

  QTimer m_timer;
  QDeadlineTimer m_timerDue;
  bool m_acceptPaused = false;
  QDeadlineTimer m_acceptRetryAt;
  // Each reported once, when it begins: out of descriptors until accepting
  // has caught up; at the connection limit until a connection is admitted.
  bool m_descriptorShortage = false;
  bool m_connectionsFull = false;
  ReportGate m_reports;
  // Addresses of peers that broke the protocol, and until when they are kept out.
  std::unordered_map<quint32, QDeadlineTimer> m_keptOut;
  // The address of the connection that CloseAfterError has just dropped,
  // for the report that follows at once.
  struct DroppedPeer {
    int Socket = kNoSocket;
    quint32 Address = 0;
  } m_failedPeer;
};

}  // namespace vilkkula
