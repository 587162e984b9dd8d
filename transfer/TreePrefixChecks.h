#pragma once

// The checks of resume requests' prefixes against the files of a served
// tree, shared by every connection it is served on. Each file asked for
// gets the bounds a single served file has (PrefixChecks): one shared read
// of the file, a check abandoned with its connection, and hash states kept
// for the next. An address has one check running at a time in the whole
// tree, whichever files it asks for; the rest wait their turn.

#include "HashCheckpoints.h"
#include "PrefixChecks.h"

#include <QIODevice>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>

namespace vilkkula {

class TreePrefixChecks final : public QObject {
 public:
  // Opens file index as it was listed, or gives null.
  using Open = std::function<std::unique_ptr<QIODevice>(quint32 index)>;

  // A check, waiting or running; letting go of it abandons it. Its answer
  // never comes from within Check() nor after it is gone.
  class Ticket {
   public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    friend class TreePrefixChecks;
    Ticket(TreePrefixChecks& checks, quint64 id) : m_checks(&checks), m_id(id) {}
    QPointer<TreePrefixChecks> m_checks;
    quint64 m_id;
  };

  explicit TreePrefixChecks(Open open) : m_open(std::move(open)) {}
  ~TreePrefixChecks() override;
  TreePrefixChecks(const TreePrefixChecks&) = delete;
  TreePrefixChecks& operator=(const TreePrefixChecks&) = delete;

  // The state of the first offset bytes of file index, for a peer at
  // address; as PrefixChecks::Check.
  std::unique_ptr<Ticket> Check(quint32 index, qint64 offset, quint32 address, PrefixChecks::Done done);

  // What the checks cost and where they stand, for the curious.
  quint64 PassesStarted() const;
  qint64 BytesHashed() const;
  // Handed to their file's checks, one per address at most.
  int Running() const;
  int Waiting() const;

 private:
  struct File {
    std::function<std::unique_ptr<QIODevice>()> NewReader;
    HashCheckpoints Checkpoints;
    PrefixChecks Checks{NewReader, Checkpoints};
  };
  struct Pending {
    quint32 Index = 0;
    qint64 Offset = 0;
    quint32 Address = 0;
    PrefixChecks::Done Answer;
    std::unique_ptr<PrefixChecks::Ticket> Running;  // null while it waits its turn
  };

  void Abandon(quint64 id) noexcept;
  // Hands every waiting check whose address is free to its file's checks.
  void Schedule();
  void Answered(quint64 id, const std::optional<Sha256>& state, const QString& error) noexcept;

  Open m_open;
  std::map<quint32, std::unique_ptr<File>> m_files;  // those asked for
  std::map<quint64, Pending> m_checks;               // in the order they came
  quint64 m_nextId = 1;
};

}  // namespace vilkkula
