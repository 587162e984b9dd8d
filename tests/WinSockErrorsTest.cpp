// Error codes to the texts a user sees, and the platform's errno values to
// those codes.

#include "WinSockErrors.h"

#include <QTest>

#include <cerrno>

using namespace vilkkula;

namespace {

// The text expected for a code without an entry. The tests also compare against it to tell whether
// a code has a text of its own.
const QString kNotWinSock = QStringLiteral("Not a WinSock error ?");

struct CodeText {
  int code;
  const char* text;
};

// Every code a Windows Sockets peer can report, with its English text.
constexpr CodeText kTable[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references: can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disk quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network sub-system is unusable"},
    {10092, "WinSock DLL cannot support this application"},
    {10093, "WinSock not initialized"},
    {11001, "Host not found"},
    {11002, "Non-authoritative host not found"},
    {11003, "Non-recoverable error"},
    {11004, "No Data"},
};

// Looks only at the expected table above, never at the functions under test, so its answer can
// serve as an independent check of theirs.
bool InTable(int code) {
  for (const CodeText& entry : kTable) {
    if (entry.code == code) return true;
  }
  return false;
}

}  // namespace

// Tests both directions against the one table: SocketErrorText from code to text, and
// WsaErrorFromErrno and LastSocketError from errno to code. Rows by hand pin down single values,
// while two sweeps over whole ranges catch what the rows leave out. An entry added to the table
// reaches the text tests and both sweeps by itself, but an errno mapping needs its own row.
class WinSockErrorsTest : public QObject {
  Q_OBJECT

 private slots:
  void knownCodeGivesItsText_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    for (const CodeText& entry : kTable) {
      // The row is named after its code, such as "10054", so a failure tells which entry is wrong.
      QTest::addRow("%d", entry.code) << entry.code << QString::fromLatin1(entry.text);
    }
  }
  void knownCodeGivesItsText() {
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(SocketErrorText(code), text);
  }

  // The values sit where a lookup by range or offset would slip: 10072 and 10090 are the two ends
  // of the gap between 10071 and 10091, and 11005 comes right after the last entry. The last value
  // is what an unmapped errno turns into, which must not gain a text either.
  void codeTheTableLacksIsNotAWinSockError_data() {
    QTest::addColumn<int>("code");
    // Neighbours of the table's entries, its gaps, and values from elsewhere.
    for (const int code : {0, 1, -1, 10000, 10001, 10003, 10005, 10010, 10023, 10072, 10090, 10094, 10100, 11000,
                           11005, 65535, wsa::UnmappedErrnoBase + ENOENT}) {
      QTest::addRow("%d", code) << code;
    }
  }
  void codeTheTableLacksIsNotAWinSockError() {
    QFETCH(int, code);
    QCOMPARE(SocketErrorText(code), kNotWinSock);
  }

  void everyCodeBetweenHasATextOnlyWhenListed() {
    // Nothing outside the table may borrow a text, nor a listed code lose one.
    for (int code = 9990; code <= 11010; ++code) {
      const QString text = SocketErrorText(code);
      // Comparing the two answers fails in both directions: a listed code with the fallback text
      // and an unlisted one with a real text. The sweep starts 14 below the first entry, 10004,
      // and ends 6 past the last, 11004.
      QVERIFY2(InTable(code) == (text != kNotWinSock), qPrintable(QStringLiteral("%1: %2").arg(code).arg(text)));
    }
  }

  void errnoBecomesWinSockCode_data() {
    QTest::addColumn<int>("errnoValue");
    QTest::addColumn<int>("code");
    QTest::newRow("refused") << ECONNREFUSED << 10061;
    QTest::newRow("reset") << ECONNRESET << 10054;
    QTest::newRow("address in use") << EADDRINUSE << 10048;
    QTest::newRow("timed out") << ETIMEDOUT << 10060;
    QTest::newRow("network unreachable") << ENETUNREACH << 10051;
    QTest::newRow("host unreachable") << EHOSTUNREACH << 10065;
    QTest::newRow("permission denied") << EACCES << 10013;
    QTest::newRow("not a socket") << ENOTSOCK << 10038;
    QTest::newRow("would block (EAGAIN)") << EAGAIN << 10035;
    // On Linux this is the same number as EAGAIN, but POSIX lets the two differ, so both names are
    // held to 10035.
    QTest::newRow("would block (EWOULDBLOCK)") << EWOULDBLOCK << 10035;
    QTest::newRow("in progress") << EINPROGRESS << 10036;
    QTest::newRow("aborted") << ECONNABORTED << 10053;
    QTest::newRow("address not available") << EADDRNOTAVAIL << 10049;
    QTest::newRow("not connected") << ENOTCONN << 10057;
    QTest::newRow("interrupted") << EINTR << 10004;
    QTest::newRow("bad descriptor") << EBADF << 10009;
    QTest::newRow("invalid argument") << EINVAL << 10022;
  }
  void errnoBecomesWinSockCode() {
    QFETCH(int, errnoValue);
    QFETCH(int, code);
    QCOMPARE(WsaErrorFromErrno(errnoValue), code);
    // Set right before the call that depends on it, since the comparison above, or any library
    // call in between, may change errno.
    errno = errnoValue;
    QCOMPARE(LastSocketError(), code);
  }

  // Values from files and processes, for which the table has no entry. ENOENT is 2 on Linux, so
  // its code has to be the base plus 2, from which the errno can still be recovered by
  // subtraction.
  void unmappedErrnoIsOffsetAndHasNoText_data() {
    QTest::addColumn<int>("errnoValue");
    QTest::newRow("no such file") << ENOENT;
    QTest::newRow("is a directory") << EISDIR;
    QTest::newRow("no such process") << ESRCH;
  }
  void unmappedErrnoIsOffsetAndHasNoText() {
    QFETCH(int, errnoValue);
    const int code = WsaErrorFromErrno(errnoValue);
    QCOMPARE(code, wsa::UnmappedErrnoBase + errnoValue);
    QVERIFY(code > wsa::LastNonError);  // still reported as an error
    QCOMPARE(SocketErrorText(code), kNotWinSock);
  }

  void everyErrnoBecomesAReportableError() {
    // A translated code is either one of the table's or an offset errno; it
    // is never "no error", which would make a failure pass unnoticed.
    for (int errnoValue = 1; errnoValue < 134; ++errnoValue) {
      const int code = WsaErrorFromErrno(errnoValue);
      const bool listed = InTable(code);
      const bool offset = code == wsa::UnmappedErrnoBase + errnoValue;
      // On two bools this is an exclusive or, so exactly one must hold. ECONNREFUSED gives 10061,
      // which is listed and is not its offset value. A code that is neither fails, and so does an
      // offset value that lands on a listed code, as its text would then name the wrong error.
      QVERIFY2(listed != offset, qPrintable(QStringLiteral("errno %1 gave %2").arg(errnoValue).arg(code)));
      QVERIFY(code > wsa::LastNonError);
    }
  }
};

// Runs with a core application only, so the test needs no display.
QTEST_GUILESS_MAIN(WinSockErrorsTest)
#include "WinSockErrorsTest.moc"
