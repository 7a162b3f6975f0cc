/*
 * Attaches a fresh journal batch to a request's context, and adds an item count to a title.
 */
#include "core/journal.h"

namespace sumbra {

Ctx withBatch(const Ctx& ctx, Journal& journal, msg::Msg title, std::string source) {
  auto b = std::make_shared<batch>();
  b->journal = &journal;
  b->title = std::move(title);
  b->source = std::move(source);
  return ctx.WithValue(batchKey, std::move(b));
}

msg::Msg countTitle(const msg::Msg& title, int64_t count) {
  // Negative counts also give the bare title.
  if (count <= 1) return title;
  return msg::Make("journal.countTitle", "%1$@ (%2$lld)", title, count);
}

}  // namespace sumbra
