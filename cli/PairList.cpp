/*
 * Carries out the pairs command on the pair store: forgets the peer named in the options, or
 * prints the remembered ones when no name is given.
 */
#include "PairList.h"

#include "AppError.h"
#include "PairStore.h"
#include "Session.h"

#include <QCoreApplication>

namespace vilkkula::cli {

int RunPairs(const PairsOptions& options, Console& console) {
  const PairStore store;
  try {
    if (!options.Forget.isEmpty()) {
      // A false result is reported as an unknown name and fails the command, so a script can tell
      // it from a pair that was forgotten.
      if (!store.Forget(options.Forget.toUtf8())) {
        console.Failure(QCoreApplication::translate("PairList", "the pair %1 is not remembered").arg(options.Forget));
        return kFailed;
      }
      console.Info(QCoreApplication::translate("PairList", "The pair %1 was forgotten; the next connection with it needs the code.").arg(options.Forget));
      return kSucceeded;
    }
    for (const RememberedPeer& peer : store.Peers()) {
      console.Result(QString::fromUtf8(peer.Name) + u'\t' + QString::fromLatin1(peer.Address));
    }
  } catch (const AppError& error) {
    // A store error ends as a message and an exit code, not as an exception in the caller.
    console.Failure(QString::fromUtf8(error.what()));
    return kFailed;
  }
  return kSucceeded;
}

}  // namespace vilkkula::cli
