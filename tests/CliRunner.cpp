/*
 * Runs the real command-line program as a child process and gives tests its exit code and its
 * collected output. Each run gets a controlled environment: a fixed language, a data home and a
 * code, which the caller's settings can then replace or remove. Senders started through the
 * helpers here get a home chosen by port, so a restart on the same port finds the same stored
 * data. Waiting is done by polling the growing error text until the expected words appear or the
 * process ends. Destroying a run kills it if it is still going.
 */
#include "CliRunner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <csignal>

namespace vilkkula::test {

QString CliPath() { return QStringLiteral(VILKKULA_CLI); }

namespace {

QString DataHome(const QString& name) {
  // One temporary folder for the whole test process, removed at its exit. The same name gives the
  // same path each time.
  static QTemporaryDir homes;
  const QString path = homes.filePath(name);
  QDir().mkpath(path);
  return path;
}

// A sender started again on the same port is the same program: it keeps
// its key.
QString SenderHome(quint16 port) {
  return QStringLiteral("XDG_DATA_HOME=") + DataHome(QStringLiteral("sender-%1").arg(port));
}

}  // namespace

QString FreshDataHome() {
  // The names are plain numbers, so they cannot meet the "sender-" names in the same folder.
  static int next = 0;
  return DataHome(QString::number(++next));
}

QProcessEnvironment LocaleEnvironment(Language language) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // These would otherwise come from the machine, and the first three take precedence over LANG.
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) environment.remove(variable);
  environment.insert(QStringLiteral("LANG"),
                     language == Language::Finnish ? QStringLiteral("fi_FI.UTF-8") : QStringLiteral("C.UTF-8"));
  return environment;
}

Cli::Cli(const QStringList& arguments, const QString& folder, std::function<void()> inChild, Language language,
         const QStringList& environment) {
  if (!folder.isEmpty()) m_process.setWorkingDirectory(folder);
  QProcessEnvironment variables = LocaleEnvironment(language);
  variables.insert(QStringLiteral("XDG_DATA_HOME"), FreshDataHome());
  variables.insert(QStringLiteral("VILKKULA_CODE"), QString::fromLatin1(kTestCode));
  for (const QString& setting : environment) {
    const qsizetype equals = setting.indexOf(u'=');
    // Skips a setting without "=" or without a name before it.
    if (equals <= 0) continue;
    // Nothing after the first "=" means remove: in "VILKKULA_CODE=" it is at 13 and the size is
    // 14.
    if (equals == setting.size() - 1) {
      variables.remove(setting.left(equals));
    } else {
      variables.insert(setting.left(equals), setting.mid(equals + 1));
    }
  }
  m_process.setProcessEnvironment(variables);
  if (inChild) m_process.setChildProcessModifier(inChild);
  // The tests' senders are on loopback: a receiver told no host would look
  // for senders in the local network instead.
  QStringList given = arguments;
  const bool hostGiven =
      std::any_of(given.begin(), given.end(), [](const QString& argument) { return argument.startsWith("--host"); });
  if (!given.isEmpty() && given.front() == QLatin1String("receive") && !hostGiven) given << "--host" << "127.0.0.1";
  m_process.start(CliPath(), given);
  // Returns only once the child has started or failed to, so its state can be relied on from here.
  m_process.waitForStarted();
}

Cli::~Cli() {
  if (m_process.state() != QProcess::NotRunning) {
    m_process.kill();
    m_process.waitForFinished();
  }
}

void Cli::Signal(int signal) const { ::kill(pid_t(Pid()), signal); }

bool Cli::Finish(int timeoutMs) {
  return WaitFor([this] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
}

// A crash or a killing signal gives -1, apart from the codes the program itself returns.
int Cli::ExitCode() const { return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1; }

QString Cli::Errors() {
  // Reading empties the pipe, so the text is added to what came before and a later search still
  // sees it.
  m_errors += QString::fromLocal8Bit(m_process.readAllStandardError());
  return m_errors;
}

QByteArray Cli::Output() {
  m_output += m_process.readAllStandardOutput();
  return m_output;
}

bool Cli::WaitForError(const QString& text) {
  // Ends early when the process does, rather than using up the time limit. The second search reads
  // once more, for words written just before the exit.
  return WaitFor([&] { return Errors().contains(text) || m_process.state() == QProcess::NotRunning; }) &&
         Errors().contains(text);
}

RunningSender StartSender(const QString& file, const QStringList& options) {
  RunningSender sender;
  // A port found free can be taken before the sender binds it, as the source
  // port of another test's connection: then the sender tries another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    sender.Port = UnusedPort();
    sender.Process = std::make_unique<Cli>(
        QStringList{"send", file, "--port", QString::number(sender.Port), "--allow-plain"} + options, QString(),
        std::function<void()>(), Language::Finnish, QStringList{SenderHome(sender.Port)});
    if (sender.Process->WaitForError(QStringLiteral("portti: %1").arg(sender.Port))) return sender;
    // Only a taken port is worth another try; other failures would repeat.
    if (!sender.Process->Errors().contains(QStringLiteral("Address already in use"))) break;
  }
  // Port 0 marks the failure. Process is kept, so its errors can still be read.
  sender.Port = 0;
  return sender;
}

RunningSender StartSenderOf(const QString& path, const QByteArray& content, const QStringList& options) {
  WriteFile(path, content);
  return StartSender(path, options);
}

std::unique_ptr<Cli> SenderOn(quint16 port, const QString& file) {
  auto sender = std::make_unique<Cli>(QStringList{"send", file, "--port", QString::number(port), "--allow-plain"},
                                      QString(), std::function<void()>(), Language::Finnish,
                                      QStringList{SenderHome(port)});
  // Returning null here also ends the child, as the Cli is destroyed.
  if (!sender->WaitForError(QStringLiteral("portti: %1").arg(port))) return nullptr;
  return sender;
}

bool ReceiveFrom(RunningSender& sender, const QStringList& options) {
  Cli receiver(QStringList{"receive", "--port", QString::number(sender.Port)} + options);
  // The sender is waited for only after the receiver has succeeded, and it must end by itself, so
  // it cannot be one that keeps serving.
  const bool succeeded = receiver.Finish() && receiver.ExitCode() == 0 && sender.Process->Finish() &&
                         sender.Process->ExitCode() == 0;
  if (!succeeded) qWarning().noquote() << receiver.Errors() << sender.Process->Errors();
  return succeeded;
}

QByteArray RandomBytes(qsizetype size, quint32 seed) {
  QRandomGenerator generator(seed);
  QByteArray bytes(size, Qt::Uninitialized);
  // Fills whole 32-bit words, then the loop adds the rest: for 3145735 bytes, 786433 words and 3
  // single bytes. The same seed gives the same content.
  generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
  for (qsizetype index = size / 4 * 4; index < size; ++index) bytes[index] = char(generator.generate());
  return bytes;
}

void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) qFatal("cannot write %s", qPrintable(path));
}

qint64 FileSize(const QString& path) { return QFileInfo(path).size(); }

}  // namespace vilkkula::test
