// Moving one stream over a connection, paced by the receiver: an offer, the
// receiver's acceptance with its packet size, then one data packet per
// request until the receiver has counted the announced size. Both endpoints
// handle both roles; only the server starts a transfer.

#include "ComponentError.h"
#include "Connection.h"
#include "EndpointBase.h"

#include <algorithm>

namespace vilkkula {

namespace {

QString EndedShort(qint64 missing) {
  return QStringLiteral("Error while sending stream! The stream ended %1 bytes short; sending stopped.").arg(missing);
}

}  // namespace

qint32 TCustomSimpleSocketm::SendStreamPacket(TSimpleTCPServerClient& Client) {
  if (!Client.FSocket) return 0;
  QIODevice* const stream = Client.FSendStream.data();
  if (!stream) return 0;

  if (!stream->isOpen() || stream->isSequential()) {
    throw StreamSendError("Error, invalid stream while trying to send!");
  }
  const qint64 left = Client.FSendStreamSize - stream->pos();
  qint64 chunk = std::min({qint64(Client.FSendPacketSize), kMaxDataChunk, qint64(Client.FBytesToSend), left});
  if (chunk < 0) {
    throw StreamSendError("Error while sending stream! Stream position is in the end of the stream!");
  }
  // Asked for more while the stream has nothing left of what was to be sent:
  // it shrank, and bare packets would keep the receiver asking for ever.
  if (chunk == 0 && left == 0 && Client.FBytesToSend > 0 && Client.FSendPacketSize > 0) {
    throw StreamSendError(EndedShort(Client.FBytesToSend));
  }

  if (!m_backlog->HasRoomFor(chunk + kFrameHeaderSize)) {
    // Nothing is read until the packet can be handed over whole.
    Client.FDataPacketDeferred = true;
    m_backlog->WaitForRoom();
    return 0;
  }
  // The chunk is read straight into the endpoint's frame buffer, shared by
  // its connections, and handed to the socket in one call.
  QByteArray& frame = m_frameBuffer;
  if (frame.size() < chunk + kFrameHeaderSize) frame.resize(chunk + kFrameHeaderSize);
  if (chunk > 0) {
    const qint64 start = stream->pos();
    const qint64 read = stream->read(frame.data() + kFrameHeaderSize, chunk);
    if (read < 0) {
      throw StreamSendError(
          QStringLiteral("Error while sending stream! Reading the stream failed: %1; sending stopped.")
              .arg(stream->errorString()));
    }
    if (read < chunk) {
      // The stream now ends where the read did (a file that shrank: what
      // there is goes, and the next request finds the end), or it yields
      // less than it holds.
      Client.FSendStreamSize = stream->size();
      if (read == 0 || start + read != Client.FSendStreamSize) {
        throw StreamSendError(EndedShort(Client.FBytesToSend - read));
      }
      chunk = read;
    }
  }
  const qint64 frameSize = chunk + kFrameHeaderSize;
  WriteFrameHeader(frame.data(), qint32(frameSize), pidStreamData);
  if (SendBuffer(Client, frame.constData(), frameSize) < 0) return -1;
  Client.FDataFrameEnd = Client.FSocket->SentTotal() + Client.FSocket->PendingSend();
  Client.FBytesToSend -= qint32(chunk);
  return qint32(chunk);
}

qint32 TCustomSimpleSocketm::SendNextDataPacket(TSimpleTCPServerClient& Client) {
  try {
    return SendStreamPacket(Client);
  } catch (const StreamSendError&) {
    StopSendingStream(Client);
    throw;
  }
}

void TCustomSimpleSocketm::SendDeferredData() {
  bool waiting = false;
  ForEachConnection([&](TSimpleTCPServerClient& client) {
    if (client.FOnRoomToSend) {
      // Each such sender checks for room itself and waits again if need be.
      const std::function<void()> onRoom = std::exchange(client.FOnRoomToSend, {});
      Guarded(onRoom);
    }
    if (waiting || !client.FDataPacketDeferred) return;
    client.FDataPacketDeferred = false;
    Guarded([&] { SendNextDataPacket(client); });
    waiting = client.FDataPacketDeferred;  // still no room: the rest keep their turn
  });
}

void TCustomSimpleSocketm::HandleStreamPacket(TSimpleTCPServerClient& Client, const QByteArray& Payload, qint32 ID) {
  switch (ID) {
    case pidNewStream:
      StreamOfferArrived(Client, Payload);
      break;
    case pidStreamReceived:
      StreamSendEnded(Client, true);
      break;
    case pidAcceptStream:
      Client.FSendPacketSize = DecodeAcceptStream(Payload);
      RaiseAcceptStream(Client);
      break;
    case pidDenyStream:
      RaiseDenyStream(Client);
      break;
    case pidNextPacket:
      NextPacketRequested(Client);
      break;
    case pidStopReceiving:
      StreamSendEnded(Client, false);
      break;
    case pidStopSending:
      RaiseStopSendingStream(Client);
      Client.FTransferState = 0;
      break;
    default:
      break;
  }
}

// --- Receiving role ----------------------------------------------------------

void TCustomSimpleSocketm::StreamOfferArrived(TSimpleTCPServerClient& Client, const QByteArray& Payload) {
  const StreamOffer offer = DecodeNewStream(Payload);
  bool accept = false;
  // The handler writes the packet size straight into the field, accepted or not.
  RaiseNewStreamComing(Client, offer.StreamSize, offer.DataInfo, accept, Client.FReceivePacketSize);
  if (!accept) {
    SendReply(Client, pidDenyStream);
    return;
  }
  Client.FTransferState = FRole == kServerRole ? 2 : 1;
  Client.FBytesReceived = 0;
  Client.FStreamSize = offer.StreamSize;
  Client.FDataInfo = offer.DataInfo;
  SendReply(Client, pidAcceptStream, EncodeAcceptStream(Client.FReceivePacketSize));
}

void TCustomSimpleSocketm::HandleStreamData(TSimpleTCPServerClient& Client, const QByteArray& Payload) {
  // While a stream is being received, what a sender sends beyond the size it
  // announced is not part of it: nobody gets to write past that size.
  const bool receiving = Client.FTransferState != 0;
  const qint64 due = std::max<qint64>(0, qint64(Client.FStreamSize) - Client.FBytesReceived);
  const QByteArray taken = receiving && Payload.size() > due ? Payload.left(due) : Payload;
  if (Client.FStreamSize > 0) Client.FBytesReceived += taken.size();
  const quint32 resets = Client.FResets;
  RaisePacketCome(Client, taken);
  // The connection closed while the handler ran (in a modal loop of its
  // own), or the handler stopped the stream: there is nothing to complete.
  if (Client.FResets != resets) return;
  // Completion first: a packet that completes the stream completes it even
  // when a stop was asked for.
  if (Client.FBytesReceived >= Client.FStreamSize) {
    Client.FStopReceiving = false;
    Client.FTransferState = 0;
    RaiseStreamReceived(Client, Client.FBytesReceived, Client.FDataInfo);
    SendReply(Client, pidStreamReceived);
  } else if (receiving && taken.isEmpty()) {
    // The sender has nothing more while bytes are still due: it has stopped,
    // and asking again would only bring further empty packets.
    Client.FTransferState = 0;
    Client.FStopReceiving = false;
    SendReply(Client, pidStopReceiving);
    RaiseStopSendingStream(Client);
  } else if (Client.FStopReceiving) {
    Client.FTransferState = 0;
    Client.FStopReceiving = false;
    SendReply(Client, pidStopReceiving);
  } else {
    SendReply(Client, pidNextPacket);
  }
}

// --- Sending role ------------------------------------------------------------

void TCustomSimpleSocketm::NextPacketRequested(TSimpleTCPServerClient& Client) {
  // A receiver asks once it has the last packet whole. One that asks before
  // is not reading, and the packets it asks for would pile up here.
  const bool lastLeft =
      !Client.FDataPacketDeferred && (!Client.FSocket || Client.FSocket->SentTotal() >= Client.FDataFrameEnd);
  if (Client.FSendStream && !lastLeft) {
    ProtocolError(Client.Socket(),
                  QStringLiteral("Peer asked for the next packet before taking the last one; connection closed"));
    return;
  }
  if (Client.FStopSending) {
    // The transfer ends here for the sender too, and held-back packets may
    // leave with the flush that follows this packet.
    StopSendingStream(Client);
    return;
  }
  try {
    SendNextDataPacket(Client);
  } catch (const StreamSendError& error) {
    ReportException(error.Message());  // the transfer has stopped; the connection goes on
  }
}

void TCustomSimpleSocketm::StopSendingStream(TSimpleTCPServerClient& Client) {
  Client.FStopSending = false;
  Client.FDataPacketDeferred = false;
  Client.FTransferState = 0;
  Client.FSendStream = nullptr;
  SendReply(Client, pidStopSending);
}

void TCustomSimpleSocketm::StreamSendEnded(TSimpleTCPServerClient& Client, bool Received) {
  Client.FDataPacketDeferred = false;
  const auto raise = [&] { Received ? RaiseReceivedStream(Client) : RaiseStopReceivingStream(Client); };
  if (FRole == kServerRole) {
    // The connection still counts as sending while the handler runs.
    raise();
    Client.FSendStream = nullptr;
    Client.FTransferState = 0;
  } else {
    Client.FTransferState = 0;
    raise();
    Client.FSendStream = nullptr;
  }
}

// --- Events with no handler on the plain base ---------------------------------

void TCustomSimpleSocketm::RaiseNewStreamComing(TSimpleTCPServerClient&, qint32, const QByteArray&, bool&, qint32&) {}
void TCustomSimpleSocketm::RaisePacketCome(TSimpleTCPServerClient&, const QByteArray&) {}
void TCustomSimpleSocketm::RaiseStreamReceived(TSimpleTCPServerClient&, qint64, const QByteArray&) {}
void TCustomSimpleSocketm::RaiseStopSendingStream(TSimpleTCPServerClient&) {}
void TCustomSimpleSocketm::RaiseAcceptStream(TSimpleTCPServerClient&) {}
void TCustomSimpleSocketm::RaiseDenyStream(TSimpleTCPServerClient&) {}
void TCustomSimpleSocketm::RaiseReceivedStream(TSimpleTCPServerClient&) {}
void TCustomSimpleSocketm::RaiseStopReceivingStream(TSimpleTCPServerClient&) {}

}  // namespace vilkkula
