#include "FileReceiver.h"

#include "AppError.h"
#include "CodePrompt.h"
#include "ComponentError.h"
#include "ExtensionPackets.h"
#include "ProgressReport.h"
#include "FileUnit.h"
#include "InterruptWatcher.h"
#include "PeerText.h"
#include "ProgressBoard.h"
#include "ResumePackets.h"
#include "ResumeTokenFile.h"
#include "WinSockErrors.h"
#include "Windows1252.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonValue>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>

namespace vilkkula::cli {

namespace {

// How long a finished receiver waits for its last answer to be delivered
// before it closes the connection (a hard close would discard it).
constexpr int kDeliveryWaitMs = 5000;
constexpr int kDeliveryPollMs = 10;
// How long Ctrl-C waits for the next packet, on which the stop request rides.
constexpr int kStopWaitMs = 3000;
constexpr int kMsPerSecond = 1000;

const char* const kResumeFileError =
    QT_TRANSLATE_NOOP("vilkkula::cli::FileReceiver",
                      "File error! Either you have downloaded the whole file or the sender does not know the file.");

bool Exists(const QString& path) {
  struct stat status {};
  return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

// Moves a partial file out of the way of a download that starts again from
// zero, without replacing anything: the new name, or empty when none was free.
QString SetAside(const QString& path) {
  for (int attempt = 1; attempt <= 16; ++attempt) {
    const QString aside = path + (attempt == 1 ? QStringLiteral(".old") : QStringLiteral(".old%1").arg(attempt));
    if (::renameat2(AT_FDCWD, QFile::encodeName(path).constData(), AT_FDCWD, QFile::encodeName(aside).constData(),
                    RENAME_NOREPLACE) == 0) {
      return aside;
    }
    if (errno != EEXIST) return {};
  }
  return {};
}

// The name a partial file is asked for by: NAME for a NAME.part, which is
// how this program keeps a download in a folder until it is whole.
QString ResumedName(const QString& path) {
  static const QString kPart = QStringLiteral(".part");
  QString name = QFileInfo(path).fileName();
  if (name.size() > kPart.size() && name.endsWith(kPart)) name.chop(kPart.size());
  return name;
}

}  // namespace

FileReceiver::FileReceiver(ReceiveOptions options, Console& console)
    : Session(console),
      m_options(std::move(options)),
      m_silence(
          m_options.TimeoutSeconds * kMsPerSecond, [this] { return m_client.Socket(); },
          [this] { HandleSilence(); }) {
  m_client.SetUserName(ToWindows1252(m_options.User));
  m_client.SetRoom(ToWindows1252(m_options.Room));
  m_client.SetSendPacketsImmediately(false);
  // With a Vilkkula sender: streamed, checked unless asked not to, resumed
  // by itself unless retries are off, and private unless the environment
  // says VILKKULA_PRIVATE=off (the benchmarks' transfer without privacy;
  // the receiver then says the connection is not private).
  const bool privateOff = qgetenv("VILKKULA_PRIVATE") == "off";
  m_client.SetExtensionCapabilities(kCapStreamed | kCapTree | kCapProgress | (privateOff ? 0u : kCapPrivate) |
                                    (m_options.NoVerify ? 0u : kCapSha256) |
                                    (m_options.RetrySeconds > 0 ? kCapAutoResume : 0u));
  SetUpTree();
  m_client.OnExtensionAgreed = [this](TSimpleTCPServerClient& connection) { MakePrivate(connection); };
  m_reconnection.SetLimit(std::chrono::seconds(m_options.RetrySeconds));
  m_reconnection.OnAttempt = [this](int attempt) { Reconnect(attempt); };
  // A sender that keeps the connection but brings no progress is left, and
  // the break that follows ends the attempts.
  m_reconnection.OnStalled = [this] {
    if (m_phase != Phase::Receiving || !m_streamed.Running() || !m_client.ConnectRequested()) return;
    m_console.Info(tr("The download has not progressed in %1 seconds; closing the connection.").arg(m_options.RetrySeconds));
    m_client.SetConnected(false);
  };
  m_reconnection.OnGaveUp = [this] {
    Fail(tr("the connection to the sender broke and did not come back in %1 seconds").arg(m_options.RetrySeconds) +
         PartialNote());
  };
  m_streamed.OnOffer = [this](const ExtOffer& offer) { HandleStreamedOffer(offer); };
  m_streamed.OnStarted = [this](qint64 offset, qint64 size) { HandleStreamedStart(offset, size); };
  m_streamed.OnData = [this](qint64 count) {
    m_reconnection.Advanced(m_streamed.Have(), m_streamed.Size());
    m_console.AdvanceProgress(count);
  };
  m_streamed.OnEnded = [this](vilkkula::Download::End end) { HandleStreamedEnd(end); };
  // Kept beside the partial file, so that --resume after a restart goes on
  // unasked too.
  m_streamed.OnResumeToken = [this](const QByteArray& token) {
    if (m_file && m_file->IsRegular()) KeepResumeToken(m_file->Path(), {m_streamed.Name(), token});
  };

  m_client.OnConnected = [this](TCustomSimpleSocketm&) {
    m_console.Info(tr("Connected to the sender %1 on port %2.").arg(m_host).arg(m_port));
  };
  m_client.OnDisconnected = [this](TCustomSimpleSocketm&) { HandleDisconnected(); };
  m_client.OnServerAccept = [this](TCustomSimpleSocketm&) {
    if (!m_client.Agreed(kCapPrivate) && !AcceptNotPrivate()) return;
    if (m_reconnection.Active()) {
      if (!m_client.Agreed(kCapStreamed | kCapAutoResume)) {
        Fail(tr("the sender reconnected to does not continue the download by itself") + PartialNote());
        return;
      }
      if (m_tree.Unfinished()) {
        m_console.Info(tr("The connection is back; asking to continue %1.").arg(TreePositionText()));
        m_tree.Resume();
        return;
      }
      m_console.Info(tr("The connection is back; asking to continue from %1.").arg(m_streamed.Have()));
      // What was only counted is hashed from the file, so that the sender
      // can check it.
      if (!m_streamed.Hash().CoversBytes() && m_file && m_file->IsRegular()) {
        RequestFromWhatIsThere(m_requestedName);
      } else {
        RequestStreamed(m_requestedName, m_streamed.Hash());
      }
      return;
    }
    if (m_phase != Phase::Registering) return;
    m_phase = Phase::Waiting;
    m_silence.Disarm();
    m_console.Event(QStringLiteral("connected"), {{QStringLiteral("host"), m_host}, {QStringLiteral("port"), m_port}});
    // A manifest of several files comes in one packet.
    if (m_client.Agreed(kCapTree)) m_client.AllowFramesUpTo(kTreeMaxManifestBytes + kFrameHeaderSize);
    if (m_options.Resume.isEmpty()) return;
    if (SenderIsVilkkula()) {
      RequestFromWhatIsThere(ToWindows1252(ResumedName(m_options.Resume)));
    } else {
      SendResumeRequest();
    }
  };
  const auto refusal = [this](const QString& message) {
    return [this, message](TCustomSimpleSocketm&) { Fail(message); };
  };
  m_client.OnServerNameInUse = refusal(tr("the sender refused the registration: the user name is already in use"));
  m_client.OnServerNotLetIn = refusal(tr("the sender did not let this receiver in"));
  m_client.OnServerDisconnectYou = refusal(tr("the sender closed the connection"));
  m_client.OnServerDisconnectAll = refusal(tr("the sender closed the connection"));
  m_client.OnServerKickYouOut = refusal(tr("the sender closed the connection"));
  m_client.OnLaggedOut = refusal(tr("the sender closed the connection"));
  m_client.OnServerStopSendingStream = [this](TCustomSimpleSocketm&) { HandleSenderStopped(); };
  m_client.OnNewStreamComing = [this](qint32 size, const QByteArray& info, bool& accept, qint32& packetSize) {
    HandleOffer(size, info, accept, packetSize);
  };
  m_client.OnPacketCome = [this](QBuffer& data, qint32) { HandlePacket(data.data()); };
  m_client.OnStreamReceived = [this](qint64, const QByteArray&) { HandleComplete(); };
  m_client.OnUnknownPacketID = [this](QBuffer& data, qint32 id) { HandleUnknownPacket(data, id); };
  // While reconnecting, a failed attempt is the next attempt's business.
  m_client.OnError = [this](TCustomSimpleSocketm&, int socket, int code, const QString& message) {
    if (m_reconnection.Active()) return;
    // A name that does not resolve reaches the component as a bad address,
    // which tells the user nothing.
    if (socket == kNoSocket && code == wsa::BadAddress && m_phase == Phase::Registering) {
      Fail(tr("host not found: %1").arg(m_host));
      return;
    }
    Fail(tr("connection error: %1").arg(message) + PartialNote());
  };
  m_client.SetErrorReport([this](TCustomSimpleSocketm&, const QString& message) {
    if (m_reconnection.Active()) return;
    Fail(message);
  });

  m_deliveryTimer.setInterval(kDeliveryPollMs);
}

void FileReceiver::MakePrivate(TSimpleTCPServerClient& connection) {
  if (!connection.Agreed(kCapPrivate)) return;
  PrivateParty party;
  party.Name = MakePrivateName({});
  party.Pairs = m_pairs;
  party.Code = [this] {
    if (m_code.isEmpty()) m_code = AskCode(tr("Code: "));
    return m_code;
  };
  party.OnOutcome = [this](const PrivateOutcome& outcome) { HandlePrivacy(outcome); };
  connection.SetByteFilter(std::make_unique<PrivateChannel>(std::move(party), m_host.toLatin1()));
}

void FileReceiver::HandlePrivacy(const PrivateOutcome& outcome) {
  using Kind = PrivateOutcome::Kind;
  const QString name = ShowablePeerText(QString::fromUtf8(outcome.PeerName));
  switch (outcome.What) {
    case Kind::Private:
      m_console.Info(outcome.WithCode
                         ? tr("The connection to the sender %1 is private, keyed with the code; the pair is remembered.").arg(name)
                         : tr("The connection to the sender %1 is private (a remembered pair).").arg(name));
      if (!outcome.Detail.isEmpty()) m_console.Info(tr("The pair could not be remembered: %1").arg(outcome.Detail));
      return;
    case Kind::WrongCode:
      Finish(kFailed, tr("wrong code: the sender %1 did not take it; nothing was received").arg(name));
      return;
    case Kind::NoCode:
      Finish(kUsage, tr("the sender %1 asks for a code: give it in the environment variable VILKKULA_CODE or receive "
                            "in a terminal")
                         .arg(name));
      return;
    case Kind::ChangedKey:
      Finish(kFailed, tr("the sender %1 came with another key than the remembered pair: the connection was refused. If "
                             "the computer was installed again, forget the pair: vilkkula-cli pairs --forget %1")
                          .arg(name));
      return;
    case Kind::PeerRefused:
      Finish(kFailed,
             outcome.PeerReason == qint32(PrivateRefusal::ChangedKey)
                 ? tr("the sender %1 remembers this receiver with another key and refused the connection").arg(name)
             : outcome.PeerReason == qint32(PrivateRefusal::NotPaired)
                 ? tr("the sender %1 does not remember this pair; forget it (vilkkula-cli pairs --forget %1) and give "
                    "the code")
                       .arg(name)
                 : tr("the sender %1 refused the private connection (%2)").arg(name).arg(outcome.PeerReason));
      return;
    case Kind::NotPaired:
    case Kind::PairBroken:
    case Kind::Malformed:
    case Kind::Broken:
      Finish(kFailed, tr("the private connection to the sender %1 failed: %2").arg(name, outcome.Detail) +
                          PartialNote());
      return;
  }
}

bool FileReceiver::AcceptNotPrivate() {
  const std::optional<RememberedPeer> paired = m_pairs->FindByAddress(m_host.toLatin1());
  if (paired) {
    // A remembered pair always makes its connections private: this is
    // someone else, or someone in between who took the privacy away.
    Finish(kFailed, tr("the sender at %1 does not make the connection private, though the pair %2 is remembered "
                           "there: the connection was refused")
                        .arg(m_host, ShowablePeerText(QString::fromUtf8(paired->Name))));
    return false;
  }
  m_console.Info(tr("The connection to the sender %1 is not private.").arg(m_host));
  return true;
}

void FileReceiver::Start() {
  if (!m_options.Resume.isEmpty()) {
    OpenedFile partial = DownloadFile::OpenForAppending(m_options.Resume);
    if (!partial.File) {
      Finish(kFailed, partial.Error);
      return;
    }
    m_file = std::move(partial.File);
    if (const auto kept = KeptResumeTokenOf(m_options.Resume)) m_streamed.SetResumeToken(kept->Name, kept->Token);
    // A NAME.part is NAME once whole, unless a NAME is there already.
    const QString name = ResumedName(m_options.Resume);
    const QString finalPath = QFileInfo(m_options.Resume).dir().filePath(name);
    if (name != QFileInfo(m_options.Resume).fileName() && (m_options.Overwrite || !Exists(finalPath))) {
      m_finalPath = finalPath;
    }
  }
  // An IPv4 address is used as it is; anything else may be a sender's name.
  in_addr address{};
  if (::inet_pton(AF_INET, m_options.Host.toLatin1().constData(), &address) == 1) {
    Connect(m_options.Host, m_options.Port);
    return;
  }
  FindSender();
}

void FileReceiver::FindSender() {
  m_search = std::make_unique<SenderSearch>(m_options.WaitSeconds);
  m_search->OnDone = [this](const std::vector<FoundSender>& senders) { HandleFound(senders); };
  m_search->OnUnavailable = [this](const QString& reason) {
    if (m_options.Host.isEmpty()) {
      Finish(kFailed, SearchUnavailableText(reason) + tr("; give the sender's address with --host"));
      return;
    }
    Connect(m_options.Host, m_options.Port);  // a host name, then
  };
  if (m_options.Host.isEmpty()) {
    m_search->OnSearching = [this] { m_console.Info(tr("Looking for senders in the local network...")); };
  }
  m_search->Start(m_options.Host);
}

void FileReceiver::HandleFound(const std::vector<FoundSender>& senders) {
  if (!m_options.Host.isEmpty()) {
    if (const std::optional<FoundSender> named = FindNamed(senders, m_options.Host)) {
      Connect(named->Address, named->Port);
    } else {
      Connect(m_options.Host, m_options.Port);  // no sender of that name: a host name, then
    }
    return;
  }
  if (senders.empty()) {
    Finish(kFailed, tr("no sender found in the local network in %n s; give the sender's address with --host", nullptr,
                       m_options.WaitSeconds));
    return;
  }
  if (CountNames(senders) > 1) {
    m_console.Info(tr("Several senders found in the local network:"));
    for (const FoundSender& sender : senders) {
      m_console.Info(QStringLiteral("%1\t%2\t%3").arg(sender.Name, sender.Address).arg(sender.Port));
    }
    Finish(kUsage, tr("choose the sender with --host NAME"));
    return;
  }
  const FoundSender& sender = senders.front();
  m_console.Info(tr("Found the sender %1.").arg(sender.Name));
  Connect(sender.Address, sender.Port);
}

FileReceiver::~FileReceiver() {
  // A file this download created and never wrote a byte to is no partial
  // file to continue.
  if (m_file && m_createdHere && ExitCode() != kSucceeded && m_file->IsRegular() && m_file->Size() == 0 &&
      m_file->StillAtPath()) {
    const QString path = m_file->Path();
    ::unlink(QFile::encodeName(path).constData());
    // Nothing came in its place: the partial file from before is back.
    if (!m_asidePath.isEmpty()) {
      ::renameat2(AT_FDCWD, QFile::encodeName(m_asidePath).constData(), AT_FDCWD, QFile::encodeName(path).constData(),
                  RENAME_NOREPLACE);
    }
  }
}

bool FileReceiver::StartAgainFromZero(const QString& partPath) {
  m_file.reset();
  m_asidePath = SetAside(partPath);
  if (m_asidePath.isEmpty()) return false;
  OpenedFile created = DownloadFile::CreateUnderPeerName(partPath, false);
  if (!created.File) return false;
  m_file = std::move(created.File);
  m_createdHere = true;
  return true;
}

void FileReceiver::Connect(const QString& host, quint16 port) {
  // The search is over; its connection to the daemon need not last the download.
  if (m_search) Later([this] { m_search.reset(); });
  m_host = host;
  m_port = port;
  m_client.SetHost(ToWindows1252(host));
  m_client.SetPort(port);
  m_console.Info(tr("Connecting to %1 port %2...").arg(m_host).arg(m_port));
  m_silence.Arm();
  try {
    m_client.SetConnected(true);
  } catch (const ComponentError& error) {
    Finish(kFailed, error.Message());
  }
}

void FileReceiver::Fail(const QString& message) {
  if (m_phase == Phase::Received) {
    FinishReceived();
    return;
  }
  Finish(kFailed, message);
}

QString FileReceiver::PartialNote() const {
  if (!m_file || !m_file->IsRegular()) return {};  // a device or a pipe keeps nothing to continue
  if (m_createdHere && m_file->Size() == 0) return {};  // removed as the program ends
  const QString sizes = m_expectedSize > 0 ? tr("%1 / %2 bytes").arg(m_file->Size()).arg(m_expectedSize)
                                           : tr("%1 bytes").arg(m_file->Size());
  if (!m_finalPath.isEmpty()) {
    return tr("; the unfinished file was kept: %1 (%2); receiving again into the same folder continues it")
        .arg(m_file->Path(), sizes);
  }
  return tr("; the partial file was kept: %1 (%2); the download can be continued with --resume")
      .arg(m_file->Path(), sizes);
}

void FileReceiver::Interrupt() {
  if (m_phase == Phase::Received) {
    FinishReceived();
    return;
  }
  if (m_phase != Phase::Receiving || m_reconnection.Active()) {
    Finish(kInterrupted, tr("interrupted") + (m_phase == Phase::Waiting ? QString() : PartialNote()));
    return;
  }
  if (m_interrupted) return;
  m_interrupted = true;
  if (m_streamed.Running()) {
    m_streamed.Stop();  // it ends at once; what is still on its way is dropped
    return;
  }
  if (m_tree.Running()) {
    m_tree.Stop();
    return;
  }
  m_client.RequestStopReceiving();
  m_console.Info(tr("Interrupting; asking the sender to stop..."));
  QTimer::singleShot(kStopWaitMs, this, [this] { Finish(kInterrupted, tr("interrupted") + PartialNote()); });
}

void FileReceiver::HandleSilence() {
  // A sender gone silent breaks the connection as a reset would: a download
  // that resumes by itself tries again, and so does an attempt that hangs.
  if (m_reconnection.Active() ||
      ((m_streamed.Running() || m_tree.Running()) && m_resumesByItself && m_reconnection.Enabled())) {
    m_console.Info(tr("Nothing has come from the sender for %1 seconds; reconnecting.").arg(m_options.TimeoutSeconds));
    if (m_client.ConnectRequested()) {
      m_client.SetConnected(false);
    } else {
      m_reconnection.Broken();
    }
    return;
  }
  Fail(tr("nothing has come from the sender for %1 seconds; giving up").arg(m_options.TimeoutSeconds) + PartialNote());
}

OpenedFile FileReceiver::OpenTarget(const QByteArray& offeredName) const {
  if (!QFileInfo(m_options.Output).isDir()) return DownloadFile::CreateAt(m_options.Output);
  const QString name = SafeFileName(FromWindows1252(offeredName));
  if (name.isEmpty()) {
    return {nullptr, tr("the offered file's name will not do: \"%1\"").arg(PeerText(offeredName))};
  }
  return DownloadFile::CreateUnderPeerName(QDir(m_options.Output).filePath(name), m_options.Overwrite);
}

void FileReceiver::HandleOffer(qint32 streamSize, const QByteArray& dataInfo, bool& accept, qint32& packetSize) {
  const QString name = PeerText(dataInfo);
  if (m_phase != Phase::Waiting || !m_options.Resume.isEmpty()) {
    m_console.Info(tr("Declining the offer: %1").arg(name));  // resuming, or one file is enough
    return;
  }
  m_console.Info(tr("A new file to download: Size: %1 Name: %2").arg(SizeToText(streamSize), name));
  m_console.Event(QStringLiteral("offer"),
                  {{QStringLiteral("name"), FromWindows1252(dataInfo)}, {QStringLiteral("size"), streamSize}});
  if (streamSize < 0) {
    Fail(tr("invalid file size: %1").arg(streamSize));
    return;
  }
  OpenedFile target = OpenTarget(dataInfo);
  if (!target.File) {
    Fail(target.Error);
    return;
  }
  m_file = std::move(target.File);
  m_createdHere = QFileInfo(m_options.Output).isDir();
  m_console.Info(tr("Saving: %1").arg(m_file->Path()));
  StartReceiving(streamSize, 0);
  accept = true;
  packetSize = m_options.PacketSize;
}

void FileReceiver::StartReceiving(qint64 expectedSize, qint64 already) {
  m_expectedSize = expectedSize;
  m_phase = Phase::Receiving;
  m_silence.Arm();
  m_console.StartProgress(expectedSize, already);
}

void FileReceiver::HandlePacket(const QByteArray& payload) {
  if (m_phase == Phase::Received) return;  // a stray packet after the whole file
  // Raised, so that the endpoint neither asks for more nor reports the
  // stream complete: the sender must not believe the file arrived.
  if (m_phase != Phase::Receiving) {
    throw ComponentError(tr("the sender sent file data before a transfer was agreed; nothing was written to the file") +
                         PartialNote());
  }
  // Ctrl-C must also end a write that waits for a pipe nobody reads.
  const auto interrupted = [this] { return m_interrupted || InterruptWatcher::Pending(); };
  if (const QString reason = m_file->Write(payload, interrupted); !reason.isEmpty()) {
    if (interrupted()) {
      Finish(kInterrupted, tr("interrupted") + PartialNote());
      return;
    }
    throw ComponentError(tr("writing to the file failed: %1 (%2)").arg(m_file->Path(), reason) + PartialNote());
  }
  // Counted rather than asked of the file: no system call per packet.
  m_console.AdvanceProgress(payload.size());
  if (m_interrupted) {
    // The stop request leaves with the answer to this packet.
    Later([this] {
      if (m_phase == Phase::Receiving && m_client.TransferState() == 0) {
        Finish(kInterrupted, tr("interrupted") + PartialNote());
      }
    });
  }
}

bool FileReceiver::CloseReceivedFile() {
  const QString path = m_file->Path();
  if (m_file->IsRegular() && !m_file->StillAtPath()) {
    Finish(kFailed, tr("the file was removed or replaced while it was received: %1").arg(path));
    return false;
  }
  if (const QString reason = m_file->Close(); !reason.isEmpty()) {
    Finish(kFailed, tr("closing the file failed: %1 (%2)").arg(path, reason));
    return false;
  }
  return true;
}

void FileReceiver::HandleComplete() {
  if (m_phase != Phase::Receiving) return;  // stray data before or after the file completes nothing
  m_silence.Disarm();
  // Counted: standard output or a device holds no size to ask for.
  const qint64 size = m_file->Length();
  const QString path = m_file->Path();
  if (!CloseReceivedFile()) return;
  if (size > m_expectedSize) {
    Finish(kFailed, tr("the sender sent more than it announced: %1 (%2 bytes, announced %3)")
                        .arg(path)
                        .arg(size)
                        .arg(m_expectedSize));
    return;
  }
  if (size < m_expectedSize) {
    Finish(kFailed, tr("the file is incomplete: %1 (%2 / %3 bytes)").arg(path).arg(size).arg(m_expectedSize));
    return;
  }
  QString savedAt = path;
  if (!m_finalPath.isEmpty()) {
    if (const QString reason = m_file->MoveTo(m_finalPath, m_options.Overwrite); !reason.isEmpty()) {
      Finish(kFailed, tr("cannot rename the finished file to %1 (%2); it is kept as %3")
                          .arg(m_finalPath, reason, path));
      return;
    }
    savedAt = m_finalPath;
  }
  m_phase = Phase::Received;
  m_console.CompleteProgress();
  m_console.Info(tr("File received: %1").arg(savedAt));
  m_console.Event(
      QStringLiteral("complete"),
      {{QStringLiteral("path"), savedAt}, {QStringLiteral("size"), size}, {QStringLiteral("sha256"), QJsonValue()}});
  WaitForDelivery();
}

void FileReceiver::HandleSenderStopped() {
  if (m_phase != Phase::Receiving) return;  // nothing of ours was being sent
  Fail(tr("the sender stopped sending in the middle of the file") + PartialNote());
}

void FileReceiver::FinishReceived() { Finish(m_receivedCode, m_receivedMessage); }

// The completion report to the sender must reach it before this side goes:
// closing resets the connection and would discard it while still queued.
void FileReceiver::WaitForDelivery() {
  const QDeadlineTimer deadline(kDeliveryWaitMs);
  connect(&m_deliveryTimer, &QTimer::timeout, this, [this, deadline] {
    int unacknowledged = 0;
    const int socket = m_client.Socket();
    const bool delivered = socket < 0 || (::ioctl(socket, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0);
    if (delivered || deadline.hasExpired()) FinishReceived();
  });
  m_deliveryTimer.start();
}

void FileReceiver::HandleDisconnected() {
  if (m_phase == Phase::Received) {
    FinishReceived();
    return;
  }
  const bool streaming = m_streamed.Running() || m_tree.Running();
  if (m_streamed.Running()) m_streamed.ConnectionLost();
  if (m_tree.Running()) m_tree.ConnectionLost();
  if (m_reconnection.Active()) {
    m_silence.Disarm();
    m_reconnection.Broken();
    return;
  }
  if (streaming && m_resumesByItself && m_reconnection.Enabled() && !m_interrupted) {
    StartReconnecting();
    return;
  }
  // An error report or the server's own reason may follow in this same
  // handling; they speak first.
  Later([this] { Fail(tr("the connection to the sender broke") + PartialNote()); });
}

void FileReceiver::SendResumeRequest() {
  const ResumeRequest request{qint32(m_file->Size()), ToWindows1252(ResumedName(m_options.Resume))};
  m_console.Info(tr("Asking to continue the download of %1 from %2.")
                     .arg(ResumedName(m_options.Resume))
                     .arg(request.PartialLength));
  auto payload = std::make_unique<QBuffer>();
  payload->setData(EncodeResumeRequest(request));
  payload->open(QIODevice::ReadOnly);
  const qint32 size = qint32(payload->size());
  m_client.SendDataToServer(pidResumeRequest, size, std::move(payload));
}

void FileReceiver::HandleUnknownPacket(const QBuffer& data, qint32 id) {
  if (IsExtensionPacket(id) && SenderIsVilkkula()) {
    if (m_tree.Owns(id)) {
      m_tree.HandlePacket(id, data.data());
    } else {
      m_streamed.HandlePacket(id, data.data());
    }
    return;
  }
  // Only the answer to this receiver's own resume request means anything.
  if (m_options.Resume.isEmpty() || m_phase != Phase::Waiting) return;
  switch (id) {
    case pidResumeAccepted:
      HandleResumeAccepted(data.data());
      break;
    case pidResumeRefused:
      Fail(tr("The sender will not continue the download."));
      break;
    case pidResumeFileError:
      Fail(tr(kResumeFileError));
      break;
    default:
      break;
  }
}

void FileReceiver::HandleResumeAccepted(const QByteArray& payload) {
  qint32 totalSize = 0;
  try {
    totalSize = DecodeResumeAccepted(payload);
  } catch (const ComponentError&) {
    Fail(tr("the sender's answer to the resume request was malformed"));
    return;
  }
  const qint64 partial = m_file->Size();
  if (totalSize <= partial) {
    Fail(tr(kResumeFileError));
    return;
  }
  m_console.Info(tr("The sender agreed to continue the download."));
  StartReceiving(totalSize, partial);
  // pidResumeStart first: once the client is receiving, it would be held
  // back until the very transfer it starts had ended. No data can arrive
  // before the client is ready, as both happen in this one handling.
  m_client.SendDataToServer(pidResumeStart, 0, nullptr);
  m_client.PrepareToReceive(qint32(totalSize - partial));
}

}  // namespace vilkkula::cli

namespace vilkkula::cli {

// --- With a Vilkkula sender ----------------------------------------------------

void FileReceiver::HandleStreamedOffer(const ExtOffer& offer) {
  const QString name = PeerText(offer.Name);
  // The file being resumed, offered: the request for the rest answers the
  // offer, as a sender that offers takes it without asking anyone.
  if (!m_options.Resume.isEmpty() && m_phase != Phase::Received &&
      offer.Name == ToWindows1252(ResumedName(m_options.Resume))) {
    return;
  }
  if (m_phase != Phase::Waiting || !m_options.Resume.isEmpty()) {
    m_console.Info(tr("Declining the offer: %1").arg(name));  // resuming, or one file is enough
    m_streamed.Decline();
    return;
  }
  m_console.Info(tr("A new file to download: Size: %1 Name: %2").arg(SizeText(offer.Size), name));
  m_console.Event(QStringLiteral("offer"),
                  {{QStringLiteral("name"), FromWindows1252(offer.Name)}, {QStringLiteral("size"), offer.Size}});
  const auto refuse = [this](const QString& why) {
    m_streamed.Decline();
    Fail(why);
  };
  m_requestedName = offer.Name;
  if (!QFileInfo(m_options.Output).isDir()) {
    OpenedFile target = DownloadFile::CreateAt(m_options.Output);
    if (!target.File) return refuse(target.Error);
    m_file = std::move(target.File);
    m_console.Info(tr("Saving: %1").arg(m_file->Path()));
    RequestStreamed(offer.Name, Sha256());
    return;
  }
  // Into a folder the file goes as NAME.part until it has all come and been
  // checked: an incomplete file never looks complete. A NAME.part from
  // before is continued.
  const QString safeName = SafeFileName(FromWindows1252(offer.Name));
  if (safeName.isEmpty()) return refuse(tr("the offered file's name will not do: \"%1\"").arg(name));
  const QString finalPath = QDir(m_options.Output).filePath(safeName);
  if (!m_options.Overwrite && Exists(finalPath)) {
    return refuse(tr("the file already exists: %1; replace it with --overwrite").arg(finalPath));
  }
  const QString partPath = finalPath + QStringLiteral(".part");
  m_finalPath = finalPath;
  // Continued only where its first bytes can be checked: a sender that
  // agreed on SHA-256 checks them. Otherwise it is kept aside, and the file
  // comes from its start.
  if (Exists(partPath) && !m_client.Agreed(kCapSha256)) {
    if (!StartAgainFromZero(partPath)) {
      return refuse(tr("cannot move the unfinished file %1 aside").arg(partPath));
    }
    m_console.Info(tr("The sender does not check the start of the unfinished file; it was moved to %1 and the file "
                      "is downloaded from the start.")
                       .arg(m_asidePath));
    RequestStreamed(offer.Name, Sha256());
    return;
  }
  if (Exists(partPath)) {
    OpenedFile partial = DownloadFile::OpenForAppending(partPath, false);
    if (!partial.File) return refuse(partial.Error);
    m_file = std::move(partial.File);
    m_resumingPart = true;
    m_console.Info(tr("Continuing the unfinished download: %1 (%2 bytes).").arg(partPath).arg(m_file->Size()));
    RequestFromWhatIsThere(offer.Name);
    return;
  }
  OpenedFile created = DownloadFile::CreateUnderPeerName(partPath, false);
  if (!created.File) return refuse(created.Error);
  m_file = std::move(created.File);
  m_createdHere = true;
  m_console.Info(tr("Saving: %1 (as %2 until complete)").arg(finalPath, partPath));
  RequestStreamed(offer.Name, Sha256());
}

void FileReceiver::RequestFromWhatIsThere(const QByteArray& name) {
  m_phase = Phase::Asking;
  auto reader = std::make_unique<QFile>(m_file->Path());
  if (!reader->open(QIODevice::ReadOnly)) {
    Fail(tr("cannot read the partial file: %1 (%2)").arg(m_file->Path(), reader->errorString()));
    return;
  }
  m_prefixHash = PrefixHash::Start(std::move(reader), {}, m_file->Size(), HashCheckpoints::kFirstInterval,
                                   [this, name](PrefixHash::Result result) {
                                     m_prefixHash.reset();
                                     if (!result.State) {
                                       Fail(tr("cannot read the partial file: %1 (%2)")
                                                .arg(m_file->Path(), result.Error));
                                       return;
                                     }
                                     RequestStreamed(name, std::move(*result.State));
                                   });
}

void FileReceiver::RequestStreamed(const QByteArray& name, Sha256 prefix) {
  m_phase = Phase::Asking;
  m_resumesByItself = m_client.Agreed(kCapAutoResume);
  if (prefix.Length() > 0) {
    m_console.Info(tr("Asking to continue the download of %1 from %2.").arg(PeerText(name)).arg(prefix.Length()));
  }
  m_streamed.Request(name, std::move(prefix), [this](const QByteArray& bytes) {
    return m_file->Write(bytes, [this] { return m_interrupted || InterruptWatcher::Pending(); });
  });
}

void FileReceiver::HandleStreamedStart(qint64 offset, qint64 size) {
  if (m_reconnection.Active()) {
    m_reconnection.Recovered();
    m_console.SetProgressNote({});
    m_phase = Phase::Receiving;
    m_silence.Arm();
    return;
  }
  if (offset > 0) {
    m_console.Info(m_streamed.PrefixChecked()
                       ? tr("The sender continues from %1.").arg(offset)
                       : tr("The sender continues from %1; it did not check the start of the file.").arg(offset));
  }
  StartReceiving(size, offset);
}

void FileReceiver::HandleStreamedEnd(vilkkula::Download::End end) {
  using End = vilkkula::Download::End;
  const QString path = m_file ? m_file->Path() : QString();
  switch (end) {
    case End::Verified:
    case End::Complete:
      CompleteStreamed(end == End::Verified);
      return;
    case End::Mismatch:
      Fail(tr("the file's checksum does not match the sender's file: it was damaged in transit; the file was kept: %1")
               .arg(path));
      return;
    case End::Refused:
      break;
    case End::WriteFailed:
      if (m_interrupted || InterruptWatcher::Pending()) {
        Finish(kInterrupted, tr("interrupted") + PartialNote());
        return;
      }
      Fail(tr("writing to the file failed: %1 (%2)").arg(path, m_streamed.Detail()) + PartialNote());
      return;
    case End::StoppedHere:
      Finish(kInterrupted, tr("interrupted") + PartialNote());
      return;
    case End::StoppedBySender:
      Fail(tr("the sender stopped sending in the middle of the file") + PartialNote());
      return;
    case End::SenderCannotRead:
      Fail(tr("the sender could not read its file") + PartialNote());
      return;
    case End::Incomplete:
    case End::ProtocolError:
      Fail(tr("the sender broke the rules of the transfer (%1)").arg(m_streamed.Detail()) + PartialNote());
      return;
    case End::ConnectionLost:
      return;  // the disconnect decides what follows
  }
  switch (m_streamed.Refusal()) {
    case RefuseReason::Changed:
      if (m_resumingPart) {
        // A NAME.part of this program's own from a file that has changed
        // since: it is written anew rather than spliced.
        m_resumingPart = false;
        m_file.reset();
        if (!StartAgainFromZero(path)) {
          Fail(tr("cannot move the unfinished file %1 aside").arg(path));
          return;
        }
        m_console.Info(tr("The unfinished file %1 does not match the sender's file, which has changed; it was moved to %2 "
                          "and the file is downloaded from the start.")
                           .arg(path, m_asidePath));
        RequestStreamed(m_requestedName, Sha256());
        return;
      }
      Fail(tr("the sender's file has changed, so the partial file %1 cannot be continued").arg(path));
      return;
    case RefuseReason::Declined:
      Fail(tr("The sender will not continue the download."));
      return;
    case RefuseReason::Busy:
      Fail(tr("the sender is already sending to this receiver"));
      return;
    case RefuseReason::Unreadable:
      Fail(tr("the sender cannot read its file"));
      return;
    default:
      Fail(tr(kResumeFileError));
      return;
  }
}

void FileReceiver::CompleteStreamed(bool verified) {
  m_silence.Disarm();
  const QString digest = verified ? QString::fromLatin1(m_streamed.Hash().Digest().toHex()) : QString();
  QString path = m_file->Path();
  if (!CloseReceivedFile()) return;
  ForgetResumeToken(path);
  // The file is whole: what was kept aside for it has had its day.
  if (!m_asidePath.isEmpty()) QFile::remove(std::exchange(m_asidePath, {}));
  if (!m_finalPath.isEmpty()) {
    if (const QString reason = m_file->MoveTo(m_finalPath, m_options.Overwrite); !reason.isEmpty()) {
      Finish(kFailed,
             tr("cannot rename the finished file to %1 (%2); it is kept as %3").arg(m_finalPath, reason, path));
      return;
    }
    path = m_finalPath;
  }
  m_phase = Phase::Received;
  m_console.CompleteProgress();
  m_console.Info(tr("File received: %1").arg(path) + (verified ? tr(" (SHA-256 checked)") : QString()));
  m_console.Event(QStringLiteral("complete"),
                  {{QStringLiteral("path"), path},
                   {QStringLiteral("size"), m_expectedSize},
                   {QStringLiteral("sha256"), verified ? QJsonValue(digest) : QJsonValue()}});
  // As sha256sum prints it, for other programs to compare; on standard
  // error when the file itself went to standard output.
  if (verified) {
    const QString line = digest + QStringLiteral("  ") + path;
    if (m_file->IsRegular()) {
      m_console.Result(line);
    } else {
      m_console.Info(QStringLiteral("SHA-256: ") + line);
    }
  }
  WaitForDelivery();
}

void FileReceiver::StartReconnecting() {
  m_silence.Disarm();
  m_console.Info(tr("The connection to the sender broke during the download (%1 / %2 bytes); reconnecting.")
                     .arg(m_tree.Unfinished() ? m_tree.Have() : m_streamed.Have())
                     .arg(m_expectedSize));
  m_console.SetProgressNote(tr("connection broke; reconnecting"));
  m_reconnection.Broken();
}

void FileReceiver::Reconnect(int attempt) {
  m_console.SetProgressNote(tr("reconnecting (attempt %1)").arg(attempt));
  m_console.Info(tr("Reconnecting (attempt %1)...").arg(attempt));
  m_silence.Arm();  // an attempt that hangs counts as one that failed
  try {
    m_client.SetConnected(true);
  } catch (const ComponentError& error) {
    Fail(error.Message());
  }
}

}  // namespace vilkkula::cli
