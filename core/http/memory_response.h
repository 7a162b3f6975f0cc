// A response writer held in memory: the task replayer passes it with a
// rebuilt request to the route table and reads the answer afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "core/http/http.h"

namespace sumbra::http {

struct memoryResponse final : ResponseWriter {
  Headers header;
  std::vector<uint8_t> body;
  int status = 200;
  bool wroteHeader = false;

  Headers& Header() override { return header; }
  // Records the status the first time only.
  void WriteHeader(int code) override;
  // Records 200 first when no status was recorded yet.
  Status Write(std::span<const uint8_t> data) override;

  std::string BodyText() const { return std::string(body.begin(), body.end()); }
};

}  // namespace sumbra::http
