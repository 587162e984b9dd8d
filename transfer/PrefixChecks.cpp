#include "PrefixChecks.h"

#include <QCoreApplication>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace vilkkula {

namespace {
constexpr qint64 kReadChunk = 1024 * 1024;
}  // namespace

// One read of the file from a kept state onwards, shared with its worker.
// The worker reads no further than the nearest offset still wanted, and
// tells how far it has committed to read (the horizon): a check may join
// only at or beyond it, or its offset could be passed unseen.
struct PrefixChecks::Pass {
  Lane Of = General;
  std::mutex Lock;
  qint64 Horizon = 0;            // under Lock
  std::multiset<qint64> Wanted;  // under Lock; the offsets its checks wait for
  bool Finished = false;         // under Lock; the worker takes no more
};

PrefixChecks::Ticket::~Ticket() {
  if (m_checks) m_checks->Abandon(m_id);
}

PrefixChecks::PrefixChecks(const std::function<std::unique_ptr<QIODevice>()>& newReader,
                           HashCheckpoints& checkpoints)
    : m_newReader(newReader), m_checkpoints(checkpoints) {
  m_threads.setMaxThreadCount(Lanes);
}

PrefixChecks::~PrefixChecks() {
  for (const auto& pass : m_passes) {
    if (!pass) continue;
    const std::lock_guard lock(pass->Lock);
    pass->Wanted.clear();  // its worker stops at its next look
  }
  m_threads.waitForDone();
}

std::unique_ptr<PrefixChecks::Ticket> PrefixChecks::Check(qint64 offset, quint32 address, bool awaited, Done done) {
  const quint64 id = m_nextId++;
  m_checks.emplace(id, Pending{offset, address, awaited, std::move(done), nullptr});
  Schedule();
  return std::unique_ptr<Ticket>(new Ticket(*this, id));
}

int PrefixChecks::Waiting() const {
  return int(std::count_if(m_checks.begin(), m_checks.end(), [](const auto& entry) { return !entry.second.In; }));
}

int PrefixChecks::Running() const { return int(m_checks.size()) - Waiting(); }

int PrefixChecks::RunningFrom(quint32 address) const {
  return int(std::count_if(m_checks.begin(), m_checks.end(), [address](const auto& entry) {
    return entry.second.In && entry.second.Address == address;
  }));
}

void PrefixChecks::Abandon(quint64 id) noexcept {
  const auto found = m_checks.find(id);
  if (found == m_checks.end()) return;  // answered already
  if (const std::shared_ptr<Pass> pass = found->second.In) {
    const std::lock_guard lock(pass->Lock);
    // When none is left the worker stops; an offset it has passed is gone.
    if (const auto wanted = pass->Wanted.find(found->second.Offset); wanted != pass->Wanted.end()) {
      pass->Wanted.erase(wanted);
    }
  }
  m_checks.erase(found);
  ++m_abandoned;
  try {
    Schedule();  // the address is free again
  } catch (...) {
    // Called as a ticket goes: the waiting checks are scheduled by the next
    // check, answer or pass's end.
  }
}

void PrefixChecks::Schedule() {
  // An address has one check running at a time in each lane; the awaited
  // lane is served first.
  std::set<std::pair<quint32, bool>> busy;
  for (const auto& entry : m_checks) {
    if (entry.second.In) busy.emplace(entry.second.Address, entry.second.Awaited);
  }
  std::vector<std::shared_ptr<Pass>> fresh;
  for (const Lane lane : {Awaited, General}) {
    for (auto& entry : m_checks) {
      Pending& check = entry.second;
      if (check.In || (check.Awaited != (lane == Awaited)) || busy.count({check.Address, check.Awaited})) continue;
      std::shared_ptr<Pass>& pass = m_passes[lane];
      if (!pass) {
        pass = std::make_shared<Pass>();
        pass->Of = lane;
        pass->Horizon = m_checkpoints.Before(check.Offset).Length();
        fresh.push_back(pass);
      }
      if (Join(pass, check)) busy.emplace(check.Address, check.Awaited);
    }
  }
  for (const auto& pass : fresh) StartPass(pass);
}

bool PrefixChecks::Join(const std::shared_ptr<Pass>& pass, Pending& check) {
  const qint64 kept = m_checkpoints.Before(check.Offset).Length();
  const std::lock_guard lock(pass->Lock);
  // Behind the pass, or nearer a kept state than the pass is: the next pass
  // costs less.
  if (pass->Finished || check.Offset < pass->Horizon || kept > pass->Horizon) return false;
  pass->Wanted.insert(check.Offset);
  check.In = pass;
  return true;
}

