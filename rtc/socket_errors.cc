/*
 * Translates Linux errno values into Windows socket codes or runtime numbers, and either of those
 * into text, all from one constant table. The two translations search it by errno; the text lookup
 * searches it by code and then asks the C library to describe that row's errno. Zero means success
 * at each entry point and is handled before the search, because inside the table 0 marks a code
 * that does not exist.
 */
#include "rtc/socket_errors.h"

#include <cerrno>
#include <cstring>

namespace rtc {
namespace {

// At least one of the two codes must be non-zero in each row: with both 0, SocketErrorFromErrno
// would report the failure as success.
struct ErrnoRow {
  int linux_errno;
  int socket_error;   // 0: the socket interface has no code of its own
  int runtime_error;  // 0: the runtime has no number of its own
};

// EWOULDBLOCK and EAGAIN (and ENOTSUP and EOPNOTSUPP) are one value on Linux;
// each row's errno must be unique for the lookups below.
static_assert(EWOULDBLOCK == EAGAIN && ENOTSUP == EOPNOTSUPP);

// Row order does not matter as long as errnos and codes are unique. If a code stood in two rows,
// SocketErrorText would describe the first.
constexpr ErrnoRow kErrnoTable[] = {
    {EPERM, 0, kRuntimeErrorPermission},
    {EINTR, kSocketErrorInterrupted, kRuntimeErrorInterrupted},
    {EIO, 0, kRuntimeErrorIo},
    {EBADF, kSocketErrorBadFile, kRuntimeErrorBadFile},
    {EAGAIN, kSocketErrorWouldBlock, kRuntimeErrorAgain},
    {ENOMEM, 0, kRuntimeErrorNoMemory},
    {EACCES, kSocketErrorAccess, kRuntimeErrorAccess},
    {EFAULT, kSocketErrorFault, kRuntimeErrorFault},
    {EXDEV, 0, kRuntimeErrorCrossDevice},
    {EINVAL, kSocketErrorInvalidArgument, kRuntimeErrorInvalidArgument},
    {ENFILE, 0, kRuntimeErrorTooManyFilesInSystem},
    {EMFILE, kSocketErrorTooManyOpenFiles, kRuntimeErrorTooManyOpenFiles},
    {EPIPE, 0, kRuntimeErrorBrokenPipe},
    {EADDRINUSE, kSocketErrorAddressInUse, kRuntimeErrorAddressInUse},
    {EADDRNOTAVAIL, kSocketErrorAddressNotAvailable, kRuntimeErrorAddressNotAvailable},
    {EAFNOSUPPORT, kSocketErrorAddressFamilyNotSupported, kRuntimeErrorAddressFamilyNotSupported},
    {EALREADY, kSocketErrorAlready, kRuntimeErrorAlready},
    {ECONNABORTED, kSocketErrorConnectionAborted, kRuntimeErrorConnectionAborted},
    {ECONNREFUSED, kSocketErrorConnectionRefused, kRuntimeErrorConnectionRefused},
    {ECONNRESET, kSocketErrorConnectionReset, kRuntimeErrorConnectionReset},
    {EDESTADDRREQ, kSocketErrorDestinationRequired, kRuntimeErrorDestinationRequired},
    {EHOSTUNREACH, kSocketErrorHostUnreachable, kRuntimeErrorHostUnreachable},
    {EINPROGRESS, kSocketErrorInProgress, kRuntimeErrorInProgress},
    {EISCONN, kSocketErrorIsConnected, kRuntimeErrorIsConnected},
    {ELOOP, kSocketErrorLoop, kRuntimeErrorLoop},
    {EMSGSIZE, kSocketErrorMessageTooLong, kRuntimeErrorMessageTooLong},
    {ENAMETOOLONG, kSocketErrorNameTooLong, 0},
    {ENETDOWN, kSocketErrorNetworkDown, kRuntimeErrorNetworkDown},
    {ENETRESET, kSocketErrorNetworkReset, kRuntimeErrorNetworkReset},
    {ENETUNREACH, kSocketErrorNetworkUnreachable, kRuntimeErrorNetworkUnreachable},
    {ENOBUFS, kSocketErrorNoBufferSpace, kRuntimeErrorNoBufferSpace},
    {ENOPROTOOPT, kSocketErrorNoProtocolOption, kRuntimeErrorNoProtocolOption},
    {ENOTCONN, kSocketErrorNotConnected, kRuntimeErrorNotConnected},
    {ENOTSOCK, kSocketErrorNotSocket, kRuntimeErrorNotSocket},
    {EOPNOTSUPP, kSocketErrorOperationNotSupported, kRuntimeErrorOperationNotSupported},
    {EPROTONOSUPPORT, kSocketErrorProtocolNotSupported, kRuntimeErrorProtocolNotSupported},
    {EPROTOTYPE, kSocketErrorProtocolType, kRuntimeErrorProtocolType},
    {ETIMEDOUT, kSocketErrorTimedOut, kRuntimeErrorTimedOut},
    {ESOCKTNOSUPPORT, kSocketErrorSocketTypeNotSupported, 0},
    {EPFNOSUPPORT, kSocketErrorProtocolFamilyNotSupported, 0},
    {ESHUTDOWN, kSocketErrorShutdown, 0},
    {ETOOMANYREFS, kSocketErrorTooManyReferences, 0},
    {EHOSTDOWN, kSocketErrorHostDown, 0},
};

const ErrnoRow* FindByErrno(int linux_errno) {
  for (const ErrnoRow& row : kErrnoTable) {
    if (row.linux_errno == linux_errno) return &row;
  }
  return nullptr;
}

}  // namespace

// Linux numbers must not pass through untranslated, as they clash with the runtime's: 100 is
// ENETDOWN on Linux but "address in use" here.
int SocketErrorFromErrno(int linux_errno) {
  if (linux_errno == 0) return 0;
  const ErrnoRow* row = FindByErrno(linux_errno);
  if (!row) return kRuntimeErrorOther;
  // ECONNRESET gives its socket code 10054; EPIPE has none and gives the runtime number 32.
  return row->socket_error ? row->socket_error : row->runtime_error;
}

int RuntimeErrorFromErrno(int linux_errno) {
  if (linux_errno == 0) return 0;
  const ErrnoRow* row = FindByErrno(linux_errno);
  // An unlisted errno and a listed one without a runtime number end the same way: ESHUTDOWN gives
  // 131 here, though SocketErrorFromErrno gives 10058.
  return row && row->runtime_error ? row->runtime_error : kRuntimeErrorOther;
}

const char* SocketErrorText(int error) {
  // This has to come before the search: 0 would match the first row's empty socket code and
  // describe success as a permission error.
  if (error == 0) return "Success";
  for (const ErrnoRow& row : kErrnoTable) {
    // Testing both columns is unambiguous because their ranges do not overlap: 10054 and 108 both
    // lead to ECONNRESET.
    if (row.socket_error == error || row.runtime_error == error) {
      // strerrordesc_np gives the untranslated static text: safe from any
      // thread and independent of the process locale.
      const char* text = strerrordesc_np(row.linux_errno);
      // strerrordesc_np returns null for an errno it does not know, and callers are promised a
      // non-null text.
      return text ? text : "Unknown error";
    }
  }
  // kRuntimeErrorOther has no row, so it ends here as well.
  return "Unknown error";
}

}  // namespace rtc
