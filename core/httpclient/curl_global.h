// libcurl's process-wide set-up, made once before any of its parts is used.
#pragma once

namespace sumbra::httpclient {

void CurlGlobalInit();

}  // namespace sumbra::httpclient
