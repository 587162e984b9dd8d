/*
 * Writes and reads the resume payloads, going through a buffer for the request because the string
 * helpers work on streams. Fields must be read in the order they were written.
 */
#include "ResumePackets.h"

#include "ComponentError.h"
#include "PacketFrame.h"
#include "StreamUnit.h"

#include <QBuffer>

namespace vilkkula {

QByteArray EncodeResumeRequest(const ResumeRequest& request) {
  QByteArray payload;
  QBuffer stream(&payload);
  stream.open(QIODevice::WriteOnly);
  char length[4];
  WriteInt32LE(length, request.PartialLength);
  stream.write(length, 4);
  WriteStreamString(request.Name, qint32(request.Name.size()), stream);
  return payload;
}

ResumeRequest DecodeResumeRequest(const QByteArray& payload) {
  // QBuffer wants an array it may modify, so the const payload is copied; the copy must outlive
  // the stream.
  QByteArray bytes = payload;
  QBuffer stream(&bytes);
  stream.open(QIODevice::ReadOnly);
  char length[4];
  if (stream.read(length, 4) != 4) throw ComponentError("Stream read error");
  ResumeRequest request;
  request.PartialLength = ReadInt32LE(length);
  request.Name = ReadStreamString(stream);
  return request;
}

QByteArray EncodeResumeAccepted(qint32 totalSize) { return Int32Payload(totalSize); }

qint32 DecodeResumeAccepted(const QByteArray& payload) { return ReadInt32Payload(payload); }

}  // namespace vilkkula
