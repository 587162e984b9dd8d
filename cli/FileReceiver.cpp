#include "FileReceiver.h"

#include "ComponentError.h"
#include "FileUnit.h"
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

}  // namespace

FileReceiver::FileReceiver(ReceiveOptions options, Console& console)
    : Session(console), m_options(std::move(options)) {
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
    if (!m_options.Resume.isEmpty()) SendResumeRequest();
  };
  const auto refusal = [this](const QString& message) {
    return [this, message](TCustomSimpleSocketm&) { Finish(kFailed, message); };
  };
  m_client.OnServerNameInUse = refusal(QStringLiteral("lähettäjä hylkäsi rekisteröitymisen: käyttäjänimi on jo käytössä"));
  m_client.OnServerNotLetIn = refusal(QStringLiteral("lähettäjä ei päästänyt sisään"));
  m_client.OnServerDisconnectYou = refusal(QStringLiteral("lähettäjä katkaisi yhteyden"));
  m_client.OnServerDisconnectAll = refusal(QStringLiteral("lähettäjä katkaisi yhteyden"));
  m_client.OnServerKickYouOut = refusal(QStringLiteral("lähettäjä katkaisi yhteyden"));
  m_client.OnLaggedOut = refusal(QStringLiteral("lähettäjä katkaisi yhteyden"));
  m_client.OnServerStopSendingStream = refusal(QStringLiteral("lähettäjä lopetti lähettämisen"));
  m_client.OnNewStreamComing = [this](qint32 size, const QByteArray& info, bool& accept, qint32& packetSize) {
    HandleOffer(size, info, accept, packetSize);
  };
  m_client.OnPacketCome = [this](QBuffer& data, qint32) { HandlePacket(data.data()); };
  m_client.OnStreamReceived = [this](qint64, const QByteArray&) { HandleComplete(); };
  m_client.OnUnknownPacketID = [this](QBuffer& data, qint32 id) { HandleUnknownPacket(data, id); };
  m_client.OnError = [this](TCustomSimpleSocketm&, int, int, const QString& message) {
    if (!m_complete) Finish(kFailed, QStringLiteral("yhteysvirhe: %1").arg(message));
  };
  m_client.SetErrorReport([this](TCustomSimpleSocketm&, const QString& message) { Finish(kFailed, message); });

  m_deliveryTimer.setInterval(kDeliveryPollMs);
}

void FileReceiver::Start() {
  if (!m_options.Resume.isEmpty()) {
    m_file = std::make_unique<QFile>(m_options.Resume);
    if (!m_file->open(QIODevice::ReadWrite | QIODevice::ExistingOnly | QIODevice::Unbuffered)) {
      Finish(kFailed, QStringLiteral("osittaista tiedostoa ei voi avata: %1 (%2)").arg(m_options.Resume, m_file->errorString()));
      return;
    }
    if (m_file->size() > std::numeric_limits<qint32>::max()) {
      Finish(kFailed, QStringLiteral("tiedosto on liian suuri: %1").arg(m_options.Resume));
      return;
    }
  }
  m_console.Info(QStringLiteral("Yhdistetään %1 porttiin %2...").arg(m_options.Host).arg(m_options.Port));
  try {
    m_client.SetConnected(true);
  } catch (const ComponentError& error) {
    Finish(kFailed, error.Message());
  }
}

bool FileReceiver::Receiving() const { return m_client.TransferState() != 0 && !m_complete; }

void FileReceiver::Interrupt() {
  if (!Receiving()) {
    Finish(kInterrupted, QStringLiteral("keskeytetty"));
    return;
  }
  if (m_interrupted) return;
  m_interrupted = true;
  m_client.RequestStopReceiving();
  m_console.Info(QStringLiteral("Keskeytetään; pyydetään lähettäjää lopettamaan..."));
  QTimer::singleShot(kStopWaitMs, this, [this] {
    Finish(kInterrupted, QStringLiteral("keskeytetty; osittainen tiedosto säilytettiin: %1").arg(m_file->fileName()));
  });
}

QString FileReceiver::TargetPath(const QByteArray& offeredName, QString& error) const {
  if (!QFileInfo(m_options.Output).isDir()) return m_options.Output;
  const QString name = SafeFileName(FromWindows1252(offeredName));
  if (name.isEmpty()) {
    error = QStringLiteral("tarjotun tiedoston nimi ei kelpaa: \"%1\"").arg(FromWindows1252(offeredName));
    return {};
  }
  return QDir(m_options.Output).filePath(name);
}

