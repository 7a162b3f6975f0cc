/*
 * Collects an answer in memory: the first status sticks, and body bytes are appended in the order
 * written.
 */
#include "core/http/memory_response.h"

namespace sumbra::http {

void memoryResponse::WriteHeader(int code) {
  if (wroteHeader) return;
  status = code;
  wroteHeader = true;
}

Status memoryResponse::Write(std::span<const uint8_t> data) {
  if (!wroteHeader) WriteHeader(200);
  body.insert(body.end(), data.begin(), data.end());
  return Ok();
}

}  // namespace sumbra::http
