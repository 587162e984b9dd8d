/*
 * Takes the code from the environment or draws one, and counts failures against it; replacing the
 * code restarts the count.
 */
#include "SenderCode.h"

#include <sodium.h>

#include <stdexcept>

namespace vilkkula {

QByteArray SenderCode::Random() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  // Padding keeps low draws at six digits: 42 becomes 000042.
  return QByteArray::number(randombytes_uniform(1000000)).rightJustified(kDigits, '0');
}

bool SenderCode::IsCode(const QByteArray& text) {
  if (text.size() != kDigits) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

QByteArray SenderCode::FromEnvironment() {
  const QByteArray code = qgetenv("VILKKULA_CODE").trimmed();
  return IsCode(code) ? code : QByteArray();
}

SenderCode::SenderCode() : m_code(FromEnvironment()) {
  if (m_code.isEmpty()) m_code = Random();
}

bool SenderCode::Failed() {
  // Failures one and two return here; the third replaces the code.
  if (++m_failures < kAttempts) return false;
  m_failures = 0;
  QByteArray fresh;
  do {
    fresh = Random();
  } while (fresh == m_code);
  m_code = fresh;
  return true;
}

}  // namespace vilkkula
