#pragma once

// Helpers for the window's tests: dialogs answered from a script, a window
// with its own script, and the steps that bring a window's halves online.

#include "Dialogs.h"
#include "MainWindow.h"
#include "TestSupport.h"

#include <QList>
#include <QStringList>
#include <QTemporaryDir>

#include <deque>
#include <functional>
#include <optional>
#include <utility>

namespace vilkkula::test {

// Answers every dialog from queued answers and records what was shown. A
// file dialog or a text box with no answer left is cancelled; a question
// with none is No. A question that contains a standing answer's text is
// answered by it, and is not one of Questions().
class ScriptedDialogs final : public Dialogs {
 public:
  enum class Kind { Open, Save, Message, Question, Error, Folder, Text, Standing };
  struct Shown {
    Kind What;
    QString Text;       // a box's text
    FileDialog Dialog;  // a file dialog as it was run
  };

  void AnswerFile(const std::optional<QString>& path) {
    m_files.push_back(path ? std::optional(QStringList{*path}) : std::nullopt);
  }
  // Several files picked at once in a file dialog that takes them.
  void AnswerFiles(const QStringList& paths) { m_files.push_back(paths); }
  void AnswerYesNo(bool yes) { m_answers.push_back(yes); }
  void AnswerText(const std::optional<QString>& text) { m_texts.push_back(text); }
  // Every question whose text contains part is answered so from now on,
  // before the answers given earlier for it.
  void AnswerAlways(const QString& part, bool yes) { m_standing.prepend({part, yes}); }

  std::optional<QString> OpenFile(QWidget& parent, const FileDialog& dialog) override;
  std::optional<QString> SaveFile(QWidget& parent, const FileDialog& dialog) override;
  std::optional<QStringList> OpenFiles(QWidget& parent, const FileDialog& dialog) override;
  // Answered as a file dialog is, from AnswerFile; its title is logged as its text.
  std::optional<QString> ChooseFolder(QWidget& parent, const QString& title, const QString& proposed) override;
  void Message(QWidget& parent, const QString& text) override;
  bool AskYesNo(QWidget& parent, const QString& text) override;
  std::optional<QString> AskText(QWidget& parent, const QString& text) override;
  void Error(QWidget& parent, const QString& text) override;

  // While set, every box and dialog stays open, each in an event loop of
  // its own as the program's are, until release() holds; then it answers as
  // scripted.
  void HoldOpenUntil(std::function<bool()> release) { m_release = std::move(release); }
  // Runs inside every box or dialog as it opens, before it answers.
  std::function<void(Kind)> OnOpen;
  // The most boxes and dialogs that were open at once.
  int MostOpenAtOnce() const { return m_mostOpen; }
  // The texts of boxes that opened while a box with that text was open.
  const QStringList& OpenedTwice() const { return m_openedTwice; }

  const QList<Shown>& Log() const { return m_log; }
  QStringList Texts(Kind what) const;
  QStringList Messages() const { return Texts(Kind::Message); }
  QStringList Errors() const { return Texts(Kind::Error); }
  QStringList Questions() const { return Texts(Kind::Question); }
  QList<FileDialog> FileDialogs() const;
  QStringList TextBoxes() const { return Texts(Kind::Text); }
  bool AllAnswered() const { return m_files.empty() && m_answers.empty() && m_texts.empty(); }

 private:
  std::optional<QStringList> NextFiles();
  std::optional<QString> NextFile();
  // Notes what opens, keeps it open as asked, then answers.
  template <class Answer>
  auto Open(Kind what, const QString& text, const FileDialog& dialog, Answer&& answer);

  std::deque<std::optional<QStringList>> m_files;
  std::deque<bool> m_answers;
  std::deque<std::optional<QString>> m_texts;
  QList<std::pair<QString, bool>> m_standing;
  QList<Shown> m_log;
  std::function<bool()> m_release;
  QStringList m_open;  // texts of the boxes open, outermost first
  int m_mostOpen = 0;
  QStringList m_openedTwice;
};

// A folder of its own for what a window remembers of its pairs: each
// window is a computer met for the first time, and nothing lands in the
// home of whoever runs the tests.
struct PairHome {
  PairHome();
  QTemporaryDir Folder;
};

// The sending half's question before a file goes in clear text.
inline const QString kSendInClear = QStringLiteral("Lähetetäänkö silti salaamattomana?");

// A shown window with its own scripted dialogs.
struct Window {
  Window();
  PairHome Pairs;  // before the form, which finds its pairs as it is made
  ScriptedDialogs Dialogs;
  TForm1 Form;  // after its dialogs, which it uses until it goes
};

// The window's sending half listening, with a raw receiver registered.
struct WindowWithRawReceiver {
  Window Sender;
  RawSocket Peer;
  quint16 Port = 0;

  [[nodiscard]] bool Connect(const QByteArray& userName = "User1");
};

// The window's receiving half admitted by a raw sender.
struct WindowWithRawSender {
  Window Receiver;
  RawListener Listener;
  RawSocket Sender;

  // Connects the window's client and registers it as a sender's server
  // would; false when that fails.
  [[nodiscard]] bool Connect();
  // Offers a stream, answering the save dialog with saveAs; the frame the
  // receiver answers with.
  QByteArray Offer(qint32 size, const QByteArray& name, const std::optional<QString>& saveAs);
};

// Lets the sending half listen on a free port (types 0, presses "Kytke");
// the port listened on, 0 when listening did not start.
quint16 StartSending(TForm1& form);

// Picks the file to send with "Etsi tiedosto".
void Choose(Window& sender, const QString& path);
// Presses "Avaa" and picks the partial file.
void Avaa(Window& receiver, const QString& partial);

// Types the port and host into the receiving half, presses "Kytke" and waits
// for the connection; false when it did not come up.
[[nodiscard]] bool StartReceiving(TForm1& form, quint16 port, const QString& host = QStringLiteral("127.0.0.1"));

// Sends a resume request that the window refuses (a question nobody
// answers is answered No): true when the refusal is the next frame the peer
// reads. The window handles a peer's packets in order, so by then it has
// handled all the peer sent before, and sent nothing else for it.
[[nodiscard]] bool NothingElseWasSent(RawSocket& peer);

// The ID of a whole frame, -1 for a frame too short to hold one.
qint32 FrameId(const QByteArray& frame);
QByteArray FramePayload(const QByteArray& frame);

// The receiving half's box after a checked download of contents into path.
QString ArrivedChecked(const QString& path, const QByteArray& contents);

// Bytes that differ from position to position, the same in every run.
QByteArray Pattern(qsizetype size);
QString WriteFile(const QTemporaryDir& folder, const QString& name, const QByteArray& contents);
// A file of size bytes that takes no room on disk; empty on failure.
QString SparseFile(const QString& path, qint64 size);

}  // namespace vilkkula::test
