#include "FileReceiver.h"

#include "ComponentError.h"
#include "ExtensionPackets.h"
#include "FileUnit.h"
#include "InterruptWatcher.h"
#include "PeerText.h"
#include "ResumePackets.h"
#include "ResumeTokenFile.h"
#include "Windows1252.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>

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
    "Tiedostovirhe! Olet joko ladannut koko tiedoston tai serveri ei tunnista tiedostoa.";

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
  // With a Vilkkula sender: streamed, checked unless asked not to, and
  // resumed by itself unless retries are off.
  m_client.SetExtensionCapabilities(kCapStreamed | (m_options.NoVerify ? 0u : kCapSha256) |
                                    (m_options.RetrySeconds > 0 ? kCapAutoResume : 0u));
  m_reconnection.SetLimit(std::chrono::seconds(m_options.RetrySeconds));
  m_reconnection.OnAttempt = [this](int attempt) { Reconnect(attempt); };
  // A sender that keeps the connection but brings no progress is left, and
  // the break that follows ends the attempts.
  m_reconnection.OnStalled = [this] {
    if (m_phase != Phase::Receiving || !m_streamed.Running() || !m_client.ConnectRequested()) return;
    m_console.Info(QStringLiteral("Lataus ei ole edennyt %1 sekuntiin; yhteys katkaistaan.").arg(m_options.RetrySeconds));
    m_client.SetConnected(false);
  };
  m_reconnection.OnGaveUp = [this] {
    Fail(QStringLiteral("yhteys lähettäjään katkesi eikä palannut %1 sekunnissa").arg(m_options.RetrySeconds) +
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
    m_console.Info(QStringLiteral("Yhteys lähettäjään %1 portissa %2.").arg(m_host).arg(m_port));
  };
  m_client.OnDisconnected = [this](TCustomSimpleSocketm&) { HandleDisconnected(); };
  m_client.OnServerAccept = [this](TCustomSimpleSocketm&) {
    if (m_reconnection.Active()) {
      if (!m_client.Agreed(kCapStreamed | kCapAutoResume)) {
        Fail(QStringLiteral("lähettäjä, johon yhdistettiin uudelleen, ei jatka latausta itsestään") + PartialNote());
        return;
      }
      m_console.Info(QStringLiteral("Yhteys palasi; pyydetään jatkamaan kohdasta %1.").arg(m_streamed.Have()));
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
  m_client.OnServerNameInUse = refusal(QStringLiteral("lähettäjä hylkäsi rekisteröitymisen: käyttäjänimi on jo käytössä"));
  m_client.OnServerNotLetIn = refusal(QStringLiteral("lähettäjä ei päästänyt sisään"));
  m_client.OnServerDisconnectYou = refusal(QStringLiteral("lähettäjä katkaisi yhteyden"));
  m_client.OnServerDisconnectAll = refusal(QStringLiteral("lähettäjä katkaisi yhteyden"));
  m_client.OnServerKickYouOut = refusal(QStringLiteral("lähettäjä katkaisi yhteyden"));
  m_client.OnLaggedOut = refusal(QStringLiteral("lähettäjä katkaisi yhteyden"));
  m_client.OnServerStopSendingStream = [this](TCustomSimpleSocketm&) { HandleSenderStopped(); };
  m_client.OnNewStreamComing = [this](qint32 size, const QByteArray& info, bool& accept, qint32& packetSize) {
    HandleOffer(size, info, accept, packetSize);
  };
  m_client.OnPacketCome = [this](QBuffer& data, qint32) { HandlePacket(data.data()); };
  m_client.OnStreamReceived = [this](qint64, const QByteArray&) { HandleComplete(); };
  m_client.OnUnknownPacketID = [this](QBuffer& data, qint32 id) { HandleUnknownPacket(data, id); };
  // While reconnecting, a failed attempt is the next attempt's business.
  m_client.OnError = [this](TCustomSimpleSocketm&, int, int, const QString& message) {
    if (m_reconnection.Active()) return;
    Fail(QStringLiteral("yhteysvirhe: %1").arg(message) + PartialNote());
  };
  m_client.SetErrorReport([this](TCustomSimpleSocketm&, const QString& message) {
    if (m_reconnection.Active()) return;
    Fail(message);
  });

  m_deliveryTimer.setInterval(kDeliveryPollMs);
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
      Finish(kFailed, SearchUnavailableText(reason) +
                          QCoreApplication::translate("FileReceiver", "; anna lähettäjän osoite valinnalla --host"));
      return;
    }
    Connect(m_options.Host, m_options.Port);  // a host name, then
  };
  if (m_options.Host.isEmpty()) {
    m_search->OnSearching = [this] {
      m_console.Info(QCoreApplication::translate("FileReceiver", "Etsitään lähettäjiä lähiverkosta..."));
    };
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
    Finish(kFailed, QCoreApplication::translate("FileReceiver",
                                                "lähiverkosta ei löytynyt lähettäjiä %n sekunnissa; anna lähettäjän "
                                                "osoite valinnalla --host",
                                                nullptr, m_options.WaitSeconds));
    return;
  }
  if (CountNames(senders) > 1) {
    m_console.Info(QCoreApplication::translate("FileReceiver", "Lähiverkosta löytyi useita lähettäjiä:"));
    for (const FoundSender& sender : senders) {
      m_console.Info(QStringLiteral("%1\t%2\t%3").arg(sender.Name, sender.Address).arg(sender.Port));
    }
    Finish(kUsage, QCoreApplication::translate("FileReceiver", "valitse lähettäjä valinnalla --host NIMI"));
    return;
  }
  const FoundSender& sender = senders.front();
  m_console.Info(QCoreApplication::translate("FileReceiver", "Löytyi lähettäjä %1.").arg(sender.Name));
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
  m_console.Info(QStringLiteral("Yhdistetään %1 porttiin %2...").arg(m_host).arg(m_port));
  m_silence.Arm();
  try {
    m_client.SetConnected(true);
  } catch (const ComponentError& error) {
    Finish(kFailed, error.Message());
  }
}

