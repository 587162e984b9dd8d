#include "TreeWriter.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>

namespace vilkkula {

namespace {

QString ErrnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

const QByteArray kPartSuffix = ".part";
// How many new names are tried for one taken top-level name.
constexpr int kMostRenames = 1000;

// glibc has no wrapper for openat2.
int OpenAt2(int directory, const QByteArray& path, int flags, int mode) {
  open_how how{};
  how.flags = quint64(flags | O_CLOEXEC);
  how.mode = quint64(flags & O_CREAT ? mode : 0);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long result = 0;
  do {
    result = ::syscall(SYS_openat2, directory, path.constData(), &how, sizeof how);
  } while (result < 0 && errno == EINTR);
  return int(result);
}

// "kuvat (2)"; a file keeps its extension: "kuva (2).jpg".
QByteArray Renamed(const QByteArray& name, bool isFile, int number) {
  const QByteArray mark = " (" + QByteArray::number(number) + ")";
  const qsizetype dot = isFile ? name.lastIndexOf('.') : -1;
  if (dot <= 0) return name + mark;
  return name.left(dot) + mark + name.mid(dot);
}

}  // namespace

TreeWriter::Created TreeWriter::Create(const QString& outputFolder, const TreeManifest& manifest, bool overwrite) {
  // The names are used with mkdirat and renameat, which resolve beneath
  // nothing: each is checked here too, whoever decoded the manifest.
  for (const TreeEntry& entry : manifest.Entries) {
    for (const QByteArray& name : entry.Path) {
      if (const QString problem = TreeNameProblem(name); !problem.isEmpty()) {
        return {nullptr, QStringLiteral("luettelossa on kelvoton nimi: %1").arg(problem)};
      }
    }
  }
  // The output folder is the user's to name, a link to one included.
  const int root = ::open(QFile::encodeName(outputFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    return {nullptr, QStringLiteral("tallennuskansiota %1 ei voi avata: %2").arg(outputFolder, ErrnoText(errno))};
  }
  auto writer = std::make_unique<TreeWriter>(Key(), root, outputFolder, manifest, overwrite);
  if (QString error = writer->ChooseTopNames(); !error.isEmpty()) return {nullptr, error};
  if (QString error = writer->MakeFolders(); !error.isEmpty()) return {nullptr, error};
  return {std::move(writer), {}};
}

TreeWriter::TreeWriter(Key, int root, QString outputFolder, TreeManifest manifest, bool overwrite)
    : m_root(std::make_unique<FileDescriptor>(root)),
      m_outputFolder(std::move(outputFolder)),
      m_manifest(std::move(manifest)),
      m_overwrite(overwrite) {
  // Read, not set and set back: umask() would change it for every thread.
  QFile status(QStringLiteral("/proc/self/status"));
  if (status.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (line.startsWith("Umask:")) m_umask = mode_t(line.mid(6).trimmed().toUInt(nullptr, 8));
    }
  }
}

TreeWriter::~TreeWriter() {
  if (m_file) Discard();
}

QString TreeWriter::ChooseTopNames() {
  // The manifest's own names are taken too: a renamed "a" must not become
  // the "a (2)" that comes later.
  QSet<QByteArray> taken(m_manifest.TopNames.begin(), m_manifest.TopNames.end());
  std::vector<bool> isFile;
  for (const TreeEntry& entry : m_manifest.Entries) {
    if (entry.Path.size() == 1) isFile.push_back(entry.IsFile());
  }
  const auto exists = [this](const QByteArray& name) {
    struct stat status {};
    return ::fstatat(m_root->Get(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 ||
           ::fstatat(m_root->Get(), (name + kPartSuffix).constData(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  };
  for (qsizetype top = 0; top < qsizetype(m_manifest.TopNames.size()); ++top) {
    const QByteArray& name = m_manifest.TopNames[top];
    QByteArray chosen = name;
    if (!m_overwrite) {
      for (int number = 2; exists(chosen) || (chosen != name && taken.contains(chosen)); ++number) {
        if (number > kMostRenames) {
          return QStringLiteral("nimelle %1 ei löydy vapaata uutta nimeä").arg(QString::fromUtf8(name));
        }
        chosen = Renamed(name, isFile[top], number);
      }
      taken.insert(chosen);
    }
    m_topNames.push_back(chosen);
  }
  m_topOf.reserve(m_manifest.Entries.size());
  qsizetype top = -1;
  for (const TreeEntry& entry : m_manifest.Entries) {
    // Top-level entries come in the order of the names, each before what it holds.
    if (entry.Path.size() == 1) ++top;
    m_topOf.push_back(top);
  }
  m_paths.reserve(qsizetype(m_manifest.Entries.size()));
  for (qsizetype index = 0; index < qsizetype(m_manifest.Entries.size()); ++index) m_paths.insert(RelativePath(index));
  return {};
}

QByteArray TreeWriter::RelativePath(qsizetype index, const QByteArray& suffix) const {
  const TreeEntry& entry = m_manifest.Entries[index];
  QByteArray path = m_topNames[m_topOf[index]];
  for (size_t level = 1; level < entry.Path.size(); ++level) path += '/' + entry.Path[level];
  return path + suffix;
}

QByteArray TreeWriter::ParentPath(qsizetype index) const {
  const QByteArray path = RelativePath(index);
  const qsizetype slash = path.lastIndexOf('/');
  return slash < 0 ? QByteArray(".") : path.left(slash);
}

// NAME.part, unless the folder is to hold an entry of that very name (a
// folder with "x" and "x.part" in it): then NAME.part~2, ~3, ...
QByteArray TreeWriter::PartName(qsizetype index) const {
  const QByteArray parent = ParentPath(index);
  QByteArray part = LeafName(index) + kPartSuffix;
  for (int number = 2; m_paths.contains(parent == "." ? part : parent + '/' + part); ++number) {
    part = LeafName(index) + kPartSuffix + '~' + QByteArray::number(number);
  }
  return part;
}

QByteArray TreeWriter::LeafName(qsizetype index) const {
  const TreeEntry& entry = m_manifest.Entries[index];
  return entry.Path.size() == 1 ? m_topNames[m_topOf[index]] : entry.Path.back();
}

QString TreeWriter::PathOf(qsizetype index) const {
  return QDir(m_outputFolder).filePath(QString::fromUtf8(RelativePath(index)));
}

bool TreeWriter::SameFolder(qsizetype index) const {
  const std::vector<QByteArray>& path = m_manifest.Entries[index].Path;
  const std::vector<QByteArray>& cached = m_manifest.Entries[m_parentEntry].Path;
  return path.size() == cached.size() && std::equal(path.begin(), path.end() - 1, cached.begin());
}

int TreeWriter::OpenBeneath(const QByteArray& path, int flags, int mode) const {
  return OpenAt2(m_root->Get(), path, flags, mode);
}

QString TreeWriter::ParentOf(qsizetype index) {
  // Files of one folder follow each other: their folder is opened once.
  if (m_parent && m_parentTop == m_topOf[index] && SameFolder(index)) return {};
  const QByteArray parent = ParentPath(index);
  m_parent.reset();
  const int descriptor = OpenBeneath(parent, O_PATH | O_DIRECTORY);
  if (descriptor < 0) {
    return QStringLiteral("kansiota %1 ei voi avata: %2").arg(PathOf(index).section(u'/', 0, -2), ErrnoText(errno));
  }
  m_parent = std::make_unique<FileDescriptor>(descriptor);
  m_parentTop = m_topOf[index];
  m_parentEntry = index;
  return {};
}

// Every folder first, so that empty ones are there too; owner-only while
// files go in, their own bits at the end.
QString TreeWriter::MakeFolders() {
  for (qsizetype index = 0; index < qsizetype(m_manifest.Entries.size()); ++index) {
    const TreeEntry& entry = m_manifest.Entries[index];
    if (entry.IsFile()) continue;
    if (QString error = ParentOf(index); !error.isEmpty()) return error;
    if (::mkdirat(m_parent->Get(), entry.Path.size() == 1 ? m_topNames[m_topOf[index]].constData()
                                                          : entry.Path.back().constData(),
                  0700) != 0 &&
        (errno != EEXIST || !m_overwrite)) {
      return QStringLiteral("kansiota %1 ei voi luoda: %2").arg(PathOf(index), ErrnoText(errno));
    }
    // An existing one is used only when it is a folder and no link.
    const FileDescriptor folder(OpenBeneath(RelativePath(index), O_PATH | O_DIRECTORY));
    if (folder.Get() < 0) return QStringLiteral("kansiota %1 ei voi avata: %2").arg(PathOf(index), ErrnoText(errno));
  }
  return {};
}

QString TreeWriter::Open(qsizetype index, qint64 offset) {
  if (index < 0 || index >= qsizetype(m_manifest.Entries.size()) || !m_manifest.Entries[index].IsFile()) {
    return QStringLiteral("kohde %1 ei ole tiedosto").arg(index);
  }
  if (offset > 0) {
    // Going on after a break: only with the file this writer has open.
    if (!m_file || m_current != index) return QStringLiteral("keskeneräistä tiedostoa %1 ei ole").arg(PathOf(index));
    if (::ftruncate(m_file->Get(), offset) != 0 || ::lseek(m_file->Get(), offset, SEEK_SET) != offset) {
      return QStringLiteral("tiedostoa %1 ei voi jatkaa: %2").arg(PathOf(index), ErrnoText(errno));
    }
    return {};
  }
  if (m_file) Discard();
  if (QString error = ParentOf(index); !error.isEmpty()) return error;
  // Created with its own bits where the mask leaves them so, which spares a
  // chmod per file; beneath its folder's descriptor, never through a link,
  // and a NAME.part of an earlier try is written anew.
  const mode_t mode = mode_t(m_manifest.Entries[index].Mode) | S_IWUSR;
  m_partName = PartName(index);
  const int descriptor = OpenAt2(m_parent->Get(), m_partName, O_WRONLY | O_CREAT | O_TRUNC, int(mode));
  if (descriptor < 0) {
    return QStringLiteral("tiedostoa %1 ei voi luoda: %2")
        .arg(PathOf(index).section(u'/', 0, -2) + u'/' + QString::fromUtf8(m_partName), ErrnoText(errno));
  }
  m_file = std::make_unique<FileDescriptor>(descriptor);
  m_current = index;
  m_createdMode = mode & ~m_umask;
  return {};
}

QString TreeWriter::Write(const char* data, qint64 count) {
  if (!m_file) return QStringLiteral("tiedostoa ei ole avattu");
  while (count > 0) {
    const ssize_t written = ::write(m_file->Get(), data, size_t(count));
    if (written < 0) {
      if (errno == EINTR) continue;
      return QStringLiteral("kirjoittaminen tiedostoon %1 epäonnistui: %2")
          .arg(PathOf(m_current).section(u'/', 0, -2) + u'/' + QString::fromUtf8(m_partName), ErrnoText(errno));
    }
    data += written;
    count -= written;
  }
  return {};
}

QString TreeWriter::Complete() {
  if (!m_file) return QStringLiteral("tiedostoa ei ole avattu");
  const TreeEntry& entry = m_manifest.Entries[m_current];
  const timespec times[2] = {{entry.MTimeSeconds, long(entry.MTimeNanoseconds)},
                             {entry.MTimeSeconds, long(entry.MTimeNanoseconds)}};
  const QString path = PathOf(m_current);
  const bool chmod = m_createdMode != mode_t(entry.Mode);
  if ((chmod && ::fchmod(m_file->Get(), mode_t(entry.Mode)) != 0) || ::futimens(m_file->Get(), times) != 0 ||
      m_file->Close() != 0) {
    const QString error = QStringLiteral("tiedostoa %1 ei voi viimeistellä: %2").arg(path, ErrnoText(errno));
    Discard();
    return error;
  }
  m_file.reset();
  if (QString error = ParentOf(m_current); !error.isEmpty()) return error;
  const QByteArray name = LeafName(m_current);
  const QByteArray part = m_partName;
  // Only over an existing file when that is allowed; never over a folder.
  const unsigned flags = m_overwrite ? 0 : RENAME_NOREPLACE;
  if (::renameat2(m_parent->Get(), part.constData(), m_parent->Get(), name.constData(), flags) != 0) {
    const QString error = QStringLiteral("tiedostoa %1 ei voi nimetä: %2").arg(path, ErrnoText(errno));
    ::unlinkat(m_parent->Get(), part.constData(), 0);
    return error;
  }
  m_current = -1;
  return {};
}

void TreeWriter::Discard() {
  if (!m_file) return;
  m_file.reset();
  if (ParentOf(m_current).isEmpty()) ::unlinkat(m_parent->Get(), m_partName.constData(), 0);
  m_current = -1;
}

QString TreeWriter::Finish() {
  if (m_file) Discard();
  m_parent.reset();
  // Deepest first: a folder's time changes as what it holds is named, and
  // bits without write would keep what it holds from being finished.
  for (qsizetype index = qsizetype(m_manifest.Entries.size()) - 1; index >= 0; --index) {
    const TreeEntry& entry = m_manifest.Entries[index];
    if (entry.IsFile()) continue;
    const FileDescriptor folder(OpenBeneath(RelativePath(index), O_RDONLY | O_DIRECTORY));
    const timespec times[2] = {{entry.MTimeSeconds, long(entry.MTimeNanoseconds)},
                               {entry.MTimeSeconds, long(entry.MTimeNanoseconds)}};
    if (folder.Get() < 0 || ::fchmod(folder.Get(), mode_t(entry.Mode)) != 0 || ::futimens(folder.Get(), times) != 0) {
      return QStringLiteral("kansion %1 tietoja ei voi asettaa: %2").arg(PathOf(index), ErrnoText(errno));
    }
  }
  // Once for everything, not once per file.
  if (::syncfs(m_root->Get()) != 0) {
    return QStringLiteral("tiedostojärjestelmän tahdistus epäonnistui: %1").arg(ErrnoText(errno));
  }
  return {};
}

}  // namespace vilkkula
