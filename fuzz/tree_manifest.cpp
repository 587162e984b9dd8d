// The manifest of a transfer of several files and folders, decoded from any
// payload. It is either refused or holds only what a receiver can create
// beneath its output folder: good names, every parent a folder listed
// before what it holds, no path twice, bits within 0777, the totals of its
// entries; and written again it is the payload, byte for byte.

#include "FuzzCheck.h"

#include "ComponentError.h"
#include "TreeManifest.h"

#include <QSet>

using namespace vilkkula;
using vilkkula::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray payload(reinterpret_cast<const char*>(data), qsizetype(size));
  TreeManifest manifest;
  try {
    manifest = DecodeTreeManifest(payload);
  } catch (const ComponentError&) {
    return 0;
  }
  Expect(EncodeTreeManifest(manifest) == payload, "a manifest written again is the payload");
  QSet<QByteArray> folders;
  QSet<QByteArray> paths;
  qint64 total = 0;
  std::vector<QByteArray> tops;
  for (const TreeEntry& entry : manifest.Entries) {
    Expect(!entry.Path.empty(), "every entry has a name");
    for (const QByteArray& name : entry.Path) Expect(TreeNameProblem(name).isEmpty(), "every name is good");
    const QByteArray joined = entry.Joined();
    Expect(!paths.contains(joined), "no path twice");
    paths.insert(joined);
    if (entry.Path.size() == 1) {
      tops.push_back(joined);
    } else {
      Expect(folders.contains(joined.left(joined.size() - entry.Path.back().size() - 1)),
             "the parent is a folder listed before");
    }
    if (!entry.IsFile()) folders.insert(joined);
    Expect((entry.Mode & ~kTreeModeBits) == 0, "no bits beyond 0777");
    Expect(entry.Size >= 0 && (entry.IsFile() || entry.Size == 0), "sizes are files' own");
    total += entry.Size;
  }
  Expect(tops == manifest.TopNames, "the top-level names are the entries'");
  Expect(total == manifest.TotalSize, "the total is the sum");
  return 0;
}
