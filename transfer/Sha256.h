#pragma once

// SHA-256 through OpenSSL's libcrypto, which uses the processor's SHA
// instructions where there are any. A running hash can be copied: a copy is
// the state after the same bytes, to go on from or to finish apart.

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

struct evp_md_ctx_st;

namespace vilkkula {

class Sha256 {
 public:
  static constexpr qsizetype kDigestSize = 32;

  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Add(const char* data, qint64 count);
  void Add(QByteArrayView bytes) { Add(bytes.data(), bytes.size()); }
  // Counts bytes without hashing them, for a side that never checks: the
  // length goes on, the digest means nothing from then on.
  void Skip(qint64 count) {
    m_length += count;
    m_skipped = m_skipped || count > 0;
  }
  // Whether every byte counted was hashed: the digest is that of the bytes.
  bool CoversBytes() const { return !m_skipped; }
  // The bytes hashed (or skipped) so far.
  qint64 Length() const { return m_length; }
  // The digest of what was added so far; the hash goes on unchanged.
  QByteArray Digest() const;

  static QByteArray Of(QByteArrayView bytes);

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> m_context;
  qint64 m_length = 0;
  bool m_skipped = false;
};

}  // namespace vilkkula
