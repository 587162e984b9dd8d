#pragma once

// The common base of every endpoint: it turns socket notifications into
// whole received packets dispatched by ID, sends packets, holds packets back
// while a stream transfer runs, and reports socket errors.

#include "FrameReader.h"
#include "PacketFrame.h"
#include "SocketLayer.h"

#include <QBuffer>
#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace vilkkula {

class TCustomSimpleSocketm;
class TSimpleTCPServerClient;

using TNotifyEvent = std::function<void(TCustomSimpleSocketm& Sender)>;
using TSimpleTCPErrorEvent =
    std::function<void(TCustomSimpleSocketm& Sender, int Socket, int ErrorCode, const QString& ErrorMsg)>;

// Where an exception raised while a notification is handled goes: the
// program sets one report on each of its endpoints (the window shows a modal
// error box); by default the message is written to standard error.
using TErrorReport = std::function<void(TCustomSimpleSocketm& Sender, const QString& Message)>;

// Calls an event slot unless it is empty. The slot is copied first, so a
// handler may reassign it while it runs.
template <class Slot, class... Args>
void Raise(const Slot& slot, Args&&... args) {
  if (!slot) return;
  const Slot handler = slot;
  handler(std::forward<Args>(args)...);
}

// Hands a payload to raise as the read-only memory stream, at its start,
// that events give the application. Callers make it only for an assigned
// slot, so that packets nobody looks at cost no allocation.
template <class RaiseEvent>
void WithPayloadStream(const QByteArray& payload, RaiseEvent&& raise) {
  QBuffer stream;
  stream.setData(payload);
  stream.open(QIODevice::ReadOnly);
  raise(stream);
}

class TCustomSimpleSocketm {
 public:
  // The most a data packet carries, whatever packet size the peer asked for
  // (a sender may always send less; the receiver counts bytes): the frame
  // buffer never grows beyond it, and a frame always fits the backlog.
  static constexpr qint64 kMaxDataChunk = 4 * 1024 * 1024;
  // The bytes the connections of one endpoint may hold unsent, together,
  // before a further data packet waits for room: two whole data packets.
  static constexpr qint64 kDefaultSendBacklogLimit = 2 * kMaxDataChunk;
  // A peer whose answers pile up beyond this, because it does not read
  // them, is not read from until they have left.
  static constexpr qint64 kMaxUnsentReplies = 16 * 1024;

  virtual ~TCustomSimpleSocketm();
  TCustomSimpleSocketm(const TCustomSimpleSocketm&) = delete;
  TCustomSimpleSocketm& operator=(const TCustomSimpleSocketm&) = delete;

  TSimpleTCPErrorEvent OnError;
  // A connection's peer announced itself and both know what they agreed on
  // (AgreedCapabilities); on a server, just after its answer left. The
  // layer above may set a byte filter on the connection here: everything
  // after this point passes through it.
  std::function<void(TSimpleTCPServerClient& Client)> OnExtensionAgreed;

  void SetErrorReport(TErrorReport report);

  quint16 Port() const { return FPort; }
  // The endpoint's socket handle, -1 when it has none.
  int Socket() const { return FSocket ? FSocket->Handle() : kNoSocket; }

  bool AllowChangeHostAndPortOnConnection() const { return FAllowChangeHostAndPortOnConnection; }
  void SetAllowChangeHostAndPortOnConnection(bool Value) { FAllowChangeHostAndPortOnConnection = Value; }
  bool SendPacketsImmediately() const { return FSendPacketsImmediately; }
  void SetSendPacketsImmediately(bool Value) { FSendPacketsImmediately = Value; }

  // The design-time state: properties may be set, nothing touches a socket.
  bool Designing() const { return FDesigning; }
  void SetDesigning(bool Value) { FDesigning = Value; }

  // The largest frame accepted from the peer of a connection: every control
  // packet, and the data packets this side asked for.
  virtual qint64 MaxFrameSize(const TSimpleTCPServerClient& Client) const;

