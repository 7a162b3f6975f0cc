// The files of the administration page, built into the program.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace sumbra::web {

struct EmbeddedFile {
  std::string_view name;  // "index.html": no folders
  std::span<const uint8_t> data;
};

const std::vector<EmbeddedFile>& Files();

}  // namespace sumbra::web
