/*
 * Helps both ends of discovery: it looks up and counts found senders by name, reads the port to
 * publish, and checks or picks an instance name. Lookups ignore case, and length is measured in
 * UTF-8 bytes, as the limit is.
 */
#include "Discovery.h"

#include <QCoreApplication>
#include <QSet>
#include <QSysInfo>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace vilkkula {

std::optional<FoundSender> FindNamed(const std::vector<FoundSender>& senders, const QString& name) {
  // The first match wins when several senders share the name.
  const auto found = std::find_if(senders.begin(), senders.end(), [&name](const FoundSender& sender) {
    return sender.Name.compare(name, Qt::CaseInsensitive) == 0;
  });
  if (found == senders.end()) return std::nullopt;
  return *found;
}

int CountNames(const std::vector<FoundSender>& senders) {
  QSet<QString> names;
  // Case folding makes "Salo" and "SALO" one name.
  for (const FoundSender& sender : senders) names.insert(sender.Name.toCaseFolded());
  return int(names.size());
}

quint16 PortListenedOn(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // A socket of another family, IPv6 included, also gives 0.
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(address.sin_port);
}

QString InstanceNameProblem(const QString& name) {
  if (name.isEmpty()) return QCoreApplication::translate("Discovery", "nimi ei saa olla tyhjä");
  // Letters beyond ASCII take more than one byte: 32 times "ä" is 64 bytes, one too many.
  if (name.toUtf8().size() > kMaxInstanceNameBytes) {
    return QCoreApplication::translate("Discovery", "nimi on liian pitkä (enintään %1 tavua)")
        .arg(kMaxInstanceNameBytes);
  }
  const auto isControl = [](QChar character) { return character.category() == QChar::Other_Control; };
  if (std::any_of(name.begin(), name.end(), isControl)) {
    return QCoreApplication::translate("Discovery", "nimessä on ohjausmerkkejä");
  }
  return {};
}

QString DefaultInstanceName() {
  // The loop below removes a surrogate pair as one, and stops at the latest on an empty name,
  // which then gets the fallback.
  QString name = QSysInfo::machineHostName();
  // Whole characters only.
  while (name.toUtf8().size() > kMaxInstanceNameBytes) name.chop(name.back().isLowSurrogate() ? 2 : 1);
  if (!InstanceNameProblem(name).isEmpty()) return QStringLiteral("Vilkkula");
  return name;
}

}  // namespace vilkkula