void FileReceiver::Fail(const QString& message) {
  if (m_phase == Phase::Received) {
    Finish(kSucceeded);
    return;
  }
  Finish(kFailed, message);
}

QString FileReceiver::PartialNote() const {
  if (!m_file || !m_file->IsRegular()) return {};  // a device or a pipe keeps nothing to continue
  if (m_createdHere && m_file->Size() == 0) return {};  // removed as the program ends
  const QString sizes = m_expectedSize > 0 ? QStringLiteral("%1 / %2 tavua").arg(m_file->Size()).arg(m_expectedSize)
                                           : QStringLiteral("%1 tavua").arg(m_file->Size());
  if (!m_finalPath.isEmpty()) {
    return QStringLiteral("; keskeneräinen tiedosto säilytettiin: %1 (%2); uusi vastaanotto samaan kansioon "
                          "jatkaa sitä")
        .arg(m_file->Path(), sizes);
  }
  return QStringLiteral("; osittainen tiedosto säilytettiin: %1 (%2); latausta voi jatkaa valinnalla --resume")
      .arg(m_file->Path(), sizes);
}

void FileReceiver::Interrupt() {
  if (m_phase == Phase::Received) {
    Finish(kSucceeded);
    return;
  }
  if (m_phase != Phase::Receiving || m_reconnection.Active()) {
    Finish(kInterrupted, QStringLiteral("keskeytetty") + (m_phase == Phase::Waiting ? QString() : PartialNote()));
    return;
  }
  if (m_interrupted) return;
  m_interrupted = true;
  if (m_streamed.Running()) {
    m_streamed.Stop();  // it ends at once; what is still on its way is dropped
    return;
  }
  m_client.RequestStopReceiving();
  m_console.Info(QStringLiteral("Keskeytetään; pyydetään lähettäjää lopettamaan..."));
  QTimer::singleShot(kStopWaitMs, this, [this] { Finish(kInterrupted, QStringLiteral("keskeytetty") + PartialNote()); });
}

