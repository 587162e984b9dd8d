#pragma once

// The connecting side: one connection to a server given by host and port. It
// registers its user name and room when asked, obeys the server's control
// packets and receives streams.

#include "Connection.h"

#include <memory>

namespace vilkkula {

class TSimpleTCPClientm;

using TSimpleTCPClientmIOEvent = std::function<void(TSimpleTCPClientm& Sender, const QByteArray& TheMessage)>;
using TSimpleTCPClientNewStreamComingEvent =
    std::function<void(qint32 StreamSize, const QByteArray& DataInfo, bool& Accept, qint32& PacketSize)>;
using TSimpleTCPClientmDataAvailEvent = std::function<void(QBuffer& Data, qint32 DataSize)>;
using TSimpleTCPClientDataReceivedEvent = std::function<void(qint64 DataSize, const QByteArray& DataInfo)>;
using TSimpleTCPClientUnknownIDEvent = std::function<void(QBuffer& Data, qint32 ID)>;

class TSimpleTCPClientm final : public TSimpleTCPServerClient {
 public:
  TSimpleTCPClientm();
  ~TSimpleTCPClientm() override;

  // The established state; a connect under way still reads False.
  bool Connected() const { return FConnected; }
  void SetConnected(bool Value) override;

  // "Can not change Host while connected" (and Port) unless changes are
  // allowed, in which case the client reconnects to the new address.
  void SetHost(const QByteArray& Value);
  void SetPort(quint16 Value);
  void SetRoom(const QByteArray& Value) { FRoom = Value; }
  void SetUserName(const QByteArray& Value) { FUserName = Value; }

  bool AutoTryReconnect() const { return FAutoTryReconnect; }
  void SetAutoTryReconnect(bool Value) { FAutoTryReconnect = Value; }

  void SendPacketToServer(qint32 ID, qint32 DataSize, QIODevice* Data, bool Immediate);
  void SendDataToServer(qint32 ID, qint32 DataSize, QIODevice* Data);
  // As above, and the stream is freed once its payload has been read.
  void SendDataToServer(qint32 ID, qint32 DataSize, std::unique_ptr<QIODevice> Data);
  void FlushPacketQueue();

  // Receives StreamSize bytes as after an accepted offer, without one and
  // without answering: how a resumed download continues.
  void PrepareToReceive(qint32 StreamSize);
  // Ends the incoming stream now: the server is told (pidStopReceiving), and
  // a data packet whose handler calls this completes nothing and asks for
  // nothing more. Also stops a server that sends data nobody agreed to.
  void StopReceiving();

  TNotifyEvent OnConnected;
  TNotifyEvent OnDisconnected;
  TSimpleTCPClientmDataAvailEvent OnPacketCome;
  TSimpleTCPClientmIOEvent OnMessageCome;
  TNotifyEvent OnLaggedOut;
  TSimpleTCPClientNewStreamComingEvent OnNewStreamComing;
  TNotifyEvent OnServerAccept;
  TNotifyEvent OnServerDisconnectAll;
  TNotifyEvent OnServerDisconnectYou;
  TNotifyEvent OnServerKickYouOut;
  TNotifyEvent OnServerNameInUse;
  TNotifyEvent OnServerNotLetIn;
  TNotifyEvent OnServerAcceptStream;
  TNotifyEvent OnServerDenyStream;
  TNotifyEvent OnServerReceivedStream;
  TNotifyEvent OnServerStopReceivingStream;
  TNotifyEvent OnServerStopSendingStream;
  TSimpleTCPClientDataReceivedEvent OnStreamReceived;
  TSimpleTCPClientUnknownIDEvent OnUnknownPacketID;

 protected:
  Target ConnectionFor(int Socket) override;
  void ForEachConnection(const std::function<void(TSimpleTCPServerClient&)>& Action) override { Action(*this); }
  void DoConnect() override;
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
  void StartConnect();
  void ConnectTo(quint32 Address);
  // After the socket has gone: the transfer state, the held-back packets and
  // OnDisconnected.
  void FinishDisconnect();
  template <class T>
  void ChangeAddress(T& Field, const T& Value, const char* ChangeRefused);

  bool FAutoTryReconnect = false;
  std::unique_ptr<HostLookup> m_lookup;  // a host name being resolved
};

}  // namespace vilkkula
