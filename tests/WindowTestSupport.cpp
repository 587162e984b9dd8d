/*
 * Stands in for the user and the far end in the window tests: dialogs are answered from queues,
 * buttons are clicked, and raw sockets play the other program. A test queues its answers first and
 * then acts. Each dialog call goes through Open, which logs it and takes an answer, so the log
 * later shows what was asked and in which order. The connection helpers go through the handshake
 * step by step and return false at the first step that fails. The rest builds repeatable file
 * contents, reads frames and gives expected texts.
 */
#include "WindowTestSupport.h"

#include "CliRunner.h"
#include "ExtensionPackets.h"
#include "PrivatePackets.h"
#include "ProgressReport.h"
#include "ResumePackets.h"
#include "Sha256.h"
#include "TreePackets.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace vilkkula::test {

// --- ScriptedDialogs ---------------------------------------------------------

std::optional<QStringList> ScriptedDialogs::NextFiles() {
  // An empty queue and a queued nullopt look the same to the caller: no file chosen.
  if (m_files.empty()) return std::nullopt;
  const std::optional<QStringList> answer = m_files.front();
  m_files.pop_front();
  return answer;
}

// Uses up a whole queued entry but returns only its first path. An empty list counts as no choice.
std::optional<QString> ScriptedDialogs::NextFile() {
  const std::optional<QStringList> answer = NextFiles();
  if (!answer || answer->isEmpty()) return std::nullopt;
  return answer->constFirst();
}

template <class Answer>
auto ScriptedDialogs::Open(Kind what, const QString& text, const FileDialog& dialog, Answer&& answer) {
  // Logged before anything can wait, so a test can see the dialog while it is still open.
  m_log.append({what, text, dialog});
  const QString opened = text.isEmpty() ? dialog.Name : text;
  // File dialogs pass no text, so they are told apart by their Name. A match here means the same
  // dialog is already open further up the call stack.
  if (m_open.contains(opened)) m_openedTwice << opened;
  m_open.append(opened);
  m_mostOpen = std::max(m_mostOpen, int(m_open.size()));
  struct Closes {
    QStringList& open;
    // Dialogs opened during the wait return before this one does, so the last entry is this
    // dialog's own. It goes only after answer() has run.
    ~Closes() { open.removeLast(); }
  } closes{m_open};
  if (OnOpen) OnOpen(what);
  // The result is ignored: if the wait runs out, the dialog is answered all the same.
  if (m_release) WaitFor(m_release);
  // The answer is taken last, so one that OnOpen queues still counts for this dialog.
  return answer();
}

std::optional<QString> ScriptedDialogs::OpenFile(QWidget&, const FileDialog& dialog) {
  return Open(Kind::Open, {}, dialog, [this] { return NextFile(); });
}

std::optional<QString> ScriptedDialogs::SaveFile(QWidget&, const FileDialog& dialog) {
  return Open(Kind::Save, {}, dialog, [this] { return NextFile(); });
}

std::optional<QStringList> ScriptedDialogs::OpenFiles(QWidget&, const FileDialog& dialog) {
  return Open(Kind::Open, {}, dialog, [this] { return NextFiles(); });
}

std::optional<QString> ScriptedDialogs::ChooseFolder(QWidget&, const QString& title, const QString&) {
  return Open(Kind::Folder, title, {}, [this] { return NextFile(); });
}

void ScriptedDialogs::Message(QWidget&, const QString& text) {
  Open(Kind::Message, text, {}, [] { return true; });
}

bool ScriptedDialogs::AskYesNo(QWidget&, const QString& text) {
  // Standing answers come before the queue and leave it untouched. The first part found in the
  // text wins, and the separate kind keeps these out of Texts(Kind::Question).
  for (const auto& [part, yes] : m_standing) {
    if (text.contains(part)) return Open(Kind::Standing, text, {}, [yes] { return yes; });
  }
  return Open(Kind::Question, text, {}, [this] {
    // With nothing queued the answer is no.
    if (m_answers.empty()) return false;
    const bool answer = m_answers.front();
    m_answers.pop_front();
    return answer;
  });
}

std::optional<QString> ScriptedDialogs::AskText(QWidget&, const QString& text) {
  return Open(Kind::Text, text, {}, [this]() -> std::optional<QString> {
    if (m_texts.empty()) return std::nullopt;
    const std::optional<QString> answer = m_texts.front();
    m_texts.pop_front();
    return answer;
  });
}

