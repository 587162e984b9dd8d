#pragma once

#include <QString>

#include <stdexcept>

namespace vilkkula {

// An error of the application whose text is shown to the user as it stands,
// by whatever reports errors at the top.
class AppError : public std::runtime_error {
 public:
  explicit AppError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

}  // namespace vilkkula
