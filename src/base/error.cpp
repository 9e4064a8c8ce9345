#include "base/error.h"

namespace zanu {

int httpStatusFor(const Error& e) {
  switch (e.kind) {
    case ErrorKind::BadRequest: return 400;
    case ErrorKind::Forbidden: return 403;
    case ErrorKind::NotFound: return 404;
    case ErrorKind::Conflict: return 409;
    case ErrorKind::Unavailable: return 503;
    case ErrorKind::Timeout: return 504;
    case ErrorKind::Internal: break;
  }
  return 500;
}

}  // namespace zanu
