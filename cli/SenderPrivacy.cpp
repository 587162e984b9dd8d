/*
 * Turns the outcome of each private handshake into words for the user. The sending object reports
 * an outcome for a connection, Handle picks the text by its kind, and the line goes out through
 * the callback the owner gave. Lines about the code and about a pair that was not remembered go
 * straight to the console instead.
 */
#include "SenderPrivacy.h"

#include "PeerText.h"
#include "PrivatePackets.h"

namespace vilkkula::cli {

// The members are built in the order the class declares them, so the console and the callback are
// set before the sending object that calls Handle. As the lambda holds this, the object must stay
// where it was made.
SenderPrivacy::SenderPrivacy(const QString& name, Console& console, Tell tell)
    : m_console(console),
      m_tell(std::move(tell)),
      m_sending(name, [this](const TSimpleTCPServerClient& client, const PrivateOutcome& outcome, bool codeChanged) {
        Handle(client, outcome, codeChanged);
      }) {}

void SenderPrivacy::ShowCode() const { m_console.Info(tr("Code: %1").arg(QString::fromLatin1(m_sending.Code()))); }

void SenderPrivacy::Handle(const TSimpleTCPServerClient& client, const PrivateOutcome& outcome, bool codeChanged) {
  using Kind = PrivateOutcome::Kind;
  // The name is the peer's own words, so it is made fit to show first; the address comes from the
  // connection.
  const QString who = QStringLiteral("%1 (%2)").arg(ShowablePeerText(QString::fromUtf8(outcome.PeerName)), QString::fromLatin1(client.Host()));
  switch (outcome.What) {
    case Kind::Private:
      m_tell(client, outcome.WithCode ? tr("The connection to the receiver %1 is private, keyed with the code; the pair is remembered.").arg(who)
                            : tr("The connection to the receiver %1 is private (a remembered pair).").arg(who));
      // Failing to store the pair does not undo the channel: the line above still holds, and this
      // one adds the reason.
      if (!outcome.Detail.isEmpty()) m_console.Info(tr("The pair could not be remembered: %1").arg(outcome.Detail));
      return;
    case Kind::WrongCode:
      m_tell(client, tr("The receiver %1 gave a wrong code; nothing was sent.").arg(who));
      if (codeChanged) {
        m_console.Info(tr("Three wrong attempts: the code changed."));
        // Reads the code at this moment, so the line shows the new one.
        ShowCode();
      }
      return;
    case Kind::ChangedKey:
      m_tell(client, tr("The receiver %1 came with another key than the remembered pair: the connection was refused. If "
              "the computer was installed again, forget the pair: vilkkula-cli pairs --forget %2")
               .arg(who, ShowablePeerText(QString::fromUtf8(outcome.PeerName))));
      return;
    case Kind::NotPaired:
      m_tell(client, tr("The receiver %1 took itself for a pair, but this pair is not remembered: the connection was "
              "refused.")
               .arg(who));
      return;
    case Kind::PeerRefused:
      // The peer's reason is a bare number. Two values have a sentence of their own, and any other
      // is shown as it came.
      m_tell(client, outcome.PeerReason == qint32(PrivateRefusal::ChangedKey)
               ? tr("The receiver %1 remembers this sender with another key and refused the connection.").arg(who)
           : outcome.PeerReason == qint32(PrivateRefusal::NoCode)
               ? tr("The receiver %1 had no code.").arg(who)
               : tr("The receiver %1 refused the private connection (%2).").arg(who).arg(outcome.PeerReason));
      return;
    case Kind::PairBroken:
    case Kind::Malformed:
    case Kind::Broken:
    case Kind::NoCode:
      m_tell(client, tr("The private connection to the receiver %1 failed: %2").arg(who, outcome.Detail));
      return;
  }
}

}  // namespace vilkkula::cli
