#include "core/core.h"

#include <filesystem>

#include "core/msg/error.h"

namespace sumbra {

Result<std::unique_ptr<Core>> Core::Open(const std::string& data_dir, const std::string& mode,
                                         const std::string& name, const std::string& local) {
  if (data_dir.empty()) return msg::New("core.noDataDir", "DataDir manquant");
  std::unique_ptr<Core> c(new Core());
  c->mode_ = mode.empty() ? kModeEmbedded : mode;
  c->data_dir_ = data_dir;
  c->name_ = name;
  c->local_ = local;
  c->api_ = c->routes();
  c->handler_ = c->api_;
  return c;
}

Core::~Core() = default;

Status Core::Close() { return Ok(); }

}  // namespace sumbra