void FileReceiver::HandleSilence() {
  // A sender gone silent breaks the connection as a reset would: a download
  // that resumes by itself tries again, and so does an attempt that hangs.
  if (m_reconnection.Active() || (m_streamed.Running() && m_resumesByItself && m_reconnection.Enabled())) {
    m_console.Info(QStringLiteral("Lähettäjältä ei ole tullut mitään %1 sekuntiin; yhdistetään uudelleen.")
                       .arg(m_options.TimeoutSeconds));
    if (m_client.ConnectRequested()) {
      m_client.SetConnected(false);
    } else {
      m_reconnection.Broken();
    }
    return;
  }
  Fail(QStringLiteral("lähettäjältä ei ole tullut mitään %1 sekuntiin; luovutetaan").arg(m_options.TimeoutSeconds) +
       PartialNote());
}

OpenedFile FileReceiver::OpenTarget(const QByteArray& offeredName) const {
  if (!QFileInfo(m_options.Output).isDir()) return DownloadFile::CreateAt(m_options.Output);
  const QString name = SafeFileName(FromWindows1252(offeredName));
  if (name.isEmpty()) {
    return {nullptr, QStringLiteral("tarjotun tiedoston nimi ei kelpaa: \"%1\"").arg(PeerText(offeredName))};
  }
  return DownloadFile::CreateUnderPeerName(QDir(m_options.Output).filePath(name), m_options.Overwrite);
}

void FileReceiver::HandleOffer(qint32 streamSize, const QByteArray& dataInfo, bool& accept, qint32& packetSize) {
  const QString name = PeerText(dataInfo);
  if (m_phase != Phase::Waiting || !m_options.Resume.isEmpty()) {
    m_console.Info(QStringLiteral("Hylätään tarjous: %1").arg(name));  // resuming, or one file is enough
    return;
  }
  m_console.Info(QStringLiteral("Uusi tiedosto ladattavana: Koko: %1 Nimi: %2").arg(SizeToText(streamSize), name));
  if (streamSize < 0) {
    Fail(QStringLiteral("virheellinen tiedoston koko: %1").arg(streamSize));
    return;
  }
  OpenedFile target = OpenTarget(dataInfo);
  if (!target.File) {
    Fail(target.Error);
    return;
  }
  m_file = std::move(target.File);
  m_createdHere = QFileInfo(m_options.Output).isDir();
  m_console.Info(QStringLiteral("Tallennetaan: %1").arg(m_file->Path()));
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
    throw ComponentError(QStringLiteral("lähettäjä lähetti tiedostodataa ennen kuin siirto oli sovittu; "
                                        "tiedostoon ei kirjoitettu mitään") +
                         PartialNote());
  }
  // Ctrl-C must also end a write that waits for a pipe nobody reads.
  const auto interrupted = [this] { return m_interrupted || InterruptWatcher::Pending(); };
  if (const QString reason = m_file->Write(payload, interrupted); !reason.isEmpty()) {
    if (interrupted()) {
      Finish(kInterrupted, QStringLiteral("keskeytetty") + PartialNote());
      return;
    }
    throw ComponentError(
        QStringLiteral("tiedostoon kirjoittaminen epäonnistui: %1 (%2)").arg(m_file->Path(), reason) +
        PartialNote());
  }
  // Counted rather than asked of the file: no system call per packet.
  m_console.AdvanceProgress(payload.size());
  if (m_interrupted) {
    // The stop request leaves with the answer to this packet.
    Later([this] {
      if (m_phase == Phase::Receiving && m_client.TransferState() == 0) {
        Finish(kInterrupted, QStringLiteral("keskeytetty") + PartialNote());
      }
    });
  }
}

bool FileReceiver::CloseReceivedFile() {
  const QString path = m_file->Path();
  if (m_file->IsRegular() && !m_file->StillAtPath()) {
    Finish(kFailed, QStringLiteral("tiedosto poistettiin tai korvattiin kesken vastaanoton: %1").arg(path));
    return false;
  }
  if (const QString reason = m_file->Close(); !reason.isEmpty()) {
    Finish(kFailed, QStringLiteral("tiedoston sulkeminen epäonnistui: %1 (%2)").arg(path, reason));
    return false;
  }
  return true;
}