void PrefixChecks::StartPass(const std::shared_ptr<Pass>& pass) {
  ++m_passesStarted;
  const Sha256 start = m_checkpoints.Before(pass->Horizon);
  const qint64 interval = m_checkpoints.Interval();
  std::shared_ptr<QIODevice> reader;
  try {
    reader = m_newReader();
  } catch (...) {
    // No reader: the worker answers so.
  }
  auto work = [this, pass, reader, start, interval] {
    Sha256 hash = start;
    QString error;
    if (!reader) {
      error = QStringLiteral("cannot read the file");
    } else if (!reader->seek(hash.Length())) {
      error = reader->errorString();
    }
    QByteArray buffer(kReadChunk, Qt::Uninitialized);
    for (;;) {
      const qint64 position = hash.Length();
      qint64 next = position;
      bool reached = false;
      bool finished = false;
      {
        const std::lock_guard lock(pass->Lock);
        while (!pass->Wanted.empty() && *pass->Wanted.begin() <= position) {
          reached = true;
          pass->Wanted.erase(pass->Wanted.begin());
        }
        finished = pass->Wanted.empty() || !error.isEmpty();
        if (finished) {
          pass->Finished = true;
        } else {
          // Up to the nearest offset wanted, or the next state to keep.
          next = std::min({position + kReadChunk, *pass->Wanted.begin(), position + interval - position % interval});
          pass->Horizon = next;
        }
      }
      if (reached) {
        QMetaObject::invokeMethod(this, [this, pass, hash] { Reached(pass, hash.Length(), hash); },
                                  Qt::QueuedConnection);
      }
      if (finished) break;
      const qint64 read = reader->read(buffer.data(), next - position);
      if (read <= 0) {
        error = read < 0 ? reader->errorString() : QStringLiteral("the file ended early");
        continue;
      }
      hash.Add(buffer.constData(), read);
      if (hash.Length() % interval == 0) {
        QMetaObject::invokeMethod(
            this,
            [this, hash] {
              try {
                m_checkpoints.Offer(hash);
              } catch (...) {
                // A state not kept costs a longer read later, nothing more.
              }
            },
            Qt::QueuedConnection);
      }
    }
    const qint64 hashed = hash.Length() - start.Length();
    QMetaObject::invokeMethod(
        this,
        [this, pass, error, hashed] {
          if (!error.isEmpty()) Failed(pass, error);
          PassEnded(pass, hashed);  // never throws
        },
        Qt::QueuedConnection);
  };
  m_threads.start(std::move(work));
}

void PrefixChecks::Reached(const std::shared_ptr<Pass>& pass, qint64 offset, const Sha256& state) {
  Answer(pass, [offset](const Pending& check) { return check.Offset == offset; }, state, {});
}

void PrefixChecks::Failed(const std::shared_ptr<Pass>& pass, const QString& error) {
  Answer(pass, [](const Pending&) { return true; }, std::nullopt, error);
}

void PrefixChecks::PassEnded(const std::shared_ptr<Pass>& pass, qint64 hashed) noexcept {
  m_bytesHashed += hashed;
  if (m_passes[pass->Of] == pass) m_passes[pass->Of].reset();
  // Checks it did not answer wait for the next pass.
  for (auto& entry : m_checks) {
    if (entry.second.In == pass) entry.second.In.reset();
  }
  try {
    Schedule();
  } catch (...) {
    // Nothing leaves the event loop's turn; the checks still wait and the
    // next check or answer schedules them again.
  }
}

void PrefixChecks::Answer(const std::shared_ptr<Pass>& pass, const std::function<bool(const Pending&)>& which,
                          const std::optional<Sha256>& state, const QString& error) noexcept {
  // Runs from the event loop: what it meets stays here. The answers are
  // reserved before any check is taken off, so none is lost unanswered.
  std::vector<Done> answers;
  try {
    answers.reserve(m_checks.size());
  } catch (...) {
    return;  // the checks stay; the pass's end schedules them again
  }
  for (auto entry = m_checks.begin(); entry != m_checks.end();) {
    if (entry->second.In == pass && which(entry->second)) {
      answers.push_back(std::move(entry->second.Answer));  // reserved: nothing to throw
      entry = m_checks.erase(entry);
    } else {
      ++entry;
    }
  }
  const QPointer<PrefixChecks> alive(this);
  try {
    Schedule();  // the askers' addresses are free again
  } catch (...) {
  }
  for (const Done& answer : answers) {
    // An answer may let go of the file, and of these checks with it.
    if (!alive) return;
    try {
      answer(state, error);
    } catch (...) {
      // Each asker guards its own work; nothing leaves the event loop's turn.
    }
  }
}

}  // namespace vilkkula
