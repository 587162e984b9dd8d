#include "TreeSending.h"

#include "HalfSupport.h"
#include "MainWindow.h"
#include "Reconnection.h"
#include "TreeScan.h"
#include "Upload.h"

#include <algorithm>

namespace vilkkula {

namespace {

const QString kTreeCaption = QStringLiteral("Lähetettävät tiedostot: ");
const QString kSkipped = QStringLiteral("Näitä ei lähetetä:");
const QString kTooMany = QStringLiteral("Liian monta tiedostoa ja kansiota yhteen siirtoon.");
const QString kOneFileOnly = QStringLiteral(
    "Vastaanottaja ottaa vastaan vain yhden tiedoston kerrallaan: se ei ole Vilkkula, tai se ei ota vastaan "
    "useita tiedostoja eikä kansioita. Mitään ei lähetetty. Valitse lähetettäväksi yksi tiedosto kerrallaan.");
const QString kSent = QStringLiteral("Tiedostot lähetetty onnistuneesti! (%1)");
const QString kSomeFailed =
    QStringLiteral("Tiedostojen lähetys epäonnistui osittain: nämä eivät tulleet perille ehjänä (%1): %2");
const QString kNotAllIntact =
    QStringLiteral("Vastaanottajan mukaan kaikki tiedostot eivät tulleet perille ehjänä.");
const QString kReceiverLeft = QStringLiteral("Vastaanottaja katkaisi yhteyden. Tiedostojen lähetys keskeytyi.");
const QString kReceiverStopped = QStringLiteral("Vastaanottaja keskeytti tiedostojen latauksen.");
const QString kReceiverDeclined = QStringLiteral("Vastaanottaja ei ottanut tiedostoja vastaan.");
const QString kNotContinued = QStringLiteral("Vastaanottajan pyyntö jatkaa tiedostojen latausta hylättiin.");
const QString kReceiverBrokeRules =
    QStringLiteral("Vastaanottaja ilmoitti saaneensa enemmän kuin sille lähetettiin. Lähetys keskeytettiin.");

// Skipped paths and failed files are named one by one up to this many; the
// rest are counted. A box stays readable, whatever a folder holds.
constexpr qsizetype kMostNamed = 20;

}  // namespace

TreeSending::TreeSending(TForm1& form) : m_form(form), Server1(form.Server1) {
  m_returnWait.setSingleShot(true);
  m_returnWait.setInterval(Reconnection::kDefaultLimit);
  m_returnWait.callOnTimeout([this] {
    m_form.Guarded([&] {
      if (m_stage == Stage::AwaitingReturn) End(kReceiverLeft);
    });
  });
}

TreeSending::~TreeSending() = default;

void TreeSending::Close() {
  // Now, not once the event loop is back: the server it sends on goes.
  std::unique_ptr<TreeUpload> last(m_upload.release());
  m_stage = Stage::None;
  m_tree.reset();
}

void TreeSending::Clear() {
  if (Busy()) End({});
  m_tree.reset();
  m_totals.clear();
}

bool TreeSending::Choose(const QStringList& paths) {
  Clear();
  TreeScan scan = ScanTree(paths);
  if (!scan.Skipped.empty()) {
    QStringList lines{kSkipped};
    for (const TreeSkipped& skipped : scan.Skipped) {
      if (lines.size() > kMostNamed) {
        lines << QStringLiteral("ja %1 muuta").arg(qsizetype(scan.Skipped.size()) - kMostNamed);
        break;
      }
      lines << QStringLiteral("%1: %2").arg(skipped.Path, skipped.Reason);
    }
    m_form.Boxes().Message(m_form, lines.join(u'\n'));
  }
  QString error = scan.Error;
  std::shared_ptr<const ServedTree> tree;
  if (error.isEmpty()) {
    tree = ServedTree::Make(std::move(scan));
    if (tree->Offer.size() > kTreeMaxManifestBytes) error = kTooMany;
  }
  if (!error.isEmpty()) {
    m_form.Label1.SetCaption(kSendFileCaption);
    m_form.Label7.SetCaption(kFileSizeCaption);
    m_form.Boxes().Message(m_form, error);
    return false;
  }
  m_tree = std::move(tree);
  m_totals = TreeTotalsText(m_tree->Manifest.FileCount(), m_tree->Manifest.TotalSize);
  QStringList names;
  for (const QByteArray& name : m_tree->Manifest.TopNames) names << QString::fromUtf8(name);
  m_form.Label1.SetCaption(kTreeCaption + names.join(QStringLiteral(", ")));
  m_form.Label7.SetCaption(m_totals);
  m_form.Label9.SetCaption(kSendsNormally);
  return true;
}

void TreeSending::Offer(TSimpleTCPServerClient& client) {
  if (!m_tree || Sending()) return;
  // As vilkkula-cli does: nothing goes to a receiver that takes one file
  // at a time, rather than some of what the user chose.
  if (!client.Agreed(kCapStreamed | kCapTree)) {
    m_form.Boxes().Message(m_form, kOneFileOnly);
    return;
  }
  if (m_upload && m_upload->Connection() != &client) {
    // The offer made to another connection is withdrawn.
    m_upload->Stop();
    m_upload.reset();
  }
  if (!m_upload) MakeUpload(client);
  m_upload->Offer(m_tree);
  m_stage = Stage::Offered;
}

void TreeSending::MakeUpload(TSimpleTCPServerClient& client) {
  m_upload = NewTreeUpload(Server1, client);
  TSimpleTCPServerClient* const connection = &client;  // its events come while it is listed
  m_upload->OnDeclined = [this] {
    if (m_stage == Stage::Offered) End(kReceiverDeclined);
  };
  // A file that changed while the connection was down fails on its own;
  // the receiver asks for the rest.
  m_upload->OnRefused = [this](RefuseReason reason) {
    if (reason == RefuseReason::Changed) return;
    if (m_stage == Stage::Offered) End(kReceiverDeclined);
    if (m_stage == Stage::AwaitingReturn) End(kNotContinued);
  };
  m_upload->OnStarted = [this, connection](quint32, qint64) {
    m_userName = connection->UserName();
    m_returns = connection->Agreed(kCapAutoResume);
    Started();
  };
  m_upload->OnEnded = [this](TreeUpload::End end, const std::vector<quint32>& failed) { Ended(end, failed); };
}

void TreeSending::Started() {
  m_stage = Stage::Sending;
  m_returnWait.stop();
  m_form.EtsiBtn.setEnabled(false);
  m_form.LahetaBtn.setEnabled(false);
  m_form.ServerGauge.show();
  m_form.ServerStatus.SetCaption({});
  m_status.Start(m_upload ? m_upload->Acknowledged() : 0);
  m_form.ServerGaugeTimer.start();
}

bool TreeSending::HandlePacket(TSimpleTCPServerClient& client, qint32 id, const QByteArray& payload) {
  if (m_upload && m_upload->Connection() == &client && (m_upload->Busy() || IsTreePacket(id))) {
    m_upload->HandlePacket(id, payload);
    return true;
  }
  if (!IsTreePacket(id)) return false;
  if (id != pidExtTreeRequest) return true;  // nothing asked for: ignored
  // The receiver the tree went to, back after a break: it goes on by
  // itself where it stopped, once its request names the tree and its file
  // is found unchanged. Anyone else is told no.
  if (m_stage == Stage::AwaitingReturn && m_tree && client.UserName() == m_userName &&
      client.Agreed(kCapStreamed | kCapTree)) {
    MakeUpload(client);
    m_upload->Serve(m_tree);
    m_upload->HandlePacket(id, payload);
    return true;
  }
  Upload(Server1, client).Refuse(Busy() ? RefuseReason::Busy : RefuseReason::NotOffered);
  return true;
}

void TreeSending::ReceiverLeft(const TSimpleTCPServerClient& client) {
  if (!m_upload || m_upload->Connection() != &client) return;
  TreeUploadPtr upload = std::move(m_upload);
  const Stage stage = m_stage;
  upload->ConnectionLost();  // a transfer that ran ends there, and says what follows
  if (stage == Stage::Offered) End(kReceiverLeft);
}

void TreeSending::Ended(TreeUpload::End end, const std::vector<quint32>& failed) {
  switch (end) {
    case TreeUpload::End::Delivered:
      End(kSent.arg(m_totals));
      return;
    case TreeUpload::End::SomeFailed:
      End(failed.empty() ? kNotAllIntact : kSomeFailed.arg(failed.size()).arg(FailedNames(failed)));
      return;
    case TreeUpload::End::StoppedByReceiver:
      End(kReceiverStopped);
      return;
    case TreeUpload::End::ReceiverBrokeRules:
      End(kReceiverBrokeRules);
      return;
    case TreeUpload::End::StoppedHere:
      return;  // whoever stopped it says why
    case TreeUpload::End::ConnectionLost:
      if (!m_returns || m_returnWait.interval() <= 0) {
        End(kReceiverLeft);
        return;
      }
      // The receiver comes back by itself: the half stays as it is until
      // it does or the time is up.
      m_stage = Stage::AwaitingReturn;
      m_upload.reset();
      m_form.ServerStatus.SetCaption({});  // no rate while nothing moves
      m_returnWait.start();
      return;
  }
}

QString TreeSending::FailedNames(const std::vector<quint32>& failed) const {
  QStringList names;
  for (const quint32 index : failed) {
    if (names.size() == kMostNamed) {
      names << QStringLiteral("ja %1 muuta").arg(qsizetype(failed.size()) - kMostNamed);
      break;
    }
    names << QString::fromUtf8(m_tree->Manifest.Entries[index].Joined());
  }
  return names.join(QStringLiteral(", "));
}

void TreeSending::End(const QString& why) {
  m_stage = Stage::None;
  m_returnWait.stop();
  if (m_upload) {
    m_upload->Stop();
    m_upload.reset();
  }
  m_form.ServerGaugeTimer.stop();
  m_form.ServerGauge.hide();
  m_form.ServerStatus.SetCaption({});
  m_form.EtsiBtn.setEnabled(true);
  m_form.LahetaBtn.setEnabled(Server1.ClientCount() > 0);
  if (!why.isEmpty()) m_form.Boxes().Message(m_form, why);
}

void TreeSending::ShowProgress() {
  // Waiting for its return, the gauge keeps the value it had.
  if (m_stage != Stage::Sending || !m_upload || !m_tree) return;
  // What the receiver has, when it tells, not what this side's system took.
  const qint64 acknowledged = m_upload->Acknowledged();
  m_form.ServerGauge.SetProgress(Percent(acknowledged, m_tree->Manifest.TotalSize));
  m_form.ServerStatus.SetCaption(m_status.Text(acknowledged, m_tree->Manifest.TotalSize));
}

void TreeSending::StopListening() {
  if (Busy()) End({});
}

}  // namespace vilkkula
