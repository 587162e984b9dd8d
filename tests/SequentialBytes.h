#pragma once

// Bytes that can only be read front to back, as from a socket or a pipe. It
// remembers the largest read asked of it: a read sizes its result to the
// request before any byte arrives, so that is what a read may cost.

#include <QByteArray>
#include <QIODevice>

#include <algorithm>
#include <cstring>

namespace vilkkula::test {

class SequentialBytes final : public QIODevice {
 public:
  explicit SequentialBytes(QByteArray bytes) : m_bytes(std::move(bytes)) { open(QIODevice::ReadOnly); }
  bool isSequential() const override { return true; }
  qint64 LargestRead() const { return m_largestRead; }

 protected:
  qint64 readData(char* out, qint64 count) override {
    m_largestRead = std::max(m_largestRead, count);
    const qint64 taken = std::min<qint64>(count, m_bytes.size() - m_position);
    if (taken > 0) std::memcpy(out, m_bytes.constData() + m_position, size_t(taken));
    m_position += taken;
    return taken;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray m_bytes;
  qsizetype m_position = 0;
  qint64 m_largestRead = 0;
};

}  // namespace vilkkula::test
