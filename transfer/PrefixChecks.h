#pragma once

// The checks of resume requests' prefixes against one served file. Each
// costs a read of the file from the latest hash state kept before its
// offset; a freshly started sender keeps none, so a check can cost a read of
// the whole file. Any peer may ask, so the work is bounded: one check at a
// time from one address (further ones wait their turn), one pass over the
// file at a time for all of them, fed to every waiting check whose offset it
// reaches, leaving hash states behind for the next. A check whose asker
// leaves is abandoned, and a pass nobody waits for any more stops. The
// receiver of a broken transfer, back with its token, never waits behind
// them: it has a pass of its own.

#include "HashCheckpoints.h"

#include <QIODevice>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace vilkkula {

class PrefixChecks final : public QObject {
 public:
  // The hash state at the check's offset, or why there is none.
  using Done = std::function<void(std::optional<Sha256> state, QString error)>;

  // A check, waiting or running; letting go of it abandons it. Its answer
  // never comes from within Check() nor after it is gone.
  class Ticket {
   public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    friend class PrefixChecks;
    Ticket(PrefixChecks& checks, quint64 id) : m_checks(&checks), m_id(id) {}
    QPointer<PrefixChecks> m_checks;
    quint64 m_id;
  };

  // Both are the served file's, which outlives this.
  PrefixChecks(const std::function<std::unique_ptr<QIODevice>()>& newReader, HashCheckpoints& checkpoints);
  ~PrefixChecks() override;
  PrefixChecks(const PrefixChecks&) = delete;
  PrefixChecks& operator=(const PrefixChecks&) = delete;

  // The state of the file's first offset bytes, for a peer at address.
  // Awaited: the asker holds the token of a transfer that broke and is
  // waited for.
  std::unique_ptr<Ticket> Check(qint64 offset, quint32 address, bool awaited, Done done);

  // What the checks cost and where they stand, for the curious.
  int Waiting() const;
  int Running() const;
  int RunningFrom(quint32 address) const;
  quint64 PassesStarted() const { return m_passesStarted; }
  quint64 Abandoned() const { return m_abandoned; }
  qint64 BytesHashed() const { return m_bytesHashed; }

 private:
  struct Pass;
  struct Pending {
    qint64 Offset = 0;
    quint32 Address = 0;
    bool Awaited = false;
    Done Answer;
    std::shared_ptr<Pass> In;  // null while it waits
  };
  enum Lane { General, Awaited, Lanes };

  void Abandon(quint64 id) noexcept;
  // Starts or joins a pass for every waiting check that may run now.
  void Schedule();
  // Whether check could join pass, reaching its offset at no more cost than
  // a pass of its own.
  bool Join(const std::shared_ptr<Pass>& pass, Pending& check);
  void StartPass(const std::shared_ptr<Pass>& pass);
  void Reached(const std::shared_ptr<Pass>& pass, qint64 offset, const Sha256& state);
  void Failed(const std::shared_ptr<Pass>& pass, const QString& error);
  void PassEnded(const std::shared_ptr<Pass>& pass, qint64 hashed) noexcept;
  // Answers and forgets the checks of pass that match; answers may free this.
  void Answer(const std::shared_ptr<Pass>& pass, const std::function<bool(const Pending&)>& which,
              const std::optional<Sha256>& state, const QString& error) noexcept;

  const std::function<std::unique_ptr<QIODevice>()>& m_newReader;
  HashCheckpoints& m_checkpoints;
  std::map<quint64, Pending> m_checks;  // in the order they came
  std::shared_ptr<Pass> m_passes[Lanes];
  quint64 m_nextId = 1;
  quint64 m_passesStarted = 0;
  quint64 m_abandoned = 0;
  qint64 m_bytesHashed = 0;
  // One thread per lane: the awaited receiver's pass never queues behind
  // the other lane's, nor behind other work of the program.
  QThreadPool m_threads;
};

}  // namespace vilkkula
