#pragma once

// Texts that came from a peer (offered file names, user names) are untrusted:
// they are shown only as plain text without control characters, and a name
// used for a local file keeps no folder part.

#include <QByteArray>
#include <QString>

namespace vilkkula {

// A peer's Windows-1252 text as the user may see it: every control character
// (C0, DEL, C1) becomes '?', so no escape sequence or line break survives.
QString PeerText(const QByteArray& wireText);
// The same for a text that came from the network as Unicode (a name found
// in the local network).
QString ShowablePeerText(QString text);

// The last part of an offered name, whatever separator the peer's platform
// uses, without control characters or surrounding blanks; empty when nothing
// safe is left (such as "..").
QString SafeFileName(const QString& offeredName);

}  // namespace vilkkula
