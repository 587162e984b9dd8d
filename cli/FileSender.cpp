/*
 * Serves one file to the receivers that connect, over the streamed extension or, where allowed,
 * the plain protocol. Start opens the file, listens and publishes the service; a registration then
 * adds an entry to m_receivers, keyed by the connection's address, and the offer follows once the
 * handler has returned. A streamed receiver is driven by its Upload, whose events lead to
 * HandleStreamedEnd, while a plain one goes through HandleAccepted, SendFrom and HandleReceived.
 * Both count into m_delivered and end in FinishIfDone, which alone decides whether the work is
 * over after a transfer. Two timers run beside this, one ending stalled transfers and one
 * redrawing the progress.
 */
#include "FileSender.h"

#include "ComponentError.h"
#include "Discovery.h"
#include "AppError.h"
#include "ExtensionPackets.h"
#include "FileUnit.h"
#include "PeerText.h"
#include "ProgressBoard.h"
#include "ResumePackets.h"
#include "Windows1252.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

namespace vilkkula::cli {

namespace {

// The answer to a resume request beyond the file's end, in either protocol.
const char* const kWrongFile = QT_TRANSLATE_NOOP(
    "vilkkula::cli::FileSender",
    "Either the file has already been downloaded or the wrong file was chosen. The resume is cancelled.");

// The user name comes from the peer, so it passes through PeerText before it is shown.
QString UserText(const TSimpleTCPServerClient& client) {
  return QStringLiteral("%1 (%2)").arg(PeerText(client.UserName()), QString::fromLatin1(client.Host()));
}

// 2147483647 bytes, one less than 2 GiB. The casts of sizes and offsets to qint32 in Offer,
// SendFrom and HandleResumeRequest rely on larger files having been turned away against this
// bound.
constexpr qint64 kLargestPlainSize = std::numeric_limits<qint32>::max();

}  // namespace

// Only wires things together; nothing listens before Start. The callback given to m_log prints a
// message that was held back together with its count, turning the interval from milliseconds to
// seconds, so 5000 is shown as 5.
FileSender::FileSender(SendOptions options, Console& console)
    : Session(console), m_options(std::move(options)), m_log([this](quint32, int, const QString& text, qint64 count) {
        m_console.Info(tr("%1 (similar messages in %2 seconds: %3)")
                           .arg(text)
                           .arg(double(m_log.Interval().count()) / 1000.0)
                           .arg(count));
      }) {
  m_server.SetPort(m_options.Port);
  m_server.SetAllowSameUserNames(false);
  m_server.SetSendPacketsImmediately(false);
  // With a Vilkkula receiver: streamed, checked unless asked not to, and a
  // broken download resumed by the receiver is answered without asking.
  m_server.SetExtensionCapabilities(kCapStreamed | kCapAutoResume | kCapPrivate | kCapProgress |
                                    (m_options.NoVerify ? 0u : kCapSha256));
  m_server.OnExtensionAgreed = [this](TSimpleTCPServerClient& client) { m_privacy.MakePrivate(client); };
  m_comingBackTimer.setSingleShot(true);
  // Runs the decision again when the wait for a broken receiver is over, since no other event may
  // come by then.
  m_comingBackTimer.callOnTimeout(this, [this] { FinishIfDone(); });

  m_server.OnServerGetUserName = [this](TSimpleTCPServerClient& client, bool&, const QByteArray&, const QByteArray&) {
    HandleRegistered(client);
  };
  // The event hands over the base type. The cast holds because this server raises it for its own
  // client connections.
  m_server.OnClientAcceptStream = [this](TCustomSimpleSocketm& sender) {
    HandleAccepted(static_cast<TSimpleTCPServerClient&>(sender));
  };
  m_server.OnClientDenyStream = [this](TCustomSimpleSocketm& sender) {
    HandleRefused(static_cast<TSimpleTCPServerClient&>(sender));
  };
  m_server.OnClientStopReceivingStream = [this](TSimpleTCPServerClient& client) { HandleStopped(client); };
  m_server.OnClientReceivedStream = [this](TSimpleTCPServerClient& client) { HandleReceived(client); };
  m_server.OnClientDisconnected = [this](TSimpleTCPServerm&, TSimpleTCPServerClient& client) {
    HandleDisconnected(client);
  };
  m_server.OnUnknownPacketID = [this](TSimpleTCPServerClient& client, QBuffer& data, qint32 id) {
    HandleUnknownPacket(client, data, id);
  };
  m_server.OnError = [this](TCustomSimpleSocketm&, int, int, const QString& message) {
    HandleServerError(message);
  };
  // Errors reach the same handler by this report and by OnError, so HandleServerError has to cope
  // with a failed listen as well as a failed connection.
  m_server.SetErrorReport([this](TCustomSimpleSocketm&, const QString& message) { HandleServerError(message); });

  m_stallTimer.setSingleShot(true);
  m_stallTimer.callOnTimeout(this, [this] { GiveUpOnStalled(); });
  m_progressTimer.setInterval(std::chrono::milliseconds(ProgressBoard::kRedrawMs));
  m_progressTimer.callOnTimeout(this, [this] { ShowProgress(); });
}

// Messages still held back are written while the members they need exist; otherwise their counts
// would be lost at exit.
FileSender::~FileSender() {
  m_server.WriteHeldBackReports();
  m_log.WriteHeldBack();
}

// The order matters: the file is opened and the privacy prepared before the port listens, because
// a receiver may connect as soon as it does. The code and the service are announced last, once
// there is something to reach.
void FileSender::Start() {
  SourceFile::Opened opened = SourceFile::Open(m_options.File);
  if (!opened.File) {
    // A path that is not a regular file counts as a mistake in the command, any other failure to
    // open as a failed run.
    Finish(opened.Why == SourceFile::Failure::NotRegularFile ? kUsage : kFailed, opened.Error);
    return;
  }
  m_source = std::move(opened.File);
  m_size = m_source->Size();
  const QString name = QFileInfo(m_options.File).fileName();
  // This encoded form is what goes on the wire, and resume requests are compared with it byte for
  // byte.
  m_name = ToWindows1252(name);
  m_served = std::make_shared<ServedFile>();
  m_served->Name = m_name;
  m_served->Size = m_size;
  // The lambda holds a plain pointer, so m_source must outlive m_served and each upload using it.
  // Every call makes a new reader, which gives each receiver its own position in the file.
  m_served->NewReader = [source = m_source.get()] { return source->NewReader(); };
  try {
    m_privacy.Prepare();
  } catch (const AppError& error) {
    Finish(kFailed, QString::fromUtf8(error.what()));
    return;
  }

  try {
    m_server.SetListen(true);
  } catch (const ComponentError& error) {
    HandleServerError(error.Message());
  }
  // Listening can fail with an exception or just leave Listen() false; this check catches both.
  if (!m_server.Listen()) {
    Finish(kFailed, tr("cannot listen on port %1").arg(m_options.Port));  // reported above
    return;
  }
  m_console.Info(
      tr("Sending a file - IP: %1, port: %2").arg(QString::fromLatin1(m_server.LocalIP())).arg(m_server.Port()));
  m_console.Info(tr("File to send: %1 (%2)").arg(name, SizeText(m_size)));
  m_console.Event(QStringLiteral("listening"), {{QStringLiteral("address"), QString::fromLatin1(m_server.LocalIP())},
                                                {QStringLiteral("port"), m_server.Port()}});
  if (m_options.KeepServing) m_console.Info(tr("Serving receivers until Ctrl-C ends it."));
  m_privacy.ShowCode();
  StartPublishing();
}

// The handlers are set before Publish, so that even an immediate answer is told.
void FileSender::StartPublishing() {
  m_publisher = std::make_unique<ServicePublisher>();
  // Each state is told once, however often the daemon repeats it.
  const auto tell = [this](const QString& note) {
    // Only the latest note is remembered: a repeat is silent, but a change to another state and
    // back is told each time.
    if (note == m_publishedNote) return;
    m_publishedNote = note;
    m_console.Info(note);
  };
  m_publisher->OnPublished = [tell](const QString& name) { tell(tr("Seen in the local network as %1.").arg(name)); };
  m_publisher->OnNotPublished = [tell](const QString& reason) {
    tell(tr("Not seen in the local network (Avahi: %1); a receiver needs the address.").arg(reason));
  };
  m_publisher->Publish(m_options.Name, PortListenedOn(m_server.Socket()));
}

// Whoever got the whole file before the interrupt still got it.
void FileSender::Interrupt() {
  // The exit code depends on what was achieved: without any delivery the run counts as
  // interrupted, with at least one it succeeds.
  if (m_delivered == 0) {
    Finish(kInterrupted, tr("interrupted"));
    return;
  }
  Finish(kSucceeded, tr("Ending; the file was sent to %1 receivers.").arg(m_delivered));
}

// Called wherever a transfer ends. The session finishes only if it is not to keep serving, at
// least one receiver got the file, none is busy and none is still awaited. While m_delivered is 0
// it goes on waiting, whatever failed.
void FileSender::FinishIfDone() {
  if (m_options.KeepServing || m_delivered == 0) return;
  const bool busy = std::any_of(m_receivers.begin(), m_receivers.end(),
                                [](const auto& entry) { return entry.second.Busy(); });
  if (busy) return;
  // A receiver whose download broke off is waited for, for a while.
  std::erase_if(m_comingBack, [](const auto& entry) { return entry.second.hasExpired(); });
  // The timer is set for the earliest deadline. With receivers given 10 and 40 more seconds, it
  // fires after 10, the expired one is dropped above, and it starts again for the remaining 30.
  if (!m_comingBack.empty()) {
    const auto soonest = std::min_element(m_comingBack.begin(), m_comingBack.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    m_comingBackTimer.start(std::chrono::milliseconds(std::max<qint64>(0, soonest->second.remainingTime())));
    return;
  }
  Finish(kSucceeded);
}

// Null means that the connection never registered or has been removed. The pointer leads into the
// map and is of no use once the entry is erased, so callers look it up again after anything that
// may drop the client.
FileSender::Receiver* FileSender::Find(const TSimpleTCPServerClient& client) {
  const auto found = m_receivers.find(&client);
  return found == m_receivers.end() ? nullptr : &found->second;
}

// Compares addresses only and never reads through the argument, which may therefore point to a
// connection that is already gone. Deferred calls and the progress display depend on this.
TSimpleTCPServerClient* FileSender::FindListed(const TSimpleTCPServerClient* client) const {
  for (int index = 0; index < m_server.ClientCount(); ++index) {
    if (&m_server.Clients(index) == client) return &m_server.Clients(index);
  }
  return nullptr;
}

// The log decides by peer address, kind and text whether the message may appear now. The result
// tells the caller whether it did, which HandleRegistered uses to hold back its event too.
bool FileSender::Tell(const TSimpleTCPServerClient& client, Told kind, const QString& text) {
  if (!m_log.Pass(client.PeerAddress(), int(kind), text)) return false;
  m_console.Info(text);
  return true;
}

QJsonObject FileSender::ReceiverFields(const TSimpleTCPServerClient& client) const {
  return {{QStringLiteral("receiver"), PeerText(client.UserName())},
          {QStringLiteral("address"), QString::fromLatin1(client.Host())}};
}

// Both reports the offence and counts it against the peer. The server keeps that count and may act
// on it, so callers do this last or nearly so.
bool FileSender::Breach(TSimpleTCPServerClient& client, const QString& what) {
  Tell(client, Told::Breach, tr("The receiver %1 %2.").arg(UserText(client), what));
  return m_server.CountPeerFault(client);
}

// Sorts out a repeated registration and an unwanted plain receiver before an entry is made.
// Without an entry, whatever such a client sends later finds no Receiver and cannot start a
// transfer.
void FileSender::HandleRegistered(TSimpleTCPServerClient& client) {
  if (Find(client)) {
    Breach(client, tr("registered again"));
    return;
  }
  if (!client.Agreed(kCapStreamed) && !m_options.AllowPlain) {
    // A man in the middle could pose as a plain receiver: clear text is
    // never chosen silently.
    Tell(client, Told::Refused,
         tr("The receiver %1 is not Vilkkula: a transfer in clear text was refused (--allow-plain allows it).")
             .arg(UserText(client)));
    // After the acceptance, which leaves once this handler has returned.
    const TSimpleTCPServerClient* const refused = &client;
    // The connection may be gone when this runs, so the captured pointer serves only as a key for
    // FindListed.
    Later([this, refused] {
      if (TSimpleTCPServerClient* const listed = FindListed(refused)) {
        m_server.SendPacketToClient(*listed, pidDisconnectYou, 0, nullptr, true);
      }
    });
    return;
  }
  if (!client.Agreed(kCapPrivate)) {
    Tell(client, Told::Private, tr("The connection to the receiver %1 is not private.").arg(UserText(client)));
  }
  // Creates the entry. The upload is attached right away, as Offer chooses the protocol by whether
  // Streamed is set.
  Receiver& receiver = m_receivers[&client];
  if (client.Agreed(kCapStreamed)) StartStreamed(client, receiver);
  if (Tell(client, Told::Registered, tr("The receiver %1 registered.").arg(UserText(client)))) {
    m_console.Event(QStringLiteral("connected"), ReceiverFields(client));
  }
  // The offer must follow the acceptance on the wire, and the acceptance
  // leaves only after this handler has returned.
  const TSimpleTCPServerClient* const registered = &client;
  Later([this, registered] { Offer(registered); });
}

// Runs some time after the registration, so everything is looked up afresh: the connection may
// have left, lost its entry or not been let in.
void FileSender::Offer(const TSimpleTCPServerClient* client) {
  TSimpleTCPServerClient* const listed = FindListed(client);
  Receiver* const receiver = listed ? Find(*listed) : nullptr;
  if (!receiver || !listed->LetIn()) return;
  if (receiver->Streamed) {
    OfferEvent(*listed);
    receiver->Streamed->Offer(m_served);
    return;
  }
  if (m_size > kLargestPlainSize) {
    // The plain protocol announces sizes in 31 bits: a larger file would
    // arrive cut short and pass for whole.
    Tell(*listed, Told::Refused,
         tr("The receiver %1 is not Vilkkula and cannot take a file over 2 GiB; closing the connection.")
             .arg(UserText(*listed)));
    m_server.SendPacketToClient(*listed, pidDisconnectYou, 0, nullptr, true);
    return;
  }
  // Marks one answer as due. HandleAccepted and HandleRefused clear it as they read it, so an
  // answer without an offer, or a second one, counts as a breach.
  receiver->Offered = true;
  OfferEvent(*listed);
  m_server.OfferStream(*listed, qint32(m_size), m_name);
}

// Creates the upload and hooks its events to this object. The offer itself is left to Offer, which
// must wait for the acceptance to leave.
void FileSender::StartStreamed(TSimpleTCPServerClient& client, Receiver& receiver) {
  receiver.Streamed = NewUpload(m_server, client);
  Upload& upload = *receiver.Streamed;
  TSimpleTCPServerClient* const connection = &client;  // the upload's events come while it is listed
  upload.OnRequest = [this, connection](const ExtRequest& request, bool answersOffer) {
    HandleStreamedRequest(*connection, request, answersOffer);
  };
  upload.OnDeclined = [this, connection] {
    Tell(*connection, Told::Refused, tr("The receiver declined the file; waiting for the next."));
  };
  // The plain pointer up refers to the upload that holds this very callback, so it is valid
  // whenever the callback runs. Offset 0 is a fresh download; above 0 the text says whether the
  // beginning could be checked.
  upload.OnStarted = [this, connection, up = &upload](qint64 offset) {
    StartProgress(*connection, offset);
    Tell(*connection, Told::Accepted,
         offset > 0 ? (up->PrefixWasChecked()
                           ? tr("Continuing to send to %1 from %2; its beginning was checked.")
                           : tr("Continuing to send to %1 from %2; its beginning could not be checked."))
                          .arg(UserText(*connection))
                          .arg(offset)
                    : tr("The receiver %1 accepted the file.").arg(UserText(*connection)));
    // Brings the stall timer up to date, since there is now one more transfer to watch.
    GiveUpOnStalled();
  };
  // The token goes along as an argument because the receiver's entry may have been erased by the
  // time the end is reported.
  upload.OnEnded = [this, connection, up = &upload](Upload::End end) {
    HandleStreamedEnd(connection, end, up->ResumeToken());
  };
}

// A Vilkkula receiver is served the file by name, from where it says it
// is, once its first bytes are found to be the file's.
void FileSender::HandleStreamedRequest(TSimpleTCPServerClient& client, const ExtRequest& request, bool answersOffer) {
  Receiver* const receiver = Find(client);
  if (!receiver || !receiver->Streamed) return;
  // The check of the prefix answers through a callback, and the upload may be destroyed before
  // that. QPointer then turns null, where a plain pointer would dangle.
  const QPointer<Upload> upload = receiver->Streamed.get();
  if (!answersOffer) {
    Tell(client, Told::ResumeRequest,
         tr("%1 wants to continue the download of %2 from %3.")
             .arg(UserText(client), PeerText(request.Name))
             .arg(request.Offset));
  }
  // The comparison is on the encoded bytes, so the same name in another encoding is refused as
  // well.
  if (request.Name != m_name) {
    Tell(client, Told::ResumeAnswer, tr("The file asked for is not the file being sent; the request is refused."));
    upload->Refuse(RefuseReason::NotOffered);
    m_server.CountPeerFault(client);
    return;
  }
  // On its own, a request resumes only a transfer that broke, and only for
  // the receiver that holds its token; whoever else asks is refused, and
  // the wait for that receiver goes on.
  const bool awaited = AwaitedToken(request);
  if (!answersOffer && !awaited) {
    Tell(client, Told::ResumeAnswer,
         tr("The resume request does not come from the receiver of a broken transfer; refused."));
    upload->Refuse(RefuseReason::Declined);
    return;
  }
  // The callback gets either the hash of the checked beginning or the reason for refusing. It
  // captures the request by value, since the caller's reference ends with this method.
  upload->CheckPrefix(request, m_served, [this, upload, request](std::optional<Sha256> prefix, RefuseReason why) {
    if (!upload) return;
    if (prefix) {
      // The receiver that was waited for is back.
      if (request.ResumeToken) {
        // The wait is dropped only now that the beginning has matched. A refused request leaves
        // the entry in place, so the receiver can try again until its deadline.
        std::erase_if(m_comingBack, [&](const auto& entry) { return SameResumeToken(entry.first, *request.ResumeToken); });
      }
      upload->Start(request, m_served, std::move(*prefix));
      return;
    }
    upload->Refuse(why);
    // The refusal needs no connection here, but the message names the client, so it is skipped
    // when the connection has gone.
    if (TSimpleTCPServerClient* const client = upload->Connection()) {
      const QString text =
          why == RefuseReason::Changed
              ? tr("The receiver's partial file does not match the file being sent; the resume is refused.")
          : why == RefuseReason::Unreadable ? tr("Cannot read the file %1; the resume is refused.").arg(m_options.File)
                                            : tr(kWrongFile);
      Tell(*client, Told::ResumeAnswer, text);
    }
  }, awaited);
}

bool FileSender::AwaitedToken(const ExtRequest& request) const {
  // Compared one by one, each in full: how long the search takes tells a
  // peer nothing of the tokens.
  if (!request.ResumeToken) return false;
  // An expired entry no longer counts, even if FinishIfDone has not yet removed it.
  return std::any_of(m_comingBack.begin(), m_comingBack.end(), [&](const auto& entry) {
    return !entry.second.hasExpired() && SameResumeToken(entry.first, *request.ResumeToken);
  });
}

// Turns each way an upload can end into a message, and for a delivery also into the count, the
// event and the digest. After a disconnect the Receiver entry is already gone, so this works from
// its arguments and looks the entry up only for the delivered case.
void FileSender::HandleStreamedEnd(TSimpleTCPServerClient* client, Upload::End end, const QByteArray& token) {
  const QString who = UserText(*client);
  switch (end) {
    case Upload::End::Delivered:
      ++m_delivered;
      EndProgress(*client, true);
      Tell(*client, Told::Delivered, tr("File sent successfully! (%1)").arg(who));
      if (const Receiver* const receiver = Find(*client); receiver && receiver->Streamed) {
        // Empty when there is no digest to show. The test below then stops before touching
        // m_digestPrinted, so a later delivery with a digest is still printed.
        const QByteArray digest = receiver->Streamed->Digest();
        CompleteEvent(*client, digest);
        // As sha256sum prints it, once: the receiver found the same digest.
        if (!digest.isEmpty() && !std::exchange(m_digestPrinted, true)) {
          // The digest in hex, two spaces and the path as given on the command line, so the line
          // can be fed to a checksum tool.
          m_console.Result(QString::fromLatin1(digest.toHex()) + QStringLiteral("  ") + m_options.File);
        }
      }
      break;
    case Upload::End::Mismatch:
      Tell(*client, Told::Broken,
           tr("Sending to %1 failed: the file was damaged in transit (the checksums do not match).").arg(who));
      break;
    case Upload::End::Incomplete:
      Tell(*client, Told::Broken, tr("Sending to %1 failed: it did not get the whole file.").arg(who));
      break;
    case Upload::End::StoppedByReceiver:
      Tell(*client, Told::Stopped, tr("The receiver interrupted the download; waiting for the next."));
      break;
    case Upload::End::ReadFailed:
      Tell(*client, Told::Broken, tr("Sending to %1 stopped: reading the file %2 failed").arg(who, m_options.File));
      break;
    case Upload::End::StoppedHere:
      break;  // told by whoever stopped it
    case Upload::End::ReceiverBrokeRules:
      Breach(*client, tr("reported more of the file than it was sent"));
      break;
    case Upload::End::ConnectionLost:
      Tell(*client, Told::Lost, tr("The connection to the receiver %1 broke during the transfer.").arg(who));
      // It comes back by itself and resumes, for as long as it tries.
      if (client->Agreed(kCapAutoResume) && m_options.RetrySeconds > 0 && !token.isEmpty()) {
        // The deadline counts from the break. A second break with the same token overwrites the
        // entry and so starts the full time anew.
        m_comingBack[token] = QDeadlineTimer(std::chrono::seconds(m_options.RetrySeconds));
      }
      break;
  }
  // Reached by every kind of end; a delivery may finish the session here, and a failure may too if
  // an earlier receiver was served.
  FinishIfDone();
}

// Plain protocol only: the accepted offer is used up and the file sent from its start.
void FileSender::HandleAccepted(TSimpleTCPServerClient& client) {
  Receiver* const receiver = Find(client);
  if (!receiver) return;
  if (!std::exchange(receiver->Offered, false)) {
    Breach(client, tr("accepted a file not offered to it"));
    return;
  }
  Tell(client, Told::Accepted, tr("The receiver %1 accepted the file.").arg(UserText(client)));
  SendFrom(client, 0);
}

// Declining also uses up the offer, so a later acceptance of it is a breach.
void FileSender::HandleRefused(TSimpleTCPServerClient& client) {
  Receiver* const receiver = Find(client);
  if (!receiver || !std::exchange(receiver->Offered, false)) {
    Breach(client, tr("declined a file not offered to it"));
    return;
  }
  // A receiver that is resuming refuses the offer first.
  Tell(client, Told::Refused, tr("The receiver declined the file; waiting for the next."));
}

// Valid only during a plain transfer. The reader is released at once, and a session that only
// waited for this receiver may now end.
void FileSender::HandleStopped(TSimpleTCPServerClient& client) {
  Receiver* const receiver = Find(client);
  if (!receiver || !receiver->Sending) {
    Breach(client, tr("interrupted a download that did not exist"));
    return;
  }
  receiver->File.reset();
  receiver->Sending = false;
  Tell(client, Told::Stopped, tr("The receiver interrupted the download; waiting for the next."));
  FinishIfDone();
}

// Success only for a connection that was being sent the file lent to it and
// has had all of it handed over; any other report of completion is false.
void FileSender::HandleReceived(TSimpleTCPServerClient& client) {
  Receiver* const receiver = Find(client);
  const bool whole = receiver && receiver->Sending && client.SendStream() == receiver->File.get() &&
                     client.SentWholeStream();
  if (!whole) {
    // Erased before the kick, so that HandleDisconnected finds no entry and does not also report a
    // transfer broken by the connection.
    m_receivers.erase(&client);
    m_server.SendPacketToClient(client, pidKickYouOut, 0, nullptr, true);
    Breach(client,
           tr("reported the whole file received though it had not all been sent to it; closing the connection"));
    FinishIfDone();
    return;
  }
  receiver->Sending = false;
  receiver->File.reset();
  ++m_delivered;
  // Fills the bar to the full size before it is closed. Left to the next tick of ShowProgress, the
  // line would be dropped, as Sending is already false.
  EndProgress(client, true);
  Tell(client, Told::Delivered, tr("File sent successfully! (%1)").arg(UserText(client)));
  CompleteEvent(client, {});
  FinishIfDone();
}

// Sends the plain stream from an offset: 0 after an accepted offer, or the agreed position after a
// resume. Callers have made sure that the file fits the 31-bit sizes.
void FileSender::SendFrom(TSimpleTCPServerClient& client, qint32 offset) {
  Receiver* const receiver = Find(client);
  if (!receiver || receiver->Sending) return;  // a resume start while sending changes nothing
  receiver->File = m_source->NewReader();
  // The reader must stand at the offset before it is lent, because the server is told only how
  // many bytes to take, not where they begin.
  if (!receiver->File->seek(offset)) {
    BreakTransfer(client, tr("cannot read the file: %1 (%2)").arg(m_options.File, receiver->File->errorString()));
    return;
  }
  // Set before the send, because an error reported from within it is matched to this transfer by
  // HandleServerError through this flag.
  receiver->Sending = true;
  StartProgress(client, offset);
  // The receiver may be gone once this returns: a failed send drops it.
  try {
    // The server gets a plain pointer and the count that remains: with a size of 1000 and an
    // offset of 400 it sends 600 bytes. The entry keeps owning the reader.
    m_server.SendStream(client, receiver->File.get(), qint32(m_size - offset));
  } catch (const ComponentError& error) {
    BreakTransfer(client, tr("reading the file %1 failed: %2").arg(m_options.File, error.Message()));
  }
  // Goes through the server's own list instead of using client, so it works even if the send has
  // dropped the connection.
  GiveUpOnStalled();
}

// Ends the transfers that have been idle for the whole limit and sets the timer for the one that
// would reach it next. With a limit of 60 seconds and two receivers idle for 20 and 45, the timer
// is set to 15. It is also called directly whenever a transfer starts, to include the new one.
void FileSender::GiveUpOnStalled() {
  using namespace std::chrono;
  const milliseconds limit = seconds(m_options.TimeoutSeconds);
  milliseconds next = limit;
  bool watching = false;
  // Stalled clients are collected first and given up after the loop, since giving up can remove
  // connections and shift the indexes being walked.
  std::vector<TSimpleTCPServerClient*> stalled;
  for (int index = 0; index < m_server.ClientCount(); ++index) {
    TSimpleTCPServerClient& client = m_server.Clients(index);
    const Receiver* const receiver = Find(client);
    if (!receiver || !receiver->Busy()) continue;
    watching = true;
    // A receiver whose packet waits for room in the backlog has asked; a
    // stream that waits while its own socket holds nothing waits for others.
    const bool streaming = receiver->Streamed && receiver->Streamed->Sending();
    // Skipped after watching was set, so the timer keeps running and looks at this receiver again
    // later.
    if (receiver->Sending && client.WaitingForRoom()) continue;
    if (streaming && client.WaitingForRoom() && client.PendingSend() == 0) continue;
    // While bytes are being sent, the time since the last transfer counts. Otherwise the clock is
    // the one HandleResumeRequest started when it granted a resume, which catches a receiver that
    // never begins it.
    const milliseconds idle = receiver->Sending || streaming ? client.SinceTransfer()
                                                             : milliseconds(receiver->ResumeAccepted.elapsed());
    if (idle >= limit) {
      stalled.push_back(&client);
    } else {
      next = std::min(next, limit - idle);
    }
  }
  for (TSimpleTCPServerClient* const client : stalled) {
    if (FindListed(client)) GiveUp(*client);  // unless giving up on another dropped it
  }
  // Still true if the only busy receivers were just given up; the timer then fires once more,
  // finds none and is stopped.
  if (watching) {
    m_stallTimer.start(next);
  } else {
    m_stallTimer.stop();
  }
}

// A streaming upload only has to be stopped and clears up by itself. For the plain protocol the
// state is cleared here, whether a stream was running or a resume was granted but never started.
void FileSender::GiveUp(TSimpleTCPServerClient& client) {
  Receiver* const receiver = Find(client);
  if (!receiver) return;
  Tell(client, Told::Stalled,
       tr("The receiver %1 asked for nothing for %2 seconds; the transfer to it was ended.")
           .arg(UserText(client))
           .arg(m_options.TimeoutSeconds));
  if (receiver->Streamed && receiver->Streamed->Sending()) {
    receiver->Streamed->Stop();
    return;
  }
  const std::unique_ptr<QIODevice> reader = std::move(receiver->File);  // lent until the stop is sent
  // Cleared before the stop is sent, so that anything the stop triggers sees this receiver as no
  // longer sending.
  const bool sending = std::exchange(receiver->Sending, false);
  // Withdraws the granted resume; a start packet that arrives late is then a breach instead of a
  // new transfer.
  receiver->ResumeOffset.reset();
  // The last use of client and receiver: a failed send drops them both.
  if (sending) m_server.StopSending(client);
  FinishIfDone();
}

// Ends a plain transfer that cannot go on, while the connection stays. Without an entry it does
// nothing, so it may be called after the client was dropped.
void FileSender::BreakTransfer(const TSimpleTCPServerClient& client, const QString& reason) {
  Receiver* const receiver = Find(client);
  if (!receiver) return;
  receiver->Sending = false;
  receiver->File.reset();
  Tell(client, Told::Broken, tr("Sending to %1 stopped: %2").arg(UserText(client), reason));
  FinishIfDone();
}

// Removes the entry and then settles what the loss means. The entry goes first because
// FinishIfDone would otherwise still count this receiver as busy.
void FileSender::HandleDisconnected(const TSimpleTCPServerClient& client) {
  if (Receiver* const streamed = Find(client); streamed && streamed->Streamed) {
    // Told there, with what follows: the receiver may come back to resume.
    UploadPtr upload = std::move(streamed->Streamed);
    m_receivers.erase(&client);
    // The upload was moved out of the entry so that it survives the erase. It reports its end from
    // here, which brings HandleStreamedEnd with the resume token, and is released on return.
    upload->ConnectionLost();
    return;
  }
  const Receiver* const receiver = Find(client);
  // Both flags are read before the erase, after which the receiver pointer is no longer valid.
  const bool wasSending = receiver && receiver->Sending;
  const bool wasBusy = receiver && receiver->Busy();
  m_receivers.erase(&client);
  if (wasSending) {
    Tell(client, Told::Lost, tr("The connection to the receiver %1 broke during the transfer.").arg(UserText(client)));
  }
  // An idle receiver leaving cannot change the outcome, so the decision is repeated only if it was
  // busy.
  if (wasBusy) FinishIfDone();
}

// Passes extension packets to the upload and handles the two resume packets of the plain protocol.
// Any other packet is ignored without a message.
void FileSender::HandleUnknownPacket(TSimpleTCPServerClient& client, QBuffer& data, qint32 id) {
  if (IsExtensionPacket(id) && client.Agreed(kCapStreamed)) {
    if (Receiver* const receiver = Find(client); receiver && receiver->Streamed) {
      receiver->Streamed->HandlePacket(id, data.data());
    }
    // Extension packets stop here even if no upload took them, so they are never mistaken for
    // plain ones.
    return;
  }
  if (id == pidResumeRequest) {
    HandleResumeRequest(client, data.data());
    return;
  }
  if (id != pidResumeStart) return;
  Receiver* const receiver = Find(client);
  // The offset is present only between a granted request and its start.
  if (!receiver || !receiver->ResumeOffset) {
    Breach(client, tr("started a resume that was not agreed"));
    return;
  }
  // Taking the offset clears it, so one grant allows one start; a repeated start packet is a
  // breach.
  const qint32 offset = *std::exchange(receiver->ResumeOffset, std::nullopt);
  Tell(client, Told::Accepted, tr("Continuing to send from %1.").arg(offset));
  SendFrom(client, offset);
}

// One resume request is a receiver's right; a refused one may be a
// mistake, but ten on one connection are not.
void FileSender::HandleResumeRequest(TSimpleTCPServerClient& client, const QByteArray& payload) {
  Receiver* const receiver = Find(client);
  // A resume already granted or a transfer under way must not be replaced by a second request.
  if (!receiver || receiver->Busy()) {
    Breach(client, tr("asked to resume during a transfer"));
    return;
  }
  ResumeRequest request;
  try {
    request = DecodeResumeRequest(payload);
  } catch (const ComponentError&) {
    // The peer gets an answer even to a request that cannot be read, then the fault is counted.
    m_server.SendDataToClient(client, pidResumeFileError, 0, nullptr);
    Breach(client, tr("sent a malformed resume request"));
    return;
  }
  Tell(client, Told::ResumeRequest,
       tr("%1 wants to continue the download of %2 from %3.")
           .arg(UserText(client), PeerText(request.Name))
           .arg(request.PartialLength));
  // A wrong name is answered with a refusal, while a wrong length below gets the file error.
  if (request.Name != m_name) {
    Tell(client, Told::ResumeAnswer, tr("The file asked for is not the file being sent; the resume is refused."));
    m_server.SendDataToClient(client, pidResumeRefused, 0, nullptr);
    m_server.CountPeerFault(client);
    return;
  }
  // A partial length is valid from 0 up to one less than the size. For a file of 1000 bytes, 999
  // is resumed and 1000 is not, as nothing would be left to send. Files beyond the plain limit are
  // turned away because the answer carries the size as a qint32.
  if (request.PartialLength < 0 || request.PartialLength >= m_size || m_size > kLargestPlainSize) {
    Tell(client, Told::ResumeAnswer, tr(kWrongFile));
    m_server.SendDataToClient(client, pidResumeFileError, 0, nullptr);
    m_server.CountPeerFault(client);
    return;
  }
  // Kept until the receiver sends its start packet. The clock started next lets GiveUpOnStalled
  // withdraw the grant if that never comes.
  receiver->ResumeOffset = request.PartialLength;
  receiver->ResumeAccepted.start();
  auto answer = std::make_unique<QBuffer>();
  answer->setData(EncodeResumeAccepted(qint32(m_size)));
  answer->open(QIODevice::ReadOnly);
  // Read before the call: the buffer is moved in the same argument list, and the order in which
  // arguments are evaluated is not fixed.
  const qint32 size = qint32(answer->size());
  m_server.SendDataToClient(client, pidResumeAccepted, size, std::move(answer));
  // The stall timer must now cover this grant, even though nothing is being sent yet.
  GiveUpOnStalled();
}

// True while the server is still working on the very reader lent to it. The streams are compared
// as pointers, so another stream on the same connection does not count.
bool FileSender::StillSending(const TSimpleTCPServerClient& client, const Receiver& receiver) {
  return receiver.File && client.TransferState() == 1 && client.SendStream() == receiver.File.get();
}

// Separates three cases: the server no longer listens, which ends the session; a transfer has lost
// its stream, which ends that transfer; or neither, which is only told.
void FileSender::HandleServerError(const QString& message) {
  if (!m_server.Listen()) {
    // The listening socket itself failed, or could not start.
    Finish(kFailed, tr("cannot listen on port %1: %2").arg(m_options.Port).arg(message));
    return;
  }
  // The report does not say which connection failed. A transfer that can no
  // longer go on is where the file failed to read; a failed connection has
  // been dropped already.
  std::vector<const TSimpleTCPServerClient*> broken;
  // Gathered first and broken afterwards, because BreakTransfer changes the entries and may finish
  // the session.
  for (int index = 0; index < m_server.ClientCount(); ++index) {
    const TSimpleTCPServerClient& client = m_server.Clients(index);
    const Receiver* const receiver = Find(client);
    if (receiver && receiver->Sending && !StillSending(client, *receiver)) broken.push_back(&client);
  }
  // No transfer was hurt, so the error belongs to a connection and the session goes on.
  if (broken.empty()) {
    m_console.Info(tr("Connection error: %1").arg(message));
    return;
  }
  for (const TSimpleTCPServerClient* client : broken) {
    BreakTransfer(*client, tr("reading the file %1 failed: %2").arg(m_options.File, message));
  }
}

// The client's address serves as the key of the progress line, here and in the console. Starting
// at the offset lets a resumed download show what the receiver already has.
void FileSender::StartProgress(const TSimpleTCPServerClient& client, qint64 offset) {
  m_progressShown.insert(&client);
  m_console.StartProgress(quintptr(&client), UserText(client), m_size, offset);
  if (!m_progressTimer.isActive()) m_progressTimer.start();
}

// The erase tells whether a line was shown at all, so a second call, or one for a transfer that
// never started, has no effect.
void FileSender::EndProgress(const TSimpleTCPServerClient& client, bool whole) {
  if (m_progressShown.erase(&client) == 0) return;
  if (whole) {
    m_console.SetProgress(quintptr(&client), m_size);
    m_console.CompleteProgress(quintptr(&client));
  } else {
    m_console.DropProgress(quintptr(&client));
  }
}

// Asks each shown transfer for its position on every tick. It also clears up: a transfer that
// ended without EndProgress loses its line here, which is why the failure paths need not do it.
void FileSender::ShowProgress() {
  for (auto shown = m_progressShown.begin(); shown != m_progressShown.end();) {
    // The stored address may belong to a connection that is gone, so it is looked up before it is
    // used.
    const TSimpleTCPServerClient* const client = FindListed(*shown);
    const Receiver* const receiver = client ? Find(*client) : nullptr;
    qint64 position = -1;
    // What the receiver reports it has needs no guess of what is still on
    // the way.
    bool reported = false;
    if (receiver && receiver->Streamed && receiver->Streamed->Sending()) {
      position = receiver->Streamed->Acknowledged();
      reported = receiver->Streamed->ReceiverReports();
    } else if (receiver && receiver->Sending && receiver->File) {
      position = receiver->File->pos();
    }
    if (position < 0) {
      // Ended otherwise than whole: broken, stopped, given up or gone.
      m_console.DropProgress(quintptr(*shown));
      // Erasing returns the next element; advancing the erased iterator would be an error.
      shown = m_progressShown.erase(shown);
      continue;
    }
    // The reader's position runs ahead of what has arrived. If 1000000 bytes were read and 64000
    // are not yet acknowledged, 936000 is shown. The client is not null here, since a position of
    // 0 or more was found through it.
    const qint64 onTheWay = reported ? 0 : client->NotYetAcknowledged();
    m_console.SetProgress(quintptr(client), std::max<qint64>(position - onTheWay, 0));
    ++shown;
  }
  // StartProgress starts the timer again with the next transfer.
  if (m_progressShown.empty()) m_progressTimer.stop();
}

// The name is converted back from its encoded form, so the event shows the name as it is offered.
void FileSender::OfferEvent(const TSimpleTCPServerClient& client) {
  QJsonObject fields = ReceiverFields(client);
  fields.insert(QStringLiteral("name"), FromWindows1252(m_name));
  fields.insert(QStringLiteral("size"), m_size);
  m_console.Event(QStringLiteral("offer"), fields);
}

// The sha256 field is present in each event: null when there is no digest, as after a plain
// transfer, and hex text otherwise.
void FileSender::CompleteEvent(const TSimpleTCPServerClient& client, const QByteArray& digest) {
  QJsonObject fields = ReceiverFields(client);
  fields.insert(QStringLiteral("path"), m_options.File);
  fields.insert(QStringLiteral("size"), m_size);
  fields.insert(QStringLiteral("sha256"),
                digest.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(digest.toHex())));
  m_console.Event(QStringLiteral("complete"), fields);
}

}  // namespace vilkkula::cli
