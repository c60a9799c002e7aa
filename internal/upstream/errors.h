// The fixed error values of the backend client, compared by identity, and Describe.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace mirefold::upstream {

inline const base::Sentinel kErrNoAnswer{"the backend did not answer in time"};
inline const base::Sentinel kErrResponseTooLarge{"the backend's response is too large"};
inline const base::Sentinel kErrLineTooLong{"the backend sent a stream line over 16 MiB"};

// A failure of the HTTP transport (refused connection, name resolution, TLS, a redirect the
// guard refused, the caller's deadline). The Error carrying it has the inner failure's text.
struct TransportError {
  base::Error Err;
};

inline base::Error MakeTransportError(base::Error inner) {
  std::string text = inner.message();
  return base::Error::WithPayload(TransportError{inner}, std::move(text), inner);
}

// The human text of a Send failure.
inline std::string Describe(const base::Error& err) {
  if (err.Is(kErrNoAnswer)) return kErrNoAnswer.Text;
  if (err.Is(base::kCanceled)) return "cancelled";
  if (const TransportError* t = base::As<TransportError>(err)) return t->Err.message();
  return err.message();
}

}  // namespace mirefold::upstream
