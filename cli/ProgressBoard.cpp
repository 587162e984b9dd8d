/*
 * Keeps the state of running transfers by key and turns it into text for the caller to write:
 * lines redrawn in place on a terminal, whole lines now and then elsewhere. Start, Set, Advance
 * and SetNote update an entry and end in Changed, which picks Draw or Plain. The board prints
 * nothing itself but remembers how many lines it has drawn, so the returned strings must be
 * written whole and in order, or the cursor moves would erase the wrong lines. Every now must be
 * in milliseconds from one clock.
 */
#include "ProgressBoard.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace vilkkula::cli {

namespace {

constexpr qint64 kRecentMs = 5000;      // the rate shown is of the last few seconds
constexpr qint64 kLeastSpanMs = 500;    // shorter spans say little about a rate
constexpr qint64 kSampleEveryMs = 100;

QString Tr(const char* text) { return QCoreApplication::translate("ProgressBoard", text); }

// The unit for amount: its divisor and its name's pattern.
struct Unit {
  double Divisor;
  const char* Pattern;
  int Decimals;
};

Unit UnitFor(qint64 amount) {
  static const Unit kUnits[] = {
      {1.0, QT_TRANSLATE_NOOP("ProgressBoard", "%1 B"), 0},
      {1024.0, QT_TRANSLATE_NOOP("ProgressBoard", "%1 KiB"), 1},
      {1024.0 * 1024, QT_TRANSLATE_NOOP("ProgressBoard", "%1 MiB"), 1},
      {1024.0 * 1024 * 1024, QT_TRANSLATE_NOOP("ProgressBoard", "%1 GiB"), 2},
      {1024.0 * 1024 * 1024 * 1024, QT_TRANSLATE_NOOP("ProgressBoard", "%1 TiB"), 2},
  };
  // The largest divisor not above amount wins, so 1536 is shown as 1.5 KiB; zero stays in bytes.
  const Unit* chosen = &kUnits[0];
  for (const Unit& unit : kUnits) {
    if (double(amount) >= unit.Divisor) chosen = &unit;
  }
  return *chosen;
}

QString Number(qint64 amount, const Unit& unit) {
  return QString::number(double(amount) / unit.Divisor, 'f', unit.Decimals);
}

// At most width characters: cut with an ellipsis.
QString Fitted(const QString& text, int width) {
  if (text.size() <= width) return text;
  if (width <= 1) return text.left(width);
  return text.left(width - 1) + QChar(0x2026);
}

}  // namespace

QString Bytes(qint64 count) {
  const Unit unit = UnitFor(count);
  return Tr(unit.Pattern).arg(Number(count, unit));
}

QString BytesPair(qint64 done, qint64 total) {
  // Both numbers share the unit of the larger one: 512 of 2048 bytes reads "0.5 / 2.0 KiB".
  const Unit unit = UnitFor(std::max(done, total));
  return Tr(unit.Pattern).arg(Number(done, unit) + QStringLiteral(" / ") + Number(total, unit));
}

QString SizeText(qint64 size) {
  if (size < 1024) return Bytes(size);
  return Tr("%1 (%2 bytes)").arg(Bytes(size)).arg(size);
}

