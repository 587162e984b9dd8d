#pragma once

// The receiving half offered several files and folders by a Vilkkula
// sender: asks once, with the count and the total size, then for a folder
// to save into; creates everything beneath that folder and nowhere else
// (a name that is taken gets a new one, "kuvat (2)"), each file as
// NAME.part until it is checked; and tells where the files went. After a
// break the half reconnects, and this goes on at the file and the offset
// where it stopped.

#include "ClientEndpoint.h"
#include "TreeDownload.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace vilkkula {

class TForm1;

class TreeReceiving {
 public:
  // connection counts the half's connections, so that an answer given in a
  // box belongs to the one it was asked on; offerOpen marks an offer's box
  // or dialog as open, for single files and trees alike.
  TreeReceiving(TForm1& form, const quint32& connection, bool& offerOpen);
  ~TreeReceiving();
  TreeReceiving(const TreeReceiving&) = delete;
  TreeReceiving& operator=(const TreeReceiving&) = delete;

  // Whether a packet of the extension is a tree's business.
  bool Owns(qint32 id) const;
  void HandlePacket(qint32 id, const QByteArray& payload);

  // Files are coming.
  bool Running() const { return !m_over && m_download->Running(); }
  // A tree was asked for and has not ended: running, or broken off.
  bool Unfinished() const { return !m_over && m_download->Unfinished(); }
  // Asked about, or unfinished: no other offer is taken meanwhile.
  bool Busy() const { return m_asking || Unfinished(); }
  // Where the files coming stand, in bytes of the tree in the manifest's
  // order, and all of them: what both halves' gauges show.
  qint64 Position() const { return m_download->Position(); }
  qint64 Total() const { return m_download->Manifest().TotalSize; }

  void ConnectionLost();
  // The user ends the connection or closes the window: the sender of files
  // that are coming is told at once; EndBroken tells the user the rest.
  void StopAndLeave();
  // The connection is back: goes on where it stopped.
  void Resume();
  // The tree broken off stays so: the user is told why, and where the
  // files that came are.
  void EndBroken(const QString& why);
  // The same in two steps, so that the connection can go in between:
  // whether a tree was broken off (now ended), then the telling.
  bool Abandon();
  void TellBroken(const QString& why);

  // Whether the half takes an offer now (no download of a single file).
  std::function<bool()> Free;
  // The request went: the half notes whether the sender resumes by itself.
  std::function<void()> OnRequested;
  // Files flow (again, after a break).
  std::function<void()> OnStarted;
  std::function<void(qint64 have, qint64 total)> OnData;

 private:
  // A new download for a new offer: one that ended takes none.
  void Renew();
  void OfferArrived(const TreeManifest& manifest);
  // The question with the totals, then the folder; nothing when declined,
  // cancelled or when the connection went meanwhile.
  std::optional<QString> AskWhereToSave(const TreeManifest& manifest, bool& connectionGone);
  void Ended(TreeDownload::End end);
  QString FailedNames() const;
  // The download has ended: the half is ready for the next.
  void Over();

  TForm1& m_form;
  const quint32& m_connection;
  bool& m_offerOpen;
  std::unique_ptr<TreeDownload> m_download;
  bool m_over = false;    // m_download has ended and takes nothing more
  bool m_asking = false;  // the question or the folder dialog is open
  std::optional<quint32> m_badOfferTold;  // the connection on which a refused list was told
  QString m_folder;       // where the files go
  QString m_totals;       // "3 tiedostoa, 12 Mt 0 t"
  QStringList m_renamed;  // "kuvat tallennettiin nimellä kuvat (2)"
};

}  // namespace vilkkula
