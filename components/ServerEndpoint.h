#pragma once

// The listening side: accepts connections, asks each to register a user name
// and a room, serves only the connections it let in, and sends streams.

#include "Connection.h"

#include <memory>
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
  static constexpr int kListenBacklog = 5;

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
  void DoAccept() override;
  void DoClose(int Socket) override;
  void DoStreamData(TSimpleTCPServerClient& Client, const QByteArray& Payload) override;
  void DoMessage(TSimpleTCPServerClient& Client, const QByteArray& TheMessage) override;
  void DoPacket(TSimpleTCPServerClient& Client, const QByteArray& Payload, qint32 ID) override;
  void CloseAfterError(int Socket) override;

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
  // Takes a connection off the list and closes it; null when none holds Socket.
  std::shared_ptr<TSimpleTCPServerClient> DropClient(int Socket);
  void Register(TSimpleTCPServerClient& Client, const QByteArray& Payload);

  bool FAllowSameUserNames = false;
  bool FListen = false;
  // Shared so that a connection dropped while one of its packets is being
  // handled (a handler's modal loop) lives until that handling returns.
  ClientList FClients;
};

}  // namespace vilkkula
