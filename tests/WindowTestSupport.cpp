#include "WindowTestSupport.h"

#include <QFile>

namespace vilkkula::test {

// --- ScriptedDialogs ---------------------------------------------------------

std::optional<QString> ScriptedDialogs::NextFile() {
  if (m_files.empty()) return std::nullopt;
  const std::optional<QString> answer = m_files.front();
  m_files.pop_front();
  return answer;
}

std::optional<QString> ScriptedDialogs::OpenFile(QWidget&, const FileDialog& dialog) {
  m_log.append({Kind::Open, {}, dialog});
  return NextFile();
}

std::optional<QString> ScriptedDialogs::SaveFile(QWidget&, const FileDialog& dialog) {
  m_log.append({Kind::Save, {}, dialog});
  return NextFile();
}

void ScriptedDialogs::Message(QWidget&, const QString& text) { m_log.append({Kind::Message, text, {}}); }

bool ScriptedDialogs::AskYesNo(QWidget&, const QString& text) {
  m_log.append({Kind::Question, text, {}});
  if (m_answers.empty()) return false;
  const bool answer = m_answers.front();
  m_answers.pop_front();
  return answer;
}

void ScriptedDialogs::Error(QWidget&, const QString& text) { m_log.append({Kind::Error, text, {}}); }

QStringList ScriptedDialogs::Texts(Kind what) const {
  QStringList texts;
  for (const Shown& shown : m_log) {
    if (shown.What == what) texts << shown.Text;
  }
  return texts;
}

QList<FileDialog> ScriptedDialogs::FileDialogs() const {
  QList<FileDialog> dialogs;
  for (const Shown& shown : m_log) {
    if (shown.What == Kind::Open || shown.What == Kind::Save) dialogs << shown.Dialog;
  }
  return dialogs;
}

// --- Windows -----------------------------------------------------------------

Window::Window() : Form(Dialogs) { Form.show(); }

quint16 StartSending(TForm1& form) {
  const quint16 port = UnusedPort();
  form.Edit1.setText(QString::number(port));
  form.KytkeServerBtn.click();
  return form.Server1.Listen() ? port : 0;
}

bool StartReceiving(TForm1& form, quint16 port, const QString& host) {
  form.Edit2.setText(QString::number(port));
  form.Edit3.setText(host);
  form.KytkeClientBtn.click();
  return WaitFor([&] { return form.KatkaiseBtn.isEnabled(); });
}

bool WindowWithRawReceiver::Connect(const QByteArray& userName) {
  Port = StartSending(Sender.Form);
  return Port != 0 && Register(Peer, Port, userName) && WaitFor([&] { return Sender.Form.LahetaBtn.isEnabled(); });
}

bool WindowWithRawSender::Connect() {
  TForm1& form = Receiver.Form;
  form.Edit2.setText(QString::number(Listener.Port()));
  form.Edit3.setText(QStringLiteral("127.0.0.1"));
  form.KytkeClientBtn.click();
  Sender = Listener.Accept();
  if (!Sender.IsOpen()) return false;
  Sender.Write(Frame(pidRequestUserName));
  if (FrameId(Sender.ReadFrame()) != pidUserName) return false;
  Sender.Write(Frame(pidAccepted));
  return WaitFor([&] { return form.KatkaiseBtn.isEnabled(); });
}

QByteArray WindowWithRawSender::Offer(qint32 size, const QByteArray& name, const std::optional<QString>& saveAs) {
  Receiver.Dialogs.AnswerFile(saveAs);
  Sender.Write(Frame(pidNewStream, EncodeNewStream(size, name)));
  return Sender.ReadFrame();
}

qint32 FrameId(const QByteArray& frame) { return frame.size() < kFrameHeaderSize ? -1 : ReadInt32LE(frame.constData() + 4); }

QByteArray FramePayload(const QByteArray& frame) { return frame.mid(kFrameHeaderSize); }

QByteArray Pattern(qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  quint32 state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = char(state);
  }
  return bytes;
}

QString WriteFile(const QTemporaryDir& folder, const QString& name, const QByteArray& contents) {
  const QString path = folder.filePath(name);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(contents) != contents.size()) return {};
  return path;
}

QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString SparseFile(const QString& path, qint64 size) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.resize(size) ? path : QString();
}

}  // namespace vilkkula::test