QString Duration(qint64 seconds) {
  seconds = std::max<qint64>(seconds, 0);
  if (seconds >= 3600) {
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
  }
  return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

qint64 ProgressBoard::MovingTime(const Entry& entry, qint64 now) const {
  // Pauses are left out. Started at 1000, paused at 4000 and resumed at 10000, an entry has moved
  // for 3000 + 2000 = 5000 ms at 12000.
  return entry.MovingMs + (entry.MovingSince >= 0 ? now - entry.MovingSince : 0);
}

double ProgressBoard::RecentRate(const Entry& entry, qint64 now) const {
  if (entry.Recent.size() >= 2) {
    const auto& [firstTime, firstDone] = entry.Recent.front();
    // The span runs to now and not to the last sample, so the rate sinks while nothing arrives.
    const qint64 span = now - firstTime;
    if (span >= kLeastSpanMs) return double(entry.Done - firstDone) * 1000.0 / double(span);
  }
  // With too short a span, as just after a pause, the average since the start serves instead,
  // without the bytes that were there already. Below 500 ms of movement the rate is 0, which Line
  // leaves out.
  const qint64 moving = MovingTime(entry, now);
  return moving >= kLeastSpanMs ? double(entry.Done - entry.Already) * 1000.0 / double(moving) : 0.0;
}

QString ProgressBoard::Line(quintptr key, int width, qint64 now) const {
  const auto found = m_entries.find(key);
  if (found == m_entries.end()) return {};
  const Entry& entry = found->second;
  // An empty file counts as complete, which also avoids dividing by zero.
  const qint64 percent = entry.Total > 0 ? std::min<qint64>(entry.Done * 100 / entry.Total, 100) : 100;
  const double rate = entry.Note.isEmpty() ? RecentRate(entry, now) : 0.0;

  // The fields in the order shown, each kept when it still fits; the more
  // important ones are given their place first.
  enum Field { Label, Percent, Amounts, Rate, Left, Count };
  QString texts[Count];
  if (!entry.Label.isEmpty()) texts[Label] = entry.Label + u':';
  texts[Percent] = QStringLiteral("%1%").arg(percent, 3);
  texts[Amounts] = BytesPair(entry.Done, entry.Total);
  if (rate > 0) texts[Rate] = Tr("%1/s").arg(Bytes(qint64(rate)));
  if (!entry.Note.isEmpty()) {
    texts[Left] = entry.Note;
  } else if (rate > 0 && entry.Done < entry.Total) {
    // Rounded up, so that 0:00 is not shown while bytes are missing: 2500 bytes at 1000 a second
    // give 0:03.
    texts[Left] = Tr("%1 left").arg(Duration(qint64(std::ceil(double(entry.Total - entry.Done) / rate))));
  }
  // At width 20, " 42%" takes 4 and "1:05 left" 9 more plus the separator, 15 in all; "4.2 / 10.0
  // MiB" would need 16 more and is dropped. A later, shorter field may still fit.
  const Field importance[] = {Percent, Left, Amounts, Rate, Label};
  bool kept[Count] = {};
  int used = 0;
  const QString separator = QStringLiteral("  ");
  for (const Field field : importance) {
    if (texts[field].isEmpty()) continue;
    const int needed = int(texts[field].size()) + (used > 0 ? int(separator.size()) : 0);
    if (used + needed <= width) {
      kept[field] = true;
      // Only the label is ever shortened, and only when at least 8 characters remain for it.
      used += needed;
    } else if (field == Label && width - used - int(separator.size()) >= 8) {
      texts[Label] = Fitted(texts[Label], width - used - int(separator.size()));
      kept[Label] = true;
      used = width;
    }
  }
  QStringList shown;
  for (int field = 0; field < Count; ++field) {
    if (kept[field]) shown << texts[field];
  }
  return Fitted(shown.join(separator), width);
}

QString ProgressBoard::Start(quintptr key, const QString& label, qint64 total, qint64 already, qint64 now) {
  // The first transfer on an empty board starts the clock for plain lines, so a short one may end
  // without printing any.
  if (m_entries.empty()) m_plainStarted = now;
  Entry& entry = m_entries[key];
  entry = Entry{};
  entry.Label = label;
  entry.Total = total;
  entry.Already = already;
  entry.Done = already;
  entry.MovingSince = now;
  entry.Recent.push_back({now, already});
  // Lets Changed draw at once, whatever the time since the last drawing.
  m_lastDrawn = -1;
  return Changed(now);
}

QString ProgressBoard::Set(quintptr key, qint64 done, qint64 now) {
  const auto found = m_entries.find(key);
  if (found == m_entries.end()) return {};
  Entry& entry = found->second;
  entry.Done = done;
  if (entry.MovingSince >= 0) {
    // Samples at least 100 ms apart keep the queue short. Those older than 5 s are dropped, but
    // two stay, so that rare updates still give a rate.
    if (entry.Recent.empty() || now - entry.Recent.back().first >= kSampleEveryMs) entry.Recent.push_back({now, done});
    while (entry.Recent.size() > 2 && now - entry.Recent.front().first > kRecentMs) entry.Recent.pop_front();
  }
  return Changed(now);
}

QString ProgressBoard::Advance(quintptr key, qint64 bytes, qint64 now) {
  const auto found = m_entries.find(key);
  if (found == m_entries.end()) return {};
  return Set(key, found->second.Done + bytes, now);
}

QString ProgressBoard::SetNote(quintptr key, const QString& note, qint64 now) {
  const auto found = m_entries.find(key);
  if (found == m_entries.end()) return {};
  Entry& entry = found->second;
  const bool wasMoving = entry.Note.isEmpty();
  entry.Note = note;
  // Only a change between moving and paused touches the clock; replacing one note with another
  // does not. MovingSince is -1 while paused.
  if (wasMoving && !note.isEmpty()) {
    entry.MovingMs += now - entry.MovingSince;
    entry.MovingSince = -1;
  } else if (!wasMoving && note.isEmpty()) {
    entry.MovingSince = now;
    entry.Recent.clear();  // the rate before the pause says nothing of the one after it
    entry.Recent.push_back({now, entry.Done});
  }
  m_lastDrawn = -1;
  return Changed(now);
}

ProgressBoard::Ended ProgressBoard::End(quintptr key, qint64 now) {
  Ended ended;
  const auto found = m_entries.find(key);
  if (found == m_entries.end()) return ended;
  const Entry& entry = found->second;
  const qint64 moved = entry.Done - entry.Already;
  const qint64 moving = MovingTime(entry, now);
  // Only what this transfer moved counts: 1 MiB already there, 5 MiB done and 2000 ms of movement
  // give "4.0 MiB in 0:02, 2.0 MiB/s on average". When nothing moved, Summary stays empty.
  if (moved > 0) {
    ended.Summary = Tr("%1 in %2, %3/s on average")
                        .arg(Bytes(moved), Duration((moving + 500) / 1000),
                             Bytes(moving > 0 ? qint64(double(moved) * 1000.0 / double(moving)) : moved));
    if (!entry.Label.isEmpty()) ended.Summary = entry.Label + QStringLiteral(": ") + ended.Summary;
  }
  if (m_terminal) {
    // Its last state stays on the screen, above the lines still running.
    const QString last = Line(key, m_width - 1, now);
    // Clear has set m_shown to 0 and the newline moves on, so no later Clear reaches this line.
    // The line is made before the erase because it needs the entry.
    ended.Write = Clear() + last + u'\n';
    m_entries.erase(found);
    ended.Write += Redraw(now);
  } else {
    m_entries.erase(found);
  }
  if (m_entries.empty()) m_lastPlain = -1;
  return ended;
}

QString ProgressBoard::Drop(quintptr key, qint64 now) {
  if (m_entries.erase(key) == 0) return {};
  if (m_entries.empty()) m_lastPlain = -1;
  // Clear must run before Redraw, and operands of + have no fixed order, hence the variable. Off
  // the terminal both give nothing.
  const QString cleared = Clear();
  return cleared + Redraw(now);
}

void ProgressBoard::Forget() {
  m_entries.clear();
  // Nothing is erased from the screen: with no lines counted, a later Clear leaves what stands
  // there alone.
  m_shown = 0;
  m_lastPlain = -1;
}

QString ProgressBoard::Clear() {
  if (m_shown == 0) return {};
  // Draw leaves the cursor on its last line, without a newline. Three lines therefore take one
  // erase here and two steps up, which end at the start of the first.
  QString text = QStringLiteral("\r\033[K");
  for (int line = 1; line < m_shown; ++line) text += QStringLiteral("\033[A\033[K");
  m_shown = 0;
  return text;
}

QString ProgressBoard::Redraw(qint64 now) { return m_terminal && !m_entries.empty() ? Draw(now) : QString(); }

QString ProgressBoard::Changed(qint64 now) {
  if (!m_terminal) return Plain(now);
  // A change skipped here is not lost: the entry holds it, and the next drawing shows it.
  if (m_lastDrawn >= 0 && now - m_lastDrawn < kRedrawMs) return {};
  return Draw(now);
}

QString ProgressBoard::Draw(qint64 now) {
  QString text = Clear();
  QStringList lines;
  // Never the last column: a terminal would wrap there.
  for (const auto& [key, entry] : m_entries) lines << Line(key, std::max(m_width - 1, 1), now);
  text += lines.join(u'\n');
  m_shown = int(lines.size());
  m_lastDrawn = now;
  return text;
}

QString ProgressBoard::Plain(qint64 now) {
  // Before the first plain line the wait counts from the start of the first transfer, afterwards
  // from the last line printed.
  const qint64 since = m_lastPlain >= 0 ? m_lastPlain : m_plainStarted;
  if (now - since < kPlainEveryMs) return {};
  m_lastPlain = now;
  QString text;
  for (const auto& [key, entry] : m_entries) text += Line(key, 1000, now) + u'\n';
  return text;
}

}  // namespace vilkkula::cli