  // Bytes handed to this endpoint's connections that the system has not
  // taken yet, and the most they may be before data packets wait.
  qint64 UnsentBytes() const { return m_backlog->Held(); }
  qint64 SendBacklogLimit() const { return m_backlog->Limit(); }
  void SetSendBacklogLimit(qint64 Limit) { m_backlog->SetLimit(Limit); }

  // What this endpoint offers of the extension that two Vilkkula programs
  // agree on (ExtensionPackets.h); 0, the default, speaks the plain
  // protocol alone and puts nothing of the extension on the wire. A client
  // announces it when it registers, a server answers an announcement; each
  // connection then holds what both sides have.
  quint32 ExtensionCapabilities() const { return FExtensionCapabilities; }
  void SetExtensionCapabilities(quint32 Value) { FExtensionCapabilities = Value; }

  // --- Frames of the extension's data ----------------------------------------

  // Whether a frame of FrameSize bytes fits the send backlog now.
  bool HasRoomToSend(qint64 FrameSize) const { return m_backlog->HasRoomFor(FrameSize); }
  // The largest frame Client's connection may be handed now, its share of
  // the send backlog; 0 while it still holds bytes unsent.
  qint64 RoomToSend(const TSimpleTCPServerClient& Client) const;
  // OnRoom runs once, from the event loop, when the backlog has room again;
  // it is dropped when the connection goes.
  void WhenRoomToSend(TSimpleTCPServerClient& Client, std::function<void()> OnRoom);
  // Hands a whole frame to the connection's socket; what the system does not
  // take at once is kept by reference, not copied. False after a failure,
  // which has been reported through SocketError (the connection may be gone).
  bool SendDataFrame(TSimpleTCPServerClient& Client, const QByteArray& Frame);

 protected:
  static constexpr int kServerRole = 1;
  static constexpr int kConnectionRole = 2;

  explicit TCustomSimpleSocketm(int Role);

  // --- Notifications ---------------------------------------------------------

  AsyncSocket::Sink NotificationSink();
  const std::shared_ptr<SendBacklog>& Backlog() const { return m_backlog; }
  void WMSocket(int Socket, int Event, int ErrorCode);
  // Whether notifications for Socket concern this endpoint still; those
  // that do not are ignored, errors included.
  virtual bool Serves(int /*Socket*/) const { return true; }
  // Runs an action on behalf of the event loop: whatever it raises goes to
  // the error report and the endpoint goes on.
  template <class Action>
  void Guarded(Action&& action) noexcept {
    try {
      action();
    } catch (const std::exception& error) {
      ReportException(QString::fromUtf8(error.what()));
    } catch (...) {
      ReportException(QStringLiteral("Unknown error"));
    }
  }

  // The connection a socket belongs to, kept alive for one handling.
  struct Target {
    TSimpleTCPServerClient* Connection = nullptr;
    std::shared_ptr<TSimpleTCPServerClient> KeepAlive;
  };
  virtual Target ConnectionFor(int Socket);
  // Every connection, oldest first.
  virtual void ForEachConnection(const std::function<void(TSimpleTCPServerClient&)>& /*Action*/) {}

  virtual void DoAccept() {}
  virtual void DoConnect() {}
  virtual void DoClose(int /*Socket*/) {}
  virtual void DoStreamData(TSimpleTCPServerClient& /*Client*/, const QByteArray& /*Payload*/) {}
  virtual void DoMessage(TSimpleTCPServerClient& /*Client*/, const QByteArray& /*TheMessage*/) {}
  virtual void DoPacket(TSimpleTCPServerClient& /*Client*/, const QByteArray& /*Payload*/, qint32 /*ID*/) {}

  // --- Errors ------------------------------------------------------------

  // Closes what failed (CloseAfterError), then reports the code's text
  // through OnError, or raises it when OnError is empty.
  void SocketError(int Socket, int ErrorCode);
  // A peer broke the framing: the connection goes, reported like an error.
  virtual void ProtocolError(int Socket, const QString& Message);
  virtual void CloseAfterError(int /*Socket*/) {}
  virtual void ReportError(int Socket, int ErrorCode, const QString& Message);
  // Hands an exception's message to the error report.
  void ReportException(const QString& Message) noexcept;

