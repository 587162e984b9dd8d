/*
 * Writes messages and progress to standard error, and JSON events and results to standard output,
 * flushing after each write. The quiet and JSON flags choose the path of a progress call: JSON
 * mode keeps its own record per key and emits throttled events, otherwise the progress board
 * returns the text to write, and quiet mode drops that text. A transfer has to be started before
 * its updates have any effect in JSON mode, since updates for unknown keys are ignored.
 */
#include "Console.h"

#include <QJsonDocument>

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vilkkula::cli {

namespace {

// A few progress events a second at most.
constexpr qint64 kProgressEventMs = 500;

}  // namespace

Console::Console() : m_interactive(::isatty(STDERR_FILENO) == 1), m_board(m_interactive) { m_clock.start(); }

void Console::Write(const QString& text) {
  if (text.isEmpty()) return;
  const QByteArray bytes = text.toLocal8Bit();
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
  std::fflush(stderr);
}

void Console::MeasureWidth() {
  winsize size{};
  // A failed query or a width of 0 leaves the board with the width it had.
  if (m_interactive && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    m_board.SetWidth(size.ws_col);
  }
}

void Console::Info(const QString& text) {
  if (m_quiet) return;
  MeasureWidth();
  // Clearing, message and redraw go out as one write, so the message lands above the progress
  // lines.
  Write(m_board.Clear() + text + u'\n' + m_board.Redraw(Now()));
}

// Ignores m_quiet and, unlike Info, does not redraw the progress lines.
void Console::Failure(const QString& text) { Write(m_board.Clear() + QStringLiteral("vilkkula-cli: ") + text + u'\n'); }

void Console::Event(const QString& name, QJsonObject fields) {
  if (!m_json) return;
  // Inserted last, so these two replace fields of the same name.
  fields.insert(QStringLiteral("event"), name);
  fields.insert(QStringLiteral("v"), 1);
  // Compact JSON holds no line break: one event, one line, whatever the
  // names in it hold.
  const QByteArray line = QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n';
  std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
  std::fflush(stdout);
}

void Console::ErrorEvent(const QString& message, int exitStatus) {
  Event(QStringLiteral("error"), {{QStringLiteral("message"), message}, {QStringLiteral("exit"), exitStatus}});
}

void Console::ProgressEvent(quintptr key, qint64 done, bool last) {
  const auto found = m_reported.find(key);
  if (found == m_reported.end()) return;
  Reported& reported = found->second;
  // Stored before the throttle below: AdvanceProgress adds to Done, so skipped events must still
  // count.
  reported.Done = done;
  const qint64 now = Now();
  // After an event at 1000 ms, a call at 1499 is skipped and one at 1500 is sent; LastEvent of -1
  // lets the first through.
  if (!last && reported.LastEvent >= 0 && now - reported.LastEvent < kProgressEventMs) return;
  reported.LastEvent = now;
  QJsonObject fields{{QStringLiteral("bytes"), done}, {QStringLiteral("total"), reported.Total}};
  if (!reported.Label.isEmpty()) fields.insert(QStringLiteral("receiver"), reported.Label);
  Event(QStringLiteral("progress"), fields);
}

void Console::Result(const QString& line) {
  if (m_json) return;  // standard output holds events alone; the result is in one
  const QByteArray bytes = (line + u'\n').toLocal8Bit();
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
  std::fflush(stdout);
}

void Console::StartProgress(quintptr key, const QString& label, qint64 total, qint64 already) {
  if (m_json) {
    m_reported[key] = {label, total, already, -1};
    ProgressEvent(key, already, false);
    return;
  }
  if (m_quiet) return;
  MeasureWidth();
  Write(m_board.Start(key, label, total, already, Now()));
}

void Console::SetProgress(quintptr key, qint64 done) {
  if (m_json) return ProgressEvent(key, done, false);
  if (m_quiet) return;
  MeasureWidth();
  Write(m_board.Set(key, done, Now()));
}

void Console::AdvanceProgress(qint64 bytes) {
  if (m_json) {
    if (const auto found = m_reported.find(0); found != m_reported.end())
      ProgressEvent(0, found->second.Done + bytes, false);
    return;
  }
  if (m_quiet) return;
  MeasureWidth();
  Write(m_board.Advance(0, bytes, Now()));
}

void Console::SetProgressNote(quintptr key, const QString& note) {
  if (m_quiet || m_json) return;
  MeasureWidth();
  Write(m_board.SetNote(key, note, Now()));
}

void Console::CompleteProgress(quintptr key) {
  if (m_json) {
    if (const auto found = m_reported.find(key); found != m_reported.end()) {
      // Reports the full total past the throttle, and must come before the erase, which
      // invalidates found.
      ProgressEvent(key, found->second.Total, true);
      m_reported.erase(found);
    }
    return;
  }
  if (m_quiet) return;
  MeasureWidth();
  const ProgressBoard::Ended ended = m_board.End(key, Now());
  Write(ended.Write);
  if (!ended.Summary.isEmpty()) Info(ended.Summary);
}

void Console::DropProgress(quintptr key) {
  // In JSON mode the record goes without a closing progress event.
  m_reported.erase(key);
  if (m_quiet || m_json) return;
  Write(m_board.Drop(key, Now()));
}

void Console::EndProgress() {
  m_reported.clear();
  if (m_quiet || m_json || !m_board.Active()) return;
  // The newline moves the cursor below the lines, so later output does not overwrite them.
  if (m_interactive) Write(m_board.Redraw(Now()) + u'\n');
  m_board.Forget();
}

}  // namespace vilkkula::cli
