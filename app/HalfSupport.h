#pragma once

// What the window and its two halves share: the starting texts, the gauges'
// percentage, the payload stream of an application packet, the size limit
// of the plain protocol, and the flag that marks a handler whose modal box
// lets other handlers run.

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>
#include <optional>

class QWidget;

namespace vilkkula {

class Dialogs;

inline const QString kOffline = QStringLiteral("Offline");
// The sending half's labels as they start: a file is chosen once the first
// says more.
inline const QString kSendFileCaption = QStringLiteral("Lähetettävä tiedosto: ");
inline const QString kFileSizeCaption = QStringLiteral("Tiedoston koko: ");
inline const QString kSendsNormally = QStringLiteral("Tiedosto lähetetään normaalisti.");

// part × 100 div total without overflow, for the gauges.
inline int Percent(qint64 part, qint64 total) { return total > 0 ? int(part * 100 / total) : 0; }

// A payload as the read-only stream that the send operations take.
std::unique_ptr<QBuffer> PayloadStream(const QByteArray& payload);

// The file's size when the plain protocol can announce it; otherwise the
// user is told and nothing is returned.
std::optional<qint32> SendableSize(const QFile& file, Dialogs& dialogs, QWidget& parent);

// The port typed into a half: a text that is no number raises as ever; a
// number outside 0-65535, which would wrap to another port, is refused with
// a message and nothing is returned.
std::optional<quint16> TypedPort(const QString& text, Dialogs& dialogs, QWidget& parent);

// Sets a flag for the life of a scope: what a handler is in the middle of
// while its modal boxes let other handlers run.
class FlagWhile {
 public:
  explicit FlagWhile(bool& flag) : m_flag(flag) { m_flag = true; }
  ~FlagWhile() { m_flag = false; }
  FlagWhile(const FlagWhile&) = delete;
  FlagWhile& operator=(const FlagWhile&) = delete;

 private:
  bool& m_flag;
};

}  // namespace vilkkula
