/*
 * Stores a byte string behind its four-byte count and reads it back, throwing ComponentError
 * rather than returning a short string.
 */
#include "StreamUnit.h"

#include "ComponentError.h"
#include "PacketFrame.h"

#include <QIODevice>

namespace vilkkula {

void WriteStreamString(const QByteArray& Text, qint32 Count, QIODevice& Stream) {
  char count[4];
  WriteInt32LE(count, Count);
  Stream.write(count, 4);
  Stream.write(Text.constData(), Count);
}

QByteArray ReadStreamString(QIODevice& Stream) {
  char countBytes[4];
  if (Stream.read(countBytes, 4) != 4) throw ComponentError("Stream read error");
  const qint32 count = ReadInt32LE(countBytes);
  // A sequential device can't say how much is still to come, so there only the size check after
  // the read catches missing bytes.
  if (count < 0 || (!Stream.isSequential() && count > Stream.bytesAvailable())) {
    throw ComponentError("Stream read error");
  }
  QByteArray text = Stream.read(count);
  if (text.size() != count) throw ComponentError("Stream read error");
  return text;
}

}  // namespace vilkkula
