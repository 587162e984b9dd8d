// The registration reader fed any payload of pidUserName. It either refuses
// the payload with one of its two errors, or reads two strings that are the
// payload's own bytes right after each tag and length; writing them again and
// reading that gives the same strings.

#include "FuzzCheck.h"

#include "ComponentError.h"
#include "PacketFrame.h"

#include <cstring>

using namespace vilkkula;
using vilkkula::fuzz::Expect;

namespace {

// Where the bytes of the tagged string at offset begin: after tag 6 and one
// length byte, or after tag 12 and four.
qsizetype TextStart(const QByteArray& payload, qsizetype offset) {
  return offset + (quint8(payload.at(offset)) == 6 ? 2 : 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray payload(reinterpret_cast<const char*>(data), qsizetype(size));
  Registration registration;
  try {
    registration = DecodeUserName(payload);
  } catch (const ComponentError& error) {
    Expect(std::strcmp(error.what(), "Stream read error") == 0 || std::strcmp(error.what(), "Invalid property value") == 0,
           "a refused registration is a read error or an invalid value");
    return 0;
  }
  const qsizetype userStart = TextStart(payload, 0);
  Expect(payload.mid(userStart, registration.UserName.size()) == registration.UserName,
         "the user name is the payload's bytes after its tag and length");
  const qsizetype roomStart = TextStart(payload, userStart + registration.UserName.size());
  Expect(roomStart + registration.Room.size() <= payload.size() &&
             payload.mid(roomStart, registration.Room.size()) == registration.Room,
         "the room is the payload's bytes after its tag and length");

  const Registration again = DecodeUserName(EncodeUserName(registration.UserName, registration.Room));
  Expect(again.UserName == registration.UserName && again.Room == registration.Room,
         "a registration written again reads the same");
  return 0;
}
