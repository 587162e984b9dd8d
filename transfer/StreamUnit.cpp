#include "StreamUnit.h"

#include "ComponentError.h"
#include "PacketFrame.h"

#include <QIODevice>

#include <algorithm>

namespace vilkkula {

namespace {
constexpr qint64 kReadPiece = 64 * 1024;
}  // namespace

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
  if (count < 0 || (!Stream.isSequential() && count > Stream.bytesAvailable())) {
    throw ComponentError("Stream read error");
  }
  // Read in pieces: a sequential stream cannot tell what it holds, and a
  // count that a peer forged must cost no more memory than the bytes that
  // really arrive.
  QByteArray text;
  while (text.size() < count) {
    const QByteArray piece = Stream.read(std::min<qint64>(count - text.size(), kReadPiece));
    if (piece.isEmpty()) throw ComponentError("Stream read error");
    text.append(piece);
  }
  return text;
}

}  // namespace vilkkula
