#pragma once

// The sender's side of a transfer of several files and folders: walks the
// paths the user gave and lists what goes. Symbolic links are neither
// followed nor sent, and devices, FIFOs and sockets are not sent; each
// such path is listed as skipped with the reason.

#include "TreeManifest.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace vilkkula {

struct TreeSkipped {
  QString Path;
  QString Reason;
};

struct TreeScan {
  TreeManifest Manifest;
  // The local path of each entry, in the manifest's order.
  std::vector<QByteArray> Sources;
  std::vector<TreeSkipped> Skipped;
  // Why nothing can be sent (a path missing, two top-level names alike,
  // nothing left); empty when the manifest holds something.
  QString Error;
};

TreeScan ScanTree(const QStringList& paths);

}  // namespace vilkkula
