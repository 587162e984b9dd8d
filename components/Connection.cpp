#include "Connection.h"

#include "WinSockErrors.h"

namespace vilkkula {

TSimpleTCPServerClient::TSimpleTCPServerClient() : TCustomSimpleSocketm(kConnectionRole) { FLastTransfer.start(); }

TSimpleTCPServerClient::~TSimpleTCPServerClient() {
  try {
    TSimpleTCPServerClient::SetConnected(false);
  } catch (...) {
    // Nothing can be reported from a destructor; the socket is released anyway.
  }
}

void TSimpleTCPServerClient::SetConnected(bool Value) {
  if (Value == FConnectRequested) return;
  ResetTransfer();
  FConnectRequested = Value;
  if (!Value) CloseSocket();
}

void TSimpleTCPServerClient::ResetTransfer() {
  ++FResets;
  FBytesReceived = 0;
  FStreamSize = 0;
  FDataInfo.clear();
}

bool TSimpleTCPServerClient::SentWholeStream() const {
  const QIODevice* const stream = FSendStream.data();
  // A resume sends from an offset with the whole size as the count, so the
  // stream's end counts as much as a count run down to 0.
  return FTransferState == 1 && stream && (FBytesToSend <= 0 || stream->atEnd());
}

bool TSimpleTCPServerClient::CloseSocket() {
  if (!FSocket) {
    SocketError(kNoSocket, wsa::NotASocket);
    return false;
  }
  const int handle = FSocket->Handle();
  const int error = FSocket->HardClose();
  FSocket.reset();
  FConnected = false;
  FDataPacketDeferred = false;
  FDataFrameEnd = 0;  // counted on the socket that is gone
  if (error != wsa::NoError) {
    SocketError(handle, error);
    return false;
  }
  return true;
}

}  // namespace vilkkula
