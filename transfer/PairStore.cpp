/*
 * Stores a 32-byte key in hex and a tab-separated list of peers as two files in one folder. No
 * list is held in memory: each lookup reads the pairs file again through Peers, while Remember and
 * Forget load the list, change it and have WritePeers replace the whole file. Both files go out
 * through Write.
 */
#include "PairStore.h"

#include "AppError.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <sodium.h>
#include <sys/stat.h>

namespace vilkkula {

namespace {

constexpr char kKeyFile[] = "key";
constexpr char kPairsFile[] = "pairs";
constexpr int kKeySize = 32;

QByteArray KeyIdOf(const QByteArray& key) {
  // The text and the NUL byte are part of the identity: changing them would give the same key
  // another id, and ids recorded earlier would no longer match it.
  const QByteArray input = QByteArray("Vilkkula key id") + '\0' + key;
  QByteArray id(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(id.data()),
                     reinterpret_cast<const unsigned char*>(input.constData()), quint64(input.size()));
  return id;
}

}  // namespace

QString PairStore::DefaultFolder() {
  QString base = qEnvironmentVariable("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME counts as unset.
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.local/share");
  return base + QStringLiteral("/vilkkula");
}

PairStore::PairStore(QString folder) : m_folder(std::move(folder)) {}

void PairStore::Write(const QString& fileName, const QByteArray& contents) const {
  if (!QDir().mkpath(m_folder)) throw AppError(QStringLiteral("Cannot make the folder %1").arg(m_folder));
  ::chmod(QFile::encodeName(m_folder).constData(), 0700);
  QSaveFile file(m_folder + QLatin1Char('/') + fileName);
  // The mode is narrowed on QSaveFile's temporary file before the contents go in. The first step
  // that fails skips the commit, so the previous file stays as it was.
  if (!file.open(QIODevice::WriteOnly) || ::fchmod(file.handle(), 0600) != 0 || file.write(contents) != contents.size() ||
      !file.commit()) {
    throw AppError(QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString()));
  }
}

QByteArray PairStore::OwnKeyId() const {
  QFile file(m_folder + QLatin1Char('/') + QLatin1String(kKeyFile));
  if (file.open(QIODevice::ReadOnly)) {
    const QByteArray key = QByteArray::fromHex(file.readAll().trimmed());
    if (key.size() == kKeySize) return KeyIdOf(key);
    // A damaged key is an error rather than a cause to make a new one, which would change this
    // program's identity.
    throw AppError(QStringLiteral("The key in %1 cannot be read").arg(file.fileName()));
  }
  if (file.exists()) throw AppError(QStringLiteral("Cannot read %1").arg(file.fileName()));
  // Must come before randombytes_buf. It returns 1 when the library is already started, so only a
  // negative result is a failure.
  if (sodium_init() < 0) throw AppError(QStringLiteral("libsodium cannot start"));
  QByteArray key(kKeySize, '\0');
  randombytes_buf(key.data(), size_t(key.size()));
  Write(QLatin1String(kKeyFile), key.toHex() + '\n');
  return KeyIdOf(key);
}

std::vector<RememberedPeer> PairStore::Peers() const {
  std::vector<RememberedPeer> peers;
  QFile file(m_folder + QLatin1Char('/') + QLatin1String(kPairsFile));
  if (!file.open(QIODevice::ReadOnly)) return peers;
  // One peer a line: name, key id, secret, address, separated by tabs
  // (a name has no control characters).
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QList<QByteArray> fields = line.split('\t');
    // Also drops the empty piece after the last newline. A peer with an empty address still has
    // four fields, since its third tab is written.
    if (fields.size() != 4) continue;
    RememberedPeer peer{fields[0], QByteArray::fromHex(fields[1]), QByteArray::fromHex(fields[2]), fields[3]};
    if (peer.Name.isEmpty() || peer.KeyId.size() != 32 || peer.Secret.size() != 32) continue;
    peers.push_back(std::move(peer));
  }
  return peers;
}

std::optional<RememberedPeer> PairStore::FindByName(const QByteArray& name) const {
  for (RememberedPeer& peer : Peers()) {
    // Peers returns a fresh list that lives as long as the loop, so the match can be moved out of
    // it. The first of several equal names wins.
    if (peer.Name == name) return std::move(peer);
  }
  return std::nullopt;
}

std::optional<RememberedPeer> PairStore::FindByAddress(const QByteArray& address) const {
  for (RememberedPeer& peer : Peers()) {
    // Without the empty test, an empty address would find the first peer stored without one.
    if (!address.isEmpty() && peer.Address == address) return std::move(peer);
  }
  return std::nullopt;
}

std::optional<RememberedPeer> PairStore::FindByKey(const QByteArray& keyId) const {
  for (RememberedPeer& peer : Peers()) {
    if (peer.KeyId == keyId) return std::move(peer);
  }
  return std::nullopt;
}

void PairStore::WritePeers(const std::vector<RememberedPeer>& peers) const {
  QByteArray contents;
  for (const RememberedPeer& kept : peers) {
    contents += kept.Name + '\t' + kept.KeyId.toHex() + '\t' + kept.Secret.toHex() + '\t' + kept.Address + '\n';
  }
  Write(QLatin1String(kPairsFile), contents);
}

void PairStore::Remember(const RememberedPeer& peer) const {
  std::vector<RememberedPeer> peers = Peers();
  // Matched by key and not by name, so a peer that comes back under another name replaces its old
  // entry.
  std::erase_if(peers, [&](const RememberedPeer& kept) { return kept.KeyId == peer.KeyId; });
  peers.push_back(peer);
  WritePeers(peers);
}

bool PairStore::Forget(const QByteArray& name) const {
  std::vector<RememberedPeer> peers = Peers();
  // Removes every peer of that name; when there is none, the file is not rewritten.
  if (std::erase_if(peers, [&](const RememberedPeer& kept) { return kept.Name == name; }) == 0) return false;
  WritePeers(peers);
  return true;
}

}  // namespace vilkkula
