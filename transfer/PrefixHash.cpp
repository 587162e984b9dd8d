/*
 * Reads a stretch of a file in chunks on a pool thread, hashing as it goes, and posts the outcome
 * to the application object's event loop. Start makes the owner and the job, which share only a
 * Link; destroying the owner cuts it, so a late result is dropped.
 */
#include "PrefixHash.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <atomic>

namespace vilkkula {

namespace {
constexpr qint64 kReadChunk = 1024 * 1024;
}  // namespace

// Shared with the worker; `hash` is read and cleared on the asking thread
// alone, `abandoned` tells the worker to stop.
struct PrefixHash::Link {
  PrefixHash* hash = nullptr;
  std::atomic<bool> abandoned = false;
};

std::unique_ptr<PrefixHash> PrefixHash::Start(std::unique_ptr<QIODevice> file, Sha256 start, qint64 length,
                                              qint64 interval, Done done) {
  std::unique_ptr<PrefixHash> hash(new PrefixHash(std::move(done)));
  // The answer is queued to this object's thread and Link::hash has no lock, so Start and the
  // destructor must run there too.
  QObject* const home = QCoreApplication::instance();
  auto work = [link = hash->m_link, file = std::shared_ptr<QIODevice>(std::move(file)), start = std::move(start),
               length, interval, home]() mutable {
    Result result{std::nullopt, HashCheckpoints(interval), {}};
    CheckpointedHash running(std::move(start), &result.Checkpoints);
    QByteArray buffer(kReadChunk, Qt::Uninitialized);
    if (!file->seek(running.Length())) result.Error = file->errorString();
    while (result.Error.isEmpty() && running.Length() < length && !link->abandoned) {
      // The cap keeps bytes past length out of the hash: from 1 MiB to 2.5 MiB, full reads take 1
      // MiB, then 0.5 MiB.
      const qint64 read = file->read(buffer.data(), std::min(kReadChunk, length - running.Length()));
      if (read <= 0) {
        result.Error = read < 0 ? file->errorString() : QStringLiteral("tiedosto loppui kesken");
        break;
      }
      running.Add(buffer.constData(), read);
    }
    file.reset();
    // After abandonment this state may fall short of length, but the cleared link->hash keeps it
    // from being delivered.
    if (result.Error.isEmpty()) result.State = running.State();
    QMetaObject::invokeMethod(
        home,
        [link, result = std::move(result)]() mutable {
          if (PrefixHash* const owner = std::exchange(link->hash, nullptr)) {
            const Done done = std::move(owner->m_done);  // it may free its owner
            done(std::move(result));
          }
        },
        Qt::QueuedConnection);
  };
  QThreadPool::globalInstance()->start(std::move(work));
  return hash;
}

PrefixHash::PrefixHash(Done done) : m_done(std::move(done)), m_link(std::make_shared<Link>()) {
  m_link->hash = this;
}

PrefixHash::~PrefixHash() {
  m_link->hash = nullptr;
  m_link->abandoned = true;
}

}  // namespace vilkkula