void FileReceiver::HandleComplete() {
  if (m_phase != Phase::Receiving) return;  // stray data before or after the file completes nothing
  m_silence.Disarm();
  m_console.EndProgress();
  // Counted: standard output or a device holds no size to ask for.
  const qint64 size = m_file->Length();
  const QString path = m_file->Path();
  if (!CloseReceivedFile()) return;
  if (size > m_expectedSize) {
    Finish(kFailed, QStringLiteral("lähettäjä lähetti enemmän kuin ilmoitti: %1 (%2 tavua, ilmoitettu %3)")
                        .arg(path)
                        .arg(size)
                        .arg(m_expectedSize));
    return;
  }
  if (size < m_expectedSize) {
    Finish(kFailed, QStringLiteral("tiedosto jäi vajaaksi: %1 (%2 / %3 tavua)").arg(path).arg(size).arg(m_expectedSize));
    return;
  }
  QString savedAt = path;
  if (!m_finalPath.isEmpty()) {
    if (const QString reason = m_file->MoveTo(m_finalPath, m_options.Overwrite); !reason.isEmpty()) {
      Finish(kFailed, QStringLiteral("valmista tiedostoa ei voi nimetä %1 (%2); se on tallessa nimellä %3")
                          .arg(m_finalPath, reason, path));
      return;
    }
    savedAt = m_finalPath;
  }
  m_phase = Phase::Received;
  m_console.Info(QStringLiteral("Tiedosto vastaanotettu: %1").arg(savedAt));
  WaitForDelivery();
}

void FileReceiver::HandleSenderStopped() {
  if (m_phase != Phase::Receiving) return;  // nothing of ours was being sent
  Fail(QStringLiteral("lähettäjä lopetti lähettämisen kesken tiedoston") + PartialNote());
}

// The completion report to the sender must reach it before this side goes:
// closing resets the connection and would discard it while still queued.
void FileReceiver::WaitForDelivery() {
  const QDeadlineTimer deadline(kDeliveryWaitMs);
  connect(&m_deliveryTimer, &QTimer::timeout, this, [this, deadline] {
    int unacknowledged = 0;
    const int socket = m_client.Socket();
    const bool delivered = socket < 0 || (::ioctl(socket, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0);
    if (delivered || deadline.hasExpired()) Finish(kSucceeded);
  });
  m_deliveryTimer.start();
}

void FileReceiver::HandleDisconnected() {
  if (m_phase == Phase::Received) {
    Finish(kSucceeded);
    return;
  }
  const bool streaming = m_streamed.Running();
  if (streaming) m_streamed.ConnectionLost();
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
  Later([this] { Fail(QStringLiteral("yhteys lähettäjään katkesi") + PartialNote()); });
}

void FileReceiver::SendResumeRequest() {
  const ResumeRequest request{qint32(m_file->Size()), ToWindows1252(ResumedName(m_options.Resume))};
  m_console.Info(QStringLiteral("Pyydetään jatkamaan tiedoston %1 latausta kohdasta %2.")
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
    m_streamed.HandlePacket(id, data.data());
    return;
  }
  // Only the answer to this receiver's own resume request means anything.
  if (m_options.Resume.isEmpty() || m_phase != Phase::Waiting) return;
  switch (id) {
    case pidResumeAccepted:
      HandleResumeAccepted(data.data());
      break;
    case pidResumeRefused:
      Fail(QStringLiteral("Serveri ei suostu jatkamaan tiedoston lataamista."));
      break;
    case pidResumeFileError:
      Fail(QString::fromUtf8(kResumeFileError));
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
    Fail(QStringLiteral("lähettäjän vastaus jatkopyyntöön oli viallinen"));
    return;
  }
  const qint64 partial = m_file->Size();
  if (totalSize <= partial) {
    Fail(QString::fromUtf8(kResumeFileError));
    return;
  }
  m_console.Info(QStringLiteral("Serveri suostui jatkamaan tiedoston lataamista."));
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
    m_console.Info(QStringLiteral("Hylätään tarjous: %1").arg(name));  // resuming, or one file is enough
    m_streamed.Decline();
    return;
  }
  m_console.Info(QStringLiteral("Uusi tiedosto ladattavana: Koko: %1 Nimi: %2").arg(FileSizeText(offer.Size), name));
  const auto refuse = [this](const QString& why) {
    m_streamed.Decline();
    Fail(why);
  };
  m_requestedName = offer.Name;
  if (!QFileInfo(m_options.Output).isDir()) {
    OpenedFile target = DownloadFile::CreateAt(m_options.Output);
    if (!target.File) return refuse(target.Error);
    m_file = std::move(target.File);
    m_console.Info(QStringLiteral("Tallennetaan: %1").arg(m_file->Path()));
    RequestStreamed(offer.Name, Sha256());
    return;
  }
  // Into a folder the file goes as NAME.part until it has all come and been
  // checked: an incomplete file never looks complete. A NAME.part from
  // before is continued.
  const QString safeName = SafeFileName(FromWindows1252(offer.Name));
  if (safeName.isEmpty()) return refuse(QStringLiteral("tarjotun tiedoston nimi ei kelpaa: \"%1\"").arg(name));
  const QString finalPath = QDir(m_options.Output).filePath(safeName);
  if (!m_options.Overwrite && Exists(finalPath)) {
    return refuse(QStringLiteral("tiedosto on jo olemassa: %1; korvaa se valinnalla --overwrite").arg(finalPath));
  }
  const QString partPath = finalPath + QStringLiteral(".part");
  m_finalPath = finalPath;
  // Continued only where its first bytes can be checked: a sender that
  // agreed on SHA-256 checks them. Otherwise it is kept aside, and the file
  // comes from its start.
  if (Exists(partPath) && !m_client.Agreed(kCapSha256)) {
    if (!StartAgainFromZero(partPath)) {
      return refuse(QStringLiteral("keskeneräistä tiedostoa %1 ei voi siirtää sivuun").arg(partPath));
    }
    m_console.Info(QStringLiteral("Lähettäjä ei tarkista keskeneräisen tiedoston alkua; se siirrettiin nimelle %1 "
                                  "ja ladataan alusta.")
                       .arg(m_asidePath));
    RequestStreamed(offer.Name, Sha256());
    return;
  }
  if (Exists(partPath)) {
    OpenedFile partial = DownloadFile::OpenForAppending(partPath, false);
    if (!partial.File) return refuse(partial.Error);
    m_file = std::move(partial.File);
    m_resumingPart = true;
    m_console.Info(QStringLiteral("Jatketaan keskeneräistä latausta: %1 (%2 tavua).").arg(partPath).arg(m_file->Size()));
    RequestFromWhatIsThere(offer.Name);
    return;
  }
  OpenedFile created = DownloadFile::CreateUnderPeerName(partPath, false);
  if (!created.File) return refuse(created.Error);
  m_file = std::move(created.File);
  m_createdHere = true;
  m_console.Info(QStringLiteral("Tallennetaan: %1 (kesken nimellä %2)").arg(finalPath, partPath));
  RequestStreamed(offer.Name, Sha256());
}

