#include "HalfSupport.h"

#include "Dialogs.h"
#include "IntegerText.h"

#include <limits>

namespace vilkkula {

std::unique_ptr<QBuffer> PayloadStream(const QByteArray& payload) {
  auto stream = std::make_unique<QBuffer>();
  stream->setData(payload);
  stream->open(QIODevice::ReadOnly);
  return stream;
}

std::optional<quint16> TypedPort(const QString& text, Dialogs& dialogs, QWidget& parent) {
  const qint32 value = StrToInt(text);
  if (value < 0 || value > 65535) {
    dialogs.Message(parent, QStringLiteral("Portti %1 ei kelpaa: portin on oltava väliltä 0-65535.").arg(value));
    return std::nullopt;
  }
  return quint16(value);
}

std::optional<qint32> SendableSize(const QFile& file, Dialogs& dialogs, QWidget& parent) {
  // The protocol announces sizes as signed 32-bit numbers: a larger one
  // would wrap, and the receiver would take a truncated file for whole.
  const qint64 size = file.size();
  if (size > std::numeric_limits<qint32>::max()) {
    dialogs.Message(parent, QStringLiteral("Tiedosto on liian suuri lähetettäväksi (enintään 2 Gt)."));
    return std::nullopt;
  }
  return qint32(size);
}

}  // namespace vilkkula
