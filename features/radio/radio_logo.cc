// Station logos: each address downloaded once into "radio-logos" of the data
// folder, named by its picture key, and served from there. A failure leaves
// a marker so that a dead logo costs one file test instead of a download:
// "<key>.none" for good when the failure will not heal by itself (a status
// such as 404, a body too large, bytes that are no picture), "<key>.retry"
// for a while when it may pass (no answer, a refused address, 408, 429, 5xx).
// The folder is bounded, so that members asking for any number of addresses
// cannot fill the disk: the oldest entries make room for new ones.
#include "features/radio/radio_logo.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/filesystem.h"
#include "core/base/safe_write.h"
#include "core/http/content.h"
#include "core/http/http.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "features/model.h"
#include "features/radio/radio.h"
#include "features/radio/radio_internal.h"

namespace sumbra {
namespace {

constexpr std::string_view kNoneSuffix = ".none";
constexpr std::string_view kRetrySuffix = ".retry";

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The picture key of a normalised address.
std::string logoKey(std::string_view address) {
  auto digest = Sha256(address);
  return HexEncode(std::span(digest.data(), 12));
}

Error badLogo(const Error& cause) {
  return msg::Wrap(msg::NotFound(), "radio.badLogo", "logo illisible : %@", cause);
}

Error noLogo() { return msg::Wrap(msg::NotFound(), "radio.noLogo", "pas de logo"); }

// Whether a failing status may heal by itself (the host overloaded or down
// for a while).
bool passingStatus(int status) { return status == 408 || status == 429 || status >= 500; }

std::chrono::system_clock::time_point timeOf(const timespec& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

StationLogos::StationLogos(httpclient::Client& guarded, io::FileSystem& files,
                           const std::string& data_dir, LogoLimits limits)
    : guarded_(guarded),
      files_(files),
      logo_dir_(data_dir + "/radio-logos"),
      logo_limits_(limits) {}

Status StationLogos::storeLogo(const std::string& path, std::string_view bytes) {
  std::lock_guard lock(logo_mu_);
  auto listed =
      files_.List(logo_dir_, io::ListOptions{.info = [](std::string_view name, io::FileType type) {
                    return type == io::FileType::kRegular && !name.starts_with('.');
                  }});
  if (listed) {
    struct entry {
      std::string name;
      int64_t size;
      std::chrono::system_clock::time_point at;
    };
    std::vector<entry> entries;
    int64_t total = 0;
    std::string self = path.substr(logo_dir_.size() + 1);
    for (const io::DirEntry& e : *listed) {
      // Temporaries of writes in progress are not entries yet.
      if (!e.has_info || e.name.starts_with('.') || e.name == self) continue;
      entries.push_back({e.name, e.info.size, timeOf(e.info.mtime)});
      total += e.info.size;
    }
    std::sort(entries.begin(), entries.end(),
              [](const entry& a, const entry& b) { return a.at < b.at; });
    auto size = static_cast<int64_t>(bytes.size());
    size_t left = entries.size();
    for (const entry& e : entries) {
      if (total + size <= logo_limits_.folder_bytes && left < logo_limits_.entries) break;
      // An evicted logo is simply downloaded again when asked for.
      (void)files_.Remove(logo_dir_ + "/" + e.name);
      total -= e.size;
      --left;
    }
  }
  return io::SafeWrite(files_, path, io::SafeWriteOptions{.mode = 0644},
                       [&](io::FileWriter& w) { return w.Write(bytesOf(bytes)); });
}

Result<std::string> StationLogos::StationLogo(const Ctx& ctx, const std::string& url) {
  auto address = validStationURL(url);
  if (!address) return address.error();
  std::string path = logo_dir_ + "/" + logoKey(*address);
  if (auto st = files_.Stat(path); st && st->IsRegular()) return path;
  if (files_.Stat(path + std::string(kNoneSuffix))) return noLogo();
  std::string retry = path + std::string(kRetrySuffix);
  if (auto st = files_.Stat(retry)) {
    if (std::chrono::system_clock::now() - timeOf(st->mtime) < logo_limits_.retry_after) {
      return noLogo();
    }
    (void)files_.Remove(retry);
  }
  if (!files_.Stat(logo_dir_)) {
    if (Status st = files_.MakeDir(logo_dir_, 0755); !st && !files_.Stat(logo_dir_)) {
      return st.error();
    }
  }
  // Marker writes that fail are not the request's failure.
  auto mark = [&](std::string_view suffix) { (void)storeLogo(path + std::string(suffix), ""); };

  httpclient::Request req{.url = *address, .headers = {{"User-Agent", "Sumbra/1.0"}}};
  req.max_body = static_cast<size_t>(logo_limits_.file_bytes);
  auto got = guarded_.Do(ctx, req);
  if (!got) {
    // A client that went away says nothing about the logo.
    if (ctx.Done()) return got.error();
    if (Is(got.error(), httpclient::TooLarge())) {
      mark(kNoneSuffix);
      return badLogo(msg::New("image.tooLarge", "image trop grande"));
    }
    mark(kRetrySuffix);
    return badLogo(got.error());
  }
  if (got->status != 200) {
    mark(passingStatus(got->status) ? kRetrySuffix : kNoneSuffix);
    return badLogo(httpStatusError(got->status));
  }
  std::string type = http::DetectContentType(bytesOf(got->body));
  if (!type.starts_with("image/")) {
    mark(kNoneSuffix);
    return badLogo(msg::New("image.notImageKind", "ce n'est pas une image (%@)", type));
  }
  if (Status st = storeLogo(path, got->body); !st) return st.error();
  return path;
}

void StationLogos::stationLogo(http::ResponseWriter& w, http::Request& r) {
  auto path = StationLogo(r.ctx, r.QueryValue("url"));
  if (!path) {
    const Error& err = path.error();
    // A logo never fetched is not found; any other failure is the server's.
    ErrorCategory c = msg::Is(err, "radio.badURL")                 ? ErrorCategory::kInvalid
                      : err.Category() == ErrorCategory::kNotFound ? ErrorCategory::kNotFound
                                                                   : ErrorCategory::kInternal;
    return replyError(w, everyFailureAs(err, c));
  }
  auto bytes = files_.ReadFile(*path, static_cast<size_t>(logo_limits_.file_bytes));
  if (!bytes) return replyError(w, everyFailureAs(bytes.error(), ErrorCategory::kInternal));
  w.Header().Set("Content-Type", http::DetectContentType(*bytes));
  w.Header().Set("Cache-Control", "max-age=2592000");
  w.Header().Set("Content-Length", std::to_string(bytes->size()));
  w.WriteHeader(200);
  (void)w.Write(*bytes);
}

}  // namespace sumbra
