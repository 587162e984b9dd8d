// window-bench: one real Vilkkula window, offscreen, driven through its own
// buttons with its dialogs answered from the command line, sending or
// receiving one file. bench/window-bench.sh runs a sending and a receiving
// window beside vilkkula-cli doing the same.
//
//   window-bench send FILE PORT       listens, offers FILE to the receiver
//   window-bench receive PORT SAVE-AS connects to 127.0.0.1, saves as SAVE-AS
//
// Each prints "listening" (the sender, once it listens) and at the end one
// line of figures for the transfer: its time, the longest gap between two
// ticks of a 10 ms timer (how long the event loop was kept from running) and
// the resident memory at the start of the transfer, at its peak and at its
// end. It exits 0 once its half has finished, 1 on any error box.

#include "Dialogs.h"
#include "MainWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <functional>

using namespace vilkkula;

namespace {

constexpr int kTickMs = 10;

// Every file dialog is answered with the one file; boxes are noted.
class BenchDialogs final : public Dialogs {
 public:
  explicit BenchDialogs(QString file) : m_file(std::move(file)) {}

  std::optional<QString> OpenFile(QWidget&, const FileDialog&) override { return m_file; }
  std::optional<QString> SaveFile(QWidget&, const FileDialog&) override { return m_file; }
  void Message(QWidget&, const QString& text) override {
    if (OnMessage) OnMessage(text);
  }
  bool AskYesNo(QWidget&, const QString&) override { return false; }
  std::optional<QString> AskText(QWidget&, const QString&) override { return std::nullopt; }
  void Error(QWidget&, const QString& text) override {
    if (OnError) OnError(text);
  }

  std::function<void(const QString&)> OnMessage;
  std::function<void(const QString&)> OnError;

 private:
  const QString m_file;
};

qint64 ResidentKiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
  }
  return 0;
}

// Watches the event loop while a transfer runs: a 10 ms timer whose ticks
// are late by as long as anything keeps the loop from running.
class TransferProbe {
 public:
  explicit TransferProbe(std::function<void()> onTick) : m_onTick(std::move(onTick)) {
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kTickMs);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
    m_timer.start();
  }

  void Start() {
    m_running = true;
    m_transfer.start();
    m_lastTick.start();
    m_startKiB = m_peakKiB = ResidentKiB();
  }
  bool Running() const { return m_running; }

  void Finish() {
    m_running = false;
    std::printf("seconds %.3f longest-gap-ms %lld rss-kib-start %lld rss-kib-peak %lld rss-kib-end %lld\n",
                double(m_transfer.nsecsElapsed()) / 1e9, m_longestGapMs, m_startKiB, m_peakKiB, ResidentKiB());
    std::fflush(stdout);
  }

 private:
  void Tick() {
    if (m_running) {
      m_longestGapMs = std::max(m_longestGapMs, m_lastTick.restart());
      // Reading /proc costs a little; every tenth tick is often enough.
      if (++m_ticks % 10 == 0) m_peakKiB = std::max(m_peakKiB, ResidentKiB());
    }
    m_onTick();
  }

  std::function<void()> m_onTick;
  QTimer m_timer;
  QElapsedTimer m_transfer;
  QElapsedTimer m_lastTick;
  bool m_running = false;
  qint64 m_ticks = 0;
  qint64 m_longestGapMs = 0;
  qint64 m_startKiB = 0;
  qint64 m_peakKiB = 0;
};

int Fail(const QString& message) {
  std::fprintf(stderr, "window-bench: %s\n", qPrintable(message));
  QCoreApplication::exit(1);
  return 1;
}

int Send(const QString& file, const QString& port) {
  BenchDialogs dialogs(file);
  TForm1 form(dialogs);
  form.show();
  bool offered = false;
  TransferProbe probe([&] {
    // The receiver has registered: choose the file and offer it.
    if (!offered && form.LahetaBtn.isEnabled()) {
      offered = true;
      probe.Start();
      form.EtsiBtn.click();
      form.LahetaBtn.click();
    }
  });
  dialogs.OnError = [](const QString& text) { Fail(text); };
  dialogs.OnMessage = [&](const QString& text) {
    if (text != QStringLiteral("Tiedosto lähetetty onnistuneesti!")) return;
    probe.Finish();
    QCoreApplication::quit();
  };

  form.Edit1.setText(port);
  form.KytkeServerBtn.click();
  if (!form.Server1.Listen()) return Fail(QStringLiteral("cannot listen on port %1").arg(port));
  std::printf("listening\n");
  std::fflush(stdout);
  return QApplication::exec();
}

int Receive(const QString& port, const QString& saveAs) {
  BenchDialogs dialogs(saveAs);
  TForm1 form(dialogs);
  form.show();
  bool done = false;
  const auto connect = [&] {
    form.Edit2.setText(port);
    form.Edit3.setText(QStringLiteral("127.0.0.1"));
    form.KytkeClientBtn.click();
  };
  TransferProbe probe([&] {
    const bool receiving = form.ClientGauge.isVisible();
    if (!probe.Running() && !done && receiving) probe.Start();
    if (probe.Running() && !receiving) {
      probe.Finish();
      done = true;
    }
    // The sender has the answer once it has gone; closing earlier could
    // cut the answer off.
    if (done && !form.Client1.Connected()) QCoreApplication::quit();
  });
  // Until the sender listens, its refusal is answered by trying again.
  dialogs.OnError = [&](const QString& text) {
    if (form.Client1.Connected() || done) return void(Fail(text));
    QTimer::singleShot(kTickMs, connect);
  };
  connect();
  return QApplication::exec();
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() == 4 && arguments[1] == QLatin1String("send")) return Send(arguments[2], arguments[3]);
  if (arguments.size() == 4 && arguments[1] == QLatin1String("receive")) return Receive(arguments[2], arguments[3]);
  std::fputs("usage: window-bench send FILE PORT | window-bench receive PORT SAVE-AS\n", stderr);
  return 2;
}
