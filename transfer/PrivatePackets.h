#pragma once

// The exchange that makes a connection between two Vilkkula programs
// private: right after the hellos, in clear, the sender's start and the
// receiver's answer carry the two halves of a key exchange (CPace on the
// code, or nothing more for a remembered pair) and who each side is; every
// byte after them travels inside TLS 1.3 keyed from it. docs/protocol.md
// gives the layouts and the order. Decoding is strict: a payload of another
// length, an unknown mode or flag, or a bad name is no message at all.

#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace vilkkula {

// Both sides make their connections private (and take part in the exchange).
inline constexpr quint32 kCapPrivate = 1u << 5;

enum PrivatePacketId : qint32 {
  pidPrivateStart = 0x564B0040,   // sender -> receiver
  pidPrivateAnswer = 0x564B0041,  // receiver -> sender
  pidPrivateRefuse = 0x564B0042,  // either, in clear, instead of going on
};

inline constexpr qsizetype kPrivateSessionIdSize = 16;
inline constexpr qsizetype kPrivateElementSize = 32;
inline constexpr qsizetype kPrivateKeyIdSize = 32;
inline constexpr qsizetype kMaxPrivateNameSize = 63;

// How the receiver keys the session.
enum class PrivateMode : quint32 {
  Code = 1,  // CPace on the sender's code
  Pair = 2,  // the secret the two remember from an earlier exchange
};

enum class PrivateRefusal : qint32 {
  ChangedKey = 1,   // the peer's name is remembered with another key
  NotPaired = 2,    // the peer asked for a pair this side does not remember
  Malformed = 3,    // the peer's message could not be read
  NoCode = 4,       // the receiver has no code to answer with
};

struct PrivateStart {
  QByteArray SessionId;  // 16 random bytes of the sender's
  QByteArray Element;    // the sender's CPace element on its code
  QByteArray KeyId;      // who the sender is
  QByteArray Name;       // its name, UTF-8
};
QByteArray EncodePrivateStart(const PrivateStart& start);
std::optional<PrivateStart> DecodePrivateStart(const QByteArray& payload);

struct PrivateAnswer {
  PrivateMode Mode = PrivateMode::Code;
  QByteArray KeyId;
  QByteArray Name;
  QByteArray Element;  // with Code only
};
QByteArray EncodePrivateAnswer(const PrivateAnswer& answer);
std::optional<PrivateAnswer> DecodePrivateAnswer(const QByteArray& payload);

QByteArray EncodePrivateRefuse(PrivateRefusal reason);
// Any reason, known or not; nothing for a payload that is not 4 bytes.
std::optional<qint32> DecodePrivateRefuse(const QByteArray& payload);

// 1 to 63 bytes of UTF-8 without control characters.
bool IsPrivateName(const QByteArray& name);
// The name a program announces: wanted when given, else the host name, cut
// to what a name may be; "vilkkula" when nothing is left.
QByteArray MakePrivateName(const QString& wanted);

}  // namespace vilkkula
