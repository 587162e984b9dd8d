#pragma once

// Payloads of the application's resume packets. pidResumeFileError,
// pidResumeRefused and pidResumeStart carry none.

#include <QByteArray>

namespace vilkkula {

// pidResumeRequest: the partial file's length, then its name (without the
// folder) as a length-prefixed string.
struct ResumeRequest {
  qint32 PartialLength = 0;
  QByteArray Name;
};
QByteArray EncodeResumeRequest(const ResumeRequest& request);
// "Stream read error" for a payload shorter than its fields.
ResumeRequest DecodeResumeRequest(const QByteArray& payload);

// pidResumeAccepted: the size of the whole file the sender continues from.
QByteArray EncodeResumeAccepted(qint32 totalSize);
qint32 DecodeResumeAccepted(const QByteArray& payload);

}  // namespace vilkkula
