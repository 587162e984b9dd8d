#pragma once

// What a program remembers to be private without a code: its own long-term
// key, and for every peer it once exchanged a code with, the peer's name,
// the identity of the peer's key, the secret the two derived then, and the
// address it was last met at. Kept under $XDG_DATA_HOME/vilkkula/ (by
// default ~/.local/share/vilkkula/), readable by the user alone, and always
// written whole: a file is replaced, never left half-written.

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace vilkkula {

struct RememberedPeer {
  QByteArray Name;     // UTF-8, as the peer announced itself
  QByteArray KeyId;    // 32 bytes
  QByteArray Secret;   // 32 bytes
  QByteArray Address;  // dotted IPv4 where it was last met; may be empty
};

class PairStore {
 public:
  // $XDG_DATA_HOME/vilkkula, or ~/.local/share/vilkkula.
  static QString DefaultFolder();
  explicit PairStore(QString folder = DefaultFolder());

  const QString& Folder() const { return m_folder; }
  // The identity of this program's long-term key, made and stored the first
  // time it is asked for. AppError when it can be neither read nor made.
  QByteArray OwnKeyId() const;

  // Every peer remembered; an unreadable or missing file is none.
  std::vector<RememberedPeer> Peers() const;
  std::optional<RememberedPeer> FindByName(const QByteArray& name) const;
  std::optional<RememberedPeer> FindByKey(const QByteArray& keyId) const;
  std::optional<RememberedPeer> FindByAddress(const QByteArray& address) const;
  // Remembers peer in place of any with the same key. AppError on failure.
  void Remember(const RememberedPeer& peer) const;
  // Whether a peer of that name was remembered (and now none is).
  bool Forget(const QByteArray& name) const;

 private:
  void Write(const QString& fileName, const QByteArray& contents) const;
  void WritePeers(const std::vector<RememberedPeer>& peers) const;

  QString m_folder;
};

}  // namespace vilkkula
