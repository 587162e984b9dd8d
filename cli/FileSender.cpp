#include "FileSender.h"

#include "ComponentError.h"
#include "FileUnit.h"
#include "ResumePackets.h"
#include "Windows1252.h"

#include <QBuffer>
#include <QFileInfo>

#include <limits>

namespace vilkkula::cli {

namespace {

QString UserText(const TSimpleTCPServerClient& client) {
  return QStringLiteral("%1 (%2)").arg(FromWindows1252(client.UserName()), QString::fromLatin1(client.Host()));
}

}  // namespace

FileSender::FileSender(SendOptions options, Console& console) : Session(console), m_options(std::move(options)) {
  m_server.SetPort(m_options.Port);
  m_server.SetAllowSameUserNames(false);
  m_server.SetSendPacketsImmediately(false);

  m_server.OnServerGetUserName = [this](TSimpleTCPServerClient& client, bool&, const QByteArray&, const QByteArray&) {
    HandleRegistered(client);
  };
  m_server.OnClientAcceptStream = [this](TCustomSimpleSocketm& sender) {
    HandleAccepted(static_cast<TSimpleTCPServerClient&>(sender));
  };
  m_server.OnClientDenyStream = [this](TCustomSimpleSocketm& sender) {
    HandleLost(static_cast<TSimpleTCPServerClient&>(sender),
               QStringLiteral("Vastaanottaja kieltäytyi tiedostosta; odotetaan seuraavaa."));
  };
  m_server.OnClientStopReceivingStream = [this](TSimpleTCPServerClient& client) {
    HandleLost(client, QStringLiteral("Vastaanottaja keskeytti latauksen; odotetaan seuraavaa."));
  };
  m_server.OnClientReceivedStream = [this](TSimpleTCPServerClient& client) {
    Finish(kSucceeded, QStringLiteral("Tiedosto lähetetty onnistuneesti! (%1)").arg(UserText(client)));
  };
  m_server.OnClientDisconnected = [this](TSimpleTCPServerm&, TSimpleTCPServerClient& client) {
    const auto found = m_receivers.find(&client);
    const bool wasSending = found != m_receivers.end() && found->second.Sending;
    m_receivers.erase(&client);
    if (wasSending) {
      m_console.Info(QStringLiteral("Yhteys vastaanottajaan %1 katkesi kesken siirron; odotetaan seuraavaa.")
                         .arg(UserText(client)));
    }
  };
  m_server.OnUnknownPacketID = [this](TSimpleTCPServerClient& client, QBuffer& data, qint32 id) {
    HandleUnknownPacket(client, data, id);
  };
  m_server.OnError = [this](TCustomSimpleSocketm&, int, int, const QString& message) {
    HandleServerError(message);
  };
  m_server.SetErrorReport([this](TCustomSimpleSocketm&, const QString& message) { HandleServerError(message); });
}

void FileSender::Start() {
  const QFileInfo info(m_options.File);
  QFile probe(m_options.File);
  if (info.isDir() || !probe.open(QIODevice::ReadOnly)) {
    Finish(kFailed, QStringLiteral("tiedostoa ei voi avata: %1 (%2)").arg(m_options.File, probe.errorString()));
    return;
  }
  if (probe.size() > std::numeric_limits<qint32>::max()) {
    Finish(kFailed, QStringLiteral("tiedosto on liian suuri: %1 (enintään 2147483647 tavua)").arg(m_options.File));
    return;
  }
  m_size = qint32(probe.size());
  m_name = ToWindows1252(info.fileName());

  try {
    m_server.SetListen(true);
  } catch (const ComponentError& error) {
    HandleServerError(error.Message());
  }
  if (!m_server.Listen()) {
    Finish(kFailed, QStringLiteral("kuuntelu portissa %1 ei onnistu").arg(m_options.Port));  // reported above
    return;
  }
  m_console.Info(QStringLiteral("Tiedoston lähetys - IP: %1 ,portti: %2")
                     .arg(QString::fromLatin1(m_server.LocalIP()))
                     .arg(m_server.Port()));
  m_console.Info(QStringLiteral("Lähetettävä tiedosto: %1 (%2)").arg(info.fileName(), SizeToText(m_size)));
}

void FileSender::Interrupt() { Finish(kInterrupted, QStringLiteral("keskeytetty")); }

TSimpleTCPServerClient* FileSender::FindListed(const TSimpleTCPServerClient* client) const {
  for (int index = 0; index < m_server.ClientCount(); ++index) {
    if (&m_server.Clients(index) == client) return &m_server.Clients(index);
  }
  return nullptr;
}

void FileSender::HandleRegistered(TSimpleTCPServerClient& client) {
  m_receivers[&client] = Receiver{};
  m_console.Info(QStringLiteral("Vastaanottaja %1 rekisteröityi.").arg(UserText(client)));
  // The offer must follow the acceptance on the wire, and the acceptance
  // leaves only after this handler has returned.
  const TSimpleTCPServerClient* const registered = &client;
  Later([this, registered] { Offer(registered); });
}

void FileSender::Offer(const TSimpleTCPServerClient* client) {
  TSimpleTCPServerClient* const listed = FindListed(client);
  if (listed && listed->LetIn()) m_server.OfferStream(*listed, m_size, m_name);
}

void FileSender::HandleAccepted(TSimpleTCPServerClient& client) {
  m_console.Info(QStringLiteral("Vastaanottaja %1 otti tiedoston vastaan.").arg(UserText(client)));
  SendFrom(client, 0);
}

void FileSender::SendFrom(TSimpleTCPServerClient& client, qint32 offset) {
  Receiver& receiver = m_receivers[&client];
  receiver.File = std::make_unique<QFile>(m_options.File);
  // Unbuffered: each chunk goes from the file straight into the frame.
  if (!receiver.File->open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !receiver.File->seek(offset)) {
    Finish(kFailed, QStringLiteral("tiedostoa ei voi lukea: %1 (%2)").arg(m_options.File, receiver.File->errorString()));
    return;
  }
  receiver.Sending = true;
  m_server.SendStream(client, receiver.File.get(), m_size - offset);
}

void FileSender::HandleLost(const TSimpleTCPServerClient& client, const QString& message) {
  // A receiver that is resuming refuses the offer; its accepted resume stays.
  Receiver& receiver = m_receivers[&client];
  receiver.File.reset();
  receiver.Sending = false;
  m_console.Info(message);
}

void FileSender::HandleUnknownPacket(TSimpleTCPServerClient& client, QBuffer& data, qint32 id) {
  if (id == pidResumeRequest) {
    HandleResumeRequest(client, data.data());
    return;
  }
  if (id != pidResumeStart) return;
  const auto found = m_receivers.find(&client);
  if (found == m_receivers.end() || !found->second.ResumeOffset) return;  // no resume was accepted
  const qint32 offset = *std::exchange(found->second.ResumeOffset, std::nullopt);
  m_console.Info(QStringLiteral("Jatketaan lähetystä kohdasta %1.").arg(offset));
  SendFrom(client, offset);
}

void FileSender::HandleResumeRequest(TSimpleTCPServerClient& client, const QByteArray& payload) {
  ResumeRequest request;
  try {
    request = DecodeResumeRequest(payload);
  } catch (const ComponentError&) {
    m_server.SendDataToClient(client, pidResumeFileError, 0, nullptr);
    return;
  }
  m_console.Info(QStringLiteral("%1 haluaa jatkaa tiedoston %2 latausta kohdasta %3.")
                     .arg(UserText(client), FromWindows1252(request.Name))
                     .arg(request.PartialLength));
  if (request.Name != m_name) {
    m_console.Info(QStringLiteral("Pyydetty tiedosto ei ole lähetettävä tiedosto; jatkaminen hylätään."));
    m_server.SendDataToClient(client, pidResumeRefused, 0, nullptr);
    return;
  }
  if (request.PartialLength < 0 || request.PartialLength >= m_size) {
    m_console.Info(QStringLiteral("Tiedosto on joko jo ladattu tai valitsit väärän tiedoston. "
                                  "Lataamisen jatkaminen peruutetaan."));
    m_server.SendDataToClient(client, pidResumeFileError, 0, nullptr);
    return;
  }
  m_receivers[&client].ResumeOffset = request.PartialLength;
  auto answer = std::make_unique<QBuffer>();
  answer->setData(EncodeResumeAccepted(m_size));
  answer->open(QIODevice::ReadOnly);
  const qint32 size = qint32(answer->size());
  m_server.SendDataToClient(client, pidResumeAccepted, size, std::move(answer));
}

void FileSender::HandleServerError(const QString& message) {
  if (!m_server.Listen()) {
    // The listening socket itself failed, or could not start.
    Finish(kFailed, QStringLiteral("kuuntelu portissa %1 ei onnistu: %2").arg(m_options.Port).arg(message));
    return;
  }
  // One receiver's connection failed; it has been dropped already.
  m_console.Info(QStringLiteral("Yhteysvirhe: %1").arg(message));
}

}  // namespace vilkkula::cli
