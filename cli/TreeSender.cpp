/*
 * Serves one listed set of files and folders to receivers, each with an upload of its own, and
 * decides when the program is done. Start listens, lists the tree, then publishes the service; a
 * registered receiver gets its upload and, a turn of the event loop later, the offer. Extension
 * packets go to that upload, whose callbacks report progress and its end. Deliveries, failures and
 * receivers expected back are shared counts that FinishIfDone weighs after each end, while one
 * timer watches the running transfers for stalls.
 */
#include "TreeSender.h"

#include "AppError.h"
#include "ComponentError.h"
#include "Discovery.h"
#include "PeerText.h"
#include "PrivatePackets.h"

#include <QBuffer>
#include <QJsonObject>
#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <vector>

namespace vilkkula::cli {

namespace {

QString UserText(const TSimpleTCPServerClient& client) {
  return QStringLiteral("%1 (%2)").arg(PeerText(client.UserName()), QString::fromLatin1(client.Host()));
}

// The failed files named one by one, up to this many; the rest counted.
constexpr qsizetype kMostNamed = 20;

}  // namespace

TreeSender::TreeSender(SendOptions options, Console& console)
    : Session(console),
      m_options(std::move(options)),
      m_log([this](quint32, int, const QString& text, qint64 count) {
        // The callback reads m_log's own interval, so it must not run before the constructor has
        // finished building that member.
        m_console.Info(tr("%1 (similar messages in %2 seconds: %3)")
                           .arg(text)
                           .arg(double(m_log.Interval().count()) / 1000.0)
                           .arg(count));
      }) {
  m_server.SetPort(m_options.Port);
  m_server.SetAllowSameUserNames(false);
  m_server.SetSendPacketsImmediately(false);
  // Checksums are the one capability that depends on the options: with NoVerify set it is not
  // offered, so no connection can agree on it.
  m_server.SetExtensionCapabilities(kCapStreamed | kCapAutoResume | kCapTree | kCapPrivate |
                                    (m_options.NoVerify ? 0u : kCapSha256));
  m_server.OnExtensionAgreed = [this](TSimpleTCPServerClient& client) { m_privacy.MakePrivate(client); };
  m_comingBackTimer.setSingleShot(true);
  // A receiver expected back has run out of time; the same check then drops it and either ends the
  // program or waits for the next one.
  m_comingBackTimer.callOnTimeout(this, [this] { FinishIfDone(); });
  m_stallTimer.setSingleShot(true);
  m_stallTimer.callOnTimeout(this, [this] { GiveUpOnStalled(); });

  m_server.OnServerGetUserName = [this](TSimpleTCPServerClient& client, bool&, const QByteArray&, const QByteArray&) {
    HandleRegistered(client);
  };
  m_server.OnClientDisconnected = [this](TSimpleTCPServerm&, TSimpleTCPServerClient& client) {
    HandleDisconnected(client);
  };
  m_server.OnUnknownPacketID = [this](TSimpleTCPServerClient& client, QBuffer& data, qint32 id) {
    HandleUnknownPacket(client, data, id);
  };
  m_server.OnError = [this](TCustomSimpleSocketm&, int, int, const QString& message) { HandleServerError(message); };
  m_server.SetErrorReport([this](TCustomSimpleSocketm&, const QString& message) { HandleServerError(message); });
}

// The body runs while the members still live, which the log's callback needs: it uses m_log and
// the console.
TreeSender::~TreeSender() {
  m_server.WriteHeldBackReports();
  m_log.WriteHeldBack();
}

// Each step that fails ends the program and returns, so the service is published and the code
// shown only when there is a tree to serve. The key is prepared before listening, so no receiver
// can connect to a sender that has none.
void TreeSender::Start() {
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
  // Also covers a listen that failed without an exception. If HandleServerError has already
  // finished with the detailed message, this second Finish does nothing.
  if (!m_server.Listen()) {
    Finish(kFailed, tr("cannot listen on port %1").arg(m_options.Port));
    return;
  }
  m_console.Info(
      tr("Sending a file - IP: %1, port: %2").arg(QString::fromLatin1(m_server.LocalIP())).arg(m_server.Port()));
  m_console.Event(QStringLiteral("listening"), {{QStringLiteral("address"), QString::fromLatin1(m_server.LocalIP())},
                                                {QStringLiteral("port"), m_server.Port()}});
  // The tree is listed while a receiver starts and connects: its
  // connection waits in the backlog, and is served once the list is made,
  // as this runs before the event loop does.
  TreeScan scan = ScanTree(m_options.Paths);
  for (const TreeSkipped& skipped : scan.Skipped) {
    m_console.Info(tr("Skipping %1: %2").arg(skipped.Path, skipped.Reason));
  }
  // Checked before the scan is moved into the tree, as it is not to be read after that. Skipped
  // entries alone are no error: they are told and the rest is sent.
  if (!scan.Error.isEmpty()) {
    Finish(kUsage, scan.Error);
    return;
  }
  m_tree = ServedTree::Make(std::move(scan));
  // The limit is on the bytes of the finished offer, not on a number of files, so long names reach
  // it sooner.
  if (m_tree->Offer.size() > kTreeMaxManifestBytes) {
    Finish(kUsage, tr("too many files and folders for one transfer"));
    return;
  }
  m_totals = FilesAndSize(m_tree->Manifest.FileCount(), m_tree->Manifest.TotalSize);
  QStringList names;
  for (const QByteArray& name : m_tree->Manifest.TopNames) names << PeerText(name);
  m_console.Info(tr("To send: %1: %2").arg(m_totals, names.join(QStringLiteral(", "))));
  if (m_options.KeepServing) m_console.Info(tr("Serving receivers until Ctrl-C ends it."));
  m_privacy.ShowCode();
  StartPublishing();
}

void TreeSender::StartPublishing() {
  m_publisher = std::make_unique<ServicePublisher>();
  const auto tell = [this](const QString& note) {
    // Only a repeat of the note told last is dropped: going from published to not published and
    // back writes three lines.
    if (note == m_publishedNote) return;
    m_publishedNote = note;
    m_console.Info(note);
  };
  m_publisher->OnPublished = [tell](const QString& name) {
    tell(tr("Seen in the local network as %1.").arg(name));
  };
  m_publisher->OnNotPublished = [tell](const QString& reason) {
    tell(tr("Not seen in the local network (Avahi: %1); a receiver needs the address.").arg(reason));
  };
  // The callbacks are set before this call, so that an answer cannot come before there is someone
  // to take it.
  m_publisher->Publish(m_options.Name, PortListenedOn(m_server.Socket()));
}

// Once one receiver has everything, stopping is the normal end of serving and exits with 0; before
// that it exits with 130. Transfers still running do not change this.
void TreeSender::Interrupt() {
  if (m_delivered == 0) {
    Finish(kInterrupted, tr("interrupted"));
    return;
  }
  Finish(kSucceeded, tr("Ending; the files were sent to %1 receivers.").arg(m_delivered));
}

// Lets the log gate hold back repeats, by peer address and kind. The result tells whether the line
// was written, so that a caller can tie more to it: HandleRegistered sends its "connected" event
// only then.
bool TreeSender::Tell(const TSimpleTCPServerClient& client, Told kind, const QString& text) {
  if (!m_log.Pass(client.PeerAddress(), int(kind), text)) return false;
  m_console.Info(text);
  return true;
}

QJsonObject TreeSender::ReceiverFields(const TSimpleTCPServerClient& client) const {
  return {{QStringLiteral("receiver"), PeerText(client.UserName())},
          {QStringLiteral("address"), QString::fromLatin1(client.Host())}};
}

// Compares addresses only and never reads through the given pointer, so a pointer to a connection
// that is gone is allowed and gives null.
TSimpleTCPServerClient* TreeSender::FindListed(const TSimpleTCPServerClient* client) const {
  for (int index = 0; index < m_server.ClientCount(); ++index) {
    if (&m_server.Clients(index) == client) return &m_server.Clients(index);
  }
  return nullptr;
}

// Does no range check: the index must be below the number of manifest entries.
QString TreeSender::EntryText(quint32 index) const {
  return QString::fromUtf8(m_tree->Manifest.Entries[index].Joined());
}

void TreeSender::HandleRegistered(TSimpleTCPServerClient& client) {
  // An upload is kept until its connection ends, so an entry found here means a second
  // registration on the same connection. It is counted against the peer, and the running upload is
  // left alone.
  if (m_uploads.count(&client)) {
    Tell(client, Told::Breach, tr("The receiver %1 registered again.").arg(UserText(client)));
    m_server.CountPeerFault(client);
    return;
  }
  if (!client.Agreed(kCapStreamed | kCapTree)) {
    // A described receiver takes one file per offer, and nothing of folders.
    const bool serving = std::any_of(m_uploads.begin(), m_uploads.end(),
                                     [](const auto& entry) { return entry.second->Busy(); });
    m_console.Info(tr("The receiver %1 takes only one file at a time, not several files nor folders (it is not "
                      "Vilkkula, or not one that takes folders). Send it one file at a time: vilkkula-cli send FILE")
                       .arg(UserText(client)));
    m_server.SendPacketToClient(client, pidDisconnectYou, 0, nullptr, true);
    // Ends the program only when this receiver was all there was: no upload is busy, none was
    // delivered or failed, and the options do not ask to keep serving. Otherwise only this
    // connection is told to leave.
    if (!serving && m_delivered == 0 && m_failed == 0 && !m_options.KeepServing) {
      Finish(kUsage, tr("only one file can go to the receiver"));
    }
    return;
  }
  if (!client.Agreed(kCapPrivate)) {
    Tell(client, Told::Private, tr("The connection to the receiver %1 is not private.").arg(UserText(client)));
  }
  TreeUploadPtr& upload = m_uploads[&client];
  upload = NewTreeUpload(m_server, client);
  upload->Serve(m_tree);
  TSimpleTCPServerClient* const connection = &client;  // the upload's events come while it is listed
  upload->OnRequest = [this, connection](const TreeRequest& request, bool answersOffer) {
    // Entry 0 at offset 0 in answer to the offer is a plain acceptance, which OnStarted tells;
    // only a real continuation is told here.
    if (answersOffer && request.Offset == 0 && request.Index == 0) return;
    Tell(*connection, Told::Started,
         tr("%1 wants to continue from %2 at %3.")
             .arg(UserText(*connection))
             .arg(request.Index < m_tree->Manifest.Entries.size() ? EntryText(request.Index) : QStringLiteral("-"))
             .arg(request.Offset));
  };
  upload->OnDeclined = [this, connection] {
    Tell(*connection, Told::Refused, tr("The receiver declined the files; waiting for the next."));
  };
  upload->OnRefused = [this, connection](RefuseReason reason) {
    const QString why = reason == RefuseReason::Changed      ? tr("the file has changed, so it is not continued")
                        : reason == RefuseReason::Unreadable ? tr("the file cannot be read")
                                                             : tr("the request is not for the files being sent");
    Tell(*connection, Told::Refused, tr("The request of the receiver %1 was refused: %2.").arg(UserText(*connection), why));
    if (reason != RefuseReason::Changed) m_server.CountPeerFault(*connection);
  };
  upload->OnStarted = [this, connection](quint32 index, qint64 offset) {
    // The receiver is back, so its deadline must go, or FinishIfDone would go on waiting for it.
    // The key is the user name because a reconnect arrives as a new connection object.
    m_comingBack.erase(connection->UserName());
    Tell(*connection, Told::Started,
         index == 0 && offset == 0
             ? tr("The receiver %1 accepted: %2.").arg(UserText(*connection), m_totals)
             : tr("Continuing to send to %1 from %2 at %3.")
                   .arg(UserText(*connection),
                        index < m_tree->Manifest.Entries.size() ? EntryText(index) : QStringLiteral("-"))
                   .arg(offset));
    // Sets the stall timer anew with the uploads that are sending now.
    GiveUpOnStalled();
  };
  upload->OnSkipped = [this, connection](quint32 index, RefuseReason reason) {
    Tell(*connection, Told::Skipped,
         tr("The file %1 was not sent: %2.")
             .arg(EntryText(index), reason == RefuseReason::Unreadable ? tr("it cannot be read")
                                                                       : tr("it has changed since it was listed")));
  };
  upload->OnEnded = [this, connection](TreeUpload::End end, const std::vector<quint32>& failed) {
    HandleEnd(connection, end, failed);
  };
  if (Tell(client, Told::Registered, tr("The receiver %1 registered.").arg(UserText(client)))) {
    m_console.Event(QStringLiteral("connected"), ReceiverFields(client));
  }
  // The offer must follow the acceptance, which leaves after this handler.
  const TSimpleTCPServerClient* const registered = &client;
  // Only the address is carried over: the connection may be gone when this runs, and Offer looks
  // it up again before using it.
  Later([this, registered] { Offer(registered); });
}

void TreeSender::Offer(const TSimpleTCPServerClient* client) {
  TSimpleTCPServerClient* const listed = FindListed(client);
  // A connection that has left the list, or was not let in, gets no offer.
  if (!listed || !listed->LetIn()) return;
  const auto found = m_uploads.find(listed);
  if (found == m_uploads.end()) return;
  found->second->Offer(m_tree);
}

// Tells how a transfer ended and updates the counts that decide the exit. Only a full delivery and
// a partial failure are counted; a stopped or lost transfer leaves both counts alone, so with
// nothing else finished the program goes on waiting.
void TreeSender::HandleEnd(TSimpleTCPServerClient* client, TreeUpload::End end, const std::vector<quint32>& failed) {
  const QString who = UserText(*client);
  switch (end) {
    case TreeUpload::End::Delivered:
      ++m_delivered;
      Tell(*client, Told::Delivered, tr("Files sent successfully! (%1: %2)").arg(who, m_totals));
      {
        QJsonObject fields = ReceiverFields(*client);
        fields.insert(QStringLiteral("files"), qint64(m_tree->Manifest.FileCount()));
        fields.insert(QStringLiteral("size"), m_tree->Manifest.TotalSize);
        m_console.Event(QStringLiteral("complete"), fields);
      }
      break;
    case TreeUpload::End::SomeFailed: {
      ++m_failed;
      QStringList names;
      for (const quint32 index : failed) {
        // With 25 failed files, 20 are named and the last item reads "and 5 more"; with exactly 20
        // the loop ends before this is reached.
        if (names.size() == kMostNamed) {
          names << tr("and %1 more").arg(failed.size() - kMostNamed);
          break;
        }
        names << EntryText(index);
      }
      Tell(*client, Told::Failed,
           tr("Sending to %1 failed in part: %2 files did not arrive intact: %3")
               .arg(who)
               .arg(failed.size())
               .arg(names.join(QStringLiteral(", "))));
      break;
    }
    case TreeUpload::End::StoppedByReceiver:
      Tell(*client, Told::Failed, tr("The receiver %1 interrupted the download; waiting for the next.").arg(who));
      break;
    case TreeUpload::End::ReceiverBrokeRules:
      Tell(*client, Told::Failed,
           tr("The receiver %1 reported more than it was sent; the transfer was stopped.").arg(who));
      break;
    case TreeUpload::End::StoppedHere:
      break;  // told by whoever stopped it
    case TreeUpload::End::ConnectionLost:
      Tell(*client, Told::Lost, tr("The connection to the receiver %1 broke during the transfer.").arg(who));
      // Expected back only if the connection agreed to resume by itself and the retry time is
      // above 0. A second loss under the same name replaces the deadline, so the wait starts
      // afresh.
      if (client->Agreed(kCapAutoResume) && m_options.RetrySeconds > 0) {
        m_comingBack[client->UserName()] = QDeadlineTimer(std::chrono::seconds(m_options.RetrySeconds));
      }
      break;
  }
  FinishIfDone();
}

// Ends the program once something has been delivered or has failed in part, nothing is being sent,
// and nobody is expected back. It may be called at any time, since it does nothing while one of
// these does not hold.
void TreeSender::FinishIfDone() {
  if (m_options.KeepServing || (m_delivered == 0 && m_failed == 0)) return;
  const bool busy = std::any_of(m_uploads.begin(), m_uploads.end(),
                                [](const auto& entry) { return entry.second->Sending(); });
  if (busy) return;
  std::erase_if(m_comingBack, [](const auto& entry) { return entry.second.hasExpired(); });
  if (!m_comingBack.empty()) {
    const auto soonest = std::min_element(m_comingBack.begin(), m_comingBack.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    // Waits for the soonest deadline only. With 15 and 40 seconds left it runs after 15, drops
    // that receiver, and sets the timer for the 25 that remain.
    m_comingBackTimer.start(std::chrono::milliseconds(std::max<qint64>(0, soonest->second.remainingTime())));
    return;
  }
  // One partial failure outweighs the deliveries: three complete transfers and one failed still
  // exit with 1.
  if (m_failed > 0) {
    Finish(kFailed, tr("not every file arrived intact"));
    return;
  }
  Finish(kSucceeded);
}

void TreeSender::HandleDisconnected(const TSimpleTCPServerClient& client) {
  const auto found = m_uploads.find(&client);
  if (found == m_uploads.end()) return;
  // Taken out of the map before it is told, so that a FinishIfDone that follows no longer sees it
  // as sending. The local pointer keeps the upload alive until its handling has returned.
  TreeUploadPtr upload = std::move(found->second);
  m_uploads.erase(found);
  upload->ConnectionLost();  // told there, with what follows
}

void TreeSender::HandleUnknownPacket(TSimpleTCPServerClient& client, QBuffer& data, qint32 id) {
  // Packets outside the extension, or from a connection that did not agree to streaming, are
  // dropped without a word.
  if (!IsExtensionPacket(id) || !client.Agreed(kCapStreamed)) return;
  const auto found = m_uploads.find(&client);
  if (found != m_uploads.end()) found->second->HandlePacket(id, data.data());
}

// Ends transfers whose receiver has taken nothing for the limit, then sets the timer for the next
// that could reach it. Stalled uploads are gathered first and stopped after the walk, because
// stopping can run callbacks and the map must not change under the loop.
void TreeSender::GiveUpOnStalled() {
  using namespace std::chrono;
  const milliseconds limit = seconds(m_options.TimeoutSeconds);
  milliseconds next = limit;
  bool watching = false;
  std::vector<TreeUpload*> stalled;
  for (const auto& [client, upload] : m_uploads) {
    if (!upload->Sending()) continue;
    // Set before the waiting streams are passed over, so they keep the timer running and are
    // looked at again.
    watching = true;
    // A stream that waits while its own socket holds nothing waits for others.
    if (client->WaitingForRoom() && client->PendingSend() == 0) continue;
    const milliseconds idle = client->SinceTransfer();
    if (idle >= limit) {
      stalled.push_back(upload.get());
    } else {
      // With a limit of 30 seconds and an upload idle for 20, the next look comes in 10; the
      // shortest such rest wins.
      next = std::min(next, limit - idle);
    }
  }
  for (TreeUpload* const upload : stalled) {
    const QPointer<TreeUpload> alive(upload);
    if (TSimpleTCPServerClient* const client = upload->Connection()) {
      Tell(*client, Told::Stalled,
           tr("The receiver %1 took nothing for %2 seconds; the transfer to it was ended.")
               .arg(UserText(*client))
               .arg(m_options.TimeoutSeconds));
    }
    if (alive) upload->Stop();
  }
  // If each sending upload was just stopped, the timer still runs once more; that pass finds
  // nothing to watch and stops it.
  if (watching) {
    m_stallTimer.start(next);
  } else {
    m_stallTimer.stop();
  }
  if (!stalled.empty()) FinishIfDone();
}

void TreeSender::HandleServerError(const QString& message) {
  // Whether the server still listens tells the two cases apart: without a listening port the
  // program ends, while trouble on one connection is only told and serving goes on.
  if (!m_server.Listen()) {
    Finish(kFailed, tr("cannot listen on port %1: %2").arg(m_options.Port).arg(message));
    return;
  }
  m_console.Info(tr("Connection error: %1").arg(message));
}

}  // namespace vilkkula::cli