  // --- Sending ---------------------------------------------------------------

  // Count bytes on the connection's socket: the count handed over, 0 when
  // there is no socket or nothing to send, -1 after a reported failure.
  qint64 SendBuffer(TSimpleTCPServerClient& Client, const char* Buffer, qint64 Count);
  qint64 SendPacket(TSimpleTCPServerClient& Client, const TSimplePacket& Packet);
  // Sends now, or holds the packet back while a transfer runs on the
  // connection (unless Immediate or SendPacketsImmediately).
  void SendOrHold(TSimpleTCPServerClient& Client, TSimplePacket Packet, bool Immediate);
  void SendReply(TSimpleTCPServerClient& Client, qint32 ID, QByteArray Payload = {});
  // DataSize bytes of Data from its position; "Stream read error" when it
  // yields fewer, so nothing goes out with bytes that were not read.
  static TSimplePacket BuildPacket(qint32 ID, qint32 DataSize, QIODevice* Data);
  // Sends the held-back packets newest first and empties the queue.
  void FlushQueue(TSimpleTCPServerClient& Client);

  // --- Stream transfer (StreamTransfer.cpp) ----------------------------------

  // The next data packet of the lent stream: payload bytes sent, 0 when
  // nothing was sent (or the packet waits for room in the backlog), -1 when
  // the socket reported an error. StreamSendError when the stream failed.
  qint32 SendStreamPacket(TSimpleTCPServerClient& Client);
  // As SendStreamPacket; a failing stream stops the transfer first.
  qint32 SendNextDataPacket(TSimpleTCPServerClient& Client);
  // The peer's announcement of what it has of the extension.
  void HandleHello(TSimpleTCPServerClient& Client, const QByteArray& Payload);
  // Packets 8 to 14, in either role.
  void HandleStreamPacket(TSimpleTCPServerClient& Client, const QByteArray& Payload, qint32 ID);
  void HandleStreamData(TSimpleTCPServerClient& Client, const QByteArray& Payload);
  // Ends the outgoing stream from this side: the peer is told, the stream
  // is given back.
  void StopSendingStream(TSimpleTCPServerClient& Client);

  virtual void RaiseNewStreamComing(TSimpleTCPServerClient& Client, qint32 StreamSize, const QByteArray& DataInfo,
                                    bool& Accept, qint32& PacketSize);
  virtual void RaisePacketCome(TSimpleTCPServerClient& Client, const QByteArray& Payload);
  virtual void RaiseStreamReceived(TSimpleTCPServerClient& Client, qint64 DataSize, const QByteArray& DataInfo);
  virtual void RaiseStopSendingStream(TSimpleTCPServerClient& Client);
  virtual void RaiseAcceptStream(TSimpleTCPServerClient& Client);
  virtual void RaiseDenyStream(TSimpleTCPServerClient& Client);
  virtual void RaiseReceivedStream(TSimpleTCPServerClient& Client);
  virtual void RaiseStopReceivingStream(TSimpleTCPServerClient& Client);

  std::unique_ptr<AsyncSocket> FSocket;
  quint16 FPort = 0;
  bool FAllowChangeHostAndPortOnConnection = false;
  bool FSendPacketsImmediately = false;
  bool FDesigning = false;
  bool FDestroying = false;
  quint32 FExtensionCapabilities = 0;
  const int FRole;

 private:
  void ReadPath(int Socket);
  void Dispatch(TSimpleTCPServerClient& Client, ReceivedFrame& Frame);
  void StreamOfferArrived(TSimpleTCPServerClient& Client, const QByteArray& Payload);
  void NextPacketRequested(TSimpleTCPServerClient& Client);
  void StreamSendEnded(TSimpleTCPServerClient& Client, bool Received);
  // Sends the data packets that waited for room, oldest connection first,
  // while there is room.
  void SendDeferredData();
  qint64 UnsentReplies(const TSimpleTCPServerClient& Client) const;

  TErrorReport m_errorReport;
  std::shared_ptr<SendBacklog> m_backlog;
  QByteArray m_frameBuffer;  // every outgoing data packet is built here
};

}  // namespace vilkkula
