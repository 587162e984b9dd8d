#pragma once

// The sender's code: six digits a person reads out to the receiver's user.
// A fresh random one each time a sender starts serving (or the one its
// environment gives, for scripts and tests); after 3 failed attempts
// against one code a new one takes its place, so that a guesser gets 3
// tries in a million per code shown.

#include <QByteArray>

namespace vilkkula {

class SenderCode {
 public:
  static constexpr int kDigits = 6;
  static constexpr int kAttempts = 3;

  // Six random digits.
  static QByteArray Random();
  // Exactly six ASCII digits.
  static bool IsCode(const QByteArray& text);
  // The code VILKKULA_CODE gives, when it is one; empty otherwise.
  static QByteArray FromEnvironment();

  // The environment's code, or a random one.
  SenderCode();

  const QByteArray& Current() const { return m_code; }
  // One failed attempt against the current code; true when that was the
  // last it allows and a new code has taken its place.
  bool Failed();

 private:
  QByteArray m_code;
  int m_failures = 0;
};

}  // namespace vilkkula
