// Moving one stream over a connection, paced by the receiver: an offer, the
// receiver's acceptance with its packet size, then one data packet per
// request until the receiver has counted the announced size. Both endpoints
// handle both roles; only the server starts a transfer.

#include "ComponentError.h"
#include "Connection.h"
#include "EndpointBase.h"

#include <algorithm>

namespace vilkkula {

qint32 TCustomSimpleSocketm::SendStreamPacket(TSimpleTCPServerClient& Client) {
  if (!Client.FSocket) return 0;
  QIODevice* const stream = Client.FSendStream.data();
  if (!stream) return 0;

  if (!stream->isOpen() || stream->isSequential()) {
    throw ComponentError("Error, invalid stream while trying to send!");
  }
  const qint64 chunk = std::min({qint64(Client.FSendPacketSize), qint64(Client.FBytesToSend),
                                 stream->size() - stream->pos()});
  if (chunk < 0) throw ComponentError("Error while sending stream! Stream position is in the end of the stream!");

  // The chunk is read straight into the connection's reused frame buffer and
  // handed to the socket in one call.
  const qint64 frameSize = chunk + kFrameHeaderSize;
  QByteArray& frame = Client.FFrameBuffer;
  if (frame.size() < frameSize) frame.resize(frameSize);
  WriteFrameHeader(frame.data(), qint32(frameSize), pidStreamData);
  if (chunk > 0 && stream->read(frame.data() + kFrameHeaderSize, chunk) != chunk) {
    throw ComponentError("Stream read error");
  }
  if (SendBuffer(Client, frame.constData(), frameSize) < 0) return -1;
  Client.FBytesToSend -= qint32(chunk);
  return qint32(chunk);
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
  if (Client.FStreamSize > 0) Client.FBytesReceived += Payload.size();
  RaisePacketCome(Client, Payload);
  // Completion first: a packet that completes the stream completes it even
  // when a stop was asked for.
  if (Client.FBytesReceived >= Client.FStreamSize) {
    Client.FStopReceiving = false;
    Client.FTransferState = 0;
    RaiseStreamReceived(Client, Client.FBytesReceived, Client.FDataInfo);
    SendReply(Client, pidStreamReceived);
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
  if (!Client.FStopSending) {
    SendStreamPacket(Client);
    return;
  }
  // The transfer ends here for the sender too: the stream is given back and
  // held-back packets may leave with the flush that follows this packet.
  Client.FStopSending = false;
  SendReply(Client, pidStopSending);
  Client.FTransferState = 0;
  Client.FSendStream = nullptr;
}

void TCustomSimpleSocketm::StreamSendEnded(TSimpleTCPServerClient& Client, bool Received) {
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
