/*
 * Turns the exchange's three messages into payload bytes and back. The encoders append the
 * fixed-size fields just as they get them, so the session id, element and key id must already have
 * their exact sizes. The decoders walk one position through the payload, each field starting where
 * the last ended, and accept it only when that position lands exactly on the end.
 */
#include "PrivatePackets.h"

#include "PacketFrame.h"

#include <QString>
#include <QSysInfo>

namespace vilkkula {

namespace {

// One byte holds the length, so the name must already keep to the limit; a longer one than 255
// would wrap it.
void AppendName(QByteArray& out, const QByteArray& name) {
  out.append(char(quint8(name.size())));
  out.append(name);
}

// Reads exactly count bytes at position, or fails.
bool Take(const QByteArray& payload, qsizetype& position, qsizetype count, QByteArray& into) {
  // The position never passes the end, so the difference is what is left; into and position stay
  // untouched on failure.
  if (count < 0 || payload.size() - position < count) return false;
  into = payload.mid(position, count);
  position += count;
  return true;
}

bool TakeName(const QByteArray& payload, qsizetype& position, QByteArray& name) {
  if (position >= payload.size()) return false;
  const qsizetype length = quint8(payload[position++]);
  return Take(payload, position, length, name) && IsPrivateName(name);
}

quint32 ReadU32(const QByteArray& payload, qsizetype position) {
  quint32 value = 0;
  // Little-endian: starting from the highest byte, 02 00 00 00 gives 2. The caller has made sure
  // that 4 bytes are there.
  for (int i = 3; i >= 0; --i) value = (value << 8) | quint8(payload[position + i]);
  return value;
}

}  // namespace

bool IsPrivateName(const QByteArray& name) {
  if (name.isEmpty() || name.size() > kMaxPrivateNameSize) return false;
  for (const char c : name) {
    // Testing bytes is enough here: those of a multi-byte UTF-8 character are all 0x80 or above.
    if (quint8(c) < 0x20 || quint8(c) == 0x7f) return false;
  }
  // Valid UTF-8 survives the trip both ways unchanged.
  return QString::fromUtf8(name).toUtf8() == name;
}

QByteArray MakePrivateName(const QString& wanted) {
  QString name = wanted.isEmpty() ? QSysInfo::machineHostName() : wanted;
  name.removeIf([](QChar c) { return c.category() == QChar::Other_Control; });
  // Whole characters only, up to the limit.
  while (!name.isEmpty() && name.toUtf8().size() > kMaxPrivateNameSize) name.chop(1);
  const QByteArray bytes = name.toUtf8();
  return IsPrivateName(bytes) ? bytes : QByteArray("vilkkula");
}

QByteArray EncodePrivateStart(const PrivateStart& start) {
  QByteArray payload;
  AppendInt32LE(payload, 0);  // flags, none yet
  payload.append(start.SessionId);
  payload.append(start.Element);
  payload.append(start.KeyId);
  AppendName(payload, start.Name);
  return payload;
}

std::optional<PrivateStart> DecodePrivateStart(const QByteArray& payload) {
  // A flag this side does not know may change the meaning of the rest, so any set bit refuses the
  // message.
  if (payload.size() < 4 || ReadU32(payload, 0) != 0) return std::nullopt;
  qsizetype position = 4;
  PrivateStart start;
  // With an 8-byte name the whole is 4 + 16 + 32 + 32 + 1 + 8 = 93 bytes.
  if (!Take(payload, position, kPrivateSessionIdSize, start.SessionId) ||
      !Take(payload, position, kPrivateElementSize, start.Element) ||
      !Take(payload, position, kPrivateKeyIdSize, start.KeyId) || !TakeName(payload, position, start.Name) ||
      position != payload.size()) {
    return std::nullopt;
  }
  return start;
}

QByteArray EncodePrivateAnswer(const PrivateAnswer& answer) {
  QByteArray payload;
  AppendInt32LE(payload, qint32(answer.Mode));
  payload.append(answer.KeyId);
  AppendName(payload, answer.Name);
  if (answer.Mode == PrivateMode::Code) payload.append(answer.Element);
  return payload;
}

std::optional<PrivateAnswer> DecodePrivateAnswer(const QByteArray& payload) {
  if (payload.size() < 4) return std::nullopt;
  const quint32 mode = ReadU32(payload, 0);
  // Checked as a number first, so that the cast below only yields a named mode.
  if (mode != quint32(PrivateMode::Code) && mode != quint32(PrivateMode::Pair)) return std::nullopt;
  qsizetype position = 4;
  PrivateAnswer answer;
  answer.Mode = PrivateMode(mode);
  if (!Take(payload, position, kPrivateKeyIdSize, answer.KeyId) || !TakeName(payload, position, answer.Name)) {
    return std::nullopt;
  }
  // The mode decides the length: with an 8-byte name, 77 bytes for Code and 45 for Pair, which
  // carries no element.
  if (answer.Mode == PrivateMode::Code && !Take(payload, position, kPrivateElementSize, answer.Element)) {
    return std::nullopt;
  }
  if (position != payload.size()) return std::nullopt;
  return answer;
}

QByteArray EncodePrivateRefuse(PrivateRefusal reason) {
  QByteArray payload;
  AppendInt32LE(payload, qint32(reason));
  return payload;
}

std::optional<qint32> DecodePrivateRefuse(const QByteArray& payload) {
  if (payload.size() != 4) return std::nullopt;
  return qint32(ReadU32(payload, 0));
}

}  // namespace vilkkula
