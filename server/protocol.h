// Protocol is the upload protocol behind the HTTP layer: it turns requests into
// Store calls and the Store's answers into statuses with JSON bodies; every
// refusal is a 4xx with a JSON "error" member and changes nothing. A refusal
// that the head decides (a malformed query, an unknown or finalized upload, a
// part stored already with its digest, a length above the part size) comes
// before the body. Without a Store it discards: every upload exists, bodies of
// any size are read and dropped, nothing is kept. Thread safety: begin from any
// number of connection threads at once; each Exchange belongs to its own.
#pragma once

#include <chrono>

#include "exchange.h"
#include "store.h"

namespace hoistr::server {

class Protocol : public Handler {
 public:
  // Serves the store (not owned), or discards when it is null. A body that
  // stalls for readTimeout is answered 408; the answer names that time.
  Protocol(Store* store, std::chrono::seconds readTimeout);

  Decision begin(const RequestHead& head) override;

 private:
  struct Target;
  Decision beginStoring(const RequestHead& head, const Target& target);
  Decision beginDiscarding(const RequestHead& head, const Target& target);

  Store* const store_;
  const std::chrono::seconds readTimeout_;
};

}  // namespace hoistr::server
