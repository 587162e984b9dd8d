#include "FileReceiver.h"

#include "ComponentError.h"
#include "FileUnit.h"
#include "InterruptWatcher.h"
#include "PeerText.h"
#include "ResumePackets.h"
#include "Windows1252.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>

#include <linux/sockios.h>
#include <sys/ioctl.h>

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

}  // namespace

FileReceiver::FileReceiver(ReceiveOptions options, Console& console)
    : Session(console),
      m_options(std::move(options)),
      m_silence(
          m_options.TimeoutSeconds * kMsPerSecond, [this] { return m_client.Socket(); },
          [this] { HandleSilence(); }) {
  m_client.SetHost(ToWindows1252(m_options.Host));
  m_client.SetPort(m_options.Port);
  m_client.SetUserName(ToWindows1252(m_options.User));
  m_client.SetRoom(ToWindows1252(m_options.Room));
  m_client.SetSendPacketsImmediately(false);

  m_client.OnConnected = [this](TCustomSimpleSocketm&) {
    m_console.Info(QStringLiteral("Yhteys lähettäjään %1 portissa %2.").arg(m_options.Host).arg(m_options.Port));
  };
  m_client.OnDisconnected = [this](TCustomSimpleSocketm&) { HandleDisconnected(); };
  m_client.OnServerAccept = [this](TCustomSimpleSocketm&) {
    if (m_phase != Phase::Registering) return;
    m_phase = Phase::Waiting;
    m_silence.Disarm();
    if (!m_options.Resume.isEmpty()) SendResumeRequest();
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
  m_client.OnError = [this](TCustomSimpleSocketm&, int, int, const QString& message) {
    Fail(QStringLiteral("yhteysvirhe: %1").arg(message) + PartialNote());
  };
  m_client.SetErrorReport([this](TCustomSimpleSocketm&, const QString& message) { Fail(message); });

  m_deliveryTimer.setInterval(kDeliveryPollMs);
}

void FileReceiver::Start() {
  if (!m_options.Resume.isEmpty()) {
    OpenedFile partial = DownloadFile::OpenForAppending(m_options.Resume);
    if (!partial.File) {
      Finish(kFailed, partial.Error);
      return;
    }
    if (partial.File->Size() > std::numeric_limits<qint32>::max()) {
      Finish(kFailed, QStringLiteral("tiedosto on liian suuri: %1").arg(m_options.Resume));
      return;
    }
    m_file = std::move(partial.File);
  }
  m_console.Info(QStringLiteral("Yhdistetään %1 porttiin %2...").arg(m_options.Host).arg(m_options.Port));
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
  const QString sizes = m_expectedSize > 0 ? QStringLiteral("%1 / %2 tavua").arg(m_file->Size()).arg(m_expectedSize)
                                           : QStringLiteral("%1 tavua").arg(m_file->Size());
  return QStringLiteral("; osittainen tiedosto säilytettiin: %1 (%2); latausta voi jatkaa valinnalla --resume")
      .arg(m_file->Path(), sizes);
}

void FileReceiver::Interrupt() {
  if (m_phase == Phase::Received) {
    Finish(kSucceeded);
    return;
  }
  if (m_phase != Phase::Receiving) {
    Finish(kInterrupted, QStringLiteral("keskeytetty"));
    return;
  }
  if (m_interrupted) return;
  m_interrupted = true;
  m_client.RequestStopReceiving();
  m_console.Info(QStringLiteral("Keskeytetään; pyydetään lähettäjää lopettamaan..."));
  QTimer::singleShot(kStopWaitMs, this, [this] { Finish(kInterrupted, QStringLiteral("keskeytetty") + PartialNote()); });
}

void FileReceiver::HandleSilence() {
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

void FileReceiver::HandleComplete() {
  if (m_phase != Phase::Receiving) return;  // stray data before or after the file completes nothing
  m_silence.Disarm();
  m_console.EndProgress();
  // Counted: standard output or a device holds no size to ask for.
  const qint64 size = m_file->Length();
  const QString path = m_file->Path();
  if (m_file->IsRegular() && !m_file->StillAtPath()) {
    Finish(kFailed, QStringLiteral("tiedosto poistettiin tai korvattiin kesken vastaanoton: %1").arg(path));
    return;
  }
  if (const QString reason = m_file->Close(); !reason.isEmpty()) {
    Finish(kFailed, QStringLiteral("tiedoston sulkeminen epäonnistui: %1 (%2)").arg(path, reason));
    return;
  }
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
  m_phase = Phase::Received;
  m_console.Info(QStringLiteral("Tiedosto vastaanotettu: %1").arg(path));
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
  // An error report or the server's own reason may follow in this same
  // handling; they speak first.
  Later([this] { Fail(QStringLiteral("yhteys lähettäjään katkesi") + PartialNote()); });
}

void FileReceiver::SendResumeRequest() {
  const ResumeRequest request{qint32(m_file->Size()), ToWindows1252(QFileInfo(m_options.Resume).fileName())};
  m_console.Info(QStringLiteral("Pyydetään jatkamaan tiedoston %1 latausta kohdasta %2.")
                     .arg(QFileInfo(m_options.Resume).fileName())
                     .arg(request.PartialLength));
  auto payload = std::make_unique<QBuffer>();
  payload->setData(EncodeResumeRequest(request));
  payload->open(QIODevice::ReadOnly);
  const qint32 size = qint32(payload->size());
  m_client.SendDataToServer(pidResumeRequest, size, std::move(payload));
}

void FileReceiver::HandleUnknownPacket(const QBuffer& data, qint32 id) {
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
