#pragma once

// `vilkkula-cli list`: the senders found in the local network, one a line on
// standard output: name, a tab, address, a tab, port.

#include "CommandLine.h"
#include "SenderSearch.h"
#include "Session.h"

#include <QCoreApplication>

namespace vilkkula::cli {

class SenderLister final : public Session {
  Q_DECLARE_TR_FUNCTIONS(vilkkula::cli::SenderLister)

 public:
  SenderLister(ListOptions options, Console& console);

  void Start();
  void Interrupt();

 private:
  void List(const std::vector<FoundSender>& senders);

  const ListOptions m_options;
  SenderSearch m_search;
};

}  // namespace vilkkula::cli