void FileReceiver::RequestFromWhatIsThere(const QByteArray& name) {
  m_phase = Phase::Asking;
  auto reader = std::make_unique<QFile>(m_file->Path());
  if (!reader->open(QIODevice::ReadOnly)) {
    Fail(QStringLiteral("osittaista tiedostoa ei voi lukea: %1 (%2)").arg(m_file->Path(), reader->errorString()));
    return;
  }
  m_prefixHash = PrefixHash::Start(std::move(reader), {}, m_file->Size(), HashCheckpoints::kFirstInterval,
                                   [this, name](PrefixHash::Result result) {
                                     m_prefixHash.reset();
                                     if (!result.State) {
                                       Fail(QStringLiteral("osittaista tiedostoa ei voi lukea: %1 (%2)")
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
    m_console.Info(QStringLiteral("Pyydetään jatkamaan tiedoston %1 latausta kohdasta %2.")
                       .arg(PeerText(name))
                       .arg(prefix.Length()));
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
                       ? QStringLiteral("Lähettäjä jatkaa kohdasta %1.").arg(offset)
                       : QStringLiteral("Lähettäjä jatkaa kohdasta %1; se ei tarkistanut tiedoston alkua.").arg(offset));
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
      Fail(QStringLiteral("tiedoston tarkistussumma ei täsmää lähettäjän tiedostoon: se vioittui siirron aikana; "
                          "tiedosto säilytettiin: %1")
               .arg(path));
      return;
    case End::Refused:
      break;
    case End::WriteFailed:
      if (m_interrupted || InterruptWatcher::Pending()) {
        Finish(kInterrupted, QStringLiteral("keskeytetty") + PartialNote());
        return;
      }
      Fail(QStringLiteral("tiedostoon kirjoittaminen epäonnistui: %1 (%2)").arg(path, m_streamed.Detail()) +
           PartialNote());
      return;
    case End::StoppedHere:
      Finish(kInterrupted, QStringLiteral("keskeytetty") + PartialNote());
      return;
    case End::StoppedBySender:
      Fail(QStringLiteral("lähettäjä lopetti lähettämisen kesken tiedoston") + PartialNote());
      return;
    case End::SenderCannotRead:
      Fail(QStringLiteral("lähettäjä ei voinut lukea tiedostoaan") + PartialNote());
      return;
    case End::Incomplete:
    case End::ProtocolError:
      Fail(QStringLiteral("lähettäjä rikkoi siirron sääntöjä (%1)").arg(m_streamed.Detail()) + PartialNote());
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
          Fail(QStringLiteral("keskeneräistä tiedostoa %1 ei voi siirtää sivuun").arg(path));
          return;
        }
        m_console.Info(QStringLiteral("Keskeneräinen tiedosto %1 ei vastaa lähettäjän tiedostoa, joka on "
                                      "muuttunut; se siirrettiin nimelle %2 ja ladataan alusta.")
                           .arg(path, m_asidePath));
        RequestStreamed(m_requestedName, Sha256());
        return;
      }
      Fail(QStringLiteral("lähettäjän tiedosto on muuttunut, joten osittaista tiedostoa %1 ei voi jatkaa").arg(path));
      return;
    case RefuseReason::Declined:
      Fail(QStringLiteral("Serveri ei suostu jatkamaan tiedoston lataamista."));
      return;
    case RefuseReason::Busy:
      Fail(QStringLiteral("lähettäjä lähettää jo tälle vastaanottajalle"));
      return;
    case RefuseReason::Unreadable:
      Fail(QStringLiteral("lähettäjä ei voi lukea tiedostoaan"));
      return;
    default:
      Fail(QString::fromUtf8(kResumeFileError));
      return;
  }
}

