// vilkkula-cli: sends and receives a file from a terminal, with the same
// components and packets as the Vilkkula window, and lists the senders of
// the local network, and the peers it remembers.

#include "AllocatorTuning.h"
#include "CommandLine.h"
#include "Completion.h"
#include "Console.h"
#include "FileReceiver.h"
#include "FileSender.h"
#include "InterruptWatcher.h"
#include "Language.h"
#include "Manual.h"
#include "PairList.h"
#include "SenderLister.h"
#include "TreeSender.h"

#include <QCoreApplication>
#include <QFile>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>

using namespace vilkkula::cli;

namespace {

template <class SessionType, class Options>
int Run(QCoreApplication& application, const Options& options, Console& console) {
  SessionType session(options, console);
  const InterruptWatcher interrupts([&session] { session.Interrupt(); });
  session.Start();
  return session.Finished() ? session.ExitCode() : application.exec();
}

void Print(const QString& text) { std::fputs(text.toLocal8Bit().constData(), stdout); }

// Several paths, or a folder itself (not a link to one), go as one
// transfer; a single file goes as it always has.
bool SendsTree(const SendOptions& options) {
  if (options.Paths.size() > 1) return true;
  struct stat status {};
  return ::lstat(QFile::encodeName(options.File).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

int main(int argc, char* argv[]) {
  vilkkula::TuneAllocator();
  InterruptWatcher::BlockInterrupts();
  // A pipe whose reader went fails the write with "Broken pipe", said as such,
  // instead of ending the program without a word.
  std::signal(SIGPIPE, SIG_IGN);
  QCoreApplication application(argc, argv);
  QTranslator translator;
  InstallLanguage(translator);
  Console console;

  const ParseResult parsed = ParseCommandLine(QCoreApplication::arguments());
  if (!parsed.Command) {
    console.Failure(parsed.Error);
    // A program that asked for events is told in one as well.
    console.SetJson(QCoreApplication::arguments().contains(QStringLiteral("--json")));
    console.ErrorEvent(parsed.Error, kUsage);
    return kUsage;
  }
  console.SetQuiet(parsed.Command->Output.Quiet);
  console.SetJson(parsed.Command->Output.Json);
  switch (parsed.Command->What) {
    case CommandLine::Action::Help:
      Print(HelpText());
      return kSucceeded;
    case CommandLine::Action::Version:
      Print(VersionText());
      return kSucceeded;
    case CommandLine::Action::Manual:
      Print(ManualPage());
      return kSucceeded;
    case CommandLine::Action::Completion:
      Print(CompletionScript(parsed.Command->Shell));
      return kSucceeded;
    case CommandLine::Action::Send:
      if (SendsTree(parsed.Command->Send)) return Run<TreeSender>(application, parsed.Command->Send, console);
      return Run<FileSender>(application, parsed.Command->Send, console);
    case CommandLine::Action::Receive:
      return Run<FileReceiver>(application, parsed.Command->Receive, console);
    case CommandLine::Action::List:
      return Run<SenderLister>(application, parsed.Command->List, console);
    case CommandLine::Action::Pairs:
      return RunPairs(parsed.Command->Pairs, console);
  }
  return kUsage;
}
