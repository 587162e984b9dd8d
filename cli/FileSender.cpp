#include "FileSender.h"

#include "ComponentError.h"
#include "Discovery.h"
#include "ExtensionPackets.h"
#include "FileUnit.h"
#include "PeerText.h"
#include "ResumePackets.h"
#include "Windows1252.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

namespace vilkkula::cli {

namespace {

// The answer to a resume request beyond the file's end, in either protocol.
const QString kWrongFile =
    QStringLiteral("Tiedosto on joko jo ladattu tai valitsit väärän tiedoston. Lataamisen jatkaminen peruutetaan.");

QString UserText(const TSimpleTCPServerClient& client) {
  return QStringLiteral("%1 (%2)").arg(PeerText(client.UserName()), QString::fromLatin1(client.Host()));
}

constexpr qint64 kLargestPlainSize = std::numeric_limits<qint32>::max();

}  // namespace

FileSender::FileSender(SendOptions options, Console& console)
    : Session(console),
      m_options(std::move(options)),
      m_log([this](quint32, int, const QString& text, qint64 count) {
        m_console.Info(QStringLiteral("%1 (samanlaisia viestejä %2 sekunnissa: %3)")
                           .arg(text)
                           .arg(double(m_log.Interval().count()) / 1000.0)
                           .arg(count));
      }) {
  m_server.SetPort(m_options.Port);
  m_server.SetAllowSameUserNames(false);
  m_server.SetSendPacketsImmediately(false);
  // With a Vilkkula receiver: streamed, checked unless asked not to, and a
  // broken download resumed by the receiver is answered without asking.
  m_server.SetExtensionCapabilities(kCapStreamed | kCapAutoResume | (m_options.NoVerify ? 0u : kCapSha256));
  m_comingBackTimer.setSingleShot(true);
  m_comingBackTimer.callOnTimeout(this, [this] { FinishIfDone(); });

  m_server.OnServerGetUserName = [this](TSimpleTCPServerClient& client, bool&, const QByteArray&, const QByteArray&) {
    HandleRegistered(client);
  };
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
  m_server.SetErrorReport([this](TCustomSimpleSocketm&, const QString& message) { HandleServerError(message); });

  m_stallTimer.setSingleShot(true);
  m_stallTimer.callOnTimeout(this, [this] { GiveUpOnStalled(); });
}

FileSender::~FileSender() {
  m_server.WriteHeldBackReports();
  m_log.WriteHeldBack();
}

void FileSender::Start() {
  SourceFile::Opened opened = SourceFile::Open(m_options.File);
  if (!opened.File) {
    Finish(opened.Why == SourceFile::Failure::NotRegularFile ? kUsage : kFailed, opened.Error);
    return;
  }
  m_source = std::move(opened.File);
  m_size = m_source->Size();
  const QString name = QFileInfo(m_options.File).fileName();
  m_name = ToWindows1252(name);
  m_served = std::make_shared<ServedFile>();
  m_served->Name = m_name;
  m_served->Size = m_size;
  m_served->NewReader = [source = m_source.get()] { return source->NewReader(); };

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
  m_console.Info(QStringLiteral("Lähetettävä tiedosto: %1 (%2)").arg(name, FileSizeText(m_size)));
  if (m_options.KeepServing) m_console.Info(QStringLiteral("Palvellaan vastaanottajia, kunnes Ctrl-C lopettaa."));
  StartPublishing();
}

void FileSender::StartPublishing() {
  m_publisher = std::make_unique<ServicePublisher>();
  // Each state is told once, however often the daemon repeats it.
  const auto tell = [this](const QString& note) {
    if (note == m_publishedNote) return;
    m_publishedNote = note;
    m_console.Info(note);
  };
  m_publisher->OnPublished = [tell](const QString& name) {
    tell(QCoreApplication::translate("FileSender", "Näkyy lähiverkossa nimellä %1.").arg(name));
  };
  m_publisher->OnNotPublished = [tell](const QString& reason) {
    tell(QCoreApplication::translate("FileSender",
                                     "Ei näy lähiverkossa (Avahi: %1); vastaanottaja tarvitsee osoitteen.")
             .arg(reason));
  };
  m_publisher->Publish(m_options.Name, PortListenedOn(m_server.Socket()));
}

// Whoever got the whole file before the interrupt still got it.
void FileSender::Interrupt() {
  if (m_delivered == 0) {
    Finish(kInterrupted, QStringLiteral("keskeytetty"));
    return;
  }
  Finish(kSucceeded, QStringLiteral("Lopetetaan; tiedosto lähetettiin %1 vastaanottajalle.").arg(m_delivered));
}

void FileSender::FinishIfDone() {
  if (m_options.KeepServing || m_delivered == 0) return;
  const bool busy = std::any_of(m_receivers.begin(), m_receivers.end(),
                                [](const auto& entry) { return entry.second.Busy(); });
  if (busy) return;
  // A receiver whose download broke off is waited for, for a while.
  std::erase_if(m_comingBack, [](const auto& entry) { return entry.second.hasExpired(); });
  if (!m_comingBack.empty()) {
    const auto soonest = std::min_element(m_comingBack.begin(), m_comingBack.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    m_comingBackTimer.start(std::chrono::milliseconds(std::max<qint64>(0, soonest->second.remainingTime())));
    return;
  }
  Finish(kSucceeded);
}

FileSender::Receiver* FileSender::Find(const TSimpleTCPServerClient& client) {
  const auto found = m_receivers.find(&client);
  return found == m_receivers.end() ? nullptr : &found->second;
}

TSimpleTCPServerClient* FileSender::FindListed(const TSimpleTCPServerClient* client) const {
  for (int index = 0; index < m_server.ClientCount(); ++index) {
    if (&m_server.Clients(index) == client) return &m_server.Clients(index);
  }
  return nullptr;
}

void FileSender::Tell(const TSimpleTCPServerClient& client, Told kind, const QString& text) {
  if (m_log.Pass(client.PeerAddress(), int(kind), text)) m_console.Info(text);
}

bool FileSender::Breach(TSimpleTCPServerClient& client, const QString& what) {
  Tell(client, Told::Breach, QStringLiteral("Vastaanottaja %1 %2.").arg(UserText(client), what));
  return m_server.CountPeerFault(client);
}

void FileSender::HandleRegistered(TSimpleTCPServerClient& client) {
  if (Find(client)) {
    Breach(client, QStringLiteral("rekisteröityi uudelleen"));
    return;
  }
  Receiver& receiver = m_receivers[&client];
  if (client.Agreed(kCapStreamed)) StartStreamed(client, receiver);
  Tell(client, Told::Registered, QStringLiteral("Vastaanottaja %1 rekisteröityi.").arg(UserText(client)));
  // The offer must follow the acceptance on the wire, and the acceptance
  // leaves only after this handler has returned.
  const TSimpleTCPServerClient* const registered = &client;
  Later([this, registered] { Offer(registered); });
}

void FileSender::Offer(const TSimpleTCPServerClient* client) {
  TSimpleTCPServerClient* const listed = FindListed(client);
  Receiver* const receiver = listed ? Find(*listed) : nullptr;
  if (!receiver || !listed->LetIn()) return;
  if (receiver->Streamed) {
    receiver->Streamed->Offer(m_served);
    return;
  }
  if (m_size > kLargestPlainSize) {
    // The plain protocol announces sizes in 31 bits: a larger file would
    // arrive cut short and pass for whole.
    Tell(*listed, Told::Refused,
         QStringLiteral("Vastaanottaja %1 ei ole Vilkkula eikä voi ottaa vastaan yli 2 Gt:n tiedostoa; yhteys "
                        "katkaistaan.")
             .arg(UserText(*listed)));
    m_server.SendPacketToClient(*listed, pidDisconnectYou, 0, nullptr, true);
    return;
  }
  receiver->Offered = true;
  m_server.OfferStream(*listed, qint32(m_size), m_name);
}

void FileSender::StartStreamed(TSimpleTCPServerClient& client, Receiver& receiver) {
  receiver.Streamed = NewUpload(m_server, client);
  Upload& upload = *receiver.Streamed;
  TSimpleTCPServerClient* const connection = &client;  // the upload's events come while it is listed
  upload.OnRequest = [this, connection](const ExtRequest& request, bool answersOffer) {
    HandleStreamedRequest(*connection, request, answersOffer);
  };
  upload.OnDeclined = [this, connection] {
    Tell(*connection, Told::Refused, QStringLiteral("Vastaanottaja kieltäytyi tiedostosta; odotetaan seuraavaa."));
  };
  upload.OnStarted = [this, connection, up = &upload](qint64 offset) {
    Tell(*connection, Told::Accepted,
         offset > 0 ? (up->PrefixWasChecked()
                           ? QStringLiteral("Jatketaan lähetystä vastaanottajalle %1 kohdasta %2; sen alku on tarkistettu.")
                           : QStringLiteral("Jatketaan lähetystä vastaanottajalle %1 kohdasta %2; sen alkua ei "
                                            "voitu tarkistaa."))
                          .arg(UserText(*connection))
                          .arg(offset)
                    : QStringLiteral("Vastaanottaja %1 otti tiedoston vastaan.").arg(UserText(*connection)));
    GiveUpOnStalled();
  };
  upload.OnEnded = [this, connection, up = &upload](Upload::End end) {
    HandleStreamedEnd(connection, end, up->ResumeToken());
  };
}

// A Vilkkula receiver is served the file by name, from where it says it
// is, once its first bytes are found to be the file's.
void FileSender::HandleStreamedRequest(TSimpleTCPServerClient& client, const ExtRequest& request, bool answersOffer) {
  Receiver* const receiver = Find(client);
  if (!receiver || !receiver->Streamed) return;
  const QPointer<Upload> upload = receiver->Streamed.get();
  if (!answersOffer) {
    Tell(client, Told::ResumeRequest,
         QStringLiteral("%1 haluaa jatkaa tiedoston %2 latausta kohdasta %3.")
             .arg(UserText(client), PeerText(request.Name))
             .arg(request.Offset));
  }
  if (request.Name != m_name) {
    Tell(client, Told::ResumeAnswer,
         QStringLiteral("Pyydetty tiedosto ei ole lähetettävä tiedosto; pyyntö hylätään."));
    upload->Refuse(RefuseReason::NotOffered);
    m_server.CountPeerFault(client);
    return;
  }
  // On its own, a request resumes only a transfer that broke, and only for
  // the receiver that holds its token; whoever else asks is refused, and
  // the wait for that receiver goes on.
  if (!answersOffer && !AwaitedToken(request)) {
    Tell(client, Told::ResumeAnswer,
         QStringLiteral("Jatkopyyntö ei tule keskeytyneen siirron vastaanottajalta; pyyntö hylätään."));
    upload->Refuse(RefuseReason::Declined);
    return;
  }
  upload->CheckPrefix(request, m_served, [this, upload, request](std::optional<Sha256> prefix, RefuseReason why) {
    if (!upload) return;
    if (prefix) {
      // The receiver that was waited for is back.
      if (request.ResumeToken) {
        std::erase_if(m_comingBack, [&](const auto& entry) { return SameResumeToken(entry.first, *request.ResumeToken); });
      }
      upload->Start(request, m_served, std::move(*prefix));
      return;
    }
    upload->Refuse(why);
    if (TSimpleTCPServerClient* const client = upload->Connection()) {
      const QString text =
          why == RefuseReason::Changed
              ? QStringLiteral("Vastaanottajan osittainen tiedosto ei vastaa lähetettävää tiedostoa; jatkaminen "
                               "hylätään.")
          : why == RefuseReason::Unreadable
              ? QStringLiteral("Tiedostoa %1 ei voi lukea; jatkaminen hylätään.").arg(m_options.File)
              : kWrongFile;
      Tell(*client, Told::ResumeAnswer, text);
    }
  });
}

bool FileSender::AwaitedToken(const ExtRequest& request) const {
  // Compared one by one, each in full: how long the search takes tells a
  // peer nothing of the tokens.
  if (!request.ResumeToken) return false;
  return std::any_of(m_comingBack.begin(), m_comingBack.end(), [&](const auto& entry) {
    return !entry.second.hasExpired() && SameResumeToken(entry.first, *request.ResumeToken);
  });
}

void FileSender::HandleStreamedEnd(TSimpleTCPServerClient* client, Upload::End end, const QByteArray& token) {
  const QString who = UserText(*client);
  switch (end) {
    case Upload::End::Delivered:
      ++m_delivered;
      Tell(*client, Told::Delivered, QStringLiteral("Tiedosto lähetetty onnistuneesti! (%1)").arg(who));
      break;
    case Upload::End::Mismatch:
      Tell(*client, Told::Broken,
           QStringLiteral("Lähetys vastaanottajalle %1 epäonnistui: tiedosto vioittui matkalla (tarkistussummat "
                          "eivät täsmää).")
               .arg(who));
      break;
    case Upload::End::Incomplete:
      Tell(*client, Told::Broken,
           QStringLiteral("Lähetys vastaanottajalle %1 epäonnistui: se ei saanut koko tiedostoa.").arg(who));
      break;
    case Upload::End::StoppedByReceiver:
      Tell(*client, Told::Stopped, QStringLiteral("Vastaanottaja keskeytti latauksen; odotetaan seuraavaa."));
      break;
    case Upload::End::ReadFailed:
      Tell(*client, Told::Broken,
           QStringLiteral("Lähetys vastaanottajalle %1 keskeytyi: tiedoston %2 lukeminen epäonnistui")
               .arg(who, m_options.File));
      break;
    case Upload::End::StoppedHere:
      break;  // told by whoever stopped it
    case Upload::End::ConnectionLost:
      Tell(*client, Told::Lost, QStringLiteral("Yhteys vastaanottajaan %1 katkesi kesken siirron.").arg(who));
      // It comes back by itself and resumes, for as long as it tries.
      if (client->Agreed(kCapAutoResume) && m_options.RetrySeconds > 0 && !token.isEmpty()) {
        m_comingBack[token] = QDeadlineTimer(std::chrono::seconds(m_options.RetrySeconds));
      }
      break;
  }
  FinishIfDone();
}

void FileSender::HandleAccepted(TSimpleTCPServerClient& client) {
  Receiver* const receiver = Find(client);
  if (!receiver) return;
  if (!std::exchange(receiver->Offered, false)) {
    Breach(client, QStringLiteral("hyväksyi tiedoston, jota ei tarjottu sille"));
    return;
  }
  Tell(client, Told::Accepted, QStringLiteral("Vastaanottaja %1 otti tiedoston vastaan.").arg(UserText(client)));
  SendFrom(client, 0);
}

void FileSender::HandleRefused(TSimpleTCPServerClient& client) {
  Receiver* const receiver = Find(client);
  if (!receiver || !std::exchange(receiver->Offered, false)) {
    Breach(client, QStringLiteral("kieltäytyi tiedostosta, jota ei tarjottu sille"));
    return;
  }
  // A receiver that is resuming refuses the offer first.
  Tell(client, Told::Refused, QStringLiteral("Vastaanottaja kieltäytyi tiedostosta; odotetaan seuraavaa."));
}

void FileSender::HandleStopped(TSimpleTCPServerClient& client) {
  Receiver* const receiver = Find(client);
  if (!receiver || !receiver->Sending) {
    Breach(client, QStringLiteral("keskeytti latauksen, jota ei ollut"));
    return;
  }
  receiver->File.reset();
  receiver->Sending = false;
  Tell(client, Told::Stopped, QStringLiteral("Vastaanottaja keskeytti latauksen; odotetaan seuraavaa."));
  FinishIfDone();
}

// Success only for a connection that was being sent the file lent to it and
// has had all of it handed over; any other report of completion is false.
void FileSender::HandleReceived(TSimpleTCPServerClient& client) {
  Receiver* const receiver = Find(client);
  const bool whole = receiver && receiver->Sending && client.SendStream() == receiver->File.get() &&
                     client.SentWholeStream();
  if (!whole) {
    m_receivers.erase(&client);
    m_server.SendPacketToClient(client, pidKickYouOut, 0, nullptr, true);
    Breach(client, QStringLiteral("ilmoitti saaneensa koko tiedoston, vaikka sitä ei ollut lähetetty sille "
                                  "kokonaan; yhteys katkaistaan"));
    FinishIfDone();
    return;
  }
  receiver->Sending = false;
  receiver->File.reset();
  ++m_delivered;
  Tell(client, Told::Delivered, QStringLiteral("Tiedosto lähetetty onnistuneesti! (%1)").arg(UserText(client)));
  FinishIfDone();
}

void FileSender::SendFrom(TSimpleTCPServerClient& client, qint32 offset) {
  Receiver* const receiver = Find(client);
  if (!receiver || receiver->Sending) return;  // a resume start while sending changes nothing
  receiver->File = m_source->NewReader();
  if (!receiver->File->seek(offset)) {
    BreakTransfer(client, QStringLiteral("tiedostoa ei voi lukea: %1 (%2)").arg(m_options.File,
                                                                               receiver->File->errorString()));
    return;
  }
  receiver->Sending = true;
  // The receiver may be gone once this returns: a failed send drops it.
  try {
    m_server.SendStream(client, receiver->File.get(), qint32(m_size - offset));
  } catch (const ComponentError& error) {
    BreakTransfer(client, QStringLiteral("tiedoston %1 lukeminen epäonnistui: %2").arg(m_options.File, error.Message()));
  }
  GiveUpOnStalled();
}

void FileSender::GiveUpOnStalled() {
  using namespace std::chrono;
  const milliseconds limit = seconds(m_options.TimeoutSeconds);
  milliseconds next = limit;
  bool watching = false;
  std::vector<TSimpleTCPServerClient*> stalled;
  for (int index = 0; index < m_server.ClientCount(); ++index) {
    TSimpleTCPServerClient& client = m_server.Clients(index);
    const Receiver* const receiver = Find(client);
    if (!receiver || !receiver->Busy()) continue;
    watching = true;
    // A receiver whose packet waits for room in the backlog has asked; a
    // stream that waits while its own socket holds nothing waits for others.
    const bool streaming = receiver->Streamed && receiver->Streamed->Sending();
    if (receiver->Sending && client.WaitingForRoom()) continue;
    if (streaming && client.WaitingForRoom() && client.PendingSend() == 0) continue;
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
  if (watching) {
    m_stallTimer.start(next);
  } else {
    m_stallTimer.stop();
  }
}

void FileSender::GiveUp(TSimpleTCPServerClient& client) {
  Receiver* const receiver = Find(client);
  if (!receiver) return;
  Tell(client, Told::Stalled,
       QStringLiteral("Vastaanottaja %1 ei pyytänyt mitään %2 sekuntiin; siirto sille lopetettiin.")
           .arg(UserText(client))
           .arg(m_options.TimeoutSeconds));
  if (receiver->Streamed && receiver->Streamed->Sending()) {
    receiver->Streamed->Stop();
    return;
  }
  const std::unique_ptr<QIODevice> reader = std::move(receiver->File);  // lent until the stop is sent
  const bool sending = std::exchange(receiver->Sending, false);
  receiver->ResumeOffset.reset();
  // The last use of client and receiver: a failed send drops them both.
  if (sending) m_server.StopSending(client);
  FinishIfDone();
}

void FileSender::BreakTransfer(const TSimpleTCPServerClient& client, const QString& reason) {
  Receiver* const receiver = Find(client);
  if (!receiver) return;
  receiver->Sending = false;
  receiver->File.reset();
  Tell(client, Told::Broken, QStringLiteral("Lähetys vastaanottajalle %1 keskeytyi: %2").arg(UserText(client), reason));
  FinishIfDone();
}

void FileSender::HandleDisconnected(const TSimpleTCPServerClient& client) {
  if (Receiver* const streamed = Find(client); streamed && streamed->Streamed) {
    // Told there, with what follows: the receiver may come back to resume.
    UploadPtr upload = std::move(streamed->Streamed);
    m_receivers.erase(&client);
    upload->ConnectionLost();
    return;
  }
  const Receiver* const receiver = Find(client);
  const bool wasSending = receiver && receiver->Sending;
  const bool wasBusy = receiver && receiver->Busy();
  m_receivers.erase(&client);
  if (wasSending) {
    Tell(client, Told::Lost, QStringLiteral("Yhteys vastaanottajaan %1 katkesi kesken siirron.").arg(UserText(client)));
  }
  if (wasBusy) FinishIfDone();
}

void FileSender::HandleUnknownPacket(TSimpleTCPServerClient& client, QBuffer& data, qint32 id) {
  if (IsExtensionPacket(id) && client.Agreed(kCapStreamed)) {
    if (Receiver* const receiver = Find(client); receiver && receiver->Streamed) {
      receiver->Streamed->HandlePacket(id, data.data());
    }
    return;
  }
  if (id == pidResumeRequest) {
    HandleResumeRequest(client, data.data());
    return;
  }
  if (id != pidResumeStart) return;
  Receiver* const receiver = Find(client);
  if (!receiver || !receiver->ResumeOffset) {
    Breach(client, QStringLiteral("aloitti jatkon, jota ei ollut sovittu"));
    return;
  }
  const qint32 offset = *std::exchange(receiver->ResumeOffset, std::nullopt);
  Tell(client, Told::Accepted, QStringLiteral("Jatketaan lähetystä kohdasta %1.").arg(offset));
  SendFrom(client, offset);
}

// One resume request is a receiver's right; a refused one may be a
// mistake, but ten on one connection are not.
void FileSender::HandleResumeRequest(TSimpleTCPServerClient& client, const QByteArray& payload) {
  Receiver* const receiver = Find(client);
  if (!receiver || receiver->Busy()) {
    Breach(client, QStringLiteral("pyysi jatkoa kesken siirron"));
    return;
  }
  ResumeRequest request;
  try {
    request = DecodeResumeRequest(payload);
  } catch (const ComponentError&) {
    m_server.SendDataToClient(client, pidResumeFileError, 0, nullptr);
    Breach(client, QStringLiteral("lähetti viallisen jatkopyynnön"));
    return;
  }
  Tell(client, Told::ResumeRequest,
       QStringLiteral("%1 haluaa jatkaa tiedoston %2 latausta kohdasta %3.")
           .arg(UserText(client), PeerText(request.Name))
           .arg(request.PartialLength));
  if (request.Name != m_name) {
    Tell(client, Told::ResumeAnswer,
         QStringLiteral("Pyydetty tiedosto ei ole lähetettävä tiedosto; jatkaminen hylätään."));
    m_server.SendDataToClient(client, pidResumeRefused, 0, nullptr);
    m_server.CountPeerFault(client);
    return;
  }
  if (request.PartialLength < 0 || request.PartialLength >= m_size || m_size > kLargestPlainSize) {
    Tell(client, Told::ResumeAnswer, kWrongFile);
    m_server.SendDataToClient(client, pidResumeFileError, 0, nullptr);
    m_server.CountPeerFault(client);
    return;
  }
  receiver->ResumeOffset = request.PartialLength;
  receiver->ResumeAccepted.start();
  auto answer = std::make_unique<QBuffer>();
  answer->setData(EncodeResumeAccepted(qint32(m_size)));
  answer->open(QIODevice::ReadOnly);
  const qint32 size = qint32(answer->size());
  m_server.SendDataToClient(client, pidResumeAccepted, size, std::move(answer));
  GiveUpOnStalled();
}

bool FileSender::StillSending(const TSimpleTCPServerClient& client, const Receiver& receiver) {
  return receiver.File && client.TransferState() == 1 && client.SendStream() == receiver.File.get();
}

void FileSender::HandleServerError(const QString& message) {
  if (!m_server.Listen()) {
    // The listening socket itself failed, or could not start.
    Finish(kFailed, QStringLiteral("kuuntelu portissa %1 ei onnistu: %2").arg(m_options.Port).arg(message));
    return;
  }
  // The report does not say which connection failed. A transfer that can no
  // longer go on is where the file failed to read; a failed connection has
  // been dropped already.
  std::vector<const TSimpleTCPServerClient*> broken;
  for (int index = 0; index < m_server.ClientCount(); ++index) {
    const TSimpleTCPServerClient& client = m_server.Clients(index);
    const Receiver* const receiver = Find(client);
    if (receiver && receiver->Sending && !StillSending(client, *receiver)) broken.push_back(&client);
  }
  if (broken.empty()) {
    m_console.Info(QStringLiteral("Yhteysvirhe: %1").arg(message));
    return;
  }
  for (const TSimpleTCPServerClient* client : broken) {
    BreakTransfer(*client, QStringLiteral("tiedoston %1 lukeminen epäonnistui: %2").arg(m_options.File, message));
  }
}

}  // namespace vilkkula::cli