void FileReceiver::HandleOffer(qint32 streamSize, const QByteArray& dataInfo, bool& accept, qint32& packetSize) {
  const QString name = FromWindows1252(dataInfo);
  if (m_file) {
    m_console.Info(QStringLiteral("Hylätään tarjous: %1").arg(name));  // resuming, or one file is enough
    return;
  }
  m_console.Info(QStringLiteral("Uusi tiedosto ladattavana: Koko: %1 Nimi: %2").arg(SizeToText(streamSize), name));
  if (streamSize < 0) {
    Finish(kFailed, QStringLiteral("virheellinen tiedoston koko: %1").arg(streamSize));
    return;
  }
  QString error;
  const QString path = TargetPath(dataInfo, error);
  if (path.isEmpty()) {
    Finish(kFailed, error);
    return;
  }
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
    Finish(kFailed, QStringLiteral("tiedostoa ei voi luoda: %1 (%2)").arg(path, file->errorString()));
    return;
  }
  m_console.Info(QStringLiteral("Tallennetaan: %1").arg(path));
  m_file = std::move(file);
  m_expectedSize = streamSize;
  m_console.StartProgress(m_expectedSize, 0);
  accept = true;
  packetSize = m_options.PacketSize;
}

void FileReceiver::HandlePacket(const QByteArray& payload) {
  if (!m_file) return;
  if (m_file->write(payload) != payload.size()) {
    // Raised, so that the endpoint neither asks for more nor reports the
    // stream complete: the sender must not believe the file arrived.
    throw ComponentError(QStringLiteral("tiedostoon kirjoittaminen epäonnistui: %1 (%2)")
                             .arg(m_file->fileName(), m_file->errorString()));
  }
  m_console.UpdateProgress(m_file->size());
  if (m_interrupted) {
    // The stop request leaves with the answer to this packet.
    Later([this] {
      if (!m_complete && m_client.TransferState() == 0) {
        Finish(kInterrupted,
               QStringLiteral("keskeytetty; osittainen tiedosto säilytettiin: %1").arg(m_file->fileName()));
      }
    });
  }
}

void FileReceiver::HandleComplete() {
  if (!m_file || m_complete) return;
  m_complete = true;
  const bool flushed = m_file->flush();
  const qint64 size = m_file->size();
  m_file->close();
  m_console.EndProgress();
  if (!flushed || size != m_expectedSize) {
    Finish(kFailed, QStringLiteral("tiedosto jäi vajaaksi: %1 (%2 / %3 tavua)").arg(m_file->fileName()).arg(size).arg(m_expectedSize));
    return;
  }
  m_console.Info(QStringLiteral("Tiedosto vastaanotettu: %1").arg(m_file->fileName()));
  WaitForDelivery();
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
  if (m_complete) {
    Finish(kSucceeded);
    return;
  }
  // An error report or the server's own reason may follow in this same
  // handling; they speak first.
  Later([this] {
    const QString kept = m_file ? QStringLiteral("; osittainen tiedosto säilytettiin: %1").arg(m_file->fileName()) : QString();
    Finish(kFailed, QStringLiteral("yhteys lähettäjään katkesi") + kept);
  });
}

void FileReceiver::SendResumeRequest() {
  const ResumeRequest request{qint32(m_file->size()), ToWindows1252(QFileInfo(m_options.Resume).fileName())};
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
  if (m_options.Resume.isEmpty()) return;
  switch (id) {
    case pidResumeAccepted:
      HandleResumeAccepted(DecodeResumeAccepted(data.data()));
      break;
    case pidResumeRefused:
      Finish(kFailed, QStringLiteral("Serveri ei suostu jatkamaan tiedoston lataamista."));
      break;
    case pidResumeFileError:
      Finish(kFailed,
             QStringLiteral("Tiedostovirhe! Olet joko ladannut koko tiedoston tai serveri ei tunnista tiedostoa."));
      break;
    default:
      break;
  }
}

void FileReceiver::HandleResumeAccepted(qint32 totalSize) {
  const qint64 partial = m_file->size();
  if (totalSize <= partial) {
    Finish(kFailed,
           QStringLiteral("Tiedostovirhe! Olet joko ladannut koko tiedoston tai serveri ei tunnista tiedostoa."));
    return;
  }
  m_console.Info(QStringLiteral("Serveri suostui jatkamaan tiedoston lataamista."));
  m_file->seek(partial);  // what arrives is appended
  m_expectedSize = totalSize;
  m_console.StartProgress(totalSize, partial);
  // pidResumeStart first: once the client is receiving, it would be held
  // back until the very transfer it starts had ended. No data can arrive
  // before the client is ready, as both happen in this one handling.
  m_client.SendDataToServer(pidResumeStart, 0, nullptr);
  m_client.PrepareToReceive(qint32(totalSize - partial));
}

}  // namespace vilkkula::cli
