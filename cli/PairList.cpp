#include "PairList.h"

#include "AppError.h"
#include "PairStore.h"
#include "Session.h"

namespace vilkkula::cli {

int RunPairs(const PairsOptions& options, Console& console) {
  const PairStore store;
  try {
    if (!options.Forget.isEmpty()) {
      if (!store.Forget(options.Forget.toUtf8())) {
        console.Failure(QStringLiteral("paria %1 ei muisteta").arg(options.Forget));
        return kFailed;
      }
      console.Info(QStringLiteral("Pari %1 unohdettiin; seuraava yhteys siihen tarvitsee koodin.").arg(options.Forget));
      return kSucceeded;
    }
    for (const RememberedPeer& peer : store.Peers()) {
      console.Result(QString::fromUtf8(peer.Name) + u'\t' + QString::fromLatin1(peer.Address));
    }
  } catch (const AppError& error) {
    console.Failure(QString::fromUtf8(error.what()));
    return kFailed;
  }
  return kSucceeded;
}

}  // namespace vilkkula::cli