void ScriptedDialogs::Error(QWidget&, const QString& text) {
  Open(Kind::Error, text, {}, [] { return true; });
}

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

PairHome::PairHome() {
  // The environment belongs to the whole process, so the latest PairHome decides the folder for
  // code that reads it afterwards.
  qputenv("XDG_DATA_HOME", QFile::encodeName(Folder.path()));
  // Windows of one test know one another's code, as the cli's runs do.
  qputenv("VILKKULA_CODE", kTestCode);
}

Window::Window() : Form(Dialogs) {
  // Described receivers are served as they were before the window asked:
  // the tests of that question say No where they mean it.
  Dialogs.AnswerAlways(kSendInClear, true);
  Form.show();
}

quint16 StartSending(TForm1& form) {
  // Port 0: the system picks a free one as it binds, so no other program
  // can take it in between.
  form.Edit1.setText(QStringLiteral("0"));
  form.KytkeServerBtn.click();
  // 0 means that the form is not listening.
  return form.Server1.Listen() ? BoundPort(form.Server1.Socket()) : 0;
}

void Choose(Window& sender, const QString& path) {
  // Queued before the click, so that the answer is there when the dialog opens.
  sender.Dialogs.AnswerFile(path);
  sender.Form.EtsiBtn.click();
}

void Avaa(Window& receiver, const QString& partial) {
  receiver.Dialogs.AnswerFile(partial);
  receiver.Form.AvaaBtn.click();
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
  // The order is fixed: ask for the name, read the hello, read the name, then accept.
  Sender.Write(Frame(pidRequestUserName));
  // The window announces itself first; a sender that knows only the plain
  // protocol, as this one, drops that unanswered.
  if (Sender.ReadFrame() != Frame(pidExtHello, EncodeHello({kExtensionVersion, kAllCapabilities | kCapPrivate |
                                                                                   kCapTree | kCapProgress}))) {
    return false;
  }
  if (FrameId(Sender.ReadFrame()) != pidUserName) return false;
  Sender.Write(Frame(pidAccepted));
  return WaitFor([&] { return form.KatkaiseBtn.isEnabled(); });
}

QByteArray WindowWithRawSender::Offer(qint32 size, const QByteArray& name, const std::optional<QString>& saveAs) {
  Receiver.Dialogs.AnswerFile(saveAs);
  Sender.Write(Frame(pidNewStream, EncodeNewStream(size, name)));
  return Sender.ReadFrame();
}

bool NothingElseWasSent(RawSocket& peer) {
  // The request is a fence: frames arrive in order, so anything sent earlier would be read before
  // its refusal. This needs a peer that refuses the request without asking.
  peer.Write(Frame(pidResumeRequest, EncodeResumeRequest({1, "fence"})));
  return peer.ReadFrame() == Frame(pidResumeRefused);
}

// A frame too short for a header, such as the empty one from a failed read, gives -1 instead of a
// read past its end.
qint32 FrameId(const QByteArray& frame) { return frame.size() < kFrameHeaderSize ? -1 : ReadInt32LE(frame.constData() + 4); }

QByteArray FramePayload(const QByteArray& frame) { return frame.mid(kFrameHeaderSize); }

QByteArray Pattern(qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  // Xorshift with a fixed seed, so a shorter pattern is the start of a longer one: Pattern(60)
  // equals the first 60 bytes of Pattern(100). The seed must not be zero, or every byte would be
  // zero.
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
  // A failed open or a short write gives an empty path.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(contents) != contents.size()) return {};
  return path;
}

QString SparseFile(const QString& path, qint64 size) {
  QFile file(path);
  // Sets the length without writing data, so a huge file takes little disk space where the file
  // system supports holes.
  return file.open(QIODevice::WriteOnly) && file.resize(size) ? path : QString();
}

QString ArrivedChecked(const QString& path, const QByteArray& contents) {
  // Both values go into one arg call, so a "%2" inside the path is not replaced by the hash.
  return QStringLiteral("Tiedosto vastaanotettu ja tarkistettu.\n\nTiedosto: %1\nSHA-256: %2")
      .arg(QFileInfo(path).absoluteFilePath(), QString::fromLatin1(Sha256::Of(contents).toHex()));
}

}  // namespace vilkkula::test
