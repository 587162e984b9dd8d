#include "ProgressReport.h"

#include <QtEndian>

namespace vilkkula {

QByteArray EncodeProgress(qint64 have) {
  QByteArray payload(sizeof(qint64), Qt::Uninitialized);
  qToLittleEndian<qint64>(have, payload.data());
  return payload;
}

std::optional<qint64> DecodeProgress(const QByteArray& payload) {
  if (payload.size() < qsizetype(sizeof(qint64))) return std::nullopt;
  return qFromLittleEndian<qint64>(payload.constData());
}

Acknowledged::Verdict Acknowledged::Take(const QByteArray& payload, qint64 sent, qint64 size) {
  const std::optional<qint64> have = DecodeProgress(payload);
  if (!have || *have > sent || *have > size) return Verdict::Breach;
  // Late or repeated: reports pass each other on no connection, but a
  // receiver that counts oddly is no reason to end the transfer.
  if (*have <= m_have) return Verdict::Ignored;
  m_have = *have;
  return Verdict::Taken;
}

}  // namespace vilkkula
