#pragma once

#include <QString>

#include <stdexcept>

namespace vilkkula {

// The exception the components raise for misuse and for failures they report
// by raising: its text is the fixed English message the user sees.
class ComponentError : public std::runtime_error {
 public:
  explicit ComponentError(const QString& message) : std::runtime_error(message.toStdString()) {}
  explicit ComponentError(const char* message) : std::runtime_error(message) {}

  QString Message() const { return QString::fromUtf8(what()); }
};

// The lent stream failed while it was being sent; the transfer has stopped.
class StreamSendError : public ComponentError {
 public:
  using ComponentError::ComponentError;
};

}  // namespace vilkkula
