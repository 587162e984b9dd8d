#pragma once

// Runs the real vilkkula-cli binary for the tests that drive it end to end.

#include "TestSupport.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace vilkkula::test {

// The vilkkula-cli binary of this build.
QString CliPath();

// The code every run knows unless told otherwise.
inline constexpr char kTestCode[] = "246810";
// A fresh folder for what one run remembers, removed when the test ends.
QString FreshDataHome();

// The language vilkkula-cli is run in: the tests that read its messages
// were written against the Finnish ones.
enum class Language { Finnish, English };

// The environment of a run in language: only the locale variables differ.
QProcessEnvironment LocaleEnvironment(Language language);

// One run of vilkkula-cli, stopped if still running when the test ends.
class Cli {
 public:
  // inChild runs in the child process before the program starts. A
  // receiver given no --host is given 127.0.0.1. Each run keeps what it
  // remembers (its key, its pairs) in a folder of its own, and both sides
  // know the code kTestCode; environment ("NAME=value", "NAME=" to remove)
  // changes any of that, the locale included.
  explicit Cli(const QStringList& arguments, const QString& folder = {}, std::function<void()> inChild = {},
               Language language = Language::Finnish, const QStringList& environment = {});
  ~Cli();
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;

  qint64 Pid() const { return m_process.processId(); }
  void Signal(int signal) const;

  // Waits for the end, running the test's own event loop meanwhile.
  bool Finish(int timeoutMs = kWaitMs);
  int ExitCode() const;
  // Everything written to standard error so far.
  QString Errors();
  // Everything written to standard output so far.
  QByteArray Output();
  bool WaitForError(const QString& text);

 private:
  QProcess m_process;
  QString m_errors;
  QByteArray m_output;
};

// A sender started on a free port and seen listening.
struct RunningSender {
  quint16 Port = 0;
  std::unique_ptr<Cli> Process;
};

// The tests' senders also serve peers that are not Vilkkula (raw sockets,
// plain endpoints), as --allow-plain lets them.
RunningSender StartSender(const QString& file, const QStringList& options = {});
// Writes content to path and starts a sender of it.
RunningSender StartSenderOf(const QString& path, const QByteArray& content, const QStringList& options = {});

// A sender started on a port chosen by the caller (again after it ended,
// say), seen listening; nothing when it did not listen.
std::unique_ptr<Cli> SenderOn(quint16 port, const QString& file);

// Runs a receiver against the sender until both have ended; true when both
// succeeded, else what they said is logged.
bool ReceiveFrom(RunningSender& sender, const QStringList& options);

// The same bytes for the same seed in every run.
QByteArray RandomBytes(qsizetype size, quint32 seed);
void WriteFile(const QString& path, const QByteArray& bytes);
qint64 FileSize(const QString& path);

}  // namespace vilkkula::test
