/*
 * Wraps a libcrypto digest context and counts the bytes fed to it. Add extends the running state,
 * Digest finishes a copy of it, and each libcrypto result goes through Check, which throws on
 * failure.
 */
#include "Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace vilkkula {

namespace {

// Failures here mean no memory or a broken library: nothing a caller could
// mend, and no digest may pass as true after one.
void Check(int result) {
  if (result != 1) throw std::runtime_error("SHA-256 failed");
}

}  // namespace

void Sha256::Free::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : m_context(EVP_MD_CTX_new()) {
  if (!m_context) throw std::bad_alloc();
  Check(EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr));
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

// The length and the skipped mark go along, so CoversBytes answers the same for the copy.
Sha256::Sha256(const Sha256& other)
    : m_context(EVP_MD_CTX_new()), m_length(other.m_length), m_skipped(other.m_skipped) {
  if (!m_context) throw std::bad_alloc();
  Check(EVP_MD_CTX_copy_ex(m_context.get(), other.m_context.get()));
}

Sha256& Sha256::operator=(const Sha256& other) {
  // The copy is made first and then moved in: if copying throws, this hash keeps its old state.
  if (this != &other) *this = Sha256(other);
  return *this;
}

void Sha256::Add(const char* data, qint64 count) {
  if (count <= 0) return;
  Check(EVP_DigestUpdate(m_context.get(), data, size_t(count)));
  m_length += count;
}

QByteArray Sha256::Digest() const {
  // Finalizing ends a context's use for adding, so a copy is finalized and this one can go on.
  Sha256 copy(*this);
  QByteArray digest(kDigestSize, Qt::Uninitialized);
  unsigned int size = 0;
  Check(EVP_DigestFinal_ex(copy.m_context.get(), reinterpret_cast<unsigned char*>(digest.data()), &size));
  return digest;
}

QByteArray Sha256::Of(QByteArrayView bytes) {
  Sha256 hash;
  hash.Add(bytes);
  return hash.Digest();
}

}  // namespace vilkkula
