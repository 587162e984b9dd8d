#pragma once

// The receiving side of a transfer of several files and folders on disk:
// creates what a manifest lists beneath one output folder and nowhere else.
// Every folder and file is reached from the output folder's descriptor with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so neither a ".." nor a
// symbolic link planted in the output folder leads out of it. A top-level
// name that is taken gets a new one ("kuvat (2)") unless overwriting is
// allowed. A file is written as NAME.part and renamed once its owner has
// checked it; permission bits and times are applied as each file completes
// and, for folders, at the end, which also syncs the file system once.

#include "FileDescriptor.h"
#include "TreeManifest.h"

#include <QSet>
#include <QString>

#include <sys/types.h>

#include <memory>
#include <vector>

namespace vilkkula {

class TreeWriter {
  struct Key {
    explicit Key() = default;
  };

 public:
  // A writer whose folders are all made, or the Finnish reason there is none.
  struct Created {
    std::unique_ptr<TreeWriter> Writer;
    QString Error;
  };
  static Created Create(const QString& outputFolder, const TreeManifest& manifest, bool overwrite);

  TreeWriter(Key, int root, QString outputFolder, TreeManifest manifest, bool overwrite);
  ~TreeWriter();
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;

  // The top-level names as created here, in the manifest's order.
  const std::vector<QByteArray>& TopNames() const { return m_topNames; }
  // Where entry index goes, as shown to the user.
  QString PathOf(qsizetype index) const;

  // Starts file index as an empty NAME.part, or, when offset > 0, goes on
  // with the NAME.part this writer has of it from offset on. An empty text
  // when that worked, the reason otherwise.
  QString Open(qsizetype index, qint64 offset);
  QString Write(const char* data, qint64 count);
  // The open file is checked: its bits and time are applied and it takes
  // its name.
  QString Complete();
  // The open file failed: its NAME.part goes.
  void Discard();
  // Every file is in: the folders get their bits and times, deepest first,
  // and the file system is synced.
  QString Finish();

 private:

  // The path beneath the output folder of entry index (its own name being
  // suffix appended), and of its folder.
  QByteArray RelativePath(qsizetype index, const QByteArray& suffix = {}) const;
  QByteArray ParentPath(qsizetype index) const;
  QString ChooseTopNames();
  QString MakeFolders();
  // The folder at path beneath the root; flags as for open.
  int OpenBeneath(const QByteArray& path, int flags, int mode = 0) const;
  QString ParentOf(qsizetype index);
  // Whether entry index lies in the folder of the one m_parent was opened for.
  bool SameFolder(qsizetype index) const;
  // The entry's own name as created here.
  QByteArray LeafName(qsizetype index) const;
  // The name it is written under until it is checked.
  QByteArray PartName(qsizetype index) const;

  std::unique_ptr<FileDescriptor> m_root;
  QString m_outputFolder;
  const TreeManifest m_manifest;
  bool m_overwrite = false;
  std::vector<QByteArray> m_topNames;
  std::vector<qsizetype> m_topOf;  // the index in m_topNames of each entry's first name

  // The folder of the file being written, kept while files of one folder follow.
  std::unique_ptr<FileDescriptor> m_parent;
  qsizetype m_parentTop = -1;
  qsizetype m_parentEntry = -1;
  mode_t m_umask = 022;
  mode_t m_createdMode = 0;
  qsizetype m_current = -1;
  std::unique_ptr<FileDescriptor> m_file;
  QByteArray m_partName;  // the open file's
  QSet<QByteArray> m_paths;  // every entry's path as created here
};

}  // namespace vilkkula
