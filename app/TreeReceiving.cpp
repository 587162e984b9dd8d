/*
 * Takes a tree offer from its packet to the finished files. HandlePacket feeds the current
 * TreeDownload, whose callbacks, bound in Renew, bring the offer, the progress and the end back
 * here. An accepted offer becomes a TreeWriter that is handed to the download, and Ended picks the
 * closing message. m_over divides one tree from the next: once it is set, packets are dropped
 * until an offer packet makes Renew build a new download. Things can change while a box is open,
 * so the connection and Free are looked at again afterwards.
 */
#include "TreeReceiving.h"

#include "HalfSupport.h"
#include "MainWindow.h"
#include "TreeWriter.h"

#include <QDir>

namespace vilkkula {

namespace {

const QString kQuestion = QStringLiteral("Uusia tiedostoja ladattavana: %1\nNimet: %2\n\nOtetaanko ne vastaan?");
const QString kChooseFolder = QStringLiteral("Kansio, johon tiedostot tallennetaan");
const QString kBadOffer =
    QStringLiteral("Lähettäjän tarjoama luettelo hylättiin, eikä mitään kirjoitettu: %1");
const QString kArrivedChecked = QStringLiteral("Tiedostot vastaanotettu ja tarkistettu.\n\n%1\nKansio: %2");
const QString kArrived = QStringLiteral("Tiedostot vastaanotettu.\n\n%1\nKansio: %2");
const QString kRenamed = QStringLiteral("%1 oli jo olemassa; tallennettiin nimellä %2");
const QString kSomeFailed =
    QStringLiteral("Nämä tiedostot eivät tulleet perille ehjänä (%1): %2\nMuut tallennettiin kansioon %3.");
const QString kSaveFailed = QStringLiteral("Tiedostojen tallennus epäonnistui: %1");
const QString kSenderStopped = QStringLiteral("Lähettäjä lopetti lähettämisen kesken.");
const QString kStoppedHere = QStringLiteral("Lataus keskeytettiin.");
const QString kSenderBrokeRules = QStringLiteral("Lähettäjä rikkoi siirron sääntöjä (%1); lataus keskeytettiin.");
const QString kChanged = QStringLiteral("Lähettäjän tiedostot ovat muuttuneet, joten siirtoa ei voi jatkaa.");
const QString kBusy = QStringLiteral("Lähettäjä lähettää jo tiedostoja; yritä myöhemmin.");
const QString kCannotRead = QStringLiteral("Lähettäjä ei voinut lukea tiedostojaan.");
const QString kNotOffered = QStringLiteral("Lähettäjä ei enää tarjoa näitä tiedostoja.");
const QString kWhatCame =
    QStringLiteral(" Valmiit tiedostot ovat kansiossa %1; keskeneräiset jäivät nimille NIMI.part.");

// Names shown in a box, one by one up to this many; the rest are counted.
constexpr qsizetype kMostNamed = 20;

QString Names(const std::vector<QByteArray>& names) {
  QStringList shown;
  for (const QByteArray& name : names) {
    // Tested before a name is added, so exactly 20 names are listed with no tail, while 25 give 20
    // names and then "ja 5 muuta".
    if (shown.size() == kMostNamed) {
      shown << QStringLiteral("ja %1 muuta").arg(qsizetype(names.size()) - kMostNamed);
      break;
    }
    shown << QString::fromUtf8(name);  // checked by the manifest's decoder: no control characters
  }
  return shown.join(QStringLiteral(", "));
}

}  // namespace

TreeReceiving::TreeReceiving(TForm1& form, const quint32& connection, bool& offerOpen)
    : m_form(form), m_connection(connection), m_offerOpen(offerOpen) {
  Renew();
}

TreeReceiving::~TreeReceiving() = default;

void TreeReceiving::Renew() {
  // The old one may be inside its own handling still, when the offer came
  // while its last box was open: it goes once that is over.
  if (m_download) m_download.release()->deleteLater();
  m_download = std::make_unique<TreeDownload>(m_form.Client1);
  m_over = false;
  // Raised from within the client's handling of a packet, whose guard
  // reports what they raise.
  m_download->OnOffer = [this](const TreeManifest& manifest) { OfferArrived(manifest); };
  // Told once a connection: a hostile sender may offer bad lists without end.
  m_download->OnBadOffer = [this](const QString& why) {
    if (m_badOfferTold == m_connection) return;
    // Noted before the box opens, so that further bad lists arriving while it is open stay silent
    // too.
    m_badOfferTold = m_connection;
    m_form.Boxes().Message(m_form, kBadOffer.arg(why));
  };
  m_download->OnStarted = [this](quint32, qint64) {
    if (OnStarted) OnStarted();
  };
  m_download->OnData = [this](qint64) {
    const qint64 total = m_download->Manifest().TotalSize;
    if (OnData) OnData(m_download->Have(), total);
    // A tree of empty files has a total of 0; since 0 < 0 is false, Percent is not called with it.
    // The step to the full position is not drawn either.
    if (m_download->Position() < total) m_form.ClientGauge.SetProgress(Percent(m_download->Position(), total));
  };
  m_download->OnEnded = [this](TreeDownload::End end) { Ended(end); };
}

// Tree packets are claimed even after the end, so that late ones reach HandlePacket and are
// dropped there; other ids are claimed only while the download is live and wants them.
bool TreeReceiving::Owns(qint32 id) const { return IsTreePacket(id) || (!m_over && m_download->Owns(id)); }

void TreeReceiving::HandlePacket(qint32 id, const QByteArray& payload) {
  // Not renewed from within its own handling: only as the next offer comes.
  if (id == pidExtTreeOffer && m_over) Renew();
  if (m_over) return;
  m_download->HandlePacket(id, payload);
}

void TreeReceiving::ConnectionLost() {
  if (!m_over) m_download->ConnectionLost();
}

void TreeReceiving::StopAndLeave() {
  if (!m_over) m_download->StopAndLeave();
}

void TreeReceiving::Resume() {
  if (Unfinished()) m_download->Resume();
}

std::optional<QString> TreeReceiving::AskWhereToSave(const TreeManifest& manifest, bool& connectionGone) {
  // A copy, because m_connection refers to the half's running count. Asked on connection 4 and
  // answered when the count is 5, the answer is void and nothing is returned.
  const quint32 connection = m_connection;
  // Both values go into one arg call, so a "%1" or "%2" within an offered name is not taken for a
  // place to fill. m_totals must be set by the caller beforehand.
  const bool yes = m_form.Boxes().AskYesNo(m_form, kQuestion.arg(m_totals, Names(manifest.TopNames)));
  connectionGone = connection != m_connection;
  if (!yes || connectionGone) return std::nullopt;
  const QString proposed = m_folder.isEmpty() ? QDir::homePath() : m_folder;
  const std::optional<QString> folder = m_form.Boxes().ChooseFolder(m_form, kChooseFolder, proposed);
  connectionGone = connection != m_connection;
  if (!folder || connectionGone) return std::nullopt;
  return folder;
}

void TreeReceiving::OfferArrived(const TreeManifest& manifest) {
  // One offer at a time is put to the user; one that comes meanwhile, or
  // while a download runs, is declined.
  if (m_offerOpen || (Free && !Free())) {
    m_download->Decline();
    return;
  }
  m_totals = TreeTotalsText(manifest.FileCount(), manifest.TotalSize);
  std::optional<QString> folder;
  bool connectionGone = false;
  {
    const FlagWhile offer(m_offerOpen);
    const FlagWhile asking(m_asking);
    folder = AskWhereToSave(manifest, connectionGone);
  }
  if (connectionGone) {
    m_over = true;  // nobody is left to answer; the next connection's offer gets a new download
    return;
  }
  // Free is asked again because a single-file download may have begun while the boxes were open.
  if (!folder || (Free && !Free())) {
    m_download->Decline();
    return;
  }
  TreeWriter::Created created = TreeWriter::Create(*folder, manifest, false);
  if (!created.Writer) {
    // Declined before the box opens, so the sender's answer does not wait for the user to close
    // it.
    m_download->Decline();
    m_form.Boxes().Message(m_form, created.Error);
    return;
  }
  // Kept only once the writer exists: a folder that failed is not proposed at the next offer.
  m_folder = QDir(*folder).absolutePath();
  m_renamed.clear();
  // The writer's top names stand in the manifest's order, so a difference at the same index means
  // a new name: "kuvat" against "kuvat (2)" adds one line to the final message. This must come
  // before Request, which takes the writer away.
  for (size_t top = 0; top < manifest.TopNames.size(); ++top) {
    if (created.Writer->TopNames()[top] == manifest.TopNames[top]) continue;
    m_renamed << kRenamed.arg(QString::fromUtf8(manifest.TopNames[top]),
                              QString::fromUtf8(created.Writer->TopNames()[top]));
  }
  m_download->Request(std::move(created.Writer));
  if (OnRequested) OnRequested();
  m_form.AvaaBtn.hide();
  m_form.ClientGauge.SetProgress(0);
  m_form.ClientGauge.show();
}

// Each failure holds an index into the manifest's entries; the joined paths go through Names and
// so share its limit of 20.
QString TreeReceiving::FailedNames() const {
  std::vector<QByteArray> names;
  for (const TreeDownload::Failure& failure : m_download->Failed()) {
    names.push_back(m_download->Manifest().Entries[failure.Index].Joined());
  }
  return Names(names);
}

// Marks the tree as ended and undoes what OfferArrived did to the window. m_download itself is
// kept, because Ended still reads its failures, detail and refusal afterwards.
void TreeReceiving::Over() {
  m_over = true;
  m_form.ClientGauge.hide();
  m_form.ClientStatus.SetCaption({});
  m_form.AvaaBtn.show();
  m_form.AvaaBtn.setEnabled(true);
}

void TreeReceiving::Ended(TreeDownload::End end) {
  using End = TreeDownload::End;
  // m_over stays false here, which lets Unfinished and Resume still reach this download after a
  // break.
  if (end == End::ConnectionLost) return;  // the disconnect decides what follows
  // Comes before the boxes, so the half can take a new offer while one is open. Each case builds
  // its text before opening its box, since that offer would replace m_download.
  Over();
  switch (end) {
    case End::Complete: {
      QString text = (m_download->Verifies() ? kArrivedChecked : kArrived).arg(m_totals, m_folder);
      if (!m_renamed.isEmpty()) text += u'\n' + m_renamed.join(u'\n');
      m_form.Boxes().Message(m_form, text);
      return;
    }
    case End::SomeFailed:
      // Named once, at the end: a hostile sender could make every file fail.
      m_form.ShowError(kSomeFailed.arg(m_download->Failed().size()).arg(FailedNames(), m_folder));
      return;
    case End::WriteFailed:
      // Each half is filled in before they are joined, as both use %1.
      m_form.ShowError(kSaveFailed.arg(m_download->Detail()) + kWhatCame.arg(m_folder));
      return;
    case End::StoppedHere:
      m_form.Boxes().Message(m_form, kStoppedHere + kWhatCame.arg(m_folder));
      return;
    case End::StoppedBySender:
      m_form.Boxes().Message(m_form, kSenderStopped + kWhatCame.arg(m_folder));
      return;
    case End::ProtocolError:
      m_form.Boxes().Message(m_form, kSenderBrokeRules.arg(m_download->Detail()) + kWhatCame.arg(m_folder));
      return;
    case End::Refused: {
      const RefuseReason why = m_download->Refusal();
      // Any reason other than these three is told as no longer offered.
      const QString text = why == RefuseReason::Changed      ? kChanged
                           : why == RefuseReason::Busy       ? kBusy
                           : why == RefuseReason::Unreadable ? kCannotRead
                                                             : kNotOffered;
      m_form.Boxes().Message(m_form, text + kWhatCame.arg(m_folder));
      return;
    }
    case End::ConnectionLost:
      return;
  }
}

// Over makes Unfinished false, so a second call returns false and the user is told of a broken
// tree once.
bool TreeReceiving::Abandon() {
  if (!Unfinished()) return false;
  Over();
  return true;
}

void TreeReceiving::TellBroken(const QString& why) { m_form.Boxes().Message(m_form, why + kWhatCame.arg(m_folder)); }

void TreeReceiving::EndBroken(const QString& why) {
  if (Abandon()) TellBroken(why);
}

}  // namespace vilkkula