void FileReceiver::CompleteStreamed(bool verified) {
  m_silence.Disarm();
  m_console.EndProgress();
  const QString digest = verified ? QString::fromLatin1(m_streamed.Hash().Digest().toHex()) : QString();
  QString path = m_file->Path();
  if (!CloseReceivedFile()) return;
  ForgetResumeToken(path);
  // The file is whole: what was kept aside for it has had its day.
  if (!m_asidePath.isEmpty()) QFile::remove(std::exchange(m_asidePath, {}));
  if (!m_finalPath.isEmpty()) {
    if (const QString reason = m_file->MoveTo(m_finalPath, m_options.Overwrite); !reason.isEmpty()) {
      Finish(kFailed, QStringLiteral("valmista tiedostoa ei voi nimetä %1 (%2); se on tallessa nimellä %3")
                          .arg(m_finalPath, reason, path));
      return;
    }
    path = m_finalPath;
  }
  m_phase = Phase::Received;
  m_console.Info(QStringLiteral("Tiedosto vastaanotettu: %1").arg(path) +
                 (verified ? QStringLiteral(" (SHA-256 tarkistettu)") : QString()));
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
  m_console.Info(QStringLiteral("Yhteys lähettäjään katkesi kesken latauksen (%1 / %2 tavua); yhdistetään uudelleen.")
                     .arg(m_streamed.Have())
                     .arg(m_expectedSize));
  m_console.SetProgressNote(QStringLiteral("yhteys katkesi; yhdistetään uudelleen"));
  m_reconnection.Broken();
}

void FileReceiver::Reconnect(int attempt) {
  m_console.SetProgressNote(QStringLiteral("yhdistetään uudelleen (yritys %1)").arg(attempt));
  m_console.Info(QStringLiteral("Yhdistetään uudelleen (yritys %1)...").arg(attempt));
  m_silence.Arm();  // an attempt that hangs counts as one that failed
  try {
    m_client.SetConnected(true);
  } catch (const ComponentError& error) {
    Fail(error.Message());
  }
}

}  // namespace vilkkula::cli
